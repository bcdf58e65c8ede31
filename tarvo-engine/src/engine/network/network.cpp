#include "engine/network/network.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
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

// The offline-since time is changed under the lock and read without it:
// the status answer asks for it on every request.
struct State {
  using Ticks = std::chrono::system_clock::duration::rep;
  static constexpr Ticks kOnline = std::numeric_limits<Ticks>::min();
  std::mutex lock;
  std::atomic<Ticks> offline_since{kOnline};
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
  const bool offline = s.offline_since.load(std::memory_order_relaxed) != State::kOnline;
  if (online && offline) {
    s.offline_since.store(State::kOnline, std::memory_order_release);
    return true;
  }
  if (!online && !offline) {
    // A time at the very start of the clock's range is kept one tick later,
    // so that it never reads as online.
    s.offline_since.store(std::max(now.time_since_epoch().count(), State::kOnline + 1), std::memory_order_release);
    return true;
  }
  return false;
}

std::optional<std::chrono::system_clock::time_point> offline_since() {
  auto ticks = state().offline_since.load(std::memory_order_acquire);
  if (ticks == State::kOnline) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
}

}  // namespace tarvo_engine::network
