// A push of one merge stream's raw table to BigQuery, beside a plain
// reference in the same run.
//
// push_s: push::push_table of a raw table of 3M rows (about 1 GB as NDJSON;
// a smaller count may be given as the first argument) into a loopback
// BigQuery that counts the rows it is sent. ref_s: DuckDB's own NDJSON
// export of the same rows (COPY … (FORMAT JSON)) read back in 32 MiB pieces
// cut at line ends and sent as the same load jobs through the same client.
// ratio = push_s / ref_s; mb_per_s is the push's NDJSON megabytes per second;
// loads the push's load jobs.
//
// rss_over_idle_mb: the peak resident memory during the push less the
// resident memory just before it (the peak is reset first).
//
// Then 1% new rows: incr_mb is what the second push uploads, beside
// incr_ndjson_mb, those rows' own NDJSON; the second push runs one MERGE and
// leaves no staging table.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/destinations.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/destinations/bigquery.hpp"
#include "engine/destinations/push.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "fake_bigquery.hpp"
#include "google_token_endpoint.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "rt/asio.hpp"
#include "rt/runtime.hpp"
#include "support/served_engine.hpp"
#include "support/timing.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace destinations = tarvo_engine::destinations;

double rss_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class T>
T run_on(rt::Runtime& runtime, boost::asio::awaitable<T> work) {
  auto done = std::make_shared<std::promise<T>>();
  auto answer = done->get_future();
  auto task = [](boost::asio::awaitable<T> w, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
    p->set_value(co_await std::move(w));
  };
  rt::co_spawn_detached(runtime, task(std::move(work), done));
  return answer.get();
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 3'000'000;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_push_{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto runtime = std::move(*rt::Runtime::create({.workers = 4, .blocking_threads = 4}));

  test_support::TestServiceAccount account;
  test_support::FakeBigQuery bq{"proj-one", "ya29.fake"};
  bq.dataset("shop");
  bq.count_rows_only();

  auto ws = tarvo_engine::workspace::Workspace::open(tarvo_engine::workspace::WorkspacePaths{dir / "ws"});
  if (!ws) {
    std::fprintf(stderr, "bench_push: %s\n", ws.error().chain().c_str());
    return 1;
  }
  tarvo_engine::api::StartOptions options;
  options.assertion = std::make_unique<bench_support::NoSleep>();
  options.budget = 256 << 20;
  options.overrides.connector_bases["bigquery"] = bq.base_url();
  options.rates_address = "http://127.0.0.1:1/usd.jsonl.gz";
  options.keychain = bench_support::own_keychain(dir);
  auto state = tarvo_engine::api::EngineState::create(std::move(*ws), std::move(options), false, *runtime);

  // A workspace connector whose stream merges by id and keeps its rows'
  // load time, as imports write them.
  const std::string connector = "push_bench";
  const std::string yaml =
      "connector: push_bench\nversion: 1\ndisplay_name: Push Bench\nhosts: [api.example.test]\n"
      "setup: {sections: [], fields: []}\nhttp: {base_url: 'https://api.example.test'}\n"
      "check: {request: {url: /me}}\nstreams:\n"
      "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}, output: "
      "{schema: push_bench/orders, unique_keys: [id]}}\n";
  const std::string schemas = Json{{"push_bench/orders", R"([{"name": "id", "type": "STRING"}, )"
                                                         R"({"name": "note", "type": "STRING"}, )"
                                                         R"({"name": "extracted_at", "type": "TIMESTAMP"}])"}}
                                  .dump();
  if (!tarvo_engine::control::save_workspace_connector_draft(state->control(),
                                                             {.id = connector,
                                                              .yaml = yaml,
                                                              .schemas_json = schemas,
                                                              .sha256 = tarvo_ingest::catalog::sha256_hex(yaml),
                                                              .created_by = "bench"}) ||
      !tarvo_engine::control::publish_workspace_connector_draft(state->control(), connector)) {
    return 1;
  }
  auto resolved = tarvo_engine::connectors::Connector::resolve(state->control(), connector);
  if (!resolved) return 1;
  std::optional<tarvo_ingest::catalog::StreamEntry> stream = resolved->streams().at(0);
  const std::string key = "id", load_time = "extracted_at";
  const std::string columns = tarvo_ingest::schema::embedded(stream->schema)->columns_sql_as(false);
  const auto table = tarvo_ingest::duckdb::raw_table_name(connector, "s1", stream->table_suffix);
  auto rows_sql = [&](const std::string& into, long from, long to, int minute) {
    return fmt::format(
        "INSERT INTO {0} (\"{1}\", note, \"{2}\") SELECT 'order-' || i, "
        "repeat(md5(CAST(i AS VARCHAR)), 9), TIMESTAMP '2026-03-01 08:00:00' + INTERVAL ({3}) MINUTE "
        "FROM range({4}, {5}) AS t(i)",
        into, key, load_time, minute, from, to);
  };
  auto generate = [&](long from, long to, int minute) {
    auto conn = state->workspace().warehouse();
    auto r = conn->query(fmt::format("CREATE TABLE IF NOT EXISTS raw.\"{0}\" ({1}); {2}", table, columns,
                                     rows_sql(fmt::format("raw.\"{}\"", table), from, to, minute)));
    if (!r) std::fprintf(stderr, "bench_push: %s\n", r.error().chain().c_str());
    return r.has_value();
  };
  if (!generate(0, rows, 0)) return 1;
  if (!tarvo_engine::control::sources::insert_source(state->control(), "s1", "Shop", connector, Json::object(),
                                                     std::nullopt) ||
      !tarvo_engine::control::destinations::insert_destination(
          state->control(), "d1", "Lake", "bigquery", Json{{"project_id", "proj-one"}, {"dataset_id", "shop"}},
          {tarvo_engine::control::destinations::DestinationInput::source("s1")})) {
    return 1;
  }
  auto client = destinations::bigquery::BigQuery::create(
      {.runtime = runtime.get(),
       .transport = tarvo_ingest::http::Transport::create(*runtime, {.public_only = false}),
       .api_root = bq.base_url()},
      Json{{"project_id", "proj-one"}, {"dataset_id", "shop"}}, Json{{"service_account_json", account.key_json()}});
  if (!client) return 1;

  // The push, its peak memory over what the process held just before.
  const double idle = rss_mb("VmRSS:");
  reset_peak();
  std::expected<std::optional<std::int64_t>, tarvo_engine::connectors::ConnectorError> pushed;
  const double push_s = timing::seconds_of([&] {
    pushed = run_on(*runtime, destinations::push::push_table(*state, "d1", "s1", *client, *stream, table));
    return pushed && *pushed;
  });
  const double peak = rss_mb("VmHWM:");
  if (push_s < 0) {
    std::fprintf(stderr, "bench_push: %s\n", pushed ? "no table" : pushed.error().display().c_str());
    return 1;
  }
  const auto push_loads = bq.load_bytes();
  const double ndjson_mb = std::accumulate(push_loads.begin(), push_loads.end(), 0.0) / (1 << 20);

  // The reference: DuckDB's own export of the same rows (made again in a
  // database of the bench's own, since the warehouse reads no files), sent
  // as the same loads.
  const auto file = dir / "rows.ndjson";
  auto own = duck::Database::open(":memory:", duck::Config().set("threads", "4"));
  if (!own) return 1;
  auto plain = duck::Connection::connect(*own);
  if (!plain || !plain->query(fmt::format("CREATE TABLE t ({}); {}", columns, rows_sql("t", 0, rows, 0)))) return 1;
  const double ref_s = timing::seconds_of([&] {
    {
      auto copied = plain->query(fmt::format("COPY (SELECT * FROM t) TO '{}' (FORMAT JSON)", file.string()));
      if (!copied) {
        std::fprintf(stderr, "bench_push: %s\n", copied.error().chain().c_str());
        return false;
      }
    }
    auto fields = tarvo_ingest::schema::bigquery_fields(stream->schema);
    std::ifstream in(file, std::ios::binary);
    std::string piece;
    std::string line;
    bool first = true;
    auto send = [&]() {
      auto loaded = run_on(
          *runtime, client->load("reference", *fields, std::move(piece), first ? "WRITE_TRUNCATE" : "WRITE_APPEND"));
      piece.clear();
      first = false;
      if (!loaded) std::fprintf(stderr, "bench_push: %s\n", loaded.error().display().c_str());
      return loaded.has_value();
    };
    while (std::getline(in, line)) {
      piece += line;
      piece += '\n';
      if (piece.size() >= destinations::push::kBatchBytes && !send()) return false;
    }
    if (!in.eof()) {
      std::fprintf(stderr, "bench_push: could not read %s\n", file.string().c_str());
      return false;
    }
    return piece.empty() || send();
  });

  // 1% new rows: one window, merged.
  const long more = std::max<long>(1, rows / 100);
  if (!generate(rows, rows + more, 5)) return 1;
  double incr_ndjson_mb = 0;
  {
    auto conn = state->workspace().warehouse();
    auto size = conn->query(
        fmt::format("SELECT CAST(sum(strlen(CAST(to_json(t) AS VARCHAR)) + 1) AS BIGINT) FROM raw.\"{}\" AS t "
                    "WHERE \"{}\" > TIMESTAMP '2026-03-01 08:00:00'",
                    table, load_time));
    if (!size) std::fprintf(stderr, "bench_push: %s\n", size.error().chain().c_str());
    if (size) incr_ndjson_mb = static_cast<double>(size->int64(0, 0).value().value_or(0)) / (1 << 20);
  }
  const auto before = bq.load_bytes().size();
  const auto scripts_before = bq.scripts().size();
  auto again = run_on(*runtime, destinations::push::push_table(*state, "d1", "s1", *client, *stream, table));
  if (!again) {
    std::fprintf(stderr, "bench_push: %s\n", again.error().display().c_str());
    return 1;
  }
  const auto all = bq.load_bytes();
  const double incr_mb = std::accumulate(all.begin() + static_cast<long>(before), all.end(), 0.0) / (1 << 20);
  const auto merges = bq.scripts().size() - scripts_before;
  const bool staging_left = bq.kept("shop", "_tarvo_stage_" + table).has_value();

  std::printf("push_s=%.2f mb_per_s=%.1f ref_s=%.2f ratio=%.2f loads=%zu rss_over_idle_mb=%.0f incr_mb=%.1f\n", push_s,
              ndjson_mb / push_s, ref_s, push_s / ref_s, push_loads.size(), peak - idle, incr_mb);
  std::printf("rows=%ld ndjson_mb=%.0f incr_ndjson_mb=%.1f merges=%zu staging_left=%s\n", rows, ndjson_mb,
              incr_ndjson_mb, merges, staging_left ? "yes" : "no");
  state.reset();
  runtime->shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
