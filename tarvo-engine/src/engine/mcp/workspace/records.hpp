// engine/mcp/workspace/records.hpp: what the workspace view fetches per
// source: its recent imports, its streams, whether it ever loaded data and
// the newest data day of each stream.
//
//   std::vector<FetchInput> inputs = {NotFetched{}, SourceRef{"src-1", "shopify"}};
//   auto records = co_await source_records(client, std::move(inputs));   // one per input, in order
//   auto through = co_await stream_newest_dates(client, "src-1", "shopify", streams);
//
// At most four sources are fetched at once; a source's own requests follow
// one another. Ids fill their paths percent-encoded, so an id names only its
// own source. Nothing is kept between calls.
#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "engine/freshness/freshness.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/workspace/currency.hpp"

namespace tarvo_engine::mcp::workspace {

struct SourceRecord {
  std::vector<nlohmann::ordered_json> imports;  // at most 200, newest first
  std::vector<nlohmann::ordered_json> streams;
  DataThrough data_through;
  bool ever_loaded = false;
};

// A source read in place: nothing is asked for it.
struct NotFetched {};
struct SourceRef {
  std::string id;
  std::string connector;
};
using FetchInput = std::variant<NotFetched, SourceRef>;
using Record = std::variant<NotFetched, EngineError, SourceRecord>;

// The records of the inputs, in their order; never fails as a whole.
boost::asio::awaitable<std::vector<Record>> source_records(EngineClient client, std::vector<FetchInput> inputs);

// One source's record, or the error of the request that failed.
boost::asio::awaitable<Record> source_record(EngineClient client, std::string id, std::string connector);

// The newest data day of each enabled stream, from one UNION ALL query over
// the source's raw tables; empty whenever something on the way is missing.
boost::asio::awaitable<DataThrough> stream_newest_dates(EngineClient client, std::string id, std::string connector,
                                                        const std::vector<nlohmann::ordered_json>& streams);

// The SELECT of the newest day of one table of the source, or nothing; a
// stream whose lag is not compared goes into `lag_exempt`.
std::optional<std::string> newest_select(const std::vector<freshness::StreamDefinition>& connector,
                                         const nlohmann::json& streams, std::vector<std::string>& lag_exempt,
                                         const nlohmann::ordered_json& table);

}  // namespace tarvo_engine::mcp::workspace
