/*
 * Moves queued events to the analytics service in batches, deleting each batch only after the
 * service has answered for it. The background loop sleeps, runs one pass on a blocking thread and
 * picks the next delay from the result. A pass rereads the sharing switch before every batch,
 * reads rows under the queue lock, posts with the lock released, then takes it again to delete
 * what was posted. Events therefore survive a failed post or a stop and go out in a later pass
 * with the same insert id.
 */
#include "engine/usage/sender.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/usage/events.hpp"
#include "engine/usage/queue.hpp"
#include "engine/usage/summary.hpp"
#include "rt/asio.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::usage {

namespace {

constexpr const char* kTarget = "tarvo_engine::usage";
using Json = nlohmann::ordered_json;

struct QueuedEvent {
  std::string insert_id;
  std::string name;
  Json properties;
  std::int64_t time_ms = 0;
};

// Reads one row; nothing when it cannot be read or parsed.
std::optional<QueuedEvent> read_row(sqlite::Statement& st) {
  auto id = st.column_text(1);
  auto name = st.column_text(2);
  auto props = st.column_text(3);
  auto time = st.column_text(4);
  if (!id || !name || !props || !time) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value. The parser also rejects text
  // that is not UTF-8, which is why only the id and the name need the trial `dump` below.
  auto parsed = Json::parse(*props, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto t = tarvo_contracts::timestamp::parse_rfc3339(*time);
  if (!t) return std::nullopt;
  try {
    // Texts that are not UTF-8 could never be written into the request.
    (void)Json(*id).dump();
    (void)Json(*name).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  QueuedEvent e{*id, *name, std::move(parsed), 0};
  e.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->utc.time_since_epoch()).count();
  return e;
}

// Drops the old events and reads the next batch; rows that cannot be read
// are deleted on the spot.
struct Batch {
  std::vector<QueuedEvent> events;
  std::size_t removed = 0;  // unreadable rows deleted while reading
};

// The caller holds the queue lock. Errors in the age cutoff or in preparing the select fail the
// whole pass, while a bad row is only set aside and deleted.
std::expected<Batch, errs::Error> take_batch(Usage& usage, sqlite::Connection& conn) {
  // 432000 s is 5 × 86400, five days. The comparison is strict, so an event exactly that old is
  // still sent.
  std::string cutoff = event_time(usage.now() - std::chrono::seconds(432000));
  auto drop = conn.cached("DELETE FROM events WHERE time < ?1");
  if (!drop) return std::unexpected(std::move(drop.error()));
  if (auto b = (*drop)->bind(1, cutoff); !b) return std::unexpected(std::move(b.error()));
  if (auto r = (*drop)->run(); !r) return std::unexpected(std::move(r.error()));
  if (auto dropped = conn.changes(); dropped > 0) {
    slog::warn(kTarget, "usage: dropped events older than 5 days", {slog::num("dropped", dropped)});
  }

  std::vector<QueuedEvent> batch;
  std::vector<std::int64_t> unreadable;
  {
    auto sel = conn.cached("SELECT rowid, insert_id, name, properties, time FROM events ORDER BY time LIMIT ?1");
    if (!sel) return std::unexpected(std::move(sel.error()));
    if (auto b = (*sel)->bind(1, static_cast<std::int64_t>(kBatchSize)); !b)
      return std::unexpected(std::move(b.error()));
    for (;;) {
      auto row = (*sel)->step();
      if (!row || !*row) break;
      if (auto e = read_row(**sel)) {
        batch.push_back(std::move(*e));
      } else if (auto rowid = (*sel)->column_int64(0)) {
        // Remembered by rowid, since the insert id itself may be the column that cannot be read.
        unreadable.push_back(*rowid);
      }
    }
  }
  if (!unreadable.empty()) {
    auto del = conn.cached("DELETE FROM events WHERE rowid = ?1");
    std::size_t removed = 0;
    for (auto rowid : unreadable) {
      if (!del) break;
      // Only deletions that worked are counted. `send_waiting` reads again when this number is
      // above 0, so counting failed ones could make it loop over the same rows forever.
      if ((*del)->bind(1, rowid) && (*del)->run()) ++removed;
      (*del)->reset();
    }
    slog::warn(kTarget, "usage: removed queued events that cannot be read", {slog::num("removed", removed)});
    return Batch{std::move(batch), removed};
  }
  return Batch{std::move(batch), 0};
}

std::string body_of(const std::vector<QueuedEvent>& batch, const std::string& distinct_id) {
  Json events = Json::array();
  for (const auto& e : batch) {
    // Works on a copy and sets the four fields last, so they replace any stored property of the
    // same name. The insert id is the stored one, the same on every retry, which lets the service
    // recognise a batch it has already taken.
    Json props = e.properties;
    props["token"] = std::string(analytics_token());
    props["distinct_id"] = distinct_id;
    props["$insert_id"] = e.insert_id;
    props["time"] = e.time_ms;
    Json event = Json::object();
    event["event"] = e.name;
    event["properties"] = std::move(props);
    events.push_back(std::move(event));
  }
  return events.dump();
}

std::string first_chars(const std::string& text, std::size_t n) {
  // Cut on a character boundary so the log line stays valid UTF-8.
  if (text.size() <= n) return text;
  std::size_t cut = 0, chars = 0;
  while (cut < text.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(text[cut]);
    // The lead byte gives the length of the character: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is
    // 14, so 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte counts as one character, so the
    // loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    cut += len;
    ++chars;
  }
  // A character cut short at the end of the text can push `cut` past it, hence the `min`.
  return text.substr(0, std::min(cut, text.size()));
}

// The coroutine's frame holds `owner` and `post` by value, which keeps the `usage` and `db`
// references valid and lets the pass capture `post` by reference. The sleep comes first, so
// nothing is sent in the first 60 seconds after the start.
boost::asio::awaitable<void> sender_loop(rt::Runtime& runtime, std::shared_ptr<void> owner, Usage& usage,
                                         control::ControlDb& db, Post post) {
  std::chrono::seconds delay = kFirstDelay;
  for (;;) {
    co_await rt::sleep_for(delay);
    auto pass = [&usage, &db, &post, &runtime]() {
      tick(usage, db);
      return send_waiting(usage, db, post, [&runtime] { return runtime.stopping(); });
    };
    // Starts as an error because a default-constructed `expected` would hold 0 and read as a
    // successful pass.
    std::expected<std::uint64_t, errs::Error> result = std::unexpected(errs::Error("not run"));
    try {
      result = co_await rt::blocking(runtime, std::move(pass));
    } catch (const rt::Cancelled&) {
      co_return;
    }
    // Updated before the log lines, so `retry_in_s` shows the wait that comes next, not the one
    // just finished.
    delay = next_delay(delay, result.has_value());
    if (result) {
      if (*result > 0) {
        slog::info(kTarget, "usage: sent", {slog::num("sent", *result), slog::num("waiting", usage.waiting())});
      }
    } else {
      slog::warn(
          kTarget, "usage: could not send: " + result.error().chain(),
          {slog::num("retry_in_s", static_cast<std::int64_t>(delay.count())), slog::num("waiting", usage.waiting())});
    }
  }
  (void)owner;
}

}  // namespace

std::string_view analytics_token() { return TARVO_USAGE_TOKEN; }

std::string track_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return fmt::format("{}/track?ip=0&strict=1", endpoint);
}

// Repeated failures give 120, 240, 480, 960 and 1920 s; the sixth would be 3840 and is held at
// 3600. One success returns to 60.
std::chrono::seconds next_delay(std::chrono::seconds current, bool succeeded) {
  if (succeeded) return kFirstDelay;
  return std::min(current * 2, kLongestDelay);
}

// The returned function shares ownership of the client, so it stays usable after the caller lets
// go of its own pointer. An HTTP error status is still an answer here; only a failed `send`
// becomes an error.
Post client_post(std::shared_ptr<const http_client::Client> client, Stopping stopping) {
  return [client = std::move(client), stopping = std::move(stopping)](
             const std::string& url, const std::string& body,
             std::chrono::seconds timeout) -> std::expected<HttpAnswer, errs::Error> {
    http_client::Request request{.method = "POST",
                                 .url = url,
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = body,
                                 .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                                 .abort = stopping};
    auto answer = client->send(request);
    if (!answer) return std::unexpected(std::move(answer.error()).context("sending usage events"));
    return HttpAnswer{.status = static_cast<long>(answer->status),
                      .reason = std::string(http_client::reason_phrase(answer->status)),
                      .body = std::move(answer->body)};
  };
}

// With 120 events waiting, a pass posts 50, 50 and 20 and ends on the empty read. If the second
// post fails, the first 50 are already deleted and 70 stay queued.
std::expected<std::uint64_t, errs::Error> send_waiting(Usage& usage, control::ControlDb& db, const Post& post,
                                                       const Stopping& stopping) {
  std::uint64_t sent = 0;
  if (!usage.endpoint()) return sent;
  const std::string url = track_url(*usage.endpoint());
  for (;;) {
    if (stopping && stopping()) return sent;
    // Read again for every batch, so switching sharing off during a long pass stops it at the next
    // batch and empties the queue.
    auto s = sharing(db);
    if (!s) return std::unexpected(std::move(s.error()));
    if (!s->on) {
      usage.clear();
      return sent;
    }
    std::vector<QueuedEvent> batch;
    std::size_t removed = 0;
    {
      // The lock lives only in this block. Holding it across the post would block everything that
      // records events for up to the 30 s timeout.
      auto q = usage.queue();
      if (!q) return sent;
      auto b = take_batch(usage, **q);
      if (!b) return std::unexpected(std::move(b.error()));
      batch = std::move(b->events);
      removed = b->removed;
    }
    auto id = install_id(db);
    if (!id) return std::unexpected(std::move(id.error()));
    if (batch.empty()) {
      // A batch of only unreadable rows is gone now; the events behind it go next.
      if (removed > 0) continue;
      return sent;
    }

    auto answer = post(url, body_of(batch, *id), kPostTimeout);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A refusal is logged and falls through to the deletion below, since sending the same records
    // again would hold up the events behind them.
    if (answer->status == 400) {
      slog::warn(kTarget, "usage: Mixpanel refused records: " + first_chars(answer->body, 300));
    } else if (answer->status < 200 || answer->status > 299) {
      return std::unexpected(errs::Error(fmt::format("Mixpanel answered {} {}", answer->status, answer->reason)));
    }

    auto q = usage.queue();
    if (!q) return sent;
    // Deletes by insert id because the queue may have changed during the post: newly added events
    // are left alone, and an id already trimmed or cleared simply matches nothing.
    auto del = (*q)->cached("DELETE FROM events WHERE insert_id = ?1");
    if (!del) return std::unexpected(std::move(del.error()));
    for (const auto& e : batch) {
      if (auto b = (*del)->bind(1, e.insert_id); !b) return std::unexpected(std::move(b.error()));
      if (auto r = (*del)->run(); !r) return std::unexpected(std::move(r.error()));
      (*del)->reset();
    }
    sent += batch.size();
  }
}

void start_sender(rt::Runtime& runtime, std::shared_ptr<void> owner, Usage& usage, control::ControlDb& db, Post post) {
  // With an endpoint but no queue the task still starts, and its sending passes end without
  // posting.
  if (!usage.endpoint()) return;
  rt::co_spawn_detached(runtime, sender_loop(runtime, std::move(owner), usage, db, std::move(post)));
}

}  // namespace tarvo_engine::usage
