// ingest/run/ask_again.hpp: a read's request asked again where it stands
// after a passing failure on the provider's side.
//
//   ChargedBody charged(client);
//   auto reply = co_await run::send_asking_again(fetch, context, charging(build, charged), spec, later);
//   if (!reply) fail(reply.error());   // the last answer's error, or "Canceled."
//
// A request sent once the read has something to lose (a page after the
// first, a record's further page) that fails with a server error, a
// time-out or a transient failure is sent again after 1 and then 2 seconds
// on the client's wait clock: failing the stream there would make the
// sync's retry read every page before it once more. A first page is not
// asked again (nothing is lost by failing it), nor a request that may not
// be sent twice (neither GET nor idempotent), nor an ask-later error (it
// waits for the next sync), nor a lookup's request (its failure ends the
// lookup). A throttle is not this rule's: the client waits it out by the
// provider's Retry-After before it answers.
//
// Threads: one call runs on its caller's task; its waits end when the job
// is cancelled.
#pragma once
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/http/client.hpp"

namespace tarvo_ingest::manifest {
struct RequestSpec;
}

namespace tarvo_ingest::run {

struct Fetch;

// How many more times such a request is sent.
inline constexpr std::uint32_t kAskAgain = 2;

// `later`: the read already holds what failing it would lose (see above).
boost::asio::awaitable<http::Expected<http::Reply>> send_asking_again(const Fetch& fetch,
                                                                      const nlohmann::ordered_json& context,
                                                                      http::Client::BuildStep build,
                                                                      const manifest::RequestSpec& spec, bool later);

}  // namespace tarvo_ingest::run
