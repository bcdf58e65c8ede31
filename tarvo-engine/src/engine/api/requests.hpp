// engine/api/requests.hpp: the steps every route takes with its request:
// the body or its refusal, the members whose null means absent, the JSON
// answer, a connector's error as an answer, and the acting party.
//
//   auto body = read_body<NewThing>(call);   // refused and answered when none
//   if (!body) return;
//   .custom("config", decode::Presence::Optional, null_means_absent(&NewThing::config))
//   return json_value(201, out);
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "decode/decoder.hpp"
#include "decode/query.hpp"
#include "engine/api/json_bodies.hpp"
#include "engine/control/task_records.hpp"

namespace tarvo_engine::connectors {
struct ConnectorError;
}

namespace tarvo_engine::api {

// A value read from the request, or none once its refusal has been answered.
template <class T>
std::optional<T> or_refused(Call& call, std::expected<T, rt::http::Response> read) {
  if (!read) {
    call.reply(std::move(read.error()));
    return std::nullopt;
  }
  return std::move(*read);
}

// The JSON body as T (read_json_body), or none once its refusal has been answered.
template <class T>
std::optional<T> read_body(Call& call) {
  return or_refused(call, read_json_body<T>(*call.state, call.request));
}

// The query string as T, or none once its plain-text 400 has been answered.
template <class T>
std::optional<T> read_query(Call& call) {
  auto q = decode::from_query<T>(call.query());
  if (!q) {
    call.reply(refuse_query(q.error().detail()));
    return std::nullopt;
  }
  return std::move(*q);
}

// The reader of an optional JSON member whose null means absent: the member
// stays empty when the body gives null, as when it leaves the key out.
template <class S, class J>
auto null_means_absent(std::optional<J> S::*member) {
  return [member](decode::Context& c, const decode::Node& n, S& out) {
    J value;
    if (!decode::Codec<J>::decode(c, n, value)) return false;
    if (!value.is_null()) out.*member = std::move(value);
    return true;
  };
}

// The `limit` of the query string, an unsigned 32-bit number read as every
// query key is read (percent-decoded, given at most once), kept between 1
// and `largest`; `fallback` when absent. None once the refusal of a query
// string that does not read has been answered.
std::optional<std::int64_t> read_limit(Call& call, std::int64_t fallback, std::int64_t largest);

// A JSON answer of the value; text that is not UTF-8 is replaced, never refused.
rt::http::Response json_value(unsigned status, const nlohmann::ordered_json& value);

// A connector's error as the answer: its status and the sentence shown to users.
ApiError from_connector(const connectors::ConnectorError& e);

// The acting party of a request, from its `x-qel-actor` header: an agent
// with the trimmed name when the value is visible ASCII or tabs, begins with
// "agent:" (exactly so) and names someone once trimmed; else the user.
control::Actor acting_party(const rt::http::Request& request);
// The same as one text: "agent:" and the name's first 80 characters, or "user".
std::string actor_name(const rt::http::Request& request);
// Whether that acting party is an AI agent.
bool from_agent(const rt::http::Request& request);

}  // namespace tarvo_engine::api
