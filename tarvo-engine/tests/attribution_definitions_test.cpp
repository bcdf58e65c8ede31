// The attribution documents: reading (keyed and array forms, the reader's
// exact messages), writing, the checks in their order, the semantic key of a
// conversion and the evidence type an event's name gives.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "engine/attribution/definitions.hpp"

namespace {

namespace defs = tarvo_engine::attribution::definitions;
using Json = nlohmann::ordered_json;

constexpr const char* kSource = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kOther = "11111111-2222-4333-8444-555555555555";

Json conversion() {
  return Json{{"definition_id", "orders"},        {"source_id", kSource},        {"event_name", "Order Completed"},
              {"value_source", "event_property"}, {"value_property", "revenue"}, {"occurrence_scope", "all"}};
}

Json model() {
  return Json{{"conversions", Json::array({conversion()})},
              {"allocation_method", "linear"},
              {"lookback_days", 30},
              {"direct_policy", "include_all"},
              {"eligible_evidence_types", Json::array({"visit", "click"})},
              {"reporting_timezone", "UTC"},
              {"time_decay_half_life_days", 7},
              {"reported_credit_share", 0}};
}

std::string read_error(const std::string& text) {
  auto node = decode::read_json(text);
  EXPECT_TRUE(node) << text;
  if (!node) return "";
  auto read = defs::read_model(*node);
  return read ? "read" : read.error();
}

std::string checked(const Json& doc) {
  auto read = defs::read_model(doc);
  if (!read) return "read: " + read.error();
  auto ok = read->check();
  return ok ? "ok" : ok.error();
}

TEST(AttributionModelDefinition, ReadsBothFormsAndNamesTheFaultExactly) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"Conversions":[]})",
       "unknown field `Conversions`, expected one of `conversions`, `allocation_method`, `lookback_days`, "
       "`direct_policy`, `channel_treatment`, `eligible_evidence_types`, `reporting_timezone`, "
       "`time_decay_half_life_days`, `reported_credit_share`"},
      {[] {
         Json m = model();
         m.erase("reported_credit_share");
         return m.dump();
       }(),
       "missing field `reported_credit_share`"},
      {R"([[], "linear", 30])", "invalid length 5, expected struct ModelDefinition with 9 elements"},
      {R"([[["a"]], "linear", 30])", "invalid length 1, expected struct Conversion with 6 elements"},
      {R"([[], "linear", 30, null, null, ["visit"], "UTC", 1, 0, 1])",
       "invalid length 10, expected fewer elements in array"},
      {[] {
         Json m = model();
         m["conversions"][0]["extra"] = 1;
         return m.dump();
       }(),
       "unknown field `extra`, expected one of `definition_id`, `source_id`, `event_name`, `value_source`, "
       "`value_property`, `occurrence_scope`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
  // 30.0 is no whole number of days: a reading error, not the check's.
  Json m = model();
  m["lookback_days"] = 30.0;
  EXPECT_TRUE(checked(m).starts_with("read: invalid type: floating point `30.0`")) << checked(m);
  // A null policy reads as absent, and the array form defaults both optional values.
  m = model();
  m["direct_policy"] = nullptr;
  m["channel_treatment"] = Json::object();
  EXPECT_EQ(checked(m), "ok");
  EXPECT_EQ(read_error(fmt::format(R"([[{}], "linear", 30, "include_all", null, ["visit"], "UTC", 1, 0])",
                                   conversion().dump())),
            "read");
}

TEST(AttributionModelDefinition, WritesKeysInOrderWithFloatingPointFractions) {
  auto read = defs::read_model(model());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(defs::write(*read).dump(),
            std::string(R"({"conversions":[{"definition_id":"orders","source_id":")") + kSource +
                R"(","event_name":"Order Completed","value_source":"event_property","value_property":"revenue",)"
                R"("occurrence_scope":"all"}],"allocation_method":"linear","lookback_days":30,)"
                R"("direct_policy":"include_all","eligible_evidence_types":["visit","click"],)"
                R"("reporting_timezone":"UTC","time_decay_half_life_days":7.0,"reported_credit_share":0.0})");
  // What was written reads back the same.
  auto again = defs::read_model(defs::write(*read));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST(AttributionModelDefinition, ChecksItsRulesInOrder) {
  auto with = [](auto change) {
    Json m = model();
    change(m);
    return m;
  };
  struct Case {
    const char* what;
    Json doc;
    std::string expected;
  } cases[] = {
      {"valid", model(), "ok"},
      {"no conversion, all else wrong too", with([](Json& m) {
         m["conversions"] = Json::array();
         m["allocation_method"] = "x";
         m["lookback_days"] = 0;
       }),
       "Add at least one conversion"},
      {"blank id", with([](Json& m) { m["conversions"][0]["definition_id"] = " \u00a0"; }),
       "A conversion definition ID is required"},
      {"source in braces", with([](Json& m) { m["conversions"][0]["source_id"] = std::string("{") + kSource + "}"; }),
       "Select an available source event"},
      {"upper-case source",
       with([](Json& m) { m["conversions"][0]["source_id"] = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"; }), "ok"},
      {"blank event", with([](Json& m) { m["conversions"][0]["event_name"] = ""; }), "A conversion event is required"},
      {"value source with a blank", with([](Json& m) { m["conversions"][0]["value_source"] = "event_property "; }),
       "Value from must be one of event_property, customer_property, event_count"},
      {"scope", with([](Json& m) { m["conversions"][0]["occurrence_scope"] = "All"; }),
       "Conversions must be one of all, first, repeat"},
      {"count with a property", with([](Json& m) { m["conversions"][0]["value_source"] = "event_count"; }),
       "Event counts must not have a value property"},
      {"count with a blank property", with([](Json& m) {
         m["conversions"][0]["value_source"] = "event_count";
         m["conversions"][0]["value_property"] = "  ";
       }),
       "ok"},
      {"value without property", with([](Json& m) { m["conversions"][0]["value_property"] = ""; }),
       "Choose a conversion value property"},
      {"nested property", with([](Json& m) { m["conversions"][0]["value_property"] = "order.total"; }), "ok"},
      {"a path of dots", with([](Json& m) { m["conversions"][0]["value_property"] = "../.."; }),
       "The value property ../.. needs a name between each pair of dots and at either end"},
      {"a leading dot", with([](Json& m) { m["conversions"][0]["value_property"] = ".price"; }),
       "The value property .price needs a name between each pair of dots and at either end"},
      {"a trailing dot", with([](Json& m) { m["conversions"][0]["value_property"] = "price."; }),
       "The value property price. needs a name between each pair of dots and at either end"},
      {"a NUL in the event", with([](Json& m) { m["conversions"][0]["event_name"] = std::string("a\0b", 3); }),
       "A conversion cannot hold a NUL character"},
      {"a NUL in the property", with([](Json& m) { m["conversions"][0]["value_property"] = std::string("a\0b", 3); }),
       "A conversion cannot hold a NUL character"},
      {"Linear", with([](Json& m) { m["allocation_method"] = "Linear"; }),
       "Attribution method must be one of first_touch, last_touch, linear, u_shaped, time_decay, participation"},
      {"lookback 0", with([](Json& m) { m["lookback_days"] = 0; }), "Lookback window must be between 1 and 365 days"},
      {"lookback 366", with([](Json& m) { m["lookback_days"] = 366; }),
       "Lookback window must be between 1 and 365 days"},
      {"lookback -5", with([](Json& m) { m["lookback_days"] = -5; }), "Lookback window must be between 1 and 365 days"},
      {"lookback 365", with([](Json& m) { m["lookback_days"] = 365; }), "ok"},
      {"policy in capitals", with([](Json& m) { m["direct_policy"] = "Include_all"; }),
       "Direct policy must be one of ignore_when_non_direct, include_all, exclude_all"},
      {"both policy and treatment", with([](Json& m) {
         m["channel_treatment"] = {{"__other__", "fallback"}};
       }),
       "Set how each channel is treated"},
      {"neither", with([](Json& m) { m.erase("direct_policy"); }), "Set how each channel is treated"},
      {"other only", with([](Json& m) {
         m.erase("direct_policy");
         m["channel_treatment"] = {{"__other__", "fallback"}};
       }),
       "ok"},
      {"other's value is checked", with([](Json& m) {
         m.erase("direct_policy");
         m["channel_treatment"] = {{"__other__", "maybe"}};
       }),
       "Channel credit must be one of include, fallback, exclude"},
      {"64-character key", with([](Json& m) {
         m.erase("direct_policy");
         m["channel_treatment"] = {{std::string(64, 'a'), "include"}};
       }),
       "ok"},
      {"65-character key", with([](Json& m) {
         m.erase("direct_policy");
         m["channel_treatment"] = {{std::string(65, 'a'), "include"}};
       }),
       std::string(65, 'a') + " is not a channel key"},
      {"key from a digit", with([](Json& m) {
         m.erase("direct_policy");
         m["channel_treatment"] = {{"1paid", "include"}};
       }),
       "1paid is not a channel key"},
      {"no evidence", with([](Json& m) { m["eligible_evidence_types"] = Json::array(); }),
       "Choose at least one evidence type"},
      {"unknown evidence", with([](Json& m) {
         m["eligible_evidence_types"] = {"visit", "email"};
       }),
       "Evidence type must be one of visit, click, non_click, self_report"},
      {"blank zone", with([](Json& m) { m["reporting_timezone"] = " "; }), "A reporting time zone is required"},
      {"half-life 0", with([](Json& m) { m["time_decay_half_life_days"] = 0; }),
       "Decay half-life must be more than 0 and at most 365 days"},
      {"half-life 365.0001", with([](Json& m) { m["time_decay_half_life_days"] = 365.0001; }),
       "Decay half-life must be more than 0 and at most 365 days"},
      {"half-life 0.5", with([](Json& m) { m["time_decay_half_life_days"] = 0.5; }), "ok"},
      {"share 1.01", with([](Json& m) { m["reported_credit_share"] = 1.01; }),
       "Self-reported credit share must be between 0 and 100%"},
      {"share -0.01", with([](Json& m) { m["reported_credit_share"] = -0.01; }),
       "Self-reported credit share must be between 0 and 100%"},
      {"same definition id", with([](Json& m) {
         Json second = conversion();
         second["event_name"] = "Signup";
         m["conversions"].push_back(second);
       }),
       "Conversion definition IDs must be unique"},
      {"same conversion", with([](Json& m) {
         Json second = conversion();
         second["definition_id"] = "orders-2";
         m["conversions"].push_back(second);
       }),
       "Conversions must be unique by source, event, value mapping, and occurrence scope"},
      {"evidence twice", with([](Json& m) {
         m["eligible_evidence_types"] = {"visit", "visit"};
       }),
       "Eligible evidence types must be unique"},
      {"share 0.25 without self_report", with([](Json& m) { m["reported_credit_share"] = 0.25; }),
       "Self-reported credit requires self-reported evidence"},
      {"participation with a share", with([](Json& m) {
         m["allocation_method"] = "participation";
         m["reported_credit_share"] = 0.25;
         m["eligible_evidence_types"] = {"visit", "self_report"};
       }),
       "Participation does not use a reported credit split"},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(c.doc), c.expected) << c.what;
}

TEST(AttributionModelDefinition, SemanticKeyIsOneCompactJsonArray) {
  defs::Conversion c{.definition_id = "x",
                     .source_id = kSource,
                     .event_name = R"(Order "Completed")",
                     .value_source = "event_count",
                     .value_property = "",
                     .occurrence_scope = "all"};
  EXPECT_EQ(c.semantic_key(), std::string(R"([")") + kSource + R"(","Order \"Completed\"","event_count","","all"])");
  auto parsed = Json::parse(c.semantic_key());
  EXPECT_EQ(parsed.size(), 5U);
}

TEST(AttributionModelDefinition, InfersEvidenceTypesFromNames) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"Survey Click", "self_report"},
      {"Self-Reported Channel", "self_report"},
      {"selfreport", "self_report"},
      {"Self report", "self_report"},
      {"Selfie Reported", "visit"},
      {"Ad Tapped", "click"},
      {"Email Opened", "non_click"},
      {"Consent Given", "non_click"},
      {"Video Viewed", "visit"},
      {"Page View", "visit"},
      {"QUESTIONNAIRE Done", "self_report"},
      {"Self\u00e9report", "self_report"},
  };
  for (const auto& c : cases) EXPECT_EQ(defs::inferred_evidence_type(c.name), c.type) << c.name;
}

Json settings() {
  return Json{{"participating_source_ids", Json::array({kSource})},
              {"enabled", true},
              {"excluded_touchpoint_events", Json::array()},
              {"enabled_evidence_fields", Json::array()},
              {"event_evidence_types", Json::array()},
              {"event_model_bindings", Json::array()}};
}

std::string settings_checked(const Json& doc) {
  auto read = defs::read_settings(doc);
  if (!read) return "read: " + read.error();
  auto ok = read->check();
  return ok ? "ok" : ok.error();
}

TEST(AttributionSettingsDefinition, ReadsAndChecksInOrder) {
  auto with = [](auto change) {
    Json s = settings();
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    Json doc;
    std::string expected;
  } cases[] = {
      {"valid", settings(), "ok"},
      {"nothing takes part", with([](Json& s) { s["participating_source_ids"] = Json::array(); }), "ok"},
      {"no bindings key", with([](Json& s) { s.erase("event_model_bindings"); }), "ok"},
      {"null bindings", with([](Json& s) { s["event_model_bindings"] = nullptr; }),
       "read: invalid type: null, expected a sequence"},
      {"enabled as text", with([](Json& s) { s["enabled"] = "true"; }),
       "read: invalid type: string \"true\", expected a boolean"},
      {"unknown key of a binding", with([](Json& s) {
         s["event_model_bindings"] = Json::array({{{"source_id", kSource}, {"model", "x"}}});
       }),
       "read: unknown field `model`, expected `source_id` or `model_id`"},
      {"array form too short",
       with([](Json& s) { s["excluded_touchpoint_events"] = Json::array({Json::array({kSource})}); }),
       "read: invalid length 1, expected struct SourceEvent with 2 elements"},
      {"model id form before a blank event", with([](Json& s) {
         s["excluded_touchpoint_events"] = Json::array({{{"source_id", kSource}, {"event_name", ""}}});
         s["event_model_bindings"] = Json::array({{{"source_id", kSource}, {"model_id", "m1"}}});
       }),
       "m1 is not a source id"},
      {"blank excluded event", with([](Json& s) {
         s["excluded_touchpoint_events"] = Json::array({{{"source_id", kSource}, {"event_name", " "}}});
       }),
       "An excluded event is required"},
      {"blank evidence field", with([](Json& s) {
         s["enabled_evidence_fields"] = Json::array({{{"source_id", kSource}, {"property_paths", {"utm", "  "}}}});
       }),
       "A campaign evidence field is required"},
      {"empty evidence fields", with([](Json& s) {
         s["enabled_evidence_fields"] = Json::array({{{"source_id", kSource}, {"property_paths", Json::array()}}});
       }),
       "ok"},
      {"Click", with([](Json& s) {
         s["event_evidence_types"] =
             Json::array({{{"source_id", kSource}, {"event_name", "Ad Tapped"}, {"evidence_type", "Click"}}});
       }),
       "Interaction type must be one of visit, click, non_click, self_report"},
      {"source twice", with([](Json& s) {
         s["participating_source_ids"] = {kSource, kSource};
       }),
       "participating_source_ids must be unique"},
      {"one event typed twice", with([](Json& s) {
         s["event_evidence_types"] =
             Json::array({{{"source_id", kSource}, {"event_name", "Ad"}, {"evidence_type", "click"}},
                          {{"source_id", kSource}, {"event_name", "Ad"}, {"evidence_type", "visit"}}});
       }),
       "event_evidence_types must be unique"},
      {"one model bound twice", with([](Json& s) {
         s["participating_source_ids"] = {kSource, kOther};
         s["event_model_bindings"] = Json::array(
             {{{"source_id", kSource}, {"model_id", kOther}}, {{"source_id", kOther}, {"model_id", kOther}}});
       }),
       "event_model_bindings must be unique"},
      {"evidence outside", with([](Json& s) {
         s["participating_source_ids"] = Json::array();
         s["event_evidence_types"] =
             Json::array({{{"source_id", kSource}, {"event_name", "Ad"}, {"evidence_type", "click"}}});
       }),
       "Evidence settings and Event models must reference participating sources"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_checked(c.doc), c.expected) << c.what;
}

TEST(AttributionSettingsDefinition, WritesEveryKey) {
  Json s = settings();
  s.erase("event_model_bindings");
  auto read = defs::read_settings(s);
  ASSERT_TRUE(read);
  EXPECT_EQ(defs::write(*read).dump(), settings().dump());
}

}  // namespace
