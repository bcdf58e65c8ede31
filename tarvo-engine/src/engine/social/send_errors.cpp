#include "engine/social/send_errors.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/http_client/http_client.hpp"
#include "engine/secrets/secret_store.hpp"
#include "text/graphemes.hpp"
#include "text/secrets.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::social::net {
namespace {

using Json = nlohmann::ordered_json;

// The error text networks put at one of these places, the first found.
std::string error_text(const Json& body) {
  static constexpr std::array<const char*, 7> kPlaces = {
      "/error/message", "/error_description", "/description", "/message", "/error", "/detail", "/errors/0/message"};
  for (const char* place : kPlaces) {
    Json::json_pointer at(place);
    if (body.contains(at) && body.at(at).is_string()) return body.at(at).get<std::string>();
  }
  return "";
}

std::optional<std::int64_t> error_code(const Json& body) {
  Json::json_pointer at("/error/code");
  if (body.contains(at) && body.at(at).is_number_integer()) return body.at(at).get<std::int64_t>();
  return std::nullopt;
}

SendError unsure(std::string_view network) {
  return {SendError::Unsure,
          fmt::format("{} did not answer, so this post may already be out. Check {} first: Retry posts it again.",
                      network, network)};
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) (void)text::next_code_point(text, at);
  return std::string(text.substr(0, at));
}

std::string status_text(unsigned status) {
  auto phrase = http_client::reason_phrase(status);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

std::optional<SendError> answer_error(std::string_view network, unsigned status, std::string_view body,
                                      bool creates_post, std::span<const std::string> secrets) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (creates_post && ((status >= 300 && status <= 399) || (status >= 500 && status <= 599))) return unsure(network);
  auto parsed = Json::parse(body, nullptr, false);
  // Graph API's "Malformed access token EAAG…" quotes the token it was sent.
  std::string text = parsed.is_discarded() ? "" : first_chars(::text::hide_secrets(error_text(parsed), secrets), 300);
  auto code = parsed.is_discarded() ? std::nullopt : error_code(parsed);
  if (status == 401 || code == 190)
    return SendError{SendError::SignIn, fmt::format("{} refused the sign-in ({}).", network, text)};
  if (status == 429 || code == 4 || code == 17 || code == 32 || code == 613) {
    return SendError{SendError::SlowDown, fmt::format("{} asked qel to slow down.", network)};
  }
  if (status >= 500 && status <= 599) {
    return SendError{SendError::Problem, fmt::format("{} had a problem ({}).", network, status_text(status))};
  }
  return SendError{SendError::Refused, fmt::format("{} refused it: {} ({}).", network, text, status_text(status))};
}

SendError transport_error(std::string_view network, std::string_view detail, bool creates_post, bool sent) {
  if (creates_post && sent) return unsure(network);
  return {SendError::Problem, fmt::format("{} could not be reached: {}", network, detail)};
}

SendError unbuildable(std::string_view network, std::string_view detail) {
  return {SendError::Refused, fmt::format("qel could not make the request to {}: {}", network, detail)};
}

}  // namespace tarvo_engine::social::net

namespace tarvo_engine::social::bluesky {

std::string tid_chars(std::uint64_t value, unsigned first, unsigned last) {
  static constexpr std::string_view kAlphabet = "234567abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (unsigned i = last; i > first; --i) {
    unsigned shift = 5 * (i - 1);
    out += kAlphabet[shift >= 64 ? 0 : (value >> shift) & 31];
  }
  return out;
}

std::string tid(std::chrono::system_clock::time_point at, std::uint32_t clock_id) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  std::uint64_t value = micros < 0 ? 0 : static_cast<std::uint64_t>(micros) & ((1ULL << 53) - 1);
  return tid_chars((value << 10) | (clock_id & 0x3FF), 0, 13);
}

std::optional<std::string> repeated_key(std::string_view body, std::span<const std::string_view> keys) {
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> repeated;
  nlohmann::ordered_json::parser_callback_t each = [&](int depth, nlohmann::ordered_json::parse_event_t event,
                                                       nlohmann::ordered_json& parsed) {
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 && !repeated && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (keys.empty() || std::ranges::find(keys, key) != keys.end()) {
        if (!seen.insert(key).second) repeated = key;
      }
    }
    return true;
  };
  [[maybe_unused]] const auto whole = nlohmann::ordered_json::parse(body, each, false);
  return repeated;
}

std::optional<SendError> answer_error(unsigned status, std::string_view body, std::span<const std::string> secrets) {
  if (status >= 200 && status <= 299) return std::nullopt;
  const ::text::SecretHider hider(secrets);
  auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  // An error name or message given twice is not Bluesky's error: which one
  // counts is not known, and a RecordNotFound after another name would take
  // a refusal for a record that is not there.
  static constexpr std::array<std::string_view, 2> kXrpcKeys = {"error", "message"};
  if (parsed.is_object() && repeated_key(body, kXrpcKeys)) parsed = nullptr;
  std::string name;
  std::string message;
  auto text_at = [&](const char* key, std::string& out) {
    if (!parsed.contains(key)) return true;
    if (!parsed[key].is_string()) return false;
    out = parsed[key].get<std::string>();
    return true;
  };
  bool xrpc = parsed.is_object() && text_at("error", name) && text_at("message", message);
  if (!xrpc) {
    name.clear();
    // A body that is not Bluesky's JSON (a proxy's page) may hold any bytes;
    // what is shown, stored and logged is UTF-8.
    message = net::first_chars(hider.hide(::text::utf8_lossy(body)), 200);
  } else {
    // The name decides the kind as the network wrote it; only what is shown is hidden.
    message = hider.hide(message);
  }
  static constexpr std::array<std::string_view, 5> kSignIn = {"InvalidToken", "ExpiredToken", "AccountTakedown",
                                                              "AuthenticationRequired", "AuthFactorTokenRequired"};
  std::string said = message.empty() ? hider.hide(name) : message;
  if (status == 401 || std::ranges::find(kSignIn, name) != kSignIn.end()) {
    return SendError{SendError::SignIn, fmt::format("Bluesky refused the app password ({}).",
                                                    said.empty() ? net::status_text(status) : said)};
  }
  if (status == 429) return SendError{SendError::SlowDown, "Bluesky asked qel to slow down."};
  if (status >= 500 && status <= 599)
    return SendError{SendError::Problem, fmt::format("Bluesky had a problem ({}).", net::status_text(status))};
  if (name == "RecordNotFound") return SendError{SendError::Refused, "RecordNotFound"};
  return SendError{SendError::Refused, fmt::format("Bluesky refused the post: {}", said)};
}

}  // namespace tarvo_engine::social::bluesky

namespace tarvo_engine::social::publish {

SendError keychain_error(const errs::Error& error) {
  auto status = secrets::keychain_status(error);
  if (secrets::is_waiting(error) || status == -25308 || status == -25320) {
    return {SendError::Problem, "qel is waiting for the Keychain to give it the channel's sign-in."};
  }
  return {SendError::SignIn, "The channel's sign-in is not on this Mac."};
}

}  // namespace tarvo_engine::social::publish
