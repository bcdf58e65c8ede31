// support/file_size_cap.hpp: files held to a size while it lives, as a disk
// with that much room holds them.
//
//   {
//     test::FileSizeCap cap(4 << 20);   // a write past 4 MiB fails with EFBIG
//     auto refused = call("POST", ...);
//   }
//
// The limit is the process's: every thread's writes meet it, so a test keeps
// it for one request and picks a size the workspace's own files stay under.
#pragma once
#include <csignal>

#include <sys/resource.h>

namespace test {

class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &was_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = was_;
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &was_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit was_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace test
