#include "engine/chat/child.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvo_engine::chat {

namespace {

using Unexpected = std::unexpected<errs::Error>;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a child that has closed its input fails with EPIPE instead of
// ending the engine.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

errs::Error os_error(std::string_view what, int code) {
  return errs::Error(std::strerror(code)).context(std::string(what));
}

}  // namespace

std::expected<Child, errs::Error> Child::start(const ChildSpec& spec) {
  ignore_broken_pipes();
  if (spec.argv.empty()) return Unexpected(errs::Error("no program to start"));
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((spec.input && ::pipe2(in, O_CLOEXEC) != 0) || (spec.output_pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
      (spec.error_pipe && ::pipe2(err, O_CLOEXEC) != 0)) {
    const int code = errno;
    close_all();
    return Unexpected(os_error("making the child's pipes", code));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.output_pipe) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spec.error_pipe) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
  std::vector<char*> args, envp;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The engine ignores SIGPIPE; the child starts with it as usual. Stop
  // interrupts a child with SIGINT, so the child starts with SIGINT's (and
  // SIGTERM's) default action too: an engine started with them ignored (a
  // shell's background job is) would otherwise hand that on, and Stop would
  // never end the turn.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (spawned != 0) {
    close_all();
    return Unexpected(errs::Error(std::strerror(spawned)));
  }
  Child child;
  child.pid_ = pid;
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), in_(other.in_), out_(other.out_), err_(other.err_), reaped_(other.reaped_) {
  other.pid_ = -1;
  other.in_ = other.out_ = other.err_ = -1;
  other.reaped_ = true;
}

Child::~Child() {
  close_input();
  close_output();
  close_error();
  if (pid_ > 0 && !reaped_) {
    signal(SIGKILL);
    (void)wait();
  }
}

bool Child::write_input(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    const auto n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Child::write_input(std::string_view bytes, std::chrono::steady_clock::time_point deadline, bool& late) {
  late = false;
  if (in_ < 0) return false;
  // Written as far as the pipe takes it, so that a child that reads no more
  // cannot hold the writer past the deadline.
  if (const int flags = ::fcntl(in_, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK)) {
    (void)::fcntl(in_, F_SETFL, flags | O_NONBLOCK);
  }
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    const auto n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        late = true;
        return false;
      }
      pollfd p{in_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::close_input() { close_fd(in_); }
void Child::close_output() { close_fd(out_); }
void Child::close_error() { close_fd(err_); }

void Child::signal(int sig) {
  if (pid_ > 0 && !reaped_) (void)::kill(pid_, sig);
}

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_ || (got < 0 && errno == ECHILD)) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool Child::ended() const {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
    if (errno != EINTR) return true;
  }
}

int Child::wait() {
  if (pid_ <= 0 || reaped_) return 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  reaped_ = true;
  return status;
}

bool LeftBehind::over(const Child& child) {
  constexpr auto kLeft = std::chrono::seconds(1);
  if (!until_ && child.ended()) until_ = std::chrono::steady_clock::now() + kLeft;
  return until_ && std::chrono::steady_clock::now() >= *until_;
}

std::size_t LineReader::line_end() const {
  const std::size_t from = std::max(start_, scanned_);
  const void* found = from < end_ ? std::memchr(buffer_.get() + from, '\n', end_ - from) : nullptr;
  if (!found) {
    scanned_ = end_;
    return kNone;
  }
  scanned_ = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.get());
  return scanned_;
}

std::expected<bool, errs::Error> LineReader::fill() {
  constexpr std::size_t kRead = 65536;
  // The part of a line already in goes to the front, and the buffer grows
  // only for a line longer than what it holds.
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= std::min(scanned_, start_);
    start_ = 0;
  }
  if (capacity_ - end_ < kRead) {
    const std::size_t grown = std::max(capacity_ * 2, end_ + kRead);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  for (;;) {
    const auto n = ::read(fd_, buffer_.get() + end_, kRead);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(os_error("reading the child's output", errno));
    if (n == 0) {
      ended_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    if (skipping_) {
      // The rest of a line too long to keep goes, up to its line feed.
      const void* found = std::memchr(buffer_.get() + start_, '\n', end_ - start_);
      if (!found) {
        start_ = end_ = scanned_ = 0;
        return true;
      }
      start_ = scanned_ = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.get()) + 1;
      skipping_ = false;
    } else if (most_ > 0) {
      // Before this read no line feed was buffered: the first line is the
      // one that can have grown past the most.
      if (const auto feed = line_end(); feed == kNone) {
        if (end_ - start_ > most_) {
          start_ = end_ = scanned_ = 0;
          skipping_ = true;
        }
      } else {
        auto size = feed - start_;
        if (size > 0 && buffer_[feed - 1] == '\r') --size;
        if (size > most_) start_ = scanned_ = feed + 1;
      }
    }
    return true;
  }
}

std::expected<std::optional<std::string_view>, errs::Error> LineReader::next_view() {
  for (;;) {
    const auto end = line_end();
    if (end != kNone || ended_) {
      if (end == kNone && start_ >= end_) return std::optional<std::string_view>();
      const auto stop = end == kNone ? end_ : end;
      std::string_view line(buffer_.get() + start_, stop - start_);
      start_ = end == kNone ? stop : stop + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A longer line among those a read gave (only with a most below what
      // one read takes).
      if (most_ > 0 && line.size() > most_) continue;
      return line;
    }
    if (auto read = fill(); !read) return Unexpected(std::move(read.error()));
  }
}

std::expected<std::optional<std::string>, errs::Error> LineReader::next() {
  auto line = next_view();
  if (!line) return Unexpected(std::move(line.error()));
  if (!*line) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**line));
}

bool LineReader::available() {
  for (;;) {
    if (ended_ || ready()) return true;
    pollfd p{fd_, POLLIN, 0};
    const int polled = ::poll(&p, 1, 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    // A failed read is left for next(), which reads again and gives it.
    if (auto read = fill(); !read) return true;
  }
}

std::string drain(int fd, std::size_t most, const std::atomic<bool>* stop) {
  constexpr auto kLeft = std::chrono::seconds(1);
  std::string out;
  if (fd < 0) return out;
  char chunk[8192];
  std::optional<std::chrono::steady_clock::time_point> until;
  for (;;) {
    if (stop) {
      // What a child left behind is read within a second of the stop: one
      // of its own children that writes on and on never holds the reader.
      if (!until && stop->load()) until = std::chrono::steady_clock::now() + kLeft;
      if (until && std::chrono::steady_clock::now() >= *until) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (stop->load()) break;
        continue;
      }
    }
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto room = most > out.size() ? most - out.size() : 0;
    out.append(chunk, std::min(room, static_cast<std::size_t>(n)));
  }
  return out;
}

}  // namespace tarvo_engine::chat
