// Computed properties: their rows, the one-time Default Channel Grouping and
// how it labels events, editing and removing groupings, rechecks after the
// warehouse changed, and formulas with their previews.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/computed/computed.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/models.hpp"
#include "engine/control/settings.hpp"
#include "engine/models/store.hpp"
#include "engine/studio/error.hpp"
#include "model_tables_support.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;
namespace computed = tarvo_engine::computed;

// Fixture whose tests run the property calls on state_ and check the outcome from two sides: the
// stored row through stored(), and the view through SQL on the warehouse. SetUp makes no events
// table, because some tests look at a workspace before one exists. A test that needs events calls
// make_events() first and add_event() after it.
class ComputedProperties : public test::StoredModels<test::ApiFixture> {
 protected:
  // The base's SetUp has to run before start_engine(), and it is called by name, so a SetUp
  // declared in StoredModels would not run here.
  void SetUp() override {
    ApiFixture::SetUp();
    start_engine();
  }

  // The canonical events' columns the grouping and formula SQL read.
  void make_events() {
    // add_event() inserts by position, so the order of the top-level columns here and the order of
    // its values must change together. The table itself has no IF NOT EXISTS, so a second call
    // within one test would fail.
    warehouse(
        "CREATE SCHEMA IF NOT EXISTS models; CREATE TABLE models.events (n INTEGER, event_name VARCHAR, "
        "\"timestamp\" TIMESTAMP, session_id VARCHAR, properties JSON, marketing STRUCT(utm_source VARCHAR, "
        "utm_medium VARCHAR, utm_campaign VARCHAR, utm_content VARCHAR, utm_term VARCHAR, utm_id VARCHAR, "
        "utm_source_platform VARCHAR, utm_campaign_id VARCHAR, utm_creative_format VARCHAR, utm_marketing_tactic "
        "VARCHAR, click_id VARCHAR, click_id_type VARCHAR, referrer_url VARCHAR, referring_domain VARCHAR), "
        "page STRUCT(url VARCHAR, domain VARCHAR, path VARCHAR, title VARCHAR))");
  }
  // Adds one event whose number also sets its time: n = 3 lands at 13:00 on 2026-12-20, three
  // hours after the base. A higher n is therefore a newer event, which the preview tests rely on,
  // and ORDER BY n gives back the order of insertion.
  void add_event(int n, const std::string& name, const std::string& properties, const std::string& source,
                 const std::string& medium, const std::string& click_type, const std::string& referring_domain) {
    // An empty argument becomes SQL NULL, not an empty string. Tests that need a value that is
    // present but empty put it in the properties document instead.
    auto text = [](const std::string& v) { return v.empty() ? std::string("NULL") : sqltext::literal(v); };
    // Doubled braces are fmt's escape for the literal braces of DuckDB's struct values. The click
    // id is not a parameter: it is 'C1' when a click type is given and NULL otherwise, so the two
    // are set or missing together.
    warehouse(fmt::format(
        "INSERT INTO models.events VALUES ({}, {}, TIMESTAMP '2026-12-20 10:00:00' + INTERVAL ({}) HOUR, 's1', {}, "
        "{{'utm_source': {}, 'utm_medium': {}, 'utm_campaign': NULL, 'utm_content': NULL, 'utm_term': NULL, "
        "'utm_id': NULL, 'utm_source_platform': NULL, 'utm_campaign_id': NULL, 'utm_creative_format': NULL, "
        "'utm_marketing_tactic': NULL, 'click_id': {}, 'click_id_type': {}, 'referrer_url': NULL, "
        "'referring_domain': {}}}, {{'url': 'https://shop.example/p', 'domain': 'shop.example', 'path': '/p', "
        "'title': 'P'}})",
        n, sqltext::literal(name), n, sqltext::literal(properties), text(source), text(medium),
        click_type.empty() ? "NULL" : "'C1'", text(click_type), text(referring_domain)));
  }

  // Builds a row by hand, with the view name chosen by the test, where computed::create() picks
  // one itself. The status starts as "attention", so a "live" seen later was set by the code under
  // test and not by this helper.
  control::ComputedProperty row(const std::string& id, const std::string& name, const std::string& view, Json config) {
    return {.id = id,
            .name = name,
            .view_name = view,
            .config = std::move(config),
            .status = "attention",
            .error = std::nullopt,
            .created_at = control::timestamp(now()),
            .updated_at = control::timestamp(now())};
  }

  // Reads one row back. A failed read and a missing row both come out as nullopt, but the failed
  // read also fails the test here. Callers dereference the result directly, so they must ask for
  // an id that exists.
  std::optional<control::ComputedProperty> stored(const std::string& id) {
    auto p = control::computed_property(state_->control(), id);
    EXPECT_TRUE(p);
    return p ? *p : std::nullopt;
  }

  // Smallest grouping document: one channel that matches when utm_source equals the given source.
  // It leaves out `kind`, `groupOperator` and the condition's `propertySource`, which lets the
  // editing test see the defaults filled in. The arguments are pasted into JSON text unescaped, so
  // they must hold no quote or backslash.
  static Json grouping(const std::string& dimension, const std::string& channel, const std::string& source) {
    return Json::parse(fmt::format(
        R"({{"dimension":"{}","channels":[{{"id":"c1","name":"{}","conditionGroups":[{{"id":"g1","conditions":[)"
        R"({{"id":"k1","property":"utm_source","conditionType":"is in list","value":["{}"]}}]}}]}}]}})",
        dimension, channel, source));
  }
};

// Works on the control store alone: no view is built, so the view names and statuses are plain
// stored values here.
TEST_F(ComputedProperties, RowsKeepTheirViewNameAndCreationAndListNewestFirst) {
  auto& db = state_->control();
  ASSERT_TRUE(control::save_computed_property(db, row("p1", "Beta", "beta", Json{{"kind", "formula"}})));
  ASSERT_TRUE(control::save_computed_property(db, row("p2", "Alpha", "alpha", Json{{"channels", Json::array()}})));
  // Reads the list afresh at each call, so the same lambda shows the order before and after the
  // second save.
  auto names = [&] {
    std::vector<std::string> out;
    auto all = control::computed_properties(db);
    EXPECT_TRUE(all);
    if (all) {
      for (const auto& p : *all) out.push_back(p.name);
    }
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta"})) << "saved in the same second: by name";
  // Moving the clock five seconds makes p1 the later change. Both rows keep the creation time
  // 10:00:00, and by name "Alpha" would come before "Beta 2", so p1 in front shows that the list
  // goes by the time of the update.
  set_now("2026-12-28T10:00:05Z");
  auto again = row("p1", "Beta 2", "changed", Json{{"kind", "event_aggregate"}, {"propertySource", "user_profile"}});
  // A creation time and a view name that differ from the stored ones are passed in on purpose.
  // Saving over an existing id must ignore both, since the view in the warehouse goes by the first
  // name.
  again.created_at = "2030-01-01T00:00:00Z";
  again.status = "live";
  ASSERT_TRUE(control::save_computed_property(db, again));
  EXPECT_EQ(names(), (std::vector<std::string>{"Beta 2", "Alpha"}));
  auto p1 = stored("p1");
  EXPECT_EQ(p1->view_name, "beta");
  EXPECT_EQ(p1->created_at, "2026-12-28T10:00:00Z");
  EXPECT_EQ(p1->updated_at, "2026-12-28T10:00:05Z");
  EXPECT_EQ(control::computed_kind(p1->config), "event_aggregate");
  EXPECT_EQ(control::computed_level(p1->config), "user_profile");
  EXPECT_EQ(control::to_json(*p1).dump(),
            R"({"id":"p1","name":"Beta 2","viewName":"beta","config":{"kind":"event_aggregate",)"
            R"("propertySource":"user_profile"},"status":"live","error":null,"createdAt":"2026-12-28T10:00:00Z",)"
            R"("updatedAt":"2026-12-28T10:00:05Z"})");
  // Another row with a view name already taken fails on it.
  EXPECT_FALSE(control::save_computed_property(db, row("p3", "Gamma", "alpha", Json::object())));
  // A document that is not JSON reads as null: a grouping over events.
  exec("UPDATE computed_properties SET config = 'not json' WHERE id = 'p2'");
  // The row still loads although its config is unreadable, so one damaged document does not make
  // the property vanish. A null config then falls back to the kind "classifier" and the level
  // "events".
  auto p2 = stored("p2");
  EXPECT_EQ(p2->config, Json(nullptr));
  EXPECT_EQ(control::computed_kind(p2->config), "classifier");
  EXPECT_EQ(control::computed_level(p2->config), "events");
  // The returned value tells whether a row was there, which is why the same call gives true and
  // then false.
  EXPECT_TRUE(*control::delete_computed_property(db, "p2"));
  EXPECT_FALSE(*control::delete_computed_property(db, "p2"));
}

TEST_F(ComputedProperties, TheDefaultChannelGroupingIsMadeOnceAndLabelsEvents) {
  // Before the events exist its view cannot be made: stored for attention.
  auto first = computed::list(*state_);
  // Listing is what creates the grouping. The failure to build its view does not fail the listing:
  // it goes into the row's status and error, and the row is kept.
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_EQ(first->size(), 1u);
  const auto seeded = first->front();
  EXPECT_EQ(seeded.name, "Default Channel Grouping");
  EXPECT_EQ(seeded.view_name, "default_channel_grouping");
  EXPECT_EQ(seeded.status, "attention");
  ASSERT_TRUE(seeded.error);
  EXPECT_NE(seeded.error->find("events"), std::string::npos) << *seeded.error;
  EXPECT_EQ(seeded.config["dimension"], "channel");
  EXPECT_EQ(seeded.config["channels"].size(), 18u);
  // This setting remembers that the grouping was made. It outlives the row, and that is what keeps
  // a deleted grouping from coming back further down.
  EXPECT_EQ(*control::setting(state_->control(), computed::kSeededSetting), "true");
  EXPECT_EQ(computed::list(*state_)->size(), 1u) << "not made twice";

  // Once the events exist, the recheck after a sync makes it live.
  make_events();
  // The last column is the label expected for the event. The rows run from a click id, through
  // source and medium, to a bare referring domain and nothing at all. The last one has a medium no
  // channel knows, and that medium keeps it from being a Referral in spite of its domain.
  struct Case {
    std::string source, medium, click_type, referring_domain, channel;
  } cases[] = {
      {"", "", "gclid", "", "Google Ads"},
      {"google", "organic", "", "", "Organic Search"},
      {"newsite", "cpc", "", "", "Other Paid Ads"},
      {"", "", "", "blog.example", "Referral"},
      {"", "", "", "", "Direct"},
      {"", "banner", "", "blog.example", "Other"},
  };
  int n = 0;
  for (const auto& c : cases) add_event(++n, "page_view", "{}", c.source, c.medium, c.click_type, c.referring_domain);
  // The recheck builds the view for the row already stored, so the property goes live under the
  // same id and no second row is made.
  ASSERT_TRUE(computed::revalidate(*state_));
  auto live = stored(seeded.id);
  EXPECT_EQ(live->status, "live");
  EXPECT_EQ(live->error, std::nullopt);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.channel);
  // Events were numbered from 1 in the order of the cases, so ordering by n lines the labels up
  // with the expected list.
  EXPECT_EQ(rows("SELECT channel FROM models.default_channel_grouping ORDER BY n"), expected);

  // Deleted, it is not made again.
  EXPECT_TRUE(*computed::remove(*state_, seeded.id));
  // Removal takes the view out of the warehouse as well as the row out of the store.
  EXPECT_EQ(kind_of("default_channel_grouping"), "none");
  // An empty workspace would otherwise look like a new one; the stored setting is what tells them
  // apart.
  EXPECT_TRUE(computed::list(*state_)->empty());
  EXPECT_FALSE(*computed::remove(*state_, seeded.id));
}

// Each channel of the Default Channel Grouping in its order, over the view
// the engine makes: the first channel that matches wins, list values match
// their case exactly, an empty value is no value, and a click id counts only
// under its own type.
TEST_F(ComputedProperties, TheDefaultChannelGroupingTriesEachChannelInOrder) {
  // The events exist before the first listing here, so the grouping is live as soon as it is made
  // and needs no recheck.
  make_events();
  // The extra `properties` column holds the event's own document, where a click id or an empty
  // value can be given without touching the marketing columns. For example, {"fbclid": "x"} alone
  // gives "Facebook Ads", while an empty gclid beside the click type msclkid gives "Direct".
  struct Case {
    std::string source, medium, click_type, referring_domain, properties, channel;
  } cases[] = {
      {"google", "cpc", "", "", "{}", "Google Ads"},
      {"Google", "paidsearch", "", "google.com", "{}", "Google Ads"},
      {"facebook", "cpc", "gclid", "", "{}", "Google Ads"},  // the Google rules come first
      {"GOOGLE", "cpc", "", "", "{}", "Other Paid Ads"},
      {"google", "CPC", "", "", "{}", "Direct"},
      {"", "", "fbclid", "", "{}", "Facebook Ads"},
      {"ig", "ppc", "", "", "{}", "Facebook Ads"},
      {"", "", "", "", R"({"fbclid": "x"})", "Facebook Ads"},
      {"", "", "msclkid", "", R"({"gclid": ""})", "Direct"},
      {"LinkedIn", "cpc", "", "", "{}", "LinkedIn Ads"},
      {"t.co", "cpc", "", "", "{}", "Twitter Ads"},
      {"microsoft", "ppc", "", "", "{}", "Microsoft Ads"},
      {"reddit", "cpc", "", "google.com", "{}", "Other Paid Ads"},
      {"", "weekly_email", "", "", "{}", "Email"},
      {"Newsletter-march", "", "", "blog.example", "{}", "Email"},
      {"", "eMail", "", "", "{}", "Direct"},
      {"", "text", "", "", "{}", "SMS"},
      {"", "notification", "", "", "{}", "Push Notifications"},
      {"", "referral", "", "blog.example", "{}", "Affiliate"},
      {"chatgpt.com", "", "", "", "{}", "AI Assistants"},
      {"", "", "", "claude.ai", "{}", "AI Assistants"},
      {"", "", "", "www.google.com", "{}", "Organic Search"},
      {"Google", "Organic", "", "", "{}", "Organic Search"},
      {"", "", "", "google.de", "{}", "Referral"},
      {"", "", "", "l.facebook.com", "{}", "Organic Social (Facebook)"},
      {"IG", "", "", "", "{}", "Organic Social (Facebook)"},
      {"", "", "", "lnkd.in", "{}", "Organic Social (LinkedIn)"},
      {"", "", "", "t.co", "{}", "Organic Social (Twitter)"},
      {"tiktok", "", "", "", "{}", "Organic Social (Other)"},
      {"", "", "", "youtube.com", "{}", "Organic Social (Other)"},
      {"", "", "", "blog.example", R"({"utm_medium": ""})", "Referral"},
      {"", "banner", "", "blog.example", "{}", "Other"},
      {"", "", "", "localhost", "{}", "Other"},
      {"", "", "", "", R"({"referring_domain": ""})", "Direct"},
  };
  int n = 0;
  for (const auto& c : cases)
    add_event(++n, "page_view", c.properties, c.source, c.medium, c.click_type, c.referring_domain);
  // First listing of this workspace, which makes the grouping whose view is read below.
  auto listed = computed::list(*state_);
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, "live") << listed->front().error.value_or("");
  auto labels = rows("SELECT channel FROM models.default_channel_grouping ORDER BY n");
  // Checked before the loop because the loop indexes both sequences by the same i; a missing row
  // would shift the labels against their cases.
  ASSERT_EQ(labels.size(), std::size(cases));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(labels[i], cases[i].channel) << i << ": " << cases[i].source << " / " << cases[i].medium << " / "
                                           << cases[i].click_type << " / " << cases[i].referring_domain;
  }
}

// The stored row is a grouping without `kind`, which counts as a classifier. Finding one is enough
// to treat the workspace as already set up.
TEST_F(ComputedProperties, AWorkspaceWithPropertiesButNoSettingIsNotSeeded) {
  ASSERT_TRUE(control::save_computed_property(state_->control(), row("p1", "Mine", "mine", grouping("d", "A", "a"))));
  auto listed = computed::list(*state_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "p1");
  // The setting is written even though nothing was made, so deleting "Mine" later does not bring
  // the default grouping in.
  EXPECT_EQ(*control::setting(state_->control(), computed::kSeededSetting), "true");
}

// A workspace whose first property is a formula, made before anything
// listed them, still gets its grouping: no route makes one.
TEST_F(ComputedProperties, AWorkspaceWhoseFirstPropertyIsAFormulaIsStillSeeded) {
  // Unlike the grouping in the test above, a formula does not count as a sign that the workspace
  // already has its grouping.
  ASSERT_TRUE(control::save_computed_property(state_->control(), row("p1", "Mine", "mine", Json{{"kind", "formula"}})));
  auto listed = computed::list(*state_);
  ASSERT_TRUE(listed) << listed.error().chain();
  std::vector<std::string> names;
  for (const auto& p : *listed) names.push_back(p.name);
  // Both rows carry the same second, and their order is not the point here, so the names are
  // sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Default Channel Grouping", "Mine"}));
  EXPECT_EQ(computed::list(*state_)->size(), 2u) << "not made twice";
}

// Before any source is mapped as Events an event-level property says so, as
// its stored problem and as its preview's refusal, in a sentence of its own
// rather than DuckDB's missing table and its guess at another one.
TEST_F(ComputedProperties, WithoutEventsEveryEventPropertySaysWhy) {
  // Event-level formula used for both the stored property and the preview, so the two messages can
  // be compared for the same input.
  const Json formula{{"dimension", "doubled"},
                     {"kind", "formula"},
                     {"propertySource", "events"},
                     {"formula", {{"expression", "price * 2"}}}};
  // The listing comes first so that the default grouping is there with its own stored problem. Its
  // id is used again below, once the events exist.
  auto listed = computed::list(*state_);
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), 1u);
  // Creation succeeds without events and keeps the problem in the row, whereas the preview, which
  // stores nothing, returns the same problem as an error.
  auto made = computed::create(*state_, "Doubled", formula);
  ASSERT_TRUE(made) << made.error().chain();
  auto preview = computed::preview(*state_, formula, 7);
  ASSERT_FALSE(preview);
  // The three problems come from different places: two from stored rows and one from a failed
  // result. They are held as optionals so that a row without an error shows up as a mismatch.
  struct Case {
    const char* what;
    std::optional<std::string> problem;
  } cases[] = {
      {"the Default Channel Grouping", listed->front().error},
      {"a formula", made->error},
      {"a formula's preview", preview.error().chain()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.problem, std::string(computed::kNoEvents)) << c.what;
  EXPECT_EQ(made->status, "attention");

  // Once the events are there the same properties build.
  make_events();
  add_event(1, "purchase", R"({"price": "60"})", "", "", "", "");
  // One recheck covers both kinds, the grouping and the formula, and replaces their "attention"
  // status without either being edited.
  ASSERT_TRUE(computed::revalidate(*state_));
  EXPECT_EQ(stored(made->id)->status, "live");
  EXPECT_EQ(stored(listed->front().id)->status, "live");
  EXPECT_TRUE(computed::preview(*state_, formula, 7));
}

// A model saved under a property's name while the property is being made
// keeps its view: the property takes the next name. The model is saved at
// the moment the property reads the clock, after its name was first seen
// free.
TEST_F(ComputedProperties, AModelSavedMeanwhileKeepsItsViewAndName) {
  make_events();
  add_event(1, "purchase", R"({"price": "60"})", "", "", "", "");
  const Json formula{
      {"dimension", "doubled"}, {"kind", "formula"}, {"propertySource", "events"}, {"formula", {{"expression", "2"}}}};
  // The clock may also be read on other threads, so the hook below acts only on the thread that
  // runs create(). The model then lands inside that call and not at some unrelated moment.
  const auto self = std::this_thread::get_id();
  std::atomic<bool> armed{true};
  std::optional<std::string> model_error;
  // The clock serves as a way into the middle of create(): the first read on this thread saves a
  // model named "Race". exchange(false) disarms the hook before the insert starts, so clock reads
  // made by the insert itself do not enter it again.
  state_->control().set_clock([&] {
    if (std::this_thread::get_id() == self && armed.exchange(false)) {
      auto m = tarvo_engine::models::insert_model_view(*state_, "Race", std::nullopt, "SELECT 'model' AS who",
                                                       tarvo_engine::models::ModelOwner::user(), std::nullopt);
      // The error is kept for later because gtest's ASSERT macros return without a value and
      // cannot be used in a lambda that returns a time.
      if (!m) model_error = m.error().text();
    }
    return std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28));
  });
  auto made = computed::create(*state_, "Race", formula);
  // Without this check the test could pass without any race: if create() never read the clock, no
  // model would have been saved in between.
  ASSERT_FALSE(armed.load()) << "the property read the clock";
  ASSERT_TRUE(made) << made.error().chain();
  ASSERT_EQ(model_error, std::nullopt);
  // "race" was taken between the first look and the save, so the property moves on to the next
  // number, and its view builds under that name.
  EXPECT_EQ(made->view_name, "race_2");
  EXPECT_EQ(made->status, "live");
  // Reading both views shows that neither overwrote the other: the model's still gives its own
  // text, and the property's gives the constant 2.
  EXPECT_EQ(rows("SELECT who FROM models.race"), (std::vector<std::string>{"model"}));
  EXPECT_EQ(rows("SELECT doubled FROM models.race_2"), (std::vector<std::string>{"2"}));
  // The model's name is refused while the property keeps it, and the other way round.
  auto again = tarvo_engine::models::insert_model_view(*state_, "Race 2", std::nullopt, "SELECT 1 AS x",
                                                       tarvo_engine::models::ModelOwner::user(), std::nullopt);
  // "Race 2" would need the view name race_2, which the property holds. A model does not get a
  // numbered name instead; it is refused with a conflict.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), tarvo_engine::studio::StudioError::Kind::Conflict);
}

// The Default Channel Grouping, made at the first listing, takes a view name
// no model or property holds: a model of its name kept its SQL and lost its
// view to the grouping.
TEST_F(ComputedProperties, TheDefaultChannelGroupingLeavesAModelOfItsNameAlone) {
  make_events();
  add_event(1, "purchase", "{}", "google", "organic", "", "");
  // The model must be saved before the first listing, as that listing is when the grouping picks
  // its view name.
  auto model =
      tarvo_engine::models::insert_model_view(*state_, "Default Channel Grouping", std::nullopt, "SELECT 42 AS mine",
                                              tarvo_engine::models::ModelOwner::user(), std::nullopt);
  ASSERT_TRUE(model) << model.error().text();
  auto listed = computed::list(*state_);
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().view_name, "default_channel_grouping_2");
  EXPECT_EQ(listed->front().status, "live");
  // The model's view still gives 42, and the grouping works under its numbered name: google with
  // the medium organic is labelled "Organic Search".
  EXPECT_EQ(rows("SELECT mine FROM models.default_channel_grouping"), (std::vector<std::string>{"42"}));
  EXPECT_EQ(rows("SELECT channel FROM models.default_channel_grouping_2"),
            (std::vector<std::string>{"Organic Search"}));
}

// A property named like the grouping before anything listed them keeps its
// view name; the grouping takes the next, where its row was refused for the
// name and every listing failed.
TEST_F(ComputedProperties, TheDefaultChannelGroupingLeavesAPropertyOfItsNameAlone) {
  // No events are made in this test. Both properties therefore wait for attention, which does not
  // matter here, since a view name is held by the stored row whether or not the view was built.
  const Json formula{
      {"dimension", "two"}, {"kind", "formula"}, {"propertySource", "events"}, {"formula", {{"expression", "2"}}}};
  auto made = computed::create(*state_, "Default Channel Grouping", formula);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(made->view_name, "default_channel_grouping");
  auto listed = computed::list(*state_);
  ASSERT_TRUE(listed) << listed.error().chain();
  std::vector<std::string> views;
  for (const auto& p : *listed) views.push_back(p.view_name);
  std::sort(views.begin(), views.end());
  EXPECT_EQ(views, (std::vector<std::string>{"default_channel_grouping", "default_channel_grouping_2"}));
  // The second listing has to succeed too and must not add a third row.
  EXPECT_EQ(computed::list(*state_)->size(), 2u) << "made once";
}

TEST_F(ComputedProperties, GroupingsAreEditedWithinTheirKind) {
  make_events();
  add_event(1, "page_view", "{}", "news", "", "", "");
  add_event(2, "page_view", "{}", "other", "", "", "");
  // Groupings are stored through save() because create() refuses them. The returned property
  // carries the document as it was stored, and the refusals below compare against that.
  auto made = computed::save(*state_, row("g", "Sources", "sources", grouping("origin", "News", "news")));
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(made->status, "live");
  // An event that matches no channel of a grouping gets NULL in its column, shown as "-" here;
  // "Other" and "Direct" are channels of the default grouping.
  EXPECT_EQ(rows("SELECT coalesce(origin, '-') FROM models.sources ORDER BY n"),
            (std::vector<std::string>{"News", "-"}));

  // One case for each reason to refuse: another kind, a name that is empty once trimmed, and a
  // grouping without channels. A name of nullopt means the name is left as it is.
  struct Case {
    std::optional<std::string> name;
    Json document;
    std::string error;
  } refusals[] = {
      {std::nullopt, Json{{"kind", "formula"}, {"channels", Json::array()}}, "A property keeps its type."},
      {std::string("   "), grouping("origin", "News", "news"), "The property needs a name."},
      {std::nullopt, Json{{"dimension", "x"}}, "missing field `channels`"},
  };
  for (const auto& c : refusals) {
    auto changed = computed::update(*state_, "g", c.name, c.document);
    ASSERT_FALSE(changed) << c.document.dump();
    EXPECT_NE(changed.error().chain().find(c.error), std::string::npos) << changed.error().chain();
    // The refusal has to come before anything is written, so the stored document still equals the
    // one from the first save.
    EXPECT_EQ(stored("g")->config, made->config) << "nothing stored";
  }
  auto unknown = computed::update(*state_, "nobody", std::nullopt, grouping("d", "A", "a"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "No computed property with this id.");

  // Without `kind` the document is a grouping; it is stored as written back.
  set_now("2026-12-28T10:01:00Z");
  // The new name is trimmed, but the view stays `sources`, so SQL that reads it goes on working
  // after a rename.
  auto changed = computed::update(*state_, "g", std::string("  Origins "), grouping("origin", "Other news", "other"));
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(changed->name, "Origins");
  EXPECT_EQ(changed->view_name, "sources");
  // Defaults missing from the given document are written out in the stored one: channels join
  // their groups with "OR", and a condition reads from the event. An absent websiteDomains is not
  // added.
  EXPECT_EQ(changed->config["channels"][0]["groupOperator"], "OR");
  EXPECT_EQ(changed->config["channels"][0]["conditionGroups"][0]["conditions"][0]["propertySource"], "event");
  EXPECT_FALSE(changed->config.contains("websiteDomains"));
  // The same two events now swap roles, which shows that the view was rebuilt: the source "news"
  // no longer matches and "other" does.
  EXPECT_EQ(rows("SELECT coalesce(origin, '-') FROM models.sources ORDER BY n"),
            (std::vector<std::string>{"-", "Other news"}));
}

// The recheck of the Users properties (after each identity run) read every
// row, then wrote each back with its new status: a rename or a removal made
// meanwhile was undone, the removed property back.
TEST_F(ComputedProperties, TheUsersRecheckKeepsChangesMadeWhileItRuns) {
  // Twelve properties give the recheck thread many chances to overlap with a change. Indexes 2, 5,
  // 8 and 11 are removed and the other eight are renamed with a new formula.
  std::vector<std::string> ids;
  auto formula = [](const std::string& dimension, const std::string& expression) {
    return Json{{"kind", "formula"},
                {"dimension", dimension},
                {"propertySource", "user_profile"},
                {"formula", {{"expression", expression}}}};
  };
  for (int i = 0; i < 12; ++i) {
    auto made = computed::create(*state_, fmt::format("w{}", i), formula(fmt::format("w{}", i), "1 + 1"));
    ASSERT_TRUE(made) << made.error().chain();
    ids.push_back(made->id);
  }
  std::atomic<bool> done{false};
  // Rechecks run back to back until `done` is set, so the changes below fall at arbitrary points
  // of a recheck. The flag is atomic because the two threads share it without a lock.
  std::thread rechecks([&] {
    while (!done) EXPECT_TRUE(computed::revalidate_users(*state_));
  });
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 2) {
      EXPECT_TRUE(computed::remove(*state_, ids[i]));
    } else {
      auto changed =
          computed::update(*state_, ids[i], fmt::format("renamed {}", i), formula(fmt::format("w{}", i), "2 + 2"));
      // EXPECT and not ASSERT while the thread runs: a failed ASSERT would return from the test at
      // once, and destroying a std::thread that has not been joined ends the whole program.
      EXPECT_TRUE(changed) << changed.error().chain();
    }
  }
  done = true;
  // The rows are judged after the last recheck has finished, since that one could still write an
  // old row back.
  rechecks.join();
  for (int i = 0; i < 12; ++i) {
    auto p = control::computed_property(state_->control(), ids[i]);
    ASSERT_TRUE(p);
    if (i % 3 == 2) {
      EXPECT_FALSE(*p) << "removed " << i;
      continue;
    }
    // A renamed property must still be there, with both the new name and the new expression; an
    // old row written back would show the "w" name and "1 + 1".
    ASSERT_TRUE(*p) << i;
    EXPECT_EQ((*p)->name, fmt::format("renamed {}", i));
    EXPECT_EQ((*p)->config["formula"]["expression"], "2 + 2");
  }
}

// The unreadable property sits between two good ones in time, so whether the recheck walks from
// newest to oldest or the other way, a good one comes after the failure and must still be built.
TEST_F(ComputedProperties, ARecheckStoresEveryPropertyAndGivesTheFirstError) {
  make_events();
  auto& db = state_->control();
  ASSERT_TRUE(control::save_computed_property(db, row("a", "A", "a_view", grouping("a", "A", "a"))));
  set_now("2026-12-28T10:00:01Z");
  ASSERT_TRUE(control::save_computed_property(db, row("b", "B", "b_view", grouping("b", "B", "b"))));
  // Written past the store's own calls, since saving a grouping without channels through
  // computed::save() or update() is refused.
  exec("UPDATE computed_properties SET config = '{\"dimension\":\"b\"}' WHERE id = 'b'");
  set_now("2026-12-28T10:00:02Z");
  ASSERT_TRUE(control::save_computed_property(db, row("c", "C", "c_view", grouping("c", "C", "c"))));
  set_now("2026-12-28T10:00:10Z");
  // The call reports the failure of "b", yet "a" and "c" have been stored as live by then. An
  // error here does not mean that nothing was done.
  auto checked = computed::revalidate(*state_);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().chain().find("missing field `channels`"), std::string::npos) << checked.error().chain();
  EXPECT_EQ(stored("a")->status, "live");
  EXPECT_EQ(stored("c")->status, "live");
  EXPECT_EQ(stored("b")->status, "attention") << "a document that does not read is not stored again";
  EXPECT_EQ(kind_of("a_view"), "VIEW");
  EXPECT_EQ(kind_of("b_view"), "none");
}

TEST_F(ComputedProperties, FormulasBuildViewsAndPreviewTheNewestEvents) {
  make_events();
  add_event(1, "purchase", R"({"price": "60"})", "", "", "", "");
  add_event(2, "view", R"({"price": "5"})", "", "", "", "");
  add_event(3, "it's", R"({"price": "7"})", "", "", "", "");
  // Builds a formula document; the event name is put in only when given, and without it the
  // formula runs over all events.
  auto formula = [](const std::string& expression, std::optional<std::string> event, std::string level = "events") {
    Json f{{"expression", expression}};
    if (event) f["eventName"] = *event;
    return Json{{"dimension", "doubled"}, {"kind", "formula"}, {"propertySource", level}, {"formula", f}};
  };
  auto made = computed::save(*state_, row("f", "Doubled", "doubled_view", formula("price * 2", std::nullopt)));
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(made->status, "live");
  // The prices are strings in the JSON documents, yet the formula calculates with them as numbers:
  // "60" times 2 reads back as 120.0.
  EXPECT_EQ(rows("SELECT doubled FROM models.doubled_view ORDER BY n"),
            (std::vector<std::string>{"120.0", "10.0", "14.0"}));

  // Preview rows come newest first, so event 3 with price 7 leads. Each row holds the inputs and
  // then the result, all as text: "7" and "14.0".
  auto shown = computed::preview(*state_, formula("price * 2", std::nullopt), 7);
  ASSERT_TRUE(shown) << shown.error().chain();
  EXPECT_EQ(computed::to_json(*shown).dump(),
            R"({"inputs":["price"],"rows":[["7","14.0"],["5","10.0"],["60","120.0"]],"resultType":"number"})");
  // An event name with a quote stays one literal.
  auto quoted = computed::preview(*state_, formula("price * 2", std::string("it's")), 7);
  ASSERT_TRUE(quoted) << quoted.error().chain();
  EXPECT_EQ(quoted->rows.size(), 1u);
  // One day before the newest event holds only the last two.
  EXPECT_EQ(computed::preview(*state_, formula("price", std::nullopt), 0)->rows.size(), 1u);

  // A formula that does not compile is stored for attention; its preview fails.
  auto broken = computed::save(*state_, row("x", "Broken", "broken_view", formula("price *", std::nullopt)));
  ASSERT_TRUE(broken) << broken.error().chain();
  EXPECT_EQ(broken->status, "attention");
  auto failed = computed::preview(*state_, formula("price *", std::nullopt), 7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(*broken->error, failed.error().chain());

  // A user-level formula has nowhere to go before identity has run.
  auto user = computed::save(*state_, row("u", "Spend", "spend", formula("1", std::nullopt, "user_profile")));
  ASSERT_TRUE(user) << user.error().chain();
  EXPECT_EQ(user->status, "attention");
  EXPECT_EQ(user->error, std::string(computed::kNoCustomers));
  EXPECT_TRUE(*computed::remove(*state_, "u"));

  // Kind and level stay.
  auto other_kind = computed::update(*state_, "f", std::nullopt, Json{{"kind", "event_aggregate"}});
  EXPECT_EQ(other_kind.error().message(), "A property keeps its type.");
  auto other_level = computed::update(*state_, "f", std::nullopt, formula("1", std::nullopt, "user_profile"));
  EXPECT_EQ(other_level.error().message(), "A property keeps its level.");
  auto renamed = computed::update(*state_, "f", std::string("Tripled"), formula("price * 3", std::nullopt));
  ASSERT_TRUE(renamed) << renamed.error().chain();
  // The new name "Tripled" changes neither the view doubled_view nor the column `doubled`; only
  // the values change, from 120.0 to 180.0 for the first event.
  EXPECT_EQ(rows("SELECT doubled FROM models.doubled_view ORDER BY n"),
            (std::vector<std::string>{"180.0", "15.0", "21.0"}));
  EXPECT_TRUE(*computed::remove(*state_, "f"));
  EXPECT_EQ(kind_of("doubled_view"), "none");
}

// A model that reads a property's view learns at once that the view changed
// or went, as it does for a model it reads; it stayed "valid" and failed at
// every read.
TEST_F(ComputedProperties, ModelsReadingAPropertysViewFollowItsChanges) {
  make_events();
  add_event(1, "purchase", R"({"age": "40"})", "", "", "", "");
  auto formula = [](const std::string& dimension) {
    return Json{{"dimension", dimension},
                {"kind", "formula"},
                {"propertySource", "events"},
                {"formula", {{"expression", "age * 2"}}}};
  };
  // The property's view has to exist before the model is saved, because the model's SQL reads it.
  // Age 40 gives doubled = 80, which passes the model's filter.
  ASSERT_TRUE(computed::save(*state_, row("f", "Age Doubled", "age_doubled", formula("doubled"))));
  auto reader = tarvo_engine::models::insert_model_view(*state_, "Old people", std::nullopt,
                                                        "SELECT * FROM models.age_doubled WHERE doubled > 60",
                                                        tarvo_engine::models::ModelOwner::user());
  ASSERT_TRUE(reader) << reader.error().text();
  // Loads the model from the store at each call, so it shows a status written by the property
  // calls and not one remembered from the insert.
  auto status = [&] { return control::model(state_->control(), reader->id).value()->status; };
  EXPECT_EQ(status(), "valid");
  // Renaming the dimension renames the view's column, so the model's `doubled` is gone. The
  // property's own update succeeds all the same; it is the model that turns invalid.
  ASSERT_TRUE(computed::update(*state_, "f", std::nullopt, formula("twice")));
  EXPECT_EQ(status(), "invalid");
  // Putting the column back makes the model valid again without saving the model itself.
  ASSERT_TRUE(computed::update(*state_, "f", std::nullopt, formula("doubled")));
  EXPECT_EQ(status(), "valid");
  // Here the whole view goes, not just a column, and the removal is allowed even though a model
  // still reads it.
  ASSERT_TRUE(*computed::remove(*state_, "f"));
  EXPECT_EQ(status(), "invalid");
}

TEST_F(ComputedProperties, CreatedPropertiesTakeTheNextFreeViewName) {
  make_events();
  add_event(1, "purchase", R"({"price": "60"})", "", "", "", "");
  Json doubled{{"dimension", "Doubled Price"},
               {"kind", "formula"},
               {"propertySource", "events"},
               {"formula", {{"expression", "price * 2"}}}};
  // An empty `error` means that any message will do; the document without its formula is checked
  // only for being refused. The grouping is well formed and is refused because of its kind.
  struct Refusal {
    std::string name;
    Json document;
    std::string error;
  } refusals[] = {
      {"   ", doubled, "Model needs a name"},
      {"Channels", grouping("d", "A", "a"), "Only a Formula or an Event aggregate can be made here so far."},
      {"Broken", Json{{"kind", "formula"}, {"dimension", "x"}, {"propertySource", "events"}}, ""},
  };
  for (const auto& r : refusals) {
    auto made = computed::create(*state_, r.name, r.document);
    ASSERT_FALSE(made) << r.name;
    if (!r.error.empty()) {
      EXPECT_EQ(made.error().message(), r.error);
    }
  }
  // A refused document leaves no row, unlike a formula that reads but does not compile, which is
  // stored for attention.
  EXPECT_TRUE(control::computed_properties(state_->control())->empty()) << "nothing stored";

  // A model's slug is passed over too.
  add_model("big_orders_2", "SELECT 1 AS x", {});
  std::vector<std::string> views;
  for (int i = 0; i < 3; ++i) {
    // Moves the clock on by a second per round, so the three rows have distinct times and the last
    // one made is in front of the list.
    set_now(now() + std::chrono::seconds(1));
    auto made = computed::create(*state_, "  Big orders ", doubled);
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(made->name, "Big orders");
    EXPECT_EQ(made->status, "live") << made->error.value_or("");
    views.push_back(made->view_name);
  }
  EXPECT_EQ(views, (std::vector<std::string>{"big_orders", "big_orders_3", "big_orders_4"}));
  auto stored_doc = control::computed_properties(state_->control())->front().config;
  // The dimension "Doubled Price" is stored as doubled_price, the form used as the column name in
  // the view below. The other fields keep their text and order.
  EXPECT_EQ(
      stored_doc.dump(),
      R"({"dimension":"doubled_price","kind":"formula","propertySource":"events","formula":{"expression":"price * 2"}})");
  EXPECT_EQ(rows("SELECT doubled_price FROM models.big_orders"), std::vector<std::string>{"120.0"});
  // None of these signs can be part of a view name, so nothing of the name is left and the
  // fallback "property" is used.
  auto signs = computed::create(*state_, "%%%", doubled);
  ASSERT_TRUE(signs) << signs.error().chain();
  EXPECT_EQ(signs->view_name, "property");
  // Nor does a property take the view of one of qel's own models.
  auto own = computed::create(*state_, "Customers", doubled);
  ASSERT_TRUE(own) << own.error().chain();
  // No stored row or model of this test is called "Customers", so the number comes from the name
  // being reserved.
  EXPECT_EQ(own->view_name, "customers_2");
}

// The aggregate is well formed, so what holds it back is the missing customer list. The stored row
// and the preview give the same reason, and a waiting property can still be removed.
TEST_F(ComputedProperties, AnEventAggregateWaitsForCustomers) {
  Json aggregate{{"dimension", "orders"},
                 {"kind", "event_aggregate"},
                 {"propertySource", "user_profile"},
                 {"eventAggregate", {{"eventName", "purchase"}, {"measure", "count"}}}};
  auto made = computed::save(*state_, row("agg", "Orders", "orders", aggregate));
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(made->status, "attention");
  EXPECT_EQ(made->error, std::string(computed::kNoCustomers));
  auto shown = computed::preview(*state_, aggregate, 7);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(), computed::kNoCustomers);
  EXPECT_TRUE(*computed::remove(*state_, "agg"));
}

TEST_F(ComputedProperties, LiveEventAggregatesFillTheirTableAndPreview) {
  // An aggregate joins three tables: events carry an identifier, customer_identifiers turns it
  // into a vuid, and customer_list holds the customers. Ann has two "buy" events and Bob one,
  // which gives the counts expected below.
  warehouse(
      "CREATE SCHEMA IF NOT EXISTS tarvo; CREATE SCHEMA IF NOT EXISTS identity; "
      "CREATE TABLE tarvo.canonical_events (event_key VARCHAR, source_id VARCHAR, event_name VARCHAR, event_time "
      "TIMESTAMP, value DOUBLE, properties JSON, id_system VARCHAR, \"scope\" VARCHAR, identifier_value VARCHAR); "
      "CREATE TABLE identity.customer_identifiers (id_system VARCHAR, \"scope\" VARCHAR, identifier_value VARCHAR, "
      "vuid VARCHAR); "
      "CREATE TABLE identity.customer_list (vuid VARCHAR, primary_email VARCHAR); "
      "INSERT INTO identity.customer_identifiers VALUES ('email', 'shared', 'ann@x.io', 'ann'), "
      "('email', 'shared', 'bob@x.io', 'bob'); "
      "INSERT INTO identity.customer_list VALUES ('ann', 'ann@x.io'), ('bob', 'bob@x.io'); "
      "INSERT INTO tarvo.canonical_events VALUES "
      "('1', 'shop', 'buy', TIMESTAMP '2026-01-01', 10, '{}', 'email', 'shared', 'ann@x.io'), "
      "('2', 'shop', 'buy', TIMESTAMP '2026-02-01', 5, '{}', 'email', 'shared', 'ann@x.io'), "
      "('3', 'shop', 'buy', TIMESTAMP '2026-03-01', 7, '{}', 'email', 'shared', 'bob@x.io')");
  auto aggregate = [](const std::string& dimension, const std::string& event, const std::string& measure) {
    return Json{{"dimension", dimension},
                {"kind", "event_aggregate"},
                {"propertySource", "user_profile"},
                {"eventAggregate", {{"eventName", event}, {"measure", measure}}}};
  };
  // The customers exist this time, so the check goes further and finds that no event is called
  // "refund". The property is stored with that reason.
  auto none = computed::create(*state_, "Refunds", aggregate("refunds", "refund", "count"));
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(none->status, "attention");
  EXPECT_EQ(none->error, "Event \"refund\" has no data from the chosen sources.");
  // The call succeeds and holds nullopt: having no live aggregate is a normal state, not an error.
  EXPECT_EQ(*computed::customer_columns(*state_), std::nullopt) << "no live aggregate";

  auto buys = computed::create(*state_, "Buys", aggregate("buys", "buy", "count"));
  ASSERT_TRUE(buys) << buys.error().chain();
  EXPECT_EQ(buys->status, "live") << buys->error.value_or("");
  // All live aggregates share this table, one column per dimension and one row per customer here.
  // The column is named by the dimension "buys", not by the property "Buys".
  EXPECT_EQ(rows("SELECT vuid, buys FROM identity.event_aggregates ORDER BY vuid"),
            (std::vector<std::string>{"ann|2", "bob|1"}));
  auto columns = computed::customer_columns(*state_);
  // Two layers are checked: the call worked, and it has columns to give now that one aggregate is
  // live.
  ASSERT_TRUE(columns && *columns);
  EXPECT_NE((*columns)->first.find("\"buys\""), std::string::npos);

  auto counted = computed::preview(*state_, aggregate("buys", "buy", "count"), 7);
  ASSERT_TRUE(counted) << counted.error().chain();
  // The inputs of an aggregate's preview are the customer's id and email, followed by the value as
  // text, with the larger count first.
  EXPECT_EQ(computed::to_json(*counted).dump(),
            R"({"inputs":["vuid","primary_email"],"rows":[["ann","ann@x.io","2"],["bob","bob@x.io","1"]],)"
            R"("resultType":"number"})");
  auto first = computed::preview(*state_, aggregate("first_buy", "buy", "first_time"), 7);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->result_type, "date");
  EXPECT_EQ(first->rows.size(), 2u);
  // Customers are ordered by the value here as well, latest first: Bob's first buy on 1 March
  // comes before Ann's on 1 January, so row 0 is Bob's.
  EXPECT_EQ(first->rows[0][2], "2026-03-01 00:00:00");

  // The live aggregate is a property a user-level formula can read, once.
  auto user_level = computed::level_properties(*state_, "user_profile");
  ASSERT_TRUE(user_level) << user_level.error().chain();
  EXPECT_EQ(user_level->front(), "vuid");
  // Counted rather than just looked up, so that a property offered twice would show. "refunds" is
  // stored but waits for attention, so a formula cannot read it.
  EXPECT_EQ(std::count(user_level->begin(), user_level->end(), "buys"), 1);
  EXPECT_EQ(std::count(user_level->begin(), user_level->end(), "refunds"), 0) << "not live";
  auto event_level = computed::level_properties(*state_, "events");
  ASSERT_TRUE(event_level) << event_level.error().chain();
  EXPECT_EQ(event_level->front(), "event_name");
  EXPECT_EQ(event_level->size(), 12u + 0u) << "no catalog properties here";

  // Once the customer list is gone the aggregates wait again, and the table goes.
  warehouse("DROP TABLE identity.customer_list");
  ASSERT_TRUE(computed::revalidate_users(*state_));
  auto again = control::computed_property(state_->control(), buys->id);
  EXPECT_EQ((*again)->status, "attention");
  EXPECT_EQ((*again)->error, std::string(computed::kNoCustomers));
  EXPECT_EQ(rows("SELECT count(*) FROM duckdb_tables() WHERE schema_name = 'identity' AND table_name = "
                 "'event_aggregates'"),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(*computed::remove(*state_, buys->id));
}

}  // namespace
