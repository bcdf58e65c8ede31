// ingest/http/transport.hpp: HTTP transfers on libcurl's multi interface,
// driven by the engine's async runtime: no thread per request.
//
//   auto client = http::Transport::create(runtime, {.public_only = true});
//   auto answer = co_await client->perform({.method = "GET", .url = "https://api.example.com/v1"});
//   if (!answer) fail(http::transport("Could not reach Example", answer.error()));
//
// One Transport is one connection pool for the runtime's shared workers, and
// one more for each of its lanes (rt::Lane) that performs: a request made on
// a lane is driven by the lane's own thread. Redirects are never followed here;
// the send step follows them under its own rules. A public-only transport
// resolves names on the blocking pool through PublicDnsResolver, pins the
// checked addresses for the connection, goes through no proxy, and checks
// once more the address of every socket it opens, so a name that changes its
// answer between the check and the connection gets nowhere private.
//
// Bodies: the answer's body arrives as the pieces the transport received
// (a body of a declared length up to 256 KiB as one piece); `max_body`
// bounds it while it arrives (the transfer is stopped past it), and no body
// is ever held past kHeldBodyBound. A request with a `sink` hands the body
// of a 2xx answer to it piece by piece as it arrives: to be charged to a
// job's memory before it is kept, or written to a file and never held.
// Cancellation: a request's cancel flag is read every 100 ms while it runs
// (failure kind Canceled), and cancelling the awaiting operation through
// limits::cancellable works too; either stops the transfer.
// Threads: perform may be called from any task of the runtime the transport
// was made on; the transport serialises its own work.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ingest/http/address.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/url.hpp"

namespace rt {
class Runtime;
}

namespace tarvo_ingest::http {

struct Answer;

// Takes the body of a 2xx answer as it arrives, on the transport's own
// thread, so that nothing of it waits in memory unaccounted. Its calls are
// short: charging a reservation without waiting, or writing a buffer out.
class BodySink {
 public:
  enum class Take {
    Keep,   // the piece goes into the answer's body, as without a sink
    Taken,  // the sink took the piece; the answer's body stays without it
    Stop,   // the transfer stops; `error` says why
  };
  virtual ~BodySink();
  // A 2xx answer's head has come (status, headers, declared length): a new
  // body begins, and whatever an earlier answer to the request gave is
  // dropped. False refuses the body (the transfer stops).
  virtual bool begin(const Answer& head) = 0;
  virtual Take take(std::string_view piece) = 0;
  // Why the sink stopped a transfer; the send step reports it unchanged.
  std::optional<error::IngestError> error;
};

// An HTTP request as it goes out.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Bytes sent as the body; none: no body.
  std::optional<std::string> body;
  // Whole-request time-out; none: only the transport's own limits.
  std::optional<std::chrono::milliseconds> timeout;
  // A download's limit on silence: the transfer fails once nothing of the
  // answer has arrived for this long (kind Timeout before the head, Idle
  // after it), however long the whole body takes. Checked every 100 ms.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // An error found while the request was built (a header HTTP refuses);
  // the send step reports it instead of sending.
  std::optional<std::string> build_error;
  // Whether that error lies in a header's value, which the source's keys
  // and settings fill, rather than in the connector file.
  bool build_error_in_value = false;
  // The most body bytes accepted; a longer or longer-declared body fails the
  // transfer with `too_large`.
  std::optional<std::uint64_t> max_body;
  // The job's cancel flag, read every 100 ms while the transfer runs: once
  // set, the transfer stops and fails with kind Canceled. Not owned; it
  // must outlive the transfer.
  const std::atomic<bool>* cancel = nullptr;
  // Where a 2xx answer's body goes as it arrives; none: it is held in the
  // answer. Not owned; it must outlive the transfer (and every hop and
  // resend of the request).
  BodySink* sink = nullptr;
  // Sent at most once, on a connection of its own: libcurl sends a request
  // again, unasked, when a connection it reused closes before any answer,
  // and a request that must not be sent twice (the service may have taken
  // it) would go twice.
  bool once = false;

  // The first value of a header (any case), or none.
  const std::string* header(std::string_view name) const;
  // Removes every header of that name; returns the first removed value.
  std::optional<std::string> take_header(std::string_view name);
  void set_header(std::string_view name, std::string value);
};

// The body as received, piece by piece. A vector, not a deque: an answer is
// moved through several steps, and moving a deque allocates.
struct Body {
  std::vector<std::string> pieces;
  std::uint64_t size = 0;
  // All of it in one text.
  std::string text() const;
};

struct Answer {
  std::uint16_t status = 0;
  Headers headers;
  std::string url;  // the address this answer came from
  Body body;
  // The declared length, when the answer gave one.
  std::optional<std::uint64_t> content_length;
  // The first value of a header (any case), or none.
  const std::string* header(std::string_view name) const;
};

struct TransportOptions {
  std::string user_agent = "TarvoLocal/0.1.0";
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest silence while an answer is awaited or its body arrives.
  std::chrono::seconds read_timeout{300};
  // Resolve through `resolver`, pin, check every socket, no proxy.
  bool public_only = true;
  std::shared_ptr<const PublicDnsResolver> resolver;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> create(rt::Runtime& runtime, TransportOptions options = {});
  ~Transport();

  boost::asio::awaitable<std::expected<Answer, TransportFailure>> perform(Request request);
  // The same with the request borrowed: it must stay as it is until the
  // answer comes back. Saves a copy for a caller that keeps the request,
  // such as the send step, which needs it again only after a redirect.
  boost::asio::awaitable<std::expected<Answer, TransportFailure>> perform_borrowed(const Request& request);

  // Requests sent through this transport, for tests of connection reuse.
  std::uint64_t connections_made() const;

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl);
  boost::asio::awaitable<std::expected<Answer, TransportFailure>> resolve_and_start(const Request& request, Url url);
  boost::asio::awaitable<std::expected<Answer, TransportFailure>> start(const Request& request,
                                                                        std::vector<std::string> pinned);
  std::shared_ptr<Impl> impl_;
};

// A failure's text for a body larger than `max_body`.
inline constexpr std::string_view kTooLarge = "the answer is larger than allowed";
// The most bytes of one answer held in memory when the request sets no
// `max_body`: a body a sink writes away is not held and not bounded here.
inline constexpr std::uint64_t kHeldBodyBound = 256ull << 20;
// The most bytes kept of an answer other than a 2xx (a refusal, a redirect)
// to a request with a sink; the transfer ends there, the answer as it stands.
inline constexpr std::uint64_t kOtherAnswerKept = 1 << 20;

// A certificate authority file that transports made afterwards trust
// instead of the system's store: the test hook for a test authority.
void trust_test_authority(std::string pem_file);

}  // namespace tarvo_ingest::http
