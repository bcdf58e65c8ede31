#include "engine/api/semantic_mapping_routes.hpp"

#include <nlohmann/json.hpp>

#include "engine/api/requests.hpp"
#include "engine/semantic_mappings/bodies.hpp"
#include "engine/semantic_mappings/operations.hpp"
#include "engine/semantic_mappings/views.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::api::semantic_mapping_routes {
namespace {

using Json = nlohmann::ordered_json;
namespace sm = semantic_mappings;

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
  auto body = read_body<sm::SaveMapping>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return viewed(201, sm::save(*c.state, std::nullopt, body));
  });
}

void replace(Call call) {
  auto body = read_body<sm::SaveMapping>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    return viewed(200, sm::save(*c.state, c.param("id"), body));
  });
}

void change(Call call) {
  auto body = read_body<sm::PatchMapping>(call);
  if (!body) return;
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
