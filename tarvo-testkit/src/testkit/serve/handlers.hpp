// testkit/serve/handlers.hpp: the provider requests the kit answers before
// the endpoint checks: the client-credentials token endpoint and the
// downloads of generated files.
//
//   if (auto r = client_token(shared, req, raw_body)) return *r;   // not its own: none
//   if (auto r = bulk_file(shared, req)) return *r;
//
// Each handler decides from the sheet and the request whether the request is
// its own; one that is answers it whole. A file download that carries any
// credential is a violation: providers hand out files at addresses that
// need none, and a connector that sends its key along leaks it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/http_server.hpp"
#include "testkit/serve/request.hpp"

namespace tarvo_testkit::serve {

class Shared;

// The client-credentials grant at the sheet's token path: a pair the kit
// issued trades for a token that is accepted as a provider key.
std::optional<rt::http::Response> client_token(Shared& shared, const Request& request, std::string_view raw_body);
// The OpenID Connect sign-in of the sheet's `auth.oidc_signin`: its
// authorize page, sign-in form and token endpoint; none for other paths.
std::optional<rt::http::Response> oidc_sign_in(Shared& shared, const Request& request, std::string_view raw_body);
// The JWT-bearer grant of the sheet's `auth.service_account`: an assertion
// signed by an issued account's key trades for a token accepted as a key.
std::optional<rt::http::Response> service_account_token(Shared& shared, const Request& request,
                                                        std::string_view raw_body);
std::optional<rt::http::Response> bulk_file(Shared& shared, const Request& request);
std::optional<rt::http::Response> report_file(Shared& shared, const Request& request);
std::optional<rt::http::Response> export_file(Shared& shared, const Request& request);

// A download answer: its bytes with the content type, a status outside 100
// to 999 sent as 500.
rt::http::Response file_response(unsigned status, std::string body, std::string_view content_type);

}  // namespace tarvo_testkit::serve
