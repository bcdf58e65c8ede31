#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "decode/decoder.hpp"
#include "fake_provider.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/manifest/yaml_node.hpp"
#include "ingest/run/events.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/run/report_job.hpp"
#include "ingest/run/sink.hpp"
#include "support/temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::FakeProvider;
using test_support::Reply;

manifest::AsyncJobSpec job_spec(std::string_view yaml) {
  auto tree = manifest::read_tree(yaml);
  EXPECT_TRUE(tree);
  auto spec = decode::from_node<manifest::AsyncJobSpec>(*tree, decode::Dialect::Tree);
  EXPECT_TRUE(spec) << (spec ? "" : spec.error().problem_line());
  return spec ? std::move(*spec) : manifest::AsyncJobSpec{};
}

struct ReportRun {
  explicit ReportRun(const FakeProvider& provider)
      : f("hosts: [api.shop.test]\nhttp: {base_url: 'https://api.shop.test'}\n", provider.base_url()) {
    job.id = "job-1";
    job.source = "s1";
    job.runtime = &f.runtime;
    job.stop = f.cancel;
    job.spool_dir = dir.path();
    job.manifest = std::make_shared<const manifest::Manifest>(f.manifest);
  }

  run::Step<std::optional<run::Download>> run(const manifest::AsyncJobSpec& spec) {
    Json context = Json::parse(R"({"config":{},"window":{"first":"2024-05-01"}})");
    stream.display_name = "Report";
    run::Fetch fetch{.job = job,
                     .stream = "report",
                     .spec = stream,
                     .settings = run::StreamRun{},
                     .client = f.client,
                     .pages = run::Pages{},
                     .templates = f.templates,
                     .context = context,
                     .target = target,
                     .events = events,
                     .redactor = redactor};
    return test_support::run(f.runtime, run::run_job_stream(fetch, spec, context));
  }
  test::TempDir dir;
  test_support::ConnectorFixture f;
  run::Job job;
  manifest::StreamSpec stream;
  run::StreamTask task;
  std::atomic<std::uint64_t> rows{0};
  run::SinkTarget target{.job = job, .task = task, .tracker = nullptr, .counters = f.counters, .rows = rows};
  events::CollectingEvents events;
  run::Redactor redactor;
};

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kPolled =
    "{when: 'true', start: {method: POST, url: /reports}, id: '{{ response.id }}', "
    "poll: {url: '/reports/{{ job.id }}'}, done_when: \"response.status == 'done'\", "
    "failed_when: \"response.status == 'failed'\", failed_message: 'report {{ job.id }}: {{ response.error }}', "
    "url: '{{ response.file }}', cancel: {method: DELETE, url: '/reports/{{ job.id }}'}";

TEST(ReportJobs, PollsWithGrowingWaitsThenDownloads) {
  FakeProvider provider;
  int polls = 0;
  provider.script([&polls](const Call& c) {
    if (c.path == "/reports" && c.method == "POST") return Reply::json(200, R"({"id":"r 7"})");
    if (c.path == "/reports/r%207") {
      return Reply::json(200, ++polls < 4 ? R"({"status":"running"})"
                                          : R"({"status":"done","file":"https://api.shop.test/files/r7.csv"})");
    }
    if (c.path == "/files/r7.csv") return Reply{200, {}, "id,spend\n1,2.5\n2,3\n"};
    return Reply{404};
  });
  ReportRun r(provider);
  auto done = r.run(job_spec(std::string(kPolled) + ", file: {csv: {}}}"));
  ASSERT_TRUE(done) << run::stopped(done.error()).message;
  ASSERT_TRUE(*done);
  EXPECT_EQ(r.f.clock->slept(), (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s}));
  EXPECT_EQ(file_text((*done)->spool.path()), "{\"id\":\"1\",\"spend\":\"2.5\"}\n{\"id\":\"2\",\"spend\":\"3\"}\n");
  EXPECT_EQ((*done)->spool.path().parent_path(), r.dir.path());
  EXPECT_EQ(provider.call_count(), 6u);  // start, four polls, the file
  auto path = (*done)->spool.path();
  done->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ReportJobs, EndsOfAPolledJob) {
  struct Case {
    const char* poll_answer;
    const char* extra;  // keys added to the spec
    const char* start_answer;
    error::ErrorKind kind;
    const char* message;
    bool cancel_sent;
    std::size_t waits;
  } cases[] = {
      // Gave up: polls at 60 s and 120 s, the second past the 90 s allowed.
      {R"({"status":"running"})", ", poll_first_seconds: 60, poll_max_seconds: 60, max_wait_seconds: 90",
       R"({"id":"a"})", error::ErrorKind::Timeout, "Shop's job didn't finish in 1 minutes.", true, 2},
      {R"({"status":"failed","error":"quota"})", "", R"({"id":"a"})", error::ErrorKind::Server, "report a: quota",
       false, 1},
      {R"({"status":"running"})", "", R"({"id":"  "})", error::ErrorKind::Data, "Shop started no job.", false, 0},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    std::string poll = c.poll_answer, start = c.start_answer;
    provider.script([poll, start](const Call& call) {
      if (call.method == "POST") return Reply::json(200, start);
      if (call.method == "DELETE") return Reply{204};
      return Reply::json(200, poll);
    });
    ReportRun r(provider);
    std::string yaml = std::string(kPolled) + c.extra + "}";
    auto done = r.run(job_spec(yaml));
    ASSERT_FALSE(done) << yaml;
    ASSERT_NE(done.error().error(), nullptr) << yaml;
    EXPECT_EQ(done.error().error()->kind, c.kind) << yaml;
    if (*c.message) {
      EXPECT_EQ(done.error().error()->message, c.message);
    }
    bool cancel_sent = false;
    for (const auto& call : provider.calls()) cancel_sent |= call.method == "DELETE";
    EXPECT_EQ(cancel_sent, c.cancel_sent) << yaml;
    EXPECT_EQ(r.f.clock->slept().size(), c.waits) << yaml;
    EXPECT_TRUE(std::filesystem::is_empty(r.dir.path())) << yaml;
  }
}

TEST(ReportJobs, AnAnswerBothFailedAndDoneIsAFailure) {
  FakeProvider provider;
  provider.script([](const Call& c) {
    return c.method == "POST" ? Reply::json(200, R"({"id":"a"})") : Reply::json(200, R"({"error":"x"})");
  });
  ReportRun r(provider);
  auto done =
      r.run(job_spec("{when: 'true', start: {method: POST, url: /reports}, id: '{{ response.id }}', "
                     "poll: {url: /reports/a}, done_when: 'true', failed_when: 'true', url: /f}"));
  ASSERT_FALSE(done);
  ASSERT_NE(done.error().error(), nullptr);
  EXPECT_EQ(done.error().error()->kind, error::ErrorKind::Server);
  EXPECT_EQ(done.error().error()->message, "");
  EXPECT_EQ(provider.call_count(), 2u);
}

TEST(ReportJobs, WithoutPollingTheFileIsAskedForUntilItIsThere) {
  FakeProvider provider;
  int asked = 0;
  provider.script([&asked](const Call& c) {
    if (c.method == "POST") return Reply::json(200, R"({"file":"/files/x.ndjson","id":"x"})");
    if (c.path == "/files/x.ndjson") return ++asked < 3 ? Reply{404} : Reply{200, {}, "{\"a\":1}\n"};
    return Reply{500};
  });
  ReportRun r(provider);
  // A poll without an id does not poll.
  auto done =
      r.run(job_spec("{when: 'true', start: {method: POST, url: /exports}, poll: {url: /never}, "
                     "url: 'https://api.shop.test{{ response.file }}'}"));
  ASSERT_FALSE(done);  // with `poll` set, a 404 is a failure at once
  EXPECT_EQ(done.error().error()->status, std::optional<std::uint16_t>(404));

  asked = 0;
  done = r.run(job_spec(
      "{when: 'true', start: {method: POST, url: /exports}, url: 'https://api.shop.test{{ response.file }}'}"));
  ASSERT_TRUE(done) << run::stopped(done.error()).message;
  ASSERT_TRUE(*done);
  EXPECT_EQ(file_text((*done)->spool.path()), "{\"a\":1}\n");
  EXPECT_EQ(r.f.clock->slept(), (std::vector<std::chrono::milliseconds>{5s, 10s}));

  done = r.run(job_spec("{when: 'true', start: {method: POST, url: /exports}, url: '  '}"));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(file_text((*done)->spool.path()), "");
}

TEST(ReportJobs, CancelDuringTheThirdWait) {
  FakeProvider provider;
  ReportRun r(provider);
  auto cancel = r.f.cancel;
  int polls = 0;
  provider.script([&polls, cancel](const Call& c) {
    if (c.method == "POST") return Reply::json(200, R"({"id":"a"})");
    if (c.method == "DELETE") return Reply{204};
    if (++polls == 2) cancel->store(true);
    return Reply::json(200, R"({"status":"running"})");
  });
  auto done = r.run(job_spec(std::string(kPolled) + "}"));
  ASSERT_TRUE(done) << run::stopped(done.error()).message;
  EXPECT_FALSE(*done);
  auto calls = provider.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "DELETE");
  EXPECT_EQ(calls.back().path, "/reports/a");
  EXPECT_TRUE(std::filesystem::is_empty(r.dir.path()));
}

TEST(ReportJobs, FirstAndLongestWaits) {
  struct Case {
    std::uint64_t first, most, want_first, want_most;
  } cases[] = {{0, 0, 1, 1}, {600, 300, 300, 300}, {5, 300, 5, 300}};
  for (const auto& c : cases) {
    manifest::AsyncJobSpec spec;
    spec.poll_first_seconds = c.first;
    spec.poll_max_seconds = c.most;
    EXPECT_EQ(run::job_waits(spec), std::make_pair(c.want_first, c.want_most));
  }
}

}  // namespace
