#include "ingest/run/page_request.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/body_read.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/pages.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::run {

using Json = nlohmann::ordered_json;
using error::ErrorKind;
using error::IngestError;

namespace {

bool repeatable(const manifest::RequestSpec& spec) { return spec.method == manifest::Method::Get || spec.idempotent; }

IngestError spool_error(int err) {
  return IngestError{ErrorKind::Internal, fmt::format("writing the spool: {}", std::strerror(err))};
}

}  // namespace

std::chrono::milliseconds download_idle_limit(const Fetch& fetch) {
  return std::chrono::seconds(fetch.client.manifest.http.timeout_seconds);
}

boost::asio::awaitable<std::expected<bool, IngestError>> spool_body(http::Reply reply, const Spool& spool,
                                                                    const Fetch& fetch) {
  using Out = std::expected<bool, IngestError>;
  const http::Client& client = fetch.client;
  const std::atomic<bool>& cancel = *client.limits.cancel;
  auto pieces = std::make_shared<decltype(reply.answer.body.pieces)>(std::move(reply.answer.body.pieces));
  auto start = std::chrono::steady_clock::now();
  // The file is written on the blocking pool, a piece at a time, and the
  // cancel flag is read before each piece.
  auto write = [&spool, pieces, &cancel, &client, start]() -> Out {
    // Created exclusively: anything standing at the path, a link included,
    // is refused rather than written through.
    auto file = spool.create();
    if (!file) return std::unexpected(std::move(file.error()));
    client.counters.add_provider(start);
    for (auto& piece : *pieces) {
      if (cancel.load(std::memory_order_relaxed)) return Out(false);
      std::string_view rest = piece;
      while (!rest.empty()) {
        ssize_t n = ::write(file->get(), rest.data(), rest.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(spool_error(errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      client.counters.bytes.fetch_add(piece.size(), std::memory_order_relaxed);
      std::string().swap(piece);
    }
    return Out(true);
  };
  // Named before it is awaited: g++ 12 mishandles a temporary's captures.
  auto written = co_await rt::blocking(client.runtime, std::move(write));
  co_return written;
}

boost::asio::awaitable<std::expected<std::optional<Download>, Stop>> run_page_request(const Fetch& fetch,
                                                                                      const Json& base) {
  using Out = std::expected<std::optional<Download>, Stop>;
  const http::Client& client = fetch.client;
  if (client.limits.cancel->load(std::memory_order_relaxed)) co_return Out(std::nullopt);
  const manifest::RequestSpec& spec = *fetch.pages.request;
  const paginate::Page page{};
  Json context = base;
  context["page"] = page_json(page);
  Json secret_context = with_secrets(context, fetch.job);
  const manifest::PaginatorSpec* paginator = fetch.pages.paginator;
  const auto idle = download_idle_limit(fetch);
  auto build = [&] {
    auto built = client.build(spec, context, secret_context, page, paginator);
    if (built) built->request.idle_timeout = idle;
    return built;
  };
  auto reply = co_await client.send(context, build, spec.budget, false, repeatable(spec));
  if (!reply) co_return Out(std::unexpected(Stop::from(std::move(reply.error()))));
  const auto fetched_at = std::chrono::system_clock::now();
  Spool spool = Spool::make(fetch.job, fetch.stream);
  auto written = co_await spool_body(std::move(*reply), spool, fetch);
  if (!written) co_return Out(std::unexpected(Stop::from(std::move(written.error()))));
  if (!*written) co_return Out(std::nullopt);
  co_return Out(Download{std::move(spool), fetched_at});
}

boost::asio::awaitable<std::expected<Json, Stop>> request_json(const Fetch& fetch, const manifest::RequestSpec& spec,
                                                               const Json& context) {
  using Out = std::expected<Json, Stop>;
  const http::Client& client = fetch.client;
  const paginate::Page page{};
  Json secret_context = with_secrets(context, fetch.job);
  auto build = [&] { return client.build(spec, context, secret_context, page, nullptr); };
  auto reply = co_await client.send(context, build, spec.budget, false, repeatable(spec));
  if (!reply) co_return Out(std::unexpected(Stop::from(std::move(reply.error()))));
  auto json = co_await read_json(std::move(*reply), client);
  if (!json) co_return Out(std::unexpected(Stop::from(std::move(json.error()))));
  co_return Out(std::move(*json));
}

boost::asio::awaitable<void> cancel_job_request(const Fetch& fetch, const manifest::AsyncJobSpec& spec,
                                                const Json& context) {
  if (!spec.cancel) co_return;
  const http::Client& client = fetch.client;
  Json secret_context = with_secrets(context, fetch.job);
  auto built = client.build(*spec.cancel, context, secret_context, paginate::Page{}, nullptr);
  if (!built) co_return;
  // Once, without retries, budgets or error rules, and never for long: the
  // job is being given up anyway.
  built->request.timeout = std::chrono::seconds(30);
  (void)co_await client.dispatch(std::move(*built));
}

}  // namespace tarvo_ingest::run
