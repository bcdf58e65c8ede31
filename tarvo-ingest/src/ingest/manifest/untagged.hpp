// ingest/manifest/untagged.hpp: manifest values written in one of several shapes
// with nothing in the value to say which.
//
//   limits: {budgets: {api: {rules: [{requests: 500, per: minute}, {concurrent: 10}]}}}
//   streams: {s: {extends: ga4_report}}          # or [a, b]
//   request: {params: {limit: "100", "fields[]": [id, name]}}
//
// Each is read by trying its forms in order on the whole value; the first
// that fits wins. When none fits the only error is the type's own, "data did
// not match any variant of untagged enum LimitRule" (StreamExtends,
// ParamValue), at the value's own path: what made each form fail is dropped.
// A text form takes a string of the document only, so an unquoted 100 is not
// a parameter value.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ingest/manifest/decode_fwd.hpp"

namespace tarvo_ingest::manifest {

// The period of a rate rule. Written as its name, or as a single-key map
// whose value is null (an empty map is not accepted here).
enum class Per : std::uint8_t { Second, Minute, Hour, Day };

// One rule of a request budget.
struct LimitRule {
  // At most `requests` requests in each period `per`.
  struct Rate {
    std::uint32_t requests = 0;
    Per per = Per::Second;
    friend bool operator==(const Rate&, const Rate&) = default;
  };
  // At most `concurrent` requests in flight at once.
  struct Concurrent {
    std::uint32_t concurrent = 0;
    friend bool operator==(const Concurrent&, const Concurrent&) = default;
  };
  std::variant<Rate, Concurrent> rule{Rate{}};
  friend bool operator==(const LimitRule&, const LimitRule&) = default;
};

// A stream's `extends`: one preset name or a list of them, in order.
struct StreamExtends {
  std::vector<std::string> names;
  friend bool operator==(const StreamExtends&, const StreamExtends&) = default;
};

// One query parameter's value: a text, or a list of texts (the parameter is
// then sent once per item).
struct ParamValue {
  std::variant<std::string, std::vector<std::string>> value;
  friend bool operator==(const ParamValue&, const ParamValue&) = default;
};

const decode::Enum<Per>& decode_shape(decode::Tag<Per>);
const decode::Untagged<LimitRule>& decode_shape(decode::Tag<LimitRule>);
const decode::Untagged<StreamExtends>& decode_shape(decode::Tag<StreamExtends>);
const decode::Untagged<ParamValue>& decode_shape(decode::Tag<ParamValue>);

}  // namespace tarvo_ingest::manifest
