#include "engine/mcp/protocol.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "rt/asio.hpp"
#include "rt/task.hpp"

namespace tarvo_engine::mcp {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kClientInfoKey = "io.modelcontextprotocol/clientInfo";
// Batches were part of this one version only.
constexpr const char* kBatchVersion = "2025-03-26";
constexpr const char* kFallbackVersion = "2025-11-25";
// The tool list, the skills and the server's description change only with a
// new engine, which a client meets as a new process.
constexpr std::int64_t kListTtlMs = 3'600'000;

// The size asked of an output pipe: the most a process may ask by default.
[[maybe_unused]] constexpr int kPipeBytes = 1 << 20;

constexpr std::array<const char*, 4> kHandshakeVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

std::optional<std::string> text_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A request's id: its value, by which a cancellation finds the request, and
// the text it is answered under. A number is answered in the very digits the
// peer wrote, since one past the 64-bit range reads as a double, which would
// write it in other digits (123456789012345678901234567890 as
// 1.2345678901234568e+29) that the peer cannot match to its request.
struct RequestId {
  Json value;
  std::string text;
};

RequestId id_of(Json value, std::optional<std::string> written = std::nullopt) {
  std::string text = written ? std::move(*written) : decode::json_text(value);
  return RequestId{std::move(value), std::move(text)};
}

const RequestId kNoId{nullptr, "null"};

// The text of every top-level `id` that the JSON library read as a double,
// as the line wrote it: of the message, or of each element of a batch, by
// its position. Nothing else of the line is kept.
class WrittenIds : public nlohmann::json_sax<Json> {
 public:
  explicit WrittenIds(bool batch) : batch_(batch) {}

  std::optional<std::string> at(std::size_t element) const {
    auto it = texts_.find(element);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& written) override {
    if (at_id()) texts_[element_] = written;
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& key) override {
    id_key_ = depth_ == message_depth() && key == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The depth of a message's own members: 1 alone, 2 inside a batch.
  std::size_t message_depth() const { return batch_ ? 2 : 1; }
  bool at_id() const { return id_key_ && depth_ == message_depth(); }
  // A value ends the member it is the value of; one that begins an element
  // of the batch is counted.
  bool value() {
    if (batch_ && depth_ == 1) ++element_;
    id_key_ = false;
    return true;
  }
  bool open() {
    value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    id_key_ = false;
    return true;
  }

  bool batch_;
  std::size_t depth_ = 0;
  std::size_t element_ = 0;  // one past the batch element being read
  bool id_key_ = false;
  std::map<std::size_t, std::string> texts_;
};

// The ids of the line's message (element 0) or of its batch's elements, as
// written; the line is read a second time only when one of them is a double.
std::map<std::size_t, std::string> written_ids(std::string_view line, const Json& message) {
  auto is_double_id = [](const Json& m) { return m.is_object() && m.contains("id") && m["id"].is_number_float(); };
  bool any = message.is_array() ? std::any_of(message.begin(), message.end(), is_double_id) : is_double_id(message);
  std::map<std::size_t, std::string> ids;
  if (!any) return ids;
  WrittenIds reader(message.is_array());
  Json::sax_parse(line, &reader);
  for (std::size_t i = 0; i < (message.is_array() ? message.size() : 1); ++i) {
    // An id named twice is its last: a double written before a text or a
    // whole number is not the one the request is answered under.
    if (!is_double_id(message.is_array() ? message[i] : message)) continue;
    std::size_t key = message.is_array() ? i + 1 : 0;
    if (auto text = reader.at(key)) ids[i] = std::move(*text);
  }
  return ids;
}

// The id of a line that is no JSON as a whole, when the line names it at
// the top of its object before the place where it stops being JSON (a
// number no double holds, bytes that are not UTF-8, a line cut short): the
// parse error is answered under it, since one under a null id matches no
// request and left the peer waiting until it gave up. A batch, an id that
// is neither a text nor a number, or one written after the fault gives none.
// A line nested past `nesting` levels is read only up to that depth, the
// place where it is refused.
class IdBeforeTheFault : public nlohmann::json_sax<Json> {
 public:
  explicit IdBeforeTheFault(std::size_t nesting) : nesting_(nesting) {}

  const std::optional<RequestId>& id() const { return id_; }

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t v) override { return value(id_of(Json(v))); }
  bool number_unsigned(number_unsigned_t v) override { return value(id_of(Json(v))); }
  bool number_float(number_float_t v, const string_t& written) override { return value(id_of(Json(v), written)); }
  bool string(string_t& v) override { return value(id_of(Json(v))); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& key) override {
    at_id_ = depth_ == 1 && key == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) batch_ = true;
    return open();
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // An id named twice is its last, as a whole message is read.
  bool value(std::optional<RequestId> id) {
    if (at_id_ && !batch_) id_ = std::move(id);
    at_id_ = false;
    return true;
  }
  bool open() {
    value(std::nullopt);
    return ++depth_ <= nesting_;
  }
  bool close() {
    --depth_;
    at_id_ = false;
    return true;
  }

  std::size_t nesting_;
  std::size_t depth_ = 0;
  bool at_id_ = false;
  bool batch_ = false;
  std::optional<RequestId> id_;
};

// The code unit of the \u escape at `at` (its backslash), or -1 when no
// such escape is there.
int escaped_unit(std::string_view line, std::size_t at) {
  if (at + 6 > line.size() || line[at] != '\\' || line[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    char c = line[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// A \u escape of half a surrogate pair without its other half is JSON by
// the grammar, and the peers' own readers (JavaScript's JSON.parse among
// them) take it, but the JSON library refuses the whole line, which could
// then not be answered under its id and left the peer waiting. Each such
// escape becomes \ufffd, the character those peers write it as in UTF-8.
// The line keeps its length, so every id keeps its place. Nothing when the
// line holds no such escape.
std::optional<std::string> without_lone_surrogates(std::string_view line) {
  std::optional<std::string> out;
  bool in_text = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!in_text) {
      in_text = c == '"';
      continue;
    }
    if (c == '"') {
      in_text = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = escaped_unit(line, i);
    if (unit < 0) {
      ++i;  // another escape: the character after the backslash is its own
      continue;
    }
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      int next = escaped_unit(line, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (high || low) {
      if (!out) out.emplace(line);
      out->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return out;
}

// An answer's text, without its line end: the members in the order every
// answer has them, the id as it is to be answered.
std::string answer_text(const RequestId& id, const char* member, const Json& body) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.text;
  out += R"(,")";
  out += member;
  out += R"(":)";
  decode::append_json_text(out, body);
  out += '}';
  return out;
}

std::string error_answer(const RequestId& id, int code, std::string message, std::optional<Json> data = std::nullopt) {
  Json error = {{"code", code}, {"message", std::move(message)}};
  if (data) error["data"] = std::move(*data);
  return answer_text(id, "error", error);
}

bool cacheable(std::string_view method) {
  return method == "tools/list" || method == "resources/list" || method == "resources/read" ||
         method == "server/discover";
}

// A result as the request's version wants it: 2026-07-28 results say they are
// complete, and the lists say how long they may be kept.
Json shaped_result(Json result, std::string_view method, bool modern) {
  if (!modern) return result;
  Json shaped = {{"resultType", "complete"}};
  for (auto& [key, value] : result.items()) shaped[key] = std::move(value);
  if (cacheable(method)) {
    shaped["ttlMs"] = kListTtlMs;
    shaped["cacheScope"] = "public";
  }
  return shaped;
}

std::string result_answer(const RequestId& id, const Json& result) { return answer_text(id, "result", result); }

std::string line_of(std::string answer) {
  answer += '\n';
  return answer;
}

// The one writer of the output: answers are queued and written in order, a
// whole line at a time, by a thread of its own, so that a slow reader on the
// other end never holds up an async worker.
//
// A reader that went away ends the session, which has nobody left to answer:
// `gone` is called once, on the writer's thread. SIGPIPE is blocked on that
// thread, so such a write fails with EPIPE instead of killing the process by
// the signal's default action (the signal stays pending on the thread and
// goes with it). An output that would block is waited on, not taken for a
// reader that went away.
class Writer {
 public:
  Writer(int fd, std::function<void()> gone) : fd_(fd), gone_(std::move(gone)), thread_([this] { run(); }) {}
  ~Writer() { close(); }

  void write(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(line));
    }
    wake_.notify_one();
  }

  // Writes what is queued, then stops.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        line = std::move(queue_.front());
        queue_.pop_front();
      }
      std::string_view rest = line;
      while (!rest.empty() && !broken_) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd writable{fd_, POLLOUT, 0};
          (void)::poll(&writable, 1, -1);
          continue;
        }
        if (n <= 0) {
          broken_ = true;  // the reader went away; later answers have nobody to go to
          if (gone_) gone_();
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  int fd_;
  std::function<void()> gone_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool broken_ = false;
  std::thread thread_;
};

// A request that goes to the handler.
struct Call {
  RequestId id;
  std::string method;
  Json params;
  RequestContext context;
  bool modern = false;
};

// What the session makes of one request before any handler runs.
using Prepared = std::variant<std::string, Call>;

}  // namespace

const std::vector<std::string>& supported_versions() {
  static const std::vector<std::string> versions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                    kModernVersion};
  return versions;
}

std::string negotiated_version(std::string_view requested) {
  for (const char* v : kHandshakeVersions) {
    if (requested == v) return v;
  }
  return kFallbackVersion;
}

struct Session::State : std::enable_shared_from_this<Session::State> {
  rt::Runtime& runtime;
  ServerInfo info;
  Handler handler;
  std::unique_ptr<Writer> writer;

  std::mutex mutex;
  std::condition_variable idle;
  std::optional<std::string> handshake_version;  // set by initialize
  std::optional<std::string> handshake_client;
  struct InFlight {
    std::string id;  // the request id's JSON text, alone or in a batch
    rt::AbortHandle stop;
  };
  std::map<std::uint64_t, InFlight> in_flight;
  std::uint64_t next_task = 0;
  bool had_request = false;
  bool output_gone = false;  // the reader of the output went away
  int gone_wake = -1;        // written once then, to wake serve() from its wait for input

  State(rt::Runtime& r, ServerInfo i, Handler h) : runtime(r), info(std::move(i)), handler(std::move(h)) {}

  Json server_info() const { return Json{{"name", info.name}, {"version", info.version}}; }

  std::string initialize(const RequestId& id, const Json& params) {
    auto requested = text_at(params, "protocolVersion").value_or("");
    std::string version = negotiated_version(requested);
    {
      std::lock_guard lock(mutex);
      handshake_version = version;
      if (params.is_object() && params.contains("clientInfo")) {
        handshake_client = text_at(params["clientInfo"], "name");
      }
    }
    return result_answer(id, Json{{"protocolVersion", version},
                                  {"capabilities", info.capabilities.get()},
                                  {"serverInfo", server_info()},
                                  {"instructions", info.instructions}});
  }

  std::string discover(const RequestId& id) {
    Json result = {{"supportedVersions", supported_versions()},
                   {"capabilities", info.capabilities.get()},
                   {"serverInfo", server_info()},
                   {"instructions", info.instructions}};
    return result_answer(id, shaped_result(std::move(result), "server/discover", true));
  }

  // The protocol's own checks and answers of one request object.
  Prepared prepare(const Json& message, std::optional<std::string> written_id) {
    RequestId id = id_of(message["id"], std::move(written_id));
    std::string method = message["method"].get<std::string>();
    Json params = message.contains("params") ? message["params"] : Json::object();
    if (params.is_null()) params = Json::object();
    if (!params.is_object()) return error_answer(id, kInvalidParams, "params must be an object.");
    if (method == "initialize") return initialize(id, params);

    Call call{id, method, params, {}, false};
    const Json* meta = params.contains("_meta") && params["_meta"].is_object() ? &params["_meta"] : nullptr;
    if (meta && meta->contains(kVersionKey)) {
      const Json& requested = (*meta)[kVersionKey];
      if (!requested.is_string()) {
        return error_answer(id, kInvalidParams, fmt::format("_meta {} must be a string.", kVersionKey));
      }
      auto version = requested.get<std::string>();
      const auto& known = supported_versions();
      if (std::find(known.begin(), known.end(), version) == known.end()) {
        return error_answer(id, kUnsupportedVersion, fmt::format("Unsupported protocol version: {}", version),
                            Json{{"supported", known}, {"requested", version}});
      }
      if (!meta->contains(kCapabilitiesKey) || !(*meta)[kCapabilitiesKey].is_object()) {
        return error_answer(id, kInvalidParams, fmt::format("_meta {} must be an object.", kCapabilitiesKey));
      }
      call.context.version = version;
      if (meta->contains(kClientInfoKey)) call.context.client_name = text_at((*meta)[kClientInfoKey], "name");
      call.modern = version == kModernVersion;
    } else if (method == "ping") {
      return result_answer(id, Json::object());
    } else {
      std::lock_guard lock(mutex);
      if (!handshake_version) {
        return error_answer(id, kInvalidParams,
                            fmt::format("This request carries no _meta {}: send initialize first, or give each "
                                        "request its _meta.",
                                        kVersionKey));
      }
      call.context.version = *handshake_version;
      call.context.client_name = handshake_client;
    }
    if (method == "ping") return result_answer(id, shaped_result(Json::object(), method, call.modern));
    if (method == "server/discover") return discover(id);
    return call;
  }

  // The handler's answer of one call, in the request's version.
  boost::asio::awaitable<std::string> answer(Call call) {
    HandlerResult outcome;
    try {
      JsonValue params(std::move(call.params));
      auto work = handler(call.method, std::move(params), call.context);
      outcome = co_await std::move(work);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      outcome = std::unexpected(RpcError{kInternalError, e.what()});
    } catch (const std::exception& e) {
      outcome = std::unexpected(RpcError{kInternalError, e.what()});
    }
    if (!outcome) co_return error_answer(call.id, kMethodNotFound, fmt::format("Method not found: {}", call.method));
    if (!*outcome) co_return error_answer(call.id, (*outcome).error().code, (*outcome).error().message);
    co_return result_answer(call.id, shaped_result(std::move((**outcome).get()), call.method, call.modern));
  }

  boost::asio::awaitable<std::optional<std::string>> answer_one(Call call) {
    auto reply = co_await answer(std::move(call));
    co_return reply;
  }

  // Where the answer of a call goes once it has ended: nothing for a call
  // that was cancelled.
  using Deliver = std::function<void(State&, std::optional<std::string>)>;

  static void write_alone(State& self, std::optional<std::string> reply) {
    if (reply) self.writer->write(line_of(std::move(*reply)));
  }

  // The answers of one batch, gathered as its calls end, each call a task of
  // its own that cancellation finds by its id: written as one line in the
  // batch's order once the last has ended, without those of calls that
  // were cancelled, and not at all when nothing is left to answer.
  struct BatchReplies {
    std::mutex mutex;
    std::vector<std::optional<std::string>> slots;
    std::size_t left = 0;
  };

  static void batch_answered(State& self, BatchReplies& replies, std::size_t slot, std::optional<std::string> reply) {
    std::string line = "[";
    {
      std::lock_guard lock(replies.mutex);
      replies.slots[slot] = std::move(reply);
      if (replies.left > 0 && --replies.left > 0) return;
      for (auto& answered : replies.slots) {
        if (!answered) continue;
        if (line.size() > 1) line += ',';
        line += *answered;
      }
    }
    if (line.size() == 1) return;
    line += ']';
    self.writer->write(line_of(std::move(line)));
  }

  // Runs `work` as a task of its own, which the session waits for before it
  // ends; `key` is its entry in `in_flight`.
  static boost::asio::awaitable<std::monostate> run(std::shared_ptr<State> self, std::uint64_t key,
                                                    boost::asio::awaitable<std::optional<std::string>> work,
                                                    Deliver deliver) {
    std::optional<std::string> reply;
    try {
      reply = co_await std::move(work);
      // A cancelled call may still have ended on its own (a request that
      // failed as it was cancelled); the peer asked for no answer all the same.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) reply.reset();
    } catch (...) {
      // Cancelled at an await, or the runtime stopping: the answers
      // themselves never throw.
      reply.reset();
    }
    deliver(*self, std::move(reply));
    self->finished(key);
    co_return std::monostate{};
  }

  // `id` is the request's id text, by which cancellation finds the task
  // (empty when nothing may cancel it).
  void start(std::string id, boost::asio::awaitable<std::optional<std::string>> work, Deliver deliver = write_alone) {
    std::uint64_t key;
    {
      std::lock_guard lock(mutex);
      key = next_task++;
      in_flight.emplace(key, InFlight{std::move(id), {}});
    }
    auto handle = rt::spawn_abortable(runtime, run(shared_from_this(), key, std::move(work), std::move(deliver)));
    bool gone = false;
    {
      std::lock_guard lock(mutex);
      if (auto it = in_flight.find(key); it != in_flight.end()) it->second.stop = handle.abort_handle();
      gone = output_gone;
    }
    if (gone) handle.abort_handle().abort();
  }

  // The reader of the output went away: nothing in flight can be answered,
  // and serve() stops reading.
  void output_went_away() {
    std::vector<rt::AbortHandle> stops;
    {
      std::lock_guard lock(mutex);
      output_gone = true;
      for (auto& [key, entry] : in_flight) {
        if (entry.stop) stops.push_back(entry.stop);
      }
    }
    for (auto& stop : stops) stop.abort();
    char byte = 0;
    (void)::write(gone_wake, &byte, 1);
  }

  void finished(std::uint64_t key) {
    {
      std::lock_guard lock(mutex);
      in_flight.erase(key);
    }
    idle.notify_all();
  }

  void cancel(const Json& params) {
    if (!params.is_object() || !params.contains("requestId")) return;
    std::string id = params["requestId"].dump();
    std::vector<rt::AbortHandle> stops;
    {
      std::lock_guard lock(mutex);
      for (auto& [key, entry] : in_flight) {
        if (entry.id == id && entry.stop) stops.push_back(entry.stop);
      }
    }
    for (auto& stop : stops) stop.abort();
  }

  void request(const Json& message, std::optional<std::string> written_id) {
    auto prepared = prepare(message, std::move(written_id));
    if (auto* reply = std::get_if<std::string>(&prepared)) {
      writer->write(line_of(std::move(*reply)));
      return;
    }
    auto call = std::get<Call>(std::move(prepared));
    std::string id = call.id.value.dump();
    start(std::move(id), answer_one(std::move(call)));
  }

  // One message of a batch, or a message alone: a request, a notification
  // or something to ignore (an answer of the peer's, for one).
  static bool is_request(const Json& message) {
    return message.is_object() && message.contains("method") && message["method"].is_string() &&
           message.contains("id") && (message["id"].is_string() || message["id"].is_number());
  }

  // An answer of the peer's: this server sends no requests, so nothing waits
  // for one, alone or in a batch.
  static bool is_answer(const Json& message) {
    return message.is_object() && !message.contains("method") && message.contains("id");
  }

  // A method named by a text and no id. A method that is no text, or an id
  // of another kind than a text or a number, makes an invalid request, which
  // is answered, not passed over as a notification.
  static bool is_notification(const Json& message) {
    return message.is_object() && message.contains("method") && message["method"].is_string() &&
           !message.contains("id");
  }

  void notification(const Json& message) {
    if (message["method"] == "notifications/cancelled" && message.contains("params")) cancel(message["params"]);
  }

  void batch(const Json& messages, std::map<std::size_t, std::string> written) {
    bool batches = false;
    {
      std::lock_guard lock(mutex);
      batches = handshake_version == kBatchVersion;
    }
    if (!batches || messages.empty()) {
      writer->write(line_of(error_answer(kNoId, -32600, "Invalid Request: batches are not part of this version.")));
      return;
    }
    std::vector<Prepared> items;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Json& m = messages[i];
      if (is_request(m)) {
        had_request = true;
        auto id = written.find(i);
        items.push_back(prepare(m, id == written.end() ? std::nullopt : std::optional(std::move(id->second))));
      } else if (is_notification(m)) {
        notification(m);
      } else if (!is_answer(m)) {
        items.emplace_back(error_answer(kNoId, -32600, "Invalid Request"));
      }
    }
    if (items.empty()) return;
    auto replies = std::make_shared<BatchReplies>();
    replies->slots.resize(items.size());
    std::vector<std::pair<std::size_t, Call>> calls;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto* reply = std::get_if<std::string>(&items[i])) {
        replies->slots[i] = std::move(*reply);
      } else {
        calls.emplace_back(i, std::get<Call>(std::move(items[i])));
      }
    }
    if (calls.empty()) {
      batch_answered(*this, *replies, 0, std::move(replies->slots[0]));
      return;
    }
    replies->left = calls.size();
    for (auto& [slot, call] : calls) {
      std::string id = call.id.value.dump();
      start(std::move(id), answer_one(std::move(call)), [replies, slot](State& self, std::optional<std::string> reply) {
        batch_answered(self, *replies, slot, std::move(reply));
      });
    }
  }

  // The id a line that cannot be read names before its fault.
  static RequestId id_before_the_fault(std::string_view text) {
    IdBeforeTheFault reader(static_cast<std::size_t>(decode::kOutsideNesting));
    (void)Json::sax_parse(text, &reader);
    return reader.id().value_or(kNoId);
  }

  void line(std::string_view text) {
    if (decode::nests_deeper_than(text, decode::kOutsideNesting)) {
      writer->write(line_of(error_answer(
          id_before_the_fault(text), -32700,
          fmt::format("Parse error: the message nests more than {} levels deep.", decode::kOutsideNesting))));
      return;
    }
    Json message = Json::parse(text, nullptr, false);
    std::optional<std::string> repaired;
    if (message.is_discarded() && (repaired = without_lone_surrogates(text))) {
      text = *repaired;
      message = Json::parse(text, nullptr, false);
    }
    if (message.is_discarded()) {
      writer->write(line_of(error_answer(id_before_the_fault(text), -32700, "Parse error")));
      return;
    }
    auto written = written_ids(text, message);
    if (message.is_array()) {
      batch(message, std::move(written));
    } else if (is_request(message)) {
      had_request = true;
      request(message, written.contains(0) ? std::optional(std::move(written[0])) : std::nullopt);
    } else if (is_answer(message)) {
      // Left unanswered, as in a batch.
    } else if (is_notification(message)) {
      notification(message);
    } else {
      writer->write(line_of(error_answer(kNoId, -32600, "Invalid Request")));
    }
  }
};

Session::Session(rt::Runtime& runtime, ServerInfo info, Handler handler)
    : state_(std::make_shared<State>(runtime, std::move(info), std::move(handler))) {}

Session::~Session() = default;

std::expected<void, errs::Error> Session::serve(int in, int out) {
#ifdef F_SETPIPE_SZ
  // A pipe to the peer takes a whole answer of a thousand rows at once, so
  // that the writer hands it over in one write rather than one 64 KiB turn
  // of the reader at a time. Another kind of output, or a limit on pipe
  // sizes, leaves it as it is.
  (void)::fcntl(out, F_SETPIPE_SZ, kPipeBytes);
#endif
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return std::unexpected(errs::Error(std::strerror(errno)).context("starting the MCP server"));
  }
  struct WakeClosed {
    int* fds;
    ~WakeClosed() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } wake_closed{wake};
  state_->gone_wake = wake[1];
  std::weak_ptr<State> weak = state_;
  state_->writer = std::make_unique<Writer>(out, [weak] {
    if (auto state = weak.lock()) state->output_went_away();
  });
  std::string pending;
  std::array<char, 65536> buffer;
  bool gone = false;
  for (;;) {
    std::array<pollfd, 2> waits{pollfd{in, POLLIN, 0}, pollfd{wake[0], POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[1].revents != 0) {
      gone = true;
      break;
    }
    if (waits[0].revents == 0) continue;
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    // What is pending holds no line end: only the new bytes are searched,
    // so a long line costs its length once rather than once a read.
    const std::size_t searched = pending.size();
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', std::max(start, searched))) != std::string::npos; start = end + 1) {
      std::string_view text(pending.data() + start, end - start);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.find_first_not_of(" \t") != std::string_view::npos) state_->line(text);
    }
    pending.erase(0, start);
  }
  if (!gone && pending.find_first_not_of(" \t\r") != std::string::npos) state_->line(pending);
  {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->in_flight.empty(); });
  }
  state_->writer->close();
  if (!state_->had_request) {
    return std::unexpected(errs::Error("the input ended before the first request").context("starting the MCP server"));
  }
  return {};
}

}  // namespace tarvo_engine::mcp
