// engine/chat/child.hpp: a command-line agent run as a child process, with
// the environment it is given whole, a working folder, and pipes to its
// standard input, output and error; and a reader of its output lines.
//
//   auto child = Child::start({.argv = {path, "-p"}, .env = env, .cwd = dir, .input = true});
//   child->write_input(line);  child->close_input();
//   LineReader lines(child->output());
//   while (auto line = lines.next()) { if (!*line) break; ... }
//   child->wait();
//
// A child that is neither waited for nor released is killed and reaped when
// its handle goes, so no turn leaves a process behind.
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

#include "errs/error.hpp"

namespace tarvo_engine::chat {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value" entries, all the child sees
  std::optional<std::string> cwd;
  bool input = false;       // a pipe to standard input; otherwise the null device
  bool output_pipe = true;  // a pipe from standard output; otherwise discarded
  bool error_pipe = true;   // a pipe from standard error; otherwise discarded
};

class Child {
 public:
  // The operating system's error as the cause when the child cannot start.
  static std::expected<Child, errs::Error> start(const ChildSpec& spec);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Writes every byte to standard input; false when it could not.
  bool write_input(std::string_view bytes);
  // The same by the deadline: a child that takes in nothing more until then
  // is left with part of the bytes, and `late` is set.
  bool write_input(std::string_view bytes, std::chrono::steady_clock::time_point deadline, bool& late);
  void close_input();
  // The read ends of standard output and error; -1 when closed or absent.
  int output() const { return out_; }
  int error() const { return err_; }
  void close_output();
  void close_error();
  // Signals the child while it has not been reaped; failures are ignored.
  void signal(int sig);
  // Whether the child still runs (it is reaped when it has ended).
  bool running();
  // Whether the child has ended, leaving it unreaped: until it is waited
  // for, its process id is nobody else's, so it may still be signalled.
  bool ended() const;
  // Waits for the child's end and reaps it; the exit status as waitpid gives it.
  int wait();

 private:
  Child() = default;
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
};

// When the reading of a child's output ends once the child has ended. Seen
// ended before a poll, all the child wrote is in the pipe by then: a quiet
// poll after it means the child has said all it had. A second after it was
// first seen ended, what holds its output open is a process it left behind,
// which is not the reader's, also while that process writes on and on.
//
//   LeftBehind left;
//   for (;;) {
//     if (left.over(child)) break;                      // before each poll
//     if (poll(...) == 0 && left.seen()) break;         // quiet after the end
//     ... read ...
//   }
class LeftBehind {
 public:
  // Whether the reading is to end now; looks whether the child has ended
  // until it is seen so.
  bool over(const Child& child);
  // Whether the child was seen ended by the last over().
  bool seen() const { return until_.has_value(); }

 private:
  std::optional<std::chrono::steady_clock::time_point> until_;
};

// Reads a descriptor's lines: each read takes up to 64 KiB (what a pipe
// holds) straight into the buffer; a line ends at a line feed, and a
// carriage return before it is dropped. With `most`, a line longer than
// that is passed over without being kept, so a writer that goes on without
// a line feed cannot take the reader's memory.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t most = 0) : fd_(fd), most_(most) {}
  // The next line; none at the end of the output (a last line without a
  // line feed is given first); the read's error otherwise.
  std::expected<std::optional<std::string>, errs::Error> next();
  // The same line in place: the view holds until the reader is next used.
  std::expected<std::optional<std::string_view>, errs::Error> next_view();
  // Whether next() would answer without reading: a whole line is buffered.
  bool ready() const { return line_end() != kNone; }
  // Whether next() would answer without waiting: a whole line is buffered
  // once what the descriptor already holds is taken in (never blocking),
  // or the output has ended. A read error is left for next() to give.
  bool available();

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Where the buffered line ends; kNone when no whole line is buffered.
  // The bytes already looked at are not looked at again, so a long line
  // costs one pass.
  std::size_t line_end() const;
  // Reads once into the buffer: false at the end of the output.
  std::expected<bool, errs::Error> fill();

  int fd_;
  std::size_t most_;       // the longest line kept; 0 for no limit
  bool skipping_ = false;  // within a line longer than most_
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0, end_ = 0;  // the bytes not yet given: [start_, end_)
  mutable std::size_t scanned_ = 0;  // no line feed in [start_, scanned_)
  bool ended_ = false;
};

// Everything left on a descriptor, up to `most` bytes kept (the rest is
// read and dropped). Once `stop` is set, a descriptor that stays quiet for
// 50 ms ends the drain, and so does a second gone by: what the child's own
// children keep open, or keep writing to, never holds its reader.
std::string drain(int fd, std::size_t most, const std::atomic<bool>* stop = nullptr);

}  // namespace tarvo_engine::chat
