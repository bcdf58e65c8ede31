// slog/slog.hpp: structured logging with spans and named fields.
//
//   slog::info("tarvo_engine", "engine starting",
//              {slog::str("version", "0.3.16"), slog::disp("root", path)});
//   slog::Span span("request", {slog::disp("path", "/v1/status")});
//
// One line per event:
//   2026-12-17T01:23:45.123456Z  INFO request{path=/v1/status}: tarvo_engine: engine starting version="0.3.16"
// UTC time with microseconds, the level right-aligned in five characters, the
// open spans of the calling thread (outermost first), the target, the message
// and the fields in the order given. Control characters in messages and values
// are escaped so a field cannot forge a line or a colour.
//
// Threads: every function may be called from any thread. Formatting happens on
// the caller's thread; the file is written by one writer thread behind a
// bounded, lossy queue (see Options). Spans are per thread: a span shows on
// the events of the thread that opened it, so a coroutine that may resume on
// another thread should not keep one open across a suspension point (closing
// it there is still safe).
#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace slog {

namespace detail {
struct SpanStack;
struct CaptureState;
}  // namespace detail

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field value and the way it is written.
struct Value {
  enum class Kind { Quoted, Display, Signed, Unsigned, Float, Bool, List };
  Kind kind = Kind::Display;
  std::string text;  // Quoted and Display
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::vector<Value> items;  // List
};

struct Field {
  std::string name;
  Value value;
};

// A plain string: written in double quotes with escapes.
Field str(std::string_view name, std::string_view v);
// A value given for display (paths, ids, error texts): written as is.
Field disp(std::string_view name, std::string_view v);
Field num(std::string_view name, std::int64_t v);
Field num(std::string_view name, std::uint64_t v);
Field num(std::string_view name, int v);
Field num(std::string_view name, unsigned v);
Field num(std::string_view name, long long v);
Field num(std::string_view name, unsigned long long v);
Field num(std::string_view name, double v);
Field flag(std::string_view name, bool v);
// A list of displayed texts: written as [a, b, c].
Field list(std::string_view name, const std::vector<std::string>& items);

// Whether an event at this level and target would be written anywhere.
// Callers with costly fields may test it first; log() tests it too.
bool enabled(Level level, std::string_view target);

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  log(Level::Error, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  log(Level::Warn, target, message, f);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  log(Level::Info, target, message, f);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  log(Level::Debug, target, message, f);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  log(Level::Trace, target, message, f);
}

// A span open on the calling thread for the lifetime of this object.
class Span {
 public:
  explicit Span(std::string name, std::initializer_list<Field> fields = {});
  // The same span, its fields made by `fields(context)` only when an event
  // is written within it, for a span that seldom sees one; the context must
  // outlive the span. The line is the one the span with those fields gives.
  using FieldsOf = std::vector<Field> (*)(const void* context);
  Span(std::string name, FieldsOf fields, const void* context);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  // The stack of the opening thread, so that closing on another thread
  // removes this span from the right stack.
  std::shared_ptr<detail::SpanStack> stack_;
  std::uint64_t id_ = 0;
};

// The process-wide subscriber.
struct Options {
  std::filesystem::path file;        // opened for appending, created when missing; kept at 0600
  std::string filter = "info";       // directives: "info", "tarvo_engine=debug,warn", …
  bool terminal = false;             // also write each event to standard error
  bool colour = false;               // colour sequences on the terminal copy
  std::size_t queue_lines = 128000;  // lines queued for the writer before dropping (at least 1)
};

// Keeps the writer thread alive. Destroying it asks the writer to stop
// (waiting at most 100 ms to hand over the request) and waits at most one
// second for queued lines to be written.
class Guard {
 public:
  Guard();
  Guard(Guard&&) noexcept;
  Guard& operator=(Guard&&) noexcept;
  ~Guard();
  struct State;

 private:
  friend Guard install(Options options, std::string* error);
  std::unique_ptr<State> state_;
};

// Installs the subscriber. On failure (the file cannot be opened) returns an
// empty guard, installs nothing and sets *error (when given) to the system's
// reason. A filter that does not parse is taken as "info". Installing twice is a
// programming error and aborts with "failed to set global default subscriber".
Guard install(Options options, std::string* error);

// Parses a filter text; false when it does not parse.
bool valid_filter(std::string_view text);

// Formats one event line (without the line break) as the file gets it.
// Exposed for benchmarks and tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour = false);

// Captures events for tests: while a Capture lives, every event at or above
// its level is recorded (whatever the installed filter says), from any thread.
class Capture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    std::string line;  // the formatted line without the time and without spans' colour
    std::vector<Field> fields;
  };
  explicit Capture(Level level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Messages only, in order.
  std::vector<std::string> messages() const;
  // How many events had this message.
  std::size_t count(std::string_view message) const;
  void clear();

 private:
  std::unique_ptr<detail::CaptureState> state_;
};

}  // namespace slog
