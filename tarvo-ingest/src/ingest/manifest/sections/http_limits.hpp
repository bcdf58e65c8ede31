// ingest/manifest/sections/http_limits.hpp: how a connector talks to its provider
// as a whole, apart from any one stream: `http`, `limits`, `errors`, `check`.
//
//   http: {base_url: "https://api.example.com", headers: {Accept: application/json}, budget: api}
//   limits:
//     budgets: {api: {key: "{{ config.account_id }}", rules: [{requests: 100, per: minute}]}}
//     slow_down: [{when: "headers['x-remaining'] | int < 5", wait_seconds: 10}]
//   errors:
//     message_path: error.message
//     rules: [{status: [429], category: rate_limit, wait_seconds: "60"}]
//   check: {request: {url: /me}}
//
// Templates and expressions are kept as written; the run renders them. The
// reading accepts what only the manifest check refuses (an empty rule list, a
// budget name no budget has). A default-constructed record is what a manifest
// without the key holds. The tables are immutable; read from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/request_spec.hpp"
#include "ingest/manifest/untagged.hpp"

namespace tarvo_ingest::error {
enum class ErrorKind : std::uint8_t;
// `category` of an error rule, by the kind's text ("rate_limit").
const decode::Enum<ErrorKind>& decode_shape(decode::Tag<ErrorKind>);
}  // namespace tarvo_ingest::error

namespace tarvo_ingest::manifest {

struct HttpSpec {
  // Joined to every request URL that is not absolute.
  std::optional<std::string> base_url;
  Ordered<std::string> headers;
  std::uint64_t timeout_seconds = 300;
  // False: requests ask for uncompressed answers.
  bool gzip = false;
  // The budget a request counts against when it names none.
  std::optional<std::string> budget;
};

struct BudgetSpec {
  // The limit's name in messages; without it one is made from the
  // connector's and the budget's names.
  std::optional<std::string> label;
  // Rendered per run: sources whose key renders alike share one limit.
  std::string key;
  std::vector<LimitRule> rules;
};

struct SlowDownSpec {
  std::string when;  // expression on the answer's `status` and `headers`
  std::uint64_t wait_seconds = 0;
};

struct LimitsSpec {
  Ordered<BudgetSpec> budgets;
  std::vector<SlowDownSpec> slow_down;
};

struct ErrorRule {
  std::vector<std::uint16_t> status;  // empty: every status
  std::optional<std::string> when;
  error::ErrorKind category{};
  std::optional<std::string> message;
  // An expression giving the seconds to wait; written as a text even when
  // it is a fixed number.
  std::optional<std::string> wait_seconds;
};

struct ErrorsSpec {
  // Dotted path to the provider's own message in an error answer's body.
  std::optional<std::string> message_path;
  std::vector<ErrorRule> rules;
  std::optional<std::string> default_message;
  std::optional<std::uint64_t> max_wait_seconds;
  // For providers that report errors with a success status.
  std::optional<std::string> on_success;
};

// The request that tests a connection.
struct CheckSpec {
  RequestSpec request;
  std::optional<std::string> expect;
  std::optional<std::string> message;  // shown when `expect` does not hold
};

const decode::Struct<HttpSpec>& decode_shape(decode::Tag<HttpSpec>);
const decode::Struct<BudgetSpec>& decode_shape(decode::Tag<BudgetSpec>);
const decode::Struct<SlowDownSpec>& decode_shape(decode::Tag<SlowDownSpec>);
const decode::Struct<LimitsSpec>& decode_shape(decode::Tag<LimitsSpec>);
const decode::Struct<ErrorRule>& decode_shape(decode::Tag<ErrorRule>);
const decode::Struct<ErrorsSpec>& decode_shape(decode::Tag<ErrorsSpec>);
const decode::Struct<CheckSpec>& decode_shape(decode::Tag<CheckSpec>);

}  // namespace tarvo_ingest::manifest
