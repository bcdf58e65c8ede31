#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/destinations.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control::destinations {
namespace {

using Json = nlohmann::ordered_json;

class DestinationRecords : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(test::utc(2026, 3, 1, 8, 30, 0));
    for (const char* id : {"s1", "s2"}) {
      exec(std::string("INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('") + id +
           "', 'Shop', 'stripe', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    }
    exec(
        "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
        "('m1', 'revenue', 'revenue', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }

  Destination read(const std::string& id) {
    auto d = destination(db(), id);
    EXPECT_TRUE(d && *d) << id;
    return d && *d ? **d : Destination{};
  }

  void job(const std::string& id, const std::string& destination, const std::string& status, const std::string& created,
           const char* finished, const char* error = nullptr) {
    exec("INSERT INTO jobs (id, destination_id, kind, status, trigger, created_at, finished_at, error) VALUES ('" + id +
         "', '" + destination + "', 'export', '" + status + "', 'manual', '" + created + "', " +
         (finished ? "'" + std::string(finished) + "'" : std::string("NULL")) + ", " +
         (error ? "'" + std::string(error) + "'" : std::string("NULL")) + ")");
  }
};

TEST_F(DestinationRecords, ANewDestinationReadsBackActiveWithItsInputsInOrder) {
  ASSERT_TRUE(insert_destination(db(), "d1", "Warehouse", "bigquery", Json{{"b", 1}, {"a", 2}},
                                 {DestinationInput::model("m1"), DestinationInput::source("s1")}));
  auto d = read("d1");
  EXPECT_EQ(d.state, "active");
  EXPECT_EQ(d.created_at, "2026-03-01T08:30:00Z");
  EXPECT_EQ(d.updated_at, d.created_at);
  EXPECT_EQ(d.inputs, (std::vector<DestinationInput>{DestinationInput::model("m1"), DestinationInput::source("s1")}));
  EXPECT_EQ(to_json(d).dump(),
            R"({"id":"d1","name":"Warehouse","connector":"bigquery","state":"active","config":{"b":1,"a":2},)"
            R"("createdAt":"2026-03-01T08:30:00Z","updatedAt":"2026-03-01T08:30:00Z",)"
            R"("inputs":[{"kind":"model","id":"m1"},{"kind":"source","id":"s1"}],"syncs":[],)"
            R"("lastJobId":null,"lastJobStatus":null,"lastJobError":null,"lastSyncedAt":null})");
  auto unknown = destination(db(), "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(DestinationRecords, AnUnknownInputKindOrARepeatedInputStoresNothing) {
  auto bad =
      insert_destination(db(), "d1", "W", "bigquery", Json::object(), {DestinationInput::source("s1"), {"table", "t"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "unknown destination input kind table");
  EXPECT_FALSE(insert_destination(db(), "d1", "W", "bigquery", Json::object(),
                                  {DestinationInput::source("s1"), DestinationInput::source("s1")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM destinations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destination_inputs"), 0);

  ASSERT_TRUE(insert_destination(db(), "d1", "W", "bigquery", Json::object(), {DestinationInput::source("s1")}));
  EXPECT_FALSE(update_destination(db(), "d1", {.inputs = std::vector<DestinationInput>{{"table", "t"}}}));
  EXPECT_EQ(read("d1").inputs, std::vector<DestinationInput>{DestinationInput::source("s1")});
}

TEST_F(DestinationRecords, ConfigThatIsNoObjectReadsAsEmpty) {
  exec(
      "INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES "
      "('d1', 'W', 'bigquery', '[1]', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  EXPECT_EQ(read("d1").config, Json::object());
}

TEST_F(DestinationRecords, TheLatestJobIsTheLastInsertedAndSyncedIgnoresFailures) {
  ASSERT_TRUE(insert_destination(db(), "d1", "W", "bigquery", Json::object(), {DestinationInput::source("s1")}));
  job("j1", "d1", "completed", "2026-03-01T08:00:00Z", "2026-03-01T08:01:00Z");
  job("j2", "d1", "warning", "2026-03-01T09:00:00Z", "2026-03-01T09:05:00Z");
  job("j3", "d1", "failed", "2026-03-01T10:00:00Z", "2026-03-01T10:30:00Z", "boom");
  job("j4", "d1", "canceled", "2026-03-01T10:00:00Z", "2026-03-01T10:40:00Z", "Canceled by user.");
  auto d = read("d1");
  EXPECT_EQ(d.last_job_id, "j4");
  EXPECT_EQ(d.last_job_status, "canceled");
  EXPECT_EQ(d.last_job_error, "Canceled by user.");
  EXPECT_EQ(d.last_synced_at, "2026-03-01T09:05:00Z");

  // Made after the clock was put back from hours ahead: still the latest.
  job("j5", "d1", "failed", "2026-03-01T07:00:00Z", "2026-03-01T07:01:00Z", "refused");
  d = read("d1");
  EXPECT_EQ(d.last_job_id, "j5");
  EXPECT_EQ(d.last_job_status, "failed");
  EXPECT_EQ(d.last_job_error, "refused");
  auto listed = destinations(db());
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().last_job_id, "j5");
}

TEST_F(DestinationRecords, ChangesMoveUpdatedAtAndInputsTakeTheirWatermarksAlong) {
  ASSERT_TRUE(insert_destination(db(), "d1", "W", "bigquery", Json::object(),
                                 {DestinationInput::source("s1"), DestinationInput::source("s2")}));
  ASSERT_TRUE(set_push_watermark(db(), "d1", "s1", "orders", "2026-02-01 00:00:00"));
  ASSERT_TRUE(set_push_watermark(db(), "d1", "s2", "orders", "2026-02-02 00:00:00"));

  advance(std::chrono::minutes(1));
  ASSERT_TRUE(update_destination(db(), "d1", {.name = "Lake"}));
  auto d = read("d1");
  EXPECT_EQ(d.name, "Lake");
  EXPECT_EQ(d.updated_at, "2026-03-01T08:31:00Z");
  EXPECT_EQ(d.created_at, "2026-03-01T08:30:00Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_state"), 2);

  ASSERT_TRUE(
      update_destination(db(), "d1", {.inputs = std::vector<DestinationInput>{DestinationInput::source("s1")}}));
  EXPECT_EQ(push_watermark(db(), "d1", "s1", "orders").value(), "2026-02-01 00:00:00");
  EXPECT_EQ(push_watermark(db(), "d1", "s2", "orders").value(), std::nullopt);

  ASSERT_TRUE(update_destination(db(), "d1", {.inputs = std::vector<DestinationInput>{DestinationInput::model("m1")}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_state"), 0);

  EXPECT_FALSE(update_destination(db(), "d1", {.state = "Active"}));
  ASSERT_TRUE(update_destination(db(), "nope", {.name = "x"}));
}

// A change checked while the destination was there is written after its
// removal: it changes nothing and brings no input back, where an input
// failed on the destination's key and the change answered 500 with SQLite's
// sentence.
TEST_F(DestinationRecords, AChangeOfADestinationRemovedMeanwhileWritesNothing) {
  const DestinationChange changes[] = {
      {.name = "Lake"},
      {.state = "paused"},
      {.inputs = std::vector<DestinationInput>{DestinationInput::source("s1")}},
      {.name = "Lake", .inputs = std::vector<DestinationInput>{DestinationInput::model("m1")}},
  };
  for (const auto& change : changes) {
    ASSERT_TRUE(insert_destination(db(), "d1", "W", "bigquery", Json::object(), {DestinationInput::source("s2")}));
    ASSERT_TRUE(delete_destination(db(), "d1"));
    auto changed = update_destination(db(), "d1", change);
    EXPECT_TRUE(changed) << (changed ? "" : changed.error().chain());
    EXPECT_EQ(destination(db(), "d1").value(), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM destination_inputs"), 0);
  }
}

TEST_F(DestinationRecords, AWatermarkIsReplacedInPlace) {
  ASSERT_TRUE(insert_destination(db(), "d1", "W", "bigquery", Json::object(), {DestinationInput::source("s1")}));
  EXPECT_EQ(push_watermark(db(), "d1", "s1", "orders").value(), std::nullopt);
  ASSERT_TRUE(set_push_watermark(db(), "d1", "s1", "orders", "a"));
  ASSERT_TRUE(set_push_watermark(db(), "d1", "s1", "orders", "b"));
  EXPECT_EQ(push_watermark(db(), "d1", "s1", "orders").value(), "b");
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_state"), 1);
}

TEST_F(DestinationRecords, SendingListsActiveReceiversOnceInIdOrder) {
  ASSERT_TRUE(insert_destination(db(), "d2", "B", "bigquery", Json::object(),
                                 {DestinationInput::source("s1"), DestinationInput::model("m1")}));
  ASSERT_TRUE(insert_destination(db(), "d1", "A", "bigquery", Json::object(), {DestinationInput::source("s1")}));
  ASSERT_TRUE(insert_destination(db(), "d3", "C", "bigquery", Json::object(), {DestinationInput::source("s1")}));
  ASSERT_TRUE(insert_destination(db(), "d4", "D", "braze", Json::object(), {}));
  ASSERT_TRUE(update_destination(db(), "d3", {.state = "paused"}));
  exec(
      "INSERT INTO destination_syncs (id, destination_id, name, source_id, source_table, settings, created_at, "
      "updated_at) VALUES ('y1', 'd4', 'x', 's2', 'orders', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  EXPECT_EQ(destinations_sending(db(), {"s1"}, {"m1"}).value(), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(destinations_sending(db(), {"s2"}, {}).value(), std::vector<std::string>{"d4"});
  EXPECT_EQ(destination_sync_ids(db(), "d4").value(), std::vector<std::string>{"y1"});
  EXPECT_EQ(destinations_sending(db(), {}, {}).value(), std::vector<std::string>{});
}

TEST_F(DestinationRecords, ListIsNewestFirstAndDeleteTakesEverythingAlong) {
  ASSERT_TRUE(insert_destination(db(), "d1", "A", "bigquery", Json::object(), {DestinationInput::source("s1")}));
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(insert_destination(db(), "d2", "B", "bigquery", Json::object(), {DestinationInput::source("s2")}));
  ASSERT_TRUE(create_destination_job(db(), "j1", "d1", "export", "manual"));
  EXPECT_EQ(text("SELECT status || ' ' || trigger || ' ' || kind FROM jobs WHERE id = 'j1'"), "queued manual export");
  ASSERT_TRUE(set_push_watermark(db(), "d1", "s1", "orders", "a"));
  auto all = destinations(db());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, "d2");
  EXPECT_EQ((*all)[1].inputs, std::vector<DestinationInput>{DestinationInput::source("s1")});
  EXPECT_EQ((*all)[1].last_job_id, "j1");

  ASSERT_TRUE(delete_destination(db(), "d1"));
  ASSERT_TRUE(delete_destination(db(), "d1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_state"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM destination_inputs WHERE destination_id = 'd1'"), 0);
  EXPECT_EQ(destinations(db())->size(), 1u);
}

}  // namespace
}  // namespace tarvo_engine::control::destinations
