// The built-in models' upkeep after a sync, over a mapped ad table and a
// mapped events table of 10 million rows each, of which the sync added the
// last million: `upkeep_s` is ensure_tarvo_models_for with the source's scope
// (tarvo.ads rebuilt, the canonical events of the producer written again,
// the models checked), `upkeep_ref_s` the same work written by hand on the
// same warehouse in the same run: a table of tarvo.ads's columns (the ad
// role's) over the mapped ad rows, ordered by day (`ref_ads_s`), and the
// projected events inserted into a table of the canonical shape
// (`ref_events_s`), with the values the upkeep writes. The upkeep aims at no
// more than 1.2 times the reference. `equal=1` says that both references
// hold the upkeep's rows (the events but for the time each was written).
// `nochange_s` is a second upkeep with nothing changed, which rebuilds
// nothing. `rss_mb` is the process's peak resident memory. `narrow_ads_s`,
// for comparison only, is a table of the five mapped columns alone.
//
//   bench_model_upkeep                    rows=10000000 added=1000000 upkeep_s=… upkeep_ref_s=… ratio=… … equal=1
//   bench_model_upkeep --rows 1000000     with that many rows of each
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/models/builtin.hpp"
#include "engine/state/engine_state.hpp"
#include "errs/error.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/schema/table_schema.hpp"
#include "sqltext/quote.hpp"
#include "support/digest.hpp"
#include "support/model_workspace.hpp"
#include "support/timing.hpp"

namespace {

using namespace tarvo_engine;

constexpr const char* kSource = "d4e5f6a7-0000-4000-8000-000000000001";

const bench_support::Fail fail{"bench_model_upkeep"};

using timing::peak_rss_mb;
using timing::seconds_of;

// Rows [from, to) of the ad and event tables: every value a hash of the row
// number, so each run writes the same rows.
std::string rows_sql(long from, long to) {
  return fmt::format(
      "INSERT INTO raw.bench_ads SELECT DATE '2024-01-01' + CAST(i % 700 AS INTEGER) AS day, 'c' || (hash(i) % 500) "
      "AS campaign, CAST(hash(i * 3) % 10000 AS DOUBLE) / 100 AS cost, CAST(hash(i * 5) % 50 AS BIGINT) AS clicks, "
      "'EUR' AS currency FROM range({0}, {1}) t(i);\n"
      "INSERT INTO raw.bench_events SELECT 'e' || i AS id, ['page_view', 'purchase', 'sign_up'][1 + CAST(hash(i * "
      "7) % 3 AS INTEGER)] AS name, TIMESTAMP '2024-01-01' + to_seconds(CAST(i % 60000000 AS BIGINT)) AS ts, 'u' || "
      "(hash(i * 11) % 300000) AS person, CAST(json_object('price', (hash(i * 13) % 10000) / 100.0) AS VARCHAR) AS "
      "props FROM range({0}, {1}) t(i);",
      from, to);
}

// tarvo.ads written by hand: the ad role's columns in their order and types,
// the five the mapping names cast from the raw table and the others NULL,
// sorted by day on the raw columns alone.
std::expected<std::string, errs::Error> reference_ads_sql() {
  auto shape = tarvo_ingest::schema::embedded("local/roles/ad_data");
  if (!shape) return std::unexpected(std::move(shape.error()));
  const std::map<std::string, std::string> mapped = {{"v_date", "day"},
                                                     {"v_campaign_id", "campaign"},
                                                     {"v_spend", "cost"},
                                                     {"v_clicks", "clicks"},
                                                     {"v_currency_source", "currency"}};
  std::string list;
  for (const auto& column : shape->columns) {
    auto it = mapped.find(column.name);
    list += fmt::format("{}CAST({} AS {}) AS {}", list.empty() ? "" : ", ", it == mapped.end() ? "NULL" : it->second,
                        column.duckdb(), sqltext::identifier(column.name));
  }
  return fmt::format(
      "CREATE OR REPLACE TABLE main.ref_ads AS SELECT {} FROM (SELECT * FROM raw.bench_ads ORDER BY day);", list);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = bench_support::count_argument(argc, argv, "--rows", 10'000'000, 10);
  const long added = rows / 10;
  auto ws = bench_support::ModelWorkspace::make(
      kSource, "csv_upload",
      "CREATE TABLE raw.bench_ads (day DATE, campaign VARCHAR, cost DOUBLE, clicks BIGINT, currency VARCHAR); "
      "CREATE TABLE raw.bench_events (id VARCHAR, name VARCHAR, ts TIMESTAMP, person VARCHAR, props VARCHAR);\n" +
          rows_sql(0, rows - added));
  if (!ws) return fail(ws.error()), 1;
  int status = 1;
  {
    auto& db = (*ws)->control();
    auto mapping = [&](const char* id, const char* type, const char* table,
                       std::vector<std::pair<std::string, std::string>> columns) {
      control::SemanticMapping m;
      m.id = id;
      m.input_type = "source";
      m.source_id = kSource;
      m.table_schema = "raw";
      m.table_name = table;
      m.data_type = type;
      m.column_mapping = std::move(columns);
      return control::upsert_semantic_mapping(db, m, {}, {}).has_value();
    };
    if (!mapping("ads", "ad_data", "bench_ads",
                 {{"v_date", "day"},
                  {"v_campaign_id", "campaign"},
                  {"v_spend", "cost"},
                  {"v_clicks", "clicks"},
                  {"v_currency_source", "currency"}}) ||
        !mapping("events", "event", "bench_events",
                 {{"event_name", "name"},
                  {"timestamp", "ts"},
                  {"user_id", "person"},
                  {"insert_id", "id"},
                  {"properties", "props"}})) {
      return fail("could not store the mappings"), 1;
    }

    auto* state = &(*ws)->start();

    auto upkeep = [&](models::ModelScope scope) {
      return [&state, scope] {
        auto r = models::ensure_tarvo_models_for(*state, scope);
        if (!r) return fail(r.error().chain());
        if (!r->empty()) return fail("an event part was refused: " + r->front().reason);
        return true;
      };
    };
    if (seconds_of(upkeep(models::ModelScope::everything())) < 0) return 1;  // the first build
    {
      auto main = state->workspace().warehouse();
      if (auto r = main->query(rows_sql(rows - added, rows)); !r) return fail(r.error().chain()), 1;
    }
    const double upkeep_s = seconds_of(upkeep(models::ModelScope::source(kSource)));
    const double nochange_s = seconds_of(upkeep(models::ModelScope::nothing()));
    if (upkeep_s < 0 || nochange_s < 0) return 1;

    auto reader = state->workspace().reader();
    if (!reader) return fail(reader.error().chain()), 1;
    auto statement = [&](const std::string& sql) {
      return [&reader, sql] {
        auto r = reader->query(sql);
        if (!r) return fail(r.error().chain());
        return true;
      };
    };
    auto ads = reference_ads_sql();
    if (!ads) return fail(ads.error().chain()), 1;
    const double ref_ads_s = seconds_of(statement(*ads));
    // The events the upkeep wrote, by hand: the producer's own key label,
    // source and identity texts (read from the upkeep's rows, so that the
    // reference writes the same values), the structs of NULL fields, and the
    // properties cast as they are.
    auto constants = reader->query(
        "SELECT any_value(split_part(event_key, ':', 1)), any_value(source_id), any_value(id_system), "
        "any_value(\"scope\") FROM tarvo.canonical_events");
    if (!constants || constants->row_count() != 1) return fail("could not read the kept events' constants"), 1;
    auto constant = [&](std::size_t column) {
      auto v = constants->text(0, column);
      return sqltext::literal(v && *v ? **v : std::string());
    };
    auto nulls = [](std::initializer_list<std::string_view> fields) {
      std::string out;
      for (auto f : fields) out += fmt::format("{}{} := CAST(NULL AS VARCHAR)", out.empty() ? "" : ", ", f);
      return fmt::format("struct_pack({})", out);
    };
    const auto ref_events_sql = fmt::format(
        "CREATE OR REPLACE TABLE main.ref_events AS SELECT * FROM tarvo.canonical_events LIMIT 0;\n"
        "INSERT INTO main.ref_events BY NAME SELECT {0} || ':' || id AS event_key, {1} AS source_id, 'events' AS "
        "model_id, 'mapped-event-projection:v3' AS model_version, name AS event_name, ts AS event_time, person AS "
        "user_id, {4} AS identifiers, {5} AS marketing, {6} AS page, CAST(props AS JSON) AS properties, "
        "current_timestamp::TIMESTAMP AS ingested_at, false AS is_deleted, {2} AS id_system, {3} AS \"scope\", "
        "trim(person) AS identifier_value FROM raw.bench_events;",
        constant(0), constant(1), constant(2), constant(3),
        nulls({"anonymous_id", "external_user_id", "email", "phone", "customer_id"}),
        nulls({"utm_source", "utm_medium", "utm_campaign", "utm_content", "utm_term", "utm_id", "utm_source_platform",
               "utm_campaign_id", "utm_creative_format", "utm_marketing_tactic", "click_id", "click_id_type",
               "referrer_url", "referring_domain"}),
        nulls({"url", "domain", "path", "title"}));
    const double ref_events_s = seconds_of(statement(ref_events_sql));
    const double narrow_ads_s = seconds_of(statement(
        "CREATE OR REPLACE TABLE main.ref_narrow_ads AS SELECT * FROM (SELECT CAST(day AS DATE) AS v_date, "
        "CAST(campaign AS VARCHAR) AS v_campaign_id, CAST(cost AS DOUBLE) AS v_spend, CAST(clicks AS BIGINT) AS "
        "v_clicks, CAST(currency AS VARCHAR) AS v_currency_source FROM raw.bench_ads) ORDER BY v_date;"));
    if (ref_ads_s < 0 || ref_events_s < 0 || narrow_ads_s < 0) return 1;
    // The reference wrote the upkeep's rows (the events but for the time
    // each was written).
    auto same = [&](std::string_view kept, std::string_view written) {
      auto a = support::row_digest(*reader, kept);
      auto b = support::row_digest(*reader, written);
      return a && b && *a == *b;
    };
    const bool equal =
        same("tarvo.ads", "main.ref_ads") && same("(SELECT * EXCLUDE (ingested_at) FROM tarvo.canonical_events)",
                                                  "(SELECT * EXCLUDE (ingested_at) FROM main.ref_events)");
    const double ref_s = ref_ads_s + ref_events_s;
    std::printf(
        "rows=%ld added=%ld upkeep_s=%.2f upkeep_ref_s=%.2f ratio=%.2f nochange_s=%.2f rss_mb=%.0f ref_ads_s=%.2f "
        "ref_events_s=%.2f narrow_ads_s=%.2f equal=%d\n",
        rows, added, upkeep_s, ref_s, upkeep_s / ref_s, nochange_s, peak_rss_mb(), ref_ads_s, ref_events_s,
        narrow_ads_s, equal ? 1 : 0);
    status = equal ? 0 : 1;
  }
  return status;
}
