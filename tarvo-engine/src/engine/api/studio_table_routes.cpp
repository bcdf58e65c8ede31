#include "engine/api/studio_table_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/api/requests.hpp"
#include "engine/attribution/credits.hpp"
#include "engine/quality/quality.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/studio/catalog.hpp"
#include "engine/studio/page.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::api::studio_table_routes {

const decode::Struct<QueryRequest>& decode_shape(decode::Tag<QueryRequest>) {
  static const auto shape = decode::Struct<QueryRequest>("QueryRequest")
                                .required("sql", &QueryRequest::sql)
                                .defaulted("offset", &QueryRequest::offset)
                                .optional("limit", &QueryRequest::limit)
                                .defaulted("nestedAsJson", &QueryRequest::nested_as_json);
  return shape;
}

const decode::Struct<PreviewQuery>& decode_shape(decode::Tag<PreviewQuery>) {
  static const auto shape = decode::Struct<PreviewQuery>("PreviewQuery").optional("limit", &PreviewQuery::limit);
  return shape;
}

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint32_t kPreviewRows = 50;
constexpr std::uint32_t kMaxPreviewRows = 500;

Json summary_json(const studio::TableSummary& t) {
  Json out = Json::object();
  out["schema"] = t.schema;
  out["name"] = t.name;
  out["kind"] = t.kind;
  out["rows"] = t.rows ? Json(*t.rows) : Json(nullptr);
  return out;
}

Json columns_json(const std::vector<studio::StudioColumn>& columns) {
  Json out = Json::array();
  for (const auto& c : columns) out.push_back(Json{{"name", c.name}, {"type", c.type}});
  return out;
}

Json cells_json(const std::vector<std::vector<std::optional<std::string>>>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json cells = Json::array();
    for (const auto& cell : row) cells.push_back(cell ? Json(*cell) : Json(nullptr));
    out.push_back(std::move(cells));
  }
  return out;
}

Json profile_json(const studio::ColumnProfile& p) {
  Json out = Json::object();
  out["name"] = p.name;
  out["type"] = p.type;
  out["fillPercent"] = p.fill_percent;
  out["nulls"] = p.nulls;
  out["distinct"] = p.distinct;
  out["sample"] = p.sample ? Json(*p.sample) : Json(nullptr);
  return out;
}

Json page_json(const studio::QueryPage& page) {
  Json out = Json::object();
  out["columns"] = columns_json(page.columns);
  out["rows"] = cells_json(page.rows);
  out["totalRows"] = page.total_rows;
  out["offset"] = page.offset;
  out["limit"] = page.limit;
  out["durationMs"] = page.duration_ms;
  return out;
}

template <class T, class Write>
Json data_json(const std::vector<T>& list, Write write) {
  Json data = Json::array();
  for (const auto& item : list) data.push_back(write(item));
  return Json{{"data", std::move(data)}};
}

std::unexpected<ApiError> refused(const studio::StudioError& e) { return std::unexpected(ApiError::from_studio(e)); }

// The work of one route on a reader of its own.
template <class Work>
Outcome on_reader(Call& c, Work work) {
  auto reader = c.state->workspace().reader();
  if (!reader) return refused(studio::StudioError::engine(reader.error()));
  return work(*reader);
}

void list_tables(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    return on_reader(c, [](duck::Connection& reader) -> Outcome {
      auto tables = studio::catalog(reader);
      if (!tables) return refused(tables.error());
      return json_value(200, data_json(*tables, summary_json));
    });
  });
}

void describe_table(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    return on_reader(c, [&c](duck::Connection& reader) -> Outcome {
      auto detail = studio::table_detail(reader, c.param("schema"), c.param("table"));
      if (!detail) return refused(detail.error());
      Json out = summary_json(detail->summary);
      out["columns"] = columns_json(detail->columns);
      return json_value(200, out);
    });
  });
}

void profile_table(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    // A profile shows the table's values (its samples), so a blocking check
    // holds it back as it does a preview.
    if (studio::shown_schema(c.param("schema"))) {
      const auto table = studio::TableRef::make(c.param("schema"), c.param("table"));
      if (auto allowed = guard_reads(*c.state, {table}); !allowed) return refused(allowed.error());
    }
    return on_reader(c, [&c](duck::Connection& reader) -> Outcome {
      auto columns = studio::profile(reader, c.param("schema"), c.param("table"), c.state->studio_time_limit());
      if (!columns) return refused(columns.error());
      return json_value(200, data_json(*columns, profile_json));
    });
  });
}

void preview_table(Call call) {
  auto query = read_query<PreviewQuery>(call);
  if (!query) return;
  if (!studio::shown_schema(call.param("schema"))) {
    call.answer(refused(studio::StudioError::not_found(std::string(studio::kNoSuchTable))));
    return;
  }
  const std::uint32_t limit = preview_limit(query->limit);
  blocking(std::move(call), [limit](Call& c) -> Outcome {
    const auto table = studio::TableRef::make(c.param("schema"), c.param("table"));
    if (auto allowed = guard_reads(*c.state, {table}); !allowed) return refused(allowed.error());
    return on_reader(c, [&](duck::Connection& reader) -> Outcome {
      auto preview = warehouse::preview(reader, table.schema, table.table, limit, c.state->studio_time_limit());
      if (!preview) {
        // A preview stopped by its time limit is the user's long query, not the engine's failure.
        if (const auto* e = preview.error().find<studio::StudioError>(); e && *e == studio::StudioError::Interrupted) {
          return refused(*e);
        }
        return refused(studio::StudioError::engine(preview.error()));
      }
      if (!*preview) return refused(studio::StudioError::not_found(std::string(studio::kNoSuchTable)));
      const auto& p = **preview;
      Json out = Json::object();
      out["schema"] = p.schema;
      out["table"] = p.table;
      out["columns"] = p.columns;
      out["rows"] = cells_json(p.rows);
      return json_value(200, out);
    });
  });
}

void run_query(Call call) {
  auto body = read_body<QueryRequest>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return on_reader(c, [&](duck::Connection& reader) -> Outcome {
      auto state = c.state;
      const studio::PageOptions options{.limit = body.limit,
                                        .nested_as_json = body.nested_as_json,
                                        .time_limit = state->studio_time_limit(),
                                        .stop = c.request.client_gone};
      auto page = studio::run_query_page_with(
          reader, body.sql, options, body.offset,
          [&state](const studio::CreditArgs& args) { return attribution::credits::statement(*state, args); },
          [&state](const std::vector<studio::TableRef>& tables) { return guard_reads(*state, tables); },
          [&state] { return state->workspace().reader(); });
      if (!page) return refused(page.error());
      return json_value(200, page_json(*page));
    });
  });
}

}  // namespace

std::expected<void, studio::StudioError> guard_reads(EngineState& state, const std::vector<studio::TableRef>& tables) {
  auto block = quality::read_block(state, tables);
  if (!block) return std::unexpected(studio::StudioError::engine(block.error()));
  if (*block) return std::unexpected(studio::StudioError::blocked((*block)->message()));
  return {};
}

std::uint32_t preview_limit(std::optional<std::uint32_t> limit) {
  return std::clamp<std::uint32_t>(limit.value_or(kPreviewRows), 1, kMaxPreviewRows);
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/tables", list_tables},
      {"GET", "/v1/tables/{schema}/{table}", describe_table},
      {"GET", "/v1/tables/{schema}/{table}/profile", profile_table},
      {"GET", "/v1/tables/{schema}/{table}/preview", preview_table},
      {"POST", "/v1/query", run_query},
  };
}

}  // namespace tarvo_engine::api::studio_table_routes
