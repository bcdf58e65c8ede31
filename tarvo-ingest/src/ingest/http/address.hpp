// ingest/http/address.hpp: connector requests go to public addresses only.
//
//   if (auto refused = http::check_ip_literal(url); !refused) return refused.error();
//   auto addrs = resolver.resolve("api.example.com");   // on the blocking pool
//
// An address is refused when it is private, local, link-local, multicast or
// reserved, and also when an IPv6 address carries such an IPv4 address inside
// it (IPv4-mapped, IPv4-compatible, NAT64 64:ff9b::/96, 6to4 2002::/16), so
// that no spelling of an inner address gets through. Local-use NAT64
// (64:ff9b:1::/48) and IPv4-translated addresses (::ffff:0:a.b.c.d) are
// refused whatever they carry. The public client checks
// the address it actually connects to on every hop, not only the name.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::http {

struct Url;

// Whether an address must not be contacted by a connector.
bool refused_v4(const in_addr& a);
bool refused_v6(const in6_addr& a);
// The same for a numeric text ("10.0.0.1", "::1", "[::1]"); false for a name.
bool refused_literal(std::string_view host);
// Whether the text is a numeric address of either family, not a name.
bool ip_literal(std::string_view host);

// The test hook for a test host on a loopback address other than
// 127.0.0.1: that one IPv4 address counts as public in the checks above
// until the hook is given nothing. Process-wide, like trust_test_authority.
void count_as_public_for_tests(std::optional<in_addr> address);

// Refuses a URL whose host is written as a refused IP address: "Refused
// connection to private or local address 10.0.0.1." or "… [fd00::1]." (kind
// config). Names, hostless URLs and public literals pass.
std::expected<void, error::IngestError> check_ip_literal(const Url& url);

// A resolution failure: `not_found` for a name without addresses, `refused`
// for one that leads to a refused address; `text` says which.
struct ResolveError {
  enum class Kind { Failed, NotFound, Refused } kind = Kind::Failed;
  std::string text;
  std::string address;  // refused: the address the name led to
};

// One resolved address in numeric form ("93.184.216.34", "2001:db8::1").
using Addresses = std::vector<std::string>;

// The name resolver of the public connector client. The lookup is the
// system's (getaddrinfo) unless a test gives its own. resolve() blocks: the
// client calls it on the blocking pool.
class PublicDnsResolver {
 public:
  using Lookup = std::function<std::expected<Addresses, ResolveError>(const std::string& host)>;
  PublicDnsResolver();
  explicit PublicDnsResolver(Lookup lookup);

  // Every address of the name in the system's order, or "no addresses found
  // for {}" / "refused private or local address {} for {}" when any of them
  // is refused.
  std::expected<Addresses, ResolveError> resolve(const std::string& host) const;

 private:
  Lookup lookup_;
};

// The system resolver, unrestricted.
std::expected<Addresses, ResolveError> system_lookup(const std::string& host);

}  // namespace tarvo_ingest::http
