// The attribution configuration: channel keys and the channels a grouping
// offers, the groupings in name order, session settings normalised before
// they are stored, evidence types filled in from the event catalogue, and
// the events suggested for exclusion.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical/shape.hpp"
#include "decode/json_reader.hpp"
#include "engine/attribution/configuration.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/settings.hpp"
#include "model/grouping/config.hpp"
#include "model_tables_support.hpp"

namespace {

namespace attribution = tarvo_engine::attribution;
namespace control = tarvo_engine::control;
using Json = nlohmann::ordered_json;

constexpr const char* kShop = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(AttributionChannels, KeysAreBucketsOfTheChannelIds) {
  EXPECT_EQ(attribution::channel_key("Paid Search/EU"), "bucket_Paid_Search_EU");
  EXPECT_EQ(attribution::channel_key("default-ch-6"), "bucket_default-ch-6");
  EXPECT_EQ(attribution::channel_key("caf\u00e9"), "bucket_caf_");
  EXPECT_EQ(attribution::channel_key(std::string(100, 'a')).size(), 64U);
}

TEST(AttributionChannels, TheDirectChannelIsNamedOrTheOnlyOneCalledDirect) {
  auto channels_of = [](const std::string& json) {
    auto config = tarvo_model::grouping::read(json);
    EXPECT_TRUE(config) << json;
    std::vector<std::string> out;
    if (!config) return out;
    for (const auto& c : attribution::channels(*config)) out.push_back(c.key + "|" + c.label + "|" + c.role);
    return out;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(channels_of(R"({"channels": [{"id": "a", "name": "Direct"}, {"id": "b", "name": " direct "}]})"),
            (Lines{"bucket_a|Direct|standard", "bucket_b|direct|standard"}));
  EXPECT_EQ(channels_of(R"({"channels": [{"id": "a", "name": "DIRECT "}, {"id": "b", "name": "Paid"}],
                           "unmatchedChannel": {"enabled": true, "label": " Other "}})"),
            (Lines{"bucket_a|DIRECT|direct", "bucket_b|Paid|standard", "__other__|Other|standard"}));
  EXPECT_EQ(channels_of(R"({"channels": [{"id": "a", "name": "Direct"}, {"id": "b", "name": "Paid"}],
                           "directChannelId": "b", "unmatchedChannel": {"enabled": false, "label": "Other"}})"),
            (Lines{"bucket_a|Direct|standard", "bucket_b|Paid|direct"}));
}

class AttributionConfiguration : public test::StoredModels<test::ApiFixture> {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start_engine();
    ASSERT_TRUE(tarvo_engine::control::sources::insert_source(state_->control(), kShop, "Shop", "shop", Json::object(),
                                                              std::nullopt));
  }

  void grouping(const std::string& id, const std::string& name, const Json& config) {
    ASSERT_TRUE(control::save_computed_property(state_->control(), {.id = id,
                                                                    .name = name,
                                                                    .view_name = id,
                                                                    .config = config,
                                                                    .status = "live",
                                                                    .created_at = "2026-01-01T00:00:00Z",
                                                                    .updated_at = "2026-01-01T00:00:00Z"}));
  }

  void events(const std::vector<std::pair<std::string, std::string>>& rows) {
    warehouse("CREATE SCHEMA IF NOT EXISTS tarvo");
    warehouse(fmt::format("CREATE TABLE IF NOT EXISTS tarvo.canonical_events ({})",
                          tarvo_canonical::events::shape::columns("JSON")));
    warehouse("CREATE TABLE IF NOT EXISTS tarvo.canonical_event_producers (model_id VARCHAR, built_at TIMESTAMP)");
    warehouse("INSERT INTO tarvo.canonical_event_producers VALUES ('events', now())");
    int key = 0;
    for (const auto& [name, at] : rows) {
      warehouse(fmt::format(
          "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, marketing) VALUES "
          "('k{}', {}, {}, TIMESTAMP {}, {})",
          ++key, sqltext::literal(kShop), sqltext::literal(name), sqltext::literal(at),
          name == "Ad Clicked" ? "{'utm_source': 'google'}" : "NULL"));
    }
  }
};

TEST_F(AttributionConfiguration, GroupingsAreChannelClassifiersOfEventsByName) {
  Json channel{{"channels", {{{"id", "x"}, {"name", "X"}}}}};
  grouping("g1", "delta", channel);
  grouping("g2", "Beta", channel);
  grouping("g3", "alpha", channel);
  grouping("g4", "by device", Json{{"dimension", "device"}, {"channels", Json::array()}});
  grouping("g5", "a formula", Json{{"kind", "formula"}, {"channels", Json::array()}});
  grouping("g6", "of users", Json{{"propertySource", "user_profile"}, {"channels", Json::array()}});
  grouping("g7", "broken", Json{{"channels", "no"}});
  auto listed = attribution::groupings(*state_);
  ASSERT_TRUE(listed) << listed.error().chain();
  std::vector<std::string> names;
  for (const auto& g : *listed) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "delta"}));
}

// Names are ordered by their small letters beyond ASCII too: an accented
// capital sorts as its small letter does.
TEST_F(AttributionConfiguration, GroupingsAreOrderedByTheirNamesInSmallLetters) {
  Json channel{{"channels", {{{"id", "x"}, {"name", "X"}}}}};
  grouping("g1", "\u00c9v\u00e9nements", channel);
  grouping("g2", "\u00e9tude", channel);
  grouping("g3", "Z\u00e8bre", channel);
  auto listed = attribution::groupings(*state_);
  ASSERT_TRUE(listed) << listed.error().chain();
  std::vector<std::string> names;
  for (const auto& g : *listed) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z\u00e8bre", "\u00e9tude", "\u00c9v\u00e9nements"}));
}

TEST_F(AttributionConfiguration, SessionSettingsAreTrimmedAndOncePerName) {
  auto before = attribution::sessions(*state_);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (attribution::SessionSettings{0, 30, {}}));
  auto saved = attribution::save_sessions(*state_, 45, {" Signup", "signup ", "", "Page View"});
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(*saved, (attribution::SessionSettings{1, 45, {"Signup", "Page View"}}));
  for (std::int64_t gap : {0, 1441}) {
    auto refused = attribution::save_sessions(*state_, gap, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              gap == 0 ? "Number must be greater than or equal to 1" : "Number must be less than or equal to 1440");
  }
}

TEST_F(AttributionConfiguration, SettingsFillInTheTypesOfCataloguedEvents) {
  events({{"Order Completed", "2026-03-10 12:00:00"}, {"Email Opened", "2026-03-10 12:00:00"}});
  Json settings{{"participating_source_ids", {kShop}},
                {"enabled", true},
                {"excluded_touchpoint_events", Json::array()},
                {"enabled_evidence_fields", Json::array()},
                {"event_evidence_types", Json::array()}};
  auto node = decode::read_json(settings.dump());
  ASSERT_TRUE(node);
  auto first = attribution::save_settings(*state_, std::nullopt, *node);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->definition["event_evidence_types"],
            (Json{{{"source_id", kShop}, {"event_name", "Email Opened"}, {"evidence_type", "non_click"}},
                  {{"source_id", kShop}, {"event_name", "Order Completed"}, {"evidence_type", "visit"}}}));
  // Saving the stored document again appends nothing.
  auto again_node = decode::read_json(first->definition.dump());
  ASSERT_TRUE(again_node);
  auto second = attribution::save_settings(*state_, first->id, *again_node);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->definition, first->definition);
  // A source that is not connected is refused.
  settings["participating_source_ids"] = {"11111111-2222-4333-8444-555555555555"};
  auto unknown = decode::read_json(settings.dump());
  auto refused = attribution::save_settings(*state_, second->id, *unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Source ID 11111111-2222-4333-8444-555555555555 is not connected.");
}

// A catalogued event whose name holds a NUL is given no interaction type:
// typed, it was saved, and then every statement and every save of the
// settings as read failed on it.
TEST_F(AttributionConfiguration, AnEventNamedWithANulIsGivenNoType) {
  events({{"Order Completed", "2026-03-10 12:00:00"}});
  warehouse(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time) VALUES ('k9', {}, 'Bad' || "
      "chr(0) || 'Name', TIMESTAMP '2026-03-10 12:00:00')",
      sqltext::literal(kShop)));
  Json settings{{"participating_source_ids", {kShop}},
                {"enabled", true},
                {"excluded_touchpoint_events", Json::array()},
                {"enabled_evidence_fields", Json::array()},
                {"event_evidence_types", Json::array()}};
  auto node = decode::read_json(settings.dump());
  ASSERT_TRUE(node);
  auto first = attribution::save_settings(*state_, std::nullopt, *node);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->definition["event_evidence_types"],
            (Json{{{"source_id", kShop}, {"event_name", "Order Completed"}, {"evidence_type", "visit"}}}));
  // The settings as read save again.
  auto again_node = decode::read_json(first->definition.dump());
  ASSERT_TRUE(again_node);
  auto second = attribution::save_settings(*state_, first->id, *again_node);
  ASSERT_TRUE(second) << second.error().chain();
}

// A removed source leaves the settings as they are shown and run, so what
// is shown saves again; it was answered "Source ID … is not connected."
TEST_F(AttributionConfiguration, ARemovedSourceLeavesTheSettingsAsShown) {
  constexpr const char* kAds = "1b2c3d4e-5f60-4b7c-8d9e-0f1a2b3c4d5e";
  ASSERT_TRUE(control::sources::insert_source(state_->control(), kAds, "Ads", "ads", Json::object(), std::nullopt));
  Json settings{
      {"participating_source_ids", {kShop, kAds}},
      {"enabled", true},
      {"excluded_touchpoint_events",
       {{{"source_id", kAds}, {"event_name", "Ad Viewed"}}, {{"source_id", kShop}, {"event_name", "Visit"}}}},
      {"enabled_evidence_fields", {{{"source_id", kAds}, {"property_paths", {"utm_source"}}}}},
      {"event_evidence_types", {{{"source_id", kAds}, {"event_name", "Ad Clicked"}, {"evidence_type", "click"}}}}};
  auto node = decode::read_json(settings.dump());
  ASSERT_TRUE(node);
  auto saved = attribution::save_settings(*state_, std::nullopt, *node);
  ASSERT_TRUE(saved) << saved.error().chain();
  ASSERT_TRUE(control::sources::delete_source(state_->control(), kAds));

  auto shown = attribution::settings(*state_);
  ASSERT_TRUE(shown) << shown.error().chain();
  const auto written = attribution::definitions::write(shown->definition);
  EXPECT_EQ(written["participating_source_ids"], Json::array({kShop}));
  EXPECT_EQ(written["excluded_touchpoint_events"], (Json{{{"source_id", kShop}, {"event_name", "Visit"}}}));
  EXPECT_EQ(written["enabled_evidence_fields"], Json::array());
  EXPECT_EQ(written["event_evidence_types"], Json::array());
  auto again = decode::read_json(written.dump());
  ASSERT_TRUE(again);
  auto resaved = attribution::save_settings(*state_, saved->id, *again);
  EXPECT_TRUE(resaved) << resaved.error().chain();
}

TEST_F(AttributionConfiguration, SuggestedExclusionsLookAtTheSourcesNewestMonth) {
  auto none = attribution::suggested_exclusions(*state_, kShop);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_TRUE(none->empty());
  // A year old, and the 30 days before the newest event still count.
  events({{"Ad Clicked", "2025-03-10 12:00:00"},
          {"Order Completed", "2025-03-01 12:00:00"},
          {"Invoice Paid", "2025-01-01 12:00:00"},
          {"Invoice Paid", "2025-03-09 12:00:00"}});
  auto found = attribution::suggested_exclusions(*state_, kShop);
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, (std::vector<std::string>{"Invoice Paid", "Order Completed"}));
}

TEST_F(AttributionConfiguration, TheReportingZoneIsTheSettingElseTheMachines) {
  auto zone = attribution::reporting_timezone(*state_);
  ASSERT_TRUE(zone);
  EXPECT_FALSE(zone->empty());
  ASSERT_TRUE(control::set_setting(state_->control(), "time_zone", "America/New_York"));
  EXPECT_EQ(*attribution::reporting_timezone(*state_), "America/New_York");
}

}  // namespace
