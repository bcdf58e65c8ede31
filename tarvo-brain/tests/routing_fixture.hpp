// Test helpers for routing: subscriptions and events written in one line
// each, and actions shown as short texts.
#pragma once
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/event_bus/publish.hpp"
#include "brain/event_bus/routing.hpp"
#include "brain_fixture.hpp"

namespace brain_test {

// One row of subscriptions. The defaults give an enabled workflow subscription without a filter or
// a version mark, so a test names just what matters to it. Tests use designated initialisers,
// which must follow the declaration order, so moving a field breaks them.
struct Sub {
  std::string id;
  std::string target_kind = "workflow";
  // An empty object leaves the policy at its defaults; the tests then see a hop limit of 16 and
  // one run at a time.
  std::string policy_json = "{}";
  std::optional<std::string> subject_filter = std::nullopt;
  std::optional<std::string> last_processed_version = std::nullopt;
  std::string target_id = "target";
  std::string workspace_id = "ws";
  std::string event_type = "dataset.published";
  int enabled = 1;
  // Earlier than the events and the passes, so a changed value shows that routing wrote the row.
  std::string updated_at = "2026-03-01T09:00:00+00:00";
};

// The short form of an event, which envelope() expands. Its fields follow the same ordering rule
// as those of Sub.
struct Event {
  std::string id;
  int minute = 0;  // occurred at 10:{minute}
  // Stored as the member "version" of the event's data; without it the data is not set.
  std::optional<std::string> version = std::nullopt;
  // Null means that nothing is known about changes, and the event triggers. An empty
  // ChangeSummary{} means that nothing changed, and workflows and webhooks are skipped.
  std::optional<tarvo_contracts::resource::ChangeSummary> changes = std::nullopt;
  std::optional<std::string> subject = std::nullopt;
  std::uint32_t hop_count = 0;
  std::string workspace_id = "ws";
  std::string event_type = "dataset.published";
};

// Gives each action one line of text, so a failed comparison can be read directly. A start of s1
// for e1 without a version becomes "start s1 target e1 -".
inline std::string describe(const tarvo_brain::event_bus::RoutedAction& action) {
  namespace eb = tarvo_brain::event_bus;
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, eb::StartWorkflow>) {
          return fmt::format("start {} {} {} {}", a.subscription_id, a.target_id, a.event_id, a.version.value_or("-"));
        } else if constexpr (std::is_same_v<T, eb::WakeWait>) {
          return fmt::format("wake {} {} {}", a.subscription_id, a.target_id, a.event_id);
        } else if constexpr (std::is_same_v<T, eb::QueueWebhook>) {
          return fmt::format("webhook {} {} {}", a.subscription_id, a.target_id, a.event_id);
        } else if constexpr (std::is_same_v<T, eb::NeedsAttention>) {
          return fmt::format("attention {} {} {}/{}", a.subscription_id, a.event_id, a.hop_count, a.max_hops);
        } else if constexpr (std::is_same_v<T, eb::SkippedStaleVersion>) {
          return fmt::format("stale {} {} {}<={}", a.subscription_id, a.event_id, a.event_version,
                             a.last_processed_version);
        } else if constexpr (std::is_same_v<T, eb::SkippedNoChanges>) {
          return fmt::format("no_changes {} {}", a.subscription_id, a.event_id);
        } else {
          // Takes whatever alternative is not named above, so a new action needs its own branch;
          // without these three fields it would not compile here.
          return fmt::format("deferred {} {} {}", a.subscription_id, a.event_id, a.reason);
        }
      },
      action);
}

class RoutingTest : public BrainTest {
 protected:
  // Writes the row with plain SQL and no checks, which lets tests store kinds and policies that
  // routing cannot read. A failed ASSERT returns from this helper only; the test itself carries
  // on.
  void add(const Sub& s) {
    auto st = conn().prepare(
        "INSERT INTO subscriptions (id, workspace_id, event_type, subject_filter, target_kind, target_id, "
        "policy_json, last_processed_version, enabled, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    ASSERT_TRUE(st) << st.error().chain();
    ASSERT_TRUE(st->bind(1, s.id));
    ASSERT_TRUE(st->bind(2, s.workspace_id));
    ASSERT_TRUE(st->bind(3, s.event_type));
    ASSERT_TRUE(st->bind(4, s.subject_filter));
    ASSERT_TRUE(st->bind(5, s.target_kind));
    ASSERT_TRUE(st->bind(6, s.target_id));
    ASSERT_TRUE(st->bind(7, s.policy_json));
    ASSERT_TRUE(st->bind(8, s.last_processed_version));
    ASSERT_TRUE(st->bind(9, s.enabled));
    ASSERT_TRUE(st->bind(10, s.updated_at));
    ASSERT_TRUE(st->run());
  }

  tarvo_contracts::event::EventEnvelope envelope(const Event& ev) {
    tarvo_contracts::event::EventEnvelope e;
    e.id = ev.id;
    e.event_type = ev.event_type;
    e.workspace_id = ev.workspace_id;
    e.producer = {.kind = "ingest", .id = "s1", .run_id = "j-" + ev.id};
    e.occurred_at = at(10, ev.minute);
    // The keys derive from the id, so events with different ids never collide as duplicates: e1
    // gets "key-e1".
    e.idempotency_key = "key-" + ev.id;
    e.subject = ev.subject;
    e.correlation_id = "cor-" + ev.id;
    e.hop_count = ev.hop_count;
    e.changes = ev.changes;
    if (ev.version) e.data = nlohmann::ordered_json{{"version", *ev.version}};
    return e;
  }

  void publish(const Event& ev) {
    auto r = tarvo_brain::event_bus::publish_event(store(), envelope(ev));
    ASSERT_TRUE(r) << r.error().message();
    // A duplicate would answer false, and the test would then run without the event it relies on.
    ASSERT_TRUE(*r);
  }

  // One pass with a fresh state, as the engine's callers run it.
  tarvo_brain::event_bus::RouteReport route(std::chrono::sys_time<std::chrono::nanoseconds> now = at(11)) {
    // Starts with no active runs, so an event deferred as busy in one call can start in the next.
    tarvo_brain::event_bus::RoutingState state;
    auto r = tarvo_brain::event_bus::route_pending_events(store(), state, now);
    // ASSERT macros need a void function, so the failure is recorded by hand and the caller gets
    // an empty report.
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? std::move(*r) : tarvo_brain::event_bus::RouteReport{};
  }

  std::vector<std::string> actions(const tarvo_brain::event_bus::RouteReport& report) {
    std::vector<std::string> out;
    for (const auto& a : report.actions) out.push_back(describe(a));
    return out;
  }

  // "subscription event status detail", in the order written.
  std::vector<std::string> deliveries() {
    std::vector<std::string> out;
    for (const auto& r : rows(conn(),
                              "SELECT subscription_id, event_id, status, coalesce(detail, '-') FROM "
                              "subscription_deliveries ORDER BY rowid")) {
      out.push_back(r[0] + " " + r[1] + " " + r[2] + " " + r[3]);
    }
    return out;
  }

  std::vector<std::string> pending() {
    std::vector<std::string> out;
    // Oldest first, with the id deciding between equal times, so the expected lists are stable.
    for (const auto& r :
         rows(conn(), "SELECT id FROM events_outbox WHERE routed_at IS NULL ORDER BY occurred_at, id")) {
      out.push_back(r[0]);
    }
    return out;
  }

  using Strings = std::vector<std::string>;
};

}  // namespace brain_test
