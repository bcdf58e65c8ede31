/*
 * Checks what a routing decision leaves in the database: the delivery row of a subscription and
 * event pair, the subscription's version mark, and the webhook message in outbox. Some tests call
 * record_delivery and advance_processed_version directly; the others publish events, run route()
 * and read the tables with SQL. The delivery row is what ties them together, since a pair that
 * already has one is not acted on again, even if its event is still pending.
 */
#include "brain/event_bus/outcomes.hpp"

#include <gtest/gtest.h>

#include "routing_fixture.hpp"

using brain_test::at;
using brain_test::Event;
using brain_test::exec;
using brain_test::rows;
using brain_test::scalar;
using brain_test::Sub;
using tarvo_brain::event_bus::advance_processed_version;
using tarvo_brain::event_bus::DeliveryStatus;
using tarvo_brain::event_bus::record_delivery;
using Strings = std::vector<std::string>;

namespace {
class Outcomes : public brain_test::RoutingTest {};
}  // namespace

TEST_F(Outcomes, APairGetsOneDeliveryRow) {
  auto first =
      record_delivery(conn(), "s1", "e1", DeliveryStatus::NeedsAttention, "hop_count 16 reached max_hops 16", at(11));
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // A repeated pair is no error: the call succeeds and holds false. The row keeps its first
  // status, detail and time (11:00, not 12:00), which the query below confirms.
  auto second = record_delivery(conn(), "s1", "e1", DeliveryStatus::Triggered, std::nullopt, at(12));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(rows(conn(), "SELECT status, detail, run_id, delivered_at FROM subscription_deliveries"),
            (std::vector<Strings>{
                {"needs_attention", "hop_count 16 reached max_hops 16", "NULL", "2026-03-01T11:00:00+00:00"}}));
}

TEST_F(Outcomes, TheVersionMarkOnlyMovesForward) {
  // Each case starts from a fresh row and tries to move its mark once. "10" to "9" stays, although
  // "9" sorts after "10" as text, and "V2" to "V10" moves, although text order would refuse it. An
  // equal version does not count as newer, and a null mark accepts the version given.
  struct Case {
    std::optional<std::string> current;
    const char* version;
    const char* mark;  // afterwards
    bool touched;      // updated_at became now
  } cases[] = {
      {"10", "9", "10", false},   {"10", "10", "10", false},        {"10", "11", "11", true},
      {"V2", "V10", "V10", true}, {"beta", "alpha", "beta", false}, {std::nullopt, "3", "3", true},
  };
  for (const auto& c : cases) {
    exec(conn(), "DELETE FROM subscriptions");
    // The row starts with updated_at at 09:00 and the call below runs at 12:00, so the time tells
    // whether the row was written at all.
    add({.id = "s1", .last_processed_version = c.current});
    ASSERT_TRUE(advance_processed_version(conn(), "s1", c.version, at(12)));
    EXPECT_EQ(rows(conn(), "SELECT last_processed_version, updated_at FROM subscriptions"),
              (std::vector<Strings>{{c.mark, c.touched ? "2026-03-01T12:00:00+00:00" : "2026-03-01T09:00:00+00:00"}}))
        << c.current.value_or("NULL") << " -> " << c.version;
  }
  // An id that matches no subscription is a success that changes nothing.
  EXPECT_TRUE(advance_processed_version(conn(), "missing", "1", at(12)));
}

TEST_F(Outcomes, AWebhookIsQueuedOncePerSubscription) {
  add({.id = "h1", .target_kind = "webhook", .target_id = "hook-a"});
  add({.id = "h2", .target_kind = "webhook", .target_id = "hook-b"});
  Event ev{.id = "e1", .version = "5", .subject = "source:s1"};
  publish(ev);
  EXPECT_EQ(actions(route(at(11, 5))), (Strings{"webhook h1 hook-a e1", "webhook h2 hook-b e1"}));

  auto queued = rows(conn(),
                     "SELECT job_id, workspace_id, payload_json, created_at, coalesce(sent_at, 'NULL') "
                     "FROM outbox ORDER BY seq");
  ASSERT_EQ(queued.size(), 2u);
  // The job id is made from the target and the event, so one event gives two different jobs for
  // hook-a and hook-b.
  EXPECT_EQ(queued[0][0], "wh:hook-a:e1");
  EXPECT_EQ(queued[1][0], "wh:hook-b:e1");
  EXPECT_EQ(queued[0][1], "ws");
  EXPECT_EQ(queued[0][3], "2026-03-01T11:05:00+00:00");
  EXPECT_EQ(queued[0][4], "NULL");
  auto envelope_text = tarvo_contracts::event::to_json_text(envelope(ev)).value();
  // Compared as text, so the order of the keys counts, and the event has to be embedded exactly as
  // to_json_text writes it.
  EXPECT_EQ(queued[0][2],
            R"({"kind":"webhook_deliver","subscription_id":"h1","webhook_id":"hook-a","event":)" + envelope_text + "}");

  // A later pass finds both pairs handled: no second message.
  exec(conn(), "UPDATE events_outbox SET routed_at = NULL");
  EXPECT_TRUE(route().actions.empty());
  EXPECT_EQ(scalar(conn(), "SELECT count(*) FROM outbox"), "2");
}

TEST_F(Outcomes, AHandledPairIsNotAdvancedTwice) {
  add({.id = "s1"});
  publish({.id = "e1", .version = "3"});
  // An earlier pass stored the row and then failed before its effects.
  ASSERT_TRUE(record_delivery(conn(), "s1", "e1", DeliveryStatus::Triggered, std::nullopt, at(10)));
  // The stored row makes the pass leave this pair alone, so there is no action, yet nothing is
  // left to decide and the event is stamped routed.
  auto report = route();
  EXPECT_TRUE(report.actions.empty());
  EXPECT_EQ(report.routed, 1u);
  // The mark stays null although e1 has version 3: the effects belong to the pass that stores the
  // row.
  EXPECT_EQ(scalar(conn(), "SELECT coalesce(last_processed_version, 'NULL') FROM subscriptions"), "NULL");
}

TEST_F(Outcomes, OnlyTheTwoExplainedStatusesCarryADetail) {
  add({.id = "a-workflow", .target_id = "wf"});
  add({.id = "b-wait", .target_kind = "event_wait", .target_id = "wait"});
  add({.id = "c-hook", .target_kind = "webhook", .target_id = "hook"});
  // The mark equals the version of e1, and an equal version is already stale, hence the detail "1
  // <= 1".
  add({.id = "d-quiet", .last_processed_version = "1"});
  // e1 arrives with hop_count 1, which reaches a limit of 1. e2 has hop_count 0, passes this check
  // and goes on to be skipped for having no changes.
  add({.id = "e-hops", .policy_json = R"({"max_hops":1,"trigger_mode":"per_event"})"});
  add({.id = "f-empty", .target_kind = "webhook", .target_id = "hook2"});
  publish({.id = "e1", .version = "1", .hop_count = 1});
  // A summary that is present but empty says that nothing changed, unlike e1, which has no
  // summary.
  publish({.id = "e2", .minute = 1, .changes = tarvo_contracts::resource::ChangeSummary{}});
  route();
  // The second pass starts with an empty state and settles what the first one may have put off.
  // b-wait gets no row for e2, because waking on e1 disabled it.
  route();
  EXPECT_EQ(rows(conn(),
                 "SELECT subscription_id, event_id, status, coalesce(detail, '-'), coalesce(run_id, '-') "
                 "FROM subscription_deliveries ORDER BY subscription_id, event_id"),
            (std::vector<Strings>{
                {"a-workflow", "e1", "triggered", "-", "-"},
                {"a-workflow", "e2", "skipped_no_changes", "-", "-"},
                {"b-wait", "e1", "woke_wait", "-", "-"},
                {"c-hook", "e1", "queued_webhook", "-", "-"},
                {"c-hook", "e2", "skipped_no_changes", "-", "-"},
                {"d-quiet", "e1", "skipped_stale_version", "1 <= 1", "-"},
                {"d-quiet", "e2", "skipped_no_changes", "-", "-"},
                {"e-hops", "e1", "needs_attention", "hop_count 1 reached max_hops 1", "-"},
                {"e-hops", "e2", "skipped_no_changes", "-", "-"},
                {"f-empty", "e1", "queued_webhook", "-", "-"},
                {"f-empty", "e2", "skipped_no_changes", "-", "-"},
            }));
}

TEST_F(Outcomes, StartWorkflowCarriesTheEventVersion) {
  add({.id = "s1", .target_id = "wf-1"});
  publish({.id = "e1", .version = "v7"});
  auto report = route();
  ASSERT_EQ(report.actions.size(), 1u);
  EXPECT_EQ(report.actions[0],
            (tarvo_brain::event_bus::RoutedAction{tarvo_brain::event_bus::StartWorkflow{"s1", "wf-1", "e1", "v7"}}));
  // The version the action carries also becomes the mark. It is kept as text, so "v7" need not be
  // a number.
  EXPECT_EQ(scalar(conn(), "SELECT last_processed_version FROM subscriptions"), "v7");
}
