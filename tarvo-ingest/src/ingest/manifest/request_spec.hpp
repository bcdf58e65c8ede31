// ingest/manifest/request_spec.hpp: one HTTP request of a connector manifest.
//
//   request: {url: /v1/charges, params: {limit: "100"}, budget: api}
//   request: {method: POST, url: "/search", json: {maxResults: 100}, idempotent: true}
//
// The section is the same wherever it stands (a stream, a parent, a check,
// the `exchange` and `account` parts of `oauth2`, ...). Its values are kept
// as written: template markup is rendered by the run, not here. Only `url` is
// required; the other keys default to GET, empty maps, no JSON body, no
// budget, not idempotent. The list form gives the values in key order.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/untagged.hpp"

namespace tarvo_ingest::manifest {

enum class Method : std::uint8_t { Get, Post, Delete };

// "GET", "POST", "DELETE".
std::string_view method_text(Method m);

template <class V>
using Ordered = std::vector<std::pair<std::string, V>>;

struct RequestSpec {
  Method method = Method::Get;
  std::string url;
  Ordered<ParamValue> params;
  Ordered<std::string> headers;
  Ordered<std::string> form;
  // The JSON body as written (numbers keep their kind), or none. Shared and
  // immutable, so a request copies cheaply.
  std::shared_ptr<const nlohmann::ordered_json> json;
  std::optional<std::string> budget;
  bool idempotent = false;
};

// The request as it stands straight in the manifest's tree.
const decode::Struct<RequestSpec>& decode_shape(decode::Tag<RequestSpec>);
const decode::Enum<Method>& decode_shape(decode::Tag<Method>);

// The request inside a buffered section (the `auth` kinds): `method` also
// takes a single key over an empty map, and a list form that is too long
// reads "... expected 8 elements in sequence".
bool decode_buffered_request(decode::Context& c, const decode::Node& n, RequestSpec& out);

}  // namespace tarvo_ingest::manifest
