#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "fake_bigquery.hpp"
#include "google_token_endpoint.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/run/bigquery_read.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/sink.hpp"
#include "recording_sink.hpp"
#include "rt/asio.hpp"
#include "test_clock.hpp"
#include "token_holder.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;
using test_support::BigQueryResult;
using test_support::FakeBigQuery;

constexpr const char* kWarehouse =
    "hosts: [bigquery.googleapis.com]\n"
    "http: {budget: bq}\n"
    "limits: {budgets: {bq: {key: q, rules: [{requests: 2, per: minute}]}}}\n";

struct Stream {
  explicit Stream(const FakeBigQuery& bq, const char* manifest = kWarehouse) : f(manifest, bq.base_url()) {
    f.client.credentials = std::make_shared<test_support::FixedTokens>("tok");
    job.id = "job-1";
    job.source = "s1";
    job.memory = memory::JobMemory::create(rt::executor(f.runtime), 256u << 20);
    job.stop = f.cancel;
  }

  using Step = run::Step<run::ReadCount>;
  Step run(const char* project, const char* sql, bool missing_ok = false) {
    manifest::BigQueryQuerySpec spec{.project = project, .sql = sql, .missing_table_ok = missing_ok};
    run::BigQueryFetch fetch{.job = job, .client = f.client, .templates = f.templates};
    Json context = Json::parse(R"({"config":{},"window":{"first":"2024-05-01"}})");
    run::StreamTask task;
    task.stream = "events";
    std::atomic<std::uint64_t> rows{0};
    run::SinkTarget target{.job = job, .task = task, .tracker = nullptr, .counters = f.counters, .rows = rows};
    return test_support::run(f.runtime, run::read_bigquery(fetch, spec, context, sink, target));
  }

  test_support::ConnectorFixture f;
  run::Job job;
  test::RecordingSink sink;
};

std::vector<std::string> rows_of(int n) {
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) rows.push_back(fmt::format(R"({{"f":[{{"v":"{}"}},{{"v":"1700000000000000"}}]}})", i));
  return rows;
}
constexpr const char* kFields = R"([{"name":"n","type":"INT64"},{"name":"at","type":"TIMESTAMP"}])";

TEST(BigQueryStream, RowsReachTheSinkInSlices) {
  FakeBigQuery bq;
  bq.result({.fields = kFields, .rows = rows_of(25'000), .page_rows = 10'000});
  Stream s(bq, "hosts: [bigquery.googleapis.com]\n");
  auto read = s.run("  proj ", "SELECT n, at FROM `proj.d.t` WHERE day >= '{{ window.first }}'");
  ASSERT_TRUE(read) << run::stopped(read.error()).message;
  EXPECT_FALSE(read->stopped);
  EXPECT_EQ(read->rows, 25'000u);
  auto events = s.sink.stream("events");
  EXPECT_EQ(events.slices, (std::vector<std::uint64_t>{10'000, 10'000, 5'000}));
  EXPECT_EQ(events.pending.at(1).dump(), R"({"n":1,"at":"2023-11-14T22:13:20+00:00"})");
  EXPECT_EQ(s.f.counters.requests.load(), 1u);

  auto query = bq.queries().at(0);
  EXPECT_EQ(query["query"], "SELECT n, at FROM `proj.d.t` WHERE day >= @p_0");
  EXPECT_EQ(query["queryParameters"][0]["parameterValue"]["value"], "2024-05-01");
  EXPECT_EQ(bq.provider().calls().at(0).path, "/bigquery/v2/projects/proj/queries");
}

TEST(BigQueryStream, RefusedBeforeAnyRequest) {
  struct Case {
    const char* manifest;
    bool credentials;
    const char* project;
    error::ErrorKind kind;
    const char* message;
  } cases[] = {
      {kWarehouse, true, " \t", error::ErrorKind::Config, "BigQuery project_id is empty."},
      {kWarehouse, false, "proj", error::ErrorKind::Auth, "BigQuery stream requires gcp_service_account auth."},
      {"hosts: [api.example.test]\n", true, "proj", error::ErrorKind::Config,
       "The connector tried to call bigquery.googleapis.com, which is not in its hosts."},
  };
  for (const auto& c : cases) {
    FakeBigQuery bq;
    bq.result({.fields = kFields, .rows = rows_of(1)});
    Stream s(bq, c.manifest);
    if (!c.credentials) s.f.client.credentials = nullptr;
    auto read = s.run(c.project, "SELECT 1");
    ASSERT_FALSE(read) << c.message;
    ASSERT_NE(read.error().error(), nullptr) << c.message;
    EXPECT_EQ(read.error().error()->kind, c.kind);
    EXPECT_EQ(read.error().error()->message, c.message);
    EXPECT_EQ(bq.provider().call_count(), 0u) << c.message;
  }
}

TEST(BigQueryStream, RequestsWaitTheirBudgetTurn) {
  FakeBigQuery bq;
  bq.result({.fields = kFields, .rows = rows_of(3), .page_rows = 1});
  Stream s(bq);
  auto read = s.run("proj", "SELECT 1");
  ASSERT_TRUE(read) << run::stopped(read.error()).message;
  EXPECT_EQ(read->rows, 3u);
  // Three requests against two a minute: the third waited for the window.
  ASSERT_EQ(bq.provider().call_count(), 3u);
  std::chrono::milliseconds waited{0};
  for (auto d : s.f.clock->slept()) waited += d;
  EXPECT_GE(waited, std::chrono::seconds(59));
  auto stats = s.f.limits.stats();
  ASSERT_EQ(stats.size(), 1u);
}

TEST(BigQueryStream, MissingTableMayGiveNoRows) {
  FakeBigQuery bq;
  bq.result({.error_status = 404, .error_message = "Not found: Table proj:d.t was not found"});
  Stream s(bq);
  auto read = s.run("proj", "SELECT 1", true);
  ASSERT_TRUE(read) << run::stopped(read.error()).message;
  EXPECT_EQ(read->rows, 0u);
  EXPECT_EQ(s.sink.stream("events").slices, std::vector<std::uint64_t>{0});
  read = s.run("proj", "SELECT 1", false);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().error()->kind, error::ErrorKind::Config);
  EXPECT_EQ(read.error().error()->message, "BigQuery query error (404): Not found: Table proj:d.t was not found");
}

TEST(BigQueryStream, CanceledRunStops) {
  FakeBigQuery bq;
  bq.result({.fields = kFields, .rows = rows_of(1), .polls = 3});
  Stream s(bq);
  s.f.cancel->store(true);
  auto read = s.run("proj", "SELECT 1");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_canceled());
  EXPECT_TRUE(s.sink.stream("events").slices.empty());
}

// A service-account source whose every host goes to the fake: the key signs
// an assertion, the token comes back, and the query carries it.
TEST(BigQueryStream, AServiceAccountSourceEndToEnd) {
  FakeBigQuery bq("proj", "ya29.token");
  bq.result({.fields = kFields, .rows = rows_of(2)});
  test_support::TestServiceAccount account;
  run::Job job;
  job.id = "job-1";
  job.source = "s1";
  job.runtime = &test_support::runtime();
  job.override_origin = bq.base_url();
  job.memory = memory::JobMemory::create(rt::executor(test_support::runtime()), 64u << 20);
  job.limiter = std::make_shared<limits::Limiter>();
  job.usage = std::make_shared<test_support::MemoryUsageStore>();
  job.secrets = std::make_shared<const Json>(Json{{"key", account.key_json()}});
  job.manifest = std::make_shared<const manifest::Manifest>(
      test_support::manifest("hosts: [oauth2.googleapis.com, bigquery.googleapis.com]\n"
                             "auth: {type: gcp_service_account, key: '{{ secrets.key }}'}\n"));
  auto creds = run::credentials(job);
  ASSERT_TRUE(creds) << creds.error().message;
  template_::Templates templates;
  http::Counters counters;
  limits::JobLimits limits(job.limiter, job.usage, job.stop, job.source);
  http::Client client = run::client(job, templates, counters, limits, *creds);
  run::BigQueryFetch fetch{.job = job, .client = client, .templates = templates};
  run::StreamTask task;
  task.stream = "events";
  std::atomic<std::uint64_t> rows{0};
  run::SinkTarget target{.job = job, .task = task, .tracker = nullptr, .counters = counters, .rows = rows};
  test::RecordingSink sink;
  manifest::BigQueryQuerySpec spec{.project = "proj", .sql = "SELECT n, at FROM t"};
  auto read = test_support::run(test_support::runtime(), run::read_bigquery(fetch, spec, Json::object(), sink, target));
  ASSERT_TRUE(read) << run::stopped(read.error()).message;
  EXPECT_EQ(read->rows, 2u);
  ASSERT_EQ(bq.grants().size(), 1u);
  EXPECT_NE(bq.grants()[0].find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"), std::string::npos)
      << bq.grants()[0];
}

}  // namespace
