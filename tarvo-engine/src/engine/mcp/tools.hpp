// engine/mcp/tools.hpp: the address rules of the `fetch_url` tool, which lets an AI
// tool read public web pages.
//
//   auto url = validate_public_https_url(" https://docs.example.com/api ");
//   if (!url) return tool_error(message(url.error()));   // "Only https:// URLs are allowed."
//   client.get(url->url);                       // each redirect: fetch_redirect_policy
//
// Both are pure functions of their text: nothing is looked up, host names
// are not resolved. The error texts are written for the AI tool and are
// handed on unchanged.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "errs/failure.hpp"

namespace tarvo_engine::mcp::tools {

// Why an address may not be fetched; message(e) is the sentence for the AI tool.
enum class RefusalKind {
  InvalidUrl,        // "Invalid URL: {}"
  NotHttps,          // "Only https:// URLs are allowed."
  NoHost,            // "URL must include a host."
  PrivateHost,       // "Refusing private/local host: {}"
  PrivateAddress,    // "Refusing private/local IP address: {}"
  TooManyRedirects,  // "Too many redirects."
};
using Refusal = errs::Failure<RefusalKind>;

// A URL that may be fetched, in its serialised form.
struct PublicUrl {
  std::string url;   // the whole URL as the client should request it
  std::string host;  // lower case; an IPv6 address keeps its brackets

  bool operator==(const PublicUrl&) const = default;
};

// Trims the text, parses it and checks, in this order, that it parses
// ("Invalid URL: {}"), that its scheme is https ("Only https:// URLs are
// allowed."), that it has a host ("URL must include a host."), that the host
// is no local name ("Refusing private/local host: {}") and no private,
// loopback, link-local, multicast or broadcast address literal ("Refusing
// private/local IP address: {}").
std::expected<PublicUrl, Refusal> validate_public_https_url(std::string_view text);

// The rule for one redirect answer: `target` is where it points, `visited`
// the URLs requested so far in this fetch, the first request included (so
// its size is the number of this redirect). Following succeeds; a stop
// gives its text: "Too many redirects." from the fifth redirect on, else
// the refusal of validate_public_https_url for the target.
std::expected<void, Refusal> fetch_redirect_policy(std::string_view target, std::span<const std::string> visited);

}  // namespace tarvo_engine::mcp::tools
