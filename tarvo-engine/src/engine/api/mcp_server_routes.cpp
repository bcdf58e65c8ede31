#include "engine/api/mcp_server_routes.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/requests.hpp"
#include "engine/control/external_mcp_servers.hpp"
#include "engine/state/engine_state.hpp"

namespace tarvo_engine::control {

// The bodies: every key of the right type or refused (null included) when
// creating; null is the same as absent when changing. Other keys are skipped.
const decode::Struct<ExternalMcpServerInput>& decode_shape(decode::Tag<ExternalMcpServerInput>);
const decode::Struct<ExternalMcpServerPatch>& decode_shape(decode::Tag<ExternalMcpServerPatch>);

namespace {

using Json = nlohmann::ordered_json;

bool headers_object(decode::Context& c, const decode::Node& n, std::optional<tarvo_contracts::JsonValue>& out) {
  if (!decode::expect_mapping(c, n)) return false;
  Json value;
  if (!decode::decode_json(c, n, value)) return false;
  out = tarvo_contracts::JsonValue(std::move(value));
  return true;
}

// A patch member whose null keeps the stored value.
template <class M>
auto unless_null(std::optional<M> ExternalMcpServerPatch::*member) {
  return [member](decode::Context& c, const decode::Node& n, ExternalMcpServerPatch& out) {
    if (decode::is_null(c, n)) return true;
    return decode::Codec<M>::decode(c, n, (out.*member).emplace());
  };
}

}  // namespace

const decode::Struct<ExternalMcpServerInput>& decode_shape(decode::Tag<ExternalMcpServerInput>) {
  static const auto shape = decode::Struct<ExternalMcpServerInput>("ExternalMcpServerInput", decode::Unknown::Skip)
                                .required("name", &ExternalMcpServerInput::name)
                                .defaulted("transport", &ExternalMcpServerInput::transport)
                                .required("endpoint", &ExternalMcpServerInput::endpoint)
                                .defaulted("args", &ExternalMcpServerInput::args)
                                // Left out, in a list of the values too: no headers.
                                .custom("headers", decode::Presence::Defaulted,
                                        [](decode::Context& c, const decode::Node& n, ExternalMcpServerInput& out) {
                                          return headers_object(c, n, out.headers);
                                        })
                                .defaulted("enabled", &ExternalMcpServerInput::enabled);
  return shape;
}

const decode::Struct<ExternalMcpServerPatch>& decode_shape(decode::Tag<ExternalMcpServerPatch>) {
  static const auto shape =
      decode::Struct<ExternalMcpServerPatch>("ExternalMcpServerPatch", decode::Unknown::Skip)
          .custom("name", decode::Presence::Optional, unless_null(&ExternalMcpServerPatch::name))
          .custom("transport", decode::Presence::Optional, unless_null(&ExternalMcpServerPatch::transport))
          .custom("endpoint", decode::Presence::Optional, unless_null(&ExternalMcpServerPatch::endpoint))
          .custom("args", decode::Presence::Optional, unless_null(&ExternalMcpServerPatch::args))
          .custom("headers", decode::Presence::Optional,
                  [](decode::Context& c, const decode::Node& n, ExternalMcpServerPatch& out) {
                    if (decode::is_null(c, n)) return true;
                    return headers_object(c, n, out.headers);
                  })
          .custom("enabled", decode::Presence::Optional, unless_null(&ExternalMcpServerPatch::enabled));
  return shape;
}

}  // namespace tarvo_engine::control

namespace tarvo_engine::api::mcp_server_routes {

namespace {

using Json = nlohmann::ordered_json;
using control::McpServerError;
using control::McpServerErrorKind;

constexpr const char* kNotFound = "MCP server not found.";

// A refused input is the user's to mend; the database and the secret store
// failing are the engine's.
ApiError error_answer(const McpServerError& e) {
  if (e.kind == McpServerErrorKind::Storage || e.kind == McpServerErrorKind::Secrets) {
    return ApiError::internal(e.error);
  }
  return ApiError(400, e.message());
}

}  // namespace

void list(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto servers = control::external_mcp_servers(c.state->control(), *c.state->secrets());
    if (!servers) return std::unexpected(error_answer(servers.error()));
    Json data = Json::array();
    for (const auto& s : *servers) data.push_back(control::to_json(s));
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void create(Call call) {
  auto input = read_body<control::ExternalMcpServerInput>(call);
  if (!input) return;
  blocking(std::move(call), [input = std::move(*input)](Call& c) -> Outcome {
    auto server = control::create_external_mcp_server(c.state->control(), *c.state->secrets(), input);
    if (!server) return std::unexpected(error_answer(server.error()));
    return json_value(201, control::to_json(*server));
  });
}

void update(Call call) {
  auto patch = read_body<control::ExternalMcpServerPatch>(call);
  if (!patch) return;
  blocking(std::move(call), [patch = std::move(*patch)](Call& c) -> Outcome {
    auto server = control::update_external_mcp_server(c.state->control(), *c.state->secrets(), c.param("id"), patch);
    if (!server) return std::unexpected(error_answer(server.error()));
    if (!*server) return std::unexpected(ApiError(404, kNotFound));
    return json_value(200, control::to_json(**server));
  });
}

void remove(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto deleted = control::delete_external_mcp_server(c.state->control(), *c.state->secrets(), c.param("id"));
    if (!deleted) return std::unexpected(error_answer(deleted.error()));
    if (!*deleted) return std::unexpected(ApiError(404, kNotFound));
    rt::http::Response answer;
    answer.status = 204;
    return answer;
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/chat/mcp-servers", list},
      {"POST", "/v1/chat/mcp-servers", create},
      {"PATCH", "/v1/chat/mcp-servers/{id}", update},
      {"DELETE", "/v1/chat/mcp-servers/{id}", remove},
  };
}

}  // namespace tarvo_engine::api::mcp_server_routes
