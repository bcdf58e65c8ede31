#include "engine/social/accounts.hpp"

#include <span>
#include <string>

#include <fmt/format.h>

#include "engine/social/bluesky.hpp"
#include "engine/social/net.hpp"
#include "engine/social/senders.hpp"
#include "engine/state/engine_state.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::social::accounts {

namespace {

using Json = nlohmann::ordered_json;
using networks::text;

// `secrets`: the typed credentials' secret values, hidden in a refusal that quotes them.
using Secrets = std::span<const std::string>;

std::expected<Json, SendError> get(const api::EngineState& state, http_client::Request r, std::string_view name,
                                   Secrets secrets) {
  auto a = net::send(*state.client(), std::move(r), name, false, secrets);
  if (!a) return std::unexpected(a.error());
  return a->body;
}

std::expected<Json, SendError> bearer_get(const api::EngineState& state, std::string url, std::string_view token,
                                          std::string_view name, Secrets secrets) {
  auto r = networks::request(state, "GET", std::move(url));
  net::bearer(r, token);
  return get(state, std::move(r), name, secrets);
}

std::expected<Json, SendError> telegram_call(const api::EngineState& state, std::string_view token,
                                             std::string_view method, const std::optional<Json>& body,
                                             Secrets secrets) {
  auto address = networks::telegram(state, token, method);
  if (!address) return std::unexpected(address.error());
  auto r = networks::request(state, "POST", *address);
  if (body) net::json_body(r, *body);
  return get(state, std::move(r), "Telegram", secrets);
}

}  // namespace

std::expected<networks::Account, SendError> check(const api::EngineState& state, std::string_view network,
                                                  Json& credentials) {
  const std::string token = networks::field(credentials, "token");
  const auto secrets = networks::secret_values(network, credentials);
  if (network == "threads") {
    auto a = bearer_get(state, networks::base(state, "threads", networks::kThreadsApi) + "/v1.0/me?fields=id,username",
                        token, "Threads", secrets);
    if (!a) return std::unexpected(a.error());
    return networks::account(text(*a, "/id"), text(*a, "/username"), text(*a, "/username"));
  }
  if (network == "facebook") {
    auto a =
        bearer_get(state, networks::base(state, "facebook", networks::kGraphApi) + "/v27.0/me?fields=id,name,category",
                   token, "Facebook", secrets);
    if (!a) return std::unexpected(a.error());
    return networks::account(text(*a, "/id"), text(*a, "/name"), text(*a, "/name"));
  }
  if (network == "linkedin") {
    auto a = bearer_get(state, networks::base(state, "linkedin", networks::kLinkedInApi) + "/v2/userinfo", token,
                        "LinkedIn", secrets);
    if (!a) return std::unexpected(a.error());
    return networks::account(text(*a, "/sub"), text(*a, "/name"), text(*a, "/name"));
  }
  if (network == "discord") {
    auto path = networks::webhook(networks::field(credentials, "webhook"));
    if (!path) return std::unexpected(path.error());
    auto a =
        get(state, networks::request(state, "GET", networks::base(state, "discord", networks::kDiscordWeb) + *path),
            "Discord", secrets);
    if (!a) return std::unexpected(a.error());
    return networks::account(text(*a, "/id"), text(*a, "/name"), text(*a, "/name"));
  }
  if (network == "mastodon") {
    auto server = networks::mastodon(state, credentials);
    if (!server) return std::unexpected(server.error());
    auto r = networks::request(state, "GET", server->base + "/api/v1/accounts/verify_credentials");
    r.pinned = server->pinned;
    net::bearer(r, token);
    auto a = get(state, std::move(r), "Mastodon", secrets);
    if (!a) return std::unexpected(a.error());
    auto id = text(*a, "/id");
    auto user = text(*a, "/username");
    std::string name = user.empty() ? "" : fmt::format("{}@{}", user, server->host);
    return networks::account(id.empty() ? "" : fmt::format("{}@{}", id, server->host), name, name);
  }
  if (network == "telegram") {
    const std::string chat = networks::field(credentials, "chat");
    auto got = telegram_call(state, token, "getChat", Json{{"chat_id", chat}}, secrets);
    if (!got) return std::unexpected(got.error());
    auto me = telegram_call(state, token, "getMe", std::nullopt, secrets);
    if (!me) return std::unexpected(me.error());
    Json::json_pointer bot_at("/result/id");
    Json bot = me->contains(bot_at) ? me->at(bot_at) : Json(nullptr);
    auto member = telegram_call(state, token, "getChatMember", Json{{"chat_id", chat}, {"user_id", bot}}, secrets);
    if (!member) return std::unexpected(member.error());
    if (!networks::telegram_may_post(text(*got, "/result/type"), *member)) {
      return std::unexpected(SendError{SendError::Refused,
                                       "The bot is in that chat but may not post there. Make it an admin that can "
                                       "post messages, then connect again."});
    }
    auto title = text(*got, "/result/title");
    auto username = text(*got, "/result/username");
    return networks::account(text(*got, "/result/id"), title, username.empty() ? title : username);
  }
  if (network == "bluesky") {
    std::string identifier(::text::trim_unicode(networks::field(credentials, "identifier")));
    while (identifier.starts_with('@')) identifier.erase(0, 1);
    credentials["identifier"] = identifier;
    auto session =
        bluesky::create_session(state, bluesky::server(state), identifier, networks::field(credentials, "appPassword"));
    if (!session) return std::unexpected(session.error());
    return networks::account(session->did, session->handle, session->handle);
  }
  return std::unexpected(SendError{SendError::Refused, fmt::format("qel can't connect {}.", network)});
}

}  // namespace tarvo_engine::social::accounts
