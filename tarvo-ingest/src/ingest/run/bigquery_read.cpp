// ingest/run/bigquery_read.cpp: the BigQuery stream's rendering, token, query
// and hand-over.
#include "ingest/run/bigquery_read.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/bigquery/sql.hpp"
#include "ingest/http/address.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/credentials.hpp"
#include "ingest/http/hosts.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/manifest/columns/program.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/sink.hpp"
#include "ingest/run/slice.hpp"
#include "ingest/template/templates.hpp"
#include "jinja/value.hpp"
#include "rt/asio.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::run {

namespace asio = boost::asio;
using error::ErrorKind;
using error::IngestError;
using namespace std::chrono_literals;

namespace {

// A budget's turn: waits until the budget's windows have room, counts the
// request there, then takes the budget's and the engine's in-flight permits.
asio::awaitable<bigquery::Expected<std::vector<limits::Permit>>> take_turn(const http::Client& client,
                                                                           const http::Budget& b) {
  auto& limiter = *client.limits.limiter;
  auto clock = client.wait_clock();
  const std::atomic<bool>& cancel = *client.limits.cancel;
  const std::int64_t started = clock->now_ms();
  std::vector<limits::Permit> permits;
  auto state = limiter.state(b.key, b.rules, client.limits.store);
  std::shared_ptr<limits::Permits> concurrency;
  {
    std::lock_guard l(state->mutex);
    concurrency = state->state.concurrency;
  }
  auto acquire = [&](std::shared_ptr<limits::Permits> permits_of) -> asio::awaitable<bigquery::Expected<void>> {
    if (!permits_of->try_acquire()) {
      client.limits.note_wait(b.label, limits::Wait::in_flight());
      auto got = co_await limits::cancellable(cancel, permits_of->acquire());
      client.limits.note_wait(b.label, std::nullopt);
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (!*got) co_return std::unexpected(IngestError{ErrorKind::Internal, "a budget's concurrency closed"});
    }
    co_return bigquery::Expected<void>{};
  };
  if (concurrency) {
    auto ok = co_await acquire(concurrency);
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    permits.emplace_back(concurrency);
  }
  std::optional<std::uint32_t> left;
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) co_return std::unexpected(limits::canceled());
    std::unique_lock l(state->mutex);
    const std::int64_t now = clock->now_ms();
    state->state.prune(now);
    if (auto next = state->state.next_free(now)) {
      l.unlock();
      client.limits.note_wait(b.label, limits::Wait::until_time(limits::TimePoint(std::chrono::milliseconds(*next))));
      co_await clock->sleep(std::chrono::milliseconds(std::clamp<std::int64_t>(*next - now, 1, 500)));
      continue;
    }
    left = state->state.record(now);
    if (state->state.rules.lasting()) limiter.save(b.key, state, l, client.limits.store);
    break;
  }
  client.limits.note_wait(b.label, std::nullopt);
  auto engine = limiter.in_flight();
  auto ok = co_await acquire(engine);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  permits.emplace_back(engine);
  client.limits.count(b.label, {.left = left, .waited = std::chrono::milliseconds(clock->now_ms() - started)});
  co_return permits;
}

}  // namespace

bigquery::Gate request_gate(const http::Client& client, const Json& context) {
  return [&client, context](const http::Url& url) -> asio::awaitable<bigquery::Expected<bigquery::Pass>> {
    if (!files::may_call(url, client.manifest.hosts, client.hosts)) {
      co_return std::unexpected(IngestError{
          ErrorKind::Config, fmt::format("The connector tried to call {}, which is not in its hosts.", url.host)});
    }
    http::Url sent = url;
    if (client.override_base) {
      sent.scheme = client.override_base->scheme;
      sent.host = client.override_base->host;
      sent.port = client.override_base->port;
    } else {
      if (url.scheme != "https") {
        co_return std::unexpected(IngestError{
            ErrorKind::Config,
            fmt::format("The connector tried to call {} over plain http, which is not allowed.", url.host)});
      }
      if (auto ok = http::check_ip_literal(url); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    auto budget = client.budget(client.manifest.http.budget, context);
    if (!budget) co_return std::unexpected(std::move(budget.error()));
    auto permits = co_await take_turn(client, *budget);
    if (!permits) co_return std::unexpected(std::move(permits.error()));
    co_return bigquery::Pass{.url = sent.text(), .permits = std::move(*permits)};
  };
}

asio::awaitable<Step<ReadCount>> read_bigquery(const BigQueryFetch& fetch, const manifest::BigQueryQuerySpec& spec,
                                               const Json& context, Sink& sink, SinkTarget& target) {
  const Job& job = fetch.job;
  const jinja::Value ctx = jinja::Value::from_json(context);
  auto fail = [](IngestError e) { return std::unexpected(Stop::from(std::move(e))); };

  auto project = template_::render_text(fetch.templates, spec.project, ctx);
  if (!project) co_return fail(std::move(project.error()));
  const std::string project_id(text::trim_unicode(*project));
  if (project_id.empty()) co_return fail(IngestError{ErrorKind::Config, "BigQuery project_id is empty."});
  auto sql = bigquery::bind_sql(fetch.templates, spec.sql, context);
  if (!sql) co_return fail(std::move(sql.error()));
  std::optional<std::string> location;
  if (spec.location) {
    auto l = template_::render_text(fetch.templates, *spec.location, ctx);
    if (!l) co_return fail(std::move(l.error()));
    if (!text::trim_unicode(*l).empty()) location = std::move(*l);
  }

  const auto& creds = fetch.client.credentials;
  if (!creds) co_return fail(IngestError{ErrorKind::Auth, "BigQuery stream requires gcp_service_account auth."});
  auto fresh = co_await creds->fresh(std::nullopt);
  if (!fresh) co_return fail(std::move(fresh.error()));

  auto base = http::parse_url(fetch.base);
  if (!base) co_return fail(IngestError{ErrorKind::Internal, fmt::format("BigQuery URL: {} is not a URL", fetch.base)});

  bigquery::Query query{.transport = job.transport ? job.transport : fetch.client.transport,
                        .base = std::move(*base),
                        .token = creds->access_token(),
                        .project = project_id,
                        .sql = std::move(*sql),
                        .location = std::move(location),
                        .missing_table_ok = spec.missing_table_ok,
                        .gate = request_gate(fetch.client, context),
                        .clock = fetch.client.wait_clock(),
                        .cancel = job.stop.get(),
                        // The connector's error rules give the sentence, and
                        // say which refusals are throttling to wait out.
                        .refusals =
                            [&client = fetch.client](const http::Answer& answer) {
                              auto r = client.refused(answer.status, text::utf8_lossy(answer.body.text()),
                                                      http::answer_headers(answer.headers), std::nullopt);
                              if (!r.ruled) return bigquery::Refused{std::nullopt, r.wait};
                              return bigquery::Refused{std::move(r.error), r.wait};
                            },
                        .max_wait_seconds = fetch.client.manifest.errors.max_wait_seconds.value_or(300)};
  if (!query.transport) {
    query.transport = http::connector_client(fetch.client.runtime, fetch.client.override_base.has_value());
  }
  const auto started = std::chrono::steady_clock::now();
  fetch.client.counters.requests.fetch_add(1, std::memory_order_relaxed);
  std::vector<bigquery::Page> pages;
  auto ran = co_await bigquery::run_query(query, pages);
  if (!ran) co_return fail(std::move(ran.error()));
  fetch.client.counters.add_provider(started);

  SliceRows slice(job.memory);
  const auto fetched_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::uint64_t total = 0;
  for (auto& page : pages) {
    if (job.stopped()) co_return ReadCount{.stopped = true, .rows = total};
    for (auto& record : page) {
      const std::uint64_t size = record.dump(-1, ' ', false, Json::error_handler_t::replace).size();
      fetch.client.counters.bytes.fetch_add(size, std::memory_order_relaxed);
      Json row;
      if (fetch.program) {
        columns::RowContext rc{
            .config = job.config.get(), .source_id = job.source, .job_id = job.id, .now = fetched_at};
        row = fetch.program->row(std::move(record), rc);
      } else {
        row = std::move(record);
      }
      auto buffered = co_await buffer_row(std::move(row), slice, size);
      if (!buffered) co_return fail(std::move(buffered.error()));
      if (slice.full()) {
        auto written = co_await write_slice(sink, target, slice);
        if (!written) co_return fail(std::move(written.error()));
        total += *written;
      }
    }
  }
  auto written = co_await write_slice(sink, target, slice);
  if (!written) co_return fail(std::move(written.error()));
  total += *written;
  co_return ReadCount{.stopped = false, .rows = total};
}

}  // namespace tarvo_ingest::run
