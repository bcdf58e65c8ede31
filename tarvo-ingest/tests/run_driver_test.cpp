#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/driver.hpp"
#include "ingest/run/events.hpp"
#include "ingest/state/state_store.hpp"
#include "local_job.hpp"
#include "recording_sink.hpp"
#include "rt/asio.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::FakeProvider;
using test_support::Reply;

// 2026-01-01T12:00:00Z
constexpr std::int64_t kNowMs = 1'767'268'800'000;

using test_support::local_job;

constexpr const char* kShop = R"(connector: shop
version: 2
display_name: Shop
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  campaigns:
    display_name: Campaigns
    fetch_method: cursor_rest
    parent: {stream: accounts}
    request: {url: '/v1/accounts/{{ parent.id }}/campaigns', params: {since: '{{ window.start }}'}}
    records: {path: data}
    incremental: {start: '2025-12-31', cursor_field: updated, window: {step_days: 1}}
    output: {schema: shop/campaigns}
  accounts:
    display_name: Accounts
    fetch_method: cursor_rest
    request: {url: /v1/accounts}
    records: {path: data}
    output: {schema: shop/accounts}
  stats:
    display_name: Stats
    fetch_method: cursor_rest
    each: {values: [us, eu]}
    request: {url: '/v1/stats/{{ partition }}'}
    records: {path: data}
    output: {schema: shop/stats}
  orders:
    display_name: Orders
    fetch_method: cursor_rest
    request: {url: /v1/orders}
    records: {path: data}
    lookup: {batch: 2, id: owner, request: {method: POST, url: /v1/owners, json: {ids: '{{ lookup.inputs | map(attribute="id") | join(",") }}'}}, results: '', in_order: {status: code, body: body, retries: 0}, whole: true, into: owner_data}
    output: {schema: shop/orders}
  report:
    display_name: Report
    fetch_method: export_file
    async_job: {when: 'true', start: {method: POST, url: /reports}, id: '{{ response.id }}', poll: {url: '/reports/{{ job.id }}'}, done_when: "response.status == 'done'", url: '{{ response.file }}', file: {csv: {}}}
    output: {schema: shop/report}
)";

Reply answer(const Call& c) {
  if (c.path == "/v1/accounts") return Reply::json(200, R"({"data":[{"id":"a1"},{"id":"a2"}]})");
  if (c.path.starts_with("/v1/accounts/")) {
    std::string account = c.path.substr(13, 2);
    std::string day = c.query.find("2026-01-01") != std::string::npos ? "2026-01-01" : "2025-12-31";
    return Reply::json(200, fmt::format(R"({{"data":[{{"id":"{}-c","updated":"{}T0{}:00:00Z"}}]}})", account, day,
                                        account == "a1" ? 1 : 2));
  }
  if (c.path.starts_with("/v1/stats/")) {
    return Reply::json(200, fmt::format(R"({{"data":[{{"region":"{}","clicks":3}}]}})", c.path.substr(10)));
  }
  if (c.path == "/v1/orders") return Reply::json(200, R"({"data":[{"id":1,"owner":"a"},{"id":2,"owner":"b"}]})");
  if (c.path == "/v1/owners") {
    return Reply::json(200, R"([{"code":200,"body":"{\"name\":\"Ann\"}"},{"code":200,"body":"{\"name\":\"Bo\"}"}])");
  }
  if (c.path == "/reports" && c.method == "POST") return Reply::json(200, R"({"id":"r7"})");
  if (c.path == "/reports/r7") {
    return Reply::json(200, R"({"status":"done","file":"https://api.example.test/files/r7.csv"})");
  }
  if (c.path == "/files/r7.csv") return Reply{200, {}, "day,spend\n2026-01-01,2.5\n"};
  return Reply{404};
}

// A sink that notes where the run's steps run.
class LaneSink : public test::RecordingSink {
 public:
  explicit LaneSink(rt::Runtime& runtime) : runtime_(runtime) {}
  boost::asio::awaitable<std::expected<void, IngestError>> prepare_table(run::SinkTarget& target) override {
    note(co_await boost::asio::this_coro::executor);
    co_return co_await RecordingSink::prepare_table(target);
  }
  boost::asio::awaitable<std::expected<std::uint64_t, IngestError>> write_slice(run::SinkTarget& target,
                                                                                run::SliceRows& slice) override {
    note(co_await boost::asio::this_coro::executor);
    co_return co_await RecordingSink::write_slice(target, slice);
  }
  std::vector<bool> on_lane;
  std::vector<std::thread::id> threads;

 private:
  void note(const boost::asio::any_io_executor& ex) {
    on_lane.push_back(rt::Lane::is_lane(runtime_, boost::asio::query(ex, boost::asio::execution::context)));
    threads.push_back(std::this_thread::get_id());
  }
  rt::Runtime& runtime_;
};

// Runs the job from the shared workers and tells whether the outcome came
// back there.
boost::asio::awaitable<std::pair<run::RunOutcome, bool>> run_from_shared(rt::Runtime& rt, const run::Job& job,
                                                                         run::Sink& sink, run::StateStore& state,
                                                                         events::Events& events,
                                                                         const run::RunHooks& hooks) {
  auto out = co_await run::run_connector_streams(job, sink, state, events, hooks);
  co_return std::pair{std::move(out), rt::context(rt).get_executor().running_in_this_thread()};
}

// The load each stream of a run gets, as its sink's preparation sees it.
class LoadSink : public test::RecordingSink {
 public:
  boost::asio::awaitable<std::expected<void, IngestError>> prepare_table(run::SinkTarget& target) override {
    loads[target.task.stream] = target.task.load;
    co_return co_await RecordingSink::prepare_table(target);
  }
  std::map<std::string, manifest::Load> loads;
};

TEST(RunConnectorRun, AFullReadKeepsAppendOnlyWhereTheStreamCannotReadLess) {
  constexpr const char* kLoads = R"(connector: shop
version: 2
display_name: Shop
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  logs:
    display_name: Logs
    fetch_method: cursor_rest
    request: {url: /v1/accounts}
    records: {path: data}
    output: {schema: shop/logs, load: append}
  accounts:
    display_name: Accounts
    fetch_method: cursor_rest
    request: {url: /v1/accounts}
    records: {path: data}
    output: {schema: shop/accounts}
  events:
    display_name: Events
    fetch_method: cursor_rest
    sync: {modes: [full_refresh, incremental]}
    request: {url: /v1/accounts}
    records: {path: data}
    incremental: {cursor_field: id}
    output: {schema: shop/events, load: append}
)";
  FakeProvider provider;
  provider.script(answer);
  auto& rt = test_support::runtime();
  auto clock = std::make_shared<test_support::TestClock>(kNowMs);
  run::Job job = local_job("job-loads", kLoads, provider, clock);
  LoadSink sink;
  auto state = state::FileState::in_memory();
  events::CollectingEvents events;

  auto out = test_support::run(rt, run::run_connector_streams(job, sink, state, events, {.clock = clock}));
  ASSERT_FALSE(out.error) << out.error->message;
  // Logs has no incremental reading: every sync appends what it read. A
  // full refresh of a stream that could read incrementally still replaces.
  EXPECT_EQ(sink.loads.at("logs"), manifest::Load::Append);
  EXPECT_EQ(sink.loads.at("accounts"), manifest::Load::FullReplace);
  EXPECT_EQ(sink.loads.at("events"), manifest::Load::FullReplace);
  EXPECT_EQ(sink.stream("logs").rows.size(), 2u);
}

TEST(RunConnectorRun, TheRunKeepsToOneLaneAndItsOutcomeComesBackToTheCaller) {
  FakeProvider provider;
  provider.script(answer);
  auto& rt = test_support::runtime();
  auto clock = std::make_shared<test_support::TestClock>(kNowMs);
  run::Job job = local_job("job-10", kShop, provider, clock);
  job.streams = std::vector<std::string>{"accounts", "stats"};
  LaneSink sink(rt);
  auto state = state::FileState::in_memory();
  events::CollectingEvents events;
  run::RunHooks hooks{.clock = clock};

  auto [out, back_on_shared] = test_support::run(rt, run_from_shared(rt, job, sink, state, events, hooks));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(sink.stream("stats").rows.size(), 2u);
  ASSERT_GE(sink.on_lane.size(), 4u);  // two tables prepared, slices written
  for (bool lane : sink.on_lane) EXPECT_TRUE(lane);
  for (auto id : sink.threads) EXPECT_EQ(id, sink.threads.front());
  EXPECT_TRUE(back_on_shared);
}

TEST(RunConnectorRun, ASmallManifestEndToEndIntoTheSink) {
  FakeProvider provider;
  events::CollectingEvents events;
  provider.script([&events](const Call& c) {
    // The report job's poll answers once the run has reported progress: its
    // wait moved the run's clock past two seconds.
    if (c.path == "/reports/r7") {
      for (int i = 0; i < 5'000 && events.of("progress").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return answer(c);
  });
  test::TempDir dir;
  auto& rt = test_support::runtime();
  auto clock = std::make_shared<test_support::TestClock>(kNowMs);
  run::Job job = local_job("job-9", kShop, provider, clock);
  job.spool_dir = dir / "spool";
  test::RecordingSink sink;
  auto state = state::FileState::in_memory();
  run::RunHooks hooks{.clock = clock};

  auto out = test_support::run(rt, run::run_connector_streams(job, sink, state, events, hooks));
  ASSERT_FALSE(out.error) << out.error->message;

  // The parent runs before its child.
  EXPECT_EQ(sink.prepared(), (std::vector<std::string>{"accounts", "stats", "orders", "report", "campaigns"}));
  EXPECT_EQ(sink.stream("accounts").rows.size(), 2u);
  auto stats = sink.stream("stats").rows;
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["region"], "us");
  EXPECT_EQ(stats[1]["region"], "eu");
  auto orders = sink.stream("orders").rows;
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[1].dump(), R"({"id":2,"owner":"b","owner_data":{"name":"Bo"}})");
  auto report = sink.stream("report").rows;
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].dump(), R"({"day":"2026-01-01","spend":"2.5"})");

  // Two daily windows of the child, one request per parent record each,
  // and the cursor after each committed window.
  auto campaigns = sink.stream("campaigns");
  EXPECT_EQ(campaigns.windows, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(campaigns.rows[0]["id"], "a1-c");
  EXPECT_EQ(campaigns.rows[1]["id"], "a2-c");
  auto checkpoints = events.of("checkpoint");
  ASSERT_EQ(checkpoints.size(), 2u);  // streams without `incremental` keep no cursor
  std::vector<std::string> cursors;
  for (const auto& c : checkpoints) {
    if (c["stream"] == "campaigns") cursors.push_back(c["cursor"]);
  }
  EXPECT_EQ(cursors, (std::vector<std::string>{"2025-12-31T02:00:00+00:00", "2026-01-01T02:00:00+00:00"}));
  EXPECT_EQ(state.cursor("campaigns").value(), "2026-01-01T02:00:00+00:00");

  auto started = events.of("window.started");
  std::vector<std::string> campaign_windows;
  for (const auto& w : started) {
    if (w["stream"] == "campaigns") campaign_windows.push_back(w["start"]);
  }
  EXPECT_EQ(campaign_windows, (std::vector<std::string>{"2025-12-31T00:00:00+00:00", "2026-01-01T00:00:00+00:00"}));

  // The report job's polls took the clock past two seconds: progress was
  // reported while the streams ran.
  EXPECT_FALSE(events.of("progress").empty());
  auto done = events.of("job.done")[0];
  EXPECT_EQ(done["verdict"], "completed");
  EXPECT_EQ(done["rows"], 11);
  EXPECT_EQ(out.rows, 11u);
  EXPECT_GT(out.requests, 10u);
  for (const auto& d : events.of("stream.done")) EXPECT_EQ(d["status"], "completed") << d.dump();
}

}  // namespace

namespace {

// Three pages of a list whose second page fails once with `failure`.
constexpr const char* kPaged = R"(connector: paged
version: 2
display_name: Paged
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  items:
    display_name: Items
    fetch_method: cursor_rest
    request: {method: {method}, url: /v1/items{idempotent}}
    records: {path: data}
    paginator: {type: page, param: page, size: 2}
    output: {schema: paged/items}
)";

}  // namespace

// A later page that fails for a passing provider problem is asked again
// where it stands, so the pages before it are not read twice; a request
// that may not be sent twice is not, and a refusal that is no passing
// problem ends the stream at once.
TEST(RunConnectorRun, ALaterPageThatFailsIsAskedAgainWhereItStands) {
  struct Case {
    const char* method;
    const char* idempotent;
    int failure;
    std::vector<std::string> pages;  // the page parameter of each call, in order
    std::size_t rows;
    bool fails;
  } cases[] = {
      {"GET", "", 503, {"1", "2", "2", "3"}, 5, false},
      {"POST", ", idempotent: true", 500, {"1", "2", "2", "3"}, 5, false},
      {"POST", "", 500, {"1", "2"}, 0, true},
      {"GET", "", 400, {"1", "2"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{} {}", c.method, c.idempotent, c.failure));
    FakeProvider provider;
    int failed = 0;
    provider.script([&](const Call& call) {
      std::string page = call.query.find("page=3") != std::string::npos   ? "3"
                         : call.query.find("page=2") != std::string::npos ? "2"
                                                                          : "1";
      if (page == "2" && failed++ == 0) return Reply::json(c.failure, R"({"error":"try again"})");
      if (page == "3") return Reply::json(200, R"({"data":[{"id":5}]})");
      return Reply::json(200, page == "1" ? R"({"data":[{"id":1},{"id":2}]})" : R"({"data":[{"id":3},{"id":4}]})");
    });
    std::string text = kPaged;
    text.replace(text.find("{method}"), 8, c.method);
    text.replace(text.find("{idempotent}"), 12, c.idempotent);
    auto& rt = test_support::runtime();
    auto clock = std::make_shared<test_support::TestClock>(kNowMs);
    run::Job job = local_job("job-11", text, provider, clock);
    test::RecordingSink sink;
    auto state = state::FileState::in_memory();
    events::CollectingEvents events;
    run::RunHooks hooks{.clock = clock};

    auto out = test_support::run(rt, run::run_connector_streams(job, sink, state, events, hooks));
    EXPECT_EQ(out.error.has_value(), c.fails);
    std::vector<std::string> pages;
    for (const auto& call : provider.calls()) {
      pages.push_back(call.query.find("page=3") != std::string::npos   ? "3"
                      : call.query.find("page=2") != std::string::npos ? "2"
                                                                       : "1");
    }
    EXPECT_EQ(pages, c.pages);
    EXPECT_EQ(sink.stream("items").rows.size(), c.rows);
  }
}

namespace {

// A bulk export whose child lines are nested into their products.
constexpr const char* kGrouped = R"(connector: shop
version: 2
display_name: Shop
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  products:
    display_name: Products
    fetch_method: snapshot
    request: {url: /v1/products}
    async_job: {when: 'true', start: {method: POST, url: /exports}, url: '{{ response.file }}', group: {parent: __parentId, kind: __typename, children: {Variant: variants}}}
    output: {schema: shop/products}
)";

}  // namespace

// A line of an export that is no object holds no record: it is left out, as
// any export's line that is no object is, and the job says how many.
TEST(RunConnectorRun, GroupedExportLinesThatAreNotObjectsAreCountedOnTheJob) {
  FakeProvider provider;
  provider.script([](const Call& c) {
    if (c.path == "/exports") return Reply::json(200, R"({"file":"https://api.example.test/files/e1.jsonl"})");
    if (c.path == "/files/e1.jsonl") {
      return Reply{200,
                   {},
                   "{\"id\":\"p1\"}\n{\"id\":\"v1\",\"__parentId\":\"p1\",\"__typename\":\"Variant\"}\n7\n"
                   "{\"id\":\"p2\"}\n[1]\n"};
    }
    return Reply{404};
  });
  test::TempDir dir;
  auto& rt = test_support::runtime();
  auto clock = std::make_shared<test_support::TestClock>(kNowMs);
  run::Job job = local_job("job-grouped", kGrouped, provider, clock);
  job.spool_dir = dir / "spool";
  test::RecordingSink sink;
  auto state = state::FileState::in_memory();
  events::CollectingEvents events;

  auto out = test_support::run(rt, run::run_connector_streams(job, sink, state, events, {.clock = clock}));
  ASSERT_FALSE(out.error) << out.error->message;
  auto rows = sink.stream("products").rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"id":"p1","variants":{"edges":[{"node":{"id":"v1","__typename":"Variant"}}]}})");
  EXPECT_EQ(rows[1].dump(), R"({"id":"p2"})");
  std::vector<std::string> notes;
  for (const auto& l : events.of("log")) notes.push_back(l["message"]);
  EXPECT_EQ(notes, (std::vector<std::string>{"Products: 2 records were not JSON objects and were left out."}));
}
