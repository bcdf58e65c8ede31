// A connector run into the warehouse sink: the run's own steps drive
// prepare, slices, cursor and commit against an in-memory warehouse.
#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/duckdb/duckdb_sink.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/driver.hpp"
#include "ingest/run/events.hpp"
#include "ingest/state/state_store.hpp"
#include "local_job.hpp"
#include "sink_driver.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using test_support::Call;
using test_support::FakeProvider;
using test_support::Reply;
using Json = nlohmann::json;

constexpr const char* kShop = R"(connector: shop
version: 2
display_name: Shop
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  accounts:
    display_name: Accounts
    fetch_method: cursor_rest
    request: {url: /v1/accounts}
    records: {path: data}
    output: {schema: shop/accounts, unique_keys: [id]}
  stats:
    display_name: Stats
    fetch_method: cursor_rest
    each: {from: {stream: accounts, column: id}}
    request: {url: '/v1/stats/{{ partition }}'}
    records: {path: data}
    output: {schema: shop/stats, load: append}
)";

Reply answer(const Call& c) {
  if (c.path == "/v1/accounts") {
    return Reply::json(200,
                       R"({"data":[{"id":2,"name":"Bo"},{"id":"1","name":"Ann","tier":null},{"id":2,"name":"Bea"}]})");
  }
  if (c.path.starts_with("/v1/stats/")) {
    return Reply::json(200, fmt::format(R"({{"data":[{{"account":"{}","clicks":"n/a"}}]}})", c.path.substr(10)));
  }
  return Reply{404};
}

}  // namespace

TEST(WarehouseSinkRun, AConnectorRunLoadsTheWarehouse) {
  FakeProvider provider;
  provider.script(answer);
  test::TempDir dir;
  auto& rt = test_support::runtime();
  auto clock = std::make_shared<test_support::TestClock>();
  auto job = test_support::local_job("job-1", kShop, provider, clock);
  job.spool_dir = dir / "spool";
  auto sink = test_support::warehouse_sink(
      {{"shop/accounts", R"([{"name": "id", "type": "INTEGER"}, {"name": "name", "type": "STRING"}])"},
       {"shop/stats", R"([{"name": "account", "type": "INTEGER"}, {"name": "clicks", "type": "INTEGER"}])"}});
  auto state = state::FileState::in_memory();
  events::CollectingEvents events;
  run::RunHooks hooks{.clock = clock};

  auto out = test_support::run(rt, run::run_connector_streams(job, *sink, state, events, hooks));
  ASSERT_FALSE(out.error) << out.error->message;

  // 2 and "1" are two keys; the later 2 wins.
  EXPECT_EQ(test_support::warehouse_rows(*sink, "SELECT id::VARCHAR, name FROM raw.shop_src1_accounts ORDER BY id"),
            (std::vector<std::string>{"1|Ann", "2|Bea"}));
  // The child read one partition per distinct parent id, from the raw table.
  EXPECT_EQ(test_support::warehouse_rows(
                *sink, "SELECT account::VARCHAR, coalesce(clicks::VARCHAR, '-') FROM raw.shop_src1_stats ORDER BY 1"),
            (std::vector<std::string>{"1|-", "2|-"}));
  EXPECT_EQ(test_support::warehouse_rows(
                *sink, "SELECT misfit_columns::VARCHAR, count(*)::VARCHAR FROM archive.shop_src1_stats GROUP BY 1"),
            std::vector<std::string>{"[clicks]|2"});
  EXPECT_EQ(test_support::warehouse_rows(*sink, "SELECT record::VARCHAR FROM archive.shop_src1_accounts"),
            std::vector<std::string>{R"({"id":"1","name":"Ann","tier":null})"});
  EXPECT_EQ(out.rows, 4u) << "rows written: two accounts and two stats";
  for (const auto& d : events.of("stream.done")) EXPECT_EQ(d["status"], "completed") << d.dump();
}

namespace {

constexpr const char* kVisits = R"(connector: shop
version: 2
display_name: Shop
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  visits:
    display_name: Visits
    fetch_method: cursor_rest
    request: {url: /v1/visits}
    records: {path: data}
    output: {schema: shop/visits, unique_keys: [id]}
)";

}  // namespace

// A time written with a small t or z, as RFC 3339 allows and as schema
// inference types a TIMESTAMP, lands as the instant it names, in a column
// of its own, in a list and in a record: the load took it for a value that
// does not fit, and the column, the list's element or the record's field
// stayed empty. A text field beside it keeps the text as sent.
TEST(WarehouseSinkRun, TimesWrittenInSmallLettersLoadAsTheirInstants) {
  struct Case {
    const char* sent;
    const char* loaded;  // "-": no value, and the row is kept in the archive
  } cases[] = {
      {"2026-01-31t10:00:00z", "2026-01-31 10:00:00"},
      {"2026-01-31T10:00:00z", "2026-01-31 10:00:00"},
      {"2026-01-31t10:00:00Z", "2026-01-31 10:00:00"},
      {"2026-01-31t10:00:00.25z", "2026-01-31 10:00:00.25"},
      {"2026-01-31t10:00:00+05:30", "2026-01-31 04:30:00"},
      {"2026-01-31t10:00:00.5-02:00", "2026-01-31 12:00:00.5"},
      {" 2026-01-31t10:00 ", "2026-01-31 10:00:00"},
      {"2026-01-31T10:00:00+05:30", "2026-01-31 04:30:00"},
      {"2026-01-31t25:00:00z", "-"},
      {"2026-01-31t10:00:00zz", "-"},
      {"at 2026-01-31t10:00:00z", "-"},
  };
  Json data = Json::array();
  std::vector<std::string> expected, misfits;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const char* sent = cases[i].sent;
    data.push_back({{"id", i}, {"seen_at", sent}, {"seen", {sent}}, {"stay", {{"start", sent}, {"note", sent}}}});
    expected.push_back(fmt::format("{0}|{1}|{1}|{1}|{2}", i, cases[i].loaded, sent));
    if (std::string_view(cases[i].loaded) == "-") misfits.push_back(fmt::format("{}|[seen_at, seen, stay]", i));
  }
  const std::string body = Json{{"data", data}}.dump();
  FakeProvider provider;
  provider.script([&](const Call& c) { return c.path == "/v1/visits" ? Reply::json(200, body) : Reply{404}; });
  test::TempDir dir;
  auto& rt = test_support::runtime();
  auto clock = std::make_shared<test_support::TestClock>();
  auto job = test_support::local_job("job-1", kVisits, provider, clock);
  job.spool_dir = dir / "spool";
  auto sink = test_support::warehouse_sink(
      {{"shop/visits", R"([{"name": "id", "type": "INTEGER"}, {"name": "seen_at", "type": "TIMESTAMP"},
          {"name": "seen", "type": "TIMESTAMP", "mode": "REPEATED"},
          {"name": "stay", "type": "RECORD", "fields": [{"name": "start", "type": "TIMESTAMP"},
                                                       {"name": "note", "type": "STRING"}]}])"}});
  auto state = state::FileState::in_memory();
  events::CollectingEvents events;
  run::RunHooks hooks{.clock = clock};

  auto out = test_support::run(rt, run::run_connector_streams(job, *sink, state, events, hooks));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(test_support::warehouse_rows(
                *sink,
                "SELECT id::VARCHAR, coalesce(seen_at::VARCHAR, '-'), coalesce(seen[1]::VARCHAR, '-'), "
                "coalesce(stay.start::VARCHAR, '-'), stay.note FROM raw.shop_src1_visits ORDER BY id"),
            expected);
  EXPECT_EQ(test_support::warehouse_rows(*sink,
                                         "SELECT record->>'id', misfit_columns::VARCHAR FROM archive.shop_src1_visits "
                                         "ORDER BY (record->>'id')::INTEGER"),
            misfits);
}

namespace {

constexpr const char* kEvents = R"(connector: shop
version: 2
display_name: Shop
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  events:
    display_name: Events
    fetch_method: cursor_rest
    request: {url: /v1/events, params: {since: '{{ cursor | default("0", true) }}'}}
    records: {path: data}
    incremental: {cursor_field: id}
    output: {schema: shop/events, load: append}
)";

// A state store whose saves fail, or are lost as when the process died right
// after the warehouse committed the window.
class LosingState final : public run::StateStore {
 public:
  enum class Loss { None, Fails, Lost };
  std::expected<std::optional<std::string>, error::IngestError> cursor(std::string_view stream) const override {
    return inner_.cursor(stream);
  }
  std::expected<void, error::IngestError> save(std::string_view stream, std::string_view cursor) override {
    if (loss == Loss::Fails) return std::unexpected(error::IngestError{error::ErrorKind::Internal, "database locked"});
    if (loss == Loss::Lost) return {};
    return inner_.save(stream, cursor);
  }
  Loss loss = Loss::None;

 private:
  state::FileState inner_ = state::FileState::in_memory();
};

// A sink on the warehouse file at `path`, as a new process opens it.
std::unique_ptr<duckdb::DuckDbSink> file_sink(const std::filesystem::path& path) {
  auto conn = duckdb::open(path, duckdb::Limits{.temp_dir = path.parent_path() / "spill", .memory_bytes = 256 << 20});
  if (!conn) throw std::runtime_error(conn.error().chain());
  return std::make_unique<duckdb::DuckDbSink>(
      duckdb::DuckDbSink(std::move(*conn), "shop", "src-1")
          .with_inline_schemas({{"shop/events", R"([{"name": "id", "type": "INTEGER"}])"}}));
}

}  // namespace

// The window's rows are committed, then its cursor is saved; a save that
// fails, or a process that dies between the two, must not make the next
// sync append the window again.
TEST(WarehouseSinkRun, AnAppendWindowCommittedButNotNotedIsNotWrittenTwice) {
  struct Case {
    LosingState::Loss loss;
    const char* first_status;
  } cases[] = {{LosingState::Loss::Fails, "failed"}, {LosingState::Loss::Lost, "completed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_status);
    std::atomic<int> newest{3};
    std::vector<std::string> asked;
    FakeProvider provider;
    provider.script([&](const Call& call) {
      asked.push_back(call.query);
      const int since = std::stoi(call.query.substr(call.query.find('=') + 1));
      std::string rows;
      for (int id = since + 1; id <= newest.load(); ++id)
        rows += fmt::format("{}{{\"id\":{}}}", rows.empty() ? "" : ",", id);
      return Reply::json(200, R"({"data":[)" + rows + "]}");
    });
    test::TempDir dir;
    auto& rt = test_support::runtime();
    auto clock = std::make_shared<test_support::TestClock>();
    auto job = test_support::local_job("job-1", kEvents, provider, clock);
    job.spool_dir = dir / "spool";
    LosingState state;
    const auto warehouse = dir / "warehouse.duckdb";
    const std::string ids = "SELECT string_agg(id::VARCHAR, ',' ORDER BY id) FROM raw.shop_src1_events";

    state.loss = c.loss;
    {
      auto sink = file_sink(warehouse);
      events::CollectingEvents events;
      auto out = test_support::run(rt, run::run_connector_streams(job, *sink, state, events, {.clock = clock}));
      ASSERT_EQ(events.of("stream.done").at(0)["status"], c.first_status);
      EXPECT_EQ(test_support::warehouse_rows(*sink, ids), std::vector<std::string>{"1,2,3"});
    }
    EXPECT_EQ(state.cursor("events").value(), std::nullopt) << "the control database never got the cursor";

    // The next sync, in a new process: it goes on after the committed window
    // and appends only what is new.
    state.loss = LosingState::Loss::None;
    newest = 4;
    auto sink = file_sink(warehouse);
    events::CollectingEvents events;
    auto out = test_support::run(rt, run::run_connector_streams(job, *sink, state, events, {.clock = clock}));
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(test_support::warehouse_rows(*sink, ids), std::vector<std::string>{"1,2,3,4"});
    EXPECT_EQ(asked, (std::vector<std::string>{"since=0", "since=3"}));
    EXPECT_EQ(state.cursor("events").value(), "4");
    bool noted = false;
    for (const auto& log : events.of("log")) {
      noted = noted || log["message"] ==
                           "Events: the last sync wrote its rows up to 3 but stopped before noting it; "
                           "this sync goes on from there.";
    }
    EXPECT_TRUE(noted);
  }
}
