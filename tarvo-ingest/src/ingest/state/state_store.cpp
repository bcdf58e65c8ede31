#include "ingest/state/state_store.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo_ingest::state {

using error::ErrorKind;
using error::IngestError;
using Json = nlohmann::ordered_json;

struct FileState::Inner {
  std::optional<std::filesystem::path> path;
  // Held across a whole save of a file-backed state, so that snapshots reach
  // the file in the order they were taken. Always taken before `mutex`.
  std::mutex save_mutex;
  // Guards `cursors` only; never held during file work.
  mutable std::mutex mutex;
  Json cursors = Json::object();
};

namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

IngestError save_error(const std::filesystem::path& path, std::string_view reason) {
  return IngestError{ErrorKind::Internal, fmt::format("saving the cursors to {}: {}", path.string(), reason)};
}

IngestError read_error(const std::filesystem::path& path, std::string_view reason) {
  return IngestError{ErrorKind::Internal, fmt::format("reading the cursors from {}: {}", path.string(), reason)};
}

// One member per line, values compact, so the layout does not depend on what
// a value holds (a state file written by hand may hold more than texts).
std::string serialise(const Json& cursors) {
  if (cursors.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : cursors.items()) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += Json(name).dump();
    out += ": ";
    out += value.dump();
  }
  out += "\n}";
  return out;
}

// Closes the descriptor when the scope ends, whatever path it leaves by.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close (a delayed write error) is seen.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the rename has taken it over.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// The state file's name with its extension replaced by a name of this save
// alone and "tmp", in the same folder so that the rename stays on one file
// system. Saves of several states on one path, or of several processes, then
// never write into each other's temporary file.
std::filesystem::path temp_path(const std::filesystem::path& state_path) {
  static std::atomic<unsigned long long> counter{0};
  auto temp = state_path;
  temp.replace_extension();
  temp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
  return temp;
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Syncs the folder so that the rename itself survives a crash. File systems
// that cannot sync a folder say so with EINVAL; the rename is then as durable
// as they make it.
int sync_folder(const std::filesystem::path& state_path) {
  auto folder = state_path.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
  return 0;
}

std::expected<void, IngestError> write_file(const std::filesystem::path& path, std::string_view text) {
  std::optional<TempFile> temp;
  std::optional<Fd> fd;
  // A name can only be taken by a leftover of a process that had this pid
  // before; the next number is then free.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    auto candidate = temp_path(path);
    int raw = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw >= 0) {
      temp.emplace(std::move(candidate));
      fd.emplace(raw);
    } else if (errno != EEXIST) {
      return std::unexpected(save_error(path, system_text(errno)));
    }
  }
  if (!fd) return std::unexpected(save_error(path, system_text(EEXIST)));

  if (int err = write_all(fd->get(), text)) return std::unexpected(save_error(path, system_text(err)));
  if (::fsync(fd->get()) != 0) return std::unexpected(save_error(path, system_text(errno)));
  if (fd->close() != 0) return std::unexpected(save_error(path, system_text(errno)));
  if (::rename(temp->path().c_str(), path.c_str()) != 0) return std::unexpected(save_error(path, system_text(errno)));
  temp->keep();
  // The new state is in place but may not survive a crash: the caller must
  // not count it as saved.
  if (int err = sync_folder(path)) return std::unexpected(save_error(path, system_text(err)));
  return {};
}

}  // namespace

FileState::FileState(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
FileState::FileState(FileState&&) noexcept = default;
FileState& FileState::operator=(FileState&&) noexcept = default;
FileState::~FileState() = default;

FileState FileState::in_memory() { return FileState(std::make_unique<Inner>()); }

std::expected<FileState, IngestError> FileState::open(const std::filesystem::path& path) {
  auto inner = std::make_unique<Inner>();
  inner->path = path;

  std::string text;
  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      // No file yet: the first run of this state starts from nothing.
      if (errno == ENOENT) return FileState(std::move(inner));
      return std::unexpected(read_error(path, system_text(errno)));
    }
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(read_error(path, system_text(errno)));
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(read_error(path, "the file is not valid JSON"));
  if (!parsed.is_object()) return std::unexpected(read_error(path, "the file does not hold a JSON object"));
  inner->cursors = std::move(parsed);
  return FileState(std::move(inner));
}

std::expected<std::optional<std::string>, IngestError> FileState::cursor(std::string_view stream) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->cursors.find(std::string(stream));
  if (it == inner_->cursors.end() || !it->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{it->get<std::string>()};
}

std::expected<void, IngestError> FileState::save(std::string_view stream, std::string_view cursor) {
  Inner& s = *inner_;
  Json value(cursor);
  if (s.path) {
    // A text that JSON cannot carry would make this and every later save of
    // the state fail; refuse it before it reaches the mapping.
    try {
      (void)Json(stream).dump();
      (void)value.dump();
    } catch (const nlohmann::json::type_error&) {
      return std::unexpected(IngestError{
          ErrorKind::Data, fmt::format("saving the cursors to {}: the stream name or cursor is not valid UTF-8 text",
                                       s.path->string())});
    }
  }

  std::unique_lock save_lock(s.save_mutex, std::defer_lock);
  if (s.path) save_lock.lock();
  Json copy;
  {
    std::lock_guard lock(s.mutex);
    s.cursors[std::string(stream)] = std::move(value);
    if (!s.path) return {};
    copy = s.cursors;
  }
  return write_file(*s.path, serialise(copy));
}

}  // namespace tarvo_ingest::state
