// ingest/run/report_job.cpp: the start, polls, cancel and download of a
// provider's report job.
#include "ingest/run/report_job.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/jobfiles/conversion.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/body_read.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/job.hpp"
#include "ingest/template/templates.hpp"
#include "jinja/value.hpp"
#include "rt/asio.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::run {

namespace asio = boost::asio;
using error::ErrorKind;
using error::IngestError;

namespace {

using Json = nlohmann::ordered_json;

Stop stop_of(IngestError e) { return Stop::from(std::move(e)); }

Json secret_context(const JobFetch& f, const Json& context) {
  return with_secrets(context, secret_values(*f.job.manifest, *f.job.config, *f.job.secrets));
}

bool resend(const manifest::RequestSpec& spec) { return spec.method == manifest::Method::Get || spec.idempotent; }

// Sends a request of the job and reads its answer as JSON under the job's
// memory budget.
asio::awaitable<Step<Json>> request_json(const JobFetch& f, const manifest::RequestSpec& spec, const Json& context) {
  const Json with = secret_context(f, context);
  http::Client::BuildStep build = [&f, &spec, &with] {
    return f.client.build(spec, with, with, paginate::Page{}, nullptr);
  };
  auto sent = co_await f.client.send(context, std::move(build), spec.budget, false, resend(spec));
  if (!sent) co_return std::unexpected(stop_of(std::move(sent.error())));
  auto parsed = co_await read_json(std::move(*sent), f.client);
  if (!parsed) co_return std::unexpected(stop_of(std::move(parsed.error())));
  co_return std::move(*parsed);
}

// Asks the provider to cancel the job: once, at most 30 seconds, whatever
// comes back ignored.
asio::awaitable<void> cancel_job_request(const JobFetch& f, const manifest::AsyncJobSpec& spec, const Json& context) {
  if (!spec.cancel) co_return;
  const Json with = secret_context(f, context);
  auto built = f.client.build(*spec.cancel, with, with, paginate::Page{}, nullptr);
  if (!built) co_return;
  built->request.timeout = std::chrono::seconds(30);
  auto sent = co_await f.client.dispatch(std::move(*built));
  (void)sent;
}

asio::awaitable<bool> slept(std::shared_ptr<limits::Clock> clock, std::chrono::seconds d) {
  co_await clock->sleep(d);
  co_return true;
}

// Waits `seconds` on the settings' clock; false when the run was canceled.
asio::awaitable<bool> wait(const JobFetch& f, std::uint64_t seconds) {
  auto work = slept(f.client.wait_clock(), std::chrono::seconds(seconds));
  auto waited = co_await limits::cancellable(*f.job.stop, std::move(work));
  co_return waited.has_value() && !f.job.stopped();
}

std::int64_t elapsed_seconds(const JobFetch& f, std::int64_t since_ms) {
  return (f.client.wait_clock()->now_ms() - since_ms) / 1000;
}

IngestError too_long(const JobFetch& f, const manifest::AsyncJobSpec& spec) {
  return IngestError{ErrorKind::Timeout, fmt::format("{}'s job didn't finish in {} minutes.",
                                                     f.job.manifest->display_name, spec.max_wait_seconds / 60)};
}

// Writes the answer body into the spool file.
std::expected<void, IngestError> write_body(const Spool& spool, const http::Body& body) {
  auto file = spool.create();
  if (!file) return std::unexpected(std::move(file.error()));
  for (const std::string& piece : body.pieces) {
    std::size_t done = 0;
    while (done < piece.size()) {
      ssize_t n = ::write(file->get(), piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return std::unexpected(
            IngestError{ErrorKind::Internal, fmt::format("writing the spool: {}", std::strerror(errno))});
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return {};
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> job_waits(const manifest::AsyncJobSpec& spec) {
  const std::uint64_t longest = std::max<std::uint64_t>(spec.poll_max_seconds, 1);
  const std::uint64_t first = std::max<std::uint64_t>(std::min(spec.poll_first_seconds, longest), 1);
  return {first, longest};
}

asio::awaitable<Step<std::optional<Download>>> run_job_stream(const JobFetch& f, const manifest::AsyncJobSpec& spec,
                                                              const Json& context_in) {
  using Out = Step<std::optional<Download>>;
  const std::string& name = f.job.manifest->display_name;
  Json context = context_in;
  auto canceled = [&](const Stop& s) { return s.is_canceled(); };

  auto started = co_await request_json(f, spec.start, context);
  if (!started) {
    if (canceled(started.error())) co_return std::optional<Download>();
    co_return std::unexpected(std::move(started.error()));
  }
  context["response"] = std::move(*started);
  auto [first, longest] = job_waits(spec);
  std::uint64_t current = first;
  const std::int64_t start_ms = f.client.wait_clock()->now_ms();

  if (spec.poll && spec.id) {
    auto id = template_::render_text(f.templates, *spec.id, jinja::Value::from_json(context));
    if (!id) co_return std::unexpected(stop_of(std::move(id.error())));
    std::string job_id(text::trim_unicode(*id));
    if (job_id.empty()) {
      co_return std::unexpected(stop_of(IngestError{ErrorKind::Data, fmt::format("{} started no job.", name)}));
    }
    context["job"] = Json{{"id", job_id}};
    for (;;) {
      if (!co_await wait(f, current)) {
        co_await cancel_job_request(f, spec, context);
        co_return std::optional<Download>();
      }
      auto polled = co_await request_json(f, *spec.poll, context);
      if (!polled) {
        if (canceled(polled.error())) {
          co_await cancel_job_request(f, spec, context);
          co_return std::optional<Download>();
        }
        co_return std::unexpected(std::move(polled.error()));
      }
      context["response"] = std::move(*polled);
      const jinja::Value ctx = jinja::Value::from_json(context);
      if (spec.failed_when) {
        auto failed = template_::evaluate_expression(f.templates, *spec.failed_when, ctx);
        if (!failed) co_return std::unexpected(stop_of(std::move(failed.error())));
        if (*failed) {
          auto message = template_::render_text(f.templates, spec.failed_message.value_or(""), ctx);
          if (!message) co_return std::unexpected(stop_of(std::move(message.error())));
          co_return std::unexpected(stop_of(IngestError{ErrorKind::Server, std::move(*message)}));
        }
      }
      if (spec.done_when) {
        auto done = template_::evaluate_expression(f.templates, *spec.done_when, ctx);
        if (!done) co_return std::unexpected(stop_of(std::move(done.error())));
        if (*done) break;
      }
      if (elapsed_seconds(f, start_ms) >= static_cast<std::int64_t>(spec.max_wait_seconds)) {
        co_await cancel_job_request(f, spec, context);
        co_return std::unexpected(stop_of(too_long(f, spec)));
      }
      current = std::min(current * 2, longest);
    }
  }

  auto url = template_::render_text(f.templates, spec.url, jinja::Value::from_json(context));
  if (!url) co_return std::unexpected(stop_of(std::move(url.error())));
  auto fetched_at = std::chrono::system_clock::now();
  Spool spool = Spool::make(f.job, f.stream);
  const std::string address(text::trim_unicode(*url));
  if (address.empty()) {
    // The job has no rows: an empty file.
    auto work = [&spool] { return write_body(spool, http::Body{}); };
    auto written = co_await rt::blocking(*f.job.runtime, std::move(work));
    if (!written) co_return std::unexpected(stop_of(std::move(written.error())));
  } else {
    for (;;) {
      auto request = f.client.file_request(address);
      if (!request) co_return std::unexpected(stop_of(std::move(request.error())));
      http::Client::BuildStep build = [built = std::move(*request)]() -> http::Expected<http::Built> { return built; };
      auto sent = co_await f.client.send(context, std::move(build), std::nullopt, true, true);
      if (!sent) {
        if (sent.error().kind == ErrorKind::Canceled) co_return std::optional<Download>();
        const bool not_yet = sent.error().status == std::optional<std::uint16_t>(404) && !spec.poll;
        if (!not_yet) co_return std::unexpected(stop_of(std::move(sent.error())));
        if (elapsed_seconds(f, start_ms) >= static_cast<std::int64_t>(spec.max_wait_seconds)) {
          co_return std::unexpected(stop_of(too_long(f, spec)));
        }
        if (!co_await wait(f, current)) co_return std::optional<Download>();
        current = std::min(current * 2, longest);
        continue;
      }
      if (f.job.stopped()) co_return std::optional<Download>();
      fetched_at = std::chrono::system_clock::now();
      auto work = [&spool, &sent] { return write_body(spool, sent->answer.body); };
      auto written = co_await rt::blocking(*f.job.runtime, std::move(work));
      if (!written) co_return std::unexpected(stop_of(std::move(written.error())));
      break;
    }
  }
  if (spec.file) {
    auto work = [&spool, &spec, &name] { return jobfile::to_ndjson(spool.path(), *spec.file, name); };
    auto converted = co_await rt::blocking(*f.job.runtime, std::move(work));
    if (!converted) co_return std::unexpected(stop_of(std::move(converted.error())));
  }
  co_return Out(std::optional<Download>(Download{std::move(spool), fetched_at}));
}

}  // namespace tarvo_ingest::run
