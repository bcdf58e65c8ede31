#include "engine/api/semantic_mapping_routes.hpp"

#include <nlohmann/json.hpp>

#include "engine/api/identity_routes.hpp"
#include "engine/api/requests.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/semantic_mappings/bodies.hpp"
#include "engine/semantic_mappings/operations.hpp"
#include "engine/semantic_mappings/views.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::api::semantic_mapping_routes {
namespace {

using Json = nlohmann::ordered_json;
namespace sm = semantic_mappings;

// An operation's refusal: 400 with its sentence and its causes. A stopped
// warehouse or a full disk is none: it answers 503.
ApiError refused(const errs::Error& error) {
  if (auto storage = ApiError::from_storage(error)) return std::move(*storage);
  return ApiError(400, error.chain());
}

template <class T>
Outcome viewed(unsigned status, std::expected<T, errs::Error> result) {
  if (!result) return std::unexpected(refused(result.error()));
  return json_value(status, sm::to_json(*result));
}

// A People mapping is read by identity: Customers follows a change of one at
// the next run, asked for as the identity routes ask after their changes.
void follow(EngineState& state, const std::expected<sm::MappingView, errs::Error>& saved) {
  if (saved && saved->data_type == "user") identity_routes::rerun(state);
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
    auto saved = sm::save(*c.state, std::nullopt, body);
    follow(*c.state, saved);
    return viewed(201, std::move(saved));
  });
}

void replace(Call call) {
  auto body = read_body<sm::SaveMapping>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    // A People mapping replaced by another kind is read by identity no more.
    auto before = control::semantic_mapping(c.state->control(), c.param("id"));
    if (!before) return std::unexpected(ApiError::internal(before.error()));
    auto saved = sm::save(*c.state, c.param("id"), body);
    if (saved && *before && (*before)->data_type == "user") {
      identity_routes::rerun(*c.state);
    } else {
      follow(*c.state, saved);
    }
    return viewed(200, std::move(saved));
  });
}

void change(Call call) {
  auto body = read_body<sm::PatchMapping>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto patched = sm::patch(*c.state, c.param("id"), body);
    if (body.is_active) follow(*c.state, patched);
    return viewed(200, std::move(patched));
  });
}

void erase(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    // Its kind, read before it goes: a connector's own People mapping is
    // not among the stored ones.
    auto before = control::semantic_mapping(c.state->control(), c.param("id"));
    if (!before) return std::unexpected(ApiError::internal(before.error()));
    auto removed = sm::remove(*c.state, c.param("id"));
    if (!removed) return std::unexpected(refused(removed.error()));
    if (!*removed) return std::unexpected(ApiError(404, "No semantic mapping with this id."));
    if (!*before || (*before)->data_type == "user") identity_routes::rerun(*c.state);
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
