// ingest/run/body_read.hpp: a provider's JSON answer read under the job's memory
// budget, for the pages, lookups and single requests of a run.
//
//   run::ChargedBody charged(client);
//   auto reply = co_await client.send(context, run::charging(build, charged), budget, false, resend);
//   auto body = co_await run::read_body(std::move(*reply), client, &own, OwnHold(&own), true, &charged);
//   if (!body) co_return body.error();   // "Shop sent a response that is not JSON.", capacity, "Canceled."
//   use(body->value);                    // body->memory holds 8 bytes per byte until it goes
//
// Each piece of the body is charged to the job's memory account (8 bytes per
// byte) as it arrives, before it is kept (ChargedBody, the request's body
// sink), so an answer too large for the budget is refused while it comes,
// never after it came whole; the pieces are parsed once, at the end. A wait for memory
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
#include "ingest/http/client.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/read_memory.hpp"

namespace tarvo_ingest::run {

class JsonDocument;

struct Body {
  // The parsed answer, behind a pointer so that this header needs only the
  // JSON library's declarations. None when the parsed document was kept.
  std::unique_ptr<nlohmann::ordered_json> value;
  std::uint64_t bytes = 0;
  memory::Reservation memory;
  OwnHold hold;
  // The answer as parsed, not built as a JSON value, when asked for.
  std::shared_ptr<const JsonDocument> document{};
};

// The most bytes one JSON answer may have, whatever the job's budget.
inline constexpr std::uint64_t kAnswerBound = 256ull << 20;

// A JSON answer's body charged to the job's memory as it arrives, on the
// transport's thread: each piece takes 8 bytes per byte from the job's
// account at once when they are free. A body that passes the job's budget
// (or kAnswerBound) stops the transfer with the budget's sentence, and a
// declared length that would pass it is refused before any byte. When the
// job's other work holds the memory, the piece is kept and its charge owed,
// to be taken (waiting, cancellably) by read_body once the answer is in.
class ChargedBody final : public http::BodySink {
 public:
  explicit ChargedBody(const http::Client& client);
  ChargedBody(std::shared_ptr<memory::JobMemory> account, std::string display_name);
  bool begin(const http::Answer& head) override;
  Take take(std::string_view piece) override;

  bool begun() const { return begun_; }
  memory::Reservation& reservation() { return reservation_; }
  std::uint64_t owed() const { return owed_; }

 private:
  bool refuse(std::uint64_t wanted);
  bool too_large();

  std::shared_ptr<memory::JobMemory> account_;
  std::string display_name_;
  memory::Reservation reservation_;
  std::uint64_t owed_ = 0;
  std::uint64_t bytes_ = 0;
  bool begun_ = false;
};

// `build` with the request's body sent to `charged`.
http::Client::BuildStep charging(http::Client::BuildStep build, ChargedBody& charged);

// `may_wait` false: a body whose memory is not free at once gives none
// (first pages read ahead leave the page to be read in its turn).
// `keep_document`: the body is given as its parsed document, for a reader
// that takes what it needs out of it without a copy of the whole answer.
boost::asio::awaitable<std::expected<std::optional<Body>, error::IngestError>> read_body(
    http::Reply reply, const http::Client& client, const OwnMemory* own, OwnHold hold, bool may_wait = true,
    ChargedBody* charged = nullptr, bool keep_document = false);

// The whole body as JSON, memory given back once parsed: for single
// requests whose answer is needed as a whole.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, error::IngestError>> read_json(
    http::Reply reply, const http::Client& client, ChargedBody* charged = nullptr);

}  // namespace tarvo_ingest::run
