#include "engine/social/bluesky.hpp"

#include <array>

#include <date/date.h>
#include <fmt/format.h>

#include "decode/json_reader.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/social/compose.hpp"
#include "engine/social/net.hpp"
#include "engine/social/send_errors.hpp"
#include "engine/social/senders.hpp"
#include "engine/social/web_url.hpp"
#include "engine/state/engine_state.hpp"
#include "text/secrets.hpp"

namespace tarvo_engine::social::bluesky {

namespace {

using Json = nlohmann::ordered_json;

void authorize(http_client::Request& r, const Session& session) { net::bearer(r, session.access_jwt); }

// A call with the session's bearer: its token is what the answer could quote.
std::expected<Json, SendError> run(const api::EngineState& state, const http_client::Request& r,
                                   const Session& session) {
  const std::string secrets[] = {session.access_jwt};
  return answer(state.client()->send(r), secrets);
}

}  // namespace

std::string server(const api::EngineState& state) { return networks::base(state, "bluesky", kService); }

std::string method_url(std::string_view server, std::string_view method) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return fmt::format("{}/xrpc/{}", server, method);
}

std::expected<Session, std::string> read_session(const Json& a) {
  static constexpr std::array<const char*, 3> kKeys = {"accessJwt", "did", "handle"};
  std::array<std::string, 3> values;
  if (a.is_array()) {
    if (a.size() != 3) {
      return std::unexpected(fmt::format("invalid length {}, expected struct Session with 3 elements", a.size()));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (!a[i].is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", kKeys[i]));
      values[i] = a[i].get<std::string>();
    }
  } else if (a.is_object()) {
    for (std::size_t i = 0; i < 3; ++i) {
      auto it = a.find(kKeys[i]);
      if (it == a.end()) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
      if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", kKeys[i]));
      values[i] = it->get<std::string>();
    }
  } else {
    return std::unexpected(std::string("invalid type, expected struct Session"));
  }
  return Session{values[0], values[1], values[2]};
}

std::expected<Json, SendError> answer(const std::expected<http_client::Response, errs::Error>& outcome,
                                      std::span<const std::string> secrets) {
  if (!outcome) {
    const auto* failure = outcome.error().find<http_client::SendFailure>();
    auto text = ::text::hide_secrets(net::failure_text(outcome.error()), secrets);
    if (failure && failure->answered) {
      return std::unexpected(SendError{SendError::Problem, fmt::format("Bluesky's answer broke off: {}", text)});
    }
    return std::unexpected(SendError{SendError::Problem, fmt::format("Bluesky could not be reached: {}", text)});
  }
  if (auto e = answer_error(outcome->status, outcome->body, secrets)) return std::unexpected(std::move(*e));
  // An answer nested past any answer's depth is no JSON: the blob it names
  // is copied and written into the progress record once a level.
  if (decode::nests_deeper_than(outcome->body, decode::kOutsideNesting)) return Json(nullptr);
  auto body = Json::parse(outcome->body, nullptr, false);
  if (body.is_discarded()) return Json(nullptr);
  return body;
}

Json post_record(std::string_view text, std::chrono::system_clock::time_point created_at,
                 const std::vector<Json>& images, const std::optional<Made>& reply) {
  Json record{{"$type", "app.bsky.feed.post"},
              {"text", std::string(text)},
              {"createdAt", date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(created_at))}};
  auto found = links(text);
  if (!found.empty()) {
    Json facets = Json::array();
    for (const auto& l : found) {
      facets.push_back(
          Json{{"index", {{"byteStart", l.start}, {"byteEnd", l.end}}},
               {"features", Json::array({Json{{"$type", "app.bsky.richtext.facet#link"},
                                              {"uri", std::string(text.substr(l.start, l.end - l.start))}}})}});
    }
    record["facets"] = std::move(facets);
  }
  if (!images.empty()) record["embed"] = Json{{"$type", "app.bsky.embed.images"}, {"images", images}};
  if (reply) {
    Json ref{{"uri", reply->uri}, {"cid", reply->cid}};
    record["reply"] = Json{{"root", ref}, {"parent", ref}};
  }
  return record;
}

std::optional<Made> made(const Json& a) {
  if (!a.is_object()) return std::nullopt;
  auto uri = a.find("uri");
  auto cid = a.find("cid");
  if (uri == a.end() || cid == a.end() || !uri->is_string() || !cid->is_string()) return std::nullopt;
  Made m{uri->get<std::string>(), cid->get<std::string>(), std::nullopt};
  Json::json_pointer at("/value/text");
  if (a.contains(at) && a.at(at).is_string()) m.text = a.at(at).get<std::string>();
  return m;
}

std::string post_url(std::string_view handle, std::string_view rkey) {
  return fmt::format("{}/profile/{}/post/{}", kWebApp, handle, rkey);
}

std::expected<Session, SendError> create_session(const api::EngineState& state, std::string_view server,
                                                 std::string_view identifier, std::string_view password) {
  auto r = networks::request(state, "POST", method_url(server, "com.atproto.server.createSession"));
  http_client::Request& req = r;
  net::json_body(req, Json{{"identifier", std::string(identifier)}, {"password", std::string(password)}});
  // The password is in the body, which a followed redirect would send on
  // to wherever the answer names: a redirect is the answer.
  req.follow_redirects = false;
  // The password is in the body; the body is never logged, and a refusal
  // that echoes it shows it hidden.
  const std::string secrets[] = {std::string(password)};
  auto sent = state.client()->send(req);
  auto a = answer(sent, secrets);
  if (!a) return std::unexpected(a.error());
  // A session of an answer that gives one of its keys twice would keep
  // whichever value came last. The answer's other keys are not read, so one
  // of them given twice takes nothing from the session.
  static constexpr std::array<std::string_view, 3> kSessionKeys = {"accessJwt", "did", "handle"};
  auto twice = a->is_object() ? repeated_key(sent->body, kSessionKeys) : std::nullopt;
  auto s = twice ? std::expected<Session, std::string>(std::unexpected(fmt::format("duplicate field `{}`", *twice)))
                 : read_session(*a);
  if (!s) {
    return std::unexpected(
        SendError{SendError::Refused, fmt::format("Bluesky's sign-in answer was not understood: {}", s.error())});
  }
  return *s;
}

std::expected<std::optional<Made>, SendError> get_post(const api::EngineState& state, std::string_view server,
                                                       const Session& session, std::string_view rkey) {
  auto url =
      fmt::format("{}?repo={}&collection=app.bsky.feed.post&rkey={}", method_url(server, "com.atproto.repo.getRecord"),
                  web_url::form_encode(session.did), web_url::form_encode(rkey));
  auto r = networks::request(state, "GET", url);
  authorize(r, session);
  auto a = run(state, r, session);
  if (!a) {
    if (a.error().kind == SendError::Refused &&
        (a.error().message == "RecordNotFound" ||
         a.error().message.find("Could not locate record") != std::string::npos)) {
      return std::optional<Made>{};
    }
    return std::unexpected(a.error());
  }
  auto m = made(*a);
  if (!m) return std::unexpected(SendError{SendError::Problem, "Bluesky's answer about the post was incomplete."});
  return m;
}

std::expected<Json, SendError> upload_image(const api::EngineState& state, std::string_view server,
                                            const Session& session, std::string bytes, std::string_view content_type) {
  auto r = networks::request(state, "POST", method_url(server, "com.atproto.repo.uploadBlob"));
  authorize(r, session);
  r.headers.push_back({"Content-Type", std::string(content_type)});
  r.body = std::move(bytes);
  auto a = run(state, r, session);
  if (!a) return std::unexpected(a.error());
  if (!a->is_object() || !a->contains("blob")) {
    return std::unexpected(SendError{SendError::Refused, "Bluesky did not return the uploaded image."});
  }
  return (*a)["blob"];
}

std::expected<Made, SendError> create_post(const api::EngineState& state, std::string_view server,
                                           const Session& session, std::string_view rkey, const Json& record) {
  auto r = networks::request(state, "POST", method_url(server, "com.atproto.repo.createRecord"));
  r.once = true;
  authorize(r, session);
  net::json_body(r, Json{{"repo", session.did},
                         {"collection", "app.bsky.feed.post"},
                         {"rkey", std::string(rkey)},
                         {"record", record}});
  auto a = run(state, r, session);
  if (!a) return std::unexpected(a.error());
  auto m = made(*a);
  if (!m) return std::unexpected(SendError{SendError::Refused, "Bluesky did not return the new post."});
  return *m;
}

}  // namespace tarvo_engine::social::bluesky
