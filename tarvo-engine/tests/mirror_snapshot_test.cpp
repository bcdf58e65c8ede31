#include "engine/api/mirror_snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/google_ads.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using google_ads::ObjectState;
using Json = nlohmann::ordered_json;

class MirrorSnapshotTest : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    for (const char* id : {"ads", "other"}) {
      exec(std::string("INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('") + id +
           "', 'Ads', 'google_ads', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
    }
  }

  void waiting_fetch(const std::string& source, std::int64_t fetched_at_us) {
    exec("INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us) VALUES ('" +
         source + "', '1234567890', 'v19', '2025-02-01T10:00:00Z', " + std::to_string(fetched_at_us) + ")");
  }
  void fetched(const std::string& source, const std::string& name, const std::string& google) {
    exec("INSERT INTO google_ads_fetched_objects (source_id, resource, resource_name, parent, google) VALUES ('" +
         source + "', 'campaign', '" + name + "', NULL, '" + google + "')");
  }
  void mirrored(const std::string& source, const std::string& name, const std::string& google,
                const std::string& local = "{}", const std::string& state = "pulled") {
    exec(
        "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, local, state, "
        "removed_in_google, pulled_at) VALUES ('" +
        source + "', 'campaign', '" + name + "', 'customers/1', '" + google + "', '" + local + "', '" + state +
        "', 0, '2025-01-20T08:00:00Z')");
  }
  void batch(const std::string& id, const std::string& source, const std::string& state, std::int64_t confirmed_at_us) {
    exec("INSERT INTO google_ads_publish_batches (id, source_id, state, confirmed_at_us) VALUES ('" + id + "', '" +
         source + "', '" + state + "', " + std::to_string(confirmed_at_us) + ")");
    exec("INSERT INTO google_ads_publish_payloads (batch_id, payload) VALUES ('" + id + "', '{\"batch\":\"" + id +
         "\"}')");
  }
};

TEST_F(MirrorSnapshotTest, ASourceWithoutAWaitingFetchGivesNone) {
  mirrored("ads", "customers/1/campaigns/1", R"({"name":"Spring"})");
  waiting_fetch("other", 100);
  auto r = db().with([](sqlite::Connection& c) { return google_ads::read_snapshot(c, "ads"); });
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(*r);
  auto m = api::google_ads_routes::read_mirror_snapshot(db(), "ads");
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_FALSE(*m);
}

TEST_F(MirrorSnapshotTest, ReadsTheFetchBothObjectListsAndTheLaterConfirmedPayloads) {
  waiting_fetch("ads", 1000);
  waiting_fetch("other", 1000);
  fetched("ads", "customers/1/campaigns/2", R"({"name":"B"})");
  fetched("ads", "customers/1/campaigns/1", R"({"name":"A","status":"ENABLED"})");
  fetched("other", "customers/1/campaigns/9", R"({"name":"elsewhere"})");
  mirrored("ads", "customers/1/campaigns/1", R"({"name":"A"})", R"({"status":"PAUSED"})");
  mirrored("ads", "customers/1/campaigns/0", R"({"name":"Old"})", "{}", "removed");
  // Only confirmed batches of this source confirmed after the fetch, by
  // confirmation time, then insertion.
  batch("late-2", "ads", "confirmed", 3000);
  batch("late-1a", "ads", "confirmed", 2000);
  batch("late-1b", "ads", "confirmed", 2000);
  batch("before", "ads", "confirmed", 1000);
  batch("rejected", "ads", "rejected", 5000);
  batch("other", "other", "confirmed", 5000);

  auto r = db().with([](sqlite::Connection& c) { return google_ads::read_snapshot(c, "ads"); });
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_TRUE(*r);
  const auto& read = **r;
  EXPECT_EQ(read.snapshot.fetch, (google_ads::FetchRecord{"1234567890", "v19", "2025-02-01T10:00:00Z", 1000}));
  ASSERT_EQ(read.fetched.size(), 2u);
  EXPECT_EQ(read.fetched[0].resource_name, "customers/1/campaigns/1");
  EXPECT_EQ(read.fetched[0].google.get().dump(), R"({"name":"A","status":"ENABLED"})");
  EXPECT_FALSE(read.fetched[0].parent);
  EXPECT_EQ(read.fetched[1].resource_name, "customers/1/campaigns/2");
  ASSERT_EQ(read.mirrored.size(), 2u);
  EXPECT_EQ(read.mirrored[0].resource_name, "customers/1/campaigns/0");
  EXPECT_EQ(read.mirrored[0].state, ObjectState::Removed);
  EXPECT_EQ(read.mirrored[1].local.get().dump(), R"({"status":"PAUSED"})");
  EXPECT_EQ(read.mirrored[1].parent, "customers/1");
  EXPECT_EQ(read.mirrored[1].pulled_at, "2025-01-20T08:00:00Z");
  EXPECT_EQ(read.snapshot.confirmed_payloads,
            (std::vector<std::string>{R"({"batch":"late-1a"})", R"({"batch":"late-1b"})", R"({"batch":"late-2"})"}));
}

TEST_F(MirrorSnapshotTest, TheMirrorReadAnswersTheFetchRecordWithItsChanges) {
  waiting_fetch("ads", 1000);
  fetched("ads", "customers/1/campaigns/1", R"({"name":"A","status":"ENABLED"})");
  fetched("ads", "customers/1/campaigns/2", R"({"name":"B"})");
  mirrored("ads", "customers/1/campaigns/1", R"({"name":"A","status":"PAUSED"})", R"({"status":"REMOVED"})");
  auto before = db().changes();
  auto m = api::google_ads_routes::read_mirror_snapshot(db(), "ads");
  ASSERT_TRUE(m) << m.error().chain();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->fetch.customer_id, "1234567890");
  EXPECT_EQ(google_ads_edits::to_json((*m)->summary).dump(),
            R"({"googleChanged":{"campaign":1},"newOnGoogle":{"campaign":1},"goneOnGoogle":{},"overlaps":[)"
            R"({"reason":"changed","resource":"campaign","resourceName":"customers/1/campaigns/1","name":"A",)"
            R"("fields":[{"path":"status","googleBefore":"PAUSED","googleNow":"ENABLED","edited":true,)"
            R"("local":"REMOVED"}]}],"alreadyMet":[]})");
  EXPECT_EQ(db().changes(), before);
}

TEST_F(MirrorSnapshotTest, AStoredObjectThatDoesNotReadFailsTheRead) {
  struct Case {
    const char* google;
    const char* local;
    const char* error;
  } cases[] = {
      {"[1,2]", "{}", "the stored `google` of Google Ads object customers/1/campaigns/1 is not a JSON object"},
      {"{\"name\":", "{}", "the stored `google` of Google Ads object customers/1/campaigns/1 is not a JSON object"},
      {"{}", "null", "the stored `local` of Google Ads object customers/1/campaigns/1 is not a JSON object"},
  };
  waiting_fetch("ads", 1000);
  for (const auto& c : cases) {
    exec("DELETE FROM google_ads_objects");
    mirrored("ads", "customers/1/campaigns/1", c.google, c.local);
    auto m = api::google_ads_routes::read_mirror_snapshot(db(), "ads");
    ASSERT_FALSE(m) << c.google << " " << c.local;
    EXPECT_EQ(m.error().chain(), c.error);
  }
}

TEST_F(MirrorSnapshotTest, SqliteErrorsPassUpUnchanged) {
  waiting_fetch("ads", 1000);
  exec("DROP TABLE google_ads_fetched_objects");
  auto m = api::google_ads_routes::read_mirror_snapshot(db(), "ads");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().chain(), "no such table: google_ads_fetched_objects");
}

}  // namespace
}  // namespace tarvo_engine::control
