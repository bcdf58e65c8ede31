// engine/network/network.hpp: whether the Mac can reach the internet.
//
//   bool online = network::online();
//   if (network::note(online, now)) { /* log the change once */ }
//   network::offline_since();  // for the status answer
//
// The route test sends nothing: connecting a UDP socket only asks the system
// for a route. The offline-since time is process state, starting online;
// `note` and `offline_since` may be called from any thread.
#pragma once
#include <chrono>
#include <optional>

namespace tarvo_engine::network {

enum class Family { V4, V6 };

// Whether a UDP socket bound to the family's any address ("0.0.0.0:0",
// "[::]:0") connects to a public DNS resolver's address of that family, port
// 53. Any failure means no route.
bool udp_connects(Family family);

// True when IPv4 or, failing that, IPv6 has a route to the internet. The
// connect test is the system's unless a test gives its own.
bool has_route(bool (*connects)(Family) = udp_connects);

// The same as has_route().
bool online();

// Records whether the Mac is online at `now`; true when this call changed
// the state between online and offline. Going offline keeps the first time
// it was seen offline.
bool note(bool online, std::chrono::system_clock::time_point now);

// When the Mac was last seen going offline; none while online.
std::optional<std::chrono::system_clock::time_point> offline_since();

}  // namespace tarvo_engine::network
