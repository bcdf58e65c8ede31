#include "engine/control/social_records.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"

namespace tarvo_engine::control::social {

SocialError invalid(std::string sentence) { return errs::failure(SocialErrorKind::Invalid, std::move(sentence)); }
SocialError not_found(std::string sentence) { return errs::failure(SocialErrorKind::NotFound, std::move(sentence)); }
SocialError conflict(std::string sentence) { return errs::failure(SocialErrorKind::Conflict, std::move(sentence)); }
SocialError database(errs::Error e) { return errs::failure(SocialErrorKind::Database, std::move(e)); }

namespace {

using Json = nlohmann::ordered_json;

void put(Json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

// The keys of a change, also read by a request that carries more beside them.
template <class S>
void change_keys(decode::Struct<S>& shape) {
  shape.optional("text", static_cast<std::optional<std::string> S::*>(&PostInput::text))
      .optional("firstComment", static_cast<std::optional<std::string> S::*>(&PostInput::first_comment))
      .optional("utm", static_cast<std::optional<Utm> S::*>(&PostInput::utm))
      .optional("channels", static_cast<std::optional<std::vector<ChannelEdit>> S::*>(&PostInput::channels))
      .three_state("scheduledAt",
                   static_cast<std::optional<std::optional<std::string>> S::*>(&PostInput::scheduled_at));
}

}  // namespace

const decode::Struct<Utm>& decode_shape(decode::Tag<Utm>) {
  static const auto shape = [] {
    auto s = decode::Struct<Utm>("Utm");
    s.required("enabled", &Utm::enabled)
        .optional("source", &Utm::source)
        .optional("medium", &Utm::medium)
        .optional("campaign", &Utm::campaign);
    return s;
  }();
  return shape;
}

const decode::Struct<ChannelEdit>& decode_shape(decode::Tag<ChannelEdit>) {
  static const auto shape = [] {
    auto s = decode::Struct<ChannelEdit>("ChannelEdit");
    s.required("channelId", &ChannelEdit::channel_id)
        .optional("text", &ChannelEdit::text)
        .optional("firstComment", &ChannelEdit::first_comment);
    return s;
  }();
  return shape;
}

const decode::Struct<PostInput>& decode_shape(decode::Tag<PostInput>) {
  static const auto shape = [] {
    auto s = decode::Struct<PostInput>("PostInput");
    change_keys(s);
    return s;
  }();
  return shape;
}

const decode::Struct<PostChange>& decode_shape(decode::Tag<PostChange>) {
  static const auto shape = [] {
    auto s = decode::Struct<PostChange>("PostChange");
    s.optional("expectedRevision", &PostChange::expected_revision);
    change_keys(s);
    // The guard and the content's keys are one object, never a list of
    // values: keys it does not name are passed over, as ever.
    s.keep_with([](decode::Context&, const decode::Entry&, PostChange&) { return true; });
    return s;
  }();
  return shape;
}

nlohmann::ordered_json to_json(const SocialChannel& c) {
  Json j{{"id", c.id}, {"network", c.network}, {"name", c.name}, {"handle", c.handle}};
  put(j, "accountId", c.account_id);
  put(j, "authFailedAt", c.auth_failed_at);
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
  return j;
}

nlohmann::ordered_json to_json(const Utm& u) {
  Json j{{"enabled", u.enabled}};
  put(j, "source", u.source);
  put(j, "medium", u.medium);
  put(j, "campaign", u.campaign);
  return j;
}

nlohmann::ordered_json to_json(const PostTarget& t) {
  Json j{{"channelId", t.channel_id}, {"network", t.network}, {"name", t.name}, {"handle", t.handle}};
  put(j, "text", t.text);
  put(j, "firstComment", t.first_comment);
  j["status"] = t.status;
  put(j, "networkPostId", t.network_post_id);
  put(j, "url", t.url);
  put(j, "publishedAt", t.published_at);
  put(j, "error", t.error);
  return j;
}

nlohmann::ordered_json to_json(const PostMedia& m) {
  return {{"id", m.id},       {"position", m.position}, {"fileName", m.file_name}, {"contentType", m.content_type},
          {"width", m.width}, {"height", m.height},     {"bytes", m.bytes},        {"alt", m.alt}};
}

nlohmann::ordered_json to_json(const SocialPost& p) {
  Json j{{"id", p.id}, {"status", p.status}};
  put(j, "scheduledAt", p.scheduled_at);
  j["text"] = p.text;
  j["firstComment"] = p.first_comment;
  j["utm"] = to_json(p.utm);
  put(j, "publishedAt", p.published_at);
  put(j, "error", p.error);
  put(j, "warning", p.warning);
  j["createdBy"] = p.created_by;
  j["revision"] = p.revision;
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  Json channels = Json::array();
  for (const auto& t : p.channels) channels.push_back(to_json(t));
  j["channels"] = std::move(channels);
  Json media = Json::array();
  for (const auto& m : p.media) media.push_back(to_json(m));
  j["media"] = std::move(media);
  return j;
}

nlohmann::ordered_json to_json(const PostEvent& e) {
  return {{"id", e.id}, {"at", e.at}, {"actor", e.actor}, {"kind", e.kind}, {"detail", e.detail.get()}};
}

nlohmann::ordered_json to_json(const PostCounts& c) {
  return {{"drafts", c.drafts}, {"scheduled", c.scheduled}, {"published", c.published}, {"attention", c.attention}};
}

std::expected<PostList, std::string> PostList::from_str(std::string_view text) {
  if (text == "drafts") return PostList(Drafts);
  if (text == "scheduled") return PostList(Scheduled);
  if (text == "published") return PostList(Published);
  if (text == "attention") return PostList(Attention);
  return std::unexpected(fmt::format("{} is not a list: drafts, scheduled, published or attention.", text));
}

std::string actor_label(const Actor& actor) {
  if (actor.type == "system") return "qel";
  if (actor.type == "agent" && actor.id) return "agent:" + *actor.id;
  return "user";
}

Result<std::string> parse_time(std::string_view text) {
  auto t = tarvo_contracts::timestamp::parse_rfc3339(text);
  if (!t) return std::unexpected(invalid(fmt::format("{} is not a time such as 2026-11-30T08:00:00Z.", text)));
  return timestamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->utc));
}

}  // namespace tarvo_engine::control::social
