#include "ingest/run/page_request.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/statvfs.h>
#include <unistd.h>

#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/body_read.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/job.hpp"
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
  // Held to what the transport's clock counts in nanoseconds (some 292
  // years): a longer limit never fires, where it wrapped round to one that
  // had passed before the first byte came.
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  const std::uint64_t seconds = fetch.client.manifest.http.timeout_seconds;
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(kLongest)));
}

SpoolWriter::SpoolWriter(const SpoolFile& file, const Fetch& fetch)
    : fd_(file.get()),
      cancel_(*fetch.client.limits.cancel),
      counters_(fetch.client.counters),
      display_name_(fetch.client.manifest.display_name),
      keep_free_(fetch.job.spool_keep_free),
      free_of_(fetch.job.free_bytes) {}

bool SpoolWriter::begin(const http::Answer&) {
  // A new answer to the request starts the file again.
  buffer_.clear();
  written_ = 0;
  fetched_at_ = std::chrono::system_clock::now();
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    error = spool_error(errno);
    return false;
  }
  floor_ = 0;
  if (keep_free_ > 0) {
    // A volume already short of room still takes an answer, but not the
    // last half of what it has: the rows must yet be loaded from the file.
    if (auto free = free_bytes()) floor_ = std::min(keep_free_, *free / 2);
  }
  return true;
}

std::optional<std::uint64_t> SpoolWriter::free_bytes() const {
  if (free_of_) return free_of_(fd_);
  struct statvfs info {};
  if (::fstatvfs(fd_, &info) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize),
                             &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

bool SpoolWriter::room() {
  if (floor_ == 0) return true;
  // A volume that cannot be asked is left to the writes' own failure.
  const auto free = free_bytes();
  if (!free || *free >= floor_) return true;
  constexpr std::uint64_t kMiB = 1 << 20;
  error = IngestError{ErrorKind::Capacity,
                      fmt::format("{} sent an answer larger than the free disk space allows: it was stopped after {} "
                                  "MB, with {} MB of the disk left free.",
                                  display_name_, written_ / kMiB, *free / kMiB)};
  return false;
}

bool SpoolWriter::flush() {
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = spool_error(n < 0 ? errno : EIO);
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  buffer_.clear();
  return room();
}

http::BodySink::Take SpoolWriter::take(std::string_view piece) {
  if (cancel_.load(std::memory_order_relaxed)) {
    error = limits::canceled();
    return Take::Stop;
  }
  // The buffer is made on the first piece, so a download that never starts
  // costs nothing.
  if (buffer_.capacity() < kBuffer) buffer_.reserve(kBuffer);
  if (buffer_.size() + piece.size() > kBuffer && !flush()) return Take::Stop;
  if (piece.size() >= kBuffer) {
    buffer_.assign(piece);
    if (!flush()) return Take::Stop;
  } else {
    buffer_.append(piece);
  }
  counters_.bytes.fetch_add(piece.size(), std::memory_order_relaxed);
  return Take::Taken;
}

std::expected<void, IngestError> SpoolWriter::finish() {
  if (!flush()) return std::unexpected(*error);
  std::string().swap(buffer_);
  return {};
}

boost::asio::awaitable<std::expected<SpoolFile, IngestError>> open_spool(const Fetch& fetch, const Spool& spool) {
  // Created exclusively: anything standing at the path, a link included,
  // is refused rather than written through.
  auto work = [&spool] { return spool.create(); };
  auto made = co_await rt::blocking(fetch.client.runtime, std::move(work));
  co_return made;
}

boost::asio::awaitable<std::expected<std::optional<std::chrono::system_clock::time_point>, IngestError>> send_to_spool(
    const Fetch& fetch, const Json& context, http::Client::BuildStep build, std::optional<std::string> budget,
    bool resend, const SpoolFile& file) {
  using Out = std::expected<std::optional<std::chrono::system_clock::time_point>, IngestError>;
  const http::Client& client = fetch.client;
  SpoolWriter writer(file, fetch);
  const auto idle = download_idle_limit(fetch);
  http::Client::BuildStep to_file = [&build, &writer, idle]() {
    auto built = build();
    if (built) {
      built->request.idle_timeout = idle;
      built->request.sink = &writer;
    }
    return built;
  };
  auto reply = co_await client.send(context, std::move(to_file), std::move(budget), true, resend);
  if (!reply) {
    if (reply.error().kind == ErrorKind::Canceled) co_return Out(std::nullopt);
    co_return Out(std::unexpected(std::move(reply.error())));
  }
  // The last of the buffer goes out on the blocking pool.
  auto last = [&writer] { return writer.finish(); };
  auto flushed = co_await rt::blocking(client.runtime, std::move(last));
  if (!flushed) co_return Out(std::unexpected(std::move(flushed.error())));
  if (client.limits.cancel->load(std::memory_order_relaxed)) co_return Out(std::nullopt);
  co_return Out(writer.fetched_at());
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
  auto build = [&] { return client.build(spec, context, secret_context, page, paginator); };
  // The file is there before the answer, so its body goes to disk as it comes.
  Spool spool = Spool::make(fetch.job, fetch.stream);
  auto file = co_await open_spool(fetch, spool);
  if (!file) co_return Out(std::unexpected(Stop::from(std::move(file.error()))));
  auto got = co_await send_to_spool(fetch, context, build, spec.budget, repeatable(spec), *file);
  if (!got) co_return Out(std::unexpected(Stop::from(std::move(got.error()))));
  if (!*got) co_return Out(std::nullopt);
  co_return Out(Download{std::move(spool), **got});
}

boost::asio::awaitable<std::expected<Json, Stop>> request_json(const Fetch& fetch, const manifest::RequestSpec& spec,
                                                               const Json& context) {
  using Out = std::expected<Json, Stop>;
  const http::Client& client = fetch.client;
  const paginate::Page page{};
  Json secret_context = with_secrets(context, fetch.job);
  auto build = [&] { return client.build(spec, context, secret_context, page, nullptr); };
  ChargedBody charged(client);
  auto reply = co_await client.send(context, charging(build, charged), spec.budget, false, repeatable(spec));
  if (!reply) co_return Out(std::unexpected(Stop::from(std::move(reply.error()))));
  auto json = co_await read_json(std::move(*reply), client, &charged);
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
