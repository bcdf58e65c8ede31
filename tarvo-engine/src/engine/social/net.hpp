// engine/social/net.hpp: every call to a social network goes through send(),
// which turns the outcome into the network's answer or a SendError that
// tells the publisher what to do next.
//
//   http_client::Request r{.method = "POST", .url = base + "/api/v1/statuses"};
//   net::bearer(r, token);
//   net::json_body(r, body);
//   auto answer = net::send(*state.client(), r, "Mastodon", /*creates=*/true,
//                           networks::secret_values("mastodon", credentials));
//   if (answer) use(networks::text(answer->body, "/id"));
//
//   net::multipart(r, {net::TextPart{"description", alt}, net::FilePart{"file", name, "image/png", bytes}});
//
// A request that creates a post or a comment and got no clear answer is
// Unsure, never a plain failure, so that nothing is posted twice; such a
// request follows no redirect. Messages name the network and never the
// request's address or its token (Authorization headers are marked
// sensitive): a network that quotes the token it was sent, or a failure
// that names the address (a Telegram bot's token is in its path, a Discord
// webhook's address is its secret), shows the secrets passed in as
// "[redacted]". send() blocks: run it on a blocking thread.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/http_client/http_client.hpp"
#include "engine/social/networks.hpp"

namespace tarvo_engine::social::net {

struct NetAnswer {
  unsigned status = 0;
  std::vector<http_client::Header> headers;
  nlohmann::ordered_json body;  // null when empty or not JSON
  // The first header of that name (any case); empty when absent.
  std::string header(std::string_view name) const;
};

// A request, or why it could not be made.
using Built = std::expected<http_client::Request, std::string>;

struct TextPart {
  std::string name;
  std::string value;
};
struct FilePart {
  std::string name;
  std::string file_name;  // cleaned when written
  std::string content_type;
  std::string_view bytes;  // borrowed for the call
};
using Part = std::variant<TextPart, FilePart>;

// `secrets`: the values hidden in every error text (the channel's, from
// networks::secret_values, or a sign-in's own).
std::expected<NetAnswer, SendError> send(const http_client::Client& client, Built request, std::string_view network,
                                         bool creates, std::span<const std::string> secrets);

// The body "--qel<uuid>" parts "--qel<uuid>--" and its Content-Type header.
void multipart(http_client::Request& request, const std::vector<Part>& parts);
// Letters, digits and "." kept; every other character one "_".
std::string clean_file_name(std::string_view name);

// "Authorization: Bearer {token}", marked sensitive.
void bearer(http_client::Request& request, std::string_view token);
void json_body(http_client::Request& request, const nlohmann::ordered_json& body);
// application/x-www-form-urlencoded pairs, in order.
void form_body(http_client::Request& request, const std::vector<std::pair<std::string, std::string>>& pairs);

// The error of a failed exchange, named by its cause alone (never the
// request's address).
std::string failure_text(const errs::Error& error);

}  // namespace tarvo_engine::social::net
