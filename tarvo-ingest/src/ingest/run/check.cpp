// ingest/run/check.cpp: the connector check's one request.
#include "ingest/run/check.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "decode/json_reader.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/template/templates.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::run {

using error::IngestError;

boost::asio::awaitable<std::expected<CheckAnswer, IngestError>> run_connector_check(
    const Job& job, const manifest::RequestSpec& request, bool read_body) {
  template_::Templates templates;
  const Json secrets = secret_values(*job.manifest, *job.config, *job.secrets);
  auto creds = credentials(job);
  if (!creds) co_return std::unexpected(Redactor(secrets).error(std::move(creds.error())));
  Redactor redactor(secrets, *creds);
  http::Counters counters;
  auto limiter = job.limiter ? job.limiter : std::make_shared<limits::Limiter>();
  limits::JobLimits limits(limiter, job.usage, job.stop, job.source);
  // The time of the job's limiter, as a run reads it: the system's unless
  // the job was given a clock of its own.
  const template_::Instant now = template_::Instant::from(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(limiter->clock()->now_ms())));
  auto base = base_context(job, now, templates);
  if (!base) co_return std::unexpected(redactor.error(std::move(base.error())));
  http::Client client = run::client(job, templates, counters, limits, *creds);
  // Someone waits on the check: a budget used up for longer (an hourly
  // limit) is told as a wait, not waited out.
  client.budget_wait_cap = kCheckBudgetWait;
  const Json with = with_secrets(*base, secrets);

  const bool resend = request.method == manifest::Method::Get || request.idempotent;
  http::Client::BuildStep build = [&client, &request, &with] {
    return client.build(request, with, with, paginate::Page{}, nullptr);
  };
  auto sent = co_await client.send(*base, std::move(build), request.budget, false, resend);
  if (!sent) co_return std::unexpected(redactor.error(std::move(sent.error())));
  CheckAnswer out{.context = std::move(*base), .body = std::nullopt, .redactor = redactor};
  if (!read_body) co_return out;
  // An answer nested past any answer's depth is no JSON: the callers'
  // templates would copy and read it once a level.
  const std::string text = sent->answer.body.text();
  if (decode::nests_deeper_than(text, decode::kOutsideNesting)) co_return out;
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) out.body = std::move(parsed);
  co_return out;
}

}  // namespace tarvo_ingest::run
