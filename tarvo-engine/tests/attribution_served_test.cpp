// Attribution through the served engine over a shop's canonical events:
// settings, models, journeys and a comparison, then the requests it refuses,
// each with its sentence and nothing stored.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical/shape.hpp"
#include "duck/duck.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/sources.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "model_tables_support.hpp"
#include "served_fixture.hpp"
#include "sqltext/quote.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kShop = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class AttributionServed : public test::StoredModels<test::ServedFixture> {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start_engine();
    ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "time_zone", "UTC"));
    ASSERT_TRUE(tarvo_engine::control::sources::insert_source(state_->control(), kShop, "Shop", "shop", Json::object(),
                                                              std::nullopt));
    seed();
    serve();
  }

  void seed() {
    warehouse("CREATE SCHEMA IF NOT EXISTS tarvo");
    warehouse(fmt::format("CREATE TABLE tarvo.canonical_events ({})", tarvo_canonical::events::shape::columns("JSON")));
    warehouse("CREATE TABLE tarvo.canonical_event_producers (model_id VARCHAR, built_at TIMESTAMP)");
    warehouse("INSERT INTO tarvo.canonical_event_producers VALUES ('events', TIMESTAMP '2026-03-12 00:00:00')");
    struct Row {
      const char* key;
      const char* user;
      const char* name;
      const char* at;
      const char* value;
    } rows[] = {
        {"p1", "u1", "Page Viewed", "2026-03-10 08:00:00", "NULL"},
        {"p2", "u1", "Page Viewed", "2026-03-10 10:00:00", "NULL"},
        {"p3", "u1", "Page Viewed", "2026-03-10 12:00:00", "NULL"},
        {"o1", "u1", "Order Completed", "2026-03-10 12:30:00", "90"},
        {"o2", "u2", "Order Completed", "2026-03-11 09:00:00", "50"},
    };
    for (const auto& r : rows) {
      warehouse(fmt::format(
          "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, source_value, "
          "source_currency, properties, is_deleted) VALUES ({}, {}, {}, TIMESTAMP {}, {}, {}, 'usd', '{{}}', false)",
          sqltext::literal(r.key), sqltext::literal(kShop), sqltext::literal(r.name), sqltext::literal(r.at),
          sqltext::literal(r.user), r.value));
    }
  }

  using StoredModels::ok;
  Json ok(std::string_view method, const std::string& target, const Json& body = nullptr, unsigned status = 200) {
    auto r = call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    return r.status == status && !r.body.empty() ? Json::parse(r.body) : Json();
  }

  Json settings() {
    return Json{{"participating_source_ids", {kShop}},
                {"enabled", true},
                {"excluded_touchpoint_events", {{{"source_id", kShop}, {"event_name", "Order Completed"}}}},
                {"enabled_evidence_fields", Json::array()},
                {"event_evidence_types", Json::array()}};
  }

  static Json definition(const std::string& method) {
    return Json{{"conversions",
                 {{{"definition_id", "orders"},
                   {"source_id", kShop},
                   {"event_name", "Order Completed"},
                   {"value_source", "event_property"},
                   {"value_property", "value"},
                   {"occurrence_scope", "all"}}}},
                {"allocation_method", method},
                {"lookback_days", 30},
                {"direct_policy", "include_all"},
                {"eligible_evidence_types", {"visit", "click"}},
                {"reporting_timezone", "Europe/Paris"},
                {"time_decay_half_life_days", 7},
                {"reported_credit_share", 0}};
  }

  std::string grouping() {
    auto page = ok("GET", "/v1/attribution");
    EXPECT_FALSE(page["groupings"].empty()) << page.dump();
    return page["groupings"].empty() ? "" : page["groupings"][0]["id"].get<std::string>();
  }

  Json save_model(const std::string& name, const std::string& method) {
    return ok("POST", "/v1/attribution/models",
              Json{{"name", name}, {"channelGroupingId", grouping()}, {"definition", definition(method)}});
  }

  // A model the user made; stored as a table when asked, after its first run.
  std::string user_model(const std::string& name, bool stored_table) {
    // A stored table must read a source's table.
    const std::string orders = "raw." + sqltext::identifier(raw_table("s1", "orders"));
    if (rows("SELECT 1 FROM information_schema.tables WHERE table_schema = 'raw'").empty()) {
      add_source("s1");
      warehouse(fmt::format("CREATE SCHEMA IF NOT EXISTS raw; CREATE TABLE {} AS SELECT 1 AS id", orders));
    }
    auto m = tarvo_engine::models::insert_model_view(*state_, name, std::nullopt, "SELECT id FROM " + orders,
                                                     tarvo_engine::models::ModelOwner::user());
    EXPECT_TRUE(m) << (m ? "" : m.error().text());
    if (!m) return "";
    if (stored_table) {
      EXPECT_EQ(job(make_table(m->id))->status, "completed");
    }
    return m->id;
  }

  // A copy of the first grouping saved as another, its channels as `change`
  // leaves them; its id.
  std::string grouping_copy(const std::string& id, const std::string& name, const std::string& view_name,
                            const std::function<void(Json& channels)>& change) {
    auto stored = tarvo_engine::control::computed_property(state_->control(), grouping());
    EXPECT_TRUE(stored && *stored);
    if (!stored || !*stored) return "";
    auto copy = **stored;
    copy.id = id;
    copy.name = name;
    copy.view_name = view_name;
    change(copy.config["channels"]);
    EXPECT_TRUE(tarvo_engine::control::save_computed_property(state_->control(), copy));
    return copy.id;
  }

  // The comparison of the model versions over the orders of 10 and 11 March.
  Json compare(const Json& version_ids) {
    return ok("POST", "/v1/attribution/compare",
              Json{{"modelVersionIds", version_ids},
                   {"conversionDefinitionId", "orders"},
                   {"startDate", "2026-03-10"},
                   {"endDate", "2026-03-11"}});
  }

  Json declaration(const Json& version_ids) {
    return Json{{"modelVersionIds", version_ids}, {"conversionEvent", "Order Completed"},
                {"valueProperty", "value"},       {"startDate", "2026-03-10"},
                {"endDate", "2026-03-11"},        {"reportingTimezone", "UTC"}};
  }

  std::int64_t stored(const std::string& table) {
    std::int64_t n = -1;
    auto done = state_->control().with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
      auto st = c.prepare(fmt::format("SELECT count(*) FROM {}", table));
      if (!st) return std::unexpected(st.error());
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      n = st->column_int64(0).value_or(-1);
      return {};
    });
    EXPECT_TRUE(done);
    return n;
  }
};

// A model of two conversions, one of them of a source since removed:
// the other is still answered alone, and the removed one is refused.
TEST_F(AttributionServed, AConversionOfASourceStillTakingPartIsAnsweredAlone) {
  const std::string other = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e";
  ASSERT_TRUE(tarvo_engine::control::sources::insert_source(state_->control(), other, "Shop two", "shop",
                                                            Json::object(), std::nullopt));
  warehouse(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, source_value, "
      "source_currency, properties, is_deleted) VALUES ('x1', {}, 'Order Completed', TIMESTAMP '2026-03-10 "
      "15:00:00', 'u9', 7, 'usd', '{{}}', false)",
      sqltext::literal(other)));
  Json both_sources = settings();
  both_sources["participating_source_ids"] = {kShop, other};
  ok("POST", "/v1/attribution/settings", Json{{"definition", both_sources}});
  Json two = definition("last_touch");
  Json second = two["conversions"][0];
  second["definition_id"] = "second";
  second["source_id"] = other;
  two["conversions"].push_back(second);
  auto journeys = [&](const char* conversion) {
    return call("POST", "/v1/attribution/journeys",
                Json{{"channelGroupingId", grouping()},
                     {"definition", two},
                     {"conversionDefinitionId", conversion},
                     {"startDate", "2026-03-10"},
                     {"endDate", "2026-03-11"}}
                    .dump());
  };
  auto before = journeys("second");
  ASSERT_EQ(before.status, 200u) << before.body;
  ASSERT_TRUE(tarvo_engine::control::sources::delete_source(state_->control(), other));
  auto kept = journeys("orders");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(Json::parse(kept.body)["data"].size(), 2U) << kept.body;
  auto gone = journeys("second");
  EXPECT_EQ(gone.status, 400u) << gone.body;
  EXPECT_EQ(Json::parse(gone.body)["error"],
            "Order Completed comes from a source that does not take part in attribution. Add it under Attribution › "
            "Settings.");
}

// The session settings keep one of names that differ only by case, so a
// name excludes its events whatever its case: "page viewed" excluded
// nothing, and saved beside "Page Viewed" it put the real one out.
TEST_F(AttributionServed, AnExcludedEventIsOneWhateverItsCase) {
  ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  auto linear = save_model("Linear", "linear");
  const std::string channels =
      "/v1/reports/marketing-overview/channels?from=2026-03-10&to=2026-03-11&model=" + linear["id"].get<std::string>();
  auto traffic = [&](const Json& excluded) {
    ok("PUT", "/v1/sessions", Json{{"sessionIdleGapMinutes", 30}, {"sessionExcludedEvents", excluded}});
    std::int64_t sessions = 0;
    auto answer = ok("GET", channels);
    for (const auto& row : answer["rows"]) sessions += row["traffic"].get<std::int64_t>();
    return sessions;
  };
  const auto all = traffic(Json::array());
  const auto without_views = traffic(Json::array({"Page Viewed"}));
  EXPECT_LT(without_views, all);
  for (const auto& excluded :
       {Json::array({"page viewed"}), Json::array({"PAGE VIEWED"}), Json::array({"page viewed", "Page Viewed"})}) {
    EXPECT_EQ(traffic(excluded), without_views) << excluded.dump();
  }
  // Names one only beyond ASCII are both kept: each excludes its own
  // events, which one of them alone (a final sigma or not) would not.
  auto saved = ok("PUT", "/v1/sessions",
                  Json{{"sessionIdleGapMinutes", 30}, {"sessionExcludedEvents", {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"}}});
  EXPECT_EQ(saved["sessionExcludedEvents"], Json::array({"ΟΔΟΣ", "οδος"}));
}

// The settings save as the list of its values: the version last read, then
// the definition; an unknown key is refused naming both in that order.
TEST_F(AttributionServed, ASettingsSaveMayBeTheListOfItsValues) {
  auto first = ok("POST", "/v1/attribution/settings", Json::array({nullptr, settings()}));
  EXPECT_EQ(first["versionNumber"], 1);
  auto second = ok("POST", "/v1/attribution/settings", Json::array({first["id"], settings()}));
  EXPECT_EQ(second["versionNumber"], 2);
  auto stale = call("POST", "/v1/attribution/settings", Json::array({first["id"], settings()}).dump());
  EXPECT_EQ(stale.status, 400u) << stale.body;
  auto unknown = call("POST", "/v1/attribution/settings", Json{{"definition", settings()}, {"version", 1}}.dump());
  EXPECT_NE(unknown.body.find("expected `expectedVersionId` or `definition`"), std::string::npos) << unknown.body;
  EXPECT_EQ(ok("GET", "/v1/attribution/settings")["version"]["id"], second["id"]);
}

// The session gap is a number of minutes, never negative: a negative one
// is refused as it is read, a number too large for the range by the range's
// own sentence; neither saves a version.
TEST_F(AttributionServed, ASessionGapIsAWholeNumberOfMinutesNotNegative) {
  struct Case {
    const char* gap;
    unsigned status;
    const char* answer;
  } cases[] = {
      {"-1", 422,
       "Failed to deserialize the JSON body into the target type: sessionIdleGapMinutes: invalid value: integer "
       "`-1`, expected u64 at line 1 column 27"},
      {"30.5", 422,
       "Failed to deserialize the JSON body into the target type: sessionIdleGapMinutes: invalid type: floating "
       "point `30.5`, expected u64 at line 1 column 29"},
      {"1099511627776", 400, R"({"error":"Number must be less than or equal to 1440"})"},
      {"0", 400, R"({"error":"Number must be greater than or equal to 1"})"},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/v1/sessions",
                  std::string(R"({"sessionIdleGapMinutes":)") + c.gap + R"(,"sessionExcludedEvents":[]})");
    EXPECT_EQ(r.status, c.status) << c.gap << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.gap;
  }
  EXPECT_EQ(stored("session_settings_versions"), 0);
  EXPECT_EQ(
      ok("PUT", "/v1/sessions",
         Json{{"sessionIdleGapMinutes", 1440}, {"sessionExcludedEvents", Json::array()}})["sessionIdleGapMinutes"],
      1440);
}

TEST_F(AttributionServed, SettingsModelsJourneysAndAComparison) {
  auto none = ok("GET", "/v1/sessions");
  EXPECT_EQ(none, (Json{{"version", 0}, {"sessionIdleGapMinutes", 30}, {"sessionExcludedEvents", Json::array()}}));

  auto saved = ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  EXPECT_EQ(saved["versionNumber"], 1);
  // Each catalogued event of the shop got the type its name gives.
  EXPECT_EQ(saved["definition"]["event_evidence_types"],
            (Json{{{"source_id", kShop}, {"event_name", "Order Completed"}, {"evidence_type", "visit"}},
                  {{"source_id", kShop}, {"event_name", "Page Viewed"}, {"evidence_type", "visit"}}}));
  auto view = ok("GET", "/v1/attribution/settings");
  EXPECT_EQ(view["version"]["id"], saved["id"]);
  EXPECT_EQ(view["inferredEvidenceTypes"][kShop]["Page Viewed"], "visit");
  EXPECT_EQ(view["identityReady"], false);

  auto linear = save_model("Linear", "linear");
  EXPECT_EQ(linear["versionNumber"], 1);
  // The workspace's zone, whatever the body said.
  EXPECT_EQ(linear["definition"]["reporting_timezone"], "UTC");
  EXPECT_EQ(linear["definition"]["time_decay_half_life_days"].dump(), "7.0");

  auto journeys = ok("POST", "/v1/attribution/journeys",
                     Json{{"channelGroupingId", grouping()},
                          {"definition", definition("linear")},
                          {"conversionDefinitionId", "orders"},
                          {"startDate", "2026-03-10"},
                          {"endDate", "2026-03-11"}});
  ASSERT_EQ(journeys["data"].size(), 2U) << journeys.dump();
  const auto& u2 = journeys["data"][0];
  EXPECT_EQ(u2["conversionId"], std::string(kShop) + ":o2");
  EXPECT_EQ(u2["touches"], Json::array());
  EXPECT_EQ(u2["credits"], (Json{{{"channel", "Unattributed"}, {"credit", 1.0}, {"value", 50.0}}}));
  const auto& u1 = journeys["data"][1];
  EXPECT_EQ(u1["conversionAt"], "2026-03-10T12:30:00Z");
  EXPECT_EQ(u1["value"], 90.0);
  EXPECT_EQ(u1["currency"], "USD");
  ASSERT_EQ(u1["touches"].size(), 3U);
  EXPECT_EQ(u1["touches"][2]["observedAt"], "2026-03-10T12:00:00Z");
  double credit = 0;
  for (const auto& c : u1["credits"]) credit += c["credit"].get<double>();
  EXPECT_NEAR(credit, 1.0, 1e-12);

  auto last = save_model("Last", "last_touch");
  auto compared = compare(Json::array({linear["id"], last["id"]}));
  EXPECT_EQ(compared["models"][0]["name"], "Linear");
  EXPECT_EQ(compared["conversionEvent"], "Order Completed");
  EXPECT_EQ(compared["channelsComparable"], true);
  double sums[2] = {0, 0};
  for (const auto& row : compared["rows"]) {
    for (int m = 0; m < 2; ++m) sums[m] += row["values"][m]["attributedValue"].get<double>();
  }
  EXPECT_EQ(sums[0], 140.0) << compared.dump();
  EXPECT_EQ(sums[1], 140.0) << compared.dump();
  EXPECT_EQ(compared["rows"].back()["channel"], "Unattributed");

  // Studio's table function: the linear model by its name in capitals, one
  // row per edge; the last-touch one credits the 12:00 touch with all 90.
  auto credits = ok("POST", "/v1/query",
                    Json{{"sql",
                          "SELECT customer_id, observed_at, attribution_credit FROM attribution_credits(model := "
                          "'LINEAR', start_date := '2026-03-10', end_date := '2026-03-11') ORDER BY 1, 2"}});
  EXPECT_EQ(credits["rows"].size(), 4U) << credits.dump();
  auto last_touch =
      ok("POST", "/v1/query",
         Json{{"sql",
               "SELECT strftime(observed_at, '%H:%M'), CAST(attributed_value_reporting AS DOUBLE) FROM "
               "attribution_credits(model := 'Last', start_date := '2026-03-10', end_date := '2026-03-10') WHERE "
               "attribution_credit > 0"}});
  EXPECT_EQ(last_touch["rows"], Json::array({Json::array({"12:00", "90.0"})})) << last_touch.dump();

  // Credit by channel of the linear model: its orders and revenue, and the
  // shop's sessions; no ad spend, so no cost of a customer.
  auto channels = ok("GET", "/v1/reports/marketing-overview/channels?from=2026-03-10&to=2026-03-11&model=" +
                                linear["id"].get<std::string>());
  EXPECT_EQ(channels["selectedModelId"], linear["id"]);
  EXPECT_EQ(channels["conversionEvent"], "Order Completed");
  EXPECT_EQ(channels["lookbackDays"], 30);
  EXPECT_EQ(channels["currency"], "USD");
  EXPECT_EQ(channels["notices"], Json::array()) << channels.dump();
  EXPECT_EQ(channels["models"].size(), 2U);
  ASSERT_GE(channels["rows"].size(), 2U) << channels.dump();
  EXPECT_EQ(channels["rows"][0]["revenue"], 90.0) << channels.dump();
  EXPECT_EQ(channels["rows"][0]["orders"], 1.0);
  EXPECT_EQ(channels["rows"][1]["channel"], "Unattributed");
  EXPECT_EQ(channels["rows"][1]["revenue"], 50.0);
  std::int64_t sessions = 0;
  for (const auto& row : channels["rows"]) {
    EXPECT_TRUE(row["spend"].is_null() && row["cac"].is_null()) << row.dump();
    sessions += row["traffic"].get<std::int64_t>();
  }
  // u1's page views two hours apart and the order half an hour after the
  // last of them: three sessions; u2's order: one.
  EXPECT_EQ(sessions, 4) << channels.dump();

  // The unified report offers both models and, without ad rows, gives the
  // credited channels rows of their own.
  auto unified = ok("POST", "/v1/reports/marketing/query",
                    Json{{"from", "2026-03-10"}, {"to", "2026-03-11"}, {"attributionModelId", linear["id"]}});
  EXPECT_EQ(unified["attributionModels"].size(), 2U) << unified.dump();
  EXPECT_EQ(unified["selectedAttributionModelId"], linear["id"]);
  EXPECT_EQ(unified["conversionEvent"], "Order Completed");
  double attributed = 0;
  for (const auto& row : unified["rows"]) {
    EXPECT_TRUE(row["key"].get<std::string>().starts_with("1p::")) << row.dump();
    attributed += row["attributedRevenue"].get<double>();
  }
  EXPECT_EQ(attributed, 140.0) << unified.dump();
  auto campaigns = ok("POST", "/v1/reports/marketing/query",
                      Json{{"from", "2026-03-10"}, {"to", "2026-03-11"}, {"level", "campaign"}});
  EXPECT_EQ(campaigns["attributionModels"].size(), 2U);
  EXPECT_EQ(campaigns["selectedAttributionModelId"], campaigns["attributionModels"][0]["id"]);

  ok("PUT", "/v1/attribution/default-model", Json{{"modelId", last["modelId"]}}, 204);
  auto model = ok("GET", "/v1/attribution/models/" + last["modelId"].get<std::string>());
  EXPECT_EQ(model["isDefault"], true);
  EXPECT_EQ(model["versions"].size(), 1U);
  ok("PUT", "/v1/attribution/default-model", Json{{"modelId", nullptr}}, 204);
  EXPECT_EQ(stored("attribution_models WHERE is_default = 1"), 0);
}

// Models of two Channel Groupings are compared by their totals, one row
// per currency for all of them, whatever the number of channels each
// grouping lists.
TEST_F(AttributionServed, ModelsOfTwoGroupingsShareOneTotalRow) {
  ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  auto linear = save_model("Linear", "linear");
  const auto fewer = grouping_copy("0b1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Fewer channels", "fewer_channels",
                                   [](Json& channels) { channels.erase(channels.size() - 1); });
  ASSERT_FALSE(fewer.empty());
  auto last = ok("POST", "/v1/attribution/models",
                 Json{{"name", "Last"}, {"channelGroupingId", fewer}, {"definition", definition("last_touch")}});
  auto compared = compare(Json::array({linear["id"], last["id"]}));
  EXPECT_EQ(compared["channelsComparable"], false);
  // o1's 90 and o2's 50, by each model.
  EXPECT_EQ(compared["rows"], (Json{{{"channel", "Total attributed"},
                                     {"currency", "USD"},
                                     {"values",
                                      {{{"attributedValue", 140.0}, {"missingValueConversions", 0}},
                                       {{"attributedValue", 140.0}, {"missingValueConversions", 0}}}}}}))
      << compared.dump();
}

// A channel named with blanks around its name is the grouping's channel of
// the trimmed name: a comparison lists it in its place in the grouping,
// where it came after every channel of the grouping.
TEST_F(AttributionServed, AComparisonListsAChannelNamedWithBlanksInItsPlace) {
  ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  const auto padded =
      grouping_copy("0c1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Padded channels", "padded_channels", [](Json& channels) {
        for (auto& channel : channels) {
          if (channel["name"] == "Google Ads") channel["name"] = "  Google Ads ";
        }
      });
  ASSERT_FALSE(padded.empty());
  warehouse(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, marketing, "
      "properties, is_deleted) VALUES ('g1', {}, 'Page Viewed', TIMESTAMP '2026-03-11 08:00:00', 'u2', "
      "{{'utm_source': 'google', 'utm_medium': 'cpc'}}, '{{}}', false)",
      sqltext::literal(kShop)));
  std::vector<std::string> versions;
  for (const char* method : {"linear", "last_touch"}) {
    auto saved = ok("POST", "/v1/attribution/models",
                    Json{{"name", method}, {"channelGroupingId", padded}, {"definition", definition(method)}});
    versions.push_back(saved["id"]);
  }
  auto compared = compare(versions);
  EXPECT_EQ(compared["channelsComparable"], true);
  std::vector<std::string> channels;
  for (const auto& row : compared["rows"]) channels.push_back(row["channel"]);
  // The grouping lists Google Ads first and Direct last.
  EXPECT_EQ(channels, (std::vector<std::string>{"  Google Ads ", "Direct"})) << compared.dump();
}

TEST_F(AttributionServed, AnInputOnAStoredModelIsBuiltReadAndRemoved) {
  ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  auto linear = save_model("Linear", "linear");
  auto model = user_model("Credited", true);
  const std::string inputs = "/v1/models/" + model + "/attribution-inputs";
  auto input = ok("POST", inputs, declaration(Json::array({linear["id"]})), 201);
  ASSERT_TRUE(input.is_object());
  EXPECT_EQ(input["receipt"]["rows"], 4);
  EXPECT_EQ(input["receipt"]["modelVersionIds"], Json::array({linear["id"]}));
  const std::string id = input["id"];
  std::string table = "attribution_input_" + id;
  std::erase(table, '-');
  EXPECT_EQ(input["table"], "models." + table);
  EXPECT_EQ(rows(fmt::format("SELECT channel, CAST(sum(attributed_value_reporting) AS DOUBLE) FROM models.\"{}\" "
                             "WHERE channel = 'Unattributed' GROUP BY ALL",
                             table)),
            (std::vector<std::string>{"Unattributed|50.0"}));

  // The model runs, its input fresh.
  auto run = ok(tarvo_engine::model_tables::request_run(*state_, model, "manual"));
  ASSERT_TRUE(run);
  EXPECT_EQ(ended(*run), "completed") << job(*run)->error.value_or("");
  EXPECT_EQ(ok("GET", inputs)["data"].size(), 1U);

  EXPECT_EQ(call("DELETE", inputs + "/" + id).status, 204u);
  auto again = call("DELETE", inputs + "/" + id);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, R"({"error":"No attribution input with this id on this model."})");
  EXPECT_EQ(kind_of(table), "none");
  EXPECT_EQ(ok("GET", inputs)["data"], Json::array());
}

// An input counts its days in the zone it declares, the workspace's, as
// the credits do: the model was saved while the workspace was in Paris,
// where an order at 23:30 UTC falls on the next day.
TEST_F(AttributionServed, AnInputCountsItsDaysInTheZoneItDeclares) {
  ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "time_zone", "Europe/Paris"));
  auto linear = save_model("Linear", "linear");
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "time_zone", "UTC"));
  warehouse(fmt::format(
      "INSERT INTO tarvo.canonical_events (event_key, source_id, event_name, event_time, user_id, source_value, "
      "source_currency, properties, is_deleted) VALUES ('o3', {}, 'Order Completed', TIMESTAMP '2026-03-10 23:30:00', "
      "'u2', 20, 'usd', '{{}}', false)",
      sqltext::literal(kShop)));
  auto model = user_model("Credited", true);
  Json day = declaration(Json::array({linear["id"]}));
  day["endDate"] = "2026-03-10";
  auto input = ok("POST", "/v1/models/" + model + "/attribution-inputs", day, 201);
  ASSERT_TRUE(input.is_object());
  std::string table = input["table"].get<std::string>().substr(std::string("models.").size());
  auto credited = ok("POST", "/v1/query",
                     Json{{"sql",
                           "SELECT count(*), CAST(sum(attributed_value_reporting) AS DOUBLE) FROM "
                           "attribution_credits(model := 'Linear', start_date := '2026-03-10', end_date := "
                           "'2026-03-10')"}});
  EXPECT_EQ(credited["rows"], Json::array({Json::array({"4", "110.0"})})) << credited.dump();
  // o1's three visits and o3, which has none.
  EXPECT_EQ(
      rows(fmt::format("SELECT count(*), CAST(sum(attributed_value_reporting) AS DOUBLE) FROM models.\"{}\"", table)),
      (std::vector<std::string>{"4|110.0"}));
}

TEST_F(AttributionServed, AFailedFirstBuildLeavesNeitherRowNorTable) {
  ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  auto linear = save_model("Linear", "linear");
  auto model = user_model("Credited", true);
  // The receipt cannot be stored, after the table was made.
  exec(
      "CREATE TRIGGER no_receipts BEFORE UPDATE OF receipt ON model_attribution_inputs BEGIN SELECT RAISE(ABORT, "
      "'receipts are refused'); END");
  auto r = call("POST", "/v1/models/" + model + "/attribution-inputs", declaration(Json::array({linear["id"]})).dump());
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_EQ(stored("model_attribution_inputs"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'models' AND table_name LIKE "
                 "'attribution_input_%'"),
            (std::vector<std::string>{"0"}));
}

// Before any events are built an input has no credits to hold: adding one
// is refused in a sentence and stores nothing; once the events are there it
// is added and built.
TEST_F(AttributionServed, AnInputBeforeAnyEventsIsRefusedInASentence) {
  ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  auto linear = save_model("Linear", "linear");
  auto model = user_model("Credited", true);
  warehouse("ALTER TABLE tarvo.canonical_events RENAME TO canonical_events_later");
  const std::string inputs = "/v1/models/" + model + "/attribution-inputs";
  auto r = call("POST", inputs, declaration(Json::array({linear["id"]})).dump());
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(r.body, (Json{{"error",
                           "This workspace has no events yet, so an attribution input has no credits to hold. Add it "
                           "once a source's table is mapped as Events."}}
                         .dump()));
  EXPECT_EQ(stored("model_attribution_inputs"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'models' AND table_name LIKE "
                 "'attribution_input_%'"),
            (std::vector<std::string>{"0"}));

  warehouse("ALTER TABLE tarvo.canonical_events_later RENAME TO canonical_events");
  auto input = ok("POST", inputs, declaration(Json::array({linear["id"]})), 201);
  EXPECT_EQ(input["receipt"]["rows"], 4) << input.dump();
}

// Studio's credits before any events are built are refused in a sentence of
// the function, not DuckDB's words on a table the query never named.
TEST_F(AttributionServed, CreditsBeforeAnyEventsAreRefusedInASentence) {
  ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  save_model("Linear", "linear");
  const Json query{{"sql",
                    "SELECT count(*) FROM attribution_credits(model := 'Linear', start_date := '2026-03-10', "
                    "end_date := '2026-03-11')"}};
  warehouse("ALTER TABLE tarvo.canonical_events RENAME TO canonical_events_later");
  auto r = call("POST", "/v1/query", query.dump());
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(r.body, (Json{{"error",
                           "attribution_credits: this workspace has no events yet, so there are no credits to read. "
                           "They appear once a source's table is mapped as Events."}}
                         .dump()));
  warehouse("ALTER TABLE tarvo.canonical_events_later RENAME TO canonical_events");
  EXPECT_EQ(ok("POST", "/v1/query", query)["rows"], (Json{{"4"}}));
}

TEST_F(AttributionServed, RefusesBadRequestsAndStoresNothing) {
  auto first = ok("POST", "/v1/attribution/settings", Json{{"definition", settings()}});
  auto linear = save_model("Linear", "linear");
  auto participation = save_model("Every", "participation");
  std::string g = grouping();
  auto stored_model = user_model("Credited", true);
  auto live_model = user_model("Live", false);
  auto with = [&](auto change) {
    Json d = declaration(Json::array({linear["id"]}));
    change(d);
    return d;
  };
  auto model_body = [&](auto change) {
    Json body{{"name", "Draft"}, {"channelGroupingId", g}, {"definition", definition("linear")}};
    change(body);
    return body;
  };
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    Json body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"no reported_credit_share", "POST", "/v1/attribution/models",
       model_body([](Json& b) { b["definition"].erase("reported_credit_share"); }), 400,
       "The model definition is not valid: missing field `reported_credit_share`"},
      {"unknown grouping", "POST", "/v1/attribution/models",
       model_body([](Json& b) { b["channelGroupingId"] = "nope"; }), 400,
       "Choose an available Channel Grouping for this model."},
      {"121 characters", "POST", "/v1/attribution/models",
       model_body([](Json& b) { b["name"] = std::string(121, 'x'); }), 400,
       "The model needs a name of at most 120 characters."},
      {"stale settings", "POST", "/v1/attribution/settings", Json{{"definition", settings()}}, 400,
       "Attribution settings changed; reload before saving"},
      {"a NUL in an excluded event", "POST", "/v1/attribution/settings",
       [&] {
         Json s = settings();
         s["excluded_touchpoint_events"].push_back(
             {{"source_id", kShop}, {"event_name", std::string("Tab\0Hidden", 10)}});
         return Json{{"definition", s}, {"expectedVersionId", first["id"]}};
       }(),
       400, "An excluded event cannot hold a NUL character"},
      {"a NUL in an interaction type's event", "POST", "/v1/attribution/settings",
       [&] {
         Json s = settings();
         s["event_evidence_types"].push_back(
             {{"source_id", kShop}, {"event_name", std::string("Ad\0Click", 8)}, {"evidence_type", "click"}});
         return Json{{"definition", s}, {"expectedVersionId", first["id"]}};
       }(),
       400, "An interaction type's event cannot hold a NUL character"},
      {"a binding", "POST", "/v1/attribution/settings",
       [&] {
         Json s = settings();
         s["event_model_bindings"] = {{{"source_id", kShop}, {"model_id", kShop}}};
         return Json{{"definition", s}, {"expectedVersionId", first["id"]}};
       }(),
       400, "qel reads each source's Events model; choose no Event model."},
      {"gap 0", "PUT", "/v1/sessions", Json{{"sessionIdleGapMinutes", 0}, {"sessionExcludedEvents", Json::array()}},
       400, "Number must be greater than or equal to 1"},
      {"a NUL in an excluded session event", "PUT", "/v1/sessions",
       Json{{"sessionIdleGapMinutes", 30}, {"sessionExcludedEvents", {"Page Viewed", std::string("Tab\0Hidden", 10)}}},
       400, "An excluded session event cannot hold a NUL character"},
      {"one id", "POST", "/v1/attribution/compare",
       Json{{"modelVersionIds", {linear["id"]}},
            {"conversionDefinitionId", "orders"},
            {"startDate", "2026-03-10"},
            {"endDate", "2026-03-11"}},
       400, "Compare two to four models."},
      {"linear with participation", "POST", "/v1/attribution/compare",
       Json{{"modelVersionIds", {linear["id"], participation["id"]}},
            {"conversionDefinitionId", "orders"},
            {"startDate", "2026-03-10"},
            {"endDate", "2026-03-11"}},
       400, "Participation models can only be compared with other participation models."},
      {"end before start", "POST", "/v1/attribution/compare",
       Json{{"modelVersionIds", {linear["id"], linear["id"]}},
            {"conversionDefinitionId", "orders"},
            {"startDate", "2026-03-11"},
            {"endDate", "2026-03-10"}},
       400, "End date must be on or after start date."},
      {"unknown model", "GET", "/v1/attribution/models/nope", nullptr, 404, "No attribution model with this id."},
      {"modelId := 'x'", "POST", "/v1/query", Json{{"sql", "SELECT * FROM attribution_credits(modelId := 'x')"}}, 400,
       "attribution_credits takes model, conversion, start_date, end_date, lookback_days, method; not modelid."},
      {"lookback_days := 0", "POST", "/v1/query",
       Json{{"sql", "SELECT * FROM attribution_credits(model := 'Linear', lookback_days := 0)"}}, 400,
       "attribution_credits: lookback_days must be from 1 to 365."},
      {"lookback_days := '3.5'", "POST", "/v1/query",
       Json{{"sql", "SELECT * FROM attribution_credits(model := 'Linear', lookback_days := '3.5')"}}, 400,
       "attribution_credits: lookback_days must be a whole number of days."},
      {"no such model", "POST", "/v1/query", Json{{"sql", "SELECT * FROM attribution_credits(model := 'First')"}}, 400,
       "attribution_credits: no attribution model is called 'First'. Models: 'Every', 'Linear'."},
      {"no default", "POST", "/v1/query", Json{{"sql", "SELECT * FROM attribution_credits()"}}, 400,
       "attribution_credits: there is no default attribution model; name one with model := '…'. Models: 'Every', "
       "'Linear'."},
      {"end before start", "POST", "/v1/query",
       Json{{"sql",
             "SELECT * FROM attribution_credits(model := 'linear', start_date := '2026-04-01', end_date := "
             "'2026-03-31')"}},
       400, "attribution_credits: end_date must be on or after start_date."},
      {"method := 'foo'", "POST", "/v1/query",
       Json{{"sql", "SELECT * FROM attribution_credits(model := 'Linear', method := 'foo')"}}, 400,
       "attribution_credits: method must be one of first_touch, last_touch, linear, u_shaped, time_decay, "
       "participation."},
      {"reportingCurrency", "POST", "/v1/models/" + stored_model + "/attribution-inputs",
       with([](Json& d) { d["reportingCurrency"] = "USD"; }), 400,
       "qel has no workspace reporting currency yet, so amounts keep each conversion's currency; leave "
       "reportingCurrency out."},
      {"a live view", "POST", "/v1/models/" + live_model + "/attribution-inputs",
       declaration(Json::array({linear["id"]})), 400, "Attribution inputs require a stored-table SQL model"},
      {"five versions", "POST", "/v1/models/" + stored_model + "/attribution-inputs",
       declaration(Json::array({linear["id"], participation["id"], "a", "b", "c"})), 400,
       "Choose up to four saved attribution models."},
      {"an unknown key", "POST", "/v1/models/" + stored_model + "/attribution-inputs",
       with([](Json& d) { d["name"] = "x"; }), 400,
       "Invalid attribution input scope: unknown field `name`, expected one of `modelVersionIds`, `conversionEvent`, "
       "`valueProperty`, `startDate`, `endDate`, `reportingTimezone`, `reportingCurrency`"},
      {"unknown default", "PUT", "/v1/attribution/default-model", Json{{"modelId", "nope"}}, 400,
       "No attribution model with this id."},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, (Json{{"error", c.error}}.dump())) << c.what;
  }
  EXPECT_EQ(stored("attribution_models"), 2);
  EXPECT_EQ(stored("attribution_model_versions"), 2);
  EXPECT_EQ(stored("attribution_settings_versions"), 1);
  EXPECT_EQ(stored("session_settings_versions"), 0);
  EXPECT_EQ(stored("model_attribution_inputs"), 0);
}

}  // namespace
