#include "ingest/http/address.hpp"

#include <array>
#include <atomic>
#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include "ingest/http/url.hpp"

namespace tarvo_ingest::http {

using error::ErrorKind;
using error::IngestError;

namespace {

// 0.0.0.0, which is refused anyway, stands for no test address.
std::atomic<std::uint32_t> public_for_tests{0};

}  // namespace

void count_as_public_for_tests(std::optional<in_addr> address) {
  public_for_tests.store(address ? ntohl(address->s_addr) : 0, std::memory_order_relaxed);
}

bool refused_v4(const in_addr& a) {
  std::uint32_t v = ntohl(a.s_addr);
  if (std::uint32_t test = public_for_tests.load(std::memory_order_relaxed); test != 0 && v == test) return false;
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xAC100000, 12) || in(0xC0A80000, 16) || (v >> 24) >= 224;
}

namespace {

in_addr v4_at(const in6_addr& a, int offset) {
  in_addr v4{};
  std::memcpy(&v4.s_addr, a.s6_addr + offset, 4);
  return v4;
}

bool zeros(const in6_addr& a, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (a.s6_addr[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool refused_v6(const in6_addr& a) {
  const auto* b = a.s6_addr;
  // ::, ::1 and the IPv4-compatible ::a.b.c.d all fall in ::/96, read as the
  // IPv4 address in their low 32 bits (:: and ::1 land in 0.0.0.0/8).
  if (zeros(a, 0, 12)) return refused_v4(v4_at(a, 12));
  if (zeros(a, 0, 10) && b[10] == 0xff && b[11] == 0xff) return refused_v4(v4_at(a, 12));  // IPv4-mapped
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(a, 4, 12)) {
    return refused_v4(v4_at(a, 12));  // NAT64
  }
  // Local-use NAT64 (64:ff9b:1::/48) maps into networks of the operator's
  // own choosing, and IPv4-translated addresses (::ffff:0:a.b.c.d) only live
  // inside a translator: neither is a public destination.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) return true;
  if (zeros(a, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return true;
  if (b[0] == 0x20 && b[1] == 0x02) return refused_v4(v4_at(a, 2));  // 6to4
  if ((b[0] & 0xfe) == 0xfc) return true;                            // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;            // fe80::/10
  return b[0] == 0xff;                                               // ff00::/8
}

namespace {

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool refused_literal(std::string_view host) {
  std::string h(unbracket(host));
  if (auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return refused_v4(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return refused_v6(v6);
  return false;
}

bool ip_literal(std::string_view host) {
  std::string h(unbracket(host));
  if (auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

std::expected<void, IngestError> check_ip_literal(const Url& url) {
  std::string h(unbracket(url.host));
  if (auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if (!refused_v4(v4)) return {};
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &v4, text.data(), text.size());
    return std::unexpected(
        IngestError{ErrorKind::Config, fmt::format("Refused connection to private or local address {}.", text.data())});
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (!refused_v6(v6)) return {};
    std::array<char, INET6_ADDRSTRLEN> text{};
    inet_ntop(AF_INET6, &v6, text.data(), text.size());
    return std::unexpected(IngestError{
        ErrorKind::Config, fmt::format("Refused connection to private or local address [{}].", text.data())});
  }
  return {};
}

std::expected<Addresses, ResolveError> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string name(unbracket(host));
  int rc = getaddrinfo(name.c_str(), "0", &hints, &found);
  if (rc != 0) {
    auto kind = (rc == EAI_NONAME || rc == EAI_NODATA) ? ResolveError::Kind::NotFound : ResolveError::Kind::Failed;
    return std::unexpected(ResolveError{kind, fmt::format("could not resolve {}: {}", name, gai_strerror(rc))});
  }
  Addresses out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text.data(), text.size());
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text.data(), text.size());
    } else {
      continue;
    }
    out.emplace_back(text.data());
  }
  freeaddrinfo(found);
  return out;
}

PublicDnsResolver::PublicDnsResolver() : lookup_(system_lookup) {}
PublicDnsResolver::PublicDnsResolver(Lookup lookup) : lookup_(std::move(lookup)) {}

std::expected<Addresses, ResolveError> PublicDnsResolver::resolve(const std::string& host) const {
  auto found = lookup_(host);
  if (!found) return found;
  if (found->empty()) {
    return std::unexpected(ResolveError{ResolveError::Kind::NotFound, fmt::format("no addresses found for {}", host)});
  }
  for (const auto& a : *found) {
    if (refused_literal(a)) {
      return std::unexpected(ResolveError{ResolveError::Kind::Refused,
                                          fmt::format("refused private or local address {} for {}", a, host), a});
    }
  }
  return found;
}

}  // namespace tarvo_ingest::http
