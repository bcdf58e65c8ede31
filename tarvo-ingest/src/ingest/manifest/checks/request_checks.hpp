// ingest/manifest/checks/request_checks.hpp: the checks of every HTTP request a
// manifest describes, of its host list, and of the three kinds of source (an
// HTTP source, a source read in place from a warehouse, a database source).
//
//   auto found = checks::check_requests(manifest);
//   // {"streams.orders.request.url: host evil.example is not in hosts"}
//   auto more = checks::check_hosts_and_kinds(manifest);
//   // {"hosts: at least one host", "streams: at least one stream"}
//
// The host list is what keeps a connector's HTTP client from calling
// anywhere else, so every absolute URL written in a request is held against
// it before the connector is taken. A URL whose host is a template is left
// to the run (the host is known only once the setup is filled in).
//
// Each function gives its problem lines in the manifest's own order; the
// validation frame calls them at their places. Pure; safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/manifest/manifest.hpp"

namespace tarvo_ingest::manifest::checks {

// One described request and the key path it stands at.
struct RequestAt {
  std::string path;  // "streams.orders.request"
  const RequestSpec* request = nullptr;
};

// Every request the manifest describes, in the order the checks walk them:
// the connection check, the `oauth2` account request, per stream its
// request, seed, lookup and parent requests, per verification check its
// request and its metrics' own, per options list its request and its
// parent's. The pointers point into `manifest`.
std::vector<RequestAt> request_list(const Manifest& manifest);

// Whether `host` is one the patterns allow: equal to a pattern, or ending in
// ".<suffix>" for a pattern "*.<suffix>" (never the bare suffix), both
// compared without regard to ASCII case; a trailing dot is part of the name,
// as it is where the run holds a request to the hosts. An empty pattern
// matches only an empty host.
bool host_allowed(std::string_view host, const std::vector<std::string>& patterns);

// The host of an absolute URL as the host check reads it (as written, after
// any user information, before the port), or none for a URL that is left
// unchecked: one that does not start with "http" (a path, a template) or
// whose authority is templated.
std::optional<std::string> checked_host(std::string_view url);

// Adds "<path>.url: host <host> is not in hosts" when `url` is absolute and
// its host is not allowed by `hosts`, or when the HTTP client would refuse
// the URL or call another host than the one written (url/url.hpp).
void check_url_host(std::string_view path, std::string_view url, const std::vector<std::string>& hosts,
                    std::vector<std::string>& problems);

// Method, body, budget and URL host of every request of request_list.
std::vector<std::string> check_requests(const Manifest& manifest);

// The host list, the rules of a source read in place and of a database
// source, and that every other stream has a request.
std::vector<std::string> check_hosts_and_kinds(const Manifest& manifest);

}  // namespace tarvo_ingest::manifest::checks
