#include "engine/social/networks.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/social/web_url.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::social {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 2> kImageTypes = {"image/jpeg", "image/png"};
constexpr std::uint64_t kImageBytes = 2'000'000;
constexpr std::string_view kMastodonSample = "mastodon.social";
constexpr std::string_view kDiscordPrefix = "https://discord.com/api/webhooks/";

constexpr std::array<NetworkField, 2> kBluesky = {
    NetworkField{"identifier", "Handle", "yourname.bsky.social", false},
    NetworkField{"appPassword", "App password", "xxxx-xxxx-xxxx-xxxx", true}};
constexpr std::array<NetworkField, 1> kFacebook = {NetworkField{"token", "Page access token", "", true}};
constexpr std::array<NetworkField, 1> kToken = {NetworkField{"token", "Access token", "", true}};
constexpr std::array<NetworkField, 2> kMastodon = {NetworkField{"server", "Server", kMastodonSample, false},
                                                   NetworkField{"token", "Access token", "", true}};
constexpr std::array<NetworkField, 1> kDiscord = {
    NetworkField{"webhook", "Webhook URL", "https://discord.com/api/webhooks/\u2026", true}};
constexpr std::array<NetworkField, 2> kTelegram = {NetworkField{"chat", "Channel", "@yourchannel", false},
                                                   NetworkField{"token", "Bot token", "", true}};
constexpr std::array<NetworkField, 1> kX = {NetworkField{"clientId", "OAuth 2.0 Client ID", "", false}};

const std::array<Network, 8> kNetworks = {
    Network{"bluesky", "Bluesky", 300, 4, kImageBytes, kImageTypes, 2000, true, "bluesky", 300, kBluesky,
            "Use an app password, not your account password. You can revoke it in Bluesky at any time.",
            "https://bsky.app/settings/app-passwords", false},
    Network{"facebook", "Facebook Page", 63206, 10, kImageBytes, kImageTypes, 1000, true, "facebook", 63206, kFacebook,
            "A Page access token with pages_manage_posts, pages_read_engagement, pages_show_list and, for first "
            "comments, pages_manage_engagement. Choose your Page under User or Page.",
            "https://developers.facebook.com/tools/explorer/", false},
    Network{"linkedin", "LinkedIn", 3000, 10, kImageBytes, kImageTypes, 1000, false, "linkedin", 3000, kToken,
            "Posts as you, not as a company page. Make a token with openid, profile and w_member_social for an app "
            "that has Share on LinkedIn and Sign In with LinkedIn.",
            "https://www.linkedin.com/developers/tools/oauth/token-generator", false},
    Network{"threads", "Threads", 500, 0, kImageBytes, kImageTypes, 1000, false, "threads", 500, kToken,
            "Text posts only for now. Make a token with threads_basic and threads_content_publish for an account "
            "that is a tester of your app.",
            "https://developers.facebook.com/apps/", false},
    Network{"mastodon", "Mastodon", 500, 4, kImageBytes, kImageTypes, 1500, true, "mastodon", 500, kMastodon,
            "On your server, open Preferences \u25b8 Development, make an application with read:accounts, "
            "write:statuses and write:media, and copy its access token.",
            "https://docs.joinmastodon.org/client/token/", false},
    Network{"discord", "Discord", 2000, 10, kImageBytes, kImageTypes, 1000, false, "discord", 2000, kDiscord,
            "In Discord, edit the channel, open Integrations \u25b8 Webhooks, make one and copy its URL.",
            "https://support.discord.com/hc/en-us/articles/228383668-Intro-to-Webhooks", false},
    Network{"telegram", "Telegram", 4096, 10, kImageBytes, kImageTypes, 1000, false, "telegram", 1024, kTelegram,
            "Make a bot with @BotFather, add it to your channel as an administrator that can post, and copy its "
            "token.",
            "https://t.me/BotFather", false},
    Network{"x", "X", 280, 4, kImageBytes, kImageTypes, 1000, false, "x", 280, kX,
            "Make your own X app. In its user authentication settings choose Read and write, Native App and the "
            "callback tarvo://oauth/x. Copy the OAuth 2.0 Client ID, not the secret. X charges your X account, not "
            "qel: about $0.015 for a post, or $0.20 with a link (1 Dec 2026).",
            "https://console.x.com/", true},
};

SendError refused(std::string message) { return {SendError::Refused, std::move(message)}; }

}  // namespace

std::span<const Network> networks_table() { return kNetworks; }

const Network* network(std::string_view id) {
  for (const auto& n : kNetworks) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

nlohmann::ordered_json to_json(const Network& n) {
  Json types = Json::array();
  for (auto t : n.image_types) types.push_back(t);
  Json fields = Json::array();
  for (const auto& f : n.fields) {
    fields.push_back({{"key", f.key}, {"label", f.label}, {"placeholder", f.placeholder}, {"secret", f.secret}});
  }
  return {{"id", n.id},
          {"name", n.name},
          {"maxText", n.max_text},
          {"maxImages", n.max_images},
          {"maxImageBytes", n.max_image_bytes},
          {"imageTypes", std::move(types)},
          {"maxAlt", n.max_alt},
          {"firstComment", n.first_comment},
          {"utmSource", n.utm_source},
          {"maxTextWithImages", n.max_text_with_images},
          {"fields", std::move(fields)},
          {"help", n.help},
          {"docs", n.docs},
          {"browser", n.browser}};
}

}  // namespace tarvo_engine::social

namespace tarvo_engine::social::networks {

using Json = nlohmann::ordered_json;

std::string field(const Json& fields, std::string_view key) {
  if (!fields.is_object()) return "";
  auto it = fields.find(std::string(key));
  if (it == fields.end() || !it->is_string()) return "";
  return std::string(text::trim_unicode(it->get_ref<const std::string&>()));
}

std::vector<std::string> secret_values(std::string_view network, const Json& credentials) {
  // What x::keep adds to a browser sign-in's typed fields.
  static constexpr std::array<std::string_view, 2> kSignInTokens = {"token", "refreshToken"};
  std::vector<std::string> out;
  auto add = [&](std::string value) {
    if (!value.empty() && std::ranges::find(out, value) == out.end()) out.push_back(std::move(value));
  };
  const Network* n = social::network(network);
  if (!n) return out;
  for (const auto& f : n->fields) {
    if (f.secret) add(field(credentials, f.key));
  }
  if (n->browser) {
    for (auto key : kSignInTokens) add(field(credentials, key));
  }
  if (network == "discord") {
    if (auto path = webhook(field(credentials, "webhook"))) add(path->substr(path->rfind('/') + 1));
  }
  return out;
}

std::string text(const Json& value, std::string_view pointer) {
  Json::json_pointer at;
  try {
    at = Json::json_pointer(std::string(pointer));
  } catch (const Json::exception&) {
    return "";
  }
  if (!value.contains(at)) return "";
  const auto& v = value.at(at);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

std::expected<Account, SendError> account(std::string id, std::string name, std::string handle) {
  if (id.empty() || name.empty()) {
    return std::unexpected(refused("The sign-in worked, but the network did not say whose account it is."));
  }
  return Account{std::move(id), std::move(name), std::move(handle)};
}

std::expected<std::string, SendError> server(std::string_view typed) {
  std::string address =
      typed.find("://") != std::string_view::npos ? std::string(typed) : "https://" + std::string(typed);
  auto u = address.starts_with("https://") ? web_url::parse(address) : std::nullopt;
  if (!u || u->host.find('.') == std::string::npos) {
    return std::unexpected(refused(fmt::format("Type the server's address, such as {}.", kMastodonSample)));
  }
  std::uint16_t port = u->port.value_or(0);
  return u->port ? fmt::format("https://{}:{}", u->host, port) : fmt::format("https://{}", u->host);
}

std::expected<std::string, SendError> webhook(std::string_view typed) {
  auto bad = [] {
    return std::unexpected(
        refused(fmt::format("Paste the webhook URL Discord gives you. It starts with {}.", kDiscordPrefix)));
  };
  auto u = web_url::parse(typed);
  if (!u || u->scheme != "https" || (u->host != "discord.com" && u->host != "discordapp.com")) return bad();
  std::string_view path = u->path;
  path.remove_prefix(1);
  std::array<std::string_view, 4> seg;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    auto slash = path.find('/');
    if ((slash == std::string_view::npos) != (i == seg.size() - 1)) return bad();
    seg[i] = path.substr(0, slash);
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  if (seg[0] != "api" || seg[1] != "webhooks" || !token_chars(seg[2]) || !token_chars(seg[3])) return bad();
  return fmt::format("/api/webhooks/{}/{}", seg[2], seg[3]);
}

bool token_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
              c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool telegram_may_post(std::string_view chat_type, const Json& member) {
  std::string status = text(member, "/result/status");
  auto flag = [&](const char* name) {
    auto at = Json::json_pointer(std::string("/result/") + name);
    return member.contains(at) && member.at(at).is_boolean() && member.at(at).get<bool>();
  };
  bool channel = chat_type == "channel";
  if (status == "creator") return true;
  if (status == "administrator") return !channel || flag("can_post_messages");
  if (status == "member") return !channel;
  if (status == "restricted") return !channel && flag("can_send_messages");
  return false;
}

std::string linkedin_text(std::string_view s) {
  static constexpr std::string_view kReserved = "|{}@[]()<>#\\*_~";
  std::string out;
  for (char c : s) {
    if (kReserved.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool is_linkedin_host(const std::optional<std::string>& host) {
  return host && (*host == "linkedin.com" || host->ends_with(".linkedin.com"));
}

std::expected<std::pair<std::string, std::string>, SendError> out(std::string_view network_name, std::string post_id,
                                                                  std::string post_url) {
  if (post_id.empty()) {
    return std::unexpected(SendError{
        SendError::Unsure,
        fmt::format("{} did not answer, so this post may already be out. Check {} first: Retry posts it again.",
                    network_name, network_name)});
  }
  if (post_url.size() <= 7 || !post_url.starts_with("https://")) post_url.clear();
  return std::pair{std::move(post_id), std::move(post_url)};
}

}  // namespace tarvo_engine::social::networks
