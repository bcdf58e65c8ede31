// testkit/calls/call.hpp: one provider call the kit answered, as the call
// log keeps it, and the violation text that names it.
//
//   Call c{.n = 3, .run = 1, .method = "GET", .path = "/orders"};
//   log.push_back(to_json(c));                       // 14 keys, always all of them
//   violations.push_back(violation_text(c, "…"));    // "call 3: GET /orders: …"
//
// The log is read by the verdicts and by the kit's control route; the JSON
// form keeps its keys in one fixed order so that both read it alike.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace text {
class SecretHider;
}

namespace tarvo_testkit::calls {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// An inclusive window in the unit of the endpoint's time filter; an open end
// is none.
struct Range {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  friend bool operator==(const Range&, const Range&) = default;
};

struct Call {
  std::uint64_t n = 0;
  std::uint64_t run = 0;
  std::string method;
  std::string path;
  std::optional<std::string> endpoint;
  std::vector<std::string> labels;
  Pairs params;   // credential values masked
  Pairs headers;  // credential values masked
  std::uint16_t status = 200;
  std::optional<Range> range;
  std::optional<std::string> page_in;
  std::optional<std::string> page_out;
  std::vector<std::string> served;
  std::optional<std::string> violation;
  // The GraphQL label of a call that a GraphQL endpoint answered: its root
  // field, or "bulkOperationRunQuery/orders" for a bulk query. The verdicts
  // tell one endpoint's roots apart by it; the JSON form keeps its 14 keys.
  std::optional<std::string> graphql;
};

nlohmann::ordered_json to_json(const Call& call);
nlohmann::ordered_json to_json(const std::vector<Call>& calls);

// The text with every secret inside it masked ("…"), in each form a request
// may carry it (as written, percent-encoded, in base64 inside a longer
// value): for paths and the values that hold a secret among other text.
std::string masked_within(std::string_view text, std::span<const std::string> secrets);
// The same for many texts against one list: the secrets' forms made once.
std::string masked_within(std::string_view text, const text::SecretHider& secrets);

// "call {n}: {method} {path}: {message}".
std::string violation_text(const Call& call, std::string_view message);

// A text in the debug form of the kit's messages and group keys:
// double-quoted, with quotes, backslashes and control characters escaped
// ("\n", "\0", "\u{1b}").
std::string debug_quoted(std::string_view s);

}  // namespace tarvo_testkit::calls
