// Cost of the Customers view, its preview and property discovery over a
// published identity run, and of serving the identity status while a run
// resolves. Data: generated customer source records, resolved by the
// engine's own identity run (POST /v1/identity/resolve on the served
// engine). The served run resolves the identity bench's set (the second
// argument, 5,000,000 records by default: five records a person, so
// 1,000,000 people, with its two properties); the view, the preview and the
// discovery then read a set of their own resolved after it (the first
// argument, 1,000,000 by default, so 200,000 people published) carrying 20
// property keys of mixed JSON types, and two User Features of one row for
// each of as many published people (records / 5).
//
//   view_s=… view_ref_s=… view_ratio=… page_ms=… page_ref_ms=… page_ratio=… discover_s=…
//   status_p99_ms=… identity_p99_ms=… run_s=… errors_5xx=… rss_over_idle_mb=… graph_mb=… records=…
//   served_records=… equal=1
//
// view_s: a full read of models.customers (every column, an order-free digest
// of all rows), median of five; its reference, in the same run and taken in
// turns with it: the hand-written SELECT over identity.customer_list with a
// TRY_CAST of each key (the view's own shape; no cheaper reading of the
// properties is known) and a LEFT JOIN of each feature on its Tarvo ID;
// equal=1 when both
// digests agree. Goal: view_ratio at most 1.3. page_ms: the Customers preview
// with the search "a@" (count and first page), median of 15; its reference
// the same count and LIKE page written by hand, reading the columns the page
// shows (every one but the properties) as text; goal at most 1.3. While the
// served run resolves its served_records, 16 clients poll GET /v1/identity
// and one GET /v1/status: goals status_p99_ms under 5, identity_p99_ms under
// 50, errors_5xx 0, and rss_over_idle_mb (the peak over the memory before
// the run was asked for) at most 512 + graph_mb, the MiB of the resolver's
// graph that run held in memory as the run's line names them. run_s: that
// run, from the request until it settled.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "contracts/ids.hpp"
#include "duck/duck.hpp"
#include "engine/computed/customer_list.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/customer_properties/preview.hpp"
#include "engine/customer_properties/properties.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"
#include "support/customer_records.hpp"
#include "support/digest.hpp"
#include "support/served_engine.hpp"
#include "support/timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace control = tarvo_engine::control;
namespace workspace = tarvo_engine::workspace;
namespace customer_properties = tarvo_engine::customer_properties;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_customers: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(std::expected<T, errs::Error> r, std::string_view what) {
  if (!r) fail(fmt::format("{}: {}", what, r.error().chain()));
  return std::move(*r);
}
void must(std::expected<void, errs::Error> r, std::string_view what) {
  if (!r) fail(fmt::format("{}: {}", what, r.error().chain()));
}

// The 20 keys: name, the JSON value over r (record), p (person), s (source),
// and the type the view is expected to cast the key to.
struct Key {
  const char* name;
  const char* value;
  const char* type;
};
constexpr Key kKeys[] = {
    {"plan", "'p' || (r % 7)", "VARCHAR"},
    {"orders", "r % 13", "BIGINT"},
    {"ltv", "(r % 1000) / 7.0", "DOUBLE"},
    {"vip", "r % 11 = 0", "BOOLEAN"},
    {"signup_date", "strftime(DATE '2023-01-01' + CAST(r % 700 AS INTEGER), '%Y-%m-%d')", "DATE"},
    {"last_order_at", "strftime(TIMESTAMP '2024-03-10 00:00:00' + to_seconds(r % 90000), '%Y-%m-%d %H:%M:%S')",
     "TIMESTAMP"},
    {"tier", "CASE r % 3 WHEN 0 THEN 'gold' WHEN 1 THEN 'silver' ELSE 'bronze' END", "VARCHAR"},
    {"score", "CASE WHEN r % 2 = 0 THEN to_json(r % 100) ELSE to_json((r % 100) + 0.5) END", "DOUBLE"},
    {"flag_mixed", "CASE WHEN r % 2 = 0 THEN to_json(r % 5) ELSE to_json(r % 3 = 0) END", "VARCHAR"},
    {"region_code", "'R' || (p % 50)", "VARCHAR"},
    {"visits", "(r * 7) % 400", "BIGINT"},
    {"avg_basket", "(r % 997) * 1.25", "DOUBLE"},
    {"newsletter", "s % 2 = 0", "BOOLEAN"},
    {"birthday", "strftime(DATE '1970-01-01' + CAST(p % 15000 AS INTEGER), '%Y-%m-%d')", "DATE"},
    {"first_seen", "strftime(TIMESTAMP '2024-11-03 00:00:00' + to_seconds(p % 86400), '%Y-%m-%dT%H:%M:%SZ')",
     "TIMESTAMP"},
    {"source_tag", "'src' || s", "VARCHAR"},
    {"points", "p % 10000", "BIGINT"},
    {"rating", "(r % 50) / 10.0", "DOUBLE"},
    {"beta", "p % 4 = 0", "BOOLEAN"},
    {"note", "CASE WHEN r % 5 = 0 THEN '' ELSE 'n' || (r % 9) END", "VARCHAR"},
};

std::string properties_sql() {
  std::string args;
  for (const auto& k : kKeys) args += fmt::format("{}'{}', {}", args.empty() ? "" : ", ", k.name, k.value);
  return fmt::format("CAST(json_object({}) AS VARCHAR)", args);
}

// The two User Features: models keyed by the published Tarvo IDs, one row a
// person, each adding two columns to Customers (the wildcard's every column
// but the key).
struct Feature {
  const char* table;
  const char* columns;  // over the customer list's vuid
  const char* names[2];
};
constexpr Feature kFeatures[] = {
    {"customer_scores",
     "(hash(vuid) % 1000) / 10.0 AS churn_risk, CASE hash(vuid) % 3 WHEN 0 THEN 'new' WHEN 1 THEN 'loyal' ELSE "
     "'lapsed' END AS segment",
     {"churn_risk", "segment"}},
    {"customer_orders",
     "CAST(hash(vuid) % 97 AS BIGINT) AS lifetime_orders, 'web' || (hash(vuid) % 4) AS last_channel",
     {"lifetime_orders", "last_channel"}},
};

std::string feature_sql(const Feature& f, std::int64_t rows) {
  return fmt::format("SELECT vuid AS tarvo_id, {} FROM identity.customer_list ORDER BY vuid LIMIT {}", f.columns, rows);
}

// Each feature's table of `rows` people and its model and mapping, then the
// Customers model kept again, so that the view joins both.
void add_user_features(tarvo_engine::api::EngineState& state, std::int64_t rows) {
  {
    auto writer = state.workspace().warehouse();
    for (const auto& f : kFeatures) {
      must(writer->query(fmt::format("CREATE OR REPLACE TABLE models.{} AS {}", f.table, feature_sql(f, rows))),
           "creating a User Feature's table");
    }
  }
  for (std::size_t i = 0; i < std::size(kFeatures); ++i) {
    const auto& f = kFeatures[i];
    const std::string at = fmt::format("2026-01-0{}T00:00:00Z", i + 1);
    control::Model model;
    model.id = tarvo_contracts::ids::new_uuid();
    model.name = f.table;
    model.slug = f.table;
    model.sql = feature_sql(f, rows);
    model.materialization = "view";
    model.status = "valid";
    model.created_at = model.updated_at = at;
    must(control::insert_model(state.control(), model), "storing a User Feature's model");
    control::SemanticMapping mapping{.id = tarvo_contracts::ids::new_uuid(),
                                     .input_type = "model",
                                     .model_id = model.id,
                                     .table_schema = "models",
                                     .table_name = f.table,
                                     .data_type = "user",
                                     .column_mapping = {{"user_id", "tarvo_id"}},
                                     .key_system = "tarvo_id",
                                     .created_at = at,
                                     .updated_at = at};
    must(control::upsert_semantic_mapping(state.control(), mapping, {}, {}), "storing a User Feature's mapping");
  }
  must(tarvo_engine::computed::keep_customer_list(state, true), "keeping the Customers model");
}

// The Customers view by hand: the customer list, each key cast and the two
// User Features joined by Tarvo ID.
std::string reference_sql() {
  std::vector<const Key*> keys;
  for (const auto& k : kKeys) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const Key* a, const Key* b) { return std::string_view(a->name) < b->name; });
  std::string items;
  for (const auto* k : keys) {
    items +=
        fmt::format(", TRY_CAST(json_extract_string(c.properties, '$.\"{0}\"') AS {1}) AS \"{0}\"", k->name, k->type);
  }
  std::string joins;
  for (std::size_t i = 0; i < std::size(kFeatures); ++i) {
    const auto& f = kFeatures[i];
    for (const char* name : f.names) items += fmt::format(", f{}.{}", i, name);
    joins += fmt::format(" LEFT JOIN models.{0} AS f{1} ON f{1}.tarvo_id = c.vuid", f.table, i);
  }
  return fmt::format("(SELECT c.*{} FROM identity.customer_list AS c{})", items, joins);
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Poller {
  std::vector<double> ms;
  std::uint64_t server_errors = 0;
};

// Asks for a run over the socket and waits until it settles: no loop holds
// the run lock and nothing more was asked for. The seconds from the request;
// the bench stops when the run does not end or does not publish all its
// records. `settled` runs once the wait is over, before any failure is told.
double resolve_served(bench_support::KeepAliveClient& asker, tarvo_engine::api::EngineState& state,
                      std::int64_t records, const std::function<void()>& settled) {
  const auto run_started = Clock::now();
  if (asker.post("/v1/identity/resolve", "") != 202) {
    settled();
    fail("the run was not accepted");
  }
  // A run on the largest sets takes tens of minutes on a loaded machine: the
  // deadline grows with the records (half an hour a million records, at least
  // half an hour), since what is measured is the serving beside it.
  const auto deadline = run_started + std::chrono::minutes(30) * std::max<std::int64_t>(1, records / 1'000'000);
  while (Clock::now() < deadline) {
    std::string answer;
    if (asker.get("/v1/identity", &answer) == 200) {
      auto s = nlohmann::json::parse(answer, nullptr, false);
      if (s.is_object() && !s["running"].get<bool>() && !state.identity().requested() &&
          !state.identity().full_requested()) {
        const double run_s = std::chrono::duration<double>(Clock::now() - run_started).count();
        // The pollers are stopped before any failure is told, so that the
        // exit does not tear the engine down under them.
        settled();
        const auto& last = s["lastRun"];
        if (!last.is_object()) fail("the run published nothing");
        if (last.value("records", std::int64_t{-1}) != records) {
          fail(
              fmt::format("the last run published {} records of {}", last.value("records", std::int64_t{-1}), records));
        }
        return run_s;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  settled();
  fail("the run did not finish");
}

// The bytes of the graph the run of `capture`'s lines held, as its line
// names them; 0 when no full run's line names them.
std::uint64_t graph_bytes(const slog::Capture& capture) {
  std::uint64_t bytes = 0;
  for (const auto& r : capture.records()) {
    if (r.message != "identity resolved") continue;
    for (const auto& f : r.fields)
      if (f.name == "graph_bytes") bytes = f.value.u;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t records = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const std::int64_t served_records = argc > 2 ? std::atoll(argv[2]) : 5'000'000;
  char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  int status = 0;
  // The engine's lines (the run resolved, or why it failed) go to a log
  // beside the workspace and to standard error.
  std::string log_error;
  auto log = slog::install({.file = dir / "engine.log", .filter = "info", .terminal = true}, &log_error);
  if (!log_error.empty()) std::fprintf(stderr, "bench_customers: no log: %s\n", log_error.c_str());
  {
    auto runtime = std::move(*rt::Runtime::create({.workers = 4, .blocking_threads = 8}));
    auto ws = must(workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"}), "opening the workspace");
    bench_support::ServedEngine engine(*runtime, std::move(ws), dir / "engine.sock");
    if (!engine.listening()) fail("the engine does not listen");
    auto& state = engine.state();

    {
      auto writer = state.workspace().warehouse();
      must(bench_support::generate_customer_records(*writer, served_records), "generating the served records");
    }
    // The records are the built-in Customer source records model's, as a
    // workspace whose sources bring customers has it.
    control::Model base;
    base.id = tarvo_contracts::ids::new_uuid();
    base.name = "Customer source records";
    base.slug = "customer_source_records";
    base.sql = "SELECT * FROM models.customer_source_records";
    base.materialization = "view";
    base.status = "valid";
    base.created_at = base.updated_at = "2026-01-01T00:00:00Z";
    base.tarvo_model = "customer_source_records";
    must(control::insert_model(state.control(), base), "storing the records model");

    // The served run, asked for over the socket while 16 clients poll the
    // identity status and one the engine status; its line, caught as the
    // engine writes it, names its graph's bytes.
    slog::Capture run_lines(slog::Level::Info);
    const double idle_mb = rss_mib();
    std::atomic<bool> stop{false};
    std::atomic<double> peak_mb{idle_mb};
    std::vector<Poller> pollers(17);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pollers.size(); ++i) {
      threads.emplace_back([&, i] {
        bench_support::KeepAliveClient client(engine.socket());
        const std::string target = i == 16 ? "/v1/status" : "/v1/identity";
        while (!stop.load()) {
          const auto started = Clock::now();
          const unsigned code = client.get(target);
          pollers[i].ms.push_back(timing::ms_since(started));
          if (code >= 500 || code == 0) ++pollers[i].server_errors;
          if (i == 0) {
            double now = rss_mib();
            double seen = peak_mb.load();
            while (now > seen && !peak_mb.compare_exchange_weak(seen, now)) {}
          }
        }
      });
    }
    bench_support::KeepAliveClient asker(engine.socket());
    auto stop_pollers = [&] {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    };
    const double run_s = resolve_served(asker, state, served_records, stop_pollers);
    const double rss_over_idle_mb = peak_mb.load() - idle_mb;
    const double graph_mb = static_cast<double>(graph_bytes(run_lines)) / 1048576.0;
    if (graph_mb <= 0) fail("the served run's line names no graph");
    std::vector<double> identity_ms;
    std::uint64_t errors = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      identity_ms.insert(identity_ms.end(), pollers[i].ms.begin(), pollers[i].ms.end());
      errors += pollers[i].server_errors;
    }
    errors += pollers[16].server_errors;

    // The view's set in place of the served one, resolved in full (the
    // request asks for a full run) before the view is read.
    {
      auto writer = state.workspace().warehouse();
      must(bench_support::generate_customer_records(*writer, records, properties_sql()), "generating the records");
    }
    (void)resolve_served(asker, state, records, [] {});

    add_user_features(state, records / 5);
    auto reader = must(state.workspace().reader(), "opening a reader");
    for (const auto& f : kFeatures) {
      for (const char* name : f.names) {
        auto joined = must(reader.query(fmt::format("SELECT count({}) FROM models.customers", name)),
                           "a User Feature's column is not in the Customers view");
        if (must(joined.int64(0, 0), "counting a User Feature's rows").value_or(0) != records / 5) {
          fail(fmt::format("the Customers view does not carry {} for every row of its feature", name));
        }
      }
    }
    // Full reads of the view and of the reference, taken in turns, five of
    // each (a first read warms the warehouse's cache): medians, so that one
    // read slowed by the machine does not decide the ratio.
    (void)support::row_digest(reader, "models.customers");
    std::optional<std::string> view_digest;
    std::optional<std::string> ref_digest;
    std::vector<double> view_runs, ref_runs;
    for (int i = 0; i < 5; ++i) {
      view_runs.push_back(timing::seconds_of(
          [&] { return (view_digest = support::row_digest(reader, "models.customers")).has_value(); }));
      ref_runs.push_back(
          timing::seconds_of([&] { return (ref_digest = support::row_digest(reader, reference_sql())).has_value(); }));
    }
    const double view_s = timing::median(view_runs);
    const double ref_s = timing::median(ref_runs);

    std::vector<double> page_ms;
    std::vector<double> page_ref_ms;
    const std::string like =
        "WHERE lower(COALESCE(primary_email, '')) LIKE '%a@%' OR lower(COALESCE(full_name, '')) LIKE '%a@%' OR "
        "lower(COALESCE(primary_phone, '')) LIKE '%a@%' OR lower(COALESCE(vuid, '')) LIKE '%a@%'";
    // The page shows every column but the properties, each as text: the
    // reference reads those alone, as a hand writing that page would.
    auto shown = must(reader.query("SELECT string_agg('CAST(\"' || replace(column_name, '\"', '\"\"') || "
                                   "'\" AS VARCHAR)', ', ' ORDER BY ordinal_position) FROM information_schema.columns "
                                   "WHERE table_schema = 'models' AND table_name = 'customers' AND column_name <> "
                                   "'properties'"),
                      "the preview's columns");
    const std::string cells = must(shown.text(0, 0), "the preview's columns").value_or("*");
    for (int i = 0; i < 15; ++i) {
      auto started = Clock::now();
      must(customer_properties::customer_records_preview(reader, std::string("a@"), 50, 0), "the preview");
      page_ms.push_back(timing::ms_since(started));
      started = Clock::now();
      must(reader.query("SELECT count(*) FROM models.customers " + like), "the reference count");
      must(reader.query("SELECT " + cells + " FROM models.customers " + like +
                        " ORDER BY updated_at DESC NULLS LAST, vuid LIMIT 50 OFFSET 0"),
           "the reference page");
      page_ref_ms.push_back(timing::ms_since(started));
    }
    std::size_t discovered = 0;
    const double discover_s = timing::seconds_of([&] {
      auto found = customer_properties::discover_source_properties(reader);
      if (found) discovered = found->size();
      return found.has_value();
    });

    const bool equal = view_digest && ref_digest && *view_digest == *ref_digest && discovered == std::size(kKeys);
    std::printf(
        "view_s=%.3f view_ref_s=%.3f view_ratio=%.2f page_ms=%.1f page_ref_ms=%.1f page_ratio=%.2f discover_s=%.3f "
        "status_p99_ms=%.2f identity_p99_ms=%.2f run_s=%.2f errors_5xx=%llu rss_over_idle_mb=%.0f graph_mb=%.0f "
        "records=%lld served_records=%lld equal=%d\n",
        view_s, ref_s, ref_s > 0 ? view_s / ref_s : 0, timing::median(page_ms), timing::median(page_ref_ms),
        timing::median(page_ref_ms) > 0 ? timing::median(page_ms) / timing::median(page_ref_ms) : 0, discover_s,
        percentile(pollers[16].ms, 0.99), percentile(identity_ms, 0.99), run_s, static_cast<unsigned long long>(errors),
        rss_over_idle_mb, graph_mb, static_cast<long long>(records), static_cast<long long>(served_records),
        equal ? 1 : 0);
    if (!equal) status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
