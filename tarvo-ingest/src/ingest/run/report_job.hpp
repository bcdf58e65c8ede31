// ingest/run/report_job.hpp: streams read through a report job on the
// provider's side (`async_job`): start it, poll it with growing waits, give
// up after the longest wait, and download its file into a spool file.
//
//   auto done = co_await run::run_job_stream(fetch, *spec.async_job, context);   // the stream's Fetch
//   if (!done) co_return std::unexpected(done.error());  // a Stop
//   if (!*done) co_return stopped_read;                  // the run was canceled
//   (*done)->spool.path();                               // newline-delimited JSON records
//
// Waits run on the HTTP settings' clock (the limits' clock unless one is
// given), so tests move time without sleeping; each wait ends when the job is
// canceled. A job canceled while polling, or given up after its longest wait,
// is asked to cancel on the provider's side.
//
// Threads: runs on the task that reads the stream; the empty-file write and
// the file's conversion run on the blocking pool.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/run/spool.hpp"
#include "ingest/run/stop.hpp"

namespace tarvo_ingest::manifest {
struct AsyncJobSpec;
struct RequestSpec;
}  // namespace tarvo_ingest::manifest

namespace tarvo_ingest::run {

struct Fetch;

// The file of the finished job; none when the run was canceled.
boost::asio::awaitable<Step<std::optional<Download>>> run_job_stream(const Fetch& fetch,
                                                                     const manifest::AsyncJobSpec& spec,
                                                                     const nlohmann::ordered_json& context);

// The first wait and the longest wait, in seconds, each at least 1.
std::pair<std::uint64_t, std::uint64_t> job_waits(const manifest::AsyncJobSpec& spec);

}  // namespace tarvo_ingest::run
