#include "fake_provider.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_authority.hpp"

namespace test_support {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string Call::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return {};
}

bool Call::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); });
}

Reply Reply::json(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Reply Reply::redirect(int status, std::string location) {
  return Reply{status, {{"Location", std::move(location)}}, {}};
}

Reply Reply::cut(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Length", std::to_string(body.size() + 64));
  return Reply{.status = status, .headers = std::move(headers), .body = std::move(body), .until_close = true};
}

Reply Reply::stalled(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  return Reply{.status = status, .headers = std::move(headers), .body = std::move(body), .stall = true};
}

FakeProvider::FakeProvider(const TestAuthority* tls, const char* loopback) : tls_(tls), loopback_(loopback) {
  // TLS writes to a peer that went away raise SIGPIPE; a test provider only
  // wants the write to fail.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, loopback, &addr.sin_addr);
  addr.sin_port = 0;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

FakeProvider::~FakeProvider() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard l(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string FakeProvider::base_url() const {
  return (tls_ ? "https://" : "http://") + loopback_ + ":" + std::to_string(port_);
}

void FakeProvider::script(std::function<Reply(const Call&)> answer) {
  std::lock_guard l(mutex_);
  script_ = std::move(answer);
}

void FakeProvider::then(Reply reply) {
  std::lock_guard l(mutex_);
  queue_.push_back(std::move(reply));
}

std::vector<Call> FakeProvider::calls() const {
  std::lock_guard l(mutex_);
  return calls_;
}

void FakeProvider::keep_bodies(bool keep) {
  std::lock_guard l(mutex_);
  keep_bodies_ = keep;
}

std::size_t FakeProvider::call_count() const {
  std::lock_guard l(mutex_);
  return calls_.size();
}

void FakeProvider::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint64_t id = ++connections_;
    std::lock_guard l(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, id] { serve_connection(fd, id); });
  }
}

Reply FakeProvider::answer(const Call& call) {
  std::function<Reply(const Call&)> script;
  {
    std::lock_guard l(mutex_);
    if (keep_bodies_) {
      calls_.push_back(call);
    } else {
      calls_.push_back(Call{.method = call.method,
                            .target = call.target,
                            .path = call.path,
                            .query = call.query,
                            .headers = call.headers,
                            .connection = call.connection});
    }
    if (!queue_.empty()) {
      Reply r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    script = script_;
  }
  return script ? script(call) : Reply{};
}

namespace {

// One connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
  long recv(char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool send(std::string_view data) {
    if (!ssl) return send_all(fd, data);
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

}  // namespace

void FakeProvider::serve_connection(int fd, std::uint64_t id) {
  Conn conn{fd};
  if (tls_) {
    conn.ssl = SSL_new(tls_->server_context());
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      return;
    }
  }
  std::string buffer;
  char chunk[16384];
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      long n = conn.recv(chunk, sizeof chunk);
      if (n <= 0) {
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    Call call;
    call.connection = id;
    std::string_view head(buffer.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    call.method = std::string(request_line.substr(0, sp1));
    call.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t q = call.target.find('?');
    call.path = call.target.substr(0, q);
    if (q != std::string::npos) call.query = call.target.substr(q + 1);
    std::size_t length = 0;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        call.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (iequal(line.substr(0, colon), "content-length")) length = std::stoul(std::string(value));
      }
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    buffer.erase(0, head_end + 4);
    // A large upload is read into room of its size, not one doubled on the way.
    if (buffer.capacity() < length) buffer.reserve(length);
    while (buffer.size() < length) {
      long n = conn.recv(chunk, sizeof chunk);
      if (n <= 0) {
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (buffer.size() == length) {
      call.body = std::exchange(buffer, std::string());
    } else {
      call.body = buffer.substr(0, length);
      buffer.erase(0, length);
    }
    Reply reply = answer(call);
    if (reply.hang_up) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : reply.headers) {
      out += n + ": " + v + "\r\n";
      if (iequal(n, "content-length")) has_length = true;
    }
    std::size_t length_sent = reply.body.size();
    for (const auto& piece : reply.pieces) length_sent += piece.size();
    length_sent += reply.generated;
    // A stalled body declares one byte more than it ever sends.
    if (reply.stall) ++length_sent;
    if (reply.until_close) {
      out += "Connection: close\r\n";
    } else if (!has_length) {
      out += "Content-Length: " + std::to_string(length_sent) + "\r\n";
    }
    out += "\r\n";
    if (call.method != "HEAD") out += reply.body;
    if (!conn.send(out)) {
      return;
    }
    if (call.method != "HEAD") body_bytes_ += reply.body.size();
    for (const auto& piece : reply.pieces) {
      std::this_thread::sleep_for(reply.gap);
      if (stopping_.load() || !conn.send(piece)) return;
      body_bytes_ += piece.size();
    }
    if (reply.generated > 0) {
      std::string piece;
      for (std::uint64_t at = 0; at < reply.generated;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(reply.generated - at, 64 << 10));
        piece.resize(n);
        reply.generate(at, piece.data(), n);
        if (reply.gap.count() > 0) std::this_thread::sleep_for(reply.gap);
        if (stopping_.load() || !conn.send(piece)) return;
        body_bytes_ += n;
        at += n;
      }
    }
    if (reply.until_close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (reply.stall) {
      // Silent until the client gives up and closes its end.
      while (conn.recv(chunk, sizeof chunk) > 0) {}
      return;
    }
  }
}

}  // namespace test_support
