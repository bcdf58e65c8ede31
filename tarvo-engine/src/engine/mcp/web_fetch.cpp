#include "engine/mcp/web_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/args.hpp"
#include "engine/mcp/shaping.hpp"
#include "engine/mcp/tools.hpp"
#include "ingest/http/transport.hpp"
#include "rt/asio.hpp"
#include "rt/run_on.hpp"
#include "text/case.hpp"
#include "text/html.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::mcp::tools {

namespace {

using Json = nlohmann::ordered_json;
namespace http = tarvo_ingest::http;

constexpr std::size_t kBodyLimit = 262'144;

// Keeps the first 256 KiB of a page's body as it arrives and stops the
// transfer at the first byte past them.
class PageBody : public http::BodySink {
 public:
  bool begin(const http::Answer& head) override {
    head_ = head;
    bytes_.clear();
    full_ = false;
    began_ = true;
    return true;
  }
  Take take(std::string_view piece) override {
    std::size_t room = kBodyLimit - bytes_.size();
    bytes_.append(piece.substr(0, room));
    if (piece.size() <= room) return Take::Taken;
    full_ = true;
    return Take::Stop;
  }
  bool began() const { return began_; }
  bool full() const { return full_; }
  const http::Answer& head() const { return head_; }
  std::string& bytes() { return bytes_; }

 private:
  http::Answer head_;
  std::string bytes_;
  // Read by a fetch that stops waiting while the transport still writes.
  std::atomic<bool> began_ = false;
  bool full_ = false;
};

using Outcome = std::expected<http::Answer, http::TransportFailure>;

std::mutex tests_resolver_mutex;
std::shared_ptr<const http::PublicDnsResolver> tests_resolver;

std::shared_ptr<const http::PublicDnsResolver> resolver_for_tests() {
  std::lock_guard lock(tests_resolver_mutex);
  return tests_resolver;
}

// One request of a fetch, run apart from the call that waits for it. The
// request's time-out bounds its connection, head and body, but not the
// lookup of its host name, which runs first on the blocking pool and which
// nothing stops; so the call waits for the request or for the fetch's time
// limit, whichever comes first, and a request left behind ends on its own,
// its outcome dropped: it is told to stop, which ends its transfer at once
// and, once a lookup that holds it ends, its request. Its members are
// touched on `strand` only, but for `body`, which the transport fills on
// its own thread before `done`.
struct Flight {
  explicit Flight(boost::asio::strand<boost::asio::any_io_executor> on) : strand(on), timer(on) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal stop;
  PageBody body;
  std::optional<Outcome> outcome;
  bool done = false;
};

boost::asio::awaitable<void> fly(std::shared_ptr<http::Transport> transport, http::Request request,
                                 std::shared_ptr<Flight> flight) {
  request.sink = &flight->body;
  auto outcome = co_await transport->perform(std::move(request));
  flight->outcome = std::move(outcome);
  flight->done = true;
  flight->timer.cancel();
}

// On the flight's strand: its outcome, or none when the time limit came first.
boost::asio::awaitable<std::optional<Outcome>> landing(std::shared_ptr<Flight> flight) {
  if (!flight->done) {
    boost::system::error_code ignored;
    co_await flight->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  if (!flight->done) {
    flight->stop.emit(boost::asio::cancellation_type::terminal);
    co_return std::nullopt;
  }
  co_return std::move(flight->outcome);
}

std::uint64_t max_chars(const Json& object) {
  auto it = object.find("maxChars");
  std::uint64_t n = 32'000;
  if (it != object.end() && it->is_number_unsigned()) n = it->get<std::uint64_t>();
  if (it != object.end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::clamp<std::uint64_t>(n, 500, 64'000);
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first `limit` characters of a valid UTF-8 text, or nothing when it
// has no more than that.
std::optional<std::string> cut_to(const std::string& text, std::uint64_t limit) {
  std::size_t pos = 0;
  for (std::uint64_t n = 0; n < limit; ++n) {
    if (pos >= text.size()) return std::nullopt;
    auto lead = static_cast<unsigned char>(text[pos]);
    pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  if (pos >= text.size()) return std::nullopt;
  return text.substr(0, pos);
}

}  // namespace

boost::asio::awaitable<ToolOutcome> fetch_url(rt::Runtime& runtime, JsonValue arguments, FetchSettings settings) {
  const Json& object = arguments.get();
  Args args(object);
  if (auto known = args.only({"url", "maxChars"}); !known) co_return std::unexpected(known.error());
  auto given = args.required_str("url");
  if (!given) co_return std::unexpected(given.error());
  auto first = validate_public_https_url(*given);
  if (!first) co_return std::unexpected(first.error().message());
  std::uint64_t limit = max_chars(object);

  if (!settings.resolver) settings.resolver = resolver_for_tests();
  auto transport = http::Transport::create(
      runtime, {.user_agent = "qel-agent/1.0", .public_only = true, .resolver = std::move(settings.resolver)});
  if (!transport) co_return std::unexpected(std::string("Could not build HTTP client: it could not start."));
  auto failed_fetch = [&](std::string_view why) { return fmt::format("Failed to fetch {}: {}", *given, why); };

  const auto deadline = std::chrono::steady_clock::now() + settings.total;
  std::vector<std::string> visited = {first->url};
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::unexpected(failed_fetch("the time limit passed"));
    auto flight = std::make_shared<Flight>(boost::asio::make_strand(rt::executor(runtime)));
    flight->timer.expires_at(deadline);
    boost::asio::co_spawn(
        flight->strand, fly(transport, http::Request{.method = "GET", .url = visited.back(), .timeout = left}, flight),
        boost::asio::bind_cancellation_slot(flight->stop.slot(), boost::asio::detached));
    auto landed = co_await rt::run_on(flight->strand, landing(flight));
    const std::string& final_url = visited.back();
    PageBody& body = flight->body;
    if (!landed) {
      if (body.began()) {
        co_return std::unexpected(fmt::format("Error reading response from {}: the time limit passed", final_url));
      }
      co_return std::unexpected(failed_fetch("the time limit passed"));
    }
    Outcome answer = std::move(*landed);
    std::uint16_t status = 0;
    http::Headers headers;
    std::string bytes;
    bool truncated = false;
    if (answer) {
      // A redirect status without a Location names nowhere to go: that
      // response is the page, answered with its status like any other.
      const std::string* location = is_redirect(answer->status) ? answer->header("location") : nullptr;
      if (location) {
        auto base = http::parse_url(final_url);
        auto target = base ? http::resolve_url(*base, *location) : std::nullopt;
        if (!target) {
          // A Location with no place to read (javascript:, data:, an https
          // address without a host) is still a redirect target, refused in
          // the rule's own words.
          if (auto allowed = fetch_redirect_policy(*location, visited); !allowed) {
            co_return std::unexpected(failed_fetch(allowed.error().message()));
          }
          co_return std::unexpected(failed_fetch("the redirect gave no address to follow"));
        }
        std::string next = target->text();
        if (auto allowed = fetch_redirect_policy(next, visited); !allowed) {
          co_return std::unexpected(failed_fetch(allowed.error().message()));
        }
        visited.push_back(validate_public_https_url(next)->url);
        continue;
      }
      status = answer->status;
      headers = std::move(answer->headers);
      bytes = body.began() ? std::move(body.bytes()) : answer->body.text();
      truncated = body.full() || bytes.size() > kBodyLimit;
      if (bytes.size() > kBodyLimit) bytes.resize(kBodyLimit);
    } else if (body.full()) {
      // The body reached the limit: what was read is the page.
      status = body.head().status;
      headers = body.head().headers;
      bytes = std::move(body.bytes());
      truncated = true;
    } else if (body.began()) {
      co_return std::unexpected(
          fmt::format("Error reading response from {}: {}", final_url, http::with_causes(answer.error())));
    } else {
      co_return std::unexpected(failed_fetch(http::with_causes(answer.error())));
    }

    std::string content_type;
    for (const auto& [name, value] : headers) {
      if (text::ascii_lower(name) != "content-type") continue;
      if (http::visible_ascii(value)) content_type = value;
      break;
    }
    std::string content = text::utf8_lossy(bytes);
    if (text::ascii_lower(content_type).find("html") != std::string::npos) content = text::html_to_text(content);
    if (auto cut = cut_to(content, limit)) {
      content = std::move(*cut);
      truncated = true;
    }
    co_return JsonValue(Json{{"url", *given},
                             {"finalUrl", final_url},
                             {"status", status},
                             {"contentType", std::move(content_type)},
                             {"truncated", truncated},
                             {"content", std::move(content)}});
  }
}

void resolve_names_for_tests(std::shared_ptr<const http::PublicDnsResolver> resolver) {
  std::lock_guard lock(tests_resolver_mutex);
  tests_resolver = std::move(resolver);
}

}  // namespace tarvo_engine::mcp::tools
