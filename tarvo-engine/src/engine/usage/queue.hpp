// engine/usage/queue.hpp: the local queue of usage events in usage.sqlite, with
// its marks (what was recorded once) and day counts.
//
//   auto usage = Usage::open(endpoint, paths.usage_db());   // no endpoint: nothing opened, nothing created
//   if (auto q = usage->queue()) append(**q, usage->now(), "Sync Failed", props);
//   mark_once(*usage, "daily:2026-12-13");                  // true once, then false
//
// One lock guards the connection; each operation takes it for its own
// duration only. Callers that also read the control database take this
// lock first. Nothing that holds the control database's lock calls here.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace sqlite {
class Connection;
}

namespace tarvo_engine::usage {

// The most events the queue keeps; the oldest go first.
inline constexpr std::int64_t kQueueCap = 5000;

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Usage {
 public:
  // Opens (creating when missing) the queue when there is an endpoint. A
  // failure is logged and leaves the Usage without a queue; it never fails.
  static std::unique_ptr<Usage> open(std::optional<std::string> endpoint, const std::filesystem::path& path);
  ~Usage();
  Usage(const Usage&) = delete;
  Usage& operator=(const Usage&) = delete;

  const std::optional<std::string>& endpoint() const { return endpoint_; }
  bool has_queue() const { return conn_ != nullptr; }

  // The connection, locked for as long as the holder lives.
  class Queue {
   public:
    sqlite::Connection& operator*() { return conn_; }
    sqlite::Connection* operator->() { return &conn_; }

   private:
    friend class Usage;
    Queue(std::unique_lock<std::mutex> lock, sqlite::Connection& conn) : lock_(std::move(lock)), conn_(conn) {}
    std::unique_lock<std::mutex> lock_;
    sqlite::Connection& conn_;
  };
  // Nothing when the queue is absent.
  std::optional<Queue> queue();

  // Deletes every waiting event; a failure is logged.
  void clear();
  // Waiting events; 0 without a queue or when the count fails.
  std::uint64_t waiting();

  // The time events, marks and days are taken from (the system clock unless
  // a test sets another before sharing the Usage).
  std::chrono::system_clock::time_point now() const;
  void set_clock(Clock clock);

 private:
  Usage() = default;
  std::optional<std::string> endpoint_;
  std::unique_ptr<sqlite::Connection> conn_;
  std::mutex mutex_;
  Clock clock_;
};

// The stored time form: UTC, "+00:00", 0, 3, 6 or 9 fraction digits.
std::string event_time(std::chrono::system_clock::time_point t);
// The UTC day, "%Y-%m-%d".
std::string utc_day(std::chrono::system_clock::time_point t);

// Appends an event (new insert id, compact JSON, the given time) and trims
// the queue to kQueueCap.
std::expected<void, errs::Error> append(sqlite::Connection& conn, std::chrono::system_clock::time_point at,
                                        std::string_view name, const nlohmann::ordered_json& properties);

// True when the mark was new and is now set; false when it existed, there is
// no queue or the write failed.
bool mark_once(Usage& usage, std::string_view key);
// Errors are ignored.
void unmark(Usage& usage, std::string_view key);
// Adds one to today's counter; a failure is logged.
void count(Usage& usage, std::string_view key);
// The counters of one day.
std::expected<std::map<std::string, std::int64_t>, errs::Error> counts_of_day(sqlite::Connection& conn,
                                                                              std::string_view day);

}  // namespace tarvo_engine::usage
