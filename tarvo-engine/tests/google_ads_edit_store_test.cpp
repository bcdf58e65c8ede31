// The Google Ads edit store: change sets of field operations recorded over
// the mirror, undone and redone as units, with the editor's refusals and
// the clearing away of what nothing needs any more.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/google_ads_edits.hpp"
#include "engine/google_ads_edits/store.hpp"
#include "sqlite/sqlite.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

namespace ge = ::tarvo_engine::google_ads_edits;
using Json = nlohmann::ordered_json;

// These three names form one chain, campaign 1 over ad group 2 over criterion 3, which SetUp
// stores through the parent column. The criterion's own name repeats the ad group's number before
// the "~".
constexpr const char* kCampaign = "customers/1234567890/campaigns/1";
constexpr const char* kGroup = "customers/1234567890/adGroups/2";
constexpr const char* kKeyword = "customers/1234567890/adGroupCriteria/2~3";

// Each test starts from the same three pulled objects under source 'g', none with a local value.
// Tests edit through record or recorded, move through the history with step, then read the tables
// back through local and operations, so they check stored rows as well as return values.
class GoogleAdsEditStore : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    // With the clock frozen, tests can compare created_at, and the pulled_at of objects made by
    // the store, as exact text. It differs from the pulled_at that put writes, so the two origins
    // can be told apart.
    freeze_clock(test::utc(2026, 12, 29, 10, 0, 0));
    exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('g', 'G', 'google_ads', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    put("campaign", kCampaign, nullptr, R"({"name":"Spring","status":"ENABLED"})");
    put("ad_group", kGroup, kCampaign, R"({"name":"Shoes"})");
    // The bid is held as text, "1000000", not as a number. The test of values that mean Google's
    // own depends on that form.
    put("ad_group_criterion", kKeyword, kGroup,
        R"({"keyword.text":"red shoes","keyword.match_type":"EXACT","status":"ENABLED","cpc_bid_micros":"1000000"})");
  }
  // Arguments are pasted into the SQL between single quotes, so none may contain one. A null
  // parent becomes a bare NULL, not the text 'NULL'. The local and state columns are left to their
  // defaults, which read back as "{} pulled".
  void put(const char* resource, const char* name, const char* parent, const char* google, int removed = 0) {
    exec(fmt::format(
        "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, removed_in_google, "
        "pulled_at) VALUES ('g', '{}', '{}', {}, '{}', {}, '2026-12-28T00:00:00Z')",
        resource, name, parent ? fmt::format("'{}'", parent) : "NULL", google, removed));
  }
  // There are three outcomes to tell apart: an error when the editor refuses, an empty optional
  // when the changes amount to nothing, and the new set's id otherwise.
  std::expected<std::optional<std::int64_t>, ge::EditError> record(std::vector<ge::FieldChange> changes,
                                                                   std::optional<std::string> label = std::nullopt) {
    return ge::record_change_set(db(), "g", label, changes);
  }
  // For changes that must produce a set: a refusal and an empty result both fail the test, and -1
  // comes back so the caller can go on. The error text is read only when the check fails, which is
  // the only time there is one.
  std::int64_t recorded(std::vector<ge::FieldChange> changes) {
    auto r = record(std::move(changes));
    EXPECT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : -1;
  }
  // True undoes and false redoes. The result is the id of the set that moved, or empty when there
  // is nothing left in that direction; an error also gives empty, but has already failed the test.
  std::optional<std::int64_t> step(bool undo) {
    auto r = ge::step_change_set(db(), "g", undo);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : std::nullopt;
  }
  // Joins the local values and the state into one string, so a single comparison covers both. An
  // object with no row reads as "gone".
  std::string local(const char* name) {
    return text(fmt::format("SELECT local || ' ' || state FROM google_ads_objects WHERE resource_name = '{}'", name))
        .value_or("gone");
  }
  // "position path before after" per operation of the set.
  std::vector<std::string> operations(std::int64_t set) {
    std::vector<std::string> out;
    ControlDb::Hold hold(db());
    // In SQL, joining NULL to text gives NULL, so without coalesce a missing side would blank the
    // whole line. The "-" means no local value, which differs from the text null, a stored JSON
    // null.
    auto st = hold.connection().prepare(
        fmt::format("SELECT position || ' ' || path || ' ' || coalesce(before, '-') || ' ' || coalesce(after, '-') "
                    "FROM google_ads_operations WHERE change_set_id = {} ORDER BY position",
                    set));
    EXPECT_TRUE(st);
    // The outer test ends the loop on a failed step and the inner one at the end of the rows, so a
    // read error shows up as a list that is too short.
    while (auto row = st->step()) {
      if (!*row) break;
      out.push_back(st->column_text(0).value_or(""));
    }
    return out;
  }
  // Parsing from text fixes the kind of number: "2000000" becomes an unsigned integer and "2.0" a
  // float. Cases that need a signed integer build the Json directly instead.
  static ge::FieldChange set(const char* name, const char* path, const char* json) {
    return {name, path, Json::parse(json)};
  }
  // No value at all takes the local value away, so Google's shows again. That is not the same as
  // setting JSON null, which is itself a local value.
  static ge::FieldChange drop(const char* name, const char* path) { return {name, path, std::nullopt}; }
};

TEST_F(GoogleAdsEditStore, AFieldEditIsOneChangeSetAndGooglesValueLeavesNoLocalValue) {
  auto id = recorded({set(kKeyword, "status", R"("PAUSED")"), set(kCampaign, "name", R"("Summer")")});
  // Positions follow the order in which the changes were passed, across different objects. Both
  // before sides are "-" because neither field had a local value yet, even though Google has one
  // for each.
  EXPECT_EQ(operations(id), (std::vector<std::string>{R"(0 status - "PAUSED")", R"(1 name - "Summer")"}));
  EXPECT_EQ(local(kKeyword), R"({"status":"PAUSED"} pulled)");
  EXPECT_EQ(text("SELECT label IS NULL AND created_at = '2026-12-29T10:00:00Z' FROM google_ads_change_sets"), "1");

  // Google's value again drops the local value; the same once more is nothing.
  auto back = recorded({set(kKeyword, "status", R"("ENABLED")")});
  // The after side is "-", not "ENABLED": a value equal to Google's is stored as the absence of a
  // local one.
  EXPECT_EQ(operations(back), (std::vector<std::string>{R"(0 status "PAUSED" -)"}));
  EXPECT_EQ(local(kKeyword), "{} pulled");
  auto again = record({set(kKeyword, "status", R"("ENABLED")")});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The edit and its reversal make two sets; the repeated reversal adds none.
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets"), 2);
}

TEST_F(GoogleAdsEditStore, ValuesThatMeanGooglesOwnRecordNothing) {
  struct Case {
    const char* path;
    const char* value;
  };
  for (const auto& c : std::vector<Case>{
           {"cpc_bid_micros", "1000000"},  // a number meets its text form
           {"final_urls", "null"},         // clearing what Google does not have
           {"final_urls", "[]"},
           {"tracking_url_template", R"("")"},
       }) {
    auto r = record({set(kKeyword, c.path, c.value)});
    ASSERT_TRUE(r) << c.path;
    EXPECT_FALSE(*r) << c.path << " " << c.value;
  }
  EXPECT_EQ(local(kKeyword), "{} pulled");
  // Clearing what Google does have is an edit: a local null.
  auto id = recorded({set(kKeyword, "cpc_bid_micros", "null")});
  // The after side is the JSON text null, not "-", so the clearing is kept as a local value that
  // hides Google's bid.
  EXPECT_EQ(operations(id), (std::vector<std::string>{"0 cpc_bid_micros - null"}));
}

// A value that means the local value already held (an object's members in
// another order, a whole number however it was built) changes nothing, so
// it records no set and leaves the redo history as it was.
TEST_F(GoogleAdsEditStore, TheLocalValueAgainRecordsNothingAndKeepsTheRedoHistory) {
  // This set stays applied and supplies the local values that the cases below repeat. The bid of
  // 2000000 differs from Google's 1000000, so it really is stored.
  recorded({set(kCampaign, "network_settings", R"({"targetSearchNetwork":true,"targetContentNetwork":true})"),
            set(kKeyword, "cpc_bid_micros", "2000000")});
  auto undone = recorded({set(kKeyword, "status", R"("PAUSED")")});
  // Undoing the second set creates the redo history that the cases must not disturb.
  ASSERT_EQ(step(true), undone);
  struct Case {
    const char* name;
    ge::FieldChange change;
  };
  const Case cases[] = {
      {"members in another order",
       set(kCampaign, "network_settings", R"({"targetContentNetwork":true,"targetSearchNetwork":true})")},
      {"a signed whole number", {kKeyword, "cpc_bid_micros", Json(std::int64_t{2000000})}},
      {"an unsigned whole number", {kKeyword, "cpc_bid_micros", Json(std::uint64_t{2000000})}},
  };
  for (const auto& c : cases) {
    auto r = record({c.change});
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_FALSE(*r) << c.name;
  }
  // The members keep the order of the first recording, so the reordered object was not written
  // over it.
  EXPECT_EQ(local(kCampaign),
            R"({"network_settings":{"targetSearchNetwork":true,"targetContentNetwork":true}} pulled)");
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets"), 2);
  // This is the check that proves the redo history survived. The count above could not do so
  // alone: a new set would clear the undone one, giving 2 - 1 + 1 = 2 again.
  EXPECT_EQ(step(false), undone);

  // Whole numbers differ by value, not by the bits they are kept in.
  recorded({set(kKeyword, "bid_modifier", "18446744073709551615")});
  // The value held is 2^64 - 1, whose 64 bits are the same as those of -1 in signed form.
  // Comparing the raw bits would call them equal and record nothing.
  auto changed = record({{kKeyword, "bid_modifier", Json(std::int64_t{-1})}});
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_TRUE(*changed);
  EXPECT_EQ(local(kKeyword), R"({"cpc_bid_micros":2000000,"status":"PAUSED","bid_modifier":-1} pulled)");

  // A whole number and a float are two forms, even of one value.
  recorded({set(kKeyword, "bid_modifier", "2")});
  auto to_float = record({set(kKeyword, "bid_modifier", "2.0")});
  ASSERT_TRUE(to_float) << to_float.error().text;
  ASSERT_TRUE(*to_float);
  // The before and after texts keep their forms, 2 and 2.0, so undo can bring back the whole
  // number and not a float.
  EXPECT_EQ(operations(**to_float), (std::vector<std::string>{"0 bid_modifier 2 2.0"}));
}

TEST_F(GoogleAdsEditStore, DroppingAFieldMovesTheLastLocalValueIntoItsPlace) {
  recorded({set(kKeyword, "status", R"("PAUSED")"), set(kKeyword, "cpc_bid_micros", R"("2000000")"),
            set(kKeyword, "final_urls", R"(["https://a.example"])")});
  recorded({drop(kKeyword, "status")});
  // The values were stored as status, bid, URLs. Dropping status puts the last one, final_urls, in
  // the first slot and leaves the bid where it was; closing the gap by shifting would have put the
  // bid first.
  EXPECT_EQ(local(kKeyword), R"({"final_urls":["https://a.example"],"cpc_bid_micros":"2000000"} pulled)");
}

TEST_F(GoogleAdsEditStore, TheEditorRefusesWhatNoLongerFitsAndWritesNothing) {
  // Puts the keyword in the removed state, so that removing it again in the cases below is a
  // conflict.
  recorded({{kKeyword, "@state", Json{{"state", "removed"}}}});
  const std::string name = "local:0b7f9d0e-5b0c-4a53-9a36-000000000001";
  struct Case {
    ge::FieldChange change;
    ge::EditError error;
  };
  // A missing object gets a different message depending on whether its name is a Google one or
  // starts with "local:". Creating an object that already exists conflicts just as a second
  // removal does, while an unknown state is an Internal error, not a conflict.
  const std::vector<Case> cases = {
      {set("customers/1234567890/campaigns/9", "name", R"("X")"),
       ge::EditError::conflict(
           "customers/1234567890/campaigns/9 is not in the last pull, so this change cannot be replayed.")},
      {set(name.c_str(), "keyword.text", R"("x")"),
       ge::EditError::conflict(name + " is no longer here, so this change cannot be replayed.")},
      {{kKeyword, "@state", Json{{"state", "removed"}}},
       ge::EditError::conflict(std::string(kKeyword) + " changed since, so this change cannot be replayed.")},
      {{kGroup, "@state", Json{{"state", "new"}, {"resource", "ad_group"}, {"parent", kCampaign}}},
       ge::EditError::conflict(std::string(kGroup) + " changed since, so this change cannot be replayed.")},
      {{kGroup, "@state", Json{{"state", "gone"}}},
       {ge::EditError::Kind::Internal, "unknown variant `gone`, expected `new` or `removed`"}},
  };
  for (const auto& c : cases) {
    // A good change first: it must not stay either.
    auto r = record({set(kCampaign, "name", R"("Summer")"), c.change});
    ASSERT_FALSE(r) << c.change.resource_name;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(local(kCampaign), "{} pulled");
  // The one set is the removal recorded at the start; none of the refused recordings left a set
  // behind, not even for its valid first change.
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets"), 1);
}

TEST_F(GoogleAdsEditStore, ACreatedObjectComesAndGoesWithUndoAndRedo) {
  const std::string name = "local:0b7f9d0e-5b0c-4a53-9a36-000000000002";
  // The "@state" change has to come first, because a value change on a local name that has no row
  // is refused.
  auto id = recorded({{name, "@state", Json{{"state", "new"}, {"resource", "ad_group_criterion"}, {"parent", kGroup}}},
                      set(name.c_str(), "keyword.text", R"("blue shoes")"),
                      set(name.c_str(), "keyword.match_type", R"("PHRASE")")});
  EXPECT_EQ(local(name.c_str()), R"({"keyword.text":"blue shoes","keyword.match_type":"PHRASE"} new)");
  // The new row takes its parent from the state value and the frozen clock as its pulled_at. Its
  // removed flag is 0 because the parent ad group is in the mirror and not removed.
  EXPECT_EQ(text(fmt::format("SELECT parent || ' ' || removed_in_google || ' ' || pulled_at FROM google_ads_objects "
                             "WHERE resource_name = '{}'",
                             name)),
            std::string(kGroup) + " 0 2026-12-29T10:00:00Z");

  EXPECT_EQ(step(true), id);  // values go first, then the object
  EXPECT_EQ(local(name.c_str()), "gone");
  EXPECT_EQ(operations(id).size(), 3u);  // kept for redo under its local name
  EXPECT_EQ(step(true), std::nullopt);
  // Redo runs the kept operations in their recorded order, so the object exists again before its
  // values are written.
  EXPECT_EQ(step(false), id);
  EXPECT_EQ(local(name.c_str()), R"({"keyword.text":"blue shoes","keyword.match_type":"PHRASE"} new)");
  EXPECT_EQ(step(false), std::nullopt);
}

TEST_F(GoogleAdsEditStore, ANewObjectUnderAParentNobodyHasIsRemovedInGoogle) {
  const std::string name = "local:0b7f9d0e-5b0c-4a53-9a36-000000000003";
  recorded({{name, "@state",
             Json{{"state", "new"}, {"resource", "ad_group_criterion"}, {"parent", "customers/1234567890/adGroups/9"}}},
            set(name.c_str(), "keyword.text", R"("x")")});
  // Ad group 9 has no row, so the child starts with the flag at 1. The row is still there after
  // the recording, although recordings clear away flagged rows that nothing needs.
  EXPECT_EQ(text(fmt::format("SELECT removed_in_google FROM google_ads_objects WHERE resource_name = '{}'", name)),
            "1");
}

TEST_F(GoogleAdsEditStore, UndoWalksBackLastFirstAndANewEditEndsTheRedoHistory) {
  auto first = recorded({set(kCampaign, "name", R"("A")")});
  auto second = recorded({set(kCampaign, "name", R"("B")"), set(kGroup, "name", R"("G")")});
  EXPECT_EQ(step(true), second);
  EXPECT_EQ(local(kCampaign), R"({"name":"A"} pulled)");
  EXPECT_EQ(local(kGroup), "{} pulled");
  EXPECT_EQ(step(true), first);
  EXPECT_EQ(local(kCampaign), "{} pulled");
  EXPECT_EQ(step(false), first);  // the oldest undone set comes back first
  EXPECT_EQ(local(kCampaign), R"({"name":"A"} pulled)");

  // At this point the first set is applied and the second is undone, so this edit discards the
  // second and leaves two sets: the first and this one.
  auto third = recorded({set(kGroup, "name", R"("H")")});
  // The discarded set had the highest id. If the ids were 1 and 2, taking the highest remaining
  // plus one would give 2 again; the third must be above it.
  EXPECT_GT(third, second);  // ids are never reused
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets"), 2);
  EXPECT_EQ(step(false), std::nullopt);

  // A recording that changes nothing keeps the redo history.
  EXPECT_EQ(step(true), third);
  // With the third set undone the group has no local name, and "Shoes" is Google's own, so there
  // is nothing to record.
  auto nothing = record({set(kGroup, "name", R"("Shoes")")});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(step(false), third);
}

TEST_F(GoogleAdsEditStore, UndoingARemovalKeepsTheLocalValues) {
  recorded({set(kKeyword, "status", R"("PAUSED")")});
  auto removal = recorded({{kKeyword, "@state", Json{{"state", "removed"}}}});
  // Removal changes only the state. The paused status stays in the row, which is what lets undo
  // restore it without having recorded it in this set.
  EXPECT_EQ(local(kKeyword), R"({"status":"PAUSED"} removed)");
  // The pulled state has no stored value, so it appears as "-" on the before side, and undoing
  // writes that absence back.
  EXPECT_EQ(operations(removal), (std::vector<std::string>{R"(0 @state - {"state":"removed"})"}));
  EXPECT_EQ(step(true), removal);
  EXPECT_EQ(local(kKeyword), R"({"status":"PAUSED"} pulled)");
  // Taking "@state" back to pulled on a pulled object is nothing.
  auto r = record({drop(kKeyword, "@state")});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(GoogleAdsEditStore, PurgeTakesAChainGoneFromGoogleChildFirst) {
  put("campaign", "customers/1234567890/campaigns/7", nullptr, "{}", 1);
  put("ad_group", "customers/1234567890/adGroups/8", "customers/1234567890/campaigns/7", "{}", 1);
  // The chain is three deep, so a single pass that took only childless rows would leave the two
  // parents. One recording must clear all three.
  put("ad_group_criterion", "customers/1234567890/adGroupCriteria/8~9", "customers/1234567890/adGroups/8", "{}", 1);
  recorded({set(kCampaign, "name", R"("Summer")")});  // any recording purges
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_objects WHERE removed_in_google = 1"), 0);
  // The three left are the fixture's own objects, which Google still has.
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_objects"), 3);
}

TEST_F(GoogleAdsEditStore, AStoredChangeThatIsNotOneJsonValueFailsTheStep) {
  auto id = recorded({set(kCampaign, "name", R"("Summer")")});
  // The stored text becomes a complete JSON string followed by a stray x. Undo reads the before
  // side, so it must reject the whole text and not accept the leading "a".
  exec(fmt::format("UPDATE google_ads_operations SET before = '\"a\" x' WHERE change_set_id = {}", id));
  auto r = ge::step_change_set(db(), "g", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ge::EditError::Kind::Internal);
  EXPECT_EQ(local(kCampaign), R"({"name":"Summer"} pulled)");
  // The failed undo leaves the set marked as applied, in agreement with the object, which still
  // holds "Summer".
  EXPECT_EQ(text("SELECT undone FROM google_ads_change_sets"), "0");
}

TEST_F(GoogleAdsEditStore, PreviewsDescendantsAndRemovingAnObject) {
  ControlDb::Hold hold(db());
  auto& conn = hold.connection();
  auto none = google_ads_edits::change_set_previews(conn, "g");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->undo);
  EXPECT_FALSE(none->redo);
  auto below = google_ads_edits::object_descendants(conn, "g", kCampaign);
  ASSERT_TRUE(below);
  // The keyword comes before the ad group that contains it, and the campaign itself is not in its
  // own list.
  EXPECT_EQ(*below, (std::vector<std::string>{kKeyword, kGroup}));
  auto leaf = google_ads_edits::object_descendants(conn, "g", kKeyword);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->empty());
}

TEST_F(GoogleAdsEditStore, PreviewsCountEveryOperationAndRemoveObjectClearsItsOperations) {
  // One set with two operations on the same object, one a field and one the state; the preview's
  // count of 2 includes both.
  recorded({set(kKeyword, "status", R"("PAUSED")"), {kKeyword, "@state", Json{{"state", "removed"}}}});
  auto undone = recorded({set(kCampaign, "name", R"("Summer")")});
  step(true);
  {
    ControlDb::Hold hold(db());
    auto p = google_ads_edits::change_set_previews(hold.connection(), "g");
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->undo && p->redo);
    EXPECT_EQ(p->undo->fields, 2u);
    EXPECT_EQ(p->redo->id, undone);
    // Doubled braces are how fmt writes a literal brace. The label is written as null when absent,
    // not left out.
    EXPECT_EQ(google_ads_edits::to_json(*p->redo).dump(),
              fmt::format(R"({{"id":{},"label":null,"createdAt":"2026-12-29T10:00:00Z","fields":1}})", undone));
    // Removing an object that has no row is not an error; it gives an empty set of values.
    auto gone = google_ads_edits::remove_object(hold.connection(), "g", "customers/1234567890/campaigns/404");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->dump(), "{}");
    auto keyword = google_ads_edits::remove_object(hold.connection(), "g", kKeyword);
    ASSERT_TRUE(keyword);
    // The result is the local values the object held, without its state.
    EXPECT_EQ(keyword->dump(), R"({"status":"PAUSED"})");
  }
  // Both operations of the first set belonged to the keyword, so removing it left that set empty.
  // The one remaining is the undone campaign edit.
  EXPECT_EQ(count("SELECT count(*) FROM google_ads_change_sets"), 1);  // the emptied set went
}

TEST(GoogleAdsStateValue, ReadsAndWritesTheTaggedForm) {
  // A case with a value must be read as that value; a case without one must be refused with
  // exactly the given error text.
  struct Case {
    const char* json;
    std::optional<ge::StateValue> value;
    const char* error;
  };
  using K = ge::StateValue::Kind;
  // The "state" tag may stand anywhere in the object, and an array gives the tag and then the
  // fields in order. Extra members are ignored for "removed" but refused for "new", and variant
  // names are case-sensitive.
  const std::vector<Case> cases = {
      {R"({"state":"removed","extra":1})", ge::StateValue{K::Removed, {}, {}}, ""},
      {R"({"resource":"ad_group","parent":"p","state":"new"})", ge::StateValue{K::New, "ad_group", "p"}, ""},
      {R"(["new","ad_group","p"])", ge::StateValue{K::New, "ad_group", "p"}, ""},
      {R"({"state":"new","resource":"a","parent":"p","x":1})", std::nullopt,
       "unknown field `x`, expected `resource` or `parent`"},
      {R"({"state":"New"})", std::nullopt, "unknown variant `New`, expected `new` or `removed`"},
      {R"({"resource":"a"})", std::nullopt, "missing field `state`"},
      {R"({"state":"new","resource":"a"})", std::nullopt, "missing field `parent`"},
      {R"("removed")", std::nullopt, "invalid type: string \"removed\", expected internally tagged enum StateValue"},
  };
  for (const auto& c : cases) {
    auto r = ge::read_state_value(Json::parse(c.json));
    if (c.value) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Writing puts the tag first whatever order was read, and "removed" carries no other member.
  // These texts are compared exactly, so member order matters.
  EXPECT_EQ(ge::state_json({K::New, "ad_group_criterion", "p"}).dump(),
            R"({"state":"new","resource":"ad_group_criterion","parent":"p"})");
  EXPECT_EQ(ge::state_json({K::Removed, {}, {}}).dump(), R"({"state":"removed"})");
}

}  // namespace
}  // namespace tarvo_engine::control
