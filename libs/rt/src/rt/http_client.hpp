// rt/http_client.hpp: a small blocking HTTP/1.1 client for a Unix socket,
// for tests and tools. One request per call, sent with "Connection: close".
//
//   auto r = rt::http::request_unix("/tmp/engine.sock", "GET", "/v1/status");
//   if (r) fmt::print("{} {}\n", r->status, r->body);
//
// The target is sent as given (no dot-segment clean-up). HEAD answers carry
// headers only. A request gives up after two minutes. Response headers are
// kept in the order received; Response::headers holds those of the final
// answer only (not of a "100 Continue").
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"
#include "rt/http_server.hpp"

namespace rt::http {

// Fails ("GET /v1/status over /tmp/x.sock" over the reason) when the socket
// cannot be reached or the answer cannot be read; any HTTP status is a
// success here.
std::expected<Response, errs::Error> request_unix(const std::filesystem::path& socket, std::string_view method,
                                                  std::string_view target, std::string body = {},
                                                  std::vector<Header> headers = {});

}  // namespace rt::http
