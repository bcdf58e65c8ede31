#include "engine/api/whole_file.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "engine/disk/full.hpp"

namespace tarvo_engine::api {

namespace fs = std::filesystem;

namespace {

std::atomic<int> refused_writes{0};

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes every byte to `fd`, the file at `path`.
std::expected<void, errs::Error> write_all(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = -1;
    if (const int refused = refused_writes.load(std::memory_order_relaxed); refused != 0)
      errno = refused;
    else
      n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(disk::os_error(errno, fmt::format("writing {}", path.string())));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

void fail_writes_for_tests(int error_number) { refused_writes.store(error_number); }

std::expected<void, errs::Error> write_whole(const fs::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  auto temp = target;
  temp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(disk::os_error(errno, fmt::format("creating {}", temp.string())));
  Closer closer{fd};
  if (auto written = write_all(fd, bytes, temp); !written) {
    fs::remove(temp, ec);
    return written;
  }
  if (::fsync(fd) != 0) {
    auto e = disk::os_error(errno, fmt::format("writing {}", temp.string()));
    fs::remove(temp, ec);
    return std::unexpected(std::move(e));
  }
  ::close(closer.fd);
  closer.fd = -1;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(errs::Error(fmt::format("replacing {}: {}", target.string(), ec.message())));
  }
  // The rename itself reaches the disk with its folder.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, errs::Error> write_new(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(disk::os_error(errno, fmt::format("creating {}", path.string())));
  auto written = write_all(fd, bytes, path);
  // A write the disk defers may be refused only at the close.
  if (::close(fd) != 0 && written)
    written = std::unexpected(disk::os_error(errno, fmt::format("writing {}", path.string())));
  if (!written) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  return written;
}

}  // namespace tarvo_engine::api
