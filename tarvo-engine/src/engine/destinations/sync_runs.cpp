#include "engine/destinations/sync_runs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/destinations/connector.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/destination/deliver.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/template/templates.hpp"
#include "rt/asio.hpp"
#include "rt/runtime.hpp"

namespace tarvo_engine::destinations::syncs {

namespace {

using Json = nlohmann::ordered_json;
namespace dest = tarvo_ingest::destination;
namespace run = tarvo_ingest::run;

constexpr std::uint64_t kRunMemory = 64 * 1024 * 1024;

// Everything the deliveries of one push share: the job's credentials,
// limits, HTTP client and template contexts.
struct Sending {
  tarvo_ingest::template_::Templates templates;
  Json secrets;
  std::shared_ptr<tarvo_ingest::oauth::Credentials> credentials;
  std::shared_ptr<const run::Redactor> redactor;
  tarvo_ingest::http::Counters counters;
  std::unique_ptr<tarvo_ingest::limits::JobLimits> limits;
  std::optional<tarvo_ingest::http::Client> client;
  Json context;
  Json secret_context;
};

std::expected<std::unique_ptr<Sending>, std::string> sending_for(const run::Job& job) {
  auto s = std::make_unique<Sending>();
  s->secrets = run::secret_values(*job.manifest, *job.config, *job.secrets);
  auto creds = run::credentials(job);
  if (!creds) return std::unexpected(run::Redactor(s->secrets).error(std::move(creds.error())).message);
  s->credentials = *creds;
  s->redactor = std::make_shared<const run::Redactor>(s->secrets, s->credentials);
  auto limiter = job.limiter ? job.limiter : std::make_shared<tarvo_ingest::limits::Limiter>();
  s->limits = std::make_unique<tarvo_ingest::limits::JobLimits>(limiter, job.usage, job.stop, job.source);
  auto now = tarvo_ingest::template_::Instant::from(std::chrono::system_clock::now());
  auto base = run::base_context(job, now, s->templates);
  if (!base) return std::unexpected(s->redactor->error(std::move(base.error())).message);
  s->client.emplace(run::client(job, s->templates, s->counters, *s->limits, s->credentials));
  s->context = std::move(*base);
  s->secret_context = run::with_secrets(s->context, s->secrets);
  return s;
}

std::string failed_start(api::EngineState& state, std::string_view job_id, std::string text) {
  record_job_event(state.control(), job_id, "warn", fmt::format("Failed: {}", text));
  return text;
}

std::string status_of(const dest::deliver::DeliveryOutcome& out) {
  const auto& t = out.totals;
  if (out.stop) {
    if (out.stop->error.kind == tarvo_ingest::error::ErrorKind::Canceled) return "canceled";
    return t.accepted == 0 ? "failed" : "warning";
  }
  return t.rejected > 0 || t.unknown > 0 ? "warning" : "completed";
}

// What a delivery without a stop left unsettled. The push job's status
// comes from these notes, so rows whose arrival could not be confirmed
// (the batch failed in transit and the object may not be sent again) need
// one as much as refused rows do: without it a run where no row is known to
// have arrived would end the job "completed".
std::optional<std::string> unsettled_note(std::string_view sync, const dest::deliver::DeliveryTotals& t) {
  auto unconfirmed = [&] { return fmt::format("{} rows may have arrived; qel could not confirm them", t.unknown); };
  if (t.rejected > 0 && t.unknown > 0) return fmt::format("{}: {} rows rejected; {}", sync, t.rejected, unconfirmed());
  if (t.rejected > 0) return fmt::format("{}: {} rows rejected", sync, t.rejected);
  if (t.unknown > 0) return fmt::format("{}: {}", sync, unconfirmed());
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<SyncRunsResult> run(api::EngineState& state, std::string job_id,
                                           const control::destinations::Destination& destination,
                                           const dest::DestinationFile& file, Json credentials,
                                           std::shared_ptr<std::atomic<bool>> cancel) {
  SyncRunsResult result;
  auto all = control::syncs::destination_syncs(state.control(), destination.id);
  if (!all) {
    // Read as no syncs, the push would end completed having sent nothing.
    result.notes.push_back(
        failed_start(state, job_id, fmt::format("the destination's syncs can't be read: {}", all.error().chain())));
    co_return result;
  }
  const auto syncs = active_syncs(*all);
  const std::string record_name = "destination:" + destination.id;
  auto connector = file_connector(file);
  std::shared_ptr<tarvo_ingest::oauth::TokenStore> tokens;
  if (connector.browser_sign_in()) tokens = std::make_shared<sign_in::KeychainTokens>(state.secrets(), record_name);
  auto access_of = access(state, destination.id, destination.config, credentials, std::move(tokens));
  // A refresh token the provider rotates is replaced in the record by the one
  // it gives back, or the next push sends the spent one.
  if (connector.renews_tokens()) {
    access_of.tokens = std::make_shared<sign_in::KeychainTokens>(state.secrets(), record_name);
  }
  auto memory = tarvo_ingest::memory::JobMemory::create(rt::executor(state.runtime()), kRunMemory);
  auto job = access_of.job_of(connector, job_id, std::move(memory));
  if (!job) {
    result.notes.push_back(failed_start(state, job_id, job.error().display()));
    co_return result;
  }
  (*job)->id = job_id;
  if (cancel) (*job)->stop = std::move(cancel);
  auto sending = sending_for(**job);
  if (!sending) {
    result.notes.push_back(failed_start(state, job_id, sending.error()));
    co_return result;
  }
  auto& s = **sending;
  for (const auto& sync : syncs) {
    if ((*job)->stop->load()) break;
    // An import commits its rows window by window, often under one cursor
    // value: a sync read between two windows would save that value and never
    // send the rows still to come under it. The import's end pushes again.
    if (sync.input.kind == "source" && state.running().is_running(sync.input.id)) {
      record_job_event(state.control(), job_id, "info",
                       fmt::format("{}: its source is importing; it is sent after the import.", sync.name));
      continue;
    }
    const auto started = control::timestamp(state.control().now());
    std::optional<std::string> problem;
    auto settings = dest::sync::read_settings(sync.settings.get());
    std::optional<ResolvedInput> in;
    std::optional<duck::Connection> reader;
    if (!settings) {
      problem = fmt::format("its settings can't be read: {}", settings.error());
    } else if (auto resolved = co_await rt::blocking(state.runtime(), [&] { return input(state, sync.input); });
               !resolved) {
      problem = resolved.error();
    } else {
      in = std::move(*resolved);
      auto opened = state.workspace().reader();
      if (!opened) {
        problem = fmt::format("the warehouse can't be read: {}", opened.error().chain());
      } else if (auto there = relation_exists(*opened, in->table); !there) {
        problem = fmt::format("the warehouse can't be read: {}", there.error().chain());
      } else if (!*there) {
        problem = fmt::format("{} has no data yet: sync its source first", in->label);
      } else {
        reader = std::move(*opened);
      }
    }
    if (problem) {
      auto message = fmt::format("{}: {}", sync.name, *problem);
      record_job_event(state.control(), job_id, "warn", message);
      record(state, job_id, sync, "failed", Json(nullptr), message, std::string("mapping"), started);
      result.notes.push_back(std::move(message));
      continue;
    }
    dest::deliver::Delivery delivery{
        .sync_id = sync.id,
        .job_id = job_id,
        .settings = *settings,
        .input = {in->table.schema, in->table.table},
        .file = file,
        .client = *s.client,
        .runtime = state.runtime(),
        .context = std::make_shared<const Json>(s.context),
        .secret_context = std::make_shared<const Json>(s.secret_context),
        .line = [&state, &job_id](std::string_view level,
                                  std::string_view text) { record_job_event(state.control(), job_id, level, text); },
        .cancel = (*job)->stop.get(),
        .redactor = s.redactor};
    auto out = co_await dest::deliver::run_delivery(delivery, std::move(*reader));
    const auto& t = out.totals;
    result.totals.sent += t.sent;
    result.totals.accepted += t.accepted;
    result.totals.rejected += t.rejected;
    for (const auto& [reason, n] : t.skipped) result.totals.skipped += n;
    auto status = status_of(out);
    std::optional<std::string> error, kind;
    if (out.stop) {
      error = out.stop->error.message;
      kind = std::string(dest::deliver::kind_text(out.stop->kind));
    }
    record(state, job_id, sync, status, dest::deliver::to_json(t), error, kind, started);
    if (!out.stop || t.accepted > 0) result.accepted_by_sync[sync.name] = t.accepted;
    if (out.stop) {
      result.notes.push_back(fmt::format("{}: {}", sync.name, out.stop->error.message));
    } else if (auto note = unsettled_note(sync.name, t)) {
      result.notes.push_back(std::move(*note));
    }
    if (status == "canceled") break;
  }
  co_return result;
}

}  // namespace tarvo_engine::destinations::syncs
