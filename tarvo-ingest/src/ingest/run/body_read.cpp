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

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// A client without a job's account (tests of single steps) reads without a budget.
std::shared_ptr<memory::JobMemory> account_of(const http::Client& client) {
  return client.memory ? client.memory : memory::JobMemory::create(rt::executor(client.runtime), 1ull << 40);
}

std::uint64_t times8(std::uint64_t n) { return n > (~0ull >> 3) ? ~0ull : 8 * n; }

}  // namespace

ChargedBody::ChargedBody(const http::Client& client) : ChargedBody(account_of(client), client.manifest.display_name) {}

ChargedBody::ChargedBody(std::shared_ptr<memory::JobMemory> account, std::string display_name)
    : account_(std::move(account)), display_name_(std::move(display_name)), reservation_(account_) {}

bool ChargedBody::refuse(std::uint64_t wanted) {
  reservation_.refused(wanted);
  const std::uint64_t limit = account_->limit();
  error = error::IngestError{error::ErrorKind::Capacity,
                             fmt::format("The data needs {} MB, more than this job's memory budget of {} MB.",
                                         div_ceil(wanted, kMiB), limit / kMiB)};
  return false;
}

bool ChargedBody::begin(const http::Answer& head) {
  // An earlier answer to the request (one that was then refused or sent
  // again) gives its memory back.
  reservation_ = memory::Reservation(account_);
  owed_ = 0;
  bytes_ = 0;
  begun_ = true;
  error.reset();
  if (head.content_length) {
    const std::uint64_t wanted = times8(*head.content_length);
    if (div_ceil(wanted, kKiB) > account_->limit() / kKiB) return refuse(wanted);
    if (*head.content_length > kAnswerBound) return too_large();
  }
  return true;
}

bool ChargedBody::too_large() {
  error = error::IngestError{error::ErrorKind::Capacity,
                             fmt::format("{} sent an answer of more than {} MB, more than one answer may hold.",
                                         display_name_, kAnswerBound / kMiB)};
  return false;
}

http::BodySink::Take ChargedBody::take(std::string_view piece) {
  bytes_ += piece.size();
  const std::uint64_t charge = times8(piece.size());
  const std::uint64_t wanted = reservation_.bytes() + owed_ + charge;
  if (div_ceil(wanted, kKiB) > account_->limit() / kKiB) {
    refuse(wanted);
    return Take::Stop;
  }
  if (bytes_ > kAnswerBound) {
    too_large();
    return Take::Stop;
  }
  // Taken at once when free; else owed, and taken by the reader, which may
  // wait for it, once the answer is in.
  if (owed_ == 0 && reservation_.try_grow(charge)) return Take::Keep;
  owed_ += charge;
  return Take::Keep;
}

http::Client::BuildStep charging(http::Client::BuildStep build, ChargedBody& charged) {
  return [build = std::move(build), &charged]() {
    auto built = build();
    if (built) built->request.sink = &charged;
    return built;
  };
}

boost::asio::awaitable<std::expected<std::optional<Body>, error::IngestError>> read_body(
    http::Reply reply, const http::Client& client, const OwnMemory* own, OwnHold hold, bool may_wait,
    ChargedBody* charged, bool keep_document) {
  using Out = std::expected<std::optional<Body>, error::IngestError>;
  const std::atomic<bool>& cancel = *client.limits.cancel;
  auto account = account_of(client);
  memory::Reservation reservation(account);
  std::string buffer;
  auto& pieces = reply.answer.body.pieces;
  if (charged && charged->begun()) {
    // A job cancelled while the answer came does not read it.
    if (cancel.load(std::memory_order_relaxed)) co_return Out(std::unexpected(limits::canceled()));
    // Charged as it arrived: only what was owed is taken now.
    reservation = std::move(charged->reservation());
    if (charged->owed() > 0) {
      auto grown = co_await grow_within(reservation, charged->owed(), account->limit(), cancel, own, &hold, may_wait);
      if (!grown) co_return Out(std::unexpected(std::move(grown.error())));
      if (!*grown) co_return Out(std::nullopt);
    } else {
      hold.track(reservation);
    }
    client.counters.bytes.fetch_add(reply.answer.body.size, std::memory_order_relaxed);
    // One piece (most pages) is the body itself, taken without a copy.
    if (pieces.size() == 1) {
      buffer = std::move(pieces.front());
    } else {
      buffer.reserve(reply.answer.body.size);
      for (auto& piece : pieces) {
        buffer += piece;
        std::string().swap(piece);
      }
    }
    pieces.clear();
  } else {
    buffer.reserve(reply.answer.body.size);
  }
  auto start = std::chrono::steady_clock::now();
  for (auto& piece : pieces) {
    if (piece.empty()) continue;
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
  pieces.clear();
  if (keep_document) {
    const std::uint64_t length = buffer.size();
    auto document = JsonDocument::parse_in_place(buffer);
    if (!document) {
      co_return Out(std::unexpected(error::IngestError{
          error::ErrorKind::Data, fmt::format("{} sent a response that is not JSON.", client.manifest.display_name)}));
    }
    Body body{nullptr, length, std::move(reservation), std::move(hold),
              std::make_shared<const JsonDocument>(std::move(*document))};
    co_return Out(std::move(body));
  }
  auto value = parse_json_text(buffer);
  if (!value) {
    co_return Out(std::unexpected(error::IngestError{
        error::ErrorKind::Data, fmt::format("{} sent a response that is not JSON.", client.manifest.display_name)}));
  }
  Body body{std::make_unique<Json>(std::move(*value)), buffer.size(), std::move(reservation), std::move(hold)};
  co_return Out(std::move(body));
}

boost::asio::awaitable<std::expected<Json, error::IngestError>> read_json(http::Reply reply, const http::Client& client,
                                                                          ChargedBody* charged) {
  using Out = std::expected<Json, error::IngestError>;
  auto body = co_await read_body(std::move(reply), client, nullptr, OwnHold{}, true, charged);
  if (!body) co_return Out(std::unexpected(std::move(body.error())));
  co_return Out(std::move(*(*body)->value));
}

}  // namespace tarvo_ingest::run
