// A connector run into the warehouse sink: the run's own steps drive
// prepare, slices, cursor and commit against an in-memory warehouse.
#include <string>
#include <vector>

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
#include "sink_driver.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using test_support::Call;
using test_support::FakeProvider;
using test_support::Reply;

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
  run::Job job;
  job.id = "job-1";
  job.source = "src-1";
  job.manifest = std::make_shared<const manifest::Manifest>(test_support::manifest(kShop));
  job.override_origin = provider.base_url();
  job.spool_dir = dir / "spool";
  job.runtime = &rt;
  job.memory = memory::JobMemory::create(rt::executor(rt), 64 << 20);
  job.transport = http::Transport::create(rt, {.public_only = false});
  job.limiter = std::make_shared<limits::Limiter>(32, limits::Limiter::Blocking{}, clock);
  job.usage = std::make_shared<test_support::MemoryUsageStore>();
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
