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

std::expected<void, errs::Error> write_whole(const fs::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  auto temp = target;
  temp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(disk::os_error(errno, fmt::format("creating {}", temp.string())));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = disk::os_error(errno, fmt::format("writing {}", temp.string()));
      fs::remove(temp, ec);
      return std::unexpected(std::move(e));
    }
    done += static_cast<std::size_t>(n);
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

}  // namespace tarvo_engine::api
