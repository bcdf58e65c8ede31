// ingest/run/check.hpp: one request of a connector sent as a stream run would
// send it, for the caller to judge the answer (a connection check).
//
//   auto answer = co_await run::run_connector_check(job, job.manifest->check->request, true);
//   if (!answer) return answer.error();               // secrets already hidden
//   Json ctx = answer->context;                       // the base context, no secrets
//   ctx["response"] = answer->body.value_or(nullptr); // then `check.expect` is evaluated there
//   answer->redactor.text(shown);                     // what is shown of it, secrets hidden
//
// It uses the job's credentials, limits, template context and HTTP settings,
// reads no stream, writes nothing and emits no events. Only a request that
// cannot be prepared or sent fails; a body that is not JSON is no failure.
//
// Threads: runs on the caller's task; shares only the job's shared parts.
#pragma once
#include <chrono>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/run/redact.hpp"

namespace tarvo_ingest::manifest {
struct RequestSpec;
}

namespace tarvo_ingest::run {

struct Job;

// The longest the check waits for its budget's own rules: a budget of a
// minute (another source's sync used it) is waited out, one of an hour is
// told.
inline constexpr std::chrono::seconds kCheckBudgetWait{120};

struct CheckAnswer {
  nlohmann::ordered_json context;
  // The answer parsed as JSON; none when not asked for or not JSON.
  std::optional<nlohmann::ordered_json> body;
  // Hides the source's secrets and the credentials' tokens, those the check
  // itself got among them, in what the caller shows of the answer.
  Redactor redactor;
};

boost::asio::awaitable<std::expected<CheckAnswer, error::IngestError>> run_connector_check(
    const Job& job, const manifest::RequestSpec& request, bool read_body);

}  // namespace tarvo_ingest::run
