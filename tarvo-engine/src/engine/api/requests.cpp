#include "engine/api/requests.hpp"

#include <algorithm>
#include <ranges>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/connectors/connector.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::api {

namespace {

constexpr std::string_view kUser = "user";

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

std::optional<std::int64_t> query_limit(std::string_view query, std::int64_t fallback, std::int64_t largest) {
  std::int64_t limit = fallback;
  for (auto part : std::views::split(query, '&')) {
    std::string_view kv(part.begin(), part.end());
    if (!kv.starts_with("limit=")) continue;
    auto digits = kv.substr(6);
    std::uint64_t n = 0;
    bool ok = !digits.empty() && digits.size() <= 10;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') ok = false;
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (!ok || n > 4294967295u) return std::nullopt;
    limit = std::clamp<std::int64_t>(static_cast<std::int64_t>(n), 1, largest);
  }
  return limit;
}

}  // namespace tarvo_engine::api
