/*
 * Checks that publishing stores an event as one pending row, answers false when the event is
 * already there, and stores nothing on failure. publish_event works on the store by itself, while
 * publish_event_in_tx writes inside a transaction that the caller has begun and must commit. The
 * tests vary the id, workspace and key of envelope(), since these decide what counts as a
 * duplicate.
 */
#include "brain/event_bus/publish.hpp"

#include <gtest/gtest.h>

#include "brain_fixture.hpp"

using brain_test::at;
using brain_test::exec;
using brain_test::rows;
using brain_test::scalar;
using tarvo_brain::event_bus::publish_event;
using tarvo_brain::event_bus::publish_event_in_tx;
using tarvo_brain::event_bus::store_timestamp;
using tarvo_brain::store::StoreError;
using tarvo_contracts::event::EventEnvelope;
using namespace std::chrono_literals;

namespace {

// The subject is left unset, so its column is null unless a test fills it in.
EventEnvelope envelope(std::string id, std::string workspace = "ws", std::string key = "source:s1:job:j1") {
  EventEnvelope e;
  e.id = std::move(id);
  e.event_type = "dataset.published";
  e.workspace_id = std::move(workspace);
  e.producer = {.kind = "ingest", .id = "s1", .run_id = "j1"};
  e.occurred_at = at(10, 15, 30);
  e.idempotency_key = std::move(key);
  e.correlation_id = "cor_1";
  return e;
}

class PublishTest : public brain_test::BrainTest {
 protected:
  std::string count() { return scalar(conn(), "SELECT count(*) FROM events_outbox"); }
};

}  // namespace

TEST_F(PublishTest, StoresOnePendingRowWithEveryColumn) {
  auto e = envelope("evt_1");
  e.hop_count = 2;
  auto r = publish_event(store(), e);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  auto got = rows(conn(),
                  "SELECT id, workspace_id, event_type, subject, idempotency_key, correlation_id, "
                  "hop_count, payload_json, occurred_at, routed_at FROM events_outbox");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"evt_1", "ws", "dataset.published", "NULL", "source:s1:job:j1", "cor_1",
                                              "2", tarvo_contracts::event::to_json_text(e).value(),
                                              "2026-03-01T10:15:30+00:00", "NULL"}));
  // rows() turns each column into text, so "2" above would look the same for a stored string.
  // typeof tells them apart.
  EXPECT_EQ(scalar(conn(), "SELECT typeof(hop_count) FROM events_outbox"), "integer");
}

TEST_F(PublishTest, AStoredEventIsNeverStoredAgain) {
  // An id is unique across workspaces, but a key only within its own: evt_1 is refused in "other",
  // while the key of evt_1 is accepted there under a new id.
  struct Case {
    const char* what;
    EventEnvelope second;
    bool stored;
  } cases[] = {
      {"the same envelope", envelope("evt_1"), false},
      {"another id, same workspace and key", envelope("evt_2"), false},
      {"the same id in another workspace", envelope("evt_1", "other", "other-key"), false},
      {"the same key in another workspace", envelope("evt_3", "other"), true},
  };
  for (auto& c : cases) {
    exec(conn(), "DELETE FROM events_outbox");
    auto first = envelope("evt_1");
    // Makes the first payload differ from the second in each case, even for "the same envelope",
    // so the payload check below would notice an overwrite.
    first.subject = "source:s1";
    ASSERT_TRUE(publish_event(store(), first).value());
    auto r = publish_event(store(), c.second);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.stored) << c.what;
    EXPECT_EQ(count(), c.stored ? "2" : "1") << c.what;
    // The first stored envelope wins.
    EXPECT_EQ(scalar(conn(), "SELECT payload_json FROM events_outbox WHERE id = 'evt_1'"),
              tarvo_contracts::event::to_json_text(first).value())
        << c.what;
  }
}

TEST_F(PublishTest, StoreTimesSortInTimeOrder) {
  auto whole = envelope("evt_a", "ws", "k1");
  auto later = envelope("evt_b", "ws", "k2");
  later.occurred_at += 250ms;
  // The later event goes in first, so insertion order cannot produce the expected result by
  // chance.
  ASSERT_TRUE(publish_event(store(), later));
  ASSERT_TRUE(publish_event(store(), whole));
  auto got = rows(conn(), "SELECT id, occurred_at FROM events_outbox ORDER BY occurred_at");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"evt_a", "2026-03-01T10:15:30+00:00"}));
  // Text order matches time order because '+' sorts before '.': "30+00:00" comes before
  // "30.250+00:00".
  EXPECT_EQ(got[1], (std::vector<std::string>{"evt_b", "2026-03-01T10:15:30.250+00:00"}));
  // The fraction takes three digits for whole milliseconds and six once microseconds are needed.
  EXPECT_EQ(store_timestamp(at(10, 15, 30) + 250ms + 1us), "2026-03-01T10:15:30.250001+00:00");
}

TEST_F(PublishTest, RunsInsideTheCallersTransaction) {
  {
    auto tx = sqlite::Transaction::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(publish_event_in_tx(conn(), envelope("evt_1")).value());
    // The call must leave the transaction open, since ending it belongs to the caller.
    EXPECT_TRUE(conn().in_transaction());
    // Dropped without commit: the row goes with the transaction.
  }
  EXPECT_EQ(count(), "0");
  {
    auto tx = sqlite::Transaction::begin(conn());
    ASSERT_TRUE(publish_event_in_tx(conn(), envelope("evt_1")).value());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), "1");
}

TEST_F(PublishTest, FailuresStoreNothing) {
  auto bad = envelope("evt_1");
  // The byte 0xff cannot occur in UTF-8, so the envelope cannot be written as JSON and the publish
  // fails with the Json case.
  bad.subject = std::string("source:\xff");
  auto r = publish_event(store(), bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().as<StoreError::Json>(), nullptr) << r.error().debug();
  EXPECT_EQ(count(), "0");

  exec(conn(), "DROP TABLE events_outbox");
  auto missing = publish_event(store(), envelope("evt_1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sqlite error: no such table: events_outbox");
}
