// engine/usage/sender.hpp: sends the queued usage events to the analytics service.
//
//   auto post = client_post(state.client());
//   auto sent = send_waiting(usage, db, post);   // one pass: every batch of 50 until the queue is empty
//   start_sender(runtime, state, usage, db, post);  // the task: a pass every 60 s, backing off on failure
//
// Events older than five days are dropped first; each batch is POSTed as a
// JSON array to <endpoint>/track?ip=0&strict=1 and deleted once the service
// took it (2xx) or refused its records (400). Any other answer, or none,
// keeps the batch for the next pass. A queued row that cannot be read is
// removed, so it never holds back the events behind it.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_engine::control {
class ControlDb;
}
namespace tarvo_engine::http_client {
class Client;
}

namespace tarvo_engine::usage {

class Usage;

inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::chrono::seconds kPostTimeout{30};
inline constexpr std::chrono::seconds kFirstDelay{60};
inline constexpr std::chrono::seconds kLongestDelay{3600};

struct HttpAnswer {
  long status = 0;
  std::string reason;  // the status line's reason phrase ("Service Unavailable")
  std::string body;
};

// POSTs `body` as application/json; an error when no answer came.
using Post = std::function<std::expected<HttpAnswer, errs::Error>(const std::string& url, const std::string& body,
                                                                  std::chrono::seconds timeout)>;

// Whether the engine is stopping: a pass ends at its next batch, and a post
// under way is given up (its events stay queued for the next start).
using Stopping = std::function<bool()>;

// Posts through the engine's HTTP client, so that usage batches carry the
// engine's user agent and share its connections.
Post client_post(std::shared_ptr<const http_client::Client> client, Stopping stopping = {});

// The analytics project token of this build.
std::string_view analytics_token();

// The endpoint without trailing "/", then "/track?ip=0&strict=1".
std::string track_url(std::string_view endpoint);

// One sending pass; the number of events the service took.
std::expected<std::uint64_t, errs::Error> send_waiting(Usage& usage, control::ControlDb& db, const Post& post,
                                                       const Stopping& stopping = {});

// The delay after a pass: back to the first delay after a success, twice
// the current one (at most an hour) after a failure.
std::chrono::seconds next_delay(std::chrono::seconds current, bool succeeded);

// Starts the sender task on the runtime; it ends at once without an
// endpoint. `owner` keeps `usage` and `db` alive for as long as the task runs.
void start_sender(rt::Runtime& runtime, std::shared_ptr<void> owner, Usage& usage, control::ControlDb& db, Post post);

}  // namespace tarvo_engine::usage
