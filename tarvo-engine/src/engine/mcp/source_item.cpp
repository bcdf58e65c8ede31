// The source kind of get_item: the source's common record, then either its
// BigQuery tables read in place or its warehouse tables with the newest day
// of each stream's data.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/item_rows.hpp"
#include "engine/mcp/item_steps.hpp"
#include "engine/mcp/items.hpp"
#include "engine/mcp/shaping.hpp"
#include "engine/mcp/workspace/currency.hpp"
#include "engine/mcp/workspace/failures.hpp"
#include "engine/mcp/workspace/records.hpp"
#include "rt/asio.hpp"
#include "rt/run_on.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::mcp::tools {

namespace {

using Json = nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;

// The listing's time limit as the sentence tells it; tests shorten the
// limit itself.
constexpr int kInPlaceSeconds = 10;

constexpr std::string_view kTablesNote =
    "These tables live in BigQuery, not in the warehouse on this Mac: query_warehouse and get_item (kind \"table\") "
    "cannot read them. The qel app's Studio queries them in BigQuery.";

// The race itself, on the strand in_place_tables gives it.
boost::asio::awaitable<std::expected<Json, std::string>> listing_or_limit(const EngineClient& client, std::string path,
                                                                          std::chrono::milliseconds limit) {
  auto raced = co_await (engine_get(client, std::move(path)) || rt::sleep_for(limit));
  if (raced.index() == 1) {
    co_return std::unexpected(fmt::format(
        "Listing this source's BigQuery tables took longer than {} s (a project with many datasets takes minutes). "
        "The source itself is fine: open its Data tab in the qel app to see them.",
        kInPlaceSeconds));
  }
  auto listed = std::move(std::get<0>(raced));
  if (!listed) co_return std::unexpected(std::move(listed.error().message));
  co_return std::move(listed->get());
}

// The listing of a source's BigQuery tables, or what stopped it: the
// listing's error message, or the time limit's sentence.
boost::asio::awaitable<std::expected<Json, std::string>> in_place_tables(const EngineClient& client, std::string path,
                                                                         std::chrono::milliseconds limit) {
  // The listing and the timer take turns on one strand. The race is a
  // parallel group: the side that ends first cancels the other, and on the
  // runtime's many workers it would do so from its own thread while the
  // other ends, or starts, on another, both then at the same cancellation
  // slot.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto run = listing_or_limit(client, std::move(path), limit);
  co_return co_await rt::run_on(strand, std::move(run));
}

}  // namespace

boost::asio::awaitable<std::expected<std::map<std::string, std::string>, EngineError>> connectors(EngineClient client) {
  auto all = co_await engine_get(client, "/v1/connectors");
  if (!all) co_return std::unexpected(std::move(all.error()));
  auto items = list(std::move(all->get()));
  auto field = catalog_field(items, "inPlace");
  co_return std::map<std::string, std::string>(field.begin(), field.end());
}

boost::asio::awaitable<std::expected<JsonValue, EngineError>> get_source(EngineClient client, std::string id,
                                                                         ItemClocks clocks) {
  std::string path = fmt::format("/v1/sources/{}", segment(id));
  auto read = co_await engine_get(client, path);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto jobs_read = co_await engine_get(client, fmt::format("/v1/jobs?limit=20&source={}", segment(id)));
  if (!jobs_read) co_return std::unexpected(std::move(jobs_read.error()));
  const Json& s = read->get();
  auto streams_read =
      co_await engine_get(client, fmt::format("/v1/sources/{}/streams", segment(text_or_empty(member(s, "id")))));
  if (!streams_read) co_return std::unexpected(std::move(streams_read.error()));
  Items jobs = list(std::move(jobs_read->get()));
  Items streams = list(std::move(streams_read->get()));

  Json last_error;
  if (!member(s, "lastJobError").is_null()) {
    last_error = member(s, "lastJobError");
    for (const auto& j : jobs) {
      if (!json_equal(member(j, "id"), member(s, "lastJobId"))) continue;
      if (auto grouped = workspace::grouped_error(j, streams)) last_error = *grouped;
      break;
    }
  }
  Json active;
  for (const auto& j : jobs) {
    if (json_equal(member(j, "sourceId"), member(s, "id")) && running(j)) {
      active = job_summary(j);
      break;
    }
  }
  Json item = {{"name", member(s, "name")},
               {"platform", member(s, "connector")},
               {"importTasks", enabled_streams(streams)},
               {"state", active_or_not(s)},
               {"lastSyncAt", member(s, "lastSyncedAt")},
               {"lastJobStatus", member(s, "lastJobStatus")},
               {"lastError", std::move(last_error)},
               {"authFailedAt", member(s, "authFailedAt")},
               {"modelProblem", member(s, "modelProblem")},
               {"scheduleMinutes", member(s, "scheduleMinutes")},
               {"nextSyncAt", member(s, "nextSyncAt")},
               {"activeJob", std::move(active)},
               {"latestJobId", member(s, "lastJobId")},
               {"config", member(s, "config")},
               {"streams", Json(streams)},
               {"createdAt", member(s, "createdAt")},
               {"updatedAt", member(s, "updatedAt")}};
  std::string connector_id = text_or_empty(member(s, "connector"));
  if (auto models = co_await engine_get(client, "/v1/models")) {
    item["models"] = workspace::models_reading(list(std::move(models->get())), connector_id, id);
  } else {
    slog::warn("tarvo_engine::mcp", fmt::format("models for source {} not read: {}", id, models.error().message));
    item["models"] = nullptr;
  }

  auto in_place = co_await connectors(client);
  if (in_place && in_place->contains(connector_id)) {
    const Json& config = member(s, "config");
    const Json& dataset = member(config, "dataset_id");
    item["inPlace"] = in_place->at(connector_id);
    item["project"] = member(config, "project_id");
    item["dataset"] =
        dataset.is_string() && !dataset.get_ref<const std::string&>().empty() ? dataset : Json("every dataset");
    auto tables = co_await in_place_tables(client, path + "/tables", clocks.in_place_listing);
    if (tables) {
      Items listed = list(std::move(*tables));
      item["tables"] = bigquery_table_rows(listed);
      item["tablesTotal"] = listed.size();
      item["tablesPartial"] = listed.size() > 50;
    } else {
      item["tablesError"] = std::move(tables.error());
    }
    item["tablesNote"] = kTablesNote;
    co_return JsonValue(std::move(item));
  }

  auto dates = workspace::stream_newest_dates(client, id, connector_id, streams);
  auto through = co_await std::move(dates);
  auto now = clocks.now();
  std::string fresh = workspace::freshness(s, now);
  auto note = workspace::old_data_note(fresh, through, streams, now);
  item["note"] = note ? Json(*note) : Json();
  item["dataThrough"] = through.newest();
  item["dataThroughOldest"] = through.oldest_value(streams);
  for (auto& record : item["streams"]) {
    if (record.is_object()) record["dataThrough"] = through.of(text_or_empty(member(record, "stream")));
  }
  auto tables = co_await engine_get(client, path + "/tables");
  if (!tables) co_return std::unexpected(std::move(tables.error()));
  item["tables"] = source_table_rows(list(std::move(tables->get())));
  co_return JsonValue(std::move(item));
}

}  // namespace tarvo_engine::mcp::tools
