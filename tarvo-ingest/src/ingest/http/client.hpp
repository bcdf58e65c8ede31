// ingest/http/client.hpp: a connector run's HTTP client: how every request to
// a provider is built, limited, signed, sent and judged.
//
//   http::Client client{.manifest = m, .templates = t, .counters = c, .limits = l, .runtime = rt};
//   auto build = [&] { return client.build(spec, context, header_context, page, paginator); };
//   auto answer = co_await client.send(context, build, spec.budget, /*raw=*/false, /*resend=*/true);
//   if (!answer) co_return answer.error();        // a sentence for the user
//   // answer->answer.body …; the request's permits return when `answer` goes
//
// The Client only borrows what the run owns (manifest, templates, counters,
// job limits, credentials, memory account). Requests go out through one of two
// process-wide transports: the public one (public addresses only) or, when the
// run has an override base address (a local test provider), the override one.
//
// Safety rules kept on every request: without an override base every address
// must be https and must not be a private or local address; redirects leave
// the manifest's hosts never, and a redirect to another host drops every
// credential, including every header and query value rendered from secrets.
//
// Threads: a Client is shared read-only by a run's tasks.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/credentials.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/permits.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/http/url.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_ingest::manifest {
struct Manifest;
struct RequestSpec;
struct PaginatorSpec;
struct BudgetSpec;
}  // namespace tarvo_ingest::manifest
namespace tarvo_ingest::template_ {
class Templates;
}
namespace tarvo_ingest::paginate {
struct Page;
}
namespace tarvo_ingest::memory {
class JobMemory;
class MachineFacts;
}  // namespace tarvo_ingest::memory
namespace tarvo_ingest::limits {
class JobLimits;
}

namespace tarvo_ingest::http {

using Json = nlohmann::ordered_json;
template <class T>
using Expected = std::expected<T, error::IngestError>;

// A built request: what goes out, and which of its parts came from secrets
// (dropped, like the authentication, when a redirect leaves the host). The
// logical host and scheme are the manifest's own, before an override base
// address replaced them; empty: those of the request's address.
struct Built {
  Request request;
  std::vector<std::string> secret_headers;
  std::vector<std::string> secret_params;
  std::string logical_host;
  std::string logical_scheme;
};

// A provider's answer together with the request's concurrency permits, which
// go back when this value goes.
struct Reply {
  Answer answer;
  limits::Permit budget_permit;
  limits::Permit engine_permit;
};

// The resolved budget of a request.
struct Budget {
  std::string key;
  std::string label;
  limits::Rules rules;
};

// The budget named `name` of the manifest's `limits.budgets`: its key
// rendered in `context`, its label and its rules.
Expected<Budget> budget_of(const manifest::Manifest& manifest, const std::string& name,
                           const manifest::BudgetSpec& spec, const template_::Templates& templates,
                           const Json& context);

// A refused answer: the error, and the wait the matching rule asked for.
struct Refusal {
  error::IngestError error;
  std::optional<std::chrono::nanoseconds> wait;
  // Whether one of the manifest's error rules matched (else the error is
  // the status's default).
  bool ruled = false;
};

// The connector transport of `runtime`: the override one when `override_base`,
// else the public one. Built on first use; let go when the runtime shuts down.
std::shared_ptr<Transport> connector_client(rt::Runtime& runtime, bool override_base);

struct Client {
  std::vector<std::string> hosts;  // exact hosts rendered from templated `hosts` entries
  // Setup hosts a built-in manifest named that the run refuses, each with
  // the sentence a request to it fails with.
  std::vector<std::pair<std::string, std::string>> refused_hosts{};
  const manifest::Manifest& manifest;
  const template_::Templates& templates;
  Counters& counters;
  limits::JobLimits& limits;
  rt::Runtime& runtime;
  std::optional<Url> override_base{};
  std::shared_ptr<TokenHolder> credentials{};
  std::shared_ptr<memory::JobMemory> memory{};
  // The machine whose memory pressure holds requests back; the real one
  // when none is given.
  const memory::MachineFacts* machine = nullptr;
  // Sleeps of the limit and memory waits; the limiter's clock when none.
  std::shared_ptr<limits::Clock> clock{};
  // The transport requests go through; none: the process-wide connector
  // client. Tests give one of their own, so each test's connections end
  // with it.
  std::shared_ptr<Transport> transport{};
  // The most time the waits of one request may take in all when the
  // manifest sets no `max_wait_seconds`.
  std::chrono::seconds default_wait_bound{3600};
  // The longest wait for its budget's own rules a request takes on: one
  // that finds a longer wait stops as asked to wait, and one that waits
  // stops once its waits come to twice this (its place went to other
  // requests of the budget); none: as long as they say. A connection check,
  // which someone waits on, is bounded so.
  std::optional<std::chrono::seconds> budget_wait_cap{};
  // Hides the run's secrets in a provider's words before a refusal cuts them
  // to the length it shows: a secret the cut went through would leave its
  // first part where no later redaction knows it. None: nothing is hidden.
  std::function<std::string(std::string_view)> redact{};

  // --- building ---
  Expected<Built> build(const manifest::RequestSpec& spec, const Json& context, const Json& header_context,
                        const paginate::Page& page, const manifest::PaginatorSpec* paginator) const;
  Expected<Built> file_request(std::string_view address) const;

  // --- the send step ---
  boost::asio::awaitable<Expected<Answer>> dispatch(Built built) const;
  // The same with the request borrowed until the answer: it is copied only
  // when a redirect makes a next hop.
  boost::asio::awaitable<Expected<Answer>> dispatch_borrowed(const Built& built) const;
  // The hops after the redirect `redirect` answered to `first`.
  boost::asio::awaitable<Expected<Answer>> follow_redirects(const Built& first, Answer redirect,
                                                            std::shared_ptr<Transport> client) const;
  void strip_auth(Built& built, Url& url) const;

  // --- the sending loop ---
  using BuildStep = std::function<Expected<Built>()>;
  // Without credentials `build` runs as send is called; with them, once the
  // token is fresh. Either way the request goes out when the answer is
  // awaited.
  boost::asio::awaitable<Expected<Reply>> send(const Json& context, BuildStep build, std::optional<std::string> budget,
                                               bool raw, bool resend) const;
  boost::asio::awaitable<Expected<Reply>> send_signed_in(const Json& context, BuildStep build,
                                                         std::optional<std::string> budget, bool raw,
                                                         bool resend) const;
  boost::asio::awaitable<Expected<void>> with_token(const Json& context, std::optional<std::string> refused) const;
  // with_token; when the exchange refuses the user's own token, that token is
  // renewed once and the exchange asked again.
  boost::asio::awaitable<Expected<void>> with_token_renewing(const Json& context,
                                                             std::optional<std::string> refused) const;
  boost::asio::awaitable<Expected<Reply>> attempt(const Json& context, Built built, std::optional<std::string> budget,
                                                  bool raw, bool resend) const;

  // --- refusals, waits and slow-down ---
  Expected<Budget> budget(const std::optional<std::string>& name, const Json& context) const;
  Refusal refused(std::uint16_t status, std::string_view body, const Json& headers,
                  const std::optional<std::string>& path) const;
  // The budget cools down for `wait`, or for the wait the provider asked
  // for when that is longer (`asked`: a Retry-After past the hour one is
  // held to), which the sentence names. With `throttled` false the wait is the budget's
  // own (its windows used up, or a cooldown already held): nothing was
  // refused, so the limiter records no throttle.
  error::IngestError later(const Budget& budget, std::chrono::nanoseconds wait, const error::IngestError& refusal,
                           std::optional<std::chrono::nanoseconds> asked = std::nullopt, bool throttled = true) const;
  // The failure of a request whose building found a header HTTP refuses:
  // the settings' to mend when a value is at fault, else the engine's.
  static error::IngestError build_failure(const Request& request);
  error::IngestError refused_answer(std::uint16_t status, std::string_view body, const Json& headers,
                                    const std::optional<std::string>& budget, const Json& context) const;
  void slow_down(const Answer& answer, const Budget& budget) const;
  Expected<bool> trades(const Json& context) const;

  std::shared_ptr<limits::Clock> wait_clock() const;
};

}  // namespace tarvo_ingest::http
