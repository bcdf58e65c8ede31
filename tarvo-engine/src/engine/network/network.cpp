#include "engine/network/network.hpp"

#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo_engine::network {

namespace {

// Cloudflare's anycast resolver: well known on both families, and nothing
// is ever sent to it.
constexpr const char* kResolverV4 = "1.1.1.1";
constexpr const char* kResolverV6 = "2606:4700:4700::1111";
constexpr std::uint16_t kDnsPort = 53;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool bind_and_connect(int family, const sockaddr* any, const sockaddr* resolver, socklen_t length) {
  Socket s(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  if (::bind(s.fd(), any, length) != 0) return false;
  return ::connect(s.fd(), resolver, length) == 0;
}

struct State {
  std::mutex lock;
  std::optional<std::chrono::system_clock::time_point> offline_since;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

bool udp_connects(Family family) {
  if (family == Family::V4) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in resolver{};
    resolver.sin_family = AF_INET;
    resolver.sin_port = htons(kDnsPort);
    if (::inet_pton(AF_INET, kResolverV4, &resolver.sin_addr) != 1) return false;
    return bind_and_connect(AF_INET, reinterpret_cast<const sockaddr*>(&any),
                            reinterpret_cast<const sockaddr*>(&resolver), sizeof any);
  }
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  sockaddr_in6 resolver{};
  resolver.sin6_family = AF_INET6;
  resolver.sin6_port = htons(kDnsPort);
  if (::inet_pton(AF_INET6, kResolverV6, &resolver.sin6_addr) != 1) return false;
  return bind_and_connect(AF_INET6, reinterpret_cast<const sockaddr*>(&any),
                          reinterpret_cast<const sockaddr*>(&resolver), sizeof any);
}

bool has_route(bool (*connects)(Family)) { return connects(Family::V4) || connects(Family::V6); }

bool online() { return has_route(); }

bool note(bool online, std::chrono::system_clock::time_point now) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  if (online && s.offline_since) {
    s.offline_since.reset();
    return true;
  }
  if (!online && !s.offline_since) {
    s.offline_since = now;
    return true;
  }
  return false;
}

std::optional<std::chrono::system_clock::time_point> offline_since() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.offline_since;
}

}  // namespace tarvo_engine::network
