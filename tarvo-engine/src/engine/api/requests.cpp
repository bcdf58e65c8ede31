#include "engine/api/requests.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/connectors/connector.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::api {

namespace {

constexpr std::string_view kUser = "user";

// The query of the listing routes that take a row limit.
struct LimitQuery {
  std::optional<std::uint32_t> limit;
};

const decode::Struct<LimitQuery>& decode_shape(decode::Tag<LimitQuery>) {
  static const auto shape = decode::Struct<LimitQuery>("LimitQuery").optional("limit", &LimitQuery::limit);
  return shape;
}

}  // namespace

rt::http::Response json_value(unsigned status, const nlohmann::ordered_json& value) {
  return json_answer(status, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

ApiError from_connector(const connectors::ConnectorError& e) {
  return ApiError(static_cast<std::uint16_t>(e.status()), e.display());
}

control::Actor acting_party(const rt::http::Request& request) {
  auto header = request.header("x-qel-actor");
  if (!header || !header->starts_with("agent:")) return control::Actor::user();
  std::string_view name = text::trim_ascii(header->substr(6));
  if (name.empty()) return control::Actor::user();
  // An AI tool's name is any text ("Zed Éditeur"); one that is not text, or
  // holds control characters, is still an AI tool's, named as the MCP side
  // names one without a name, never the person's.
  const bool readable = text::valid_utf8(name) &&
                        std::ranges::none_of(name, [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
  return control::Actor::agent(readable ? std::string(name) : std::string("AI client"));
}

std::string actor_name(const rt::http::Request& request) {
  auto actor = acting_party(request);
  if (!actor.id) return std::string(kUser);
  return fmt::format("agent:{}", text::first_chars(*actor.id, 80));
}

bool from_agent(const rt::http::Request& request) { return acting_party(request).id.has_value(); }

std::optional<std::int64_t> read_limit(Call& call, std::int64_t fallback, std::int64_t largest) {
  auto query = read_query<LimitQuery>(call);
  if (!query) return std::nullopt;
  if (!query->limit) return fallback;
  return std::clamp<std::int64_t>(*query->limit, 1, largest);
}

}  // namespace tarvo_engine::api
