// ingest/run/page_request.hpp: the single requests of a run: an answer
// downloaded to a spool file, an answer needed whole as JSON, and the last
// request that asks a provider to cancel a report job.
//
//   auto download = co_await run::run_page_request(fetch, context);
//   if (!download) co_return download.error();     // a Stop
//   if (!*download) co_return stopped();           // canceled before or during the download
//   read_lines((*download)->spool);                // the file goes when the Spool goes
//
//   auto answer = co_await run::request_json(fetch, job_spec.start, context);
//   co_await run::cancel_job_request(fetch, job_spec, context);   // never fails
//
// Spool files are written on the blocking pool and created exclusively,
// never through a link. A download that is canceled or fails leaves no file.
// A download may take as long as its answer keeps coming; a provider that
// sends nothing for the manifest's `timeout_seconds` fails it with
// "{name} sent no data for {n} seconds.".
// Each call runs on its caller's task.
#pragma once
#include <chrono>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/run/spool.hpp"
#include "ingest/run/stop.hpp"

namespace tarvo_ingest::manifest {
struct RequestSpec;
struct AsyncJobSpec;
}  // namespace tarvo_ingest::manifest
namespace tarvo_ingest::http {
struct Reply;
}

namespace tarvo_ingest::run {

struct Fetch;

// The stream's request, once, its answer written to a spool file. None: the
// run was canceled before or during the download.
boost::asio::awaitable<std::expected<std::optional<Download>, Stop>> run_page_request(
    const Fetch& fetch, const nlohmann::ordered_json& context);

// A download's idle limit: the manifest's request time-out, applied to each
// silence of the answer instead of to the whole of it.
std::chrono::milliseconds download_idle_limit(const Fetch& fetch);

// Writes the answer's body to the spool's file. False: the run was canceled
// (the partial file is the caller's to drop with the Spool).
boost::asio::awaitable<std::expected<bool, error::IngestError>> spool_body(http::Reply reply, const Spool& spool,
                                                                           const Fetch& fetch);

// One request whose JSON answer is needed whole; the memory it took is given
// back once it is parsed.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, Stop>> request_json(const Fetch& fetch,
                                                                                 const manifest::RequestSpec& spec,
                                                                                 const nlohmann::ordered_json& context);

// Asks the provider once, for at most 30 seconds, to cancel a report job;
// whatever happens is ignored.
boost::asio::awaitable<void> cancel_job_request(const Fetch& fetch, const manifest::AsyncJobSpec& spec,
                                                const nlohmann::ordered_json& context);

}  // namespace tarvo_ingest::run
