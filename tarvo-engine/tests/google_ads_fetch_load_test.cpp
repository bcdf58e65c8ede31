// A staged Google Ads pull read back with the user's confirmed publishes
// replayed: onto Google's copy for batches confirmed after the pull began,
// onto the compared mirror for batches the copy already holds.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/api/mirror_snapshot.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_publish/batch.hpp"
#include "engine/google_ads_pull/fetch_load.hpp"
#include "support/control_fixture.hpp"
#include "support/google_ads_account.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

namespace ga = test::google_ads;
namespace pub = google_ads_publish;
using Json = nlohmann::ordered_json;

// These four instants are microseconds since the epoch and matter only by their order around two
// others: the mirror's rows were pulled at 2025-01-20T08:00Z and the staged fetch began at
// kFetchedAt. So kBeforePull is known to both copies, kAfterPull to the fetch but not to the
// mirror, and kLater to neither. Moving one across a neighbour changes which copy a batch is
// replayed onto.
constexpr std::int64_t kBeforePull = 1736467200000000;  // 2025-01-10T00:00:00Z
constexpr std::int64_t kAfterPull = 1737763200000000;   // 2025-01-25T00:00:00Z, after the mirror's pull
constexpr std::int64_t kFetchedAt = 1738404000000000;   // 2025-02-01T10:00:00Z
constexpr std::int64_t kLater = 1738454400000000;       // 2025-02-02T00:00:00Z
constexpr const char* kNew = "customers/1234567890/adGroupCriteria/456~900";

// One field of one ad group criterion goes from `before` to `after`. The resource kind is fixed,
// so the helper fits names such as ga::kKeyword but not campaigns or campaign criteria; the
// removal of ga::kLocation below is built by hand for that reason. The name serves both as the
// change's key and as its resource name.
pub::VerifiedChange update(const char* name, const char* path, Json before, Json after) {
  pub::VerifiedChange v;
  v.change.key = name;
  v.change.op = pub::Op::Update;
  v.change.resource = "ad_group_criterion";
  v.change.resource_name = name;
  v.change.fields = {{path, std::move(before), std::move(after)}};
  return v;
}

// The defaults match the staged fetch's account and API version, so a test names them only to make
// a batch that must be passed over. The id inside the payload is "b" for each batch; the id of the
// stored row is given separately to `confirmed`. Operations stay an empty array, so what a replay
// does here comes from the changes alone.
pub::ChangeBatch batch(std::vector<pub::VerifiedChange> changes, std::string customer = "1234567890",
                       std::string api_version = "v23") {
  pub::ChangeBatch b;
  b.id = "b";
  b.customer_id = std::move(customer);
  b.account_name = "Shop";
  b.api_version = std::move(api_version);
  b.changes = std::move(changes);
  b.operations = Json::array();
  return b;
}

// One source, 'g', has a staged copy and a mirror filled from the same account objects. The two
// start equal, so a difference seen after `load` comes from a replayed batch or from a test's own
// UPDATE.
class GoogleAdsFetchLoad : public control::test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('g', 'G', 'google_ads', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    // The text and the microsecond column name the same instant. Neither this row nor the fetched
    // objects below give a generation, so both take the column's default and the objects count as
    // this fetch's own.
    exec(
        "INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us) VALUES "
        "('g', '1234567890', 'v23', '2025-02-01T10:00:00Z', " +
        std::to_string(kFetchedAt) + ")");
    // Names and values are pasted into the SQL as quoted text, which works as long as the account
    // fixture holds no single quote. A missing parent must become the bare word NULL, not a quoted
    // string.
    for (const auto& o : ga::account()) {
      std::string parent = o.parent ? "'" + *o.parent + "'" : "NULL";
      exec(
          "INSERT INTO google_ads_fetched_objects (source_id, resource, resource_name, parent, google) VALUES ('g', '" +
          o.resource + "', '" + o.resource_name + "', " + parent + ", '" + o.google.get().dump() + "')");
      // The mirror's row repeats Google's values with no local edit, and its pulled_at of
      // 2025-01-20 is the line between kBeforePull and kAfterPull.
      exec(
          "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, local, state, "
          "removed_in_google, pulled_at) VALUES ('g', '" +
          o.resource + "', '" + o.resource_name + "', " + parent + ", '" + o.google.get().dump() +
          "', '{}', 'pulled', 0, '2025-01-20T08:00:00Z')");
    }
    // The list of field types is stored for the fetch's API version. A batch of a version that has
    // no such list, like the "v1" one below, is passed over in the replay.
    control::ControlDb::Hold hold(db());
    ASSERT_TRUE(control::google_ads::save_types(hold.connection(), ga::types(), "2025-01-01T00:00:00Z"));
  }
  void confirmed(const std::string& id, const pub::ChangeBatch& b, std::int64_t at) {
    confirmed_text(id, pub::to_json(b).dump(), at);
  }
  // Takes the payload as raw text so that a test can store one the reader must refuse. The batch
  // row is written before its payload, which refers to it by id; `confirmed` comes through here
  // with a properly serialized batch.
  void confirmed_text(const std::string& id, const std::string& payload, std::int64_t at) {
    control::ControlDb::Hold hold(db());
    auto st = hold.connection().prepare(
        "INSERT INTO google_ads_publish_batches (id, source_id, state, confirmed_at_us) VALUES (?1, 'g', "
        "'confirmed', ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, id));
    ASSERT_TRUE(st->bind(2, at));
    ASSERT_TRUE(st->run());
    auto kept =
        hold.connection().prepare("INSERT INTO google_ads_publish_payloads (batch_id, payload) VALUES (?1, ?2)");
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->bind(1, id));
    ASSERT_TRUE(kept->bind(2, payload));
    ASSERT_TRUE(kept->run());
  }
  // The two layers of the result mean different things: an error is a load that failed, while an
  // empty optional is a source with no staged fetch.
  std::expected<std::optional<LoadedFetch>, errs::Error> load() {
    control::ControlDb::Hold hold(db());
    return load_fetch(hold.connection(), "g");
  }
  // Works on fetched, mirrored and compared lists alike, since their elements share the two
  // members used. The pointer leads into the list itself, so it is good only while the loaded
  // value lives; null means no object has that name.
  template <typename List>
  static const Json* google_of(const List& objects, std::string_view name) {
    for (const auto& o : objects)
      if (o.resource_name == name) return &o.google.get();
    return nullptr;
  }
};

// One batch carries an update, a creation and a removal, confirmed after the fetch began, so
// Google's copy cannot hold them yet. Three more batches would each leave a visible trace on the
// same keyword if they were wrongly replayed: PAUSED, REMOVED or a final_urls member.
TEST_F(GoogleAdsFetchLoad, ABatchConfirmedAfterThePullBeganIsReplayedOntoGooglesCopy) {
  auto create = pub::VerifiedChange{};
  create.change.key = "local:k";
  create.change.op = pub::Op::Create;
  create.change.resource = "ad_group_criterion";
  create.change.parent = ga::kGroup;
  // A creation has no earlier value, hence the null before each field. The local key "local:k"
  // must not survive the replay: the object appears under new_resource_name.
  create.change.fields = {{"keyword.text", nullptr, "trail"}, {"keyword.match_type", nullptr, "EXACT"}};
  create.new_resource_name = kNew;
  auto removal = pub::VerifiedChange{};
  removal.change.key = ga::kLocation;
  removal.change.op = pub::Op::Remove;
  removal.change.resource = "campaign_criterion";
  removal.change.resource_name = ga::kLocation;
  confirmed("mine", batch({update(ga::kKeyword, "cpc_bid_micros", 1000000, 2000000), create, removal}), kLater);
  // Another account's batch and one of an API version without a stored list
  // are passed over; a batch the fetch already holds is not replayed on it.
  confirmed("elsewhere", batch({update(ga::kKeyword, "status", "ENABLED", "PAUSED")}, "999"), kLater);
  confirmed("unknown version", batch({update(ga::kKeyword, "status", "ENABLED", "REMOVED")}, "1234567890", "v1"),
            kLater);
  // Confirmed even before the mirror's pull, so the fetch is taken to hold it already. Its
  // final_urls must be absent from the keyword's text below.
  confirmed("held", batch({update(ga::kKeyword, "final_urls", nullptr, Json::array({"https://a/"}))}), kBeforePull);

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  ASSERT_TRUE(*loaded);
  const auto& fetched = (*loaded)->read.fetched;
  // The whole text is compared, so member order counts too. The bid went from 1000000 to 2000000
  // in place, and the status stayed ENABLED despite the two foreign batches.
  EXPECT_EQ(google_of(fetched, ga::kKeyword)->dump(),
            R"({"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED",)"
            R"("cpc_bid_micros":2000000})");
  EXPECT_EQ(google_of(fetched, ga::kLocation), nullptr);
  ASSERT_NE(google_of(fetched, kNew), nullptr);
  // The created object begins with two members that were not among the change's fields: its
  // resource name, and its parent written as ad_group. The fields follow in the order of the
  // change.
  EXPECT_EQ(google_of(fetched, kNew)->dump(), std::string(R"({"resource_name":")") + kNew + R"(","ad_group":")" +
                                                  ga::kGroup +
                                                  R"(","keyword.text":"trail","keyword.match_type":"EXACT"})");
  // Strictly ascending names show two things at once: the created object was put in its sorted
  // place rather than appended, and no name occurs twice.
  for (std::size_t i = 1; i < fetched.size(); ++i) EXPECT_LT(fetched[i - 1].resource_name, fetched[i].resource_name);
  auto made = std::ranges::find(fetched, std::string(kNew), &control::google_ads::FetchedObject::resource_name);
  EXPECT_EQ(made->parent, ga::kGroup);
  EXPECT_EQ(made->resource, "ad_group_criterion");
  // The mirror itself is read as stored.
  EXPECT_EQ(google_of((*loaded)->read.mirrored, ga::kKeyword)->at("cpc_bid_micros"), 1000000);
  ASSERT_TRUE((*loaded)->types);
  EXPECT_EQ((*loaded)->types->api_version, "v23");

  // Loading again reads the same.
  auto again = load();
  // The replay must leave the stored copy as it was. Were its result written back, the second load
  // would start from other objects than the first.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->read.fetched, fetched);
}

// Three batches fall into the three time windows. Only "held" lies between the mirror's pull and
// the fetch, so it alone moves the compared mirror: the bid becomes 2000000. "older" was known to
// the mirror when it was pulled, so its PAUSED is not applied again and the status stays ENABLED.
TEST_F(GoogleAdsFetchLoad, TheComparedMirrorTakesTheUpdatesOfBatchesTheFetchHolds) {
  confirmed("held", batch({update(ga::kKeyword, "cpc_bid_micros", 1000000, 2000000)}), kAfterPull);
  confirmed("older", batch({update(ga::kKeyword, "status", "ENABLED", "PAUSED")}), kBeforePull);
  confirmed("later", batch({update(ga::kKeyword, "status", "ENABLED", "REMOVED")}), kLater);
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  ASSERT_TRUE(*loaded);
  const auto* compared = google_of((*loaded)->compared, ga::kKeyword);
  ASSERT_NE(compared, nullptr);
  EXPECT_EQ(compared->at("cpc_bid_micros"), 2000000);
  EXPECT_EQ(compared->at("status"), "ENABLED");
  // Updates change values in the compared mirror but neither add nor drop objects, and the mirror
  // as read keeps its old bid beside it.
  EXPECT_EQ((*loaded)->compared.size(), (*loaded)->read.mirrored.size());
  EXPECT_EQ(google_of((*loaded)->read.mirrored, ga::kKeyword)->at("cpc_bid_micros"), 1000000);
  // The later batch went onto Google's copy instead.
  EXPECT_EQ(google_of((*loaded)->read.fetched, ga::kKeyword)->at("status"), "REMOVED");
  EXPECT_EQ(google_of((*loaded)->read.fetched, ga::kKeyword)->at("cpc_bid_micros"), 1000000);
}

TEST_F(GoogleAdsFetchLoad, TheStagedViewShowsOnlyWhatOtherHandsChanged) {
  // Google's copy holds the published bid and another hand's status change.
  exec(std::string("UPDATE google_ads_fetched_objects SET google = json_set(json_set(google, '$.cpc_bid_micros', "
                   "2000000), '$.status', 'PAUSED') WHERE resource_name = '") +
       ga::kKeyword + "'");
  // A failed read is recorded and gives a null JSON value, on which the expectations fail without
  // a crash. ASSERT macros cannot be used in a lambda that returns a value.
  auto shown = [&] {
    auto m = api::google_ads_routes::read_mirror_snapshot(db(), "g");
    EXPECT_TRUE(m && *m);
    return m && *m ? google_ads_edits::to_json((*m)->summary) : Json();
  };
  auto before = shown();
  // Before the batch is stored both the bid and the status look like changes made in Google, yet
  // the count is 1 because it counts objects, not fields.
  EXPECT_EQ(before["googleChanged"], (Json{{"keyword", 1}}));
  confirmed("held", batch({update(ga::kKeyword, "cpc_bid_micros", 1000000, 2000000)}), kAfterPull);
  // The user's edit touches both fields Google's copy changed. With the confirmed batch known, the
  // compared bid is 2000000, the same as Google's, so the local 3000000 no longer clashes with
  // another hand and only status remains an overlap.
  exec(std::string("UPDATE google_ads_objects SET local = '{\"status\":\"REMOVED\",\"cpc_bid_micros\":3000000}' "
                   "WHERE resource_name = '") +
       ga::kKeyword + "'");
  auto after = shown();
  ASSERT_EQ(after["overlaps"].size(), 1u) << after.dump();
  std::vector<std::string> paths;
  for (const auto& f : after["overlaps"][0]["fields"]) paths.push_back(f["path"]);
  EXPECT_EQ(paths, std::vector<std::string>{"status"}) << after.dump();
}

TEST_F(GoogleAdsFetchLoad, ABatchPayloadThatDoesNotReadFailsTheLoad) {
  // The two times send the batch down different paths: kLater onto Google's copy, kAfterPull onto
  // the compared mirror. Either one must fail the load rather than skip the batch.
  for (std::int64_t at : {kLater, kAfterPull}) {
    exec("DELETE FROM google_ads_publish_batches");
    confirmed_text("bad", R"({"id":"bad"})", at);
    auto loaded = load();
    ASSERT_FALSE(loaded) << at;
    EXPECT_TRUE(loaded.error().chain().starts_with("A stored publish batch does not read: ")) << loaded.error().chain();
  }
  // The unreadable batch is still stored here. With no fetch to replay onto, the load answers with
  // an empty result instead of the error.
  exec("DELETE FROM google_ads_fetches");
  auto none = load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tarvo_engine::google_ads_pull
