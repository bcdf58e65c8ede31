// engine/mcp/web_fetch.hpp: the `fetch_url` tool, which reads one public
// HTTPS page for an AI model.
//
//   auto page = co_await tools::fetch_url(runtime, arguments);
//   // {"url", "finalUrl", "status", "contentType", "truncated", "content"}
//
// The address passes validate_public_https_url (tools.hpp) before anything
// is sent, and so does every redirect target (at most four are followed).
// Each call builds its own public-only client: names resolve to public
// addresses only, every socket it opens is checked again by the connector
// client's address rule, and no proxy is used. The whole exchange has 20
// seconds; at most 256 KiB of the body is read, as it arrives. Calls keep
// nothing and may run at once.
#pragma once
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/mcp/tool_calls.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_ingest::http {
class PublicDnsResolver;
}

namespace tarvo_engine::mcp::tools {

struct FetchSettings {
  // The time the whole exchange may take, redirects and body included.
  std::chrono::milliseconds total{20'000};
  // How names are looked up; none: the system's resolver, public addresses only.
  std::shared_ptr<const tarvo_ingest::http::PublicDnsResolver> resolver;
};

boost::asio::awaitable<ToolOutcome> fetch_url(rt::Runtime& runtime, JsonValue arguments, FetchSettings settings = {});

// Tests: how a fetch whose settings give no resolver looks names up, as the
// fetches of the engine's own tool calls do; none again: the system's.
void resolve_names_for_tests(std::shared_ptr<const tarvo_ingest::http::PublicDnsResolver> resolver);

}  // namespace tarvo_engine::mcp::tools
