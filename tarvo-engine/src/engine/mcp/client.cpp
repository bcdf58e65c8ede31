#include "engine/mcp/client.hpp"

#include <array>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "decode/json_reader.hpp"
#include "engine/mcp/json_text.hpp"
#include "engine/platform/socket_path.hpp"
#include "rt/asio.hpp"
#include "rt/run_on.hpp"
#include "rt/unix_exchange.hpp"
#include "text/case.hpp"
#include "text/percent.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Idle connections to the engine, kept open as plain descriptors so that
// none outlives the runtime its socket object was made on. The engine drops
// a connection idle for a minute; one kept here half that long is closed
// instead of being used.
class ConnectionPool {
 public:
  static constexpr std::chrono::seconds kIdleLimit{30};
  static constexpr std::size_t kMaxIdle = 16;

  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() {
    for (const auto& idle : idle_) ::close(idle.fd);
  }

  // The most recently used idle connection the engine has not closed, or -1.
  // One the engine closed, or that holds bytes nobody asked for, is readable
  // while idle; it is closed here.
  int take() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      Idle idle = idle_.back();
      idle_.pop_back();
      pollfd probe{idle.fd, POLLIN | POLLRDHUP, 0};
      if (now - idle.since < kIdleLimit && ::poll(&probe, 1, 0) == 0) return idle.fd;
      ::close(idle.fd);
    }
    return -1;
  }

  void give(int fd) {
    std::lock_guard lock(mutex_);
    if (idle_.size() >= kMaxIdle) {
      ::close(fd);
      return;
    }
    idle_.push_back({fd, std::chrono::steady_clock::now()});
  }

 private:
  struct Idle {
    int fd;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

namespace {

using Json = nlohmann::ordered_json;
using Strand = asio::strand<asio::any_io_executor>;
using Outcome = std::expected<rt::http::Response, rt::http::ExchangeError>;

constexpr std::size_t kActorChars = 80;

// The name without control characters (C0, DEL and C1), which would
// otherwise end the header line it is sent in.
std::string without_controls(std::string_view name) {
  std::string valid = text::utf8_lossy(name);
  std::string out;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto byte = static_cast<unsigned char>(valid[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
    if (byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += valid[i];
  }
  return out;
}

// The registered status codes; others, such as 599, have no standard phrase.
bool registered(unsigned status) {
  static constexpr unsigned kCodes[] = {100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301,
                                        302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409,
                                        410, 411, 412, 413, 414, 415, 416, 417, 418, 421, 422, 423, 424, 425, 426, 428,
                                        429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
  for (unsigned c : kCodes) {
    if (c == status) return true;
  }
  return false;
}

std::string status_text(unsigned status) {
  if (!registered(status)) return fmt::format("{} <unknown status code>", status);
  auto known = boost::beast::http::int_to_status(status);
  return fmt::format("{} {}", status, std::string_view(boost::beast::http::obsolete_reason(known)));
}

// Whether the path asks to approve or reject a decision, which only the
// person at the qel app may do. Segments are compared decoded and without
// case, so no spelling of the path slips through.
bool decides(std::string_view path) {
  std::vector<std::string> parts;
  std::string_view rest = route(path);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(text::ascii_lower(text::percent_decode(part)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts.size() >= 4 && parts[0] == "v1" && parts[1] == "decisions" &&
         (parts[3] == "approve" || parts[3] == "deny");
}

std::string json_text(const JsonValue& body) { return body.get().dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string wire(const rt::http::Exchange& request) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: engine\r\n", request.method, request.target);
  for (const auto& h : request.headers) text += fmt::format("{}: {}\r\n", h.name, h.value);
  bool with_body =
      !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (with_body) text += fmt::format("Content-Length: {}\r\n", request.body.size());
  text += "\r\n";
  text += request.body;
  return text;
}

// The socket and the deadline of one exchange, shared with the deadline's
// handler, which closes the socket when the time is up. Both live on one
// strand, so the handler never runs while an operation on the socket starts.
struct Connection {
  explicit Connection(const Strand& strand) : socket(strand), timer(strand) {}
  asio::local::stream_protocol::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

// How one attempt on one connection ended.
struct Attempt {
  Outcome outcome;
  // The engine cannot have acted on the request: it was not all written, or
  // nothing at all came back to a GET.
  bool unsent = false;
  // The answer was read whole and the connection may carry another request.
  bool reusable = false;
};

Attempt failed(const Connection& c, rt::http::ExchangeFailure kind, std::string description, bool unsent = false) {
  if (c.timed_out) {
    return {std::unexpected(rt::http::ExchangeError{rt::http::ExchangeFailure::TimedOut, "the deadline passed"}),
            unsent, false};
  }
  return {std::unexpected(rt::http::ExchangeError{kind, std::move(description)}), unsent, false};
}

// The request written on the connection, which is open, and its answer read.
asio::awaitable<Attempt> write_and_read(Connection& c, const std::string& text, bool resendable) {
  auto [write_error, written] =
      co_await asio::async_write(c.socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  // The time may run out just as the last byte goes: a request all written
  // is one the engine may act on.
  if (c.timed_out) {
    co_return failed(c, rt::http::ExchangeFailure::BrokeOff, write_error.message(),
                     write_error || written < text.size());
  }
  // The engine answers a request it will not take whole (a head or a body
  // over its limits) and closes before the rest is written: that answer is
  // still there to read, and says what was wrong. Without a whole answer
  // the request counts as not sent, as the write failed.
  const bool unwritten = static_cast<bool>(write_error);
  auto broke = [&](std::string description, bool unsent) {
    if (unwritten) return failed(c, rt::http::ExchangeFailure::BrokeOff, write_error.message(), true);
    return failed(c, rt::http::ExchangeFailure::BrokeOff, std::move(description), unsent);
  };

  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  std::array<char, 65536> chunk;
  std::string pending;
  bool heard = false;
  bool ended_by_close = false;
  while (!parser.is_done()) {
    auto [read_error, n] = co_await c.socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // An early answer that never came leaves a request not all written
    // as one the engine cannot have acted on.
    if (c.timed_out) co_return failed(c, rt::http::ExchangeFailure::BrokeOff, "", unwritten);
    if (read_error == asio::error::eof) {
      // The parser takes a close before any byte for an empty answer; here
      // it is none.
      boost::system::error_code ec;
      if (heard) parser.put_eof(ec);
      if (ec || !heard) {
        co_return broke("the engine closed the connection before its answer ended", resendable && !heard);
      }
      ended_by_close = true;
      break;
    }
    if (read_error) co_return broke(read_error.message(), resendable && !heard);
    heard = true;
    pending.append(chunk.data(), n);
    while (!pending.empty() && !parser.is_done()) {
      boost::system::error_code ec;
      std::size_t used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == beast::http::error::need_more) break;
      if (ec) co_return broke(ec.message(), false);
      if (used == 0) break;
    }
  }
  bool reusable = !unwritten && !ended_by_close && pending.empty() && parser.keep_alive();
  auto answer = parser.release();
  rt::http::Response response;
  response.status = answer.result_int();
  for (const auto& field : answer) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(answer.body());
  co_return Attempt{std::move(response), false, reusable};
}

// One exchange under one deadline that covers it whole: on a kept connection
// when the pool has one, and on a new one when there is none or when the
// kept one could not deliver a request the engine cannot have acted on.
// A connection whose answer was read whole and that the engine keeps open
// goes back to the pool.
asio::awaitable<Attempt> run_exchange(Strand strand, std::shared_ptr<ConnectionPool> pool, std::filesystem::path socket,
                                      rt::http::Exchange request, std::chrono::milliseconds deadline) {
  auto c = std::make_shared<Connection>(strand);
  c->timer.expires_after(deadline);
  c->timer.async_wait([weak = std::weak_ptr<Connection>(c)](const boost::system::error_code& ec) {
    auto conn = weak.lock();
    if (ec || !conn) return;
    conn->timed_out = true;
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  });
  struct Stop {
    Connection& c;
    ~Stop() { c.timer.cancel(); }
  } stop{*c};

  std::string text = wire(request);
  const bool resendable = request.method == "GET";
  int kept = pool->take();
  if (kept >= 0) {
    boost::system::error_code ec;
    c->socket.assign(asio::local::stream_protocol(), kept, ec);
    if (ec) {
      ::close(kept);
    } else {
      auto attempt = co_await write_and_read(*c, text, resendable);
      if (attempt.reusable && !c->timed_out) {
        int fd = c->socket.release(ec);
        if (!ec) pool->give(fd);
      }
      if (attempt.outcome || !attempt.unsent || c->timed_out) co_return attempt;
      c->socket.close(ec);
    }
  }

  asio::local::stream_protocol::endpoint endpoint(socket.string());
  auto [connect_error] = co_await c->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error || c->timed_out) {
    co_return failed(*c, rt::http::ExchangeFailure::NoConnection, connect_error.message(), true);
  }
  auto attempt = co_await write_and_read(*c, text, resendable);
  if (attempt.reusable && !c->timed_out) {
    boost::system::error_code ec;
    int fd = c->socket.release(ec);
    if (!ec) pool->give(fd);
  }
  co_return attempt;
}

asio::awaitable<Attempt> exchange(std::shared_ptr<ConnectionPool> pool, std::filesystem::path socket,
                                  rt::http::Exchange request, std::chrono::milliseconds deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = run_exchange(strand, std::move(pool), std::move(socket), std::move(request), deadline);
  // A cancellation from the caller (a tool call cancelled, or a race the
  // request lost) crosses to the strand by a shared hold, so that one that
  // arrives as the exchange ends finds nothing rather than freed memory.
  co_return co_await rt::run_on(strand, std::move(run));
}

}  // namespace

// The longest plain-text refusal passed on as the engine wrote it.
constexpr std::size_t kPlainRefusalBytes = 4096;

namespace {

// The byte of `body` (counted from 1) that byte `at` of its cleaned copy
// came from: each U+FFFD of that copy stands at the first of the bytes it
// replaced, as many as text::append_utf8_lossy takes for one.
std::size_t body_byte(std::string_view body, std::size_t at) {
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < body.size()) {
    std::size_t n = text::utf8_sequence_length(body, in);
    std::size_t written = n;
    const bool replaced = n == 0;
    if (replaced) {
      auto c = static_cast<unsigned char>(body[in]);
      std::size_t want = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
      unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      n = 1;
      while (n < want && in + n < body.size()) {
        auto next = static_cast<unsigned char>(body[in + n]);
        if (n == 1 ? (next < lo || next > hi) : (next < 0x80 || next > 0xBF)) break;
        ++n;
      }
      written = 3;
    }
    if (at <= out + written) return in + (replaced || at <= out ? 1 : at - out);
    in += n;
    out += written;
  }
  return body.size() + 1;
}

}  // namespace

std::expected<JsonValue, std::string> answer_value(std::string_view body) {
  Json value;
  if (body.empty()) return JsonValue(std::move(value));
  // Most answers are plain UTF-8 JSON, read here without a cleaned copy; the
  // rest go through the library after bytes that are not UTF-8 become U+FFFD.
  if (read_plain_json_text(body, value)) return JsonValue(std::move(value));
  // Every user of the value copies and writes it recursively: a body that
  // nests deeper than a message from outside may is not read, or it would
  // overflow the stack of the tool call that got it.
  if (decode::nests_deeper_than(body, decode::kOutsideNesting)) {
    return std::unexpected(fmt::format(
        "The qel engine answered something unreadable: it nests more than {} levels deep", decode::kOutsideNesting));
  }
  std::string text = text::utf8_lossy(body);
  // The fault is told in this client's words: the library's own text (its
  // exception names and codes) means nothing to the person reading it.
  try {
    value = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The library counts the end of the text as one more byte.
    if (e.byte > text.size()) {
      return std::unexpected(std::string("The qel engine answered something unreadable: it ends before its JSON does"));
    }
    return std::unexpected(fmt::format("The qel engine answered something unreadable: it is not JSON from byte {} on",
                                       body_byte(body, e.byte)));
  } catch (const Json::out_of_range&) {
    return std::unexpected(std::string("The qel engine answered something unreadable: it holds a number out of range"));
  } catch (const Json::exception&) {
    return std::unexpected(std::string("The qel engine answered something unreadable: it is not JSON"));
  }
  return JsonValue(std::move(value));
}

EngineError EngineError::not_found() { return EngineError{"not in the Data Catalog", 404, false}; }

std::string EngineError::about(std::string_view kind, std::string_view id) const {
  if (status == 404)
    return fmt::format("No {} found for \"{}\" ({}). Use find_items to get a current id.", kind, id, message);
  if (status == 422)
    return fmt::format("qel can't do this with this {}: {} Check it in the qel app.", kind, sentence(message));
  if (status == 502) {
    return fmt::format(
        "qel couldn't finish reading this {}: {} Try again in a moment; if it keeps failing, open it in the qel app.",
        kind, sentence(message));
  }
  return message;
}

std::string sentence(std::string_view text) {
  std::string_view t = text::trim_unicode(text);
  if (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?')) return std::string(t);
  return fmt::format("{}.", t);
}

std::string_view route(std::string_view path) { return path.substr(0, path.find('?')); }

unsigned timeout_for(std::string_view r) {
  if (r == "/v1/query" || r.starts_with("/v1/query/")) return 35;
  if (r.starts_with("/v1/sources/") && r.ends_with("/tables")) return 180;
  if (r.starts_with("/v1/reports/")) return 90;
  if (r.starts_with("/v1/workspace-connectors/") && (r.ends_with("/test") || r.ends_with("/draft-run"))) return 120;
  return 45;
}

std::expected<EngineClient, errs::Error> EngineClient::create(std::filesystem::path socket, Deadline deadline) {
  if (!deadline) {
    deadline = [](std::string_view r) { return std::chrono::milliseconds(std::chrono::seconds(timeout_for(r))); };
  }
  return EngineClient(std::move(socket), std::move(deadline), std::make_shared<ConnectionPool>());
}

EngineClient EngineClient::acting_as(std::string_view name) const {
  EngineClient acting = *this;
  std::string clean = without_controls(name);
  std::string cut(text::first_chars(text::trim_unicode(clean), kActorChars));
  acting.actor_ = cut.empty() ? std::string("AI client") : cut;
  return acting;
}

std::string EngineClient::actor_name() const { return actor_.value_or("AI client"); }

// Each returns the exchange itself, which starts when it is awaited.
boost::asio::awaitable<std::expected<JsonValue, EngineError>> EngineClient::get(std::string path) const {
  return send("GET", std::move(path), std::nullopt);
}

boost::asio::awaitable<std::expected<JsonValue, EngineError>> EngineClient::del(std::string path) const {
  return send("DELETE", std::move(path), std::nullopt);
}

boost::asio::awaitable<std::expected<JsonValue, EngineError>> EngineClient::post(std::string path,
                                                                                 JsonValue body) const {
  return send("POST", std::move(path), json_text(body));
}

boost::asio::awaitable<std::expected<JsonValue, EngineError>> EngineClient::put(std::string path,
                                                                                JsonValue body) const {
  return send("PUT", std::move(path), json_text(body));
}

boost::asio::awaitable<std::expected<JsonValue, EngineError>> EngineClient::patch(std::string path,
                                                                                  JsonValue body) const {
  return send("PATCH", std::move(path), json_text(body));
}

boost::asio::awaitable<std::expected<EngineClient::Text, EngineError>> EngineClient::get_text(std::string path) const {
  return send_text("GET", std::move(path), std::nullopt);
}

boost::asio::awaitable<std::expected<EngineClient::Text, EngineError>> EngineClient::post_text(std::string path,
                                                                                               JsonValue body) const {
  return send_text("POST", std::move(path), json_text(body));
}

boost::asio::awaitable<std::expected<JsonValue, EngineError>> EngineClient::send(
    std::string method, std::string path, std::optional<std::string> body) const {
  auto sent = send_text(std::move(method), std::move(path), std::move(body));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto value = answer_value(answer->body);
  if (!value) co_return std::unexpected(EngineError{std::move(value.error()), answer->status, false});
  co_return std::move(*value);
}

boost::asio::awaitable<std::expected<EngineClient::Text, EngineError>> EngineClient::send_text(
    std::string method, std::string path, std::optional<std::string> body) const {
  if (decides(path)) {
    co_return std::unexpected(EngineError{
        "An AI tool cannot approve or reject a decision: the user does that in the qel app.", std::nullopt, false});
  }
  // No engine can serve a socket this long, and Asio would throw building
  // its address: the call is answered as one with no engine at all.
  if (auto refused = platform::socket_path_too_long(socket_)) {
    co_return std::unexpected(EngineError{std::move(*refused), std::nullopt, false});
  }
  std::string r(route(path));
  rt::http::Exchange exchange{method, path, {}, {}};
  if (actor_) exchange.headers.push_back({"x-qel-actor", fmt::format("agent:{}", *actor_)});
  exchange.headers.push_back({"x-qel-client", "mcp"});
  if (body) {
    exchange.headers.push_back({"content-type", "application/json"});
    exchange.body = std::move(*body);
  }
  auto limit = deadline_(r);
  auto socket = socket_;
  auto sent = mcp::exchange(pool_, std::move(socket), std::move(exchange), limit);
  Attempt attempt = co_await std::move(sent);
  auto& answer = attempt.outcome;
  if (!answer) {
    switch (answer.error().kind) {
      case rt::http::ExchangeFailure::TimedOut:
        co_return std::unexpected(EngineError{
            fmt::format("{} {} took longer than {} s, so qel-desktop stopped waiting. qel may be busy with a sync, a "
                        "report or another query; try again in a moment.",
                        method, r, timeout_for(r)),
            std::nullopt, true, false, attempt.unsent});
      case rt::http::ExchangeFailure::NoConnection:
        co_return std::unexpected(
            EngineError{fmt::format("qel isn't running on this Mac (no engine at {}). Open the qel app and try again.",
                                    socket_.string()),
                        std::nullopt, false});
      case rt::http::ExchangeFailure::BrokeOff:
        co_return std::unexpected(EngineError{
            fmt::format("The qel engine's answer broke off ({}). Check that the qel app is open, then try again.",
                        answer.error().description),
            std::nullopt, false, !attempt.unsent});
    }
  }
  auto status = static_cast<std::uint16_t>(answer->status);
  if (status >= 200 && status <= 299) co_return Text{status, std::move(answer->body)};
  auto value = answer_value(answer->body);
  if (!value) {
    // The engine refuses a body it cannot read in a plain sentence rather
    // than JSON; that sentence is the refusal, not the parser's complaint.
    std::string plain = text::utf8_lossy(text::trim_ascii(answer->body));
    if (!plain.empty() && plain.front() != '{' && plain.front() != '[' && plain.size() <= kPlainRefusalBytes) {
      co_return std::unexpected(EngineError{std::move(plain), status, false});
    }
    co_return std::unexpected(EngineError{std::move(value.error()), status, false});
  }
  const Json& read = value->get();
  if (read.is_object() && read.contains("error") && read["error"].is_string()) {
    co_return std::unexpected(EngineError{read["error"].get<std::string>(), status, false});
  }
  co_return std::unexpected(
      EngineError{fmt::format("The qel engine answered {}.", status_text(status)), status, false});
}

}  // namespace tarvo_engine::mcp
