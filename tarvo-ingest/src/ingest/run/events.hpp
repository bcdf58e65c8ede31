// ingest/run/events.hpp: where a run's events go: the sync job writes them as
// job event lines, the runs of workspace connectors collect them in memory.
//
//   events.emit("window.done", {{"stream", "orders"}, {"window", 1}, {"windows", 3}, {"rows", 120}});
//   collecting.of("checkpoint");   // the fields of every checkpoint, in order
//
// Kinds: job.started, progress, stream.started, window.started,
// window.downloading, window.split, checkpoint, window.done, stream.done,
// job.done, log. The wording of event lines is the receiver's.
//
// Threads: `emit` may be called from any task of the run.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::events {

class Events {
 public:
  virtual ~Events() = default;
  // One event: its kind and its fields (a JSON object).
  virtual void emit(std::string_view kind, const nlohmann::ordered_json& fields) = 0;

  // A note for the user: `log` with `level` "info" or "warn".
  void log(std::string_view level, std::string_view message);
};

struct Event {
  std::string kind;
  std::shared_ptr<const nlohmann::ordered_json> fields;
};

// Keeps every event in memory, in order.
class CollectingEvents final : public Events {
 public:
  void emit(std::string_view kind, const nlohmann::ordered_json& fields) override;

  std::vector<Event> events() const;
  // The fields of every event of one kind, in order.
  std::vector<nlohmann::ordered_json> of(std::string_view kind) const;
  // The kinds in order.
  std::vector<std::string> kinds() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace tarvo_ingest::events
