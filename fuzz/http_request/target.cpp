// Fuzz target: the engine's HTTP server reading requests. The parser lives
// inside the connection's task, so the input goes in as the bytes a client
// sends on a fresh connection to a server listening on a Unix socket in this
// process; the target then reads the answer until the server closes.
#include "fuzz/target.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rt/http_server.hpp"
#include "rt/runtime.hpp"

namespace {

class Server {
 public:
  Server() {
    std::signal(SIGPIPE, SIG_IGN);
    path_ = std::filesystem::temp_directory_path() / ("tarvo-fuzz-http-" + std::to_string(::getpid()) + ".sock");
    std::filesystem::remove(path_);
    runtime_ = std::move(*rt::Runtime::create({.workers = 2, .blocking_threads = 2}));
    auto listener = rt::http::listen_unix(*runtime_, path_);
    if (!listener) std::abort();
    rt::http::ServeOptions options;
    // Small, so bodies past the limit are reached with small inputs.
    options.body_limit = [](std::string_view method, std::string_view) -> std::size_t {
      return method == "PUT" ? 16 : 4096;
    };
    thread_ = std::thread([this, l = std::move(*listener), options]() mutable {
      auto served = rt::http::serve(
          *runtime_, std::move(l),
          [](rt::http::Request&& req, rt::http::Reply reply) {
            std::string body = req.method + " " + req.target + " " + std::to_string(req.headers.size()) + " " +
                               std::to_string(req.body.size());
            if (req.header("x-fail")) throw std::runtime_error("handler failed");
            if (!req.header("x-drop")) reply(rt::http::Response::text(200, std::move(body)));
          },
          options, stop_);
      (void)served;
    });
  }
  ~Server() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    runtime_.reset();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  // Sends the bytes on a new connection, ends the sending side, and reads
  // until the server closes.
  void exchange(std::string_view bytes) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server answered and closed early
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {}
    ::close(fd);
  }

 private:
  std::filesystem::path path_;
  std::unique_ptr<rt::Runtime> runtime_;
  rt::http::StopSource stop_;
  std::thread thread_;
};

}  // namespace

void fuzz::run_one(std::string_view input) {
  static const Server server;
  server.exchange(input);
}
