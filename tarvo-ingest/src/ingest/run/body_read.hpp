// ingest/run/body_read.hpp: a provider's JSON answer read under the job's memory
// budget, for the pages, lookups and single requests of a run.
//
//   auto body = co_await run::read_body(std::move(reply), client, cancel, &own, &hold);
//   if (!body) co_return body.error();   // "Shop sent a response that is not JSON.", capacity, "Canceled."
//   use(body->value);                    // body->memory holds 8 bytes per byte until it goes
//
// Each piece of the body is charged to the job's memory account (8 bytes per
// byte) before it is kept, so an answer too large for the budget is refused
// piece by piece; the pieces are parsed once, at the end. A wait for memory
// ends when the job is cancelled and never waits for what the read holds
// itself (read_memory.hpp).
//
// Threads: one call runs on its caller's task.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/read_memory.hpp"

namespace tarvo_ingest::http {
struct Client;
struct Reply;
}  // namespace tarvo_ingest::http

namespace tarvo_ingest::run {

struct Body {
  // The parsed answer, behind a pointer so that this header needs only the
  // JSON library's declarations.
  std::unique_ptr<nlohmann::ordered_json> value;
  std::uint64_t bytes = 0;
  memory::Reservation memory;
  OwnHold hold;
};

// `may_wait` false: a body whose memory is not free at once gives none
// (first pages read ahead leave the page to be read in its turn).
boost::asio::awaitable<std::expected<std::optional<Body>, error::IngestError>> read_body(
    http::Reply reply, const http::Client& client, const OwnMemory* own, OwnHold hold, bool may_wait = true);

// The whole body as JSON, memory given back once parsed: for single
// requests whose answer is needed as a whole.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, error::IngestError>> read_json(http::Reply reply,
                                                                                            const http::Client& client);

}  // namespace tarvo_ingest::run
