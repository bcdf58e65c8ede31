// Cost of one full identity run over generated customer records: 5 million
// records of 5 sources for 1 million people (2 to 4 identifiers each, 30% of
// e-mails in several sources written with case and white-space variants,
// phones with and without country codes, 2% of devices shared, 0.1% of values
// over the degree cap, 1% tarvo_id pointers), against the plainest program
// that answers the same grouping: one DuckDB query that reads the linking
// (record, identifier) pairs under the same degree rule, then a plain C++
// union-find over them.
//
//   records=… persons=… load_s=… resolve_s=… publish_s=… lock_s=… total_s=… ref_s=… ratio=… incr_s=…
//   rss_over_idle_mb=… graph_mb=… spill_mb=… equal=1
//   stable=1 incremental=Ready incr_equal=1
//
// ratio is (load_s + resolve_s) / ref_s; equal=1 when the persons and the
// largest person (in records) agree with the reference. Goals: ratio at most
// 2; total_s at most 6 × ref_s; lock_s only while publishing; the work
// database within 512 MiB; rss_over_idle_mb at most 512 + graph_mb (80 bytes
// a node). The second line: three full runs at one run instant publish equal
// tables, and 1,000 changed records prepare as Ready and publish, in incr_s
// (at most 5% of total_s, the patch's checkpoint included), the tables of a
// full run. The first argument sets the number of records; a second, "once",
// measures the first line's run and the reference alone (incr_s=-1).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "canonical/customers.hpp"
#include "canonical/phones.hpp"
#include "duck/duck.hpp"
#include "identity/incremental.hpp"
#include "identity/publish.hpp"
#include "support/customer_records.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace publish = tarvo_identity::publish;
namespace incremental = tarvo_identity::incremental;
namespace customers = tarvo_canonical::customers;

constexpr std::uint64_t kBudget = 512ull << 20;
constexpr std::uint64_t kCap = 50;
constexpr std::int64_t kRunAt = 1767225600000;
constexpr const char* kQuery = "SELECT * FROM models.customer_source_records";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_identity: %s\n", what.c_str());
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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string text(duck::Connection& conn, const std::string& sql) {
  auto r = must(conn.query(fmt::format("SELECT CAST(({}) AS VARCHAR)", sql)), sql);
  return must(r.text(0, 0), sql).value_or("");
}

tarvo_identity::config::IdentityConfig identity_config() {
  tarvo_identity::config::IdentityConfig c{.account_id = "bench",
                                           .max_identifier_degree = kCap,
                                           .pointer_systems = {"tarvo_id"},
                                           .inputs = {"customer_source_records"}};
  c.registry = {{"email", "shared", "email"}, {"phone", "shared", "e164_phone"}};
  for (int s = 0; s < 5; ++s) {
    c.registry.push_back({fmt::format("src{}_user_id", s), "record", "exact"});
    c.registry.push_back({fmt::format("src{}_device_id", s), "device", "exact"});
  }
  return c;
}

struct Grouping {
  std::uint64_t persons = 0;
  std::uint64_t largest = 0;
};

// The reference: the linking pairs under the same degree rule, grouped by a
// plain union-find.
Grouping reference(duck::Connection& conn) {
  const auto sql = fmt::format(
      "WITH ids AS (SELECT DISTINCT idx, i.id_system AS s, i.scope AS sc, i.value AS v FROM (SELECT row_number() OVER "
      "() - 1 AS idx, unnest(identifiers) AS i FROM models.customer_source_records WHERE NOT COALESCE(is_deleted, "
      "false)) WHERE i.value IS NOT NULL AND i.value <> '' AND i.id_system <> 'tarvo_id'),\n"
      "numbered AS (SELECT idx, s, dense_rank() OVER (ORDER BY s, sc, v) - 1 AS node FROM ids),\n"
      "deg AS (SELECT a.node, count(DISTINCT b.node) AS d FROM numbered a JOIN numbered b ON a.idx = b.idx AND "
      "a.node <> b.node GROUP BY a.node)\n"
      "SELECT n.idx, n.node FROM numbered n LEFT JOIN deg USING (node) WHERE COALESCE(deg.d, 0) <= {} AND n.s NOT "
      "LIKE '%\\_device\\_id' ESCAPE '\\'",
      kCap);
  auto prepared = must(conn.prepare(sql), "preparing the reference");
  auto rows = must(prepared.stream(), "running the reference");
  std::vector<std::uint32_t> parent, first;
  auto find = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  while (must(rows.next(), "reading the reference")) {
    for (std::size_t r = 0; r < rows.rows(); ++r) {
      const auto idx = static_cast<std::size_t>(rows.column(0).int64(r));
      const auto node = static_cast<std::uint32_t>(rows.column(1).int64(r));
      if (node >= parent.size()) {
        const auto old = parent.size();
        parent.resize(std::max<std::size_t>(node + 1, old * 2));
        for (auto i = old; i < parent.size(); ++i) parent[i] = static_cast<std::uint32_t>(i);
      }
      if (idx >= first.size()) first.resize(std::max(idx + 1, first.size() * 2), UINT32_MAX);
      if (first[idx] == UINT32_MAX) {
        first[idx] = node;
      } else {
        const auto a = find(first[idx]), b = find(node);
        if (a != b) parent[b] = a;
      }
    }
  }
  std::unordered_map<std::uint32_t, std::uint64_t> size;
  for (auto f : first)
    if (f != UINT32_MAX) ++size[find(f)];
  Grouping g{.persons = size.size()};
  for (const auto& [root, n] : size) g.largest = std::max(g.largest, n);
  return g;
}

// The published tables without their run's time columns, as one digest each.
std::string published(duck::Connection& conn) {
  std::string all;
  for (const char* t :
       {"SELECT * EXCLUDE (updated_at) FROM identity.customer_identifiers",
        "SELECT * EXCLUDE (resolved_at) FROM identity.customer_identity_evidence",
        "SELECT * EXCLUDE (resolved_at) FROM identity.customer_profiles",
        "SELECT * EXCLUDE (resolved_at, properties), CAST(properties AS VARCHAR) FROM identity.customer_list",
        "SELECT * FROM identity._identity_record_hashes"}) {
    all += text(conn, fmt::format("SELECT count(*) || ':' || sum(hash(t)::HUGEINT) FROM ({}) AS t", t)) + " ";
  }
  return all;
}

struct Full {
  publish::RunSummary summary;
  tarvo_identity::store::RunReport report;
  double load_inputs_s = 0;
  double publish_s = 0;
  double total_s = 0;
  std::uint64_t largest = 0;
};

Full full_run(duck::Connection& warehouse, const std::filesystem::path& folder) {
  Full f;
  const auto started = Clock::now();
  auto work = must(publish::WorkDb::open(folder, kBudget), "opening the work database");
  const bool previous = must(publish::load_inputs(warehouse, kQuery, work.conn()), "loading the inputs");
  f.load_inputs_s = seconds_since(started);
  f.summary = must(publish::resolve(work.conn(), identity_config(), previous, kRunAt, &f.report), "resolving");
  f.largest = std::stoull(text(work.conn(),
                               "SELECT COALESCE(max(c), 0) FROM (SELECT count(*) AS c FROM out_evidence "
                               "WHERE vuid IS NOT NULL GROUP BY vuid)"));
  const auto publishing = Clock::now();
  must(publish::publish(warehouse, work.conn(), f.summary, started), "publishing");
  f.publish_s = seconds_since(publishing);
  f.total_s = seconds_since(started);
  return f;
}

std::uint64_t folder_bytes(const std::filesystem::path& path) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t records = argc > 1 ? std::stoll(argv[1]) : 5'000'000;
  const bool once_only = argc > 2 && std::string_view(argv[2]) == "once";
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("bench-identity-{}", ::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  {
    auto db = must(duck::Database::open(folder / "warehouse.duckdb",
                                        duck::Config()
                                            .set("max_memory", "512MiB")
                                            .set("threads", "2")
                                            .set("preserve_insertion_order", "false")
                                            .set("temp_directory", (folder / "warehouse.tmp").string())),
                   "opening the warehouse");
    auto warehouse = must(duck::Connection::connect(db), "connecting");
    // Phones normalise through the phone-number library, as the warehouse has it.
    must(tarvo_canonical::phones::install(warehouse), "installing the phone function");
    must(bench_support::generate_customer_records(warehouse, records), "generating the records");
    must(warehouse.query("CHECKPOINT"), "checkpointing");

    const double idle = status_mib("VmRSS:");
    reset_peak_rss();
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> spill{0};
    std::thread watcher([&] {
      while (running) {
        spill = std::max<std::uint64_t>(spill, folder_bytes(folder / "identity.work.tmp"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto first = full_run(warehouse, folder);
    running = false;
    watcher.join();
    const double peak = status_mib("VmHWM:");

    const auto ref_started = Clock::now();
    const auto ref = reference(warehouse);
    const double ref_s = seconds_since(ref_started);

    // Two more runs at the same instant publish the same tables.
    bool stable = false;
    if (!once_only) {
      const auto once = published(warehouse);
      full_run(warehouse, folder);
      stable = published(warehouse) == once;
      full_run(warehouse, folder);
      stable = stable && published(warehouse) == once;
    }

    if (!once_only) {
      // 1,000 changed phones, then the patch against a full run's tables.
      must(warehouse.query(
               fmt::format("UPDATE models.customer_source_records SET identifiers = list_transform(identifiers, i -> "
                           "CASE WHEN i.id_system = 'phone' THEN {{'id_system': 'phone', 'scope': 'account', 'value': "
                           "i.value || '9'}} ELSE i END), row_hash = md5(row_hash) WHERE n % {} = 7",
                           std::max<std::int64_t>(records / 1000, 1))),
           "changing records");
      // The change is the sync's, not identity's: its rows are written to
      // the file before the clock starts. Left in the log, the warehouse
      // rewrote the changed records' columns in every row group at its next
      // automatic checkpoint, which fell inside the patch's copies or its
      // commit, whichever crossed the log's threshold.
      must(warehouse.query("CHECKPOINT"), "checkpointing the changed records");
    }
    const auto incr_started = Clock::now();
    std::string outcome = "not run";
    bool incr_equal = false;
    double incr_s = -1;
    if (!once_only) {
      auto work = must(publish::WorkDb::open(folder, kBudget), "opening the work database");
      auto prepared =
          must(incremental::prepare(warehouse, "identity", kQuery, work.conn(), identity_config(), false), "preparing");
      if (auto* ready = std::get_if<incremental::Ready>(&prepared)) {
        auto resolved = must(incremental::resolve_patch(work.conn(), identity_config(), kRunAt + 1000), "resolving");
        if (auto* summary = std::get_if<publish::RunSummary>(&resolved)) {
          must(publish::publish_incremental(warehouse, work.conn(), *summary, incr_started, ready->patch),
               "publishing the patch");
          // The patch's own writes are counted until they are in the file.
          must(warehouse.query("CHECKPOINT"), "checkpointing the patch");
          outcome = "Ready";
          incr_s = seconds_since(incr_started);
        } else {
          outcome = "Fallback(" + std::get<incremental::Fallback>(resolved).reason + ")";
        }
      } else if (auto* f = std::get_if<incremental::Fallback>(&prepared)) {
        outcome = "Fallback(" + f->reason + ")";
      } else {
        outcome = "Unchanged";
      }
    }
    if (outcome == "Ready") {
      const auto patched = published(warehouse);
      full_run(warehouse, folder);
      incr_equal = published(warehouse) == patched;
    }

    const double load_s = first.load_inputs_s + first.report.load_seconds;
    const double resolve_s = first.report.resolve_seconds;
    const double graph_mb = static_cast<double>(first.report.graph_bytes) / 1048576.0;
    std::printf(
        "records=%lld persons=%llu load_s=%.2f resolve_s=%.2f publish_s=%.2f lock_s=%.2f total_s=%.2f ref_s=%.2f "
        "ratio=%.2f incr_s=%.2f rss_over_idle_mb=%.0f graph_mb=%.0f spill_mb=%.0f equal=%d\n",
        static_cast<long long>(first.summary.records), static_cast<unsigned long long>(first.report.persons), load_s,
        resolve_s, first.publish_s, first.publish_s, first.total_s, ref_s, (load_s + resolve_s) / ref_s, incr_s,
        peak - idle, graph_mb, static_cast<double>(spill) / 1048576.0,
        ref.persons == first.report.persons && ref.largest == first.largest);
    std::printf(
        "stable=%d incremental=%s incr_equal=%d nodes=%llu bytes_per_node=%.1f ref_persons=%llu "
        "ref_largest=%llu largest=%llu\n",
        stable, outcome.c_str(), incr_equal,
        static_cast<unsigned long long>(first.report.clustered_identifiers + first.report.shared_values),
        static_cast<double>(first.report.graph_bytes) /
            static_cast<double>(
                std::max<std::uint64_t>(1, first.report.clustered_identifiers + first.report.shared_values)),
        static_cast<unsigned long long>(ref.persons), static_cast<unsigned long long>(ref.largest),
        static_cast<unsigned long long>(first.largest));
  }
  std::filesystem::remove_all(folder);
  return 0;
}
