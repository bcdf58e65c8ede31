// engine/social/send_errors.hpp: what a network's answer, or its silence,
// means for a post, and the record keys of Bluesky posts.
//
//   auto e = social::net::answer_error("Mastodon", 429, body, true);   // SlowDown "Mastodon asked qel to slow down."
//   auto t = social::net::transport_error("X", "timed out", true, true); // Unsure: the post may be out
//   auto key = social::bluesky::tid(now, clock_id);                     // 13 characters, sorting in time order
//
// A request that creates a post and got no clear answer is Unsure, never a
// failure to retry: sending it again could post twice. Messages never hold
// a request's address or token. Pure functions, safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/social/networks.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::social::net {

// The error of an answer whose status is outside 200 to 299; none for a
// success. `creates_post`: the request makes a post (or a comment).
// `secrets`: the channel's secret values, "[redacted]" wherever the answer
// quotes them.
std::optional<SendError> answer_error(std::string_view network, unsigned status, std::string_view body,
                                      bool creates_post, std::span<const std::string> secrets = {});
// The error of a request that got no answer. `sent`: the request left (a
// failure after that on a creating request may have posted).
SendError transport_error(std::string_view network, std::string_view detail, bool creates_post, bool sent);
// "404 Not Found": the status and its standard reason phrase.
std::string status_text(unsigned status);
// The first `count` code points of the text.
std::string first_chars(std::string_view text, std::size_t count);
// The error of a request that could not be made.
SendError unbuildable(std::string_view network, std::string_view detail);

}  // namespace tarvo_engine::social::net

namespace tarvo_engine::social::bluesky {

// The characters last-1 down to first of the value in the sortable base 32.
std::string tid_chars(std::uint64_t value, unsigned first, unsigned last);
std::string tid(std::chrono::system_clock::time_point at, std::uint32_t clock_id);
// The first key that the top object of a JSON text gives twice, of `keys`
// (of any key when it is empty); none when each comes once or the text is
// no JSON object. A reader of the text would keep the value that came last.
std::optional<std::string> repeated_key(std::string_view body, std::span<const std::string_view> keys = {});
// The error of an XRPC answer whose status is outside 200 to 299; none for a
// success. `secrets` as for net::answer_error.
std::optional<SendError> answer_error(unsigned status, std::string_view body,
                                      std::span<const std::string> secrets = {});

}  // namespace tarvo_engine::social::bluesky

namespace tarvo_engine::social::publish {

// What a failed read of a channel's sign-in from the secret store means.
SendError keychain_error(const errs::Error& error);

}  // namespace tarvo_engine::social::publish
