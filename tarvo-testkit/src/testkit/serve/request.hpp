// testkit/serve/request.hpp: the kit's view of one provider request, read
// from what the HTTP layer received, and the answer it gets.
//
//   Request req = read_request(shared, "GET", "/v1/items?limit=2", headers, body);
//   req.query;        // {{"limit", "2"}}, body parameters appended where the sheet asks
//   req.credential;   // the key or token presented, if any
//
// Everything here reads what a connector sent and must hold for any bytes:
// a target, header or body that does not parse gives empty parts, never an
// error.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testkit/calls/call.hpp"

namespace tarvo_testkit::sheet {
struct Auth;
}

namespace tarvo_testkit::serve {

using calls::Pairs;
using Json = std::shared_ptr<const nlohmann::ordered_json>;

class Shared;

struct Request {
  std::string method;
  std::string path;  // "/" when the target has none
  Pairs query;
  Pairs headers;  // names in lower case
  std::optional<std::string> credential;
  Json body;  // never null; JSON null when the body is empty or not JSON
};

struct Answer {
  Json body;
  std::uint16_t status = 200;
  Pairs headers;
  // Sent as JSON lines rather than one JSON value: each element of a list
  // body on a line of its own, any other body as one line.
  bool lines = false;
};

// application/x-www-form-urlencoded: "+" is a space, percent escapes are
// decoded, bytes that are not UTF-8 become U+FFFD; repeats are kept.
Pairs decode_form(std::string_view text);
// The same encoding back, in order.
std::string encode_form(const Pairs& pairs);

// The credential of a request, by the sheet's `auth`: a "Bearer " header,
// the query parameter, the Basic password (given by the caller), then the
// custom header with its schemes.
std::optional<std::string> credential_of(const sheet::Auth& auth, const Pairs& headers, const Pairs& query,
                                         const std::optional<std::string>& basic = std::nullopt);

// A JSON body flattened to parameters: members under dotted names, array
// elements under their parent's name, scalars as JSON writes them, nulls left
// out.
void body_params(const nlohmann::ordered_json& body, Pairs& out);

// HTTP Basic authorization: the first `authorization` header, "Basic " and
// canonical standard base64 of UTF-8 "id:secret"; none when anything is off.
std::optional<std::pair<std::string, std::string>> basic_credentials(const Pairs& headers);
// For a sheet whose auth is basic: the password of a Basic header whose
// user is a key the kit issued (and differs from the password).
std::optional<std::string> basic_password(Shared& shared, const Pairs& headers);

// The request as the kit reads it: method, path, decoded query, headers
// (a value with bytes outside visible ASCII and tab is empty), the body as
// JSON, the credential, and body parameters merged for endpoints that read
// them.
Request read_request(Shared& shared, std::string_view method, std::string_view target,
                     const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

}  // namespace tarvo_testkit::serve
