// A finished Google Ads pull saved into the control database: applied at
// once over an unedited mirror, else staged until the user merges it or
// discards the edits, with the checks of that choice.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/control/google_ads_edits.hpp"
#include "engine/google_ads_pull/mirror.hpp"
#include "engine/google_ads_pull/reads.hpp"
#include "sqlite/sqlite.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

namespace gp = google_ads_pull;
namespace gt = google_ads_types;
using Json = nlohmann::ordered_json;
using google_ads::MirroredObject;

// The campaign is the ad group's parent in most tests here. By name "adGroups" sorts before
// "campaigns", so in a listing of just these two the group is at index 0 and the campaign at index
// 1.
constexpr const char* kCampaign = "customers/1234567890/campaigns/1";
constexpr const char* kGroup = "customers/1234567890/adGroups/2";

// Builds an object as a pull reads it, with Google's values and an empty local object, meaning no
// edit. The state and the pull time are left at their defaults; the tests see the time come from
// the copy the object is saved with.
MirroredObject pulled(std::string resource, std::string name, std::optional<std::string> parent, const char* google) {
  MirroredObject o;
  o.resource = std::move(resource);
  o.resource_name = std::move(name);
  o.parent = std::move(parent);
  o.google = Json::parse(google);
  o.local = Json::object();
  return o;
}

// The microsecond time is the same for each copy, whatever `at` says, so rows that list it show
// 1767225600000000 throughout. Names left out mean the pull brought no place names, which keeps
// the stored ones.
gp::FetchedCopy fetched_copy(std::string at, std::vector<MirroredObject> objects,
                             std::optional<google_ads::PlaceNames> names = std::nullopt) {
  return {{"1234567890", "v23", std::move(at), 1'767'225'600'000'000}, std::move(names), std::move(objects)};
}

// Each test starts with one source, 'g', and no objects. Tests that need a filled mirror call
// `first_pull`, then usually `edit`, since it is an edit that makes the next save wait.
class GoogleAdsMirror : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('g', 'G', 'google_ads', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  // Gives true when the copy was staged to wait for the user's choice and false when the mirror
  // took it at once. This form hands over the whole copy in one call; the form with a prepared
  // copy and a generation is used where something must happen between writing and saving.
  std::expected<bool, errs::Error> save(const gp::FetchedCopy& c) {
    ControlDb::Hold hold(db());
    return gp::save_fetch(hold.connection(), "g", c);
  }
  // What the engine does once the Google Ads lock is released.
  void settle() { gp::settle(db(), "g"); }
  // Whether a staged copy waits, as its readers see it.
  bool waits() {
    // The hold on the database lasts for the one read. A failed read is recorded as a test failure
    // and then counts as no waiting copy.
    ControlDb::Hold hold(db());
    auto read = google_ads::read_snapshot(hold.connection(), "g");
    EXPECT_TRUE(read) << read.error().chain();
    return read && read->has_value();
  }
  // Makes the user's choice: `discard` false merges, true drops the edits. An error is recorded
  // and reported as NoFetch only so that the helper has a value to return.
  gp::ApplyOutcome choose(std::string_view customer, bool discard) {
    ControlDb::Hold hold(db());
    auto r = gp::apply_checked(hold.connection(), "g", customer, discard);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : gp::ApplyOutcome::NoFetch;
  }
  // "name local state removed pulled_at" per object, by name.
  std::vector<std::string> mirror() {
    std::vector<std::string> out;
    ControlDb::Hold hold(db());
    auto st = hold.connection().prepare(
        "SELECT resource_name || ' ' || local || ' ' || state || ' ' || removed_in_google || ' ' || pulled_at "
        "FROM google_ads_objects WHERE source_id = 'g' ORDER BY resource_name");
    EXPECT_TRUE(st);
    // A step gives an error, a row or the end. The loop stops at either of the last two outcomes
    // that bring no row, so an error midway shows up as a shorter list in the comparison.
    while (auto row = st->step()) {
      if (!*row) break;
      out.push_back(st->column_text(0).value_or(""));
    }
    return out;
  }
  // `value` is JSON text, so a string needs its own quotes, as in R"("Summer")". The path is
  // quoted inside the JSON path so that a dotted name such as keyword.text stays one member
  // instead of becoming two levels.
  void edit(const char* name, const char* path, const char* value) {
    exec(std::string("UPDATE google_ads_objects SET local = json_set(local, '$.\"") + path + "\"', json('" + value +
         "')) WHERE resource_name = '" + name + "'");
    // An edit is recorded as a change set of its own with one operation at position 0. The set
    // just inserted has the highest id, which is how the operation finds it. Two edits therefore
    // make two sets, and a merge can drop one and keep the other.
    exec("INSERT INTO google_ads_change_sets (source_id, created_at) VALUES ('g', '2026-01-02T00:00:00Z')");
    exec(std::string("INSERT INTO google_ads_operations (change_set_id, position, resource_name, path, after) ") +
         "VALUES ((SELECT max(id) FROM google_ads_change_sets), 0, '" + name + "', '" + path + "', '" + value + "')");
  }
  // Fills the mirror with a campaign and its ad group, plus one place name. It must be taken in at
  // once, so it has to be called while the mirror holds no edit.
  void first_pull() {
    auto r = save(fetched_copy("2026-01-01T10:00:00Z",
                               {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Spring","status":"ENABLED"})"),
                                pulled("ad_group", kGroup, kCampaign, R"({"name":"Shoes"})")},
                               google_ads::PlaceNames{{"geoTargetConstants/1", "Berlin"}}));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(*r);
  }
};

// A stored state is one of three texts exactly; any other, one that differs
// only in case among them, is refused in the reader's own words.
TEST_F(GoogleAdsMirror, AStoredStateIsOneOfThreeTextsExactly) {
  struct Case {
    const char* state;
    std::optional<google_ads::ObjectState> read;
  } cases[] = {
      {"pulled", google_ads::ObjectState::Pulled},
      {"new", google_ads::ObjectState::New},
      {"removed", google_ads::ObjectState::Removed},
      {"Pulled", std::nullopt},
      {"REMOVED", std::nullopt},
      {"deleted", std::nullopt},
      {"", std::nullopt},
  };
  ControlDb::Hold hold(db());
  for (const auto& c : cases) {
    // The row is made of constants in the order the reader expects its columns, with only the
    // state bound. No table is involved, so a text that a table might refuse still reaches the
    // reader.
    auto st = hold.connection().prepare(
        "SELECT 'campaign', 'customers/1234567890/campaigns/1', NULL, '{}', '{}', ?1, 0, '2026-01-01T10:00:00Z'");
    ASSERT_TRUE(st) << st.error().chain();
    ASSERT_TRUE(st->bind(1, std::string(c.state)));
    auto row = st->step();
    ASSERT_TRUE(row && *row) << c.state;
    auto object = google_ads::mirrored_from_row(*st);
    if (c.read) {
      ASSERT_TRUE(object) << c.state << ": " << object.error().chain();
      EXPECT_EQ(object->state, *c.read) << c.state;
    } else {
      ASSERT_FALSE(object) << c.state;
      EXPECT_EQ(object.error().message(), "unknown Google Ads object state") << c.state;
    }
  }
}

// The rule followed here is that a mirror without edits has nothing to lose: the pull replaces it
// in the save itself and no fetch is left waiting.
TEST_F(GoogleAdsMirror, AnUneditedMirrorTakesThePullAtOnce) {
  first_pull();
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetches"), 0);
  EXPECT_EQ(mirror(), (std::vector<std::string>{
                          "customers/1234567890/adGroups/2 {} pulled 0 2026-01-01T10:00:00Z",
                          "customers/1234567890/campaigns/1 {} pulled 0 2026-01-01T10:00:00Z",
                      }));
  EXPECT_EQ(text("SELECT google FROM google_ads_objects WHERE resource_name = 'customers/1234567890/campaigns/1'"),
            R"({"name":"Spring","status":"ENABLED"})");
  // A later pull without place names keeps them; one with names adds and replaces.
  ASSERT_TRUE(save(fetched_copy("2026-01-02T10:00:00Z", {})));
  EXPECT_EQ(text("SELECT pulled_at || ' ' || place_names FROM google_ads_pulls"),
            R"(2026-01-02T10:00:00Z {"geoTargetConstants/1":"Berlin"})");
  // Names are merged key by key: 1 is replaced by the newer text, 2 is added.
  ASSERT_TRUE(save(fetched_copy(
      "2026-01-03T10:00:00Z", {},
      google_ads::PlaceNames{{"geoTargetConstants/1", "Berlin, Germany"}, {"geoTargetConstants/2", "Paris"}})));
  EXPECT_EQ(text("SELECT place_names FROM google_ads_pulls"),
            R"({"geoTargetConstants/1":"Berlin, Germany","geoTargetConstants/2":"Paris"})");
  // Google's copy is the mirror now: an object it lacks and nothing holds is gone.
  EXPECT_EQ(mirror(), std::vector<std::string>{});
}

// A single local value is enough to hold a pull back. The mirror row then keeps both the edit and
// its old pull time, while Google's new values sit in the staged copy.
TEST_F(GoogleAdsMirror, AnEditedMirrorWaitsForTheChoice) {
  first_pull();
  edit(kCampaign, "name", R"("Summer")");
  auto staged =
      save(fetched_copy("2026-01-02T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Autumn"})")}));
  ASSERT_TRUE(staged);
  EXPECT_TRUE(*staged);
  settle();
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects"), 1);
  // Index 1 is the campaign, since the ad group sorts first.
  EXPECT_EQ(mirror()[1], R"(customers/1234567890/campaigns/1 {"name":"Summer"} pulled 0 2026-01-01T10:00:00Z)");
  // A newer pull replaces the staged one whole.
  ASSERT_TRUE(save(fetched_copy("2026-01-03T10:00:00Z", {})));
  settle();
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects"), 0);
  EXPECT_EQ(text("SELECT fetched_at FROM google_ads_fetches"), "2026-01-03T10:00:00Z");
}

// The merge compares each edit with Google's new value. Status was edited to PAUSED and Google now
// says PAUSED, so that edit is dropped; name was edited to Summer while Google says Spring, so it
// is kept.
TEST_F(GoogleAdsMirror, MergeKeepsEditsGoogleDoesNotHoldAndObjectsGoogleLost) {
  first_pull();
  edit(kCampaign, "name", R"("Summer")");
  edit(kCampaign, "status", R"("PAUSED")");
  // Two new objects whose parents Google does not have: local:1 sits under the ad group that the
  // next pull lacks, local:2 under a parent that is stored nowhere. Both must survive the merge
  // with the mark that their place in Google is gone.
  exec(
      "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, local, state, pulled_at) "
      "VALUES ('g', 'ad_group_criterion', 'local:1', 'customers/1234567890/adGroups/2', '{}', "
      "'{\"keyword.text\":\"boots\"}', 'new', '2026-01-02T00:00:00Z'),"
      "('g', 'ad_group_criterion', 'local:2', 'local:3', '{}', '{}', 'new', '2026-01-02T00:00:00Z')");
  // Google now has the paused status, and has lost the ad group.
  ASSERT_TRUE(save(fetched_copy("2026-01-04T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt,
                                                                R"({"name":"Spring","status":"PAUSED"})")})));
  EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::Applied);
  // The ad group has no edit of its own, but local:1 hangs below it, so it stays, marked 1 and
  // with its old pull time. The campaign takes the new time and only its unmet edit remains. The
  // new objects keep the time they were made.
  EXPECT_EQ(mirror(), (std::vector<std::string>{
                          "customers/1234567890/adGroups/2 {} pulled 1 2026-01-01T10:00:00Z",
                          R"(customers/1234567890/campaigns/1 {"name":"Summer"} pulled 0 2026-01-04T10:00:00Z)",
                          R"(local:1 {"keyword.text":"boots"} new 1 2026-01-02T00:00:00Z)",
                          "local:2 {} new 1 2026-01-02T00:00:00Z",
                      }));
  // The met status edit lost its operation and its change set.
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_operations WHERE path = 'status'"), 0);
  // The two edits had a set each; the one left belongs to the name.
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetches"), 0);
  // The merge used up the waiting copy, so the same choice made again finds nothing to apply.
  EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::NoFetch);
}

// The mark of a loss is not permanent. The ad group was marked by an earlier pull and is in this
// one again, so the merge must set it back to 0 while keeping its local name.
TEST_F(GoogleAdsMirror, AMergeOfEveryMirroredObjectClearsTheMarkOfOneGoogleHasAgain) {
  first_pull();
  edit(kGroup, "name", R"("Boots")");
  exec("UPDATE google_ads_objects SET removed_in_google = 1 WHERE resource_name = 'customers/1234567890/adGroups/2'");
  ASSERT_TRUE(save(fetched_copy("2026-01-04T10:00:00Z",
                                {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Spring","status":"PAUSED"})"),
                                 pulled("ad_group", kGroup, kCampaign, R"({"name":"Sandals"})")})));
  EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::Applied);
  EXPECT_EQ(mirror(), (std::vector<std::string>{
                          R"(customers/1234567890/adGroups/2 {"name":"Boots"} pulled 0 2026-01-04T10:00:00Z)",
                          "customers/1234567890/campaigns/1 {} pulled 0 2026-01-04T10:00:00Z",
                      }));
  // Google's side of both rows is replaced: the group now has Sandals beneath the user's Boots.
  // The inner query sorts by name, so the group's text comes first.
  EXPECT_EQ(text("SELECT group_concat(google, ' ') FROM (SELECT google FROM google_ads_objects ORDER BY "
                 "resource_name)"),
            R"({"name":"Sandals"} {"name":"Spring","status":"PAUSED"})");
}

// The counterpart of the lost parent: with the ad group still in Google's copy, a new object below
// it keeps the mark at 0. The new object itself is not in the copy, and that alone must not mark
// it.
TEST_F(GoogleAdsMirror, ANewObjectUnderAParentGoogleHasIsNotMarked) {
  first_pull();
  exec(
      "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, local, state, pulled_at) "
      "VALUES ('g', 'ad_group_criterion', 'local:1', 'customers/1234567890/adGroups/2', '{}', "
      "'{\"keyword.text\":\"boots\"}', 'new', '2026-01-02T00:00:00Z')");
  ASSERT_TRUE(
      save(fetched_copy("2026-01-04T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Spring"})"),
                                                 pulled("ad_group", kGroup, kCampaign, R"({"name":"Shoes"})")})));
  EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::Applied);
  // Index 2, since "local:" sorts after "customers/".
  EXPECT_EQ(mirror()[2], R"(local:1 {"keyword.text":"boots"} new 0 2026-01-02T00:00:00Z)");
}

// After a discard nothing local is left: the campaign's edit, the new object and the change
// history go, and so does the ad group that the pull no longer has. In a merge the new object
// would have held that group in place.
TEST_F(GoogleAdsMirror, DiscardMakesTheMirrorGooglesCopy) {
  first_pull();
  edit(kCampaign, "name", R"("Summer")");
  exec(
      "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, local, state, pulled_at) "
      "VALUES ('g', 'ad_group_criterion', 'local:1', 'customers/1234567890/adGroups/2', '{}', '{}', 'new', "
      "'2026-01-02T00:00:00Z')");
  ASSERT_TRUE(save(
      fetched_copy("2026-01-04T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Autumn"})")})));
  EXPECT_EQ(choose("1234567890", true), gp::ApplyOutcome::Applied);
  EXPECT_EQ(mirror(), std::vector<std::string>{"customers/1234567890/campaigns/1 {} pulled 0 2026-01-04T10:00:00Z"});
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets"), 0);
}

// Each refusal must come before anything is written. The mirror, the waiting fetch and the change
// set are therefore checked once at the end, after all the refused choices.
TEST_F(GoogleAdsMirror, ChoicesThatChangeNothing) {
  EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::NoFetch);
  first_pull();
  edit(kCampaign, "name", R"("Summer")");
  ASSERT_TRUE(save(fetched_copy("2026-01-04T10:00:00Z", {})));
  const auto before = mirror();
  // The caller names the account it believes it is choosing for. An empty name and one that
  // differs in the last digit are both answered with AccountChanged, for a merge as well as for a
  // discard.
  EXPECT_EQ(choose("", false), gp::ApplyOutcome::AccountChanged);
  EXPECT_EQ(choose("1234567891", true), gp::ApplyOutcome::AccountChanged);
  // A batch whose outcome is unknown may already have changed Google, so neither side can be
  // settled yet. The right account is given below, which leaves the batch as the only reason to
  // refuse.
  exec("INSERT INTO google_ads_publish_batches (id, source_id, state) VALUES ('b', 'g', 'unknown')");
  exec("INSERT INTO google_ads_publish_payloads (batch_id, payload) VALUES ('b', '{}')");
  EXPECT_EQ(choose("1234567890", true), gp::ApplyOutcome::PublishInFlight);
  EXPECT_EQ(mirror(), before);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetches"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets"), 1);
}

// A choice, or a save taken in at once, ends the wait of the staged copy in
// its own transaction; the copy's objects stay behind, seen by no reader,
// until `settle` clears them.
TEST_F(GoogleAdsMirror, ACopyThatNoLongerWaitsIsClearedAfterwards) {
  // `left` counts fetched objects before the clearing. A merge or a discard leaves the two of the
  // staged copy. In the last case those two are joined by the one object of the copy taken in at
  // once, which makes three.
  struct Case {
    const char* name;
    bool discard;
    bool undone_first;  // the edit undone: the next save is taken in at once
    int left;           // objects of copies taken in, before the clearing
  };
  for (const Case& c :
       {Case{"merge", false, false, 2}, Case{"discard", true, false, 2}, Case{"at once", false, true, 3}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty mirror. The objects of earlier copies need no deletion here,
    // since each case ends with a `settle` that has cleared them.
    exec("DELETE FROM google_ads_change_sets");
    exec("DELETE FROM google_ads_fetches");
    exec("DELETE FROM google_ads_objects");
    first_pull();
    edit(kCampaign, "name", R"("Summer")");
    auto staged =
        save(fetched_copy("2026-01-02T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Autumn"})"),
                                                   pulled("ad_group", kGroup, kCampaign, R"({"name":"Boots"})")}));
    ASSERT_TRUE(staged && *staged);
    settle();
    ASSERT_TRUE(waits());
    if (c.undone_first) {
      // Only the local values are emptied; the change set of the edit stays. The next save still
      // goes in at once, so what counts is whether the mirror's objects hold edits.
      exec("UPDATE google_ads_objects SET local = '{}'");
      auto at_once = save(
          fetched_copy("2026-01-03T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Winter"})")}));
      ASSERT_TRUE(at_once);
      EXPECT_FALSE(*at_once);
    } else {
      EXPECT_EQ(choose("1234567890", c.discard), gp::ApplyOutcome::Applied);
    }
    // Taken before the clearing, so that the last comparison can show that `settle` removes the
    // copy's leftovers without touching the mirror.
    const auto taken = mirror();
    EXPECT_FALSE(waits());
    EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::NoFetch);
    EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects"), c.left);
    settle();
    EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects"), 0);
    EXPECT_EQ(mirror(), taken);
    EXPECT_EQ(text("PRAGMA foreign_key_check"), std::nullopt);
  }
}

// While a pull's copy is written its objects are seen by nobody: readers
// see the mirror and the waiting copy as they were. The save decides by
// the edits there are then: one made meanwhile makes the copy wait, one
// undone meanwhile lets it in at once. A save whose generation is no longer
// the one being written, or lost objects, fails and changes nothing, and
// `settle` clears what it wrote.
TEST_F(GoogleAdsMirror, ACopyIsSeenOnlyOnceItsSaveTakesItWhole) {
  // What happens between writing the copy and saving it. The first three leave the copy valid and
  // only bear on whether it waits; the last two spoil it, so the save must fail.
  enum class Meanwhile { Nothing, Edit, Undo, LoseAnObject, WriteAnother };
  struct Case {
    const char* name;
    bool edited_before;
    Meanwhile meanwhile;
    std::optional<bool> waits;  // none: the save fails
  };
  // The outcome follows the state at the time of the save, not at the time of writing. "edited
  // meanwhile" starts without an edit and waits; "undone meanwhile" starts with one and goes in at
  // once.
  const std::vector<Case> cases = {
      {"unedited", false, Meanwhile::Nothing, false},
      {"edited", true, Meanwhile::Nothing, true},
      {"edited meanwhile", false, Meanwhile::Edit, true},
      {"undone meanwhile", true, Meanwhile::Undo, false},
      {"an object lost", true, Meanwhile::LoseAnObject, std::nullopt},
      {"another written", true, Meanwhile::WriteAnother, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM google_ads_change_sets");
    exec("DELETE FROM google_ads_fetches");
    exec("DELETE FROM google_ads_objects");
    first_pull();
    // A copy that waits already, over an edit.
    edit(kCampaign, "name", R"("Summer")");
    ASSERT_TRUE(save(
        fetched_copy("2026-01-02T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Autumn"})")})));
    settle();
    // The older copy stays staged even though the edit that held it back is gone, so each case
    // begins with a copy that waits.
    if (!c.edited_before) exec("UPDATE google_ads_objects SET local = '{}'");

    auto copy =
        fetched_copy("2026-01-03T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Winter"})"),
                                              pulled("ad_group", kGroup, kCampaign, R"({"name":"Hats"})")});
    // The save is taken apart into its steps: the copy is made ready, written under a generation
    // of its own, and later saved by that generation. The tests act in the gap between the last
    // two.
    auto ready = gp::prepare(copy);
    auto generation = gp::write_copy(db(), "g", ready);
    ASSERT_TRUE(generation) << generation.error().chain();
    const auto before = mirror();
    {
      ControlDb::Hold hold(db());
      // The new copy's two objects are in the table by now, or may be, yet a reader must still get
      // the older copy: its time and its single object, Autumn.
      auto read = google_ads::read_snapshot(hold.connection(), "g");
      ASSERT_TRUE(read && *read);
      EXPECT_EQ((*read)->snapshot.fetch.fetched_at, "2026-01-02T10:00:00Z");
      ASSERT_EQ((*read)->fetched.size(), 1u);
      EXPECT_EQ((*read)->fetched[0].google.get(), Json::parse(R"({"name":"Autumn"})"));
    }
    switch (c.meanwhile) {
      case Meanwhile::Nothing:
        break;
      case Meanwhile::Edit:
        edit(kGroup, "name", R"("Boots")");
        break;
      case Meanwhile::Undo:
        exec("UPDATE google_ads_objects SET local = '{}'");
        break;
      case Meanwhile::LoseAnObject:
        // The waiting copy holds only the campaign, so deleting by the group's name hits the copy
        // being written and nothing else. The save then finds one object fewer than it wrote.
        exec("DELETE FROM google_ads_fetched_objects WHERE resource_name = '" + std::string(kGroup) + "'");
        break;
      case Meanwhile::WriteAnother:
        // Writing again starts a newer generation, so the one kept in `generation` is no longer
        // the one being built and its save has to be refused.
        ASSERT_TRUE(gp::write_copy(db(), "g", ready));
        break;
    }
    // Read after the interference, since the edit or its undoing changes the mirror too. A save
    // that waits or fails must leave exactly this state.
    const auto edited = mirror();
    std::expected<bool, errs::Error> saved;
    {
      ControlDb::Hold hold(db());
      saved = gp::save_fetch(hold.connection(), "g", ready, *generation);
    }
    // Naming the generation tells the clearing that this build has ended, whether or not its save
    // succeeded. It runs after the hold of the save is released.
    gp::settle(db(), "g", *generation);
    if (!c.waits) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().chain(),
                "Google\u2019s copy could not be saved on this Mac. Your previous objects and edits were kept. Try "
                "pulling again.");
      EXPECT_EQ(mirror(), edited);
      // The copy that waited before is still the one that waits, so a failed pull does not cost
      // the user the older choice.
      EXPECT_EQ(text("SELECT fetched_at FROM google_ads_fetches"), "2026-01-02T10:00:00Z");
      EXPECT_EQ(
          count("SELECT count(*) FROM google_ads_fetched_objects WHERE generation = " + std::to_string(*generation)),
          0);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().chain();
    EXPECT_EQ(*saved, *c.waits);
    EXPECT_EQ(waits(), *c.waits);
    if (*c.waits) {
      EXPECT_EQ(mirror(), edited);
      EXPECT_EQ(text("SELECT fetched_at FROM google_ads_fetches"), "2026-01-03T10:00:00Z");
    } else {
      EXPECT_EQ(mirror(),
                (std::vector<std::string>{"customers/1234567890/adGroups/2 {} pulled 0 2026-01-03T10:00:00Z",
                                          "customers/1234567890/campaigns/1 {} pulled 0 2026-01-03T10:00:00Z"}));
      EXPECT_NE(mirror(), before);
    }
    // Only the waiting copy's objects are left.
    EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects"), *c.waits ? 2 : 0);
  }
}

// The clearing leaves a copy that waits, one being written, and another
// source's copies whole; leftovers of more than one run go.
TEST_F(GoogleAdsMirror, TheClearingNeverTouchesACopyThatWaitsOrIsBeingWritten) {
  first_pull();
  edit(kCampaign, "name", R"("Summer")");
  ASSERT_TRUE(
      save(fetched_copy("2026-01-02T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Autumn"})"),
                                                 pulled("ad_group", kGroup, kCampaign, R"({"name":"Boots"})")})));
  EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::Applied);
  // A new edit after the merge, so that the next save is staged and there is a waiting copy to
  // spare.
  edit(kCampaign, "status", R"("PAUSED")");
  auto staged =
      save(fetched_copy("2026-01-03T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Winter"})")}));
  ASSERT_TRUE(staged && *staged);
  // The merged copy and the waiting one; the first pull, onto an empty
  // mirror, wrote none.
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects"), 3);
  settle();
  EXPECT_EQ(text("SELECT resource_name || ' ' || google FROM google_ads_fetched_objects"),
            std::string(kCampaign) + R"( {"name":"Winter"})");
  {
    ControlDb::Hold hold(db());
    auto read = google_ads::read_snapshot(hold.connection(), "g");
    ASSERT_TRUE(read && *read);
    ASSERT_EQ((*read)->fetched.size(), 1u);
    EXPECT_EQ((*read)->snapshot.fetch.fetched_at, "2026-01-03T10:00:00Z");
  }

  // Another source: 9,000 objects of a copy taken in, beside 3 of the one
  // being written.
  exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('h', 'H', 'google_ads', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // The source is set up as if its seventh copy were being written. Generation 6 is then a
  // leftover, while 7 is in use although no fetch names it yet.
  exec("INSERT INTO google_ads_copies (source_id, last_generation, building) VALUES ('h', 7, 7)");
  // Counts from 1 to 9,003: the first 9,000 rows belong to generation 6 and the last three to 7.
  // That is enough rows for the clearing to need more than one run.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9003) "
      "INSERT INTO google_ads_fetched_objects (source_id, generation, resource, resource_name, google) "
      "SELECT 'h', CASE WHEN i <= 9000 THEN 6 ELSE 7 END, 'campaign', 'customers/1/campaigns/' || i, '{}' FROM n");
  // Called without a generation, so the build of 7 counts as going on and its three objects stay.
  // The waiting copy of 'g' is untouched because the clearing is for 'h' alone.
  gp::settle(db(), "h");
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects WHERE source_id = 'h'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects WHERE source_id = 'g'"), 1);
  EXPECT_TRUE(waits());
  // The build ended, its objects go too.
  gp::settle(db(), "h", 7);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects WHERE source_id = 'h'"), 0);
}

// The clearing of one source's copies over what else the table holds:
// other sources' copies, named before and after it, and its own copy that
// waits or is being written stay whole; the connection keeps its foreign
// keys and its log limit.
TEST_F(GoogleAdsMirror, TheClearingTakesOnlyTheSourcesCopiesNothingNames) {
  // A copy is kept for one of two reasons, that a fetch names its generation or that it is being
  // written. The last case has neither: generation 5 is the latest one given out, and it still
  // goes.
  struct Case {
    const char* name;
    const char* beside;  // the source and generation of 4 more objects, or none
    bool waits;          // generation 5 of 'g' is the waiting copy
    bool building;       // generation 5 of 'g' is being written
    const char* left;    // "source generation count" per group left, by source and generation
  };
  const std::vector<Case> cases = {
      {"alone", nullptr, false, false, ""},
      {"a source before", "a 3", false, false, "a 3 4"},
      {"a source after", "z 9", false, false, "z 9 4"},
      {"its own waiting", "g 5", true, false, "g 5 4"},
      {"its own being written", "g 5", false, true, "g 5 4"},
      {"its own of no use", "g 5", false, false, ""},
  };
  exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES "
      "('a', 'A', 'google_ads', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('z', 'Z', 'google_ads', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // An unusual limit, so that a clearing which restored SQLite's default of 1000 instead of the
  // value it found would be noticed.
  exec("PRAGMA wal_autocheckpoint = 7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM google_ads_fetched_objects");
    exec("DELETE FROM google_ads_fetches");
    exec("DELETE FROM google_ads_copies");
    // 9,000 leftovers spread over generations 1 to 3 by `1 + i % 3`, 3,000 each. The copy of
    // source 'a' also has generation 3, so a clearing that went by the number without the source
    // would take it too.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
        "INSERT INTO google_ads_fetched_objects (source_id, generation, resource, resource_name, google) "
        "SELECT 'g', 1 + i % 3, 'campaign', 'customers/1/campaigns/' || i, '{\"name\":\"x\"}' FROM n");
    if (c.beside) {
      // The text "a 3" is split at the space into source and generation, and four rows are written
      // for it. Doubled braces in the format string come out as the empty JSON object.
      std::string beside(c.beside);
      auto space = beside.find(' ');
      exec("INSERT INTO google_ads_fetched_objects (source_id, generation, resource, resource_name, google) VALUES " +
           fmt::format("('{0}', {1}, 'campaign', 'c/1', '{{}}'), ('{0}', {1}, 'campaign', 'c/2', '{{}}'), "
                       "('{0}', {1}, 'campaign', 'c/3', '{{}}'), ('{0}', {1}, 'campaign', 'c/4', '{{}}')",
                       beside.substr(0, space), beside.substr(space + 1)));
    }
    if (c.waits)
      exec(
          "INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us, "
          "generation) VALUES ('g', '1234567890', 'v23', '2026-01-02T10:00:00Z', 1, 5)");
    // `building` is 5 while that copy is being written and NULL otherwise. The last generation is
    // 5 in each case, so it cannot be what protects the copy.
    exec(std::string("INSERT INTO google_ads_copies (source_id, last_generation, building) VALUES ('g', 5, ") +
         (c.building ? "5" : "NULL") + ")");
    settle();
    // One entry per source and generation with its count, such as "z 9 4". Over an empty table the
    // aggregate is NULL, which is read as the empty text.
    EXPECT_EQ(text("SELECT group_concat(source_id || ' ' || generation || ' ' || n, ', ') FROM (SELECT source_id, "
                   "generation, count(*) AS n FROM google_ads_fetched_objects GROUP BY 1, 2 ORDER BY 1, 2)")
                  .value_or(""),
              c.left);
    // The clearing may change these settings while it works, and they belong to the connection, so
    // they have to read as before: foreign keys on, the log limit at 7, no broken reference.
    EXPECT_EQ(text("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(text("PRAGMA wal_autocheckpoint"), "7");
    EXPECT_EQ(text("PRAGMA foreign_key_check"), std::nullopt);
  }
}

// Whether the connection overwrites what it deletes is its own: the
// clearing, emptying the table whole or run by run, leaves the setting as
// it found it, and the file whole.
TEST_F(GoogleAdsMirror, TheClearingKeepsTheConnectionsDeleteSetting) {
  // `setting` and `read` differ for FAST, which SQLite reports as 2. `beside` decides how the
  // clearing goes: without another source's row the table can be emptied whole, with one it has to
  // pick out the rows.
  struct Case {
    const char* name;
    const char* setting;  // PRAGMA secure_delete before the clearing
    const char* read;     // the same, as the pragma reads it
    bool beside;          // another source's copy: the clearing goes run by run
  };
  exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES "
      "('a', 'A', 'google_ads', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  for (const Case& c : {Case{"off, whole", "0", "0", false}, Case{"on, whole", "1", "1", false},
                        Case{"fast, whole", "FAST", "2", false}, Case{"off, runs", "0", "0", true},
                        Case{"on, runs", "1", "1", true}, Case{"fast, runs", "FAST", "2", true}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM google_ads_fetched_objects");
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
        "INSERT INTO google_ads_fetched_objects (source_id, generation, resource, resource_name, google) "
        "SELECT 'g', 1 + i % 3, 'campaign', 'customers/1/campaigns/' || i, '{\"name\":\"x\"}' FROM n");
    if (c.beside)
      exec(
          "INSERT INTO google_ads_fetched_objects (source_id, generation, resource, resource_name, google) VALUES "
          "('a', 3, 'campaign', 'c/1', '{}')");
    // Set after the rows are in place and just before the clearing, so the value checked
    // afterwards is the one `settle` met.
    exec(std::string("PRAGMA secure_delete = ") + c.setting);
    settle();
    EXPECT_EQ(
        text("SELECT group_concat(source_id || ' ' || generation, ', ') FROM google_ads_fetched_objects").value_or(""),
        c.beside ? "a 3" : "");
    EXPECT_EQ(text("PRAGMA secure_delete"), c.read);
    EXPECT_EQ(text("PRAGMA foreign_keys"), "1");
    // Checks the structure of the whole file, since emptying a table of 9,000 rows gives back many
    // pages at once.
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  }
}

// The chain is three deep: campaign 1 holds ad group 2, which holds criterion 2~3. One call must
// empty all of it, which it can only do from the bottom up if a parent with children left has to
// stay.
TEST_F(GoogleAdsMirror, PurgeRemovesAChainChildFirst) {
  first_pull();
  // Marks the two pulled objects as lost in Google. The criterion is inserted afterwards with its
  // own mark, and with the state 'removed' on top, so that a locally removed object is part of the
  // chain.
  exec("UPDATE google_ads_objects SET removed_in_google = 1");
  exec(
      "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, state, removed_in_google, "
      "pulled_at) VALUES ('g', 'ad_group_criterion', 'customers/1234567890/adGroupCriteria/2~3', "
      "'customers/1234567890/adGroups/2', '{}', 'removed', 1, '2026-01-01T10:00:00Z')");
  {
    ControlDb::Hold hold(db());
    ASSERT_TRUE(google_ads_edits::purge_removed_objects(hold.connection(), "g"));
  }
  EXPECT_EQ(mirror(), std::vector<std::string>{});
}

// Over an edited mirror the save goes the staging way. The repeated name breaks it there, and
// neither a fetch row nor a newer pull time may remain.
TEST_F(GoogleAdsMirror, AFailedSaveKeepsEverythingAndSaysSo) {
  first_pull();
  edit(kCampaign, "name", R"("Summer")");
  const auto before = mirror();
  // Two objects of one name break the staged copy's key.
  auto r = save(fetched_copy("2026-01-04T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, "{}"),
                                                      pulled("campaign", kCampaign, std::nullopt, "{}")}));
  ASSERT_FALSE(r);
  // The whole error chain is compared, so the user sees this one sentence and no database detail
  // behind it.
  EXPECT_EQ(r.error().chain(),
            "Google\u2019s copy could not be saved on this Mac. Your previous objects and edits were kept. Try pulling "
            "again.");
  EXPECT_EQ(mirror(), before);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetches"), 0);
  EXPECT_EQ(text("SELECT pulled_at FROM google_ads_pulls"), "2026-01-01T10:00:00Z");
}

// Without an edit the objects go straight for the mirror, so a failure here could leave it half
// replaced. The repeat is separated from its twin by a sound object, and each object is empty: had
// any been written for good, the campaign's stored values would differ below.
TEST_F(GoogleAdsMirror, AFailedSaveOverAnUneditedMirrorKeepsItToo) {
  first_pull();
  const auto before = mirror();
  auto r = save(fetched_copy("2026-01-04T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, "{}"),
                                                      pulled("ad_group", kGroup, kCampaign, "{}"),
                                                      pulled("campaign", kCampaign, std::nullopt, "{}")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            "Google\u2019s copy could not be saved on this Mac. Your previous objects and edits were kept. Try pulling "
            "again.");
  EXPECT_EQ(mirror(), before);
  EXPECT_EQ(text("SELECT google FROM google_ads_objects WHERE resource_name = 'customers/1234567890/campaigns/1'"),
            R"({"name":"Spring","status":"ENABLED"})");
  EXPECT_EQ(text("SELECT pulled_at FROM google_ads_pulls"), "2026-01-01T10:00:00Z");
}

// A save writes its rows into the log only, whatever the connection's own
// limit: the copy into the database file waits for `settle_log`, after the
// Google Ads lock. The limit is back after a save, a failed one and a choice.
TEST_F(GoogleAdsMirror, SavesLeaveTheLogToSettle) {
  // With a limit of one page SQLite would copy the log into the file at nearly every commit. The
  // file can therefore keep its size during a save only if the save lifts the limit for its own
  // time.
  exec("PRAGMA wal_autocheckpoint = 1");
  const auto file = dir_ / "control.sqlite";
  // The size of the database file itself; the log is a file beside it and does not count.
  const auto before = std::filesystem::file_size(file);
  std::vector<MirroredObject> many;
  for (int i = 0; i < 400; ++i)
    many.push_back(pulled("campaign", "customers/1234567890/campaigns/" + std::to_string(i), std::nullopt,
                          R"({"name":"A campaign with a name long enough to fill pages","status":"ENABLED"})"));
  // 400 campaigns with long values fill more pages than the file has to spare, so their arrival in
  // the file must show as growth, which is checked only after `settle_log`.
  auto r = save(fetched_copy("2026-01-01T10:00:00Z", many));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(std::filesystem::file_size(file), before);
  EXPECT_EQ(text("PRAGMA wal_autocheckpoint"), "1");
  {
    ControlDb::Hold hold(db());
    gp::settle_log(hold.connection());
  }
  EXPECT_GT(std::filesystem::file_size(file), before);
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_objects"), 400);

  // The repeated first object makes the next save fail, and the limit has to be back after that
  // path too. It is popped again before the good save.
  many.push_back(many.front());
  ASSERT_FALSE(save(fetched_copy("2026-01-02T10:00:00Z", many)));
  EXPECT_EQ(text("PRAGMA wal_autocheckpoint"), "1");
  // An edit makes the third save wait, so that the choice after it is a real merge and its
  // handling of the limit is tested as well.
  edit("customers/1234567890/campaigns/0", "name", R"("Summer")");
  many.pop_back();
  ASSERT_TRUE(save(fetched_copy("2026-01-03T10:00:00Z", many)));
  EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::Applied);
  EXPECT_EQ(text("PRAGMA wal_autocheckpoint"), "1");
  // The smallest pull time being the newest one shows that the merge gave it to all 400 objects,
  // not only to the edited one.
  EXPECT_EQ(text("SELECT count(*) || ' ' || min(pulled_at) FROM google_ads_objects"), "400 2026-01-03T10:00:00Z");
}

// What a first pull leaves stored, as the engine saves it (the copy made
// ready, written, saved under the lock, then settled), over a mirror that
// holds none of the source's objects or only a local one, and a save that
// fails on its third object; then a second pull over an edit, staged and
// merged. Every row of the mirror with its rowid, the generations, the
// waiting copy, the copies left and the pull's record.
class GoogleAdsMirrorStored : public GoogleAdsMirror {
 protected:
  // The full course of a pull. An error in writing returns at once, with nothing to save. After
  // writing, `settle` runs with the generation whether the save succeeded or failed, so the
  // objects of a failed copy do not linger.
  std::expected<bool, errs::Error> pull(const gp::FetchedCopy& copy) {
    auto ready = gp::prepare(copy);
    auto generation = gp::write_copy(db(), "g", ready);
    if (!generation) return std::unexpected(generation.error());
    std::expected<bool, errs::Error> saved;
    {
      // The hold is confined to the save, so it is released before `settle` works on the database
      // itself.
      ControlDb::Hold hold(db());
      saved = gp::save_fetch(hold.connection(), "g", ready, *generation);
    }
    gp::settle(db(), "g", *generation);
    return saved;
  }
  // Every mirror table emptied, rowids counted from 1 again.
  void clear_mirror() {
    // Operations go before the change sets they refer to. Emptying sqlite_sequence as well makes
    // automatic ids start from 1 again, without which the expected "object 1" would hold for the
    // first case only.
    for (const char* table :
         {"google_ads_operations", "google_ads_change_sets", "google_ads_objects", "google_ads_fetched_objects",
          "google_ads_fetches", "google_ads_copies", "google_ads_pulls", "sqlite_sequence"})
      exec(std::string("DELETE FROM ") + table);
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    ControlDb::Hold hold(db());
    // Each kind of row becomes one line of text with its own first word. The parts are wrapped in
    // inner queries because SQL allows no ORDER BY on a single member of a UNION. Nullable columns
    // are replaced by '-', since joining text with NULL gives NULL and the line would be lost.
    auto st = hold.connection().prepare(
        "SELECT 'object ' || rowid || '|' || source_id || '|' || resource || '|' || resource_name || '|' || "
        "coalesce(parent, '-') || '|' || google || '|' || local || '|' || state || '|' || removed_in_google || '|' || "
        "pulled_at FROM (SELECT rowid, * FROM google_ads_objects ORDER BY rowid)\n"
        "UNION ALL SELECT * FROM (SELECT 'copies ' || source_id || ' ' || last_generation || ' ' || "
        "coalesce(building, '-') FROM google_ads_copies ORDER BY source_id)\n"
        "UNION ALL SELECT * FROM (SELECT 'fetch ' || source_id || ' ' || customer_id || ' ' || api_version || ' ' || "
        "fetched_at || ' ' || fetched_at_us || ' ' || generation "
        "FROM google_ads_fetches ORDER BY source_id)\n"
        "UNION ALL SELECT * FROM (SELECT 'fetched ' || rowid || '|' || source_id || '|' || generation || '|' || "
        "resource || '|' || resource_name || '|' || coalesce(parent, '-') || '|' || google "
        "FROM google_ads_fetched_objects ORDER BY rowid)\n"
        "UNION ALL SELECT * FROM (SELECT 'pull ' || source_id || ' ' || pulled_at || ' ' || place_names || ' ' || "
        "coalesce(currency, '-') "
        "FROM google_ads_pulls ORDER BY source_id)\n"
        "UNION ALL SELECT 'change sets ' || count(*) FROM google_ads_change_sets");
    EXPECT_TRUE(st) << st.error().chain();
    while (auto row = st->step()) {
      if (!*row) break;
      out.push_back(st->column_text(0).value_or(""));
    }
    return out;
  }
  // The objects are given out of order on purpose. By name they are adGroups/1, adGroups/2,
  // campaigns/0 and campaigns/1, and that is the order in which the rowids are handed out.
  static gp::FetchedCopy first_copy() {
    return fetched_copy("2026-01-01T10:00:00Z",
                        {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Spring","status":"ENABLED"})"),
                         pulled("ad_group", kGroup, kCampaign, R"({"name":"Shoes","cpc":1.5})"),
                         pulled("ad_group", "customers/1234567890/adGroups/1", kCampaign, "{}"),
                         pulled("campaign", "customers/1234567890/campaigns/0", std::nullopt, R"({"tags":["a"]})")},
                        google_ads::PlaceNames{{"geoTargetConstants/1", "Berlin"}});
  }
};

TEST_F(GoogleAdsMirrorStored, AFirstPullThenAMergedOne) {
  // The state of the database before the first pull. All but the new object and the failing
  // trigger must end with the pull taken in at once.
  enum class Before { Nothing, OtherSource, UndoneDraft, NewObject, WaitingOverNothing, FailOnThird };
  struct Case {
    const char* name;
    Before before;
    std::optional<bool> waits;  // none: the save fails
    std::vector<std::string> first;
    std::vector<std::string> staged, merged;  // after a second pull over an edit; none: not pulled
  };
  // In the first case the copy gets generation 1 and rows 1 to 4. The second pull waits as
  // generation 2: the objects keep their old time, but the pull record already shows the new one.
  // The merge then drops rows 1 and 3, which Google lacks and no edit holds, updates 2 and 4 in
  // place, and gives the new ad group row 5 instead of a freed number.
  const std::vector<Case> cases = {
      {"an empty mirror",
       Before::Nothing,
       false,
       {
           R"(object 1|g|ad_group|customers/1234567890/adGroups/1|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 2|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":1.5}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 3|g|campaign|customers/1234567890/campaigns/0|-|{"tags":["a"]}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 4|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Spring","status":"ENABLED"}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(copies g 1 -)",
           R"(pull g 2026-01-01T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 0)",
       },
       {
           R"(object 1|g|ad_group|customers/1234567890/adGroups/1|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 2|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":1.5}|{"name":"Boots"}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 3|g|campaign|customers/1234567890/campaigns/0|-|{"tags":["a"]}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 4|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Spring","status":"ENABLED"}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(copies g 2 -)",
           R"(fetch g 1234567890 v23 2026-01-02T10:00:00Z 1767225600000000 2)",
           R"(fetched 1|g|2|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":2})",
           R"(fetched 2|g|2|ad_group|customers/1234567890/adGroups/3|customers/1234567890/campaigns/1|{})",
           R"(fetched 3|g|2|campaign|customers/1234567890/campaigns/1|-|{"name":"Summer"})",
           R"(pull g 2026-01-02T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 1)",
       },
       {
           R"(object 2|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":2}|{"name":"Boots"}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 4|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Summer"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 5|g|ad_group|customers/1234567890/adGroups/3|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(copies g 2 -)",
           R"(pull g 2026-01-02T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 1)",
       }},
      {"another source's objects",
       Before::OtherSource,
       false,
       {
           R"(object 2|h|campaign|customers/1/campaigns/8|-|{}|{}|pulled|0|2025-12-01T00:00:00Z)",
           R"(object 3|g|ad_group|customers/1234567890/adGroups/1|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 4|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":1.5}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 5|g|campaign|customers/1234567890/campaigns/0|-|{"tags":["a"]}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 6|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Spring","status":"ENABLED"}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(copies g 1 -)",
           R"(pull g 2026-01-01T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 0)",
       },
       {
           R"(object 2|h|campaign|customers/1/campaigns/8|-|{}|{}|pulled|0|2025-12-01T00:00:00Z)",
           R"(object 3|g|ad_group|customers/1234567890/adGroups/1|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 4|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":1.5}|{"name":"Boots"}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 5|g|campaign|customers/1234567890/campaigns/0|-|{"tags":["a"]}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 6|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Spring","status":"ENABLED"}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(copies g 2 -)",
           R"(fetch g 1234567890 v23 2026-01-02T10:00:00Z 1767225600000000 2)",
           R"(fetched 1|g|2|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":2})",
           R"(fetched 2|g|2|ad_group|customers/1234567890/adGroups/3|customers/1234567890/campaigns/1|{})",
           R"(fetched 3|g|2|campaign|customers/1234567890/campaigns/1|-|{"name":"Summer"})",
           R"(pull g 2026-01-02T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 1)",
       },
       {
           R"(object 2|h|campaign|customers/1/campaigns/8|-|{}|{}|pulled|0|2025-12-01T00:00:00Z)",
           R"(object 4|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":2}|{"name":"Boots"}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 6|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Summer"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 7|g|ad_group|customers/1234567890/adGroups/3|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(copies g 2 -)",
           R"(pull g 2026-01-02T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 1)",
       }},
      {"an undone draft",
       Before::UndoneDraft,
       false,
       {
           R"(object 1|g|ad_group|customers/1234567890/adGroups/1|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 2|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":1.5}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 3|g|campaign|customers/1234567890/campaigns/0|-|{"tags":["a"]}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 4|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Spring","status":"ENABLED"}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(copies g 1 -)",
           R"(pull g 2026-01-01T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 1)",
       },
       {},
       {}},
      {"a local new object",
       Before::NewObject,
       true,
       {
           R"(object 1|g|campaign|local:1|-|{}|{"name":"Mine"}|new|0|2026-01-01T09:00:00Z)",
           R"(copies g 1 -)",
           R"(fetch g 1234567890 v23 2026-01-01T10:00:00Z 1767225600000000 1)",
           R"(fetched 1|g|1|ad_group|customers/1234567890/adGroups/1|customers/1234567890/campaigns/1|{})",
           R"(fetched 2|g|1|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":1.5})",
           R"(fetched 3|g|1|campaign|customers/1234567890/campaigns/0|-|{"tags":["a"]})",
           R"(fetched 4|g|1|campaign|customers/1234567890/campaigns/1|-|{"name":"Spring","status":"ENABLED"})",
           R"(pull g 2026-01-01T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 1)",
       },
       {},
       {}},
      {"a copy waiting over no objects",
       Before::WaitingOverNothing,
       false,
       {
           R"(object 1|g|ad_group|customers/1234567890/adGroups/1|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 2|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/1|{"name":"Shoes","cpc":1.5}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 3|g|campaign|customers/1234567890/campaigns/0|-|{"tags":["a"]}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(object 4|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Spring","status":"ENABLED"}|{}|pulled|0|2026-01-01T10:00:00Z)",
           R"(copies g 2 -)",
           R"(pull g 2026-01-01T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 0)",
       },
       {},
       {}},
      {"a save failing on its third object",
       Before::FailOnThird,
       std::nullopt,
       {
           R"(copies g 1 -)",
           R"(change sets 0)",
       },
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_mirror();
    // Removes the second source of an earlier case, after the rows that refer to it are gone.
    exec("DELETE FROM sources WHERE id != 'g'");
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::OtherSource:
        exec(
            "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('h', 'H', 'google_ads', "
            "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        // Two rows are inserted and the first is deleted again, so the other source keeps row 2
        // alone. The objects of 'g' must then start at 3 and leave the gap at 1 as it is.
        exec(
            "INSERT INTO google_ads_objects (source_id, resource, resource_name, google, pulled_at) VALUES "
            "('h', 'campaign', 'customers/1/campaigns/9', '{}', '2025-12-01T00:00:00Z'), "
            "('h', 'campaign', 'customers/1/campaigns/8', '{}', '2025-12-01T00:00:00Z')");
        exec("DELETE FROM google_ads_objects WHERE resource_name = 'customers/1/campaigns/9'");
        break;
      case Before::UndoneDraft:
        // A change set that was undone, with an operation that would create local:1 if it were
        // redone. The mirror itself has no object and so no edit: the pull goes in at once and the
        // history stays.
        exec(
            "INSERT INTO google_ads_change_sets (source_id, created_at, undone) VALUES ('g', "
            "'2026-01-01T09:00:00Z', 1)");
        exec(
            "INSERT INTO google_ads_operations (change_set_id, position, resource_name, path, after) VALUES "
            "((SELECT max(id) FROM google_ads_change_sets), 0, 'local:1', '@state', "
            "'{\"state\":\"new\",\"resource\":\"campaign\"}')");
        break;
      case Before::NewObject:
        // The mirror holds nothing from Google, but it does hold an object the user made. That
        // counts as an edit, so even a first pull has to wait.
        exec(
            "INSERT INTO google_ads_objects (source_id, resource, resource_name, google, local, state, pulled_at) "
            "VALUES ('g', 'campaign', 'local:1', '{}', '{\"name\":\"Mine\"}', 'new', '2026-01-01T09:00:00Z')");
        exec("INSERT INTO google_ads_change_sets (source_id, created_at) VALUES ('g', '2026-01-01T09:00:00Z')");
        break;
      case Before::WaitingOverNothing: {
        // The new object is there only to make this earlier pull wait. Once it is deleted, a
        // waiting copy is left over an empty mirror; the next pull is taken in at once as
        // generation 2, and the old copy has to go along with its fetch.
        exec(
            "INSERT INTO google_ads_objects (source_id, resource, resource_name, google, local, state, pulled_at) "
            "VALUES ('g', 'campaign', 'local:1', '{}', '{}', 'new', '2026-01-01T09:00:00Z')");
        auto staged = pull(fetched_copy("2026-01-01T09:30:00Z", {pulled("campaign", kCampaign, std::nullopt, "{}")}));
        ASSERT_TRUE(staged && *staged);
        exec("DELETE FROM google_ads_objects");
        break;
      }
      case Before::FailOnThird:
        // Campaign 0 comes third by name, so two objects are already inserted when the trigger
        // aborts. Afterwards the mirror must be empty and no pull recorded, while generation 1
        // stays used up.
        exec(
            "CREATE TRIGGER fail_third BEFORE INSERT ON google_ads_objects "
            "WHEN NEW.resource_name = 'customers/1234567890/campaigns/0' BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
        break;
    }
    auto first = pull(first_copy());
    if (!c.waits) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().chain(),
                "Google\u2019s copy could not be saved on this Mac. Your previous objects and edits were kept. Try "
                "pulling again.");
      EXPECT_EQ(stored(), c.first);
      // The trigger is part of the schema, not of the rows, so `clear_mirror` would leave it in
      // place.
      exec("DROP TRIGGER fail_third");
      continue;
    }
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, *c.waits);
    EXPECT_EQ(stored(), c.first);
    if (c.staged.empty()) continue;

    // A second pull over an edit waits, then the merge takes it in.
    edit(kGroup, "name", R"("Boots")");
    // Against the first copy this one changes a value in the campaign and one in the edited group,
    // lacks adGroups/1 and campaigns/0, and brings adGroups/3. It carries no place names, so
    // Berlin stays.
    auto second = pull(
        fetched_copy("2026-01-02T10:00:00Z", {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Summer"})"),
                                              pulled("ad_group", kGroup, kCampaign, R"({"name":"Shoes","cpc":2})"),
                                              pulled("ad_group", "customers/1234567890/adGroups/3", kCampaign, "{}")}));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(stored(), c.staged);
    EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::Applied);
    // The merge ends the wait but leaves the copy's rows behind; they would appear in the listing
    // as "fetched" lines.
    settle();
    EXPECT_EQ(stored(), c.merged);
  }
}

// An account of a few hundred objects, read in no order: the mirror and
// the waiting copy hold each object once, in rowid order by name, with its
// values; an object made while a first pull is written makes that pull
// wait, as over any edited mirror.
TEST_F(GoogleAdsMirrorStored, ManyObjectsAndAnObjectMadeMeanwhile) {
  auto account = [](const char* at, const char* name) {
    std::vector<MirroredObject> objects;
    for (int i = 0; i < 301; ++i) {
      // 7919 and 301 have no common factor, so each number from 0 to 300 comes up exactly once, in
      // a scattered order: 0, 93, 186, 279, 71 and so on.
      int n = (i * 7919) % 301;
      objects.push_back(pulled("ad_group", fmt::format("customers/1234567890/adGroups/{}", n),
                               n % 3 == 0 ? std::nullopt : std::optional<std::string>(kCampaign),
                               fmt::format(R"({{"name":"{} {}","n":{}}})", name, n, n).c_str()));
    }
    return fetched_copy(at, std::move(objects));
  };
  // Compares a whole table in rowid order with the names sorted as text, where adGroups/10 comes
  // before adGroups/2. The number is read back from the name to rebuild parent and values. The
  // fetched table is checked without a pull time, hence the null.
  auto expect_rows = [&](const std::string& table, const char* name, const char* pulled_at) {
    SCOPED_TRACE(table);
    std::vector<std::string> names;
    for (int n = 0; n < 301; ++n) names.push_back(fmt::format("customers/1234567890/adGroups/{}", n));
    std::ranges::sort(names);
    std::string expected;
    for (const auto& n : names) {
      int i = std::stoi(n.substr(n.rfind('/') + 1));
      expected += fmt::format("{}|{}|{}\n", n, i % 3 == 0 ? "-" : kCampaign,
                              fmt::format(R"({{"name":"{} {}","n":{}}})", name, i, i));
    }
    EXPECT_EQ(text("SELECT group_concat(line, '') FROM (SELECT resource_name || '|' || coalesce(parent, '-') || '|' "
                   "|| google || char(10) AS line FROM " +
                   table + " WHERE source_id = 'g' ORDER BY rowid)"),
              expected);
    if (pulled_at) {
      // DISTINCT folds equal times into one, so the result matches only if all the source's rows
      // carry the same time.
      EXPECT_EQ(text("SELECT group_concat(DISTINCT pulled_at) FROM google_ads_objects WHERE source_id = 'g'"),
                pulled_at);
    }
  };
  auto first = pull(account("2026-01-01T10:00:00Z", "Spring"));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_FALSE(*first);
  expect_rows("google_ads_objects", "Spring", "2026-01-01T10:00:00Z");
  // With 301 rows, a lowest rowid of 1 and a highest of 301 leave no gap in the numbering.
  EXPECT_EQ(text("SELECT min(rowid) || ' ' || max(rowid) FROM google_ads_objects"), "1 301");
  edit("customers/1234567890/adGroups/7", "name", R"("Boots")");
  auto second = pull(account("2026-01-02T10:00:00Z", "Summer"));
  ASSERT_TRUE(second && *second);
  expect_rows("google_ads_fetched_objects", "Summer", nullptr);
  EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::Applied);
  // The merge updates rows in place, so the order by name still holds, and group 7 has Google's
  // Summer value beneath its local name.
  expect_rows("google_ads_objects", "Summer", "2026-01-02T10:00:00Z");
  EXPECT_EQ(text("SELECT local FROM google_ads_objects WHERE resource_name = 'customers/1234567890/adGroups/7'"),
            R"({"name":"Boots"})");

  // A first pull written while a new campaign is made waits beside it.
  exec("DELETE FROM google_ads_change_sets");
  exec("DELETE FROM google_ads_objects");
  settle();
  auto copy = account("2026-01-03T10:00:00Z", "Autumn");
  auto ready = gp::prepare(copy);
  auto generation = gp::write_copy(db(), "g", ready);
  ASSERT_TRUE(generation) << generation.error().chain();
  // The mirror was empty while the copy was written and has an object by the time it is saved. The
  // save must notice this and stage all 301 objects instead of putting them beside the user's new
  // campaign.
  exec(
      "INSERT INTO google_ads_objects (source_id, resource, resource_name, google, local, state, pulled_at) "
      "VALUES ('g', 'campaign', 'local:1', '{}', '{\"name\":\"Mine\"}', 'new', '2026-01-03T09:00:00Z')");
  std::expected<bool, errs::Error> saved;
  {
    ControlDb::Hold hold(db());
    saved = gp::save_fetch(hold.connection(), "g", ready, *generation);
  }
  gp::settle(db(), "g", *generation);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_TRUE(*saved);
  EXPECT_TRUE(waits());
  // The fetch row must carry the generation handed out by the writing, since that is how its
  // readers find its objects.
  EXPECT_EQ(text("SELECT fetched_at || ' ' || generation FROM google_ads_fetches"),
            "2026-01-03T10:00:00Z " + std::to_string(*generation));
  expect_rows("google_ads_fetched_objects", "Autumn", nullptr);
  EXPECT_EQ(mirror(), std::vector<std::string>{R"(local:1 {"name":"Mine"} new 0 2026-01-03T09:00:00Z)"});
}

// A second pull that leaves some objects as they were, changes the values of
// one, moves one to another parent and another to another kind, drops
// one and brings one: taken in at once over an unedited mirror, merged over
// an edit. Every row keeps its rowid, the unchanged ones take the new pull's
// time like the others, and what Google dropped is purged.
TEST_F(GoogleAdsMirrorStored, ARepullOfUnchangedChangedAndMovedObjects) {
  struct Case {
    const char* name;
    bool edited;
    std::vector<std::string> rows;
  };
  // In the first pull rows 1 to 7 go to groups 1, 2, 4, 5 and 6 and campaigns 0 and 1. The second
  // lacks group 5, so row 4 is missing, and its new group 7 gets row 8. Group 2 moves under
  // campaign 0, group 4 turns from a campaign into an ad group, and group 6 loses its name. The
  // two cases differ only in the local name and its change set.
  const std::vector<Case> cases = {
      {"taken in at once",
       false,
       {
           R"(object 1|g|ad_group|customers/1234567890/adGroups/1|customers/1234567890/campaigns/1|{"name":"Hats"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 2|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/0|{"name":"Shoes","cpc":1.5}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 3|g|ad_group|customers/1234567890/adGroups/4|customers/1234567890/campaigns/0|{"name":"Socks"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 5|g|ad_group|customers/1234567890/adGroups/6|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 6|g|campaign|customers/1234567890/campaigns/0|-|{"tags":["a"]}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 7|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Spring","status":"ENABLED"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 8|g|ad_group|customers/1234567890/adGroups/7|customers/1234567890/campaigns/1|{"name":"New"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(copies g 2 -)",
           R"(pull g 2026-01-02T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 0)",
       }},
      {"merged over an edit",
       true,
       {
           R"(object 1|g|ad_group|customers/1234567890/adGroups/1|customers/1234567890/campaigns/1|{"name":"Hats"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 2|g|ad_group|customers/1234567890/adGroups/2|customers/1234567890/campaigns/0|{"name":"Shoes","cpc":1.5}|{"name":"Boots"}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 3|g|ad_group|customers/1234567890/adGroups/4|customers/1234567890/campaigns/0|{"name":"Socks"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 5|g|ad_group|customers/1234567890/adGroups/6|customers/1234567890/campaigns/1|{}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 6|g|campaign|customers/1234567890/campaigns/0|-|{"tags":["a"]}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 7|g|campaign|customers/1234567890/campaigns/1|-|{"name":"Spring","status":"ENABLED"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(object 8|g|ad_group|customers/1234567890/adGroups/7|customers/1234567890/campaigns/1|{"name":"New"}|{}|pulled|0|2026-01-02T10:00:00Z)",
           R"(copies g 2 -)",
           R"(pull g 2026-01-02T10:00:00Z {"geoTargetConstants/1":"Berlin"} -)",
           R"(change sets 1)",
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_mirror();
    auto first =
        pull(fetched_copy("2026-01-01T10:00:00Z",
                          {pulled("campaign", kCampaign, std::nullopt, R"({"name":"Spring","status":"ENABLED"})"),
                           pulled("ad_group", kGroup, kCampaign, R"({"name":"Shoes","cpc":1.5})"),
                           pulled("ad_group", "customers/1234567890/adGroups/1", kCampaign, R"({"name":"Hats"})"),
                           pulled("campaign", "customers/1234567890/campaigns/0", std::nullopt, R"({"tags":["a"]})"),
                           pulled("campaign", "customers/1234567890/adGroups/4", std::nullopt, R"({"name":"Socks"})"),
                           pulled("ad_group", "customers/1234567890/adGroups/5", kCampaign, "{}"),
                           pulled("ad_group", "customers/1234567890/adGroups/6", kCampaign, R"({"name":"Old"})")},
                          google_ads::PlaceNames{{"geoTargetConstants/1", "Berlin"}}));
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_FALSE(*first);
    // The edited group is the one that moves to another parent, so the merge has to keep the local
    // name while it changes the parent.
    if (c.edited) edit(kGroup, "name", R"("Boots")");
    auto second = pull(
        fetched_copy("2026-01-02T10:00:00Z",
                     {pulled("ad_group", "customers/1234567890/adGroups/7", kCampaign, R"({"name":"New"})"),
                      pulled("ad_group", "customers/1234567890/adGroups/6", kCampaign, "{}"),
                      pulled("ad_group", "customers/1234567890/adGroups/4", "customers/1234567890/campaigns/0",
                             R"({"name":"Socks"})"),
                      pulled("campaign", "customers/1234567890/campaigns/0", std::nullopt, R"({"tags":["a"]})"),
                      pulled("ad_group", kGroup, "customers/1234567890/campaigns/0", R"({"name":"Shoes","cpc":1.5})"),
                      pulled("ad_group", "customers/1234567890/adGroups/1", kCampaign, R"({"name":"Hats"})"),
                      pulled("campaign", kCampaign, std::nullopt, R"({"name":"Spring","status":"ENABLED"})")}));
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(*second, c.edited);
    // Only the edited case has a choice to make. The second clearing removes the merged copy's
    // rows, which `pull` had to spare while the copy still waited.
    if (c.edited) {
      EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::Applied);
      settle();
    }
    EXPECT_EQ(stored(), c.rows);
  }
}

// Every column of every row after a pull, over a mirror that lost objects,
// moved one, gained one, and (when edited) holds local values, states and
// new objects: the whole outcome of applying at once, merging and discarding.
class GoogleAdsMirrorRows : public GoogleAdsMirror {
 protected:
  // "name|resource|parent|google|local|state|removed|pulled_at", by name.
  std::vector<std::string> rows() {
    // Unlike `mirror`, this listing includes the kind, the parent and Google's values, so a change
    // to any stored column but the source and rowid shows in the comparison.
    std::vector<std::string> out;
    ControlDb::Hold hold(db());
    auto st = hold.connection().prepare(
        "SELECT resource_name || '|' || resource || '|' || coalesce(parent, '-') || '|' || google || '|' || local || "
        "'|' || state || '|' || removed_in_google || '|' || pulled_at FROM google_ads_objects WHERE source_id = 'g' "
        "ORDER BY resource_name");
    EXPECT_TRUE(st);
    while (auto row = st->step()) {
      if (!*row) break;
      out.push_back(st->column_text(0).value_or(""));
    }
    return out;
  }
  // "set undone position name path before after", by set and position.
  std::vector<std::string> operations() {
    // Lists operations of undone sets as well, because a merge must keep the redo history apart
    // from the edits Google has met. A dash stands for a missing value.
    std::vector<std::string> out;
    ControlDb::Hold hold(db());
    auto st = hold.connection().prepare(
        "SELECT s.id || ' ' || s.undone || ' ' || o.position || ' ' || o.resource_name || ' ' || o.path || ' ' || "
        "coalesce(o.before, '-') || ' ' || coalesce(o.after, '-') FROM google_ads_operations o JOIN "
        "google_ads_change_sets s ON s.id = o.change_set_id ORDER BY s.id, o.position");
    EXPECT_TRUE(st);
    while (auto row = st->step()) {
      if (!*row) break;
      out.push_back(st->column_text(0).value_or(""));
    }
    return out;
  }
  // The tree before any edit: c/1 holds g/2, g/3 and g/5, k/4 sits under g/3, and c/6 stands
  // alone. The redo history is added after the save and gets change set 1.
  void first_account() {
    auto r = save(fetched_copy(
        "2026-01-01T10:00:00Z",
        {pulled("campaign", "c/1", std::nullopt, R"({"name":"Spring","status":"ENABLED","budget":5.25})"),
         pulled("ad_group", "g/2", "c/1", R"({"name":"Shoes"})"), pulled("ad_group", "g/3", "c/1", "{}"),
         pulled("ad_group_criterion", "k/4", "g/3", R"({"keyword.text":"boots"})"),
         pulled("ad_group", "g/5", "c/1", "{}"), pulled("campaign", "c/6", std::nullopt, R"({"name":"Winter"})")}));
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_FALSE(*r);
    // A redo history whose created object sits under g/5.
    exec("INSERT INTO google_ads_change_sets (source_id, created_at, undone) VALUES ('g', '2026-01-01T11:00:00Z', 1)");
    // No object local:9 exists now; a redo would create it below g/5. That is the only thing that
    // ties anything to g/5 in an unedited mirror.
    exec(
        "INSERT INTO google_ads_operations (change_set_id, position, resource_name, path, after) VALUES "
        "((SELECT max(id) FROM google_ads_change_sets), 0, 'local:9', '@state', "
        "'{\"state\":\"new\",\"resource\":\"ad_group\",\"parent\":\"g/5\"}')");
  }
  // The three edits become change sets 2, 3 and 4. The removal of g/2 is written to the state
  // alone, without an operation, and the new objects hang under a group that the next pull still
  // has and one that it lacks.
  void edit_account() {
    edit("c/1", "name", R"("Summer")");
    edit("c/1", "status", R"("PAUSED")");
    edit("k/4", "status", R"("PAUSED")");
    exec("UPDATE google_ads_objects SET state = 'removed' WHERE resource_name = 'g/2'");
    exec(
        "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, local, state, pulled_at) "
        "VALUES ('g', 'ad_group_criterion', 'local:1', 'g/2', '{}', '{\"keyword.text\":\"socks\"}', 'new', "
        "'2026-01-02T00:00:00Z'), ('g', 'ad_group_criterion', 'local:2', 'g/5', '{}', '{}', 'new', "
        "'2026-01-02T00:00:00Z')");
  }
  // Google now agrees with the PAUSED status of c/1 but calls it Autumn, has moved g/2 to c/6, and
  // has gained g/7. It no longer has g/3, k/4 or g/5.
  gp::FetchedCopy second_account() {
    return fetched_copy(
        "2026-01-05T10:00:00Z",
        {pulled("campaign", "c/1", std::nullopt, R"({"name":"Autumn","status":"PAUSED","budget":5.25})"),
         pulled("ad_group", "g/2", "c/6", R"({"name":"Shoes"})"),
         pulled("campaign", "c/6", std::nullopt, R"({"name":"Winter"})"),
         pulled("ad_group", "g/7", "c/6", R"({"name":"Hats","tags":["a","b"]})")});
  }
};

TEST_F(GoogleAdsMirrorRows, AnUneditedMirrorTakesGooglesCopyWhole) {
  first_account();
  auto r = save(second_account());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(*r);
  // Three objects are missing from Google's copy, but only g/3 and k/4 go. A redo would need g/5
  // as the parent of local:9, so it stays, marked as lost and with its old time.
  EXPECT_EQ(rows(),
            (std::vector<std::string>{
                R"(c/1|campaign|-|{"name":"Autumn","status":"PAUSED","budget":5.25}|{}|pulled|0|2026-01-05T10:00:00Z)",
                R"(c/6|campaign|-|{"name":"Winter"}|{}|pulled|0|2026-01-05T10:00:00Z)",
                R"(g/2|ad_group|c/6|{"name":"Shoes"}|{}|pulled|0|2026-01-05T10:00:00Z)",
                R"(g/5|ad_group|c/1|{}|{}|pulled|1|2026-01-01T10:00:00Z)",
                R"(g/7|ad_group|c/6|{"name":"Hats","tags":["a","b"]}|{}|pulled|0|2026-01-05T10:00:00Z)",
            }));
  EXPECT_EQ(operations(),
            std::vector<std::string>{R"(1 1 0 local:9 @state - {"state":"new","resource":"ad_group","parent":"g/5"})"});
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetches"), 0);
  settle();
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects"), 0);
}

TEST_F(GoogleAdsMirrorRows, AMergeKeepsWhatGoogleDoesNotHold) {
  first_account();
  edit_account();
  auto r = save(second_account());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(*r);
  EXPECT_EQ(choose("1234567890", false), gp::ApplyOutcome::Applied);
  EXPECT_EQ(
      rows(),
      (std::vector<std::string>{
          R"(c/1|campaign|-|{"name":"Autumn","status":"PAUSED","budget":5.25}|{"name":"Summer"}|pulled|0|2026-01-05T10:00:00Z)",
          R"(c/6|campaign|-|{"name":"Winter"}|{}|pulled|0|2026-01-05T10:00:00Z)",
          R"(g/2|ad_group|c/6|{"name":"Shoes"}|{}|removed|0|2026-01-05T10:00:00Z)",
          R"(g/3|ad_group|c/1|{}|{}|pulled|1|2026-01-01T10:00:00Z)",
          R"(g/5|ad_group|c/1|{}|{}|pulled|1|2026-01-01T10:00:00Z)",
          R"(g/7|ad_group|c/6|{"name":"Hats","tags":["a","b"]}|{}|pulled|0|2026-01-05T10:00:00Z)",
          R"(k/4|ad_group_criterion|g/3|{"keyword.text":"boots"}|{"status":"PAUSED"}|pulled|1|2026-01-01T10:00:00Z)",
          R"(local:1|ad_group_criterion|g/2|{}|{"keyword.text":"socks"}|new|0|2026-01-02T00:00:00Z)",
          R"(local:2|ad_group_criterion|g/5|{}|{}|new|1|2026-01-02T00:00:00Z)",
      }));
  // Set 3, the status edit of c/1, has gone because Google holds the same value. The others keep
  // their ids, and the undone set 1 is not touched.
  EXPECT_EQ(operations(), (std::vector<std::string>{
                              R"(1 1 0 local:9 @state - {"state":"new","resource":"ad_group","parent":"g/5"})",
                              R"(2 0 0 c/1 name - "Summer")",
                              R"(4 0 0 k/4 status - "PAUSED")",
                          }));
  EXPECT_FALSE(waits());
  settle();
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects"), 0);
}

// The same edits and the same pull as in the merge, with the other choice. Here g/5 goes too,
// because the discard also drops the redo history that would have needed it.
TEST_F(GoogleAdsMirrorRows, ADiscardLeavesOnlyGooglesCopy) {
  first_account();
  edit_account();
  ASSERT_TRUE(save(second_account()));
  EXPECT_EQ(choose("1234567890", true), gp::ApplyOutcome::Applied);
  EXPECT_EQ(rows(),
            (std::vector<std::string>{
                R"(c/1|campaign|-|{"name":"Autumn","status":"PAUSED","budget":5.25}|{}|pulled|0|2026-01-05T10:00:00Z)",
                R"(c/6|campaign|-|{"name":"Winter"}|{}|pulled|0|2026-01-05T10:00:00Z)",
                R"(g/2|ad_group|c/6|{"name":"Shoes"}|{}|pulled|0|2026-01-05T10:00:00Z)",
                R"(g/7|ad_group|c/6|{"name":"Hats","tags":["a","b"]}|{}|pulled|0|2026-01-05T10:00:00Z)",
            }));
  // Empty includes the undone operation, which both the merge and the pull over an unedited mirror
  // keep.
  EXPECT_EQ(operations(), std::vector<std::string>{});
  EXPECT_FALSE(waits());
  settle();
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_fetched_objects"), 0);
}

// Google's values are stored as the JSON library writes them compactly,
// byte for byte, whatever they hold.
TEST_F(GoogleAdsMirrorRows, GooglesValuesAreStoredAsTheJsonLibraryWritesThem) {
  struct Case {
    const char* name;
    std::string read;    // the value as Google's answer held it
    std::string stored;  // the text the mirror holds
  };
  const std::vector<Case> cases = {
      {"c/plain", R"({"name":"Spring","status":"ENABLED"})", R"({"name":"Spring","status":"ENABLED"})"},
      {"c/empty", "{}", "{}"},
      {"c/order", R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"},
      {"c/numbers", R"({"a":-12,"b":0,"c":18446744073709551615,"d":-9223372036854775808,"e":7})",
       R"({"a":-12,"b":0,"c":18446744073709551615,"d":-9223372036854775808,"e":7})"},
      {"c/floats", R"({"a":5.25,"b":1e300,"c":-0.0,"d":0.1,"e":1.0,"f":2E-7})",
       R"({"a":5.25,"b":1e+300,"c":-0.0,"d":0.1,"e":1.0,"f":2e-07})"},
      {"c/literals", R"({"a":true,"b":false,"c":null})", R"({"a":true,"b":false,"c":null})"},
      {"c/escapes", R"({"q":"say \"hi\" \\ a\/b","c":"\u0000\u0001\b\f\n\r\t\u001f\u007f end"})",
       "{\"q\":\"say \\\"hi\\\" \\\\ a/b\",\"c\":\"\\u0000\\u0001\\b\\f\\n\\r\\t\\u001f\x7f end\"}"},
      {"c/unicode", R"({"caf\u00e9":"Gr\u00fc\u00dfe \u2028 \ud83d\ude00 \u20ac"})",
       "{\"caf\xC3\xA9\":\"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x80\xA8 \xF0\x9F\x98\x80 \xE2\x82\xAC\"}"},
      {"c/nested", R"({"tags":["a",{"b":[1,2.5,[]]},{},"\"x\""],"o":{"p":{"q":null}},"e":[]})",
       R"({"tags":["a",{"b":[1,2.5,[]]},{},"\"x\""],"o":{"p":{"q":null}},"e":[]})"},
      {"c/keys", R"({"":"","a\"b":"\\","line\nbreak":1})", R"({"":"","a\"b":"\\","line\nbreak":1})"},
  };
  std::vector<MirroredObject> objects;
  for (const auto& c : cases) objects.push_back(pulled("campaign", c.name, std::nullopt, c.read.c_str()));
  auto r = save(fetched_copy("2026-01-01T10:00:00Z", objects));
  ASSERT_TRUE(r) << r.error().chain();
  // Each value is read back by its name, since the mirror's rows need not be in the order of the
  // cases.
  for (const auto& c : cases) {
    ControlDb::Hold hold(db());
    auto st = hold.connection().prepare("SELECT google FROM google_ads_objects WHERE resource_name = ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::string_view(c.name)));
    ASSERT_TRUE(st->step().value_or(false)) << c.name;
    const std::string stored(st->column_text(0).value_or(""));
    EXPECT_EQ(stored, c.stored) << c.name;
    // A second check on the expected text itself: it has to be what the library makes of the same
    // input, not just what was typed above.
    EXPECT_EQ(stored, Json::parse(c.read).dump()) << c.name;
  }
}

// Google's values as the mirror stores them, read from the text of Google's
// pages: numbers of each kind and the float texts the JSON library writes,
// escapes and characters beyond ASCII, a member named twice, two names of
// one field, empty objects and arrays, kept and skipped. The same text goes
// into the copy and into the mirror, in a first pull and in a repull.
TEST_F(GoogleAdsMirrorStored, GooglesValuesAsItsPagesReadThem) {
  // Both texts are only the part after the resource name, which the test puts in front of each of
  // them.
  struct Case {
    const char* members;  // of the campaign, after its resource name
    const char* google;   // the stored text, after the resource name
  };
  // The pairs show several rules. Of a member named twice the last value wins, and so it does for
  // amountMicros and amount_micros, which are one field and keep its first place. An integer too
  // large for 64 bits becomes a float, and -0 becomes 0 while -0.0 keeps its sign. Empty objects
  // on the way to a listed field are skipped, but an empty object that is the field's own value is
  // kept.
  const std::vector<Case> cases = {
      {R"("amountMicros":1e21)", R"("amount_micros":1e+21)"},
      {R"("amountMicros":0.1)", R"("amount_micros":0.1)"},
      {R"("amountMicros":-0.0)", R"("amount_micros":-0.0)"},
      {R"("amountMicros":1.0)", R"("amount_micros":1.0)"},
      {R"("amountMicros":1E2)", R"("amount_micros":100.0)"},
      {R"("amountMicros":5e-324)", R"("amount_micros":5e-324)"},
      {R"("amountMicros":123456789012345678901234)", R"("amount_micros":1.2345678901234569e+23)"},
      {R"("amountMicros":18446744073709551615)", R"("amount_micros":18446744073709551615)"},
      {R"("amountMicros":-9223372036854775808)", R"("amount_micros":-9223372036854775808)"},
      {R"("amountMicros":-0)", R"("amount_micros":0)"},
      {R"("amountMicros":"1000000")", R"("amount_micros":"1000000")"},
      {R"("name":"\u00e9\u20ac\/\"\\\b\f\n\r\t\u0001\u001f\u007f")",
       "\"name\":\"\xC3\xA9\xE2\x82\xAC/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7F\""},
      {R"("name":"\ud83d\ude00 )"
       "\xF0\x9F\x98\x80\"",
       "\"name\":\"\xF0\x9F\x98\x80 \xF0\x9F\x98\x80\""},
      {R"("name":"a","name":"b")", R"("name":"b")"},
      {R"("amountMicros":1,"name":"a","amount_micros":2)", R"("amount_micros":2,"name":"a")"},
      {R"("setting":{"target":{"a":1,"b":[],"a":{"c":{}}}})", R"("setting.target":{"a":{"c":{}},"b":[]})"},
      {R"("setting":{"target":{}},"status":null)", R"("setting.target":{},"status":null)"},
      {R"("setting":{"target":[[],{},true,false,null,-1.5e-7]})",
       R"("setting.target":[[],{},true,false,null,-1.5e-07])"},
      {R"("setting":{},"bidding":{"ceiling":{}},"status":"ENABLED")", R"("status":"ENABLED")"},
      {R"("bidding":{"ceiling":{"micros":7,"unknown":{}}},"other":{"x":1})", R"("bidding.ceiling.micros":7)"},
  };
  // A small type list in place of a full one. The listed paths decide what is kept:
  // `setting.target` is one field with its whole value, while below `bidding.ceiling` only
  // `micros` is known.
  gt::TypeList types;
  types.format = 1;
  types.api_version = "v23";
  gt::ResourceType campaign{"campaign", std::nullopt, {}, {}};
  for (const char* path :
       {"resource_name", "name", "status", "amount_micros", "setting.target", "bidding.ceiling.micros"})
    campaign.fields.push_back({path, gt::FieldKind::Text, {}, false, gt::FieldAccess::Editable});
  types.selectable = std::set<std::string>{};
  // The reader goes through its whole plan, so each kind in it needs a type. Kinds other than the
  // campaign get just a resource name, and each field is also entered as selectable under its
  // kind.
  for (const auto& entry : gp::pull_plan()) {
    std::string kind(entry.resource);
    types.resources[kind] =
        kind == "campaign" ? campaign : gt::ResourceType{kind, std::nullopt, {{"resource_name"}}, {}};
    for (const auto& f : types.resources[kind].fields) types.selectable->insert(kind + "." + f.path);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string page =
        std::string(R"({"results":[{"campaign":{"resourceName":")") + kCampaign + "\"," + c.members + "}}]}";
    gp::Post post = [&](std::string_view, std::string_view body,
                        std::chrono::seconds) -> std::expected<gp::PostAnswer, errs::Error> {
      // The spaces around the word keep kinds whose names merely begin with "campaign" from
      // matching. All other queries get an empty result, so the account has exactly one object.
      if (body.find(" FROM campaign ") != std::string_view::npos) return gp::PostAnswer{200, page};
      return gp::PostAnswer{200, R"({"results":[]})"};
    };
    auto objects = gp::read_account(post, types, "1234567890");
    ASSERT_TRUE(objects) << objects.error().chain();
    ASSERT_EQ(objects->size(), 1U);
    const std::string google = std::string(R"({"resource_name":")") + kCampaign + "\"," + c.google + "}";
    clear_mirror();
    // The same objects are pulled twice: the first time into an empty mirror, the second time over
    // the row just stored. Both must write the same text, and the row keeps its rowid.
    for (const char* at : {"2026-01-01T10:00:00Z", "2026-01-02T10:00:00Z"}) {
      auto saved = pull(fetched_copy(at, *objects));
      ASSERT_TRUE(saved) << saved.error().chain();
      EXPECT_FALSE(*saved);
      // The character at index 9 is the last digit of the day, so the first pull expects
      // generation 1 and the second 2. Doubled braces are literal ones for the format function.
      const std::vector<std::string> want = {
          fmt::format("object 1|g|campaign|{}|-|{}|{{}}|pulled|0|{}", kCampaign, google, at),
          fmt::format("copies g {} -", at[9] == '1' ? 1 : 2),
          fmt::format("pull g {} {{}} -", at),
          "change sets 0",
      };
      EXPECT_EQ(stored(), want);
    }
  }
}

// A copy's objects go in by resource name, byte for byte, whatever order
// Google sent them in; two objects of one name fail the save and change
// nothing, in a first pull and in a repull.
TEST_F(GoogleAdsMirrorStored, ObjectsGoInByNameAndTwoOfOneNameFailTheSave) {
  // These names sort differently by bytes than by number or without regard to case: capital C
  // comes before small c, a space before the digit 0, "10" before "2", the tilde after the digits,
  // and the two-byte letter last.
  const std::vector<const char*> names = {
      "customers/1234567890/campaigns/2",  "customers/1234567890/campaigns/10",
      "customers/1234567890/campaigns/1",  "customers/1234567890/Campaigns/3",
      "customers/1234567890/campaigns/1~", "customers/1234567890/campaigns/\xC3\xA9",
      "customers/1234567890/campaign",     "customers/1234567890/campaigns/1 ",
  };
  std::vector<MirroredObject> objects;
  for (const char* name : names) objects.push_back(pulled("campaign", name, std::nullopt, R"({"name":"A"})"));
  clear_mirror();
  auto first = pull(fetched_copy("2026-01-01T10:00:00Z", objects));
  ASSERT_TRUE(first) << first.error().chain();
  // The rowids follow the sorted names, not the order in which the objects were sent, which began
  // with campaigns/2.
  const std::vector<std::string> in_order = {
      R"(object 1|g|campaign|customers/1234567890/Campaigns/3|-|{"name":"A"}|{}|pulled|0|2026-01-01T10:00:00Z)",
      R"(object 2|g|campaign|customers/1234567890/campaign|-|{"name":"A"}|{}|pulled|0|2026-01-01T10:00:00Z)",
      R"(object 3|g|campaign|customers/1234567890/campaigns/1|-|{"name":"A"}|{}|pulled|0|2026-01-01T10:00:00Z)",
      R"(object 4|g|campaign|customers/1234567890/campaigns/1 |-|{"name":"A"}|{}|pulled|0|2026-01-01T10:00:00Z)",
      R"(object 5|g|campaign|customers/1234567890/campaigns/10|-|{"name":"A"}|{}|pulled|0|2026-01-01T10:00:00Z)",
      R"(object 6|g|campaign|customers/1234567890/campaigns/1~|-|{"name":"A"}|{}|pulled|0|2026-01-01T10:00:00Z)",
      R"(object 7|g|campaign|customers/1234567890/campaigns/2|-|{"name":"A"}|{}|pulled|0|2026-01-01T10:00:00Z)",
      "object 8|g|campaign|customers/1234567890/campaigns/\xC3\xA9|-|{\"name\":\"A\"}|{}|pulled|0|2026-01-01T10:00:00Z",
      "copies g 1 -",
      "pull g 2026-01-01T10:00:00Z {} -",
      "change sets 0",
  };
  EXPECT_EQ(stored(), in_order);
  auto twice = objects;
  // The twin of the seventh name goes in at index 3, far from the other one, and with another
  // value. The clash is thus between names alone, and it has to be found although the two are not
  // neighbours as sent.
  twice.insert(twice.begin() + 3, pulled("campaign", names[6], std::nullopt, R"({"name":"B"})"));
  for (bool repull : {false, true}) {
    SCOPED_TRACE(repull);
    clear_mirror();
    if (repull) {
      ASSERT_TRUE(pull(fetched_copy("2026-01-01T10:00:00Z", objects)));
    }
    auto saved = pull(fetched_copy("2026-01-02T10:00:00Z", twice));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(),
              "Google\u2019s copy could not be saved on this Mac. Your previous objects and edits were kept. Try "
              "pulling again.");
    // Over an empty database not even a generation is left behind, only the count of change sets.
    // In the repull the mirror, generation 1 and the time of the first pull all stay as they were.
    EXPECT_EQ(stored(), repull ? in_order : std::vector<std::string>{"change sets 0"});
  }
}

}  // namespace
}  // namespace tarvo_engine::control
