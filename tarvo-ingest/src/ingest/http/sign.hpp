// ingest/http/sign.hpp: requests signed by the sign-in service.
//
//   auto signed_request = co_await http::sign(credentials, "Example", std::move(request));
//   // signed_request->header("Authorization"): the service's signature
//
// The service gets the method, the address without its query, the query's
// and a form body's pairs (sorted; a body pair wins over a query pair) and
// the held access token and token secret, and answers {"authorization": …}.
#pragma once
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/transport.hpp"

namespace tarvo_ingest::http {
class TokenHolder;
}

namespace tarvo_ingest::http {

// A service name fit for the sign route's path: lowercase letters, digits, "_".
bool service_name_ok(std::string_view service);

boost::asio::awaitable<std::expected<Request, error::IngestError>> sign(const TokenHolder* credentials,
                                                                        std::string_view display_name, Request request);

}  // namespace tarvo_ingest::http
