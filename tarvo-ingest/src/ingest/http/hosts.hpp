// ingest/http/hosts.hpp: which hosts a connector may talk to.
//
//   files::host_allowed("CDN.example.com", {"*.example.com"});   // true
//   files::may_call(url, manifest.hosts, client.hosts);          // before every request and redirect
//
// Patterns are exact host names or "*." and a domain (any depth of
// subdomain, not the domain itself), matched without regard to ASCII case.
// Both functions are pure and never fail.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_ingest::http {
struct Url;
}

namespace tarvo_ingest::files {

bool host_allowed(std::string_view host, const std::vector<std::string>& patterns);

// True when the host matches a pattern (any scheme), or when the scheme is
// "https" and the host equals one of the exact names rendered for this run.
bool may_call(const http::Url& url, const std::vector<std::string>& patterns, const std::vector<std::string>& exact);

}  // namespace tarvo_ingest::files
