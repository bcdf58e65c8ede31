// The delivery engine's two costs, each beside a plain reference in the same
// run.
//
// select_s: rows::select of Klaviyo's `profiles` in Changed rows over 1M
// contacts (5% of the e-mails with case, tab or U+00A0 noise; national and
// international phones) against a `sent` table of 900k hashes, 10% of them
// stale. select_ref_s: hand-written DuckDB SQL of the same mapping (the same
// normalisation, md5 of the payload, one row per key, anti-join with what was
// sent); the keys and hashes of both are held equal.
//
// send_rps: rows per second of run_delivery (its selection included) sending
// 100k contacts, none sent before, to a loopback provider answering 200 at
// once (no rate budgets), against a plain loop posting the bodies the run
// posted through the same HTTP client with the same method, URL, headers and
// body. send50_*: the same with each answer 50 ms late and four batches at
// a time, against four such loops sharing the bodies.
//
// rss_growth_mb: the larger of the two runs' peak resident memory over what
// the process held just before the run (the peak reset first), less the
// provider's copies of the bodies it was sent.
//
// rerun_s: run_delivery over the 1M contacts again once every one of them
// is on record with its hash, which must find nothing to send and make no
// request; its goal is select_s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "duck/duck.hpp"
#include "fake_provider.hpp"
#include "ingest/destination/bookkeeping.hpp"
#include "ingest/destination/deliver.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/destination/mapped_select.hpp"
#include "ingest/destination/phone_sql.hpp"
#include "ingest/destination/rows.hpp"
#include "ingest/http/client.hpp"
#include "ingest/paginate/page.hpp"
#include "support/timing.hpp"
#include "test_clock.hpp"

namespace {

namespace d = tarvo_ingest::destination;
using Json = nlohmann::ordered_json;

// The contacts (1M unless a number is given), 90% of them sent before and
// a tenth of them sent in the run.
int kContacts = 1'000'000;
int kSent = 900'000;
int kToSend = 100'000;

bool run(duck::Connection& c, const std::string& sql) {
  auto r = c.query(sql);
  if (!r) std::fprintf(stderr, "bench_delivery: %s\n%s\n", r.error().message().c_str(), sql.c_str());
  return r.has_value();
}

std::string one(duck::Connection& c, const std::string& sql) {
  auto r = c.query(fmt::format("SELECT CAST(x AS VARCHAR) FROM ({}) t(x)", sql));
  if (!r) return "error: " + r.error().message();
  return r->text(0, 0).value_or(std::nullopt).value_or("");
}

// 1M contacts: e-mails with noise on 5%, phones national and international.
bool generate(duck::Connection& c, int rows) {
  return run(c, fmt::format(
                    "CREATE OR REPLACE TABLE contacts AS SELECT "
                    "CASE WHEN i % 60 = 0 THEN 'User' || i || '@Example.COM' "
                    "WHEN i % 60 = 1 THEN chr(9) || 'user' || i || '@example.com' "
                    "WHEN i % 60 = 2 THEN 'user' || i || '@example.com' || chr(160) "
                    "ELSE 'user' || i || '@example.com' END AS email, "
                    "CASE WHEN i % 2 = 0 THEN '+44 20 7946 ' || lpad(CAST(i % 10000 AS VARCHAR), 4, '0') "
                    "ELSE '(415) 555-' || lpad(CAST(i % 10000 AS VARCHAR), 4, '0') END AS phone, "
                    "'ext-' || i AS external_id, 'First' || (i % 1000) AS first_name, 'Last' || (i % 777) AS last_name "
                    "FROM range({}) t(i)",
                    rows));
}

// The same mapping written by hand: one row per key, hashed, less what was
// sent with the same hash.
std::string reference_sql() {
  const std::string email = fmt::format("lower({})", d::rows::trim_sql("email"));
  return fmt::format(
      "WITH mapped AS (SELECT {0} AS k, to_json(struct_pack(f := struct_pack(\"email\" := {0}, "
      "\"phone_number\" := tarvo_phone_e164(phone, 'US'), \"external_id\" := external_id, "
      "\"first_name\" := first_name, \"last_name\" := last_name), p := NULL)) AS payload FROM contacts), "
      "hashed AS (SELECT k, md5(CAST(payload AS VARCHAR)) AS h FROM mapped WHERE k IS NOT NULL "
      "QUALIFY row_number() OVER (PARTITION BY k ORDER BY h) = 1) "
      "SELECT k, h FROM hashed WHERE NOT EXISTS (SELECT 1 FROM _tarvo_destinations.sent s WHERE s.sync_id = 'bench' "
      "AND s.key = hashed.k AND s.hash = hashed.h)",
      email);
}

const char* const kSettings =
    R"({"object":"profiles","mode":"hash_diff","phoneCountry":"US","mapping":{"email":{"column":"email"},)"
    R"("phone_number":{"column":"phone"},"external_id":{"column":"external_id"},"first_name":{"column":"first_name"},)"
    R"("last_name":{"column":"last_name"}}})";

// What one sending case came to.
struct Sending {
  double run_s = -1;
  double plain_s = -1;
  double rss_growth_mb = 0;
};

double rss_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  return -1;
}

// run_delivery of every contact, none sent before, to a provider answering
// 200 after `latency_ms`, `parallel` batches at a time; then the reference:
// the bodies the run posted, posted again through the same client the same
// way (method, URL, headers, body), by `parallel` plain loops sharing them.
// The run's memory is its peak over what the process held just before it.
// The loopback provider both cases send to, answering 200 after
// `latency_ms`, with the connector client and runtime in front of it; made
// once, so that none is taken down while the bench runs.
struct Loopback {
  std::atomic<int> latency_ms{0};
  test_support::FakeProvider provider;
  test_support::ConnectorFixture f;

  Loopback() : f("hosts: [a.klaviyo.com]\nhttp: {base_url: 'https://a.klaviyo.com/api'}\n", provider.base_url()) {
    provider.script([this](const test_support::Call&) {
      if (int ms = latency_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return test_support::Reply::json(200, "{}");
    });
  }
};

// A run of the bench's sync over `file` (which the run refers to, so it
// outlives it), without secrets or lines.
d::deliver::Delivery delivery_of(test_support::ConnectorFixture& f, const d::DestinationFile& file,
                                 const d::sync::SyncSettings& settings, const d::rows::Input& input,
                                 std::string job_id) {
  return d::deliver::Delivery{.sync_id = "bench",
                              .job_id = std::move(job_id),
                              .settings = settings,
                              .input = input,
                              .file = file,
                              .client = f.client,
                              .runtime = f.runtime,
                              .context = std::make_shared<const Json>(Json::object()),
                              .secret_context = std::make_shared<const Json>(Json::object()),
                              .line = [](std::string_view, std::string_view) {},
                              .clock = f.clock};
}

Sending send(Loopback& loopback, const d::DestinationFile& klaviyo, const d::sync::SyncSettings& settings,
             const d::rows::Input& input, std::optional<duck::Connection>& warehouse, int latency_ms,
             std::uint64_t parallel) {
  Sending out;
  if (!run(*warehouse, "DELETE FROM _tarvo_destinations.sent")) return out;
  loopback.latency_ms = latency_ms;
  auto& provider = loopback.provider;
  auto& f = loopback.f;
  const std::size_t calls_before = provider.call_count();
  d::DestinationFile file = klaviyo;
  auto& profiles = file.objects[0].second;
  profiles.request.budget.reset();
  profiles.batch.parallel = parallel;
  auto delivery = delivery_of(f, file, settings, input, "bench");
  d::deliver::DeliveryOutcome outcome;
  const double rss_before = rss_mb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  out.run_s = timing::seconds_of([&] {
    outcome = test_support::run(f.runtime, d::deliver::run_delivery(delivery, std::move(*warehouse)));
    return !outcome.stop && outcome.totals.accepted == kToSend;
  });
  const double peak = rss_mb("VmHWM:");
  warehouse = std::move(*outcome.warehouse);
  if (out.run_s < 0) {
    std::fprintf(stderr, "bench_delivery: the run did not send every row\n");
    return out;
  }

  std::vector<test_support::Call> calls = provider.calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(calls_before, calls.size())));
  // The provider's own copies of the request bodies are the bench's memory,
  // not the run's.
  double kept_mb = 0;
  for (const auto& c : calls) kept_mb += static_cast<double>(c.body.size()) / (1024.0 * 1024.0);
  out.rss_growth_mb = std::max(0.0, peak - rss_before - kept_mb);
  std::fprintf(
      stderr, "bench_delivery: %d ms, %llu at once: run %.3f s, peak %.1f MiB over %.1f MiB, %.1f MiB of kept bodies\n",
      latency_ms, static_cast<unsigned long long>(parallel), out.run_s, peak - rss_before, rss_before, kept_mb);
  tarvo_ingest::manifest::RequestSpec post{.method = tarvo_ingest::manifest::Method::Post,
                                           .url = "/profile-bulk-import-jobs/"};
  std::atomic<std::size_t> next{0};
  auto loop = [&]() -> boost::asio::awaitable<bool> {
    for (std::size_t i = next++; i < calls.size(); i = next++) {
      tarvo_ingest::http::Client::BuildStep build = [&]() {
        auto b = f.client.build(post, Json::object(), Json::object(), tarvo_ingest::paginate::Page{}, nullptr);
        if (b) {
          b->request.body = calls[i].body;
          b->request.headers.emplace_back("Content-Type", "application/json");
        }
        return b;
      };
      auto reply = co_await f.client.send(Json::object(), build, std::nullopt, false, true);
      if (!reply) co_return false;
    }
    co_return true;
  };
  out.plain_s = timing::seconds_of([&] {
    return test_support::run(f.runtime, [&]() -> boost::asio::awaitable<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      using Op = decltype(boost::asio::co_spawn(ex, loop(), boost::asio::deferred));
      std::vector<Op> ops;
      for (std::uint64_t k = 0; k < parallel; ++k)
        ops.push_back(boost::asio::co_spawn(ex, loop(), boost::asio::deferred));
      auto [order, errors, oks] =
          co_await boost::asio::experimental::make_parallel_group(std::move(ops))
              .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
      bool all = true;
      for (std::size_t k = 0; k < oks.size(); ++k) all = all && !errors[k] && oks[k];
      co_return all;
    }());
  });
  return out;
}

// run_delivery of an input with nothing to send: its seconds, or -1 when
// it found a row to send, made a request or stopped.
double rerun(Loopback& loopback, const d::DestinationFile& klaviyo, const d::sync::SyncSettings& settings,
             const d::rows::Input& input, std::optional<duck::Connection>& warehouse) {
  loopback.latency_ms = 0;
  auto& f = loopback.f;
  const std::size_t calls_before = loopback.provider.call_count();
  d::DestinationFile file = klaviyo;
  file.objects[0].second.request.budget.reset();
  auto delivery = delivery_of(f, file, settings, input, "bench-rerun");
  d::deliver::DeliveryOutcome outcome;
  const double s = timing::seconds_of([&] {
    outcome = test_support::run(f.runtime, d::deliver::run_delivery(delivery, std::move(*warehouse)));
    return !outcome.stop && outcome.totals.counts.pending == 0 && outcome.totals.counts.input > 0;
  });
  warehouse = std::move(*outcome.warehouse);
  if (s < 0 || loopback.provider.call_count() != calls_before) {
    std::fprintf(stderr, "bench_delivery: the unchanged rerun found rows to send or sent a request\n");
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    kContacts = std::atoi(argv[1]);
    kSent = kContacts / 10 * 9;
    kToSend = kContacts / 10;
  }
  auto db = duck::Database::open(":memory:");
  auto conn = duck::Connection::connect(*db);
  if (!db || !conn || !generate(*conn, kContacts)) return 1;
  auto settings = *d::sync::read_settings(Json::parse(kSettings));
  const auto& klaviyo = *d::find_bundled("klaviyo");
  const auto& profiles = klaviyo.objects[0].second;
  const d::rows::Input input{"main", "contacts"};

  // What was sent before: 900k of the keys, 10% with a stale hash.
  if (!d::rows::select(*conn, "bench", profiles, settings, input)) return 1;
  std::fprintf(stderr, "bench_delivery: selected once\n");
  if (!run(*conn,
           fmt::format("INSERT INTO _tarvo_destinations.sent (sync_id, key, hash, sent_at) SELECT 'bench', __key, "
                       "CASE WHEN row_number() OVER (ORDER BY __key) % 10 = 0 THEN 'stale' ELSE __hash END, "
                       "now()::TIMESTAMP FROM __tarvo_keyed ORDER BY __key LIMIT {}",
                       kSent)))
    return 1;

  d::rows::SelectionCounts counts;
  double select_s = timing::seconds_of([&] {
    auto c = d::rows::select(*conn, "bench", profiles, settings, input);
    if (c) counts = *c;
    return c.has_value();
  });
  double select_ref_s =
      timing::seconds_of([&] { return run(*conn, "CREATE OR REPLACE TEMP TABLE ref AS " + reference_sql()); });
  std::string differ =
      one(*conn,
          "SELECT count(*) FROM ((SELECT __rkey, __hash FROM __tarvo_pending EXCEPT SELECT k, h FROM ref) "
          "UNION ALL (SELECT k, h FROM ref EXCEPT SELECT __rkey, __hash FROM __tarvo_pending))");
  if (differ != "0") {
    std::fprintf(stderr, "bench_delivery: the selection and the reference differ in %s rows\n", differ.c_str());
    return 1;
  }

  std::fprintf(stderr, "bench_delivery: select %.3f s, reference %.3f s\n", select_s, select_ref_s);
  // Sending: kToSend of the contacts, none sent before, to a provider that
  // answers at once with one batch at a time, then after 50 ms with four.
  if (!run(*conn, fmt::format("CREATE OR REPLACE TABLE contacts AS SELECT * FROM contacts LIMIT {}", kToSend)))
    return 1;
  std::optional<duck::Connection> warehouse = std::move(*conn);
  Loopback loopback;
  const Sending instant = send(loopback, klaviyo, settings, input, warehouse, 0, 1);
  if (instant.run_s < 0 || instant.plain_s < 0) return 1;
  const Sending slow = send(loopback, klaviyo, settings, input, warehouse, 50, 4);
  if (slow.run_s < 0 || slow.plain_s < 0) return 1;

  // An unchanged rerun of the 1M contacts, every one of them on record with
  // its hash, has nothing to send.
  if (!generate(*warehouse, kContacts) || !d::rows::select(*warehouse, "bench", profiles, settings, input) ||
      !run(*warehouse, "DELETE FROM _tarvo_destinations.sent") ||
      !run(*warehouse,
           "INSERT INTO _tarvo_destinations.sent (sync_id, key, hash, sent_at) SELECT 'bench', __key, __hash, "
           "now()::TIMESTAMP FROM __tarvo_keyed"))
    return 1;
  const double rerun_s = rerun(loopback, klaviyo, settings, input, warehouse);
  if (rerun_s < 0) return 1;

  const double send_rps = kToSend / instant.run_s;
  const double send_ref_rps = kToSend / instant.plain_s;
  const double send50_rps = kToSend / slow.run_s;
  const double send50_ref_rps = kToSend / slow.plain_s;
  std::printf(
      "select_s=%.3f select_ref_s=%.3f select_ratio=%.2f send_rps=%.0f send_ref_rps=%.0f send_ratio=%.2f "
      "rss_growth_mb=%.1f send50_rps=%.0f send50_ref_rps=%.0f send50_ratio=%.2f rerun_s=%.3f pending=%llu\n",
      select_s, select_ref_s, select_s / select_ref_s, send_rps, send_ref_rps, send_rps / send_ref_rps,
      std::max(instant.rss_growth_mb, slow.rss_growth_mb), send50_rps, send50_ref_rps, send50_rps / send50_ref_rps,
      rerun_s, static_cast<unsigned long long>(counts.pending));
  return 0;
}
