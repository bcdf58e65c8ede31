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
// A download's body goes to its spool file as it arrives, through a 1 MiB
// buffer written out by the transport's own thread, so a file of any size
// holds no more memory than the buffer and one piece. Spool files are
// created exclusively, never through a link. A download that is canceled or
// fails leaves no file; a cancel stops it within one piece or 100 ms.
// A download may take as long as its answer keeps coming; a provider that
// sends nothing for the manifest's `timeout_seconds` fails it with
// "{name} sent no data for {n} seconds.".
// Each call runs on its caller's task.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/http/client.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/run/spool.hpp"
#include "ingest/run/stop.hpp"

namespace tarvo_ingest::manifest {
struct RequestSpec;
struct AsyncJobSpec;
}  // namespace tarvo_ingest::manifest
namespace tarvo_ingest::run {

struct Fetch;

// The stream's request, once, its answer written to a spool file. None: the
// run was canceled before or during the download.
boost::asio::awaitable<std::expected<std::optional<Download>, Stop>> run_page_request(
    const Fetch& fetch, const nlohmann::ordered_json& context);

// A download's idle limit: the manifest's request time-out, applied to each
// silence of the answer instead of to the whole of it.
std::chrono::milliseconds download_idle_limit(const Fetch& fetch);

// Writes a 2xx answer's body into an open spool file as it arrives, on the
// transport's thread, through a 1 MiB buffer; counts its bytes and stops
// the transfer once the run is canceled. The file is borrowed.
//
// An export may honestly be many GB, so its length has no bound; the disk's
// free space has. With the job's `spool_keep_free`, the answer is stopped
// ("Shop sent an answer larger than the free disk space allows: …") once
// the volume has less than that free, before the warehouse and the control
// database lose their room; on a volume that has less than twice that free
// when the answer begins, once half of what was free then is gone.
class SpoolWriter final : public http::BodySink {
 public:
  static constexpr std::size_t kBuffer = 1 << 20;
  SpoolWriter(const SpoolFile& file, const Fetch& fetch);
  bool begin(const http::Answer& head) override;
  Take take(std::string_view piece) override;
  // Writes out what the buffer still holds.
  std::expected<void, error::IngestError> finish();
  // When the answer's head came.
  std::chrono::system_clock::time_point fetched_at() const { return fetched_at_; }

 private:
  bool flush();
  std::optional<std::uint64_t> free_bytes() const;
  // False, with the error, once the volume is down to the floor.
  bool room();

  int fd_;
  const std::atomic<bool>& cancel_;
  http::Counters& counters_;
  std::string display_name_;
  std::uint64_t keep_free_;
  std::function<std::optional<std::uint64_t>(int)> free_of_;
  // The free bytes the answer leaves; 0: no floor.
  std::uint64_t floor_ = 0;
  std::uint64_t written_ = 0;
  std::string buffer_;
  std::chrono::system_clock::time_point fetched_at_ = std::chrono::system_clock::now();
};

// Creates the spool's file (on the blocking pool).
boost::asio::awaitable<std::expected<SpoolFile, error::IngestError>> open_spool(const Fetch& fetch, const Spool& spool);

// Sends `build`'s request as a download (no `on_success` test, the idle
// limit instead of a time-out) with its answer's body written into `file`
// as it arrives; an earlier attempt's bytes are dropped. The time the
// answer's head came; none: the run was canceled.
boost::asio::awaitable<std::expected<std::optional<std::chrono::system_clock::time_point>, error::IngestError>>
send_to_spool(const Fetch& fetch, const nlohmann::ordered_json& context, http::Client::BuildStep build,
              std::optional<std::string> budget, bool resend, const SpoolFile& file);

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
