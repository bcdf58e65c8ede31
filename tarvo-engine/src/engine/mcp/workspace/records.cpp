#include "engine/mcp/workspace/records.hpp"

#include <cstdint>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/item_steps.hpp"
#include "engine/mcp/items.hpp"
#include "engine/mcp/shaping.hpp"
#include "ingest/catalog/catalog.hpp"
#include "rt/asio.hpp"
#include "rt/run_on.hpp"

namespace tarvo_engine::mcp::workspace {

namespace {

using Json = nlohmann::ordered_json;
using tools::member;

// How many sources are fetched at once, a fetched record waiting for the
// ones before it counted among them.
constexpr std::size_t kWidth = 4;
constexpr int kImports = 200;

// A "total" that is a whole number of zero or more, else 0.
std::uint64_t total_of(const Json& answer) {
  const Json& total = member(answer, "total");
  if (total.is_number_unsigned()) return total.get<std::uint64_t>();
  if (total.is_number_integer() && total.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(total.get<std::int64_t>());
  return 0;
}

boost::asio::awaitable<Record> fetch(EngineClient client, FetchInput input) {
  if (std::holds_alternative<NotFetched>(input)) co_return NotFetched{};
  auto& ref = std::get<SourceRef>(input);
  auto work = source_record(std::move(client), std::move(ref.id), std::move(ref.connector));
  co_return co_await std::move(work);
}

// The records as the fetches deliver them, and the timer the buffer waits
// on; touched only on the buffer's strand.
struct Window {
  explicit Window(const boost::asio::any_io_executor& executor, std::size_t n) : slots(n), wake(executor) {}
  std::vector<std::optional<Record>> slots;
  std::exception_ptr broke;
  boost::asio::steady_timer wake;
};

// The fetches through the ordered buffer; runs on one strand with them.
boost::asio::awaitable<std::vector<Record>> buffered(EngineClient client, std::vector<FetchInput> inputs) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto window = std::make_shared<Window>(executor, inputs.size());
  auto start = [&](std::size_t i) {
    auto done = [window, i](std::exception_ptr broke, Record record) {
      if (broke) window->broke = broke;
      window->slots[i] = std::move(record);
      window->wake.cancel();
    };
    boost::asio::co_spawn(executor, fetch(client, std::move(inputs[i])),
                          boost::asio::bind_executor(executor, std::move(done)));
  };
  std::vector<Record> records;
  records.reserve(inputs.size());
  std::size_t next = 0;
  while (next < inputs.size() && next < kWidth) start(next++);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    while (!window->slots[i]) {
      window->wake.expires_at(boost::asio::steady_timer::time_point::max());
      co_await window->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (window->broke) std::rethrow_exception(window->broke);
    records.push_back(std::move(*window->slots[i]));
    window->slots[i].reset();
    if (next < inputs.size()) start(next++);
  }
  co_return records;
}

}  // namespace

boost::asio::awaitable<std::vector<Record>> source_records(EngineClient client, std::vector<FetchInput> inputs) {
  if (inputs.empty()) co_return std::vector<Record>{};
  // One strand for the buffer and its fetches: they take turns as one task
  // would, while their requests are in flight together.
  // The caller's cancellation crosses to the strand by a shared hold, so
  // that one arriving as the records come in finds nothing rather than
  // freed memory.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto run = buffered(std::move(client), std::move(inputs));
  co_return co_await rt::run_on(strand, std::move(run));
}

boost::asio::awaitable<Record> source_record(EngineClient client, std::string id, std::string connector) {
  std::string source = tools::segment(id);
  auto jobs_asked = client.get(fmt::format("/v1/jobs?source={}&kind=source_sync&limit={}", source, kImports));
  auto jobs = co_await std::move(jobs_asked);
  if (!jobs) co_return std::move(jobs.error());
  SourceRecord record;
  std::uint64_t total = total_of(jobs->get());
  record.imports = tools::list(std::move(jobs->get()));
  auto streams_asked = client.get(fmt::format("/v1/sources/{}/streams", source));
  auto streams = co_await std::move(streams_asked);
  if (!streams) co_return std::move(streams.error());
  record.streams = tools::list(std::move(streams->get()));
  for (const auto& job : record.imports) {
    if (loaded(job)) {
      record.ever_loaded = true;
      break;
    }
  }
  if (!record.ever_loaded && total > record.imports.size()) {
    auto older_asked =
        client.get(fmt::format("/v1/jobs?source={}&kind=source_sync&status=completed,warning&limit=1", source));
    auto older = co_await std::move(older_asked);
    if (!older) co_return std::move(older.error());
    record.ever_loaded = total_of(older->get()) > 0;
  }
  auto dates = stream_newest_dates(std::move(client), std::move(id), std::move(connector), record.streams);
  record.data_through = co_await std::move(dates);
  co_return record;
}

boost::asio::awaitable<DataThrough> stream_newest_dates(EngineClient client, std::string id, std::string connector,
                                                        const std::vector<Json>& streams) {
  DataThrough through;
  auto entry = tarvo_ingest::catalog::find(connector);
  if (!entry) co_return through;
  auto tables_asked = client.get(fmt::format("/v1/sources/{}/tables", tools::segment(id)));
  auto tables = co_await std::move(tables_asked);
  if (!tables) co_return through;
  const auto& definitions = entry->manifest.streams;
  nlohmann::json settings = nlohmann::json::array();
  for (const auto& s : streams) settings.push_back(nlohmann::json(s));
  std::vector<std::string> lag_exempt;
  std::vector<std::string> selects;
  for (const auto& table : tools::list(std::move(tables->get()))) {
    if (auto select = newest_select(definitions, settings, lag_exempt, table)) selects.push_back(std::move(*select));
  }
  if (selects.empty()) co_return through;
  std::string sql =
      fmt::format("SELECT stream, newest FROM ({}) WHERE newest IS NOT NULL", fmt::join(selects, " UNION ALL "));
  auto asked = client.post("/v1/query", JsonValue(Json{{"sql", std::move(sql)}}));
  auto answer = co_await std::move(asked);
  if (!answer) co_return through;
  std::vector<freshness::FreshnessPair> pairs;
  const Json& rows = member(answer->get(), "rows");
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (auto pair = name_and_day(row)) pairs.push_back(std::move(*pair));
    }
  }
  for (const auto& [key, spec] : definitions) {
    if (auto pair = freshness::find_pair(pairs, key)) through.stream_days.push_back(std::move(*pair));
  }
  through.lag_exempt = std::move(lag_exempt);
  co_return through;
}

std::optional<std::string> newest_select(const std::vector<freshness::StreamDefinition>& connector,
                                         const nlohmann::json& streams, std::vector<std::string>& lag_exempt,
                                         const Json& table) {
  return freshness::table_select(connector, streams, lag_exempt, nlohmann::json(table), dating_column);
}

}  // namespace tarvo_engine::mcp::workspace
