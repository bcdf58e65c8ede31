/*
 * Runs whole routing passes against a real database and checks three things together: the actions
 * reported, the delivery rows written and the events still pending. A pass takes pending events,
 * decides each one for its matching subscriptions and stamps it routed once no subscription has to
 * wait. Deferred events keep routed_at null and return in the next pass, where existing delivery
 * rows stop repeated actions. RoutingState carries the count of active runs through a pass, and
 * route() supplies a new one per call, so tests that need to set or inspect it call
 * route_pending_events themselves.
 */
#include "brain/event_bus/routing.hpp"

#include <gtest/gtest.h>

#include "routing_fixture.hpp"
#include "slog/slog.hpp"

using brain_test::at;
using brain_test::Event;
using brain_test::exec;
using brain_test::rows;
using brain_test::scalar;
using brain_test::Sub;
using tarvo_brain::event_bus::route_pending_events;
using tarvo_brain::event_bus::RoutingState;
using tarvo_brain::store::StoreError;
using tarvo_contracts::resource::ChangeSummary;
using Strings = std::vector<std::string>;

namespace {
class Routing : public brain_test::RoutingTest {};
}  // namespace

TEST_F(Routing, NoPendingEventsWritesNothing) {
  add({.id = "s1"});
  // SQLite's running count of changed rows. If it is the same after the pass, not even an update
  // that changed no values took place.
  auto before = conn().total_changes();
  auto report = route();
  EXPECT_TRUE(report.actions.empty());
  EXPECT_EQ(report.pending_seen, 0u);
  EXPECT_EQ(report.routed, 0u);
  EXPECT_EQ(conn().total_changes(), before);
}

TEST_F(Routing, EventsThatMatchNoSubscriptionAreStampedRouted) {
  // Each subscription here misses the event for one reason.
  add({.id = "other-type", .event_type = "model.published"});
  add({.id = "other-workspace", .workspace_id = "ws2"});
  add({.id = "disabled", .enabled = 0});
  // Misses e1, which has no subject, and e2, whose subject is another one.
  add({.id = "filtered", .subject_filter = "source:s1"});
  add({.id = "filtered-case", .subject_filter = "SOURCE:S2"});
  publish({.id = "e1"});                          // no subject: every filter drops it
  publish({.id = "e2", .subject = "source:s2"});  // filters compare exactly
  // The quarter second shows that the stamp is the time passed in, with its fraction, and that
  // both events get the same one.
  auto report = route(at(11, 0, 0) + std::chrono::milliseconds(250));
  EXPECT_TRUE(report.actions.empty());
  EXPECT_EQ(report.pending_seen, 2u);
  EXPECT_EQ(report.routed, 2u);
  EXPECT_TRUE(deliveries().empty());
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(scalar(conn(), "SELECT group_concat(routed_at, ',') FROM events_outbox"),
            "2026-03-01T11:00:00.250+00:00,2026-03-01T11:00:00.250+00:00");
}

TEST_F(Routing, SubjectFiltersMatchExactly) {
  add({.id = "s1", .subject_filter = "source:s1"});
  publish({.id = "e1", .subject = "source:s1"});
  EXPECT_EQ(actions(route()), (Strings{"start s1 target e1 -"}));
}

TEST_F(Routing, CoalescingSubscriptionTriggersOncePerPass) {
  add({.id = "s1"});
  publish({.id = "e1", .minute = 1});
  publish({.id = "e2", .minute = 2});
  auto first = route();
  // Starting e1 counts as an active run of s1. Under the default policy that one run blocks e2,
  // which gets no delivery row and stays pending; hence two events seen but one routed.
  EXPECT_EQ(actions(first), (Strings{"start s1 target e1 -", "deferred s1 e2 run_already_active"}));
  EXPECT_EQ(first.pending_seen, 2u);
  EXPECT_EQ(first.routed, 1u);
  EXPECT_EQ(deliveries(), (Strings{"s1 e1 triggered -"}));
  EXPECT_EQ(pending(), (Strings{"e2"}));

  // The new state knows of no active run, so e2 starts now. e1 is already stamped and is not seen
  // again.
  auto second = route();
  EXPECT_EQ(actions(second), (Strings{"start s1 target e2 -"}));
  EXPECT_EQ(second.pending_seen, 1u);
  EXPECT_EQ(second.routed, 1u);
  EXPECT_TRUE(pending().empty());

  auto third = route();
  EXPECT_TRUE(third.actions.empty());
  EXPECT_EQ(third.pending_seen, 0u);
}

TEST_F(Routing, PerEventSubscriptionTriggersUpToItsConcurrency) {
  add({.id = "s1", .policy_json = R"({"trigger_mode":"per_event","max_concurrency":2})"});
  publish({.id = "e1", .minute = 1});
  publish({.id = "e2", .minute = 2});
  publish({.id = "e3", .minute = 3});
  auto report = route();
  // The first two starts fill both places, and the reason shows the count against the cap: 2/2.
  EXPECT_EQ(actions(report),
            (Strings{"start s1 target e1 -", "start s1 target e2 -", "deferred s1 e3 concurrency_cap:2/2"}));
  EXPECT_EQ(pending(), (Strings{"e3"}));
}

TEST_F(Routing, TheCallersStateCountsRunsInFlight) {
  add({.id = "s1"});
  add({.id = "s2"});
  publish({.id = "e1"});
  RoutingState state;
  // Runs that began before this pass are the caller's to report. s1 is already busy, and s2 is
  // held back by a sibling although it has no run of its own.
  state.active_runs["s1"] = 1;
  state.sibling_running["s2"] = true;
  auto report = route_pending_events(store(), state, at(11));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(actions(*report),
            (Strings{"deferred s1 e1 run_already_active", "deferred s2 e1 sibling_upstream_running"}));
  // A deferral adds nothing to the count.
  EXPECT_EQ(state.active_runs["s1"], 1u);

  RoutingState fresh;
  auto next = route_pending_events(store(), fresh, at(11));
  ASSERT_TRUE(next);
  EXPECT_EQ(actions(*next), (Strings{"start s1 target e1 -", "start s2 target e1 -"}));
  // Each start is added to the caller's state, so a state that is reused carries its runs into the
  // next pass.
  EXPECT_EQ(fresh.active_runs, (std::map<std::string, std::uint64_t>{{"s1", 1}, {"s2", 1}}));
}

TEST_F(Routing, ADeferredEventIsDecidedAgainOnlyForTheSubscriptionsThatWaited) {
  add({.id = "a"});
  add({.id = "b", .policy_json = R"({"trigger_mode":"per_event","max_concurrency":5})"});
  publish({.id = "e1", .minute = 1});
  publish({.id = "e2", .minute = 2});
  // e2 starts for b but has to wait for a, so the event as a whole stays pending.
  EXPECT_EQ(actions(route()), (Strings{"start a target e1 -", "start b target e1 -", "deferred a e2 run_already_active",
                                       "start b target e2 -"}));
  // Here b is left out because its delivery row for e2 exists; without that check it would start
  // twice.
  EXPECT_EQ(actions(route()), (Strings{"start a target e2 -"}));
  EXPECT_EQ(deliveries(), (Strings{"a e1 triggered -", "b e1 triggered -", "b e2 triggered -", "a e2 triggered -"}));
}

TEST_F(Routing, DecisionsAndTheirDeliveryRows) {
  // Each case routes one event to one subscription. The limit counts as reached at equality, so 16
  // hops against the default of 16 already needs attention. An empty change summary skips
  // workflows and webhooks but still wakes a wait, while a missing summary, or one with
  // schema_changed set, triggers. Versions compare by value: 7 is stale against 10 and 10 is newer
  // than 9, both the reverse of text order.
  struct Case {
    const char* what;
    Sub sub;
    Event event;
    const char* action;
    const char* delivery;
  } cases[] = {
      {"hop limit",
       {.id = "s"},
       {.id = "e", .hop_count = 16},
       "attention s e 16/16",
       "s e needs_attention hop_count 16 reached max_hops 16"},
      {"lower hop limit",
       {.id = "s", .policy_json = R"({"max_hops":2})"},
       {.id = "e", .hop_count = 5},
       "attention s e 5/2",
       "s e needs_attention hop_count 5 reached max_hops 2"},
      {"workflow, nothing changed",
       {.id = "s"},
       {.id = "e", .changes = ChangeSummary{}},
       "no_changes s e",
       "s e skipped_no_changes -"},
      {"webhook, nothing changed",
       {.id = "s", .target_kind = "webhook"},
       {.id = "e", .changes = ChangeSummary{}},
       "no_changes s e",
       "s e skipped_no_changes -"},
      {"a wait wakes without changes",
       {.id = "s", .target_kind = "event_wait"},
       {.id = "e", .changes = ChangeSummary{}},
       "wake s target e",
       "s e woke_wait -"},
      {"no change summary at all", {.id = "s"}, {.id = "e"}, "start s target e -", "s e triggered -"},
      {"schema changed",
       {.id = "s"},
       {.id = "e", .changes = ChangeSummary{.schema_changed = true}},
       "start s target e -",
       "s e triggered -"},
      {"stale version, compared as numbers",
       {.id = "s", .last_processed_version = "10"},
       {.id = "e", .version = "7"},
       "stale s e 7<=10",
       "s e skipped_stale_version 7 <= 10"},
      {"newer version",
       {.id = "s", .last_processed_version = "9"},
       {.id = "e", .version = "10"},
       "start s target e 10",
       "s e triggered -"},
      {"webhook",
       {.id = "s", .target_kind = "webhook", .target_id = "hook"},
       {.id = "e"},
       "webhook s hook e",
       "s e queued_webhook -"},
  };
  for (const auto& c : cases) {
    // The cases share the ids s and e. An event left behind would make the next publish a
    // duplicate, and a delivery row left behind would suppress the next action.
    exec(conn(), "DELETE FROM subscriptions; DELETE FROM events_outbox; DELETE FROM subscription_deliveries;");
    add(c.sub);
    publish(c.event);
    auto report = route();
    EXPECT_EQ(actions(report), (Strings{c.action})) << c.what;
    EXPECT_EQ(deliveries(), (Strings{c.delivery})) << c.what;
    EXPECT_TRUE(pending().empty()) << c.what;
  }
}

TEST_F(Routing, VersionsAdvanceWithinAndAcrossPasses) {
  add({.id = "s1"});
  publish({.id = "e1", .minute = 1, .version = "1"});
  publish({.id = "e2", .minute = 2, .version = "2"});
  EXPECT_EQ(actions(route()), (Strings{"start s1 target e1 1", "deferred s1 e2 run_already_active"}));
  // Deferring e2 must not move the mark to 2, or the next pass would find e2 stale and never start
  // it.
  EXPECT_EQ(scalar(conn(), "SELECT last_processed_version FROM subscriptions"), "1");
  EXPECT_EQ(actions(route()), (Strings{"start s1 target e2 2"}));
  EXPECT_EQ(scalar(conn(), "SELECT last_processed_version FROM subscriptions"), "2");
}

TEST_F(Routing, AnOlderVersionBehindANewerOneIsStale) {
  // The version check comes before the busy check, and the mark that the
  // first event advanced is read back for the second: no need to wait.
  add({.id = "s1"});
  publish({.id = "e1", .minute = 1, .version = "2"});
  publish({.id = "e2", .minute = 2, .version = "1"});
  auto report = route();
  EXPECT_EQ(actions(report), (Strings{"start s1 target e1 2", "stale s1 e2 1<=2"}));
  // Stale is a final decision, unlike deferred, so both events are stamped.
  EXPECT_EQ(report.routed, 2u);
  EXPECT_EQ(scalar(conn(), "SELECT last_processed_version FROM subscriptions"), "2");
}

TEST_F(Routing, OnlyAStringMemberVersionCounts) {
  add({.id = "s1", .last_processed_version = "10"});
  publish({.id = "e1"});
  auto number = envelope({.id = "e2", .minute = 1});
  // As a version, 7 would be stale against the mark 10. A number is not taken as one, so e2 skips
  // that check and is deferred because e1 made s1 busy.
  number.data = nlohmann::ordered_json{{"version", 7}};
  ASSERT_TRUE(tarvo_brain::event_bus::publish_event(store(), number).value());
  EXPECT_EQ(actions(route()), (Strings{"start s1 target e1 -", "deferred s1 e2 run_already_active"}));
}

TEST_F(Routing, AWokenWaitMatchesNoLaterEvent) {
  add({.id = "w1", .target_kind = "event_wait", .target_id = "wait"});
  publish({.id = "e1", .minute = 1});
  publish({.id = "e2", .minute = 2});
  auto report = route(at(11, 30));
  EXPECT_EQ(actions(report), (Strings{"wake w1 wait e1"}));
  // Waking w1 disables it at once, so e2 finds no subscription in the same pass and is stamped
  // without an action.
  EXPECT_EQ(report.routed, 2u);
  EXPECT_EQ(rows(conn(), "SELECT enabled, updated_at FROM subscriptions"),
            (std::vector<Strings>{{"0", "2026-03-01T11:30:00+00:00"}}));
}

// A row that cannot be read must neither stop the pass nor lose its events. Each case breaks one
// column of s, runs two passes, then repairs the row and expects the event to reach it after all.
TEST_F(Routing, AnUnreadableSubscriptionIsSetAsideAndItsEventsWaitForIt) {
  struct Case {
    const char* what;
    Sub sub;
    const char* repair;
    // The text that follows the fixed start of the log message. In {"max_hops":-1} the number ends
    // at the 14th character, which is the column reported.
    std::string reason;
  } cases[] = {
      {"unknown target kind",
       {.id = "s", .target_kind = "pager"},
       "UPDATE subscriptions SET target_kind = 'workflow'",
       "invalid enum value in column subscriptions.target_kind: pager"},
      {"invalid policy",
       {.id = "s", .policy_json = R"({"max_hops":-1})"},
       "UPDATE subscriptions SET policy_json = '{}'",
       "json error: invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {"unreadable updated_at",
       {.id = "s", .updated_at = "yesterday"},
       "UPDATE subscriptions SET updated_at = '2026-03-01T09:00:00+00:00'",
       "invalid timestamp in column subscriptions.updated_at: yesterday"},
      {"a column of the wrong type",
       {.id = "s"},
       "UPDATE subscriptions SET target_id = 'target'",
       "sqlite error: invalid column type Blob at index: 5, name: target_id"},
  };
  for (const auto& c : cases) {
    exec(conn(), "DELETE FROM subscriptions; DELETE FROM events_outbox; DELETE FROM subscription_deliveries;");
    add(c.sub);
    // Sub can bind only text here, so the blob is put in afterwards with SQL.
    if (std::string(c.what) == "a column of the wrong type") exec(conn(), "UPDATE subscriptions SET target_id = x'41'");
    add({.id = "t", .target_kind = "webhook", .target_id = "hook"});
    publish({.id = "e1", .minute = 1});
    // Matches neither subscription and must be stamped although the event before it is held.
    publish({.id = "e2", .minute = 2, .event_type = "other"});
    slog::Capture cap;
    // Lives outside the loop, because the second pass stays silent only if it is given the rows
    // that the first one noted.
    std::set<std::string> set_aside;
    for (int pass = 0; pass < 2; ++pass) {
      RoutingState state;
      auto r = route_pending_events(conn(), state, at(11), {.set_aside = &set_aside});
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    }
    // Logged once; the other subscription of the event and the other event go on.
    EXPECT_EQ(cap.messages(), Strings{"a subscription cannot be read and is set aside: " + c.reason}) << c.what;
    // One row after two passes: the second finds the pair t and e1 handled and queues nothing
    // more.
    EXPECT_EQ(deliveries(), Strings{"t e1 queued_webhook -"}) << c.what;
    // e1 waits because it is still undecided for s.
    EXPECT_EQ(pending(), Strings{"e1"}) << c.what;

    exec(conn(), c.repair);
    // Only s acts now, since the delivery row of t outlived the repair.
    auto report = route();
    EXPECT_EQ(actions(report), Strings{"start s target e1 -"}) << c.what;
    EXPECT_TRUE(pending().empty()) << c.what;
  }
}

TEST_F(Routing, ASubscriptionDroppedByItsFilterIsNeverChecked) {
  // Both the kind and the policy are unreadable, but the filter is checked first and drops the
  // row. Reading the row earlier would set it aside and hold e1 back.
  add({.id = "s1", .target_kind = "pager", .policy_json = "not json", .subject_filter = "source:x"});
  publish({.id = "e1", .subject = "source:y"});
  auto report = route();
  EXPECT_TRUE(report.actions.empty());
  EXPECT_EQ(report.routed, 1u);
}

TEST_F(Routing, AnUnreadablePayloadIsSetAsideAndTheEventsAfterItGoOn) {
  add({.id = "s1", .target_kind = "webhook"});
  // Written with SQL because the publish helper always stores a complete envelope. The time of
  // 09:00 puts this row ahead of e1, so the pass meets it first. Its payload is six characters
  // long, which gives the column 6 in the message.
  exec(conn(),
       "INSERT INTO events_outbox (id, workspace_id, event_type, idempotency_key, correlation_id, "
       "payload_json, occurred_at) VALUES ('bad', 'ws', 'dataset.published', 'k', 'c', '{\"id\":', "
       "'2026-03-01T09:00:00+00:00')");
  publish({.id = "e1"});
  slog::Capture cap;
  for (int pass = 0; pass < 2; ++pass) {
    RoutingState state;
    // This form takes the store, whose own set of noted rows lasts from one pass to the next, so
    // the second pass logs nothing.
    auto r = route_pending_events(store(), state, at(11));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(cap.messages(),
            Strings{"a pending event cannot be read and is set aside: EOF while parsing a value at line 1 column 6"});
  EXPECT_EQ(deliveries(), Strings{"s1 e1 queued_webhook -"});
  // Not stamped, so the event is still there to be routed if its payload becomes readable.
  EXPECT_EQ(pending(), Strings{"bad"});  // kept as stored
  EXPECT_EQ(scalar(conn(), "SELECT payload_json FROM events_outbox WHERE id = 'bad'"), "{\"id\":");
}

TEST_F(Routing, ReadsTheBacklogAPageAtATime) {
  add({.id = "s1"});  // coalescing: one trigger a pass, the rest wait
  add({.id = "s2", .target_kind = "webhook", .event_type = "other"});
  for (int i = 1; i <= 5; ++i) publish({.id = fmt::format("e{}", i), .minute = i});
  publish({.id = "o1", .minute = 6, .event_type = "other"});
  publish({.id = "o2", .minute = 7, .event_type = "other"});
  RoutingState state;
  // Seven pending events in pages of two. e2 to e5 stay pending behind e1, so a reader that went
  // back to the oldest pending rows for each page would keep getting e2 and e3 and never reach o1.
  auto r = route_pending_events(conn(), state, at(11), {.page = 2});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pending_seen, 7u);
  // These are e1, o1 and o2.
  EXPECT_EQ(r->routed, 3u);
  // Waiting events do not hold the pages after them back.
  EXPECT_EQ(pending(), (Strings{"e2", "e3", "e4", "e5"}));
  EXPECT_EQ(deliveries(), (Strings{"s1 e1 triggered -", "s2 o1 queued_webhook -", "s2 o2 queued_webhook -"}));
}

TEST_F(Routing, AFailureTakesBackEverythingItsEventWrote) {
  add({.id = "s1", .target_kind = "webhook", .target_id = "hook"});
  // Both subscriptions queue a webhook for e1. The trigger below lets the first insert through
  // while outbox is empty and aborts the second, so the failure comes halfway through the event.
  add({.id = "s2", .target_kind = "webhook", .target_id = "hook"});
  // Matches no subscription, so it is stamped before e1 fails and shows that each event is
  // committed separately.
  publish({.id = "e0", .minute = 0, .event_type = "other"});
  publish({.id = "e1", .minute = 1});
  // The second subscription's webhook cannot be queued.
  exec(conn(),
       "CREATE TRIGGER only_one BEFORE INSERT ON outbox WHEN (SELECT count(*) FROM outbox) > 0 "
       "BEGIN SELECT RAISE(ABORT, 'outbox full'); END");
  RoutingState state;
  auto r = route_pending_events(store(), state, at(11));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite error: outbox full");
  // The first subscription's delivery and webhook went with the event; the
  // event before it stays routed.
  EXPECT_TRUE(deliveries().empty());
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM outbox"), "0");
  EXPECT_EQ(pending(), Strings{"e1"});
  // SQLite does not nest transactions, so one left open would make the next pass fail when it
  // begins its own.
  EXPECT_FALSE(conn().in_transaction());

  exec(conn(), "DROP TRIGGER only_one");
  auto report = route();
  // s1 acts again because its delivery row was rolled back too. Had the row stayed, the retry
  // would skip s1 and its webhook would be lost.
  EXPECT_EQ(actions(report), (Strings{"webhook s1 hook e1", "webhook s2 hook e1"}));
  EXPECT_TRUE(pending().empty());
}

// The delivery row is written before its effect. If it survived a failed effect, later passes
// would take the pair as handled and the effect would never happen. Each case breaks one kind of
// effect, checks that nothing is left, then repairs it and expects the full result.
TEST_F(Routing, AFailedEffectTakesItsDeliveryRowWithIt) {
  struct Case {
    const char* what;
    Sub sub;
    const char* breakage;  // makes the effect after the delivery row fail
    const char* repair;
    const char* error;
    const char* action;
  } cases[] = {
      {"webhook",
       {.id = "s", .target_kind = "webhook", .target_id = "hook"},
       "ALTER TABLE outbox RENAME TO away",
       "ALTER TABLE away RENAME TO outbox",
       "sqlite error: no such table: outbox",
       "webhook s hook e"},
      {"wait",
       {.id = "s", .target_kind = "event_wait", .target_id = "wait"},
       "CREATE TRIGGER no_disable BEFORE UPDATE ON subscriptions BEGIN SELECT RAISE(ABORT, 'read only'); END",
       "DROP TRIGGER no_disable",
       "sqlite error: read only",
       "wake s wait e"},
      {"workflow version",
       {.id = "s", .last_processed_version = "1", .target_id = "wf"},
       "CREATE TRIGGER no_advance BEFORE UPDATE ON subscriptions BEGIN SELECT RAISE(ABORT, 'read only'); END",
       "DROP TRIGGER no_advance",
       "sqlite error: read only",
       "start s wf e 2"},
  };
  for (const auto& c : cases) {
    exec(conn(), "DELETE FROM subscriptions; DELETE FROM events_outbox; DELETE FROM subscription_deliveries;");
    add(c.sub);
    // Version 2 is newer than the mark 1 of the workflow case, so that case has to update the
    // subscription and runs into its trigger.
    publish({.id = "e", .version = "2"});
    exec(conn(), c.breakage);
    {
      RoutingState state;
      auto r = route_pending_events(store(), state, at(11));
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
      // A start that was rolled back must not count as a run, or a caller that keeps this state
      // would defer the retry as busy.
      EXPECT_TRUE(state.active_runs.empty()) << c.what;
    }
    EXPECT_TRUE(deliveries().empty()) << c.what;
    EXPECT_EQ(pending(), (Strings{"e"})) << c.what;
    EXPECT_FALSE(conn().in_transaction()) << c.what;
    exec(conn(), c.repair);

    // The retry decides the event from the start and gives the action that the failed pass could
    // not report.
    auto report = route();
    EXPECT_EQ(actions(report), (Strings{c.action})) << c.what;
    EXPECT_EQ(deliveries().size(), 1u) << c.what;
    EXPECT_TRUE(pending().empty()) << c.what;
  }
  // outbox is not emptied between the cases, and only the webhook case writes to it, so one
  // message is the total for the whole test.
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM outbox"), "1");
}
