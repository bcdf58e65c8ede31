// libcurl's multi interface on Asio: curl tells us which sockets to watch
// (socket callback) and when to wake it (timer callback); Asio waits on the
// sockets and the timer and hands each event back to curl. Every call into
// a multi handle runs on its driver's strand; a lane's driver needs none, as
// its context has one thread.
#include "ingest/http/transport.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ingest/http/inflate.hpp"
#include "ingest/http/url.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::http {

namespace asio = boost::asio;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::mutex& authority_mutex() {
  static std::mutex m;
  return m;
}
std::string& authority_file() {
  static std::string f;
  return f;
}

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The encodings the client decodes itself, in curl's order. It decodes
// them rather than curl, which takes a compressed body that ends early for
// a whole one.
const std::string& accept_encoding_line() {
  static const std::string line = "Accept-Encoding: deflate, gzip";
  return line;
}

// Whether a variable curl reads for a proxy holds a value. When none does
// as a transport starts, its transfers are told to use no proxy, so that
// curl does not read the environment again for every request; when one
// does, curl goes on reading it for each transfer as it chooses.
bool proxy_environment() {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

void trust_test_authority(std::string pem_file) {
  std::lock_guard l(authority_mutex());
  authority_file() = std::move(pem_file);
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return &v;
  }
  return nullptr;
}

std::optional<std::string> Request::take_header(std::string_view name) {
  std::optional<std::string> first;
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequal(it->first, name)) {
      if (!first) first = std::move(it->second);
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  return first;
}

void Request::set_header(std::string_view name, std::string value) {
  take_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Answer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return &v;
  }
  return nullptr;
}

BodySink::~BodySink() = default;

std::string Body::text() const {
  std::string out;
  out.reserve(size);
  for (const auto& p : pieces) out += p;
  return out;
}

using Result = std::expected<Answer, TransportFailure>;
using Handler = asio::any_completion_handler<void(boost::system::error_code, Result)>;

// The most a body's declared length reserves at once: a provider's header
// alone never makes the engine take more.
constexpr std::uint64_t kOnePieceBound = 256 << 10;
constexpr std::uint64_t kReadPadding = 64;

struct Socket {
  explicit Socket(asio::any_io_executor ex, int fd) : stream(std::move(ex), fd) {}
  asio::posix::stream_descriptor stream;
  int wanted = 0;  // CURL_POLL_*
  bool reading = false;
  bool writing = false;
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* pinned = nullptr;
  // The request's address as read for curl, while the handle may read it.
  std::shared_ptr<CURLU> address;
  // Borrowed from the awaiting coroutine, which keeps it until the answer.
  const Request* request = nullptr;
  Answer answer;
  std::optional<Handler> handler;
  // The result of a transfer that ended before anyone waited for it: one
  // the lane's coroutine started itself and that ended in that first call.
  std::optional<Result> settled;
  asio::any_io_executor home;          // the waiting coroutine's executor
  std::optional<std::string> refused;  // a refused address met while connecting
  std::optional<std::string> resolve_error;
  bool too_large = false;
  bool done = false;
  // The current answer's head has ended; its body goes to the request's
  // sink; the sink stopped the transfer.
  bool head_done = false;
  bool to_sink = false;
  bool sink_stopped = false;
  // The body was cut short on purpose: the answer stands as it is.
  bool cut = false;
  // When a byte of the answer last arrived (the start until one has), for
  // the idle limit, and kept only for a request that has one; and whether
  // its head has come.
  std::chrono::steady_clock::time_point last_data;
  bool head = false;
  char error[CURL_ERROR_SIZE] = {};
  // The handle was given a method other than GET or a body: it is reset
  // before another transfer takes it.
  bool shaped = false;
  // Whether the handle decodes answers once this transfer has it: it does
  // unless the request named its own encodings.
  bool decodes = true;
  // The decoder of the current answer's body, when it came compressed; an
  // encoding the client does not read, and a body that did not decode.
  std::unique_ptr<Inflater> inflater;
  bool unknown_coding = false;
  bool unreadable = false;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    if (pinned) curl_slist_free_all(pinned);
  }
};

// One curl multi handle and its connections, driven on one strand, or on a
// lane's own thread (`lane` is then its context).
struct Driver {
  Driver(rt::Runtime& rt, TransportOptions o, std::string ca, bool proxy_env, asio::any_io_executor ex,
         asio::io_context* lane_context = nullptr)
      : runtime(rt),
        options(std::move(o)),
        ca_file(std::move(ca)),
        proxy_env(proxy_env),
        lane(lane_context),
        strand(lane ? std::move(ex) : asio::any_io_executor(asio::make_strand(std::move(ex)))),
        timer(strand),
        watch_timer(strand) {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Driver() {
    watch_timer.cancel();
    for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
    transfers.clear();
    for (const auto& kept : ready) curl_easy_cleanup(kept.easy);
    for (const auto& kept : used) curl_easy_cleanup(kept.easy);
    if (spare_headers) curl_slist_free_all(spare_headers);
    curl_multi_cleanup(multi);
    for (auto& [fd, s] : sockets) {
      s->stream.release();
      ::close(fd);
    }
  }

  rt::Runtime& runtime;
  TransportOptions options;
  std::string ca_file;
  // Whether the proxy variables held a value when the transport started.
  bool proxy_env = false;
  asio::io_context* lane = nullptr;
  // Where every call into the multi handle runs: a strand of the shared
  // workers, or the lane's context itself, whose one thread already runs its
  // handlers one at a time and saves each event a strand's hop.
  asio::any_io_executor strand;
  asio::steady_timer timer;
  // The moment curl wants to be woken, and the moment the timer's one live
  // wait ends (when it has one).
  std::optional<std::chrono::steady_clock::time_point> wake_at;
  bool timer_armed = false;
  // Depth of our calls into curl, and a "now" timeout asked during one.
  int driving = 0;
  // Inside a socket event's handler, and inside a coroutine it resumed.
  int at_event = 0;
  int resuming = 0;
  // Transfers in a row that a lane's coroutine got back from their first
  // call into curl, without once letting the lane run anything else.
  int at_once = 0;
  static constexpr int kAtOnceInARow = 16;
  // Counts a scope in, and out again however it is left.
  struct Depth {
    explicit Depth(int& n) : n(n) { ++n; }
    ~Depth() { --n; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    int& n;
  };
  bool kick = false;
  std::chrono::steady_clock::time_point timer_expiry;
  // Reads the cancel flags of the running transfers every 100 ms while any
  // transfer has one.
  asio::steady_timer watch_timer;
  bool watching = false;
  CURLM* multi = nullptr;
  std::map<int, std::shared_ptr<Socket>> sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;
  // Easy handles of ended transfers, kept for the next ones: setting one up
  // from scratch costs more than reusing it. A handle comes back `used`,
  // still holding its last transfer's options; it leaves the multi handle
  // once the next transfer has gone out, so that the work falls while the
  // provider answers rather than between an answer and the next request.
  // A GET without a body leaves only options every transfer sets again, so
  // its handle is ready as it is, as a plain libcurl loop reuses its handle;
  // any other is reset and given the driver's fixed options first. Either
  // way, a ready handle points at nothing of the transfer that ended.
  struct Kept {
    CURL* easy;
    bool reset;  // whether to reset it before it is ready
  };
  std::vector<Kept> ready;
  std::vector<Kept> used;
  static constexpr std::size_t kIdleKept = 64;
  std::string line;  // the header line being handed to curl
  curl_slist* spare_headers = nullptr;
  // The last address read for curl, and its text: the pages of a stream
  // and the retries of a request often go to the address of the one before.
  std::string address_text;
  std::shared_ptr<CURLU> address;
  std::string agent_line = "User-Agent: " + options.user_agent;
  std::atomic<std::uint64_t> opened{0};
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // --- curl callbacks (all on the strand) ---

  // curl moves its wake-up after nearly every call; cancelling and arming
  // the Asio timer each time costs a reactor round and a woken worker. So a
  // wait already armed for an earlier moment stays: when it fires early it
  // re-arms for the moment curl now wants, or does nothing when curl wants
  // none.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Driver*>(userp);
    if (timeout_ms < 0) {
      self->wake_at.reset();
      return 0;
    }
    std::weak_ptr<bool> live = self->alive;
    if (timeout_ms == 0) {
      self->wake_at.reset();
      // "Now" asked during one of our own calls into curl: that call goes
      // on with it, with nothing queued behind it.
      if (self->driving > 0) {
        self->kick = true;
        return 0;
      }
      self->post_kick();
      return 0;
    }
    auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->wake_at = at;
    if (self->timer_armed && self->timer_expiry <= at) return 0;
    self->arm_timer(at);
    return 0;
  }

  // "Now" from outside our calls into curl: a post is much cheaper than
  // arming the timer.
  void post_kick() {
    std::weak_ptr<bool> live = alive;
    asio::post(strand, [this, live] {
      if (live.expired()) return;
      act(CURL_SOCKET_TIMEOUT, 0);
      finish_done();
    });
  }

  // One call into curl for a socket event or its timer, and the "now"
  // timeouts curl asks for meanwhile (a few; past those they are posted).
  void act(curl_socket_t fd, int flags) {
    int running = 0;
    ++driving;
    curl_multi_socket_action(multi, fd, flags, &running);
    for (int i = 0; kick && i < 8; ++i) {
      kick = false;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    --driving;
    if (kick && driving == 0) {
      kick = false;
      post_kick();
    }
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer_armed = true;
    timer_expiry = at;
    timer.expires_at(at);
    std::weak_ptr<bool> live = alive;
    timer.async_wait(asio::bind_executor(strand, [this, live, at](boost::system::error_code ec) {
      if (live.expired()) return;
      // Only the latest wait speaks for the timer; a replaced one is stale.
      if (timer_armed && timer_expiry == at) timer_armed = false;
      if (ec) return;
      if (!wake_at) return;
      if (*wake_at > std::chrono::steady_clock::now()) {
        if (!timer_armed) arm_timer(*wake_at);
        return;
      }
      wake_at.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
      finish_done();
    }));
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Driver*>(userp);
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) return 0;
    auto s = it->second;
    if (what == CURL_POLL_REMOVE) {
      s->wanted = 0;
      boost::system::error_code ignored;
      s->stream.cancel(ignored);
      return 0;
    }
    s->wanted = what;
    self->arm(fd, s);
    return 0;
  }

  void arm(int fd, const std::shared_ptr<Socket>& s) {
    std::weak_ptr<bool> live = alive;
    if ((s->wanted & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->stream.async_wait(asio::posix::stream_descriptor::wait_read,
                           asio::bind_executor(strand, [this, fd, s, live](boost::system::error_code ec) {
                             s->reading = false;
                             if (live.expired()) return;
                             on_ready(fd, s, ec, CURL_CSELECT_IN);
                           }));
    }
    if ((s->wanted & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->stream.async_wait(asio::posix::stream_descriptor::wait_write,
                           asio::bind_executor(strand, [this, fd, s, live](boost::system::error_code ec) {
                             s->writing = false;
                             if (live.expired()) return;
                             on_ready(fd, s, ec, CURL_CSELECT_OUT);
                           }));
    }
  }

  void on_ready(int fd, const std::shared_ptr<Socket>& s, boost::system::error_code ec, int flag) {
    auto it = sockets.find(fd);
    if (it == sockets.end() || it->second != s) return;  // closed meanwhile
    if (ec == asio::error::operation_aborted) {
      // Cancelled by a REMOVE; a later callback re-arms what is wanted.
      if (s->wanted) arm(fd, s);
      return;
    }
    act(fd, ec ? CURL_CSELECT_ERR : flag);
    {
      // Transfers ended by this event may resume their coroutines here.
      Depth event{at_event};
      finish_done();
    }
    auto again = sockets.find(fd);
    if (again != sockets.end() && again->second == s && s->wanted) arm(fd, s);
  }

  static curl_socket_t on_open(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(clientp);
    Driver* self = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_PRIVATE, &self);
    if (purpose != CURLSOCKTYPE_IPCXN || self == nullptr) return CURL_SOCKET_BAD;
    if (self->options.public_only) {
      char text[INET6_ADDRSTRLEN] = {};
      bool refused = false;
      if (address->family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address->addr);
        refused = refused_v4(in->sin_addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      } else if (address->family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address->addr);
        refused = refused_v6(in6->sin6_addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      } else {
        refused = true;
      }
      if (refused) {
        t->refused = fmt::format("refused private or local address {}", text);
        return CURL_SOCKET_BAD;
      }
    }
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    try {
      self->sockets[fd] = std::make_shared<Socket>(self->strand, fd);
    } catch (...) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    ++self->opened;
    return fd;
  }

  static int on_close(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Driver*>(clientp);
    if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
      boost::system::error_code ignored;
      it->second->stream.cancel(ignored);
      it->second->stream.release();
      self->sockets.erase(it);
    }
    return ::close(fd);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    note_data(*t);
    t->head = true;
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer head (after a 100 Continue): start its headers again.
      t->answer.headers.clear();
      t->answer.content_length.reset();
      t->head_done = false;
      t->to_sink = false;
      t->inflater.reset();
      t->unknown_coding = false;
      return size * n;
    }
    // Trailers after the body are headers too; only a head's blank line
    // decides where the body goes.
    if (line.empty()) return t->head_done ? size * n : end_of_head(*t, size * n);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (iequal(name, "content-length")) {
      if (auto n_ = index_text(value)) t->answer.content_length = *n_;
    }
    // Room for an answer's usual headers at once, rather than grown for each.
    if (t->answer.headers.empty()) t->answer.headers.reserve(8);
    t->answer.headers.emplace_back(std::move(name), std::string(value));
    return size * n;
  }

  // Notes that the answer moved, for the idle limit, its only reader: a
  // request without one reads no clock for each header line and piece.
  static void note_data(Transfer& t) {
    if (t.request->idle_timeout) t.last_data = std::chrono::steady_clock::now();
  }

  static std::uint64_t held_bound(const Transfer& t) { return t.request->max_body.value_or(kHeldBodyBound); }

  // The head is complete: a 2xx body goes to the request's sink, which may
  // refuse it; any other is held, within its bound.
  static std::size_t end_of_head(Transfer& t, std::size_t taken) {
    t.head_done = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return taken;  // an interim answer; the real head follows
    if (t.decodes) decoding(t);
    if (t.request->sink && status <= 299) {
      t.answer.status = static_cast<std::uint16_t>(status);
      if (!t.request->sink->begin(t.answer)) {
        t.sink_stopped = true;
        return 0;
      }
      t.to_sink = true;
      return taken;
    }
    if (!t.request->sink && t.answer.content_length && *t.answer.content_length > held_bound(t)) {
      t.too_large = true;
      return 0;
    }
    return taken;
  }

  // The decoder the answer's Content-Encoding asks for. An encoding the
  // client does not read fails the transfer once a byte of the body comes.
  static void decoding(Transfer& t) {
    std::optional<bool> deflate;
    for (const auto& [name, value] : t.answer.headers) {
      if (!iequal(name, "content-encoding")) continue;
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view coding = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (coding.empty() || iequal(coding, "identity")) continue;
        const bool known = iequal(coding, "gzip") || iequal(coding, "x-gzip") || iequal(coding, "deflate");
        if (!known || deflate) {
          t.unknown_coding = true;
          return;
        }
        deflate = iequal(coding, "deflate");
      }
    }
    if (deflate) t.inflater = std::make_unique<Inflater>(*deflate);
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t whole = size * n;
    note_data(*t);
    if (t->unknown_coding) {
      t->unreadable = true;
      return 0;
    }
    if (!t->inflater) return take(*t, data, whole) ? whole : 0;
    switch (t->inflater->feed(data, whole, [t](const char* part, std::size_t len) { return take(*t, part, len); })) {
      case Fed::Taken:
        return whole;
      case Fed::Unreadable:
        t->unreadable = true;
        return 0;
      case Fed::Stopped:
        return 0;
    }
    return 0;
  }

  // One piece of the body as it is read: false stops the transfer.
  static bool take(Transfer& tr, const char* data, std::size_t whole) {
    Transfer* t = &tr;
    std::size_t len = whole;
    if (t->request->sink && !t->to_sink) {
      // A refusal or redirect answered to a request whose body has a sink
      // is read for its message, never as data: only its beginning is
      // kept, and the transfer ends there with the answer as it stands.
      if (t->answer.body.size >= kOtherAnswerKept) {
        t->cut = true;
        return false;
      }
      len = static_cast<std::size_t>(std::min<std::uint64_t>(len, kOtherAnswerKept - t->answer.body.size));
    }
    if (t->to_sink) {
      switch (t->request->sink->take(std::string_view(data, len))) {
        case BodySink::Take::Taken:
          return true;
        case BodySink::Take::Stop:
          t->sink_stopped = true;
          return false;
        case BodySink::Take::Keep:
          break;
      }
    }
    if (t->answer.body.size + len > held_bound(*t)) {
      t->too_large = true;
      return false;
    }
    auto& pieces = t->answer.body.pieces;
    // Pieces of a body whose length was declared go into one text made to
    // that length (up to a bound), so that the reader gets it whole.
    if (!pieces.empty() && pieces.back().capacity() - pieces.back().size() >= len) {
      pieces.back().append(data, len);
    } else {
      std::uint64_t room = len;
      if (const auto declared = t->answer.content_length; declared && *declared > t->answer.body.size) {
        room = std::clamp<std::uint64_t>(*declared - t->answer.body.size, len, kOnePieceBound);
      }
      auto& piece = pieces.emplace_back();
      // Room too for the padding a JSON reader reads past the end, so that
      // it reads the body where it is.
      piece.reserve(room + kReadPadding);
      piece.append(data, len);
    }
    t->answer.body.size += len;
    return true;
  }

  // The answer's head when a final one had come whole: a failure after it
  // lost the body, not the answer.
  static std::optional<TransportFailure::Head> head_of(Transfer& t) {
    if (!t.head_done) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 999) return std::nullopt;
    return TransportFailure::Head{static_cast<std::uint16_t>(status), t.answer.headers};
  }

  // --- transfers ---

  void finish_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      auto t = it->second;
      transfers.erase(it);
      // The ended handle leaves the multi handle in `tidy`, once the next
      // request is on its way: its connection is already back in the pool.
      complete(t, code);
    }
  }

  void complete(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (t->done) return;
    t->done = true;
    Result r = [&]() -> Result {
      if (code == CURLE_OK && t->inflater && !t->inflater->whole()) {
        return std::unexpected(
            TransportFailure{TransportFailure::Kind::Other, "the compressed body ended early", {}, {}, head_of(*t)});
      }
      if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->cut)) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->answer.status = static_cast<std::uint16_t>(status);
        t->answer.url = t->request->url;
        return std::move(t->answer);
      }
      TransportFailure f;
      if (t->sink_stopped) {
        f.text = "the body's reader stopped the transfer";
        f.reader = t->request->sink->error;
        return std::unexpected(std::move(f));
      }
      f.head = head_of(*t);
      if (t->too_large) {
        f.text = std::string(kTooLarge);
        return std::unexpected(std::move(f));
      }
      if (t->unreadable) {
        f.text = "the compressed body could not be decoded";
        return std::unexpected(std::move(f));
      }
      f.text = curl_easy_strerror(code);
      if (code == CURLE_OPERATION_TIMEDOUT) {
        f.kind = TransportFailure::Kind::Timeout;
      } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                 code == CURLE_COULDNT_RESOLVE_PROXY) {
        f.kind = TransportFailure::Kind::Connect;
      }
      if (t->refused) {
        f.kind = TransportFailure::Kind::Connect;
        f.causes.push_back(*t->refused);
      } else if (t->error[0] != '\0') {
        f.causes.emplace_back(t->error);
      }
      return std::unexpected(std::move(f));
    }();
    // The handle is free for the next transfer before the coroutine that
    // may start one resumes.
    recycle(*t);
    hand_back(t, boost::system::error_code{}, std::move(r));
  }

  // Resumes the waiting coroutine on its own executor, never inside the
  // transport's strand. On a lane, a socket event's handler resumes a
  // coroutine of the lane at once: it runs on the same thread, outside every
  // call into curl, and one trip through the context's queue (and the
  // reactor poll that comes with it) is saved. Only one such resumption at
  // a time, so a chain of transfers that end at once cannot deepen the stack.
  void hand_back(const std::shared_ptr<Transfer>& t, boost::system::error_code ec, Result r) {
    // Nobody waits yet: the starting coroutine takes the result as it goes on.
    if (!t->handler) {
      t->settled.emplace(std::move(r));
      return;
    }
    auto h = std::move(*t->handler);
    t->handler.reset();
    if (lane && at_event > 0 && resuming == 0 && driving == 0 &&
        t->home == asio::any_io_executor(lane->get_executor())) {
      Depth resumed{resuming};
      std::move(h)(ec, std::move(r));
      return;
    }
    // A continuation of this handler: the same worker resumes the coroutine
    // once the strand is let go, with no other worker woken for it.
    asio::defer(t->home, [h = std::move(h), ec, r = std::move(r)]() mutable { std::move(h)(ec, std::move(r)); });
  }

  // Hands an ended transfer's easy handle back for reuse (on the strand,
  // once curl is done with it and it is read).
  void recycle(Transfer& t) {
    // The ended transfer's header list is kept for the next one; its handle
    // is not used again before it is reset.
    if (t.headers) {
      if (spare_headers) curl_slist_free_all(spare_headers);
      spare_headers = std::exchange(t.headers, nullptr);
    }
    if (!t.easy) return;
    // The address goes with the transfer; the handle keeps nothing of it.
    curl_easy_setopt(t.easy, CURLOPT_CURLU, nullptr);
    if (ready.size() + used.size() < kIdleKept) {
      used.push_back({t.easy, t.shaped});
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }

  // Makes the handles that came back ready: out of the multi handle, and
  // reset when their transfer shaped them, or else let go of what the
  // ended transfer owned.
  void tidy() {
    while (!used.empty()) {
      Kept kept = used.back();
      used.pop_back();
      CURL* e = kept.easy;
      curl_multi_remove_handle(multi, e);
      if (kept.reset) {
        curl_easy_reset(e);
        fixed_options(e);
      } else {
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
      }
      kept.reset = false;
      ready.push_back(kept);
    }
  }

  // The options every transfer of this driver has, whatever it asks.
  void fixed_options(CURL* e) {
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.read_timeout.count()));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Driver::on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Driver::on_write);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Driver::on_open);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The client decodes the body itself (`decoding`): curl hands it on as
    // it came.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    if (options.public_only) {
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    } else if (!proxy_env) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
  }

  void fail_now(const std::shared_ptr<Transfer>& t, TransportFailure f) {
    t->done = true;
    hand_back(t, boost::system::error_code{}, std::unexpected(std::move(f)));
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;
    t->done = true;
    if (transfers.erase(t->easy) > 0) curl_multi_remove_handle(multi, t->easy);
    hand_back(t, asio::error::operation_aborted, std::unexpected(TransportFailure{}));
  }

  // Sets the easy handle up; an error text when it cannot be.
  std::optional<std::string> setup(Transfer& t, const std::vector<std::string>& pinned) {
    CURL* e = nullptr;
    // Without a ready handle a fresh one is made rather than one that came
    // back made ready here: two handles take turns, and a transfer that
    // follows another never waits for its handle.
    if (!ready.empty()) {
      e = ready.back().easy;
      ready.pop_back();
    } else {
      e = curl_easy_init();
      if (e) fixed_options(e);
    }
    t.easy = e;
    if (!e) return "could not start a transfer";
    const Request& r = *t.request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Given as read, the address is not parsed and written out again by
    // curl for every transfer; the text stays its name for the transfer.
    t.address = read_address(r.url);
    curl_easy_setopt(e, CURLOPT_CURLU, t.address.get());
    // A reused handle may hold its last transfer's time-out: none is 0.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     r.timeout ? static_cast<long>(std::max<std::int64_t>(r.timeout->count(), 1)) : 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.body) {
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
    } else if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    // The user agent and the encodings the client decodes go out as lines of the
    // request's own rather than through curl's options: curl writes the
    // lines of those options out a byte at a time, twice, for every request.
    // A request that names either header keeps its own.
    bool agent = false;
    bool encoding = false;
    for (const auto& [name, value] : r.headers) {
      if (iequal(name, "user-agent")) agent = true;
      if (iequal(name, "accept-encoding")) encoding = true;
    }
    // The client decodes what it asked for; a request that names its own
    // encodings gets the body as sent.
    t.decodes = !encoding;
    // A new connection is never one libcurl sends a request again on; the
    // option goes with the handle's reset.
    if (r.once) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    t.shaped = r.method != "GET" || r.body.has_value() || r.once;
    // The pages of a stream usually send the lines of the one before: the
    // list of the last transfer that ended is taken again when its lines
    // are the same, instead of curl copying each line anew.
    SameLines same{spare_headers};
    if (spare_headers && header_lines(r, agent, encoding, same) && same.at == nullptr) {
      t.headers = std::exchange(spare_headers, nullptr);
    } else {
      NewLines made{line};
      header_lines(r, agent, encoding, made);
      t.headers = made.list;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    if (!pinned.empty()) {
      curl_slist* resolve = nullptr;
      for (const auto& entry : pinned) resolve = curl_slist_append(resolve, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
      t.pinned = resolve;
    }
    return std::nullopt;
  }

  // The address read as curl reads the text of a transfer (with the same
  // flags), so that curl takes the same parts from it; none when it can't be
  // read, and curl then reads the text itself and refuses it in its words.
  std::shared_ptr<CURLU> read_address(const std::string& url) {
    if (address && address_text == url) return address;
    std::shared_ptr<CURLU> read(curl_url(), &curl_url_cleanup);
    if (!read || curl_url_set(read.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
      return nullptr;
    }
    address = read;
    address_text = url;
    return read;
  }

  // Walks the header lines a request sends: the fixed lines as texts, the
  // request's own as name and value (an empty value goes as "name;"). The
  // walk stops when `lines` refuses one.
  template <typename Lines>
  bool header_lines(const Request& r, bool agent, bool encoding, Lines& lines) {
    if (!agent && !options.user_agent.empty() && !lines.fixed(agent_line.c_str())) return false;
    if (!encoding && !lines.fixed(accept_encoding_line().c_str())) return false;
    for (const auto& [name, value] : r.headers) {
      if (!lines.header(name, value)) return false;
    }
    // No "Expect: 100-continue" round trip (curl asks for one only to send
    // a body).
    if (r.body && !lines.fixed("Expect:")) return false;
    return true;
  }

  // Matches the lines against a list made before, one node each.
  struct SameLines {
    curl_slist* at;
    bool fixed(const char* text) {
      if (at == nullptr || std::strcmp(at->data, text) != 0) return false;
      at = at->next;
      return true;
    }
    bool header(std::string_view name, std::string_view value) {
      if (at == nullptr) return false;
      std::string_view had(at->data);
      at = at->next;
      if (!had.starts_with(name)) return false;
      had.remove_prefix(name.size());
      if (value.empty()) return had == ";";
      return had.starts_with(": ") && had.substr(2) == value;
    }
  };

  // Makes a list of the lines; curl copies each line it is given, so one
  // buffer serves every header.
  struct NewLines {
    std::string& line;
    curl_slist* list = nullptr;
    bool fixed(const char* text) {
      list = curl_slist_append(list, text);
      return true;
    }
    bool header(std::string_view name, std::string_view value) {
      line.assign(name);
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      list = curl_slist_append(list, line.c_str());
      return true;
    }
  };

  // Transfers the 100 ms watch reads: a cancel flag or an idle limit.
  static bool watched(const Transfer& t) { return t.request->cancel != nullptr || t.request->idle_timeout.has_value(); }

  void watch_flags() {
    if (watching) return;
    watching = true;
    watch_timer.expires_after(std::chrono::milliseconds(100));
    std::weak_ptr<bool> live = alive;
    watch_timer.async_wait(asio::bind_executor(strand, [this, live](boost::system::error_code ec) {
      if (live.expired()) return;
      watching = false;
      if (ec) return;
      bool flagged = false;
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::pair<std::shared_ptr<Transfer>, TransportFailure>> stop;
      for (auto& [easy, t] : transfers) {
        if (!watched(*t)) continue;
        flagged = true;
        if (t->request->cancel && t->request->cancel->load(std::memory_order_relaxed)) {
          stop.emplace_back(t, TransportFailure{TransportFailure::Kind::Canceled, "canceled", {}});
        } else if (t->request->idle_timeout && now - t->last_data >= *t->request->idle_timeout) {
          // Before the head this is a provider that did not answer; after
          // it, one that stopped sending.
          stop.emplace_back(t,
                            TransportFailure{t->head ? TransportFailure::Kind::Idle : TransportFailure::Kind::Timeout,
                                             "no data within the idle limit",
                                             {},
                                             {},
                                             head_of(*t)});
        }
      }
      for (auto& [t, failure] : stop) {
        transfers.erase(t->easy);
        curl_multi_remove_handle(multi, t->easy);
        t->done = true;
        hand_back(t, {}, std::unexpected(std::move(failure)));
      }
      if (!flagged) return;
      for (auto& [easy, t] : transfers) {
        if (watched(*t)) {
          watch_flags();
          break;
        }
      }
    }));
  }

  void start(std::shared_ptr<Transfer> t, std::vector<std::string> pinned) {
    if (t->done) return;  // cancelled while resolving
    if (t->request->cancel && t->request->cancel->load(std::memory_order_relaxed)) {
      fail_now(t, TransportFailure{TransportFailure::Kind::Canceled, "canceled", {}});
      return;
    }
    if (auto bad = setup(*t, pinned)) {
      fail_now(t, TransportFailure{TransportFailure::Kind::Other, *bad, {}});
      return;
    }
    transfers[t->easy] = t;
    note_data(*t);
    ++driving;
    curl_multi_add_handle(multi, t->easy);
    --driving;
    if (watched(*t)) watch_flags();
    // Start the transfer now rather than on curl's first timer.
    kick = false;
    act(CURL_SOCKET_TIMEOUT, 0);
    finish_done();
    // The request is on its way: the handles that came back are made ready
    // while the provider answers.
    tidy();
  }
};

// A driver for each context that performs: the shared workers' one, and one
// per lane, so that a task on a lane has its transfers driven by its own
// thread and no completion crosses to another. Each driver keeps its own
// connections.
struct Transport::Impl {
  Impl(rt::Runtime& rt, TransportOptions o) : runtime(rt), options(std::move(o)) {
    global_init();
    {
      std::lock_guard l(authority_mutex());
      ca_file = authority_file();
    }
    proxy_env = !options.public_only && proxy_environment();
    shared = std::make_shared<Driver>(runtime, options, ca_file, proxy_env, rt::executor(runtime));
  }

  std::shared_ptr<Driver> driver_for(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context);
    if (&context == &rt::context(runtime) || !rt::Lane::is_lane(runtime, context)) return shared;
    std::lock_guard l(mutex);
    for (const auto& [c, d] : lanes) {
      if (c == &context) return d;
    }
    // A lane is an io_context, as is_lane has just told.
    auto& io = static_cast<asio::io_context&>(context);
    auto driver = std::make_shared<Driver>(runtime, options, ca_file, proxy_env, io.get_executor(), &io);
    lanes.emplace_back(&context, driver);
    return driver;
  }

  std::vector<std::shared_ptr<Driver>> drivers() {
    std::lock_guard l(mutex);
    std::vector<std::shared_ptr<Driver>> all{shared};
    for (const auto& [c, d] : lanes) all.push_back(d);
    return all;
  }

  rt::Runtime& runtime;
  TransportOptions options;
  std::string ca_file;
  bool proxy_env = false;
  std::shared_ptr<Driver> shared;
  std::mutex mutex;
  std::vector<std::pair<const asio::execution_context*, std::shared_ptr<Driver>>> lanes;
};

namespace {

bool numeric_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr v4{};
  return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

}  // namespace

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The last owner may let go while one of the transport's handlers still runs
// on a driver's strand: each driver goes on its strand, after that handler.
Transport::~Transport() {
  auto drivers = impl_->drivers();
  impl_.reset();
  for (auto& d : drivers) {
    auto strand = d->strand;
    asio::post(strand, [d = std::move(d)]() mutable { d.reset(); });
  }
}

std::shared_ptr<Transport> Transport::create(rt::Runtime& runtime, TransportOptions options) {
  if (options.public_only && !options.resolver) options.resolver = std::make_shared<PublicDnsResolver>();
  return std::shared_ptr<Transport>(new Transport(std::make_shared<Impl>(runtime, std::move(options))));
}

std::uint64_t Transport::connections_made() const {
  std::uint64_t n = 0;
  for (const auto& d : impl_->drivers()) n += d->opened.load();
  return n;
}

asio::awaitable<Result> Transport::perform(Request request) { co_return co_await perform_borrowed(request); }

asio::awaitable<Result> Transport::perform_borrowed(const Request& request) {
  // A named host of a public transport is resolved first; every other
  // request starts its transfer straight from the awaiting coroutine, with
  // no frame of its own in between.
  if (impl_->options.public_only) {
    auto url = parse_url(request.url);
    if (url && !url->host.empty() && !numeric_host(url->host)) return resolve_and_start(request, std::move(*url));
  }
  return start(request, {});
}

asio::awaitable<Result> Transport::resolve_and_start(const Request& request, Url url) {
  auto self = shared_from_this();
  auto resolver = impl_->options.resolver;
  std::string host = url.host;
  auto work = [resolver, host] { return resolver->resolve(host); };
  auto found = co_await rt::blocking(impl_->runtime, std::move(work));
  if (!found) {
    TransportFailure f{TransportFailure::Kind::Connect, "could not resolve the host", {found.error().text}};
    // A name that leads to a private or local address is refused as that
    // address written in the URL is: no network fault, so no retry and no
    // word of the internet connection.
    if (found.error().kind == ResolveError::Kind::Refused) {
      f.kind = TransportFailure::Kind::Other;
      const auto& a = found.error().address;
      f.reader =
          error::IngestError{error::ErrorKind::Config,
                             fmt::format("Refused connection to private or local address {} (the address of {}).",
                                         a.find(':') != std::string::npos ? "[" + a + "]" : a, host)};
    }
    co_return std::unexpected(std::move(f));
  }
  std::string port = url.port.empty() ? (url.scheme == "https" ? "443" : "80") : url.port;
  std::string list;
  for (const auto& a : *found) {
    if (!list.empty()) list += ",";
    list += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  std::vector<std::string> pinned{fmt::format("{}:{}:{}", host, port, list)};
  co_return co_await start(request, std::move(pinned));
}

asio::awaitable<Result> Transport::start(const Request& request, std::vector<std::string> pinned) {
  // On a lane the coroutine already runs on the driver's thread, outside
  // every call into curl: it starts the transfer itself, and a transfer that
  // ends in that first call (a provider that answers at once) is taken back
  // here, with no handler and no trip through the context's queue. After a
  // few in a row the next one goes through the queue, so that the lane's
  // other work gets its turn.
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  Driver* impl = impl_->driver_for(ex).get();
  const bool own_thread = impl->lane && impl->lane->get_executor().running_in_this_thread() && impl->driving == 0;
  if (own_thread && impl->at_once < Driver::kAtOnceInARow) {
    auto t = std::make_shared<Transfer>();
    t->home = ex;
    t->request = &request;
    impl->start(t, std::move(pinned));
    if (t->settled) {
      ++impl->at_once;
      co_return std::move(*t->settled);
    }
    impl->at_once = 0;
    // Still under way: wait for its end like any other transfer.
    auto wait = [impl, t](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      t->handler.emplace(std::move(handler));
      if (slot.is_connected()) {
        slot.assign([impl, t](asio::cancellation_type) { asio::post(impl->strand, [impl, t] { impl->cancel(t); }); });
      }
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, Result)>(
        std::move(wait), asio::use_awaitable);
  }
  if (own_thread) impl->at_once = 0;
  // The transport stays while the transfer runs: the coroutine, which holds
  // it, lives until the answer.
  auto init = [impl, own_thread, &request, pinned = std::move(pinned)](auto handler) mutable {
    auto t = std::make_shared<Transfer>();
    t->home = asio::get_associated_executor(handler);
    t->request = &request;
    auto slot = asio::get_associated_cancellation_slot(handler);
    t->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([impl, t](asio::cancellation_type) { asio::post(impl->strand, [impl, t] { impl->cancel(t); }); });
    }
    // On its lane's thread the coroutine starts the transfer itself, as
    // above; its end comes back through the queue.
    if (own_thread) {
      impl->start(t, std::move(pinned));
      return;
    }
    // A continuation of the calling coroutine: the worker that runs it takes
    // the start itself next instead of waking another worker for it.
    asio::defer(impl->strand, [impl, t, pinned = std::move(pinned)]() mutable { impl->start(t, std::move(pinned)); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, Result)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace tarvo_ingest::http
