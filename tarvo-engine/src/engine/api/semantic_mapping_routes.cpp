#include "engine/api/semantic_mapping_routes.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/json_bodies.hpp"
#include "engine/semantic_mappings/operations.hpp"
#include "engine/semantic_mappings/views.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::identity_graph {

const decode::Struct<NewMapping>& decode_shape(decode::Tag<NewMapping>) {
  static const auto shape = decode::Struct<NewMapping>("NewMapping", decode::Unknown::Skip)
                                .required("column", &NewMapping::column)
                                .required("idSystem", &NewMapping::id_system);
  return shape;
}

}  // namespace tarvo_engine::identity_graph

namespace tarvo_engine::semantic_mappings {

const decode::Struct<SaveMapping>& decode_shape(decode::Tag<SaveMapping>) {
  static const auto shape = decode::Struct<SaveMapping>("SaveMapping", decode::Unknown::Refuse)
                                .required("inputType", &SaveMapping::input_type)
                                .optional("sourceId", &SaveMapping::source_id)
                                .optional("modelId", &SaveMapping::model_id)
                                .optional("tableSchema", &SaveMapping::table_schema)
                                .optional("tableName", &SaveMapping::table_name)
                                .optional("name", &SaveMapping::name)
                                .required("dataType", &SaveMapping::data_type)
                                .optional("aggregateKind", &SaveMapping::aggregate_kind)
                                .required("columnMapping", &SaveMapping::column_mapping)
                                .optional("keySystem", &SaveMapping::key_system)
                                .optional("userSystem", &SaveMapping::user_system)
                                .defaulted("identity", &SaveMapping::identity)
                                .optional("isActive", &SaveMapping::is_active);
  return shape;
}

const decode::Struct<PatchMapping>& decode_shape(decode::Tag<PatchMapping>) {
  static const auto shape = decode::Struct<PatchMapping>("PatchMapping", decode::Unknown::Refuse)
                                .optional("isActive", &PatchMapping::is_active)
                                .optional("name", &PatchMapping::name);
  return shape;
}

}  // namespace tarvo_engine::semantic_mappings

namespace tarvo_engine::api::semantic_mapping_routes {
namespace {

using Json = nlohmann::ordered_json;
namespace sm = semantic_mappings;

rt::http::Response json_value(unsigned status, const Json& value) {
  return json_answer(status, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// An operation's refusal: 400 with its sentence and its causes.
ApiError refused(const errs::Error& error) { return ApiError(400, error.chain()); }

template <class T>
Outcome viewed(unsigned status, std::expected<T, errs::Error> result) {
  if (!result) return std::unexpected(refused(result.error()));
  return json_value(status, sm::to_json(*result));
}

void list(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto all = sm::list_all(*c.state);
    if (!all) return std::unexpected(ApiError::internal(all.error()));
    Json out = Json::object();
    out["data"] = Json::array();
    for (const auto& v : *all) out["data"].push_back(sm::to_json(v));
    return json_value(200, out);
  });
}

void create(Call call) {
  auto body = read_json_body<sm::SaveMapping>(*call.state, call.request);
  if (!body) {
    call.reply(std::move(body.error()));
    return;
  }
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return viewed(201, sm::save(*c.state, std::nullopt, body));
  });
}

void replace(Call call) {
  auto body = read_json_body<sm::SaveMapping>(*call.state, call.request);
  if (!body) {
    call.reply(std::move(body.error()));
    return;
  }
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return viewed(200, sm::save(*c.state, c.param("id"), body));
  });
}

void change(Call call) {
  auto body = read_json_body<sm::PatchMapping>(*call.state, call.request);
  if (!body) {
    call.reply(std::move(body.error()));
    return;
  }
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return viewed(200, sm::patch(*c.state, c.param("id"), body));
  });
}

void erase(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto removed = sm::remove(*c.state, c.param("id"));
    if (!removed) return std::unexpected(refused(removed.error()));
    if (!*removed) return std::unexpected(ApiError(404, "No semantic mapping with this id."));
    rt::http::Response empty;
    empty.status = 204;
    return empty;
  });
}

void model_page(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome { return viewed(200, sm::model_page(*c.state, c.param("id"))); });
}

void source_page(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome { return viewed(200, sm::source_page(*c.state, c.param("id"))); });
}

}  // namespace

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/semantic-mappings", list},
      {"POST", "/v1/semantic-mappings", create},
      {"PUT", "/v1/semantic-mappings/{id}", replace},
      {"PATCH", "/v1/semantic-mappings/{id}", change},
      {"DELETE", "/v1/semantic-mappings/{id}", erase},
      {"GET", "/v1/models/{id}/semantic-mappings", model_page},
      {"GET", "/v1/sources/{id}/semantic-mappings", source_page},
  };
}

}  // namespace tarvo_engine::api::semantic_mapping_routes
