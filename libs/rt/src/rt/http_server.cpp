// The HTTP/1.1 server. Every connection is a coroutine on a strand of its
// own; the accept loop runs on the server's strand. A connection that is kept
// for another request goes on, from then on, on one of the runtime's lanes
// (one thread each), which stands for its strand below: its first request is
// served where it was accepted, with no hand-off between threads, and the
// requests of a kept connection follow each other on one thread. Everything
// a connection knows about its state (idle, stopping) is touched only on its
// strand, so the stop signal reaches it by a post to that strand.
//
// serve() blocks its caller on a condition variable until the accept loop has
// ended and every connection object is gone. Connection objects are owned by
// their coroutine frames, so when the runtime shuts down and destroys the
// frames, the connections deregister themselves and serve() returns too.
#include "rt/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <arpa/inet.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rt/asio.hpp"
#include "rt/sharded_ptr.hpp"
#include "slog/slog.hpp"

namespace rt::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

using Protocol = asio::local::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = Protocol::acceptor;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 256 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kRetryAccept = std::chrono::milliseconds(100);
constexpr auto kPastCapWait = std::chrono::milliseconds(2000);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr auto use = asio::as_tuple(asio::use_awaitable);

Response too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }
Response internal_error() { return Response::text(500, "Internal Server Error"); }
Response header_too_large() { return Response::text(431, "Request Header Fields Too Large"); }
Response too_many_connections() {
  return Response::text(503, "Service Unavailable: too many open connections; try again shortly");
}
Response too_many_bodies() {
  return Response::text(503, "Service Unavailable: too many request bodies are being received; try again shortly");
}

// The characters of a header name: letters, digits and "!#$%&'*+-.^_`|~".
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int ch = '0'; ch <= '9'; ++ch) table[ch] = true;
  for (int ch = 'a'; ch <= 'z'; ++ch) table[ch] = table[ch - 'a' + 'A'] = true;
  for (char ch : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(ch)] = true;
  return table;
}();

bool is_token_char(unsigned char ch) { return kTokenChars[ch]; }

// A header the handler gives is sent only when it cannot break the framing
// of the answer: a valid name, and no line break or NUL in the value.
bool sendable(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char ch : h.name) {
    if (!is_token_char(ch)) return false;
  }
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Framing is the server's: these headers from the handler are not sent.
bool framing(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "connection");
}

bool asks_to_close(const Response& r) {
  for (const auto& h : r.headers) {
    if (beast::iequals(h.name, "connection") && beast::iequals(h.value, "close")) return true;
  }
  return false;
}

bool is_http_error(const error_code& ec) {
  return ec.category() == bh::make_error_code(bh::error::bad_target).category();
}

}  // namespace

struct Listener::Impl {
  Impl(Acceptor a, std::filesystem::path p, std::uint16_t tcp_port = 0)
      : acceptor(std::move(a)), path(std::move(p)), port(tcp_port) {}
  Acceptor acceptor;
  std::filesystem::path path;
  std::uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

BodyBudget::Hold::~Hold() = default;
BodyBudget::~BodyBudget() = default;

const std::filesystem::path& Listener::path() const {
  static const std::filesystem::path none;
  return impl_ ? impl_->path : none;
}

std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

std::expected<Listener, std::error_code> listen_loopback(Runtime& runtime, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto failed = [fd] {
    std::error_code ec(errno, std::system_category());
    ::close(fd);
    return std::unexpected(ec);
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed();
  if (::listen(fd, SOMAXCONN) != 0) return failed();
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return failed();
  // The acceptor only waits for readiness and connections are taken with
  // accept4, so the stream-socket wrapper serves a TCP descriptor as well.
  Acceptor acceptor(context(runtime));
  error_code ec;
  acceptor.assign(Protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(static_cast<std::error_code>(ec));
  }
  return Listener(std::make_unique<Listener::Impl>(std::move(acceptor), std::filesystem::path(), ntohs(addr.sin_port)));
}

std::expected<Listener, std::error_code> listen_unix(Runtime& runtime, const std::filesystem::path& path) {
  const std::string& native = path.native();
  // An empty path would bind an abstract, automatically named socket.
  if (native.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (native.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  // Close-on-exec from the start: child processes must not inherit the
  // engine's socket and keep it open.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  Acceptor acceptor(context(runtime));
  error_code ec;
  acceptor.assign(Protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(static_cast<std::error_code>(ec));
  }
  acceptor.bind(Protocol::endpoint(native), ec);
  if (ec) return std::unexpected(static_cast<std::error_code>(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(static_cast<std::error_code>(ec));
  return Listener(std::make_unique<Listener::Impl>(std::move(acceptor), path));
}

namespace {

struct Connection;

// What a connection is doing, as the sweep sees it: each phase but Handling
// has its time-out.
enum class Phase : int { Idle, Head, Body, Handling, Writing };

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The sweep looks at the connections a few times per shortest time-out.
std::chrono::milliseconds sweep_interval(const Limits& l) {
  auto shortest = std::min({l.read_timeout, l.idle_timeout, l.write_timeout, l.drain_timeout});
  return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

class CountedBudget final : public BodyBudget {
 public:
  explicit CountedBudget(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

  std::unique_ptr<Hold> hold() override { return std::make_unique<CountedHold>(state_); }

 private:
  struct State {
    explicit State(std::size_t l) : limit(l) {}
    std::size_t limit;
    std::atomic<std::size_t> used{0};
  };
  class CountedHold final : public Hold {
   public:
    explicit CountedHold(std::shared_ptr<State> s) : state_(std::move(s)) {}
    ~CountedHold() override { state_->used.fetch_sub(held_, std::memory_order_relaxed); }
    bool grow(std::size_t more) override {
      std::size_t seen = state_->used.load(std::memory_order_relaxed);
      do {
        if (more > state_->limit || seen > state_->limit - more) return false;
      } while (!state_->used.compare_exchange_weak(seen, seen + more, std::memory_order_relaxed));
      held_ += more;
      return true;
    }

   private:
    std::shared_ptr<State> state_;
    std::size_t held_ = 0;
  };
  std::shared_ptr<State> state_;
};

struct Server {
  Server(Runtime& r, Acceptor a, Handler h, ServeOptions o)
      : runtime(r),
        io(context(r)),
        gate(detail::gate(r)),
        gates(gate),
        strand(asio::make_strand(io)),
        acceptor(std::move(a)),
        sweep_timer(strand),
        handler(std::move(h)),
        body_limit(std::move(o.body_limit)),
        limits(o.limits),
        served_past_cap(std::move(o.served_past_cap)),
        over_limit(std::move(o.over_limit)),
        budget(o.body_budget ? std::move(o.body_budget) : counted_budget(o.limits.body_budget)),
        // A few connections past the cap are read, so that the status route
        // still answers and the rest learn why they are refused.
        overflow_cap(std::max<std::size_t>(8, o.limits.max_connections / 16)) {}

  Runtime& runtime;
  asio::io_context& io;
  std::shared_ptr<detail::Gate> gate;
  // The gate as each request's slot takes it: every request copies it.
  ShardedPtr<detail::Gate> gates;
  asio::strand<asio::io_context::executor_type> strand;
  Acceptor acceptor;
  asio::steady_timer sweep_timer;  // on the strand
  Handler handler;
  BodyLimit body_limit;
  Limits limits;
  std::function<bool(std::string_view, std::string_view)> served_past_cap;
  std::function<Response(std::string_view, std::string_view)> over_limit;
  std::shared_ptr<BodyBudget> budget;
  std::size_t overflow_cap;

  // Set before the connections are told to stop: a connection moving to a
  // lane stays where the stop reaches it.
  std::atomic<bool> stop_asked{false};
  // On the strand.
  bool stopping = false;
  std::int64_t stopped_at = 0;
  bool warned_full = false;
  bool drain_logged = false;
  std::uint64_t next_id = 0;

  std::atomic<bool> finished{false};  // serve() has returned
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::size_t regular = 0;   // connections within the cap
  std::size_t overflow = 0;  // connections past it
  bool accept_ended = false;
  bool cancelled = false;  // the accept loop was destroyed by a runtime shutdown
  std::optional<errs::Error> failure;
};

struct Connection {
  Connection(std::shared_ptr<Server> s, std::optional<Lane> l, Socket sock, std::uint64_t i, bool past_cap)
      : server(std::move(s)),
        lane(std::move(l)),
        socket(std::move(sock)),
        wake(socket.get_executor()),
        id(i),
        overflow(past_cap) {}

  ~Connection() {
    // A connection that went on on a lane left its place and its count to
    // the connection that goes on there.
    if (moved) return;
    {
      std::lock_guard lock(server->mutex);
      server->connections.erase(id);
      --(overflow ? server->overflow : server->regular);
    }
    server->changed.notify_all();
  }

  // On the strand. `enter` starts the phase's time-out; `set` is for a
  // phase whose start is not timed (handling has no time-out, and a body
  // already in has nothing left to wait for).
  void enter(Phase p) {
    set(p);
    progressed();
  }
  void set(Phase p) { phase.store(static_cast<int>(p), std::memory_order_relaxed); }
  void progressed() { since.store(now_ns(), std::memory_order_relaxed); }

  // Any thread: whether the phase has run past its time-out at `now`.
  bool overdue(std::int64_t now) const {
    const Limits& l = server->limits;
    std::chrono::milliseconds limit;
    switch (static_cast<Phase>(phase.load(std::memory_order_relaxed))) {
      case Phase::Idle:
        limit = l.idle_timeout;
        break;
      case Phase::Head:
      case Phase::Body:
        limit = l.read_timeout;
        break;
      case Phase::Writing:
        limit = l.write_timeout;
        break;
      case Phase::Handling:
      default:
        return false;
    }
    // A connection past the cap gets only a short while to send its one
    // request, so that the few places there keep coming free.
    if (overflow && phase.load(std::memory_order_relaxed) != static_cast<int>(Phase::Writing)) {
      limit = std::min(limit, std::min(l.read_timeout, kPastCapWait));
    }
    return now - since.load(std::memory_order_relaxed) >= std::chrono::nanoseconds(limit).count();
  }

  bool head_pending() const {
    auto p = static_cast<Phase>(phase.load(std::memory_order_relaxed));
    return p == Phase::Idle || p == Phase::Head;
  }

  // On the strand: ends the connection whatever it is doing. Its coroutine
  // wakes with an error and finishes.
  void close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
    wake.cancel();
  }

  // On the strand. A connection without a complete request head closes now;
  // a busy one finishes its request first.
  void stop() {
    stopping = true;
    if (head_pending()) close();
  }

  std::shared_ptr<Server> server;
  std::optional<Lane> lane;  // the lane the connection runs on, held while it lives; none on a strand
  Socket socket;
  asio::steady_timer wake;  // cancelled when the handler's answer arrives
  std::uint64_t id;
  bool overflow;  // past the cap: one request, and only one the server still serves there
  std::atomic<int> phase{static_cast<int>(Phase::Idle)};
  std::atomic<std::int64_t> since{now_ns()};
  // On the strand.
  bool stopping = false;
  bool closed = false;
  bool moved = false;  // handed on to a lane
  std::string head;    // the answer's head being written, kept for the next
};

// Where the handler's answer waits for the connection. Reply may be called
// from any thread; it wakes the connection through a post to its strand, and
// only while the runtime is up.
struct ReplySlot {
  ReplySlot(std::shared_ptr<detail::Gate> g, std::weak_ptr<Connection> c, std::string m, std::string t)
      : gate(std::move(g)), connection(std::move(c)), method(std::move(m)), target(std::move(t)) {}

  // False when an answer was given already.
  bool deliver(Response r) {
    {
      std::lock_guard lock(mutex);
      if (answered) return false;
      answered = true;
      response = std::move(r);
      // An answer given before the connection starts to wait is found by
      // its look at ready(); waking it would cost a round through the
      // scheduler for nothing.
      if (!waiting) return true;
    }
    gate->enter([this] {
      if (auto c = connection.lock()) asio::post(c->socket.get_executor(), [c] { c->wake.cancel(); });
    });
    return true;
  }

  bool ready() {
    std::lock_guard lock(mutex);
    return answered;
  }

  // Marks the request answered without handing the answer over, for an
  // answer the connection's own thread writes itself; false when an answer
  // was given already.
  bool claim() {
    std::lock_guard lock(mutex);
    if (answered) return false;
    answered = true;
    return true;
  }

  // Hands over a claimed answer after all, for the connection to write.
  void put(Response r) {
    std::lock_guard lock(mutex);
    response = std::move(r);
  }

  // On the connection's strand: true when the answer is there; otherwise
  // the connection waits from now on and a later answer wakes it. The wake
  // is posted to the same strand, so it cannot run before the wait starts.
  bool ready_or_wait() {
    std::lock_guard lock(mutex);
    if (!answered) waiting = true;
    return answered;
  }

  Response take() {
    std::lock_guard lock(mutex);
    return std::move(*response);
  }

  // The last copy of the request's Reply is gone: answers 500 if none of
  // them was called, so that a request cannot hang on a lost Reply.
  void dropped() {
    if (ready()) return;
    bool up = gate->enter([] {});
    if (deliver(internal_error()) && up) {
      slog::error("rt", "a request handler dropped its reply without answering",
                  {slog::str("method", method), slog::str("target", target)});
    }
  }

  std::shared_ptr<detail::Gate> gate;
  std::weak_ptr<Connection> connection;
  std::string method, target;           // for the log
  std::atomic<std::size_t> replies{0};  // copies of the Reply alive
  std::mutex mutex;
  bool answered = false;
  bool waiting = false;
  std::optional<Response> response;
  // Asked once the client has closed its end before the answer (watch_peer).
  std::stop_source client_gone;
};

// An answer given within the handler's call, on the connection's own
// thread: it is written there and then, so that the client has it before
// the handler and what called it have unwound. What the socket does not take
// at once is written by the connection after the call, as any answer.
struct AnswerInCall {
  enum class State { None, Written, Rest, Broke };

  ReplySlot* slot;
  Connection* connection;
  unsigned version;
  bool head_only;
  bool keep;
  State state = State::None;  // None: the connection writes the answer, if one comes
  bool again = false;         // the connection is kept after the answer
  std::size_t sent = 0;       // bytes of the head and the body written so far
  std::string_view body;      // what is sent of `response.body`
  Response response;          // kept until the rest is written
  // The request body's share of the budget, given back before the answer
  // goes out: a client that has its answer may send the next body at once.
  std::unique_ptr<BodyBudget::Hold>* hold = nullptr;
};

// The answer being given within a handler's call on this thread, if any.
thread_local AnswerInCall* t_in_call = nullptr;

// Sets t_in_call for the handler's call.
class InCall {
 public:
  explicit InCall(AnswerInCall& here) : outer_(std::exchange(t_in_call, &here)) {}
  ~InCall() { t_in_call = outer_; }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  AnswerInCall* outer_;
};

bool write_in_call(AnswerInCall& here, ReplySlot& slot, Response r);

// One copy of a request's Reply. The copies count themselves on the slot, so
// that the slot and what its copies share take one allocation.
class ReplyRef {
 public:
  explicit ReplyRef(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {
    slot_->replies.fetch_add(1, std::memory_order_relaxed);
  }
  ReplyRef(const ReplyRef& other) : slot_(other.slot_) {
    if (slot_) slot_->replies.fetch_add(1, std::memory_order_relaxed);
  }
  ReplyRef(ReplyRef&& other) noexcept = default;  // leaves `other` without a slot
  ReplyRef& operator=(const ReplyRef&) = delete;
  ReplyRef& operator=(ReplyRef&&) = delete;
  ~ReplyRef() {
    if (slot_ && slot_->replies.fetch_sub(1, std::memory_order_acq_rel) == 1) slot_->dropped();
  }

  void operator()(Response r) const {
    AnswerInCall* here = t_in_call;
    const bool given = here != nullptr && here->slot == slot_.get() ? write_in_call(*here, *slot_, std::move(r))
                                                                    : slot_->deliver(std::move(r));
    if (!given) {
      slog::warn("rt", "a request was answered twice; the second answer is ignored",
                 {slog::str("method", slot_->method), slog::str("target", slot_->target)});
    }
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

template <class Body>
void fill(bh::response<Body>& out, const Response& r, unsigned version, bool keep) {
  out.version(version);
  out.result(r.status);
  for (const auto& h : r.headers) {
    if (framing(h.name)) continue;
    if (!sendable(h)) {
      slog::warn("rt", "a response header was left out: its name or value is not valid", {slog::str("header", h.name)});
      continue;
    }
    out.insert(h.name, h.value);
  }
  out.keep_alive(keep);
}

// Writes as much as the socket takes at once, and waits only for the rest:
// an answer that fits the socket's buffer costs no round through the
// scheduler. The socket is non-blocking, so a full buffer gives would_block.
// Every piece the client takes counts as progress against the write
// time-out.
template <class Body>
asio::awaitable<error_code> write_message(Connection& c, bh::response<Body>& out) {
  bh::response_serializer<Body> serializer(out);
  error_code ec;
  while (!serializer.is_done()) {
    bh::write_some(c.socket, serializer, ec);
    if (ec) break;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    c.enter(Phase::Writing);
    ec = {};
    while (!ec && !serializer.is_done()) {
      std::tie(ec, std::ignore) = co_await bh::async_write_some(c.socket, serializer, use);
      c.progressed();
    }
  }
  co_return ec;
}

// The head and the body of an answer, as the part still to be written.
struct Pieces {
  Pieces(std::string_view head, std::string_view body, std::size_t sent)
      : buffers{asio::buffer(head), asio::buffer(body)}, left(head.size() + body.size()) {
    consume(sent);
  }
  void consume(std::size_t n) {
    left -= n;
    for (auto& piece : buffers) {
      std::size_t used = std::min(n, piece.size());
      piece += used;
      n -= used;
    }
  }
  std::array<asio::const_buffer, 2> buffers;
  std::size_t left;
};

// Writes as much as the socket takes now; would_block when it took less
// than all.
error_code write_what_fits(Connection& c, Pieces& pieces) {
  error_code ec;
  while (pieces.left > 0) {
    std::size_t n = c.socket.write_some(pieces.buffers, ec);
    if (ec) break;
    pieces.consume(n);
  }
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  return ec;
}

// Writes the head and the body, past the `sent` bytes already written, with
// as few system calls as the socket allows: at once as much as it takes,
// then waiting for the rest, as write_message does.
asio::awaitable<error_code> write_direct(Connection& c, std::string_view head, std::string_view body,
                                         std::size_t sent = 0) {
  Pieces pieces(head, body, sent);
  error_code ec = write_what_fits(c, pieces);
  if (ec == asio::error::would_block) {
    c.enter(Phase::Writing);
    ec = {};
    while (!ec && pieces.left > 0) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await c.socket.async_write_some(pieces.buffers, use);
      pieces.consume(n);
      c.progressed();
    }
  }
  co_return ec;
}

// The head of an answer as Beast writes it from `fill` and the framing
// `answer` adds (the status line, the handler's headers in their order, then
// Connection and Content-Length), when Beast would send those headers as
// they are: no name twice (Beast puts repeated names together) and no value
// with blanks at its ends (Beast trims them). False, leaving `out` as it
// was, when a header is not so; Beast then writes the answer.
bool direct_head(std::string& out, const Response& r, unsigned version, bool keep, bool with_length) {
  constexpr std::size_t kLongest = 60 * 1024;  // Beast refuses fields past 64 KiB
  auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  const Header* kept[16];
  std::size_t count = 0;
  bool left_out = false;
  for (const auto& h : r.headers) {
    if (framing(h.name)) continue;
    if (!sendable(h)) {
      left_out = true;
      continue;
    }
    if (count == std::size(kept) || h.name.size() > kLongest || h.value.size() > kLongest) return false;
    if (!h.value.empty() && (blank(h.value.front()) || blank(h.value.back()))) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (beast::iequals(kept[i]->name, h.name)) return false;
    }
    kept[count++] = &h;
  }
  for (const auto& h : r.headers) {
    if (left_out && !framing(h.name) && !sendable(h)) {
      slog::warn("rt", "a response header was left out: its name or value is not valid", {slog::str("header", h.name)});
    }
  }
  const unsigned code = r.status;
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       static_cast<char>('0' + version / 10),
                       '.',
                       static_cast<char>('0' + version % 10),
                       ' ',
                       static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + (code / 10) % 10),
                       static_cast<char>('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  auto reason = bh::obsolete_reason(static_cast<bh::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    out += kept[i]->name;
    out += ": ";
    out += kept[i]->value;
    out += "\r\n";
  }
  if (version < 11 && keep) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  if (with_length) {
    out += "Content-Length: ";
    char digits[24];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), r.body.size());
    out.append(digits, end);
    out += "\r\n";
  }
  out += "\r\n";
  return true;
}

// The handler's answer, or 500 for one whose status cannot be sent.
Response checked(Response r) {
  if (r.status < 200 || r.status > 999) {
    slog::error("rt", "a request handler answered with an invalid status", {slog::num("status", r.status)});
    return internal_error();
  }
  return r;
}

bool bodiless(const Response& r) { return r.status == 204 || r.status == 304; }

// On the connection's thread, within the handler's call: writes what the
// socket takes of the answer now. An answer whose head Beast must write is
// handed to the connection instead. False when an answer was given already.
bool write_in_call(AnswerInCall& here, ReplySlot& slot, Response r) {
  if (!slot.claim()) return false;
  r = checked(std::move(r));
  Connection& c = *here.connection;
  here.again = here.keep && !c.stopping && !asks_to_close(r);
  c.head.clear();
  if (!direct_head(c.head, r, here.version, here.again, !bodiless(r))) {
    slot.put(std::move(r));
    return true;
  }
  here.response = std::move(r);
  if (here.hold) here.hold->reset();  // answered: the body is the handler's business no more
  if (!here.head_only && !bodiless(here.response)) here.body = here.response.body;
  Pieces pieces(c.head, here.body, 0);
  error_code ec = write_what_fits(c, pieces);
  here.sent = c.head.size() + here.body.size() - pieces.left;
  here.state = !ec                              ? AnswerInCall::State::Written
               : ec == asio::error::would_block ? AnswerInCall::State::Rest
                                                : AnswerInCall::State::Broke;
  return true;
}

// Writes the answer; false when the connection broke.
asio::awaitable<bool> answer(Connection& c, Response r, unsigned version, bool head_only, bool keep) {
  r = checked(std::move(r));
  const bool no_body = bodiless(r);
  error_code ec;
  c.head.clear();
  if (direct_head(c.head, r, version, keep, !no_body)) {
    std::string_view body = head_only || no_body ? std::string_view() : std::string_view(r.body);
    ec = co_await write_direct(c, c.head, body);
    co_return !ec;
  }
  if (head_only || no_body) {
    bh::response<bh::empty_body> out;
    fill(out, r, version, keep);
    if (!no_body) out.content_length(r.body.size());
    ec = co_await write_message(c, out);
  } else {
    bh::response<bh::string_body> out;
    fill(out, r, version, keep);
    out.content_length(r.body.size());
    out.body() = std::move(r.body);
    ec = co_await write_message(c, out);
  }
  co_return !ec;
}

// The answer to a body over its request's limit: the one the options make,
// with the server's status, or the plain one.
Response too_large(Server& s, std::string_view method, std::string_view target) {
  if (!s.over_limit) return too_large();
  try {
    Response r = s.over_limit(method, target);
    r.status = 413;
    return r;
  } catch (const std::exception& e) {
    slog::error("rt", "the over-limit answer failed", {slog::disp("error", e.what())});
  } catch (...) {
    slog::error("rt", "the over-limit answer failed");
  }
  return too_large();
}

// Answers a request that could not be read, when there is anyone to answer;
// `over_limit` is the answer to a body over its limit.
asio::awaitable<void> refuse(Connection& c, const error_code& ec, unsigned version,
                             std::optional<Response> over_limit = std::nullopt) {
  if (!is_http_error(ec) || ec == bh::error::end_of_stream || ec == bh::error::partial_message ||
      ec == bh::error::short_read) {
    co_return;  // the peer went away, or the socket failed
  }
  Response r = ec == bh::error::body_limit     ? (over_limit ? std::move(*over_limit) : too_large())
               : ec == bh::error::header_limit ? header_too_large()
                                               : Response::text(400, "Bad Request");
  slog::debug("rt", "refused a request", {slog::num("status", r.status), slog::disp("error", ec.message())});
  co_await answer(c, std::move(r), version, false, false);
}

// Parses what the buffer already holds and reads from the socket only when
// the parser needs more: a request that arrived whole costs no round through
// the scheduler. With `whole` the body is read too, else only the header;
// `hold` is then grown with the body as it arrives, and a body it has no room
// for ends the read with no_buffer_space. The errors are those of Beast's own
// reads (end_of_stream when the peer closed before a request began,
// partial_message when it closed within one).
asio::awaitable<error_code> read_message(Connection& c, beast::flat_buffer& buffer,
                                         bh::request_parser<bh::string_body>& parser, bool whole,
                                         BodyBudget::Hold* hold = nullptr, std::size_t held = 0) {
  parser.eager(whole);
  for (;;) {
    error_code ec;
    if (buffer.size() > 0) {
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        // Beast keeps a header field in at most 64 KiB and throws past that:
        // the same refusal as for a header section that is too large.
        co_return bh::error::header_limit;
      }
      buffer.consume(used);
      // What the parser took is buffered even when it waits for more (a
      // chunk whose end has not come yet): it is counted now.
      if (hold && (!ec || ec == bh::error::need_more)) {
        std::size_t size = parser.get().body().size();
        if (size > held) {
          if (!hold->grow(size - held)) co_return asio::error::no_buffer_space;
          held = size;
        }
      }
      if (!ec && (whole ? parser.is_done() : parser.is_header_done())) co_return ec;
      if (ec && ec != bh::error::need_more) co_return ec;
      if (!ec && used > 0) continue;  // parsed a piece; there may be more
    }
    auto [rec, n] = co_await c.socket.async_read_some(buffer.prepare(kReadChunk), use);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return bh::error::end_of_stream;
      error_code eof;
      parser.put_eof(eof);
      co_return eof;
    }
    if (rec) co_return rec;
    c.progressed();
    buffer.commit(n);
  }
}

// After refusing a request whose body is still arriving: stop sending, then
// read and drop what the client still sends (bounded in bytes and time), so
// that closing does not reset the connection before the client has read the
// answer.
asio::awaitable<void> drain_before_close(std::shared_ptr<Connection> c, std::size_t max_bytes) {
  error_code ignored;
  c->socket.shutdown(Socket::shutdown_send, ignored);
  asio::steady_timer timer(c->socket.get_executor());
  timer.expires_after(std::chrono::seconds(2));
  timer.async_wait([c](error_code ec) {
    if (!ec) {
      error_code e;
      c->socket.cancel(e);
    }
  });
  std::array<char, 16384> scratch;
  std::size_t total = 0;
  while (total < max_bytes) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), use);
    if (ec) break;
    total += n;
  }
  timer.cancel();
}

// The most of a refused body that is read and dropped before closing.
std::size_t drop_limit(const bh::request_parser<bh::string_body>& parser) {
  auto length = parser.content_length();
  if (length) return static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64u << 20));
  return parser.chunked() ? std::size_t{64u << 20} : 0;
}

// Whether the request's Transfer-Encoding leaves its body length unknown: a
// last coding other than chunked, which a request must not have.
bool unframed(const bh::request_parser<bh::string_body>& parser) {
  const auto& message = parser.get();
  return message.find(bh::field::transfer_encoding) != message.end() && !parser.chunked();
}

// On the connection's strand, while the handler's answer is awaited and
// nothing of a next request is buffered: a client that closes its end now
// will read no answer, so the request is told and work that only makes the
// answer may stop. The socket is looked at without reading: an end of
// stream or an error means the client is gone; bytes are a next request,
// pipelined, left in the socket for the read loop, and the watch ends there.
// The connection cancels the watch once the answer is in.
void watch_peer(const std::shared_ptr<Connection>& c, const std::shared_ptr<ReplySlot>& slot) {
  c->socket.async_wait(Socket::wait_read, [c, slot](error_code ec) {
    if (ec || c->closed || slot->ready()) return;
    char byte;
    const ssize_t n = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      watch_peer(c, slot);  // woken with nothing to see: look again
      return;
    }
    slot->client_gone.request_stop();
  });
}

void spawn_connection(std::shared_ptr<Connection> c, beast::flat_buffer buffer);

// On the connection's strand, between two requests: the connection goes on
// on a lane, with a socket there for the same descriptor and what the buffer
// holds of the next request. False, leaving it as it is, when no lane can be
// had or the server is stopping.
bool move_to_lane(const std::shared_ptr<Connection>& c, beast::flat_buffer& buffer) {
  Server& s = *c->server;
  if (c->lane) return false;
  std::shared_ptr<Connection> next;
  {
    // Under the lock, so that a stop either finds this connection in its
    // place or the one on the lane.
    std::lock_guard lock(s.mutex);
    if (s.stop_asked.load()) return false;
    Lane lane(s.runtime);
    if (!lane.own_thread()) return false;
    // Nothing is pending on the socket between requests, so it lets go of
    // its descriptor at once.
    error_code ec;
    const int fd = c->socket.release(ec);
    if (ec) return false;
    Socket socket(lane.executor());
    socket.assign(Protocol(), fd, ec);
    if (ec) ::close(fd);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      // The connection ends here (the socket closes what it holds).
      c->closed = true;
      return true;
    }
    next = std::make_shared<Connection>(c->server, std::move(lane), std::move(socket), c->id, c->overflow);
    s.connections[c->id] = next;
    c->moved = true;
  }
  spawn_connection(std::move(next), std::move(buffer));
  return true;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c, beast::flat_buffer buffer) {
  Server& s = *c->server;
  while (!c->stopping && !c->closed) {
    if (buffer.size() == 0) {
      c->enter(Phase::Idle);
      auto [ec, n] = co_await c->socket.async_read_some(buffer.prepare(kReadChunk), use);
      if (ec) break;
      buffer.commit(n);
    }
    c->enter(Phase::Head);

    bh::request_parser<bh::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The limit depends on the request line, so it is checked once the
    // header is in.
    parser.body_limit(boost::none);
    auto hec = co_await read_message(*c, buffer, parser, false);
    if (hec) {
      co_await refuse(*c, hec, 11);
      break;
    }
    // A body still to come is read against the read time-out from now.
    if (parser.is_done()) {
      c->set(Phase::Body);
    } else {
      c->enter(Phase::Body);
    }
    auto& message = parser.get();
    const unsigned version = message.version();
    const bool head_only = message.method() == bh::verb::head;
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());

    if (unframed(parser)) {
      co_await answer(*c, Response::text(400, "Bad Request"), version, head_only, false);
      break;
    }
    if (c->overflow && !(s.served_past_cap && s.served_past_cap(request.method, request.target))) {
      co_await answer(*c, too_many_connections(), version, head_only, false);
      if (!parser.is_done()) co_await drain_before_close(c, drop_limit(parser));
      break;
    }

    std::optional<std::size_t> limit = kDefaultBodyLimit;
    if (s.body_limit) {
      try {
        limit = s.body_limit(request.method, request.target);
      } catch (const std::exception& e) {
        slog::error("rt", "the body limit failed", {slog::disp("error", e.what())});
        limit.reset();
      }
    }
    if (!limit) {
      co_await answer(*c, internal_error(), version, head_only, false);
      break;
    }
    if (auto length = parser.content_length(); length && *length > *limit) {
      co_await answer(*c, too_large(s, request.method, request.target), version, head_only, false);
      co_await drain_before_close(c, drop_limit(parser));
      break;
    }
    parser.body_limit(*limit);
    // The buffered body is counted from its header on: a declared length at
    // once (the body is reserved whole), a chunked body as it arrives.
    std::unique_ptr<BodyBudget::Hold> hold;
    if (!parser.is_done()) {
      hold = s.budget->hold();
      auto length = parser.content_length();
      if (length && !hold->grow(static_cast<std::size_t>(*length))) {
        co_await answer(*c, too_many_bodies(), version, head_only, false);
        co_await drain_before_close(c, drop_limit(parser));
        break;
      }
      if (version == 11 && beast::iequals(message[bh::field::expect], "100-continue")) {
        auto [cec, cn] = co_await asio::async_write(c->socket, asio::buffer(kContinue), use);
        if (cec) break;
      }
      auto bec = co_await read_message(*c, buffer, parser, true, length ? nullptr : hold.get());
      if (bec == asio::error::no_buffer_space) {
        // The part of the body already in is dropped and its bytes go back
        // now, not once the client has hung up: the refusal must not make
        // the budget look fuller to the requests that come next.
        std::string().swap(parser.get().body());
        hold.reset();
        co_await answer(*c, too_many_bodies(), version, head_only, false);
        co_await drain_before_close(c, drop_limit(parser));
        break;
      }
      if (bec == bh::error::body_limit) {
        co_await refuse(*c, bec, version, too_large(s, request.method, request.target));
        break;
      }
      if (bec) {
        co_await refuse(*c, bec, version);
        break;
      }
    }
    c->set(Phase::Handling);
    const bool keep = parser.keep_alive() && !c->overflow;
    request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.body = std::move(message.body());

    auto slot = std::make_shared<ReplySlot>(s.gates.mine(), c, request.method, request.target);
    request.client_gone = slot->client_gone.get_token();
    AnswerInCall in_call{slot.get(), c.get(), version, head_only, keep};
    in_call.hold = &hold;
    {
      Reply reply = ReplyRef(slot);
      InCall here(in_call);
      try {
        s.handler(std::move(request), std::move(reply));
      } catch (const std::exception& e) {
        slog::error("rt", "a request handler failed with an exception", {slog::disp("error", e.what())});
        slot->deliver(internal_error());
      } catch (...) {
        slog::error("rt", "a request handler failed with an exception");
        slot->deliver(internal_error());
      }
    }
    bool again = false;
    if (in_call.state != AnswerInCall::State::None) {
      hold.reset();  // answered: the body is the handler's business no more
      if (in_call.state == AnswerInCall::State::Broke) break;
      if (in_call.state == AnswerInCall::State::Rest) {
        auto rest = co_await write_direct(*c, c->head, in_call.body, in_call.sent);
        if (rest) break;
      }
      again = in_call.again;
    } else {
      const bool watched = buffer.size() == 0 && !slot->ready();
      if (watched) watch_peer(c, slot);
      // A wake posted for an earlier answer may cut a wait short; the loop
      // looks again.
      while (!c->closed && !slot->ready_or_wait()) {
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(use);
      }
      if (watched && !c->closed) {
        // The watch is the only operation on the socket now; the next read,
        // or the hand-over to a lane, needs it gone.
        error_code ignored;
        c->socket.cancel(ignored);
      }
      if (c->closed) break;
      Response response = slot->take();
      hold.reset();  // answered: the body is the handler's business no more
      again = keep && !c->stopping && !asks_to_close(response);
      if (!co_await answer(*c, std::move(response), version, head_only, again)) break;
    }
    if (!again) break;
    if (move_to_lane(c, buffer)) co_return;
  }
  error_code ignored;
  c->socket.shutdown(Socket::shutdown_send, ignored);
  c->socket.close(ignored);
}

void spawn_connection(std::shared_ptr<Connection> c, beast::flat_buffer buffer) {
  auto ex = c->socket.get_executor();
  asio::co_spawn(ex, serve_connection(std::move(c), std::move(buffer)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      slog::error("rt", "a connection failed with an exception", {slog::disp("error", x.what())});
    } catch (...) {
      slog::error("rt", "a connection failed with an exception");
    }
  });
}

// On the server's strand: closes the connections that ran past a time-out,
// and every connection once the drain has taken too long. The connection
// looks again on its own strand, where its phase is certain.
void sweep(const std::shared_ptr<Server>& s) {
  const std::int64_t now = now_ns();
  const bool drain_over =
      s->stopping && now - s->stopped_at >= std::chrono::nanoseconds(s->limits.drain_timeout).count();
  std::vector<std::shared_ptr<Connection>> late;
  std::vector<std::shared_ptr<Connection>> looked_at;
  {
    std::lock_guard lock(s->mutex);
    for (auto& [id, weak] : s->connections) {
      auto c = weak.lock();
      if (!c) continue;
      if (drain_over || c->overdue(now)) late.push_back(c);
      // Let go after the lock: a connection that ended meanwhile may be held
      // here alone, and its end takes the lock.
      looked_at.push_back(std::move(c));
    }
  }
  if (drain_over && !late.empty() && !s->drain_logged) {
    s->drain_logged = true;
    slog::warn("rt", "closing the connections still open at the end of the drain",
               {slog::num("connections", static_cast<std::uint64_t>(late.size()))});
  }
  for (auto& c : late) {
    asio::post(c->socket.get_executor(), [c, drain_over] {
      if (drain_over || c->overdue(now_ns())) c->close();
    });
  }
}

asio::awaitable<void> sweep_connections(std::shared_ptr<Server> s) {
  const auto interval = sweep_interval(s->limits);
  while (!s->finished.load()) {
    s->sweep_timer.expires_after(interval);
    co_await s->sweep_timer.async_wait(use);
    if (s->finished.load()) break;
    sweep(s);
  }
}

// On the server's strand: stop accepting and tell every connection.
void begin_stop(const std::shared_ptr<Server>& s) {
  if (s->stopping) return;
  s->stopping = true;
  s->stop_asked.store(true);
  s->stopped_at = now_ns();
  error_code ignored;
  s->acceptor.close(ignored);
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(s->mutex);
    for (auto& [id, weak] : s->connections) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) asio::post(c->socket.get_executor(), [c] { c->stop(); });
}

// A connection with no room left even past the cap: one try at telling it
// why, without waiting, then it is closed.
void turn_away(int fd) {
  static const std::string answer = [] {
    Response r = too_many_connections();
    return fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n{}",
        r.body.size(), r.body);
  }();
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

// On the server's strand.
void start_connection(const std::shared_ptr<Server>& s, int fd) {
  // Small answers on a TCP connection go out at once; on a Unix socket the
  // option does not apply and the call fails harmlessly.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool past_cap = false, no_room = false;
  {
    std::lock_guard lock(s->mutex);
    if (s->regular < s->limits.max_connections) {
      ++s->regular;
    } else if (s->overflow < s->overflow_cap) {
      ++s->overflow;
      past_cap = true;
    } else {
      past_cap = no_room = true;
    }
  }
  if (past_cap && !s->warned_full) {
    slog::warn("rt", "too many open connections: new ones are answered 503",
               {slog::num("limit", static_cast<std::uint64_t>(s->limits.max_connections))});
    s->warned_full = true;
  } else if (!past_cap) {
    s->warned_full = false;
  }
  if (no_room) {
    turn_away(fd);
    return;
  }
  auto count_off = [&] {
    std::lock_guard lock(s->mutex);
    --(past_cap ? s->overflow : s->regular);
  };
  Socket socket(asio::make_strand(s->io));
  error_code ec;
  socket.assign(Protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    count_off();
    slog::warn("rt", "could not take an accepted connection", {slog::disp("error", ec.message())});
    return;
  }
  // Writes are tried at once and fall back to waiting (write_message).
  socket.non_blocking(true, ec);
  if (ec) {
    count_off();
    slog::warn("rt", "could not take an accepted connection", {slog::disp("error", ec.message())});
    return;
  }
  auto c = std::make_shared<Connection>(s, std::nullopt, std::move(socket), s->next_id++, past_cap);
  {
    std::lock_guard lock(s->mutex);
    s->connections.emplace(c->id, c);
  }
  spawn_connection(std::move(c), beast::flat_buffer());
}

enum class AcceptOutcome { Retry, RetryLater, Fatal };

AcceptOutcome classify(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptOutcome::Fatal;
  switch (ec.value()) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return AcceptOutcome::Retry;  // this connection failed, not the socket
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptOutcome::RetryLater;  // out of resources for now
    default:
      return AcceptOutcome::Fatal;
  }
}

// Marks the end of the accept loop when its coroutine frame goes, whether the
// loop ran to its end or the runtime destroyed it (even before it started).
class AcceptEnd {
 public:
  explicit AcceptEnd(std::shared_ptr<Server> s) : server_(std::move(s)) {}
  AcceptEnd(AcceptEnd&& other) noexcept : server_(std::move(other.server_)), finished_(other.finished_) {}
  AcceptEnd& operator=(AcceptEnd&&) = delete;
  ~AcceptEnd() {
    if (!server_) return;
    {
      std::lock_guard lock(server_->mutex);
      server_->accept_ended = true;
      if (!finished_) server_->cancelled = true;
    }
    server_->changed.notify_all();
  }
  Server& server() { return *server_; }
  const std::shared_ptr<Server>& shared() { return server_; }
  void finished() { finished_ = true; }

 private:
  std::shared_ptr<Server> server_;
  bool finished_ = false;
};

void fail(const std::shared_ptr<Server>& s, errs::Error error) {
  {
    std::lock_guard lock(s->mutex);
    if (!s->failure) s->failure = std::move(error);
  }
  begin_stop(s);
}

asio::awaitable<void> accept_connections(AcceptEnd end) {
  const auto& s = end.shared();
  bool warned = false;
  try {
    while (!s->stopping) {
      auto [ec] = co_await s->acceptor.async_wait(Acceptor::wait_read, use);
      if (s->stopping) break;
      if (!ec) {
        int fd = ::accept4(s->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          warned = false;
          start_connection(s, fd);
          continue;
        }
        ec = error_code(errno, boost::system::system_category());
      }
      switch (classify(ec)) {
        case AcceptOutcome::Retry:
          break;
        case AcceptOutcome::RetryLater:
          if (!warned) {
            slog::warn("rt", "accepting a connection failed; trying again", {slog::disp("error", ec.message())});
            warned = true;
          }
          co_await sleep_for(kRetryAccept);
          break;
        case AcceptOutcome::Fatal:
          fail(s, errs::Error(ec.message()).context("accepting a connection"));
          break;
      }
    }
  } catch (const std::exception& e) {
    fail(s, errs::Error(e.what()).context("accepting a connection"));
  }
  end.finished();
}

}  // namespace

std::shared_ptr<BodyBudget> counted_budget(std::size_t limit) { return std::make_shared<CountedBudget>(limit); }

std::expected<void, errs::Error> serve(Runtime& runtime, Listener listener, Handler handler, ServeOptions options,
                                       StopSource& stop) {
  if (!listener.impl_) return std::unexpected(errs::Error("the listener is closed"));
  if (!handler) return std::unexpected(errs::Error("no request handler was given"));
  // Waiting here would take a worker from the connections it waits for.
  if (context(runtime).get_executor().running_in_this_thread()) {
    return std::unexpected(errs::Error("serving must not block an async worker thread"));
  }
  auto s =
      std::make_shared<Server>(runtime, std::move(listener.impl_->acceptor), std::move(handler), std::move(options));
  listener.impl_.reset();

  std::stop_callback on_stop(stop.token(),
                             [s] { s->gate->enter([&] { asio::post(s->strand, [s] { begin_stop(s); }); }); });
  bool started = s->gate->enter([&] {
    asio::co_spawn(s->strand, accept_connections(AcceptEnd(s)), asio::detached);
    asio::co_spawn(s->strand, sweep_connections(s), asio::detached);
  });
  if (!started) return std::unexpected(errs::Error("the async runtime has shut down"));

  {
    std::unique_lock lock(s->mutex);
    s->changed.wait(lock, [&] { return s->accept_ended && s->connections.empty(); });
  }
  s->finished = true;
  s->gate->enter([&] { asio::post(s->strand, [s] { s->sweep_timer.cancel(); }); });
  // Nothing can call them any more; their captures go here, on the caller's
  // thread, rather than on whichever worker drops the server last.
  s->handler = nullptr;
  s->body_limit = nullptr;
  s->served_past_cap = nullptr;
  s->over_limit = nullptr;

  std::lock_guard lock(s->mutex);
  if (s->failure) return std::unexpected(*s->failure);
  if (s->cancelled) return std::unexpected(errs::Error("the async runtime shut down while serving"));
  return {};
}

}  // namespace rt::http
