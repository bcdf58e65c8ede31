// support/socket_client.hpp: what the engine benchmarks that serve the
// engine on its socket share: a keep-awake stand-in, a secret store of the
// bench's own, a keep-alive client and a server on a thread of its own.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine/api/router.hpp"
#include "engine/platform/keychain_file.hpp"
#include "engine/power/power.hpp"
#include "engine/server/serve.hpp"
#include "rt/http_server.hpp"
#include "rt/runtime.hpp"

namespace bench_support {

class NoSleep : public tarvo_engine::power::SleepAssertion {
 public:
  bool hold() override { return true; }
  void release() override {}
};

// The secret store a bench's engine keeps its workspace's secrets in: the
// file store the engine uses on this platform, in the bench's own folder, so
// that no run adds to the secret store of the machine it runs on.
inline std::shared_ptr<tarvo_engine::platform::KeychainItems> own_keychain(const std::filesystem::path& folder) {
  return std::make_shared<tarvo_engine::platform::FileKeychain>(folder / "keychain");
}

// One keep-alive connection that sends GET requests and reads their answers
// by Content-Length, and POST requests with a JSON body and any headers
// given. Closed by its destructor.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeepAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // The answer's status, or 0 when the connection failed; the answer's body
  // into `answer` when given.
  unsigned get(std::string_view target, std::string* answer = nullptr) { return send("GET", target, {}, answer); }

  // A JSON body posted; the answer's body into `answer` when given.
  unsigned post(std::string_view target, std::string_view body, std::string* answer = nullptr,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return send("POST", target, body, answer, headers);
  }

 private:
  unsigned send(std::string_view method, std::string_view target, std::string_view body, std::string* answer,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    if (fd_ < 0) return 0;
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: engine\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (method != "GET")
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    for (;;) {
      auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto head = std::string_view(buffer_).substr(0, end);
        auto at = head.find("Content-Length: ");
        if (at == std::string_view::npos) at = head.find("content-length: ");
        std::size_t length = at == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(at + 16)));
        if (buffer_.size() >= end + 4 + length) {
          unsigned status = head.size() > 12 ? std::stoul(std::string(head.substr(9, 3))) : 0;
          if (answer != nullptr) answer->assign(buffer_, end + 4, length);
          buffer_.erase(0, end + 4 + length);
          return status;
        }
      }
      char chunk[16384];
      auto n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return 0;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

// The engine's router options, body limits included, as `serve` serves it.
inline rt::http::ServeOptions engine_options() {
  rt::http::ServeOptions options;
  options.body_limit = tarvo_engine::api::body_limit;
  options.served_past_cap = tarvo_engine::server::served_past_cap;
  return options;
}

// Serves `handler` on `socket` on a thread of its own until destroyed.
struct Served {
  rt::http::StopSource stop;
  std::thread thread;
  Served(rt::Runtime& runtime, const std::filesystem::path& socket, rt::http::Handler handler,
         rt::http::ServeOptions options) {
    auto listener = rt::http::listen_unix(runtime, socket);
    if (!listener) {
      std::fprintf(stderr, "cannot listen on %s\n", socket.c_str());
      std::exit(1);
    }
    thread = std::thread(
        [&runtime, this, l = std::move(*listener), h = std::move(handler), o = std::move(options)]() mutable {
          (void)rt::http::serve(runtime, std::move(l), std::move(h), std::move(o), stop);
        });
  }
  ~Served() {
    stop.request_stop();
    thread.join();
  }
};

}  // namespace bench_support
