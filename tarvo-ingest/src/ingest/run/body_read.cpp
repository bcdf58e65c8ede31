#include "ingest/run/body_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/json_body.hpp"
#include "ingest/manifest/manifest.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::run {

using Json = nlohmann::ordered_json;

boost::asio::awaitable<std::expected<std::optional<Body>, error::IngestError>> read_body(http::Reply reply,
                                                                                         const http::Client& client,
                                                                                         const OwnMemory* own,
                                                                                         OwnHold hold, bool may_wait) {
  using Out = std::expected<std::optional<Body>, error::IngestError>;
  const std::atomic<bool>& cancel = *client.limits.cancel;
  // A client without a job's account (tests of single steps) reads without a budget.
  auto account = client.memory ? client.memory : memory::JobMemory::create(rt::executor(client.runtime), 1ull << 40);
  memory::Reservation reservation(account);
  std::string buffer;
  buffer.reserve(reply.answer.body.size);
  auto start = std::chrono::steady_clock::now();
  for (auto& piece : reply.answer.body.pieces) {
    client.counters.add_provider(start);
    auto grown = co_await grow_within(reservation, 8 * static_cast<std::uint64_t>(piece.size()), account->limit(),
                                      cancel, own, &hold, may_wait);
    if (!grown) co_return Out(std::unexpected(std::move(grown.error())));
    if (!*grown) co_return Out(std::nullopt);
    client.counters.bytes.fetch_add(piece.size(), std::memory_order_relaxed);
    buffer += piece;
    piece.clear();
    start = std::chrono::steady_clock::now();
  }
  reply.answer.body.pieces.clear();
  auto value = parse_json_text(buffer);
  if (!value) {
    co_return Out(std::unexpected(error::IngestError{
        error::ErrorKind::Data, fmt::format("{} sent a response that is not JSON.", client.manifest.display_name)}));
  }
  Body body{std::make_unique<Json>(std::move(*value)), buffer.size(), std::move(reservation), std::move(hold)};
  co_return Out(std::move(body));
}

boost::asio::awaitable<std::expected<Json, error::IngestError>> read_json(http::Reply reply,
                                                                          const http::Client& client) {
  using Out = std::expected<Json, error::IngestError>;
  auto body = co_await read_body(std::move(reply), client, nullptr, OwnHold{});
  if (!body) co_return Out(std::unexpected(std::move(body.error())));
  co_return Out(std::move(*(*body)->value));
}

}  // namespace tarvo_ingest::run
