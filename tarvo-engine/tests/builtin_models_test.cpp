// The workspace's built-in combined models: made from the parts that read,
// tarvo.ads rebuilt only when its inputs, data or currency changed, kept
// as they are when a mapped part drifts or every part stops reading, and
// removed with their last source; the Events and Customer source records
// models over a shop's shipped models.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/sources.hpp"
#include "engine/models/builtin.hpp"
#include "engine/models/kept.hpp"
#include "engine/rates/rates.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/schema/table_schema.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "support/model_runs.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;
namespace models = tarvo_engine::models;
namespace rates = tarvo_engine::rates;
using models::ModelScope;

class BuiltinModels : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }
  void warehouse(const std::string& sql) {
    auto conn = state_->workspace().warehouse();
    auto done = conn->query(sql);
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }
  std::string one(const std::string& sql) {
    auto reader = state_->workspace().reader();
    auto r = reader->query(sql);
    EXPECT_TRUE(r) << r.error().chain() << "\n" << sql;
    if (!r || r->row_count() == 0) return "";
    auto v = r->text(0, 0);
    return v && *v ? **v : "NULL";
  }
  bool table_exists(const std::string& schema, const std::string& table) {
    return one(fmt::format("SELECT count(*)::VARCHAR FROM duckdb_tables() WHERE schema_name = {} AND table_name = {}",
                           sqltext::literal(schema), sqltext::literal(table))) == "1";
  }
  std::optional<control::Model> kept(const std::string& key) {
    auto m = control::tarvo_model(state_->control(), key);
    EXPECT_TRUE(m);
    if (!m || !*m) return std::nullopt;
    return *control::model(state_->control(), (*m)->id).value();
  }
  void run(ModelScope scope) {
    auto r = models::ensure_tarvo_models_for(*state_, scope);
    ASSERT_TRUE(r) << r.error().chain();
  }
  // A mapped ad table of a source: spend in its own currency.
  void map_ads(const std::string& id, const std::string& source_id, const std::string& table) {
    control::SemanticMapping m;
    m.id = id;
    m.input_type = "source";
    m.source_id = source_id;
    m.table_schema = "raw";
    m.table_name = table;
    m.data_type = "ad_data";
    m.column_mapping = {
        {"v_date", "day"}, {"v_spend", "cost"}, {"v_clicks", "clicks"}, {"v_currency_source", "currency"}};
    ASSERT_TRUE(control::upsert_semantic_mapping(state_->control(), m, {}, {}));
  }
  void add_ad_source(const std::string& id) {
    ASSERT_TRUE(control::sources::insert_source(state_->control(), id, "Ads " + id, "csv_upload", Json::object(),
                                                std::nullopt));
    warehouse(
        fmt::format("CREATE OR REPLACE TABLE raw.{} AS SELECT * FROM (VALUES (DATE '2026-01-01', 10.0, 3, 'EUR'), "
                    "(DATE '2026-01-02', 20.0, 5, 'EUR')) AS t(day, cost, clicks, currency)",
                    sqltext::identifier("ads_" + id)));
    map_ads("map-" + id, id, "ads_" + id);
  }
};

TEST_F(BuiltinModels, AnEmptyWorkspaceHasNone) {
  run(ModelScope::nothing());
  for (const char* key : {"ads", "seo", "social", "events", "customer_source_records"}) {
    EXPECT_FALSE(kept(key)) << key;
  }
  EXPECT_FALSE(table_exists("tarvo", "ads"));
}

TEST_F(BuiltinModels, AdsAreMaterializedOnceAndFollowTheirSources) {
  add_ad_source("s1");
  slog::Capture cap;
  run(ModelScope::nothing());
  auto ads = kept("ads");
  ASSERT_TRUE(ads);
  EXPECT_EQ(ads->sql, "SELECT * FROM tarvo.ads");
  EXPECT_EQ(ads->inputs, (std::vector<tarvo_engine::studio::TableRef>{{"raw", "ads_s1"}}));
  EXPECT_EQ(ads->name, "Ads");
  EXPECT_EQ(one("SELECT sum(v_spend)::VARCHAR FROM models.ads"), "30.0");
  EXPECT_EQ(control::setting(state_->control(), "ads_reporting_currency").value(), std::nullopt);
  EXPECT_EQ(cap.count("materialized tarvo.ads"), 1u);

  // No change rebuilds nothing.
  run(ModelScope::nothing());
  EXPECT_EQ(cap.count("materialized tarvo.ads"), 1u);
  EXPECT_EQ(cap.count("qel's ads model kept in step"), 1u);
  EXPECT_EQ(kept("ads")->updated_at, ads->updated_at);

  // A sync of the source rebuilds it with the new rows.
  warehouse("INSERT INTO raw.ads_s1 VALUES (DATE '2026-01-03', 5.0, 1, 'EUR')");
  run(ModelScope::source("s1"));
  EXPECT_EQ(cap.count("materialized tarvo.ads"), 2u);
  EXPECT_EQ(one("SELECT sum(v_spend)::VARCHAR FROM models.ads"), "35.0");
  run(ModelScope::source("another"));
  EXPECT_EQ(cap.count("materialized tarvo.ads"), 2u) << "another source's sync changes nothing here";

  // A reporting currency changes the stamp, so the table is built again.
  ASSERT_TRUE(control::set_setting(state_->control(), "reporting_currency", "EUR"));
  run(ModelScope::nothing());
  EXPECT_EQ(cap.count("materialized tarvo.ads"), 3u);
  EXPECT_TRUE(control::setting(state_->control(), "ads_reporting_currency").value().value_or("").starts_with("EUR|"));
}

// tarvo.ads has the ad role's columns in their order and types whatever the
// parts map, its rows in day order; a column no part maps is NULL, and the
// conversion into a reporting currency fills its own columns.
TEST_F(BuiltinModels, TarvoAdsHasTheRoleColumnsAndItsRowsByDay) {
  add_ad_source("s1");
  ASSERT_TRUE(
      control::sources::insert_source(state_->control(), "s2", "Ads s2", "csv_upload", Json::object(), std::nullopt));
  warehouse(
      "CREATE TABLE raw.ads_s2 AS SELECT * FROM (VALUES (DATE '2026-01-03', 7.0, 70, 'EUR'), (DATE '2025-12-30', "
      "1.0, 10, 'EUR')) AS t(day, cost, shown, currency)");
  control::SemanticMapping m;
  m.id = "map-s2";
  m.input_type = "source";
  m.source_id = "s2";
  m.table_schema = "raw";
  m.table_name = "ads_s2";
  m.data_type = "ad_data";
  m.column_mapping = {
      {"v_date", "day"}, {"v_spend", "cost"}, {"v_impressions", "shown"}, {"v_currency_source", "currency"}};
  ASSERT_TRUE(control::upsert_semantic_mapping(state_->control(), m, {}, {}));

  auto shape = tarvo_ingest::schema::embedded("local/roles/ad_data");
  ASSERT_TRUE(shape) << shape.error().chain();
  std::string expected;
  for (const auto& column : shape->columns) {
    expected += (expected.empty() ? "" : ",") + column.name + " " + column.duckdb();
  }
  const std::string columns =
      "SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY column_index) FROM duckdb_columns() "
      "WHERE schema_name = 'tarvo' AND table_name = 'ads'";
  const std::string in_order =
      "SELECT string_agg(strftime(v_date, '%m-%d') || '/' || coalesce(v_impressions::VARCHAR, '-'), ',' ORDER BY "
      "rowid) FROM tarvo.ads";
  run(ModelScope::nothing());
  EXPECT_EQ(one(columns), expected);
  EXPECT_EQ(one(in_order), "12-30/10,01-01/-,01-02/-,01-03/70");
  EXPECT_EQ(one("SELECT count(*)::VARCHAR FROM tarvo.ads WHERE v_ad_name IS NULL AND v_clicks IS NULL AND "
                "v_currency_rate IS NULL"),
            "2")
      << "s2 maps no clicks; no part maps ad names; no rate without a reporting currency";

  ASSERT_TRUE(control::set_setting(state_->control(), "reporting_currency", "EUR"));
  run(ModelScope::nothing());
  EXPECT_EQ(one(columns), expected);
  EXPECT_EQ(one(in_order), "12-30/10,01-01/-,01-02/-,01-03/70");
  EXPECT_EQ(one("SELECT string_agg(DISTINCT v_currency_reporting || ' ' || v_currency_rate::VARCHAR, ',') FROM "
                "tarvo.ads"),
            "EUR 1.0");
}

// New rates convert the Ads anew, also when the server sends them under the
// Last-Modified it sent before (a file changed in place): tarvo.ads is held
// against each day's spend times that day's stored cross rate, by hand.
TEST_F(BuiltinModels, NewRatesUnderTheStampSentBeforeConvertTheAdsAgain) {
  add_ad_source("s1");  // spend in euros on January 1 and 2
  ASSERT_TRUE(control::set_setting(state_->control(), "reporting_currency", "GBP"));
  auto env = models::rates_env(*state_);
  const std::string stamp = "Tue, 01 Dec 2025 06:00:00 GMT";
  auto file = [](double gbp) {
    std::string out;
    for (const char* day : {"2026-01-01", "2026-01-02"})
      out += fmt::format(
          "{{\"date\":\"{0}\",\"currency\":\"EUR\",\"usd_rate\":0.9}}\n"
          "{{\"date\":\"{0}\",\"currency\":\"GBP\",\"usd_rate\":{1}}}\n",
          day, gbp);
    return out;
  };
  const std::string by_hand =
      "SELECT printf('%.6f', sum(a.cost * g.usd_rate / e.usd_rate)) FROM raw.ads_s1 AS a JOIN "
      "tarvo.usd_exchange_rates AS e ON e.date = a.day AND e.currency = a.currency JOIN tarvo.usd_exchange_rates "
      "AS g ON g.date = a.day AND g.currency = 'GBP'";
  const std::string converted = "SELECT printf('%.6f', sum(v_spend)) FROM tarvo.ads";
  for (double gbp : {0.8, 0.4}) {
    // What a refresh does with a file it downloaded.
    auto stored = rates::store_downloaded_rates(env, file(gbp), stamp);
    ASSERT_TRUE(stored) << stored.error().chain();
    EXPECT_TRUE(*stored) << gbp;
    auto kept = rates::refresh_currency_models(env, *stored);
    ASSERT_TRUE(kept) << kept.error().chain();
    EXPECT_EQ(one(converted), one(by_hand)) << gbp;
    EXPECT_NE(one(converted), "NULL") << gbp;
  }
  EXPECT_EQ(control::setting(state_->control(), "ads_reporting_currency").value(), "GBP|" + stamp);
}

TEST_F(BuiltinModels, ADriftedAdMappingKeepsTheLastGoodRows) {
  add_ad_source("s1");
  run(ModelScope::nothing());
  ASSERT_EQ(one("SELECT count(*)::VARCHAR FROM tarvo.ads"), "2");
  slog::Capture cap;
  warehouse("CREATE OR REPLACE TABLE raw.ads_s1 AS SELECT DATE '2026-01-01' AS day, 3 AS clicks");
  run(ModelScope::everything());
  EXPECT_EQ(cap.count("custom ad_data mapping drifted; keeping last good tarvo.ads rows until fixed"), 1u);
  EXPECT_EQ(one("SELECT count(*)::VARCHAR FROM tarvo.ads"), "2") << "the last good rows stay";
  auto mapping = control::semantic_mapping(state_->control(), "map-s1");
  ASSERT_TRUE(mapping && *mapping);
  EXPECT_TRUE((*mapping)->drift_error && (*mapping)->drift_error->find("cost") != std::string::npos)
      << (*mapping)->drift_error.value_or("");
  EXPECT_TRUE(kept("ads"));
}

TEST_F(BuiltinModels, TheLastAdSourceGoneTakesTarvoAdsWithIt) {
  add_ad_source("s1");
  run(ModelScope::nothing());
  ASSERT_TRUE(table_exists("tarvo", "ads"));
  slog::Capture cap;
  ASSERT_TRUE(control::sources::delete_source(state_->control(), "s1"));
  run(ModelScope::nothing());
  EXPECT_FALSE(kept("ads"));
  EXPECT_FALSE(table_exists("tarvo", "ads"));
  EXPECT_EQ(cap.count("no ads sources; qel's ads model removed"), 1u);
}

TEST_F(BuiltinModels, APausedSourcesMappingIsNoPart) {
  add_ad_source("s1");
  ASSERT_TRUE(state_->control().with(
      [](sqlite::Connection& c) { return c.exec("UPDATE sources SET state = 'paused' WHERE id = 's1'"); }));
  run(ModelScope::nothing());
  EXPECT_FALSE(kept("ads"));
}

// Mapped events are keyed by the row's insert id under the mapping's name;
// a row without one (NULL or empty) by a hash of the whole row, so two such
// identical rows share a key and one row stays, and a key sent twice is one
// event.
TEST_F(BuiltinModels, MappedEventsAreKeyedByTheirInsertIdElseByTheRowsHash) {
  const std::string id = "e1e2e3e4-0000-4000-8000-000000000001";
  ASSERT_TRUE(
      control::sources::insert_source(state_->control(), id, "Site", "csv_upload", Json::object(), std::nullopt));
  warehouse(
      "CREATE TABLE raw.site_events AS SELECT * FROM (VALUES ('e1', 'page_view', TIMESTAMP '2026-01-01 10:00:00', "
      "'u1', '{\"a\": 1}'), ('e2', 'sign_up', TIMESTAMP '2026-01-01 11:00:00', 'u2', '{}'), ('e2', 'sign_up', "
      "TIMESTAMP '2026-01-01 11:00:00', 'u2', '{}'), (NULL, 'page_view', TIMESTAMP '2026-01-02 10:00:00', 'u1', "
      "'{}'), ('', 'page_view', TIMESTAMP '2026-01-03 10:00:00', 'u3', '{}'), ('', 'page_view', TIMESTAMP "
      "'2026-01-03 10:00:00', 'u3', '{}')) AS t(id, name, ts, person, props)");
  control::SemanticMapping m;
  m.id = "site-events";
  m.input_type = "source";
  m.source_id = id;
  m.table_schema = "raw";
  m.table_name = "site_events";
  m.data_type = "event";
  m.column_mapping = {
      {"event_name", "name"}, {"timestamp", "ts"}, {"user_id", "person"}, {"insert_id", "id"}, {"properties", "props"}};
  ASSERT_TRUE(control::upsert_semantic_mapping(state_->control(), m, {}, {}));
  auto problems = models::ensure_tarvo_models_for(*state_, ModelScope::source(id));
  ASSERT_TRUE(problems) << problems.error().chain();
  ASSERT_TRUE(problems->empty()) << problems->front().reason;

  EXPECT_EQ(one("SELECT count(*)::VARCHAR FROM tarvo.canonical_events"), "4");
  EXPECT_EQ(one("SELECT string_agg(event_key, ',' ORDER BY event_key) FROM tarvo.canonical_events WHERE "
                "event_key NOT LIKE 'site_events:h:%'"),
            "site_events:e1,site_events:e2");
  EXPECT_EQ(one("SELECT count(DISTINCT event_key)::VARCHAR FROM tarvo.canonical_events WHERE event_key LIKE "
                "'site_events:h:%' AND length(event_key) = length('site_events:h:') + 64"),
            "2")
      << "the NULL and the empty insert ids are keyed by their rows' hashes";
}

TEST_F(BuiltinModels, AShopsOrdersAndCustomersFillEventsAndCustomerRecords) {
  const std::string id = "abcd1111-2222-3333-4444-555566667777";
  ASSERT_TRUE(control::sources::insert_source(state_->control(), id, "Shop", "woocommerce",
                                              Json{{"store_url", "https://shop.example.com"}}, std::nullopt));
  auto raw = [&](const std::string& stream) {
    return "raw." + sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", id, stream));
  };
  warehouse(fmt::format(
      "CREATE TABLE {} AS SELECT * FROM (VALUES (1, '1001', 'completed', 'eur', 12.5, 7, 'card', "
      "'{{\"email\": \"ann@example.com\"}}'::JSON, TIMESTAMP '2026-01-02 10:00:00', TIMESTAMP '2026-01-02 10:05:00'), "
      "(2, '1002', 'processing', 'eur', 30.0, 0, 'card', '{{\"email\": \"guest@example.com\"}}'::JSON, "
      "TIMESTAMP '2026-01-03 09:00:00', NULL)) AS t(id, number, status, currency, total, customer_id, "
      "payment_method, billing, date_created_gmt, date_paid_gmt)",
      raw("orders")));
  warehouse(fmt::format(
      "CREATE TABLE {} AS SELECT 7 AS id, 'Ann@Example.com' AS email, 'Ann' AS first_name, 'Lee' AS last_name, "
      "'ann' AS username, 'customer' AS role, true AS is_paying_customer, "
      "'{{\"phone\": \"+44 20 7946 0000\"}}'::JSON AS billing, TIMESTAMP '2025-12-01' AS date_created_gmt, "
      "TIMESTAMP '2026-01-02' AS date_modified_gmt",
      raw("customers")));
  auto connector = tarvo_engine::connectors::Connector::resolve(state_->control(), "woocommerce");
  ASSERT_TRUE(connector);
  auto source = control::sources::source(state_->control(), id);
  auto added = models::ensure_connector_models(*state_, **source, *connector);
  ASSERT_TRUE(added) << added.error().chain();
  ASSERT_EQ(added->added.size(), 2u);
  auto problems = models::ensure_tarvo_models_for(*state_, ModelScope::source(id));
  ASSERT_TRUE(problems) << problems.error().chain();
  EXPECT_TRUE(problems->empty()) << (problems->empty() ? "" : problems->front().reason);

  auto events = kept("events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, "valid") << events->error.value_or("");
  EXPECT_EQ(one("SELECT count(*)::VARCHAR FROM models.events"), "2");
  EXPECT_EQ(one("SELECT string_agg(DISTINCT event_name, ',')::VARCHAR FROM tarvo.canonical_events"), "purchase");
  EXPECT_EQ(one("SELECT sum(source_value)::VARCHAR FROM tarvo.canonical_events"), "42.500000000");
  auto records = kept("customer_source_records");
  ASSERT_TRUE(records);
  EXPECT_EQ(records->status, "valid") << records->error.value_or("");
  EXPECT_EQ(one("SELECT record_key FROM models.customer_source_records"), "7");
  EXPECT_EQ(one("SELECT CAST(list_transform(identifiers, i -> i.value) AS VARCHAR) FROM "
                "models.customer_source_records"),
            "[7, 7, ann@example.com, +442079460000]");
}

// A shop's order events stored as a table: the canonical events hold the
// orders of the table's latest run, the run asked for after its orders
// changed included, not those of the run before.
TEST_F(BuiltinModels, AShopsStoredOrderEventsAreThoseOfTheTablesLatestRun) {
  const std::string id = "abcd1111-2222-3333-4444-555566668888";
  ASSERT_TRUE(control::sources::insert_source(state_->control(), id, "Shop", "woocommerce",
                                              Json{{"store_url", "https://shop.example.com"}}, std::nullopt));
  const auto orders = "raw." + sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", id, "orders"));
  auto write_orders = [&](const std::string& total) {
    warehouse(fmt::format(
        "CREATE OR REPLACE TABLE {} AS SELECT * FROM (VALUES (1, '1001', 'completed', 'eur', {}, 7, 'card', "
        "'{{\"email\": \"ann@example.com\"}}'::JSON, TIMESTAMP '2026-01-02 10:00:00', "
        "TIMESTAMP '2026-01-02 10:05:00')) AS t(id, number, status, currency, total, customer_id, payment_method, "
        "billing, date_created_gmt, date_paid_gmt)",
        orders, total));
  };
  write_orders("12.5");
  auto connector = tarvo_engine::connectors::Connector::resolve(state_->control(), "woocommerce");
  ASSERT_TRUE(connector);
  auto source = control::sources::source(state_->control(), id);
  ASSERT_TRUE(source && *source);
  auto added = models::ensure_connector_models(*state_, **source, *connector);
  ASSERT_TRUE(added) << added.error().chain();
  auto own = control::source_models(state_->control(), id);
  ASSERT_TRUE(own);
  std::string model_id;
  for (const auto& m : *own)
    if (m.source_model == std::optional<std::string>("order_events")) model_id = m.id;
  ASSERT_FALSE(model_id.empty());
  run(ModelScope::source(id));

  auto latest_run = [&](const std::string& awaited) {
    return test::latest_model_run([&](const std::string& path) { return ask("GET", path).body; }, model_id, awaited);
  };
  auto stored = ask("POST", "/v1/models/" + model_id + "/table", R"({"writeMode":"replace"})",
                    {{"Content-Type", "application/json"}});
  ASSERT_EQ(stored.status, 200u) << stored.body;
  latest_run("");
  EXPECT_EQ(one("SELECT sum(source_value)::VARCHAR FROM tarvo.canonical_events"), "12.500000000");

  write_orders("20.0");
  auto asked = ask("POST", "/v1/models/" + model_id + "/run");
  ASSERT_EQ(asked.status, 202u) << asked.body;
  latest_run(Json::parse(asked.body)["jobId"]);
  EXPECT_EQ(one("SELECT sum(source_value)::VARCHAR FROM tarvo.canonical_events"), "20.000000000");
}

// A mapped event table too large for one write is written in windows of
// months; whatever the windows, the events table holds each row's projection
// once a key, as hand-written SQL makes it from the raw rows: the key from
// the insert id or the row's hash, identifiers from the properties, the
// properties an object or {}, the user's identifier trimmed. The second
// build meets keys sent twice inside a month, of which the properties text
// that sorts first stays.
TEST_F(BuiltinModels, AWindowedBuildOfMappedEventsHoldsEachRowsProjection) {
  const std::string id = "f1f2f3f4-0000-4000-8000-000000000001";
  ASSERT_TRUE(
      control::sources::insert_source(state_->control(), id, "Site", "csv_upload", Json::object(), std::nullopt));
  // 520,000 rows nine seconds apart, from January into February (two months
  // that do not fit one window together), and a few without a time.
  warehouse(
      "CREATE TABLE raw.win_events AS SELECT CASE i % 50 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE 'e' || i END AS id, "
      "['page_view', 'purchase', 'sign_up'][1 + i % 3] AS name, TIMESTAMP '2026-01-01' + to_seconds(i * 9) AS ts, "
      "CASE i % 11 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN ' u' || (i % 97) || chr(9) ELSE 'u' || (i % 97) END "
      "AS person, CASE i % 10 WHEN 0 THEN '{\"price\": ' || (i % 1000) || '}' WHEN 1 THEN '{\"email\": \"a' || i || "
      "'@example.com\", \"phone\": \"+1 555 ' || (i % 10000) || '\"}' WHEN 2 THEN '\"a text\"' WHEN 3 THEN '[1, 2]' "
      "WHEN 4 THEN NULL WHEN 5 THEN '{\"email\": {\"nested\": 1}, \"phone\": 42}' WHEN 6 THEN '{\"email\": \"\"}' "
      "WHEN 7 THEN '{\"email\": null}' ELSE '{\"n\": ' || i || '}' END AS props FROM range(520000) AS t(i);"
      "INSERT INTO raw.win_events VALUES ('late1', 'page_view', NULL, 'u1', '{}'), (NULL, 'page_view', NULL, 'u2', "
      "'{\"email\": \"b@example.com\"}');");
  control::SemanticMapping m;
  m.id = "win-events";
  m.input_type = "source";
  m.source_id = id;
  m.table_schema = "raw";
  m.table_name = "win_events";
  m.data_type = "event";
  m.column_mapping = {
      {"event_name", "name"}, {"timestamp", "ts"}, {"user_id", "person"}, {"insert_id", "id"}, {"properties", "props"}};
  ASSERT_TRUE(control::upsert_semantic_mapping(state_->control(), m, {}, {}));

  auto scalar = [](const char* path) {
    return fmt::format(
        "NULLIF(CASE WHEN json_extract(props, '{0}') IS NULL OR json_type(json_extract(props, '{0}')) IN ('OBJECT', "
        "'ARRAY', 'NULL') THEN NULL ELSE json_extract_string(props, '{0}') END, '')",
        path);
  };
  auto nulls = [](std::initializer_list<const char*> fields) {
    std::string out;
    for (const auto* f : fields) out += fmt::format("{}{} := CAST(NULL AS VARCHAR)", out.empty() ? "" : ", ", f);
    return fmt::format("struct_pack({})", out);
  };
  const auto expected = fmt::format(
      "WITH input AS (SELECT CAST(name AS VARCHAR) AS event_name, CAST(ts AS TIMESTAMP) AS \"timestamp\", "
      "CAST(person AS VARCHAR) AS user_id, CAST(NULL AS VARCHAR) AS group_id, CAST(id AS VARCHAR) AS insert_id, "
      "CAST(NULL AS VARCHAR) AS idempotency_key, CAST(props AS JSON) AS properties, CAST({0} AS VARCHAR) AS "
      "source_id, CAST('Site' AS VARCHAR) AS source_name FROM raw.win_events), "
      "shaped AS (SELECT 'win_events:' || COALESCE(NULLIF(insert_id, ''), 'h:' || sha256(CAST(to_json(input) AS "
      "VARCHAR))) AS event_key, event_name, \"timestamp\", user_id, CASE WHEN json_valid(CAST(properties AS VARCHAR)) "
      "THEN CAST(properties AS JSON) END AS props, regexp_replace(user_id, '^[\\s\\x{{0B}}\\x{{85}}\\p{{Z}}]+|"
      "[\\s\\x{{0B}}\\x{{85}}\\p{{Z}}]+$', '', 'g') AS trimmed FROM input) "
      "SELECT event_key, {0} AS source_id, 'win-events' AS model_id, 'mapped-event-projection:v3' AS model_version, "
      "event_name, \"timestamp\" AS event_time, user_id, struct_pack(anonymous_id := CAST(NULL AS VARCHAR), "
      "external_user_id := CAST(NULL AS VARCHAR), email := {1}, phone := {2}, customer_id := CAST(NULL AS VARCHAR)) "
      "AS identifiers, CAST(NULL AS DECIMAL(38, 9)) AS value, CAST(NULL AS VARCHAR) AS currency, CAST(NULL AS "
      "DECIMAL(38, 9)) AS source_value, CAST(NULL AS VARCHAR) AS source_currency, {3} AS marketing, {4} AS page, "
      "NULL AS context, CAST(NULL AS VARCHAR) AS session_id, CAST(CASE WHEN json_type(props) = 'OBJECT' THEN props "
      "ELSE '{{}}' END AS JSON) AS properties, CAST(NULL AS VARCHAR) AS source_metadata, CAST(NULL AS TIMESTAMP) AS "
      "source_updated_at, false AS is_deleted, CAST(NULL AS VARCHAR) AS device_id, CASE WHEN trimmed <> '' THEN {5} "
      "END AS id_system, CASE WHEN trimmed <> '' THEN {6} END AS \"scope\", CASE WHEN trimmed <> '' THEN trimmed END "
      "AS identifier_value, CAST(NULL AS VARCHAR) AS insert_id, CAST(NULL AS VARCHAR) AS group_id, CAST(NULL AS "
      "VARCHAR) AS idempotency_key FROM shaped",
      sqltext::literal(id), scalar("$.email"), scalar("$.phone"),
      nulls({"utm_source", "utm_medium", "utm_campaign", "utm_content", "utm_term", "utm_id", "utm_source_platform",
             "utm_campaign_id", "utm_creative_format", "utm_marketing_tactic", "click_id", "click_id_type",
             "referrer_url", "referring_domain"}),
      nulls({"url", "domain", "path", "title"}), sqltext::literal("csv_upload_" + id.substr(0, 8) + "_user_id"),
      sqltext::literal("source/" + id));
  // The rows of one relation not in the other, both ways, and the first few.
  auto differences = [&](const std::string& want) {
    const auto kept = "(SELECT * EXCLUDE (ingested_at) FROM tarvo.canonical_events)";
    const auto cte = fmt::format("WITH want AS ({}), kept AS {}", want, kept);
    auto count =
        one(fmt::format("{} SELECT ((SELECT count(*) FROM (SELECT * FROM kept EXCEPT ALL SELECT * FROM "
                        "want)) + (SELECT count(*) FROM (SELECT * FROM want EXCEPT ALL SELECT * FROM kept)))"
                        "::VARCHAR",
                        cte));
    if (count == "0") return count;
    return count + " rows differ, as kept: " +
           one(fmt::format("{} SELECT string_agg(CAST(d AS VARCHAR), ' / ') FROM (SELECT * FROM kept EXCEPT ALL "
                           "SELECT * FROM want LIMIT 3) AS d",
                           cte)) +
           "; as written by hand: " +
           one(fmt::format("{} SELECT string_agg(CAST(d AS VARCHAR), ' / ') FROM (SELECT * FROM want EXCEPT ALL "
                           "SELECT * FROM kept LIMIT 3) AS d",
                           cte));
  };
  auto build = [&] {
    auto problems = models::ensure_tarvo_models_for(*state_, ModelScope::source(id));
    ASSERT_TRUE(problems) << problems.error().chain();
    ASSERT_TRUE(problems->empty()) << problems->front().reason;
  };
  build();
  EXPECT_EQ(one("SELECT count(*)::VARCHAR FROM tarvo.canonical_events"), "520002");
  EXPECT_EQ(differences(expected), "0");

  // Keys sent again in the same month: a thousand whose properties sort
  // first, a thousand whose own do, and rows keyed by a hash sent twice whole.
  warehouse(
      "INSERT INTO raw.win_events SELECT id, name, ts + INTERVAL 1 SECOND, person, CASE WHEN i < 1000 THEN "
      "'{\"a\": \"again\"}' ELSE '{\"z\": \"again\"}' END FROM (SELECT *, row_number() OVER (ORDER BY ts) - 1 AS i "
      "FROM raw.win_events WHERE id LIKE 'e%' AND props LIKE '{\"n\"%' AND ts < TIMESTAMP '2026-02-20') WHERE i < "
      "2000;"
      "INSERT INTO raw.win_events SELECT * FROM raw.win_events WHERE id IS NULL AND ts >= TIMESTAMP '2026-01-10' "
      "AND ts < TIMESTAMP '2026-01-11';");
  build();
  EXPECT_EQ(one("SELECT count(*)::VARCHAR FROM tarvo.canonical_events"), "520002");
  EXPECT_EQ(one("SELECT count(*)::VARCHAR FROM tarvo.canonical_events WHERE properties::VARCHAR LIKE '%again%'"),
            "1000");
  EXPECT_EQ(differences(fmt::format("SELECT * FROM ({}) QUALIFY row_number() OVER (PARTITION BY event_key ORDER BY "
                                    "CAST(properties AS VARCHAR)) = 1",
                                    expected)),
            "0");
}

}  // namespace
