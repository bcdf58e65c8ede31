// slog/slog.cpp: formatting, filtering, the queued file writer, spans and captures.
#include "slog/slog.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "slog/slog_testing.hpp"
#include "text/trim.hpp"

namespace slog {

// ---------------------------------------------------------------------------
// Field constructors

namespace {

Field make(std::string_view name, Value::Kind kind) {
  Field f;
  f.name = std::string(name);
  f.value.kind = kind;
  return f;
}

}  // namespace

Field str(std::string_view name, std::string_view v) {
  Field f = make(name, Value::Kind::Quoted);
  f.value.text = std::string(v);
  return f;
}

Field disp(std::string_view name, std::string_view v) {
  Field f = make(name, Value::Kind::Display);
  f.value.text = std::string(v);
  return f;
}

Field num(std::string_view name, std::int64_t v) {
  Field f = make(name, Value::Kind::Signed);
  f.value.i = v;
  return f;
}

Field num(std::string_view name, std::uint64_t v) {
  Field f = make(name, Value::Kind::Unsigned);
  f.value.u = v;
  return f;
}

Field num(std::string_view name, int v) { return num(name, static_cast<std::int64_t>(v)); }
Field num(std::string_view name, unsigned v) { return num(name, static_cast<std::uint64_t>(v)); }
Field num(std::string_view name, long long v) { return num(name, static_cast<std::int64_t>(v)); }
Field num(std::string_view name, unsigned long long v) { return num(name, static_cast<std::uint64_t>(v)); }

Field num(std::string_view name, double v) {
  Field f = make(name, Value::Kind::Float);
  f.value.f = v;
  return f;
}

Field flag(std::string_view name, bool v) {
  Field f = make(name, Value::Kind::Bool);
  f.value.b = v;
  return f;
}

Field list(std::string_view name, const std::vector<std::string>& items) {
  Field f = make(name, Value::Kind::List);
  f.value.items.reserve(items.size());
  for (const auto& item : items) {
    Value v;
    v.kind = Value::Kind::Display;
    v.text = item;
    f.value.items.push_back(std::move(v));
  }
  return f;
}

namespace detail {

struct SpanEntry {
  std::uint64_t id;
  std::string name;
  std::string fields;  // already formatted, empty when the span has none
  // A span whose fields are made when an event is written within it.
  Span::FieldsOf deferred = nullptr;
  const void* context = nullptr;
};

// One per thread. The mutex is only ever contended when a span is closed on a
// thread other than the one that opened it.
struct SpanStack {
  std::mutex mu;
  std::vector<SpanEntry> entries;
};

struct CaptureState {
  Level level;
  mutable std::mutex mu;
  std::vector<Capture::Record> records;
};

}  // namespace detail

namespace {

// ---------------------------------------------------------------------------
// Line formatting

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "\x1b[35m";
}

// A byte that cannot be written raw: ASCII control characters and DEL, the
// lead byte of a UTF-8 C1 control (U+0080..U+009F, which includes the 8-bit
// CSI some terminals obey), and in quoted text the quote and the backslash.
inline bool special(unsigned char c, bool quoted) {
  return c < 0x20 || c == 0x7f || c == 0xc2 || (quoted && (c == '"' || c == '\\'));
}

void append_escape(std::string& out, unsigned code) {
  switch (code) {
    case 0:
      out += "\\0";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
  }
}

// Writes text so that it cannot end the line or start a terminal sequence.
void append_text(std::string& out, std::string_view s, bool quoted) {
  std::size_t start = 0;
  const std::size_t n = s.size();
  for (std::size_t k = 0; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (!special(c, quoted)) continue;
    if (c == 0xc2) {
      // Only a C1 control after the lead byte needs escaping; other
      // characters of the Latin-1 block stay as they are.
      if (k + 1 >= n) continue;
      const auto next = static_cast<unsigned char>(s[k + 1]);
      if (next < 0x80 || next > 0x9f) continue;
      out.append(s.data() + start, k - start);
      append_escape(out, next);
      ++k;
      start = k + 1;
      continue;
    }
    out.append(s.data() + start, k - start);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      append_escape(out, c);
    }
    start = k + 1;
  }
  out.append(s.data() + start, n - start);
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Quoted:
      out += '"';
      append_text(out, v.text, true);
      out += '"';
      return;
    case Value::Kind::Display:
      append_text(out, v.text, false);
      return;
    case Value::Kind::Signed:
      fmt::format_to(std::back_inserter(out), "{}", v.i);
      return;
    case Value::Kind::Unsigned:
      fmt::format_to(std::back_inserter(out), "{}", v.u);
      return;
    case Value::Kind::Float: {
      const std::size_t from = out.size();
      fmt::format_to(std::back_inserter(out), "{}", v.f);
      // A whole number still reads as a float ("2.0", not "2").
      if (out.find_first_not_of("-0123456789", from) == std::string::npos) out += ".0";
      return;
    }
    case Value::Kind::Bool:
      out += v.b ? "true" : "false";
      return;
    case Value::Kind::List:
      out += '[';
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ", ";
        append_value(out, v.items[k]);
      }
      out += ']';
      return;
  }
}

void append_fields(std::string& out, std::span<const Field> fields, bool colour) {
  for (const auto& f : fields) {
    out += ' ';
    if (colour) out += kItalic;
    append_text(out, f.name, false);
    if (colour) out += kReset;
    out += '=';
    append_value(out, f.value);
  }
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "2026-12-17T01:23:45.123456Z": always 27 characters.
constexpr std::size_t kTimeWidth = 27;

void append_time(std::string& out, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(at);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{us - day};
  char buf[kTimeWidth];
  const int y = static_cast<int>(ymd.year());
  const unsigned year = static_cast<unsigned>(std::clamp(y, 0, 9999));
  put2(buf, year / 100);
  put2(buf + 2, year % 100);
  buf[4] = '-';
  put2(buf + 5, static_cast<unsigned>(ymd.month()));
  buf[7] = '-';
  put2(buf + 8, static_cast<unsigned>(ymd.day()));
  buf[10] = 'T';
  put2(buf + 11, static_cast<unsigned>(tod.hours().count()));
  buf[13] = ':';
  put2(buf + 14, static_cast<unsigned>(tod.minutes().count()));
  buf[16] = ':';
  put2(buf + 17, static_cast<unsigned>(tod.seconds().count()));
  buf[19] = '.';
  auto frac = static_cast<unsigned>(tod.subseconds().count());
  for (int k = 25; k >= 20; --k) {
    buf[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  buf[26] = 'Z';
  out.append(buf, kTimeWidth);
}

thread_local std::shared_ptr<detail::SpanStack> t_spans;
// Only this thread pushes onto its stack, so a count of its own names each
// entry there uniquely, without a counter every thread writes to.
thread_local std::uint64_t t_next_span = 1;

// A span's fields as its entry keeps them: name=value, one blank between.
void append_span_fields(std::string& out, std::span<const Field> fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    append_text(out, f.name, false);
    out += '=';
    append_value(out, f.value);
  }
}

const std::shared_ptr<detail::SpanStack>& own_spans() {
  if (!t_spans) t_spans = std::make_shared<detail::SpanStack>();
  return t_spans;
}

void append_spans(std::string& out, bool colour) {
  if (!t_spans) return;
  std::lock_guard lk(t_spans->mu);
  if (t_spans->entries.empty()) return;
  for (const auto& e : t_spans->entries) {
    std::string made;
    if (e.deferred) append_span_fields(made, e.deferred(e.context));
    const std::string& fields = e.deferred ? made : e.fields;
    if (colour) out += kBold;
    out += e.name;
    if (!fields.empty()) {
      out += '{';
      if (colour) out += kReset;
      out += fields;
      if (colour) out += kBold;
      out += '}';
    }
    if (colour) out += kReset;
    out += ':';
  }
  out += ' ';
}

// Everything after the time: level, spans, target, message, fields.
void append_body(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields, bool colour) {
  if (colour) out += level_colour(level);
  out += level_text(level);
  if (colour) out += kReset;
  out += ' ';
  append_spans(out, colour);
  if (colour) out += kDim;
  append_text(out, target, false);
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  append_text(out, message, false);
  append_fields(out, fields, colour);
}

void append_line(std::string& out, std::chrono::system_clock::time_point at, Level level, std::string_view target,
                 std::string_view message, std::span<const Field> fields, bool colour) {
  if (colour) out += kDim;
  append_time(out, at);
  if (colour) out += kReset;
  out += ' ';
  append_body(out, level, target, message, fields, colour);
}

// ---------------------------------------------------------------------------
// Filter

constexpr std::uint8_t kOff = 0;

struct Directive {
  std::string target;
  std::uint8_t level;
};

struct Filter {
  std::vector<Directive> targets;
  std::uint8_t bare = kOff;  // for targets that no directive names
  std::uint8_t max = kOff;   // the most verbose level any directive allows

  std::uint8_t level_for(std::string_view target) const {
    std::uint8_t level = bare;
    std::size_t best = 0;
    bool found = false;
    for (const auto& d : targets) {
      const bool matches = target == d.target || (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                                                  target.substr(d.target.size(), 2) == "::");
      // The longest matching target wins; of equal ones, the later.
      if (matches && (!found || d.target.size() >= best)) {
        found = true;
        best = d.target.size();
        level = d.level;
      }
    }
    return level;
  }
};

std::optional<std::uint8_t> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, std::uint8_t> names[] = {{"off", kOff}, {"error", 1}, {"warn", 2},
                                                                        {"info", 3},   {"debug", 4}, {"trace", 5}};
  for (const auto& [name, level] : names) {
    if (s.size() == name.size() &&
        std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const auto part = text::trim_blanks(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;  // "info," is as good as "info"
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(part);
      if (!level) return std::nullopt;
      filter.bare = *level;
    } else {
      const auto target = text::trim_blanks(part.substr(0, eq));
      const auto level = parse_level(text::trim_blanks(part.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      filter.targets.push_back({std::string(target), *level});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  filter.max = filter.bare;
  for (const auto& d : filter.targets) filter.max = std::max(filter.max, d.level);
  return filter;
}

// ---------------------------------------------------------------------------
// The queued file writer

// Opens the log for appending, created at 0600 when missing: the user's own
// regular file of one name, else -1 and the reason in `error`. `st` is the
// file as it was opened.
int open_log(const std::filesystem::path& file, struct stat& st, std::string& error) {
  // Logs name files, sources and requests: only the user reads them, whatever
  // the umask, and a file an older engine left readable is closed to others.
  // The log is this user's own file: a link or another kind of file put in
  // its place (a shared log folder) is refused, never written through or
  // waited on.
  const int fd =
      ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  const bool own =
      fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
  if (fd < 0 || (own && ::fchmod(fd, 0600) != 0)) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    error = fmt::format("{} (os error {})", std::strerror(err), err);
    errno = err;
    return -1;
  }
  if (!own) {
    ::close(fd);
    error = "not a regular file owned by this user, and of one name";
    return -1;
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

struct Sink {
  std::mutex mu;
  std::condition_variable wake;  // lines arrived, or stop was asked
  std::condition_variable finished_cv;
  std::string pending;  // whole lines, each ending in a line break
  std::size_t pending_lines = 0;
  std::size_t capacity = 1;
  bool stop = false;
  bool finished = false;
  int fd = -1;
  std::filesystem::path file;
  std::function<void()> hook;

  ~Sink() {
    if (fd >= 0) ::close(fd);
  }

  // Never waits for the file: a full queue drops the line.
  void push(std::string_view line) {
    {
      std::lock_guard lk(mu);
      if (stop || pending_lines >= capacity) return;
      pending.append(line);
      pending.push_back('\n');
      ++pending_lines;
    }
    wake.notify_one();
  }

  // Whether the file ends inside a line, a write having stopped part way
  // (a full disk): the next lines start on a line of their own, not glued
  // to the torn one.
  bool torn = false;

  bool write_some(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::write(fd, bytes.data(), bytes.size());
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      torn = bytes[static_cast<std::size_t>(n) - 1] != '\n';
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A log removed while the process runs (its folder cleared by hand) took
  // every later line with it, out of reach until the next start: the lines
  // go to a new file of its name instead, in a new folder when that went too.
  void reopen_if_removed() {
    struct stat st {};
    if (file.empty() || ::fstat(fd, &st) != 0 || st.st_nlink != 0) return;
    std::string error;
    int fresh = open_log(file, st, error);
    if (fresh < 0 && errno == ENOENT && ::mkdir(file.parent_path().c_str(), 0700) == 0) {
      fresh = open_log(file, st, error);
    }
    if (fresh < 0) return;
    ::close(fd);
    fd = fresh;
    torn = false;
  }

  void write_all(std::string_view bytes) {
    reopen_if_removed();
    // Nowhere to report a failing log file; lines that do not fit are lost.
    if (torn && !write_some("\n")) return;
    (void)write_some(bytes);
  }

  void run() {
    std::string batch;
    std::unique_lock lk(mu);
    for (;;) {
      wake.wait(lk, [&] { return pending_lines > 0 || stop; });
      if (pending_lines == 0) break;  // stopping, and everything is written
      batch.swap(pending);
      pending_lines = 0;
      lk.unlock();
      if (hook) hook();
      write_all(batch);
      batch.clear();
      lk.lock();
    }
    finished = true;
    lk.unlock();
    finished_cv.notify_all();
  }
};

struct Subscriber {
  Filter filter;
  std::shared_ptr<Sink> sink;
  bool terminal = false;
  bool colour = false;
};

std::atomic<const Subscriber*> g_subscriber{nullptr};
std::atomic<std::uint8_t> g_filter_max{kOff};

std::mutex g_install_mu;
bool g_installed = false;
// Every subscriber ever installed stays allocated, even through static
// destruction at exit: a thread that is still logging may be reading one.
std::vector<std::unique_ptr<Subscriber>>& all_subscribers() {
  static auto* subscribers = new std::vector<std::unique_ptr<Subscriber>>();
  return *subscribers;
}
std::function<void()> g_writer_hook;
std::chrono::milliseconds g_drain_timeout{1000};

// ---------------------------------------------------------------------------
// Captures

std::mutex g_capture_mu;
std::vector<detail::CaptureState*> g_captures;  // newest last
std::atomic<std::uint8_t> g_capture_max{kOff};

void update_capture_max() {
  std::uint8_t max = kOff;
  for (const auto* c : g_captures) max = std::max(max, static_cast<std::uint8_t>(c->level));
  g_capture_max.store(max, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Event dispatch

const Subscriber* subscriber_for(Level level, std::string_view target) {
  const auto l = static_cast<std::uint8_t>(level);
  if (l > g_filter_max.load(std::memory_order_acquire)) return nullptr;
  const Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (!sub || l > sub->filter.level_for(target)) return nullptr;
  return sub;
}

void write_terminal(std::string_view line) {
  // One whole line under the stream's lock so lines from threads never mix.
  flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

void dispatch(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const auto l = static_cast<std::uint8_t>(level);
  const bool capture = l <= g_capture_max.load(std::memory_order_acquire);
  const Subscriber* sub = subscriber_for(level, target);
  if (!capture && !sub) return;

  const auto now = std::chrono::system_clock::now();
  std::string line;
  line.reserve(160);
  append_line(line, now, level, target, message, fields, false);

  if (sub) {
    sub->sink->push(line);
    if (sub->terminal) {
      if (sub->colour) {
        std::string coloured;
        coloured.reserve(line.size() + 48);
        append_line(coloured, now, level, target, message, fields, true);
        write_terminal(coloured);
      } else {
        write_terminal(line);
      }
    }
  }

  if (capture) {
    const std::string_view body = std::string_view(line).substr(kTimeWidth + 1);
    std::lock_guard lk(g_capture_mu);
    for (auto* c : g_captures) {
      if (l > static_cast<std::uint8_t>(c->level)) continue;
      std::lock_guard ck(c->mu);
      c->records.push_back({level, std::string(target), std::string(message), std::string(body),
                            std::vector<Field>(fields.begin(), fields.end())});
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) <= g_capture_max.load(std::memory_order_acquire)) return true;
  return subscriber_for(level, target) != nullptr;
}

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  dispatch(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  dispatch(level, target, message, fields);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour) {
  return detail::format_line_at(std::chrono::system_clock::now(), level, target, message, fields, colour);
}

bool valid_filter(std::string_view text) { return parse_filter(text).has_value(); }

Span::Span(std::string name, std::initializer_list<Field> fields) {
  detail::SpanEntry entry;
  entry.id = t_next_span++;
  append_text(entry.name, name, false);
  append_span_fields(entry.fields, std::span<const Field>(fields.begin(), fields.size()));
  id_ = entry.id;
  stack_ = own_spans();
  std::lock_guard lk(stack_->mu);
  stack_->entries.push_back(std::move(entry));
}

Span::Span(std::string name, FieldsOf fields, const void* context) {
  detail::SpanEntry entry;
  entry.id = t_next_span++;
  append_text(entry.name, name, false);
  entry.deferred = fields;
  entry.context = context;
  id_ = entry.id;
  stack_ = own_spans();
  std::lock_guard lk(stack_->mu);
  stack_->entries.push_back(std::move(entry));
}

Span::~Span() {
  std::lock_guard lk(stack_->mu);
  auto& entries = stack_->entries;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->id == id_) {
      entries.erase(std::next(it).base());
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Guard and install

struct Guard::State {
  std::shared_ptr<Sink> sink;
  std::thread writer;
  std::chrono::milliseconds drain{1000};

  ~State() {
    // Handing over the request only takes the queue's lock, which no one
    // holds across file output, so it is well within the 100 ms allowed.
    {
      std::lock_guard lk(sink->mu);
      sink->stop = true;
    }
    sink->wake.notify_one();
    bool done;
    {
      std::unique_lock lk(sink->mu);
      done = sink->finished_cv.wait_for(lk, drain, [&] { return sink->finished; });
    }
    // A writer stuck on the file is left behind; it owns what it uses and
    // whatever it still holds is lost, as promised.
    if (done)
      writer.join();
    else
      writer.detach();
  }
};

Guard::Guard() = default;
Guard::Guard(Guard&&) noexcept = default;
Guard& Guard::operator=(Guard&&) noexcept = default;
Guard::~Guard() = default;

Guard install(Options options, std::string* error) {
  std::lock_guard lk(g_install_mu);
  if (g_installed) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }

  struct stat st {};
  std::string failed;
  const int fd = open_log(options.file, st, failed);
  if (fd < 0) {
    if (error) *error = std::move(failed);
    return Guard();
  }

  auto sink = std::make_shared<Sink>();
  sink->fd = fd;
  sink->file = options.file;
  // A file an earlier run left ending inside a line (its disk full) gets
  // the next line on a line of its own.
  if (char last = '\n'; st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1) sink->torn = last != '\n';
  sink->capacity = std::max<std::size_t>(options.queue_lines, 1);
  sink->hook = g_writer_hook;

  auto sub = std::make_unique<Subscriber>();
  auto filter = parse_filter(options.filter);
  sub->filter = filter ? std::move(*filter) : *parse_filter("info");
  sub->sink = sink;
  sub->terminal = options.terminal;
  sub->colour = options.terminal && options.colour;

  Guard guard;
  guard.state_ = std::make_unique<Guard::State>();
  guard.state_->sink = sink;
  guard.state_->drain = g_drain_timeout;
  guard.state_->writer = std::thread([sink] { sink->run(); });

  g_subscriber.store(sub.get(), std::memory_order_release);
  g_filter_max.store(sub->filter.max, std::memory_order_release);
  all_subscribers().push_back(std::move(sub));
  g_installed = true;
  if (error) error->clear();
  return guard;
}

// ---------------------------------------------------------------------------
// Capture

Capture::Capture(Level level) : state_(std::make_unique<detail::CaptureState>()) {
  state_->level = level;
  std::lock_guard lk(g_capture_mu);
  g_captures.push_back(state_.get());
  update_capture_max();
}

Capture::~Capture() {
  std::lock_guard lk(g_capture_mu);
  std::erase(g_captures, state_.get());
  update_capture_max();
}

std::vector<Capture::Record> Capture::records() const {
  std::lock_guard lk(state_->mu);
  return state_->records;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> out;
  out.reserve(state_->records.size());
  for (const auto& r : state_->records) out.push_back(r.message);
  return out;
}

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard lk(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                                [&](const Record& r) { return r.message == message; }));
}

void Capture::clear() {
  std::lock_guard lk(state_->mu);
  state_->records.clear();
}

// ---------------------------------------------------------------------------
// Test hooks

namespace detail {

void reset_for_tests() {
  std::lock_guard lk(g_install_mu);
  g_filter_max.store(kOff, std::memory_order_release);
  g_subscriber.store(nullptr, std::memory_order_release);
  g_installed = false;
  g_writer_hook = nullptr;
  g_drain_timeout = std::chrono::milliseconds(1000);
}

void set_writer_hook(std::function<void()> hook) {
  std::lock_guard lk(g_install_mu);
  g_writer_hook = std::move(hook);
}

void set_drain_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lk(g_install_mu);
  g_drain_timeout = timeout;
}

std::string format_line_at(std::chrono::system_clock::time_point at, Level level, std::string_view target,
                           std::string_view message, const std::vector<Field>& fields, bool colour) {
  std::string out;
  out.reserve(160);
  append_line(out, at, level, target, message, fields, colour);
  return out;
}

}  // namespace detail

}  // namespace slog
