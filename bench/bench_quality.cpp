// A source's data-quality run after a sync (quality::check_source) with 20
// checks on a table of 10 million rows: the connector's defaults (freshness,
// not empty, required columns, seven key columns present) and ten user
// checks (NULL and null-like shares, filtered row counts, column rules and a
// custom statement). Beside it, in the same run, DuckDB runs the same
// aggregates as one hand-written statement; the checks aim at no more than
// 1.5 times its time, since most of them share one scan of the table. The
// line ends with the time of the same checks evaluated one by one.
//
//   bench_quality                  rows=10000000 checks=20 checks_ms=C statement_ms=S ratio=R each_alone_ms=A
//   bench_quality --rows 1000000   with that many rows
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/quality.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/quality/quality.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/quality/quality.hpp"
#include "rt/runtime.hpp"
#include "support/socket_client.hpp"

namespace {

using namespace tarvo_engine;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* kConnector = "bench_dq";
constexpr const char* kSource = "b3c4d5e6-0000-4000-8000-000000000001";

bool publish(control::ControlDb& db) {
  std::string yaml = fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Bench DQ\nhosts: [api.example.test]\n"
      "setup: {{sections: [], fields: []}}\nhttp: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}}}\nstreams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, records: {{path: "
      "data}}, output: {{schema: {0}/orders, unique_keys: [id], quality: {{freshness_column: updated_at, "
      "max_age_hours: 24, required_columns: [id, email, amount], key_columns: [id, email, name, country, city, "
      "status, currency]}}}}}}\n",
      kConnector);
  Json columns = Json::array();
  for (const char* name : {"id", "email", "name", "country", "city", "status", "currency", "amount", "updated_at"}) {
    const std::string_view n = name;
    columns.push_back(Json{{"name", name},
                           {"type", n == "id" || n == "amount" ? "INT64"
                                    : n == "updated_at"        ? "TIMESTAMP"
                                                               : "STRING"}});
  }
  Json schemas{{fmt::format("{}/orders", kConnector), columns.dump()}};
  return control::save_workspace_connector_draft(db, {.id = kConnector,
                                                      .yaml = yaml,
                                                      .schemas_json = schemas.dump(),
                                                      .sha256 = tarvo_ingest::catalog::sha256_hex(yaml)}) &&
         control::publish_workspace_connector_draft(db, kConnector);
}

struct UserCheck {
  const char* name;
  const char* kind;
  Json config;
};

double best_ms(int rounds, const auto& work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!work()) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 10'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--rows") rows = std::max(1L, std::atol(argv[i + 1]));
  }
  char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  int status = 0;
  {
    auto runtime = std::move(*rt::Runtime::create({.workers = 2}));
    auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
    if (!ws) {
      std::fprintf(stderr, "bench_quality: %s\n", ws.error().chain().c_str());
      return 1;
    }
    auto& db = (*ws)->control();
    if (!publish(db) || !control::sources::insert_source(db, kSource, "Shop", kConnector, Json::object(), 60) ||
        !control::sources::set_stream_settings(db, kSource, {.stream = "orders", .enabled = true})) {
      std::fprintf(stderr, "bench_quality: could not store the source\n");
      return 1;
    }
    const std::string table = tarvo_ingest::duckdb::raw_table_name(kConnector, kSource, "orders");
    const std::string qualified = tarvo_ingest::duckdb::qualified("raw", table);
    {
      auto main = (*ws)->warehouse();
      auto made = main->query(fmt::format(
          "CREATE TABLE {} AS SELECT i AS id, CASE WHEN i % 97 = 0 THEN NULL ELSE 'u' || i || '@shop.test' END AS "
          "email, CASE WHEN i % 89 = 0 THEN 'n/a' ELSE 'name ' || (i % 5000) END AS name, "
          "['DE', 'FR', 'US', 'GB'][1 + i % 4] AS country, 'city ' || (i % 300) AS city, "
          "CASE WHEN i % 3 = 0 THEN 'paid' ELSE 'open' END AS status, 'EUR' AS currency, (i % 1000) - 3 AS amount, "
          "TIMESTAMP '2026-01-01' + INTERVAL (i % 100000) SECOND AS updated_at FROM range({}) t(i)",
          qualified, rows));
      if (!made) {
        std::fprintf(stderr, "bench_quality: %s\n", made.error().chain().c_str());
        return 1;
      }
    }
    const std::string subject = "raw." + table;
    const UserCheck user[] = {
        {"email nulls", "null_rate", Json{{"column_path", "email"}, {"max", 0.05}}},
        {"city nulls", "null_rate", Json{{"column_path", "city"}, {"max", 0}}},
        {"amount nulls", "null_rate", Json{{"column_path", "amount"}, {"max", 0}}},
        {"name look-alikes", "null_keyword", Json{{"column_path", "name"}, {"max", 0.05}}},
        {"status look-alikes", "null_keyword", Json{{"column_path", "status"}, {"max", 0}}},
        {"paid rows", "row_count", Json{{"min", 1}, {"where", "status = 'paid'"}}},
        {"german rows", "row_count", Json{{"min", 1}, {"where", "country = 'DE' AND amount > 10"}}},
        {"amount sign", "custom_sql",
         Json{{"column_path", "amount"}, {"column_rule", {{"kind", "sign"}, {"sign", "non_negative"}}}}},
        {"currency", "custom_sql",
         Json{{"column_path", "currency"}, {"column_rule", {{"kind", "allowed_values"}, {"values", {"EUR", "USD"}}}}}},
        {"big refunds", "custom_sql", Json{{"sql", fmt::format("SELECT id FROM {} WHERE amount < -100", qualified)}}},
    };
    for (const auto& u : user) {
      auto id = control::add_check(db, control::NewCheck{.source_id = kSource,
                                                         .stream = "orders",
                                                         .subject_id = subject,
                                                         .name = u.name,
                                                         .kind = u.kind,
                                                         .config = u.config});
      if (!id || !*id) {
        std::fprintf(stderr, "bench_quality: could not add %s\n", u.name);
        return 1;
      }
    }
    api::StartOptions options;
    options.assertion = std::make_unique<bench_support::NoSleep>();
    options.budget = 1024ull << 20;
    options.keychain = bench_support::own_keychain(dir);
    auto state = api::EngineState::create(std::move(*ws), std::move(options), false, *runtime);
    auto connector = connectors::Connector::resolve(state->control(), kConnector);
    if (!connector) {
      std::fprintf(stderr, "bench_quality: the connector does not resolve\n");
      return 1;
    }
    std::uint64_t ran = 0;
    const double checks_ms = best_ms(3, [&] {
      auto summary = quality::check_source(*state, *connector, kSource, std::nullopt, {"orders"});
      if (!summary) {
        std::fprintf(stderr, "bench_quality: %s\n", summary.error().chain().c_str());
        return false;
      }
      ran = summary->passed + summary->failed + summary->warned + summary->not_checked;
      return true;
    });
    // The same figures as one statement a person would write.
    auto reader = state->workspace().reader();
    if (!reader) return 1;
    // And each check evaluated on its own, as if no two shared a scan.
    auto stored = control::quality_checks_where(state->control(), "integration_id = ?1 AND is_active = 1", kSource);
    if (!stored) return 1;
    const double alone_ms = best_ms(1, [&] {
      for (const auto& c : *stored) {
        (void)tarvo_ingest::quality::evaluate(*reader, {"raw", table}, std::nullopt,
                                              *tarvo_ingest::quality::parse_kind(c.kind), c.config, {},
                                              std::chrono::system_clock::now());
      }
      return true;
    });
    const std::string statement = fmt::format(
        "SELECT count(*), CAST(max(updated_at) AS VARCHAR), count(*) FILTER (WHERE status = 'paid'), "
        "count(*) FILTER (WHERE country = 'DE' AND amount > 10), count_if(id IS NULL OR trim(CAST(id AS VARCHAR)) = "
        "''), "
        "count_if(email IS NULL OR trim(email) = ''), count_if(name IS NULL OR trim(name) = ''), "
        "count_if(country IS NULL OR trim(country) = ''), count_if(city IS NULL OR trim(city) = ''), "
        "count_if(status IS NULL OR trim(status) = ''), count_if(currency IS NULL OR trim(currency) = ''), "
        "count_if(email IS NULL), count_if(city IS NULL), count_if(amount IS NULL), "
        "count_if(lower(trim(name)) IN ('n/a', 'nil', 'none', 'null', '-', '?')), "
        "count_if(lower(trim(status)) IN ('n/a', 'nil', 'none', 'null', '-', '?')), "
        "count_if(amount IS NOT NULL AND NOT (amount >= 0)), count_if(amount IS NOT NULL), "
        "count_if(currency IS NOT NULL AND NOT (currency IN ('EUR', 'USD'))), count_if(currency IS NOT NULL), "
        "count_if(amount < -100) FROM {}",
        qualified);
    const double statement_ms = best_ms(3, [&] {
      auto r = reader->query(statement);
      if (!r) std::fprintf(stderr, "bench_quality: %s\n", r.error().chain().c_str());
      return r.has_value();
    });
    if (checks_ms < 0 || statement_ms < 0) {
      status = 1;
    } else {
      std::printf("rows=%ld checks=%llu checks_ms=%.1f statement_ms=%.1f ratio=%.2f each_alone_ms=%.1f\n", rows,
                  static_cast<unsigned long long>(ran), checks_ms, statement_ms, checks_ms / statement_ms, alone_ms);
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
