// support/loopback_server.hpp: a listening socket on 127.0.0.1 at a port the
// system picks, with one thread that accepts each connection and hands it to
// the test's answer, for the tests that stand up a plain HTTP server of their
// own.
//
//   class MyServer {
//     …
//     std::string base() const { return server_.base(); }   // "http://127.0.0.1:<port>"
//     void answer(int connection);                          // read, then send the reply
//     …
//     test::LoopbackServer server_{[this](int c) { answer(c); }};   // the last member
//   };
//
// The answer runs on the server's thread, one connection at a time, and
// leaves the connection open: the server closes it after the answer returns.
// The destructor stops accepting and joins the thread; an answer that waits
// watches stopping(). An owner declares the server as its last member, so the
// thread starts after, and is joined before, what the answer uses.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int connection)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True once the server is being destroyed.
  bool stopping() const { return stop_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      answer_(c);
      ::close(c);
    }
  }

  std::function<void(int)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test
