#include "ingest/run/spool.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ingest/run/job.hpp"

namespace tarvo_ingest::run {

namespace {

std::atomic<std::uint64_t> spool_counter{0};

error::IngestError spool_error(std::string_view reason) {
  return error::IngestError{error::ErrorKind::Internal, fmt::format("writing the spool: {}", reason)};
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The folder must be ours alone: a folder someone else made (or a link put
// in its place) in a shared temporary folder is refused, not used.
std::expected<void, error::IngestError> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(spool_error(fmt::format("creating {}: {}", folder.string(), errno_text(errno))));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(spool_error(fmt::format("{}: {}", folder.string(), errno_text(errno))));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(spool_error(fmt::format("{} is not a folder of this user", folder.string())));
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(spool_error(fmt::format("{}: {}", folder.string(), errno_text(errno))));
  }
  return {};
}

}  // namespace

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string spool_name_part(std::string_view text) {
  // A file name holds 255 bytes at most: the job's id and the stream's name
  // are cut well before that, and the counter keeps cut names apart.
  constexpr std::size_t kLongest = 100;
  if (text.size() > kLongest) text = text.substr(0, kLongest);
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool safe =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out += safe ? static_cast<char>(c) : '_';
  }
  if (out.find_first_not_of('.') == std::string::npos) out = "_";
  return out;
}

std::filesystem::path spool_folder(const Job& job) {
  if (job.spool_dir) return *job.spool_dir;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / fmt::format("tarvo-spool-{}", ::geteuid());
}

Spool Spool::make(const Job& job, std::string_view stream) {
  auto n = spool_counter.fetch_add(1, std::memory_order_relaxed);
  auto name = fmt::format("{}-{}-{}-{}.ndjson", spool_name_part(job.id), spool_name_part(stream),
                          static_cast<std::uint32_t>(::getpid()), n);
  return Spool(spool_folder(job) / name);
}

Spool::Spool(Spool&& other) noexcept : path_(std::exchange(other.path_, {})) {}

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Spool::~Spool() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<SpoolFile, error::IngestError> Spool::create() const {
  if (auto ok = ensure_private_folder(path_.parent_path()); !ok) return std::unexpected(ok.error());
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(spool_error(fmt::format("{}: {}", path_.string(), errno_text(errno))));
  return SpoolFile(fd);
}

}  // namespace tarvo_ingest::run
