#include "engine/api/studio_catalog_routes.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/query.hpp"
#include "duck/duck.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/studio_answers.hpp"
#include "engine/control/definitions.hpp"
#include "engine/customer_properties/catalogue.hpp"
#include "engine/customer_properties/preview.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::api::studio_routes {

struct DefinitionChange {
  std::string subject_id;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> status;
};

const decode::Struct<DefinitionChange>& decode_shape(decode::Tag<DefinitionChange>) {
  static const auto shape = decode::Struct<DefinitionChange>("DefinitionChange")
                                .required("subjectId", &DefinitionChange::subject_id)
                                .optional("displayName", &DefinitionChange::display_name)
                                .optional("description", &DefinitionChange::description)
                                .optional("status", &DefinitionChange::status);
  return shape;
}

struct CustomersQuery {
  std::optional<std::string> search;
  std::uint64_t limit = 50;
  std::uint64_t offset = 0;
};

const decode::Struct<CustomersQuery>& decode_shape(decode::Tag<CustomersQuery>) {
  static const auto shape = decode::Struct<CustomersQuery>("CustomersQuery")
                                .optional("search", &CustomersQuery::search)
                                .defaulted("limit", &CustomersQuery::limit)
                                .defaulted("offset", &CustomersQuery::offset);
  return shape;
}

namespace {

using Json = nlohmann::ordered_json;

void change_definition(Call call) {
  auto body = read_body<DefinitionChange>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto changed = control::change_definition(c.state->control(), {.subject_id = body.subject_id,
                                                                   .display_name = body.display_name,
                                                                   .description = body.description,
                                                                   .status = body.status});
    if (!changed) return std::unexpected(refused_with_causes(changed.error().error));
    return no_content();
  });
}

void customers(Call call) {
  auto q = read_query<CustomersQuery>(call);
  if (!q) return;
  blocking(std::move(call), [q = std::move(*q)](Call& c) -> Outcome {
    auto reader = c.state->workspace().reader();
    if (!reader) return std::unexpected(ApiError::internal(reader.error()));
    auto page = customer_properties::customer_records_preview(*reader, q.search, q.limit, q.offset);
    if (!page) return std::unexpected(ApiError::internal(page.error()));
    Json columns = Json::array();
    for (const auto& col : page->columns) columns.push_back(Json{{"name", col.name}, {"dataType", col.data_type}});
    Json rows = Json::array();
    for (const auto& row : page->rows) {
      Json cells = Json::array();
      for (const auto& cell : row) cells.push_back(cell ? Json(*cell) : Json(nullptr));
      rows.push_back(std::move(cells));
    }
    Json out = Json::object();
    out["total"] = page->total;
    out["columns"] = std::move(columns);
    out["rows"] = std::move(rows);
    return json_value(200, out);
  });
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

void customer_properties_list(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto reader = c.state->workspace().reader();
    if (!reader) return std::unexpected(ApiError::internal(reader.error()));
    auto listed = customer_properties::listed_customer_properties(c.state->control(), *reader);
    if (!listed) return std::unexpected(ApiError::internal(listed.error()));
    Json data = Json::array();
    for (const auto& p : *listed) {
      Json out = Json::object();
      out["subjectId"] = p.subject_id;
      out["property"] = p.property;
      out["kind"] = p.kind;
      out["dataType"] = p.data_type;
      out["sources"] = p.sources;
      out["lastSeenAt"] = optional_text(p.last_seen_at);
      out["displayName"] = optional_text(p.display_name);
      out["description"] = optional_text(p.description);
      out["status"] = p.status;
      out["projected"] = p.projected;
      out["editable"] = p.editable;
      if (p.model_id) out["modelId"] = *p.model_id;
      data.push_back(std::move(out));
    }
    return data_answer(std::move(data));
  });
}

}  // namespace

std::vector<Binding> catalog_bindings() {
  return {
      {"PATCH", "/v1/catalog/definitions", change_definition},
      {"GET", "/v1/catalog/customers", customers},
      {"GET", "/v1/catalog/customer-properties", customer_properties_list},
  };
}

}  // namespace tarvo_engine::api::studio_routes
