// engine/social/networks.hpp: the eight networks posts go to, and the small
// rules that channel set-up and sending share.
//
//   const Network* n = social::network("mastodon");            // nullptr for an unknown id
//   auto server = social::networks::server("mastodon.social");  // "https://mastodon.social"
//   auto path = social::networks::webhook(url);                 // "/api/webhooks/{id}/{token}"
//
// The descriptors are fixed texts and numbers compiled in; the network list
// answers them in table order. Pure functions, safe from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::social {

struct NetworkField {
  std::string_view key;
  std::string_view label;
  std::string_view placeholder;
  bool secret = false;
};

struct Network {
  std::string_view id;
  std::string_view name;
  std::uint64_t max_text = 0;
  std::uint64_t max_images = 0;
  std::uint64_t max_image_bytes = 0;
  std::span<const std::string_view> image_types;
  std::uint64_t max_alt = 0;
  bool first_comment = false;
  std::string_view utm_source;
  std::uint64_t max_text_with_images = 0;
  std::span<const NetworkField> fields;
  std::string_view help;
  std::string_view docs;
  bool browser = false;
};

// The eight descriptors, in the order the network list shows them.
std::span<const Network> networks_table();
// Exact, case-sensitive id; nullptr for any other text.
const Network* network(std::string_view id);

// {"id", "name", "maxText", "maxImages", "maxImageBytes", "imageTypes", "maxAlt",
//  "firstComment", "utmSource", "maxTextWithImages", "fields", "help", "docs", "browser"}.
nlohmann::ordered_json to_json(const Network& n);

// The error of every network call: what kind, and a sentence for the user.
struct SendError {
  enum Kind {
    SignIn,    // the network refused the sign-in; the channel needs a new one
    SlowDown,  // asked to wait
    Problem,   // temporary: unreachable, or the network had a problem
    Refused,   // refused for good, or bad input
    Unsure,    // sent, but no answer came: the post may already be out
  };
  Kind kind;
  std::string message;
  bool operator==(const SendError&) const = default;
};

}  // namespace tarvo_engine::social

namespace tarvo_engine::social::networks {

struct Account {
  std::string id;
  std::string name;
  std::string handle;
  bool operator==(const Account&) const = default;
};

// The value of `key` of the set-up fields, trimmed, when it is a string; else "".
std::string field(const nlohmann::ordered_json& fields, std::string_view key);
// The secret values of a channel's stored sign-in, for hiding in the texts
// a network's answer makes: its secret fields, the tokens a browser sign-in
// keeps, and a Discord webhook's own token (its address's last part, which
// the network may quote without the rest). Empty values are left out.
std::vector<std::string> secret_values(std::string_view network, const nlohmann::ordered_json& credentials);
// The string at the JSON pointer, or a number in its shortest form; else "".
std::string text(const nlohmann::ordered_json& value, std::string_view pointer);
std::expected<Account, SendError> account(std::string id, std::string name, std::string handle);

// "https://host[:port]" of a Mastodon server the user typed.
std::expected<std::string, SendError> server(std::string_view typed);
// The path "/api/webhooks/{id}/{token}" of a Discord webhook address.
std::expected<std::string, SendError> webhook(std::string_view typed);
// Letters, digits, "-", ":", "@" and "_", at least one.
bool token_chars(std::string_view text);
// Whether a bot with this membership may post in a chat of this type.
bool telegram_may_post(std::string_view chat_type, const nlohmann::ordered_json& member);
// A backslash before each reserved character of LinkedIn's text format.
std::string linkedin_text(std::string_view text);
bool is_linkedin_host(const std::optional<std::string>& host);
// The sent post's id and its https address ("" when the network gave none);
// Unsure when the network gave no id.
std::expected<std::pair<std::string, std::string>, SendError> out(std::string_view network_name, std::string post_id,
                                                                  std::string post_url);

}  // namespace tarvo_engine::social::networks
