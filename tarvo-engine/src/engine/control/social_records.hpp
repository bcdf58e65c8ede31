// engine/control/social_records.hpp: the records of social channels and posts,
// the error of the social store, and its pure rules on actors, times and lists.
//
//   auto at = social::parse_time("2026-11-30T09:00:00.750+01:00");   // "2026-11-30T08:00:00Z"
//   social::actor_label(Actor::agent("Claude"));                     // "agent:Claude"
//   auto list = social::PostList::from_str("drafts");                 // or "Drafts is not a list: …"
//
// Stored times are UTC texts with whole seconds and "Z", so they compare and
// sort as text. Everything here is pure and safe from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "decode/decoder.hpp"
#include "engine/control/task_records.hpp"
#include "errs/failure.hpp"

namespace tarvo_engine::control::social {

enum class SocialErrorKind {
  Invalid,   // the change breaks a rule (400)
  NotFound,  // no such post, channel or image (404)
  Conflict,  // the post changed, or its status forbids the change (409)
  Database,  // SQLite failed (500)
};
using SocialError = errs::Failure<SocialErrorKind>;

SocialError invalid(std::string sentence);
SocialError not_found(std::string sentence);
SocialError conflict(std::string sentence);
SocialError database(errs::Error e);

template <class T>
using Result = std::expected<T, SocialError>;

inline constexpr std::string_view kStaleRevision =
    "This post changed since it was opened. Open it again to see the change.";

struct SocialChannel {
  std::string id;
  std::string network;
  std::string name;
  std::string handle;
  std::optional<std::string> account_id;
  std::optional<std::string> auth_failed_at;
  std::string created_at;
  std::string updated_at;
  bool operator==(const SocialChannel&) const = default;
};

struct Utm {
  bool enabled = true;
  std::optional<std::string> source;
  std::optional<std::string> medium;
  std::optional<std::string> campaign;
  bool operator==(const Utm&) const = default;
};

struct PostTarget {
  std::string channel_id;
  std::string network;
  std::string name;
  std::string handle;
  std::optional<std::string> text;
  std::optional<std::string> first_comment;
  std::string status;
  std::optional<std::string> network_post_id;
  std::optional<std::string> url;
  std::optional<std::string> published_at;
  std::optional<std::string> error;
  tarvo_contracts::JsonValue steps;  // an object; {"unreadable": true} when the stored text is not one
  std::int64_t attempts = 0;
  bool operator==(const PostTarget&) const = default;
};

struct PostMedia {
  std::string id;
  std::int64_t position = 0;
  std::string file_name;
  std::string content_type;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytes = 0;
  std::string alt;
  bool operator==(const PostMedia&) const = default;
};

struct SocialPost {
  std::string id;
  std::string status;
  std::optional<std::string> scheduled_at;
  std::string text;
  std::string first_comment;
  Utm utm;
  std::optional<std::string> published_at;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  std::string created_by;
  std::int64_t revision = 1;
  std::string created_at;
  std::string updated_at;
  std::vector<PostTarget> channels;
  std::vector<PostMedia> media;
  bool operator==(const SocialPost&) const = default;
};

struct PostEvent {
  std::int64_t id = 0;
  std::string at;
  std::string actor;
  std::string kind;
  tarvo_contracts::JsonValue detail;  // an object; {} when the stored text is not one
  bool operator==(const PostEvent&) const = default;
};

struct PostCounts {
  std::int64_t drafts = 0;
  std::int64_t scheduled = 0;
  std::int64_t published = 0;
  std::int64_t attention = 0;
  bool operator==(const PostCounts&) const = default;
};

struct NewMedia {
  std::string file_name;
  std::string content_type;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bytes = 0;
};

struct SocialPostCopy {
  SocialPost post;
  std::vector<std::pair<std::string, std::string>> media;  // (source media id, copy's media id)
};

struct ChannelEdit {
  std::string channel_id;
  std::optional<std::string> text;
  std::optional<std::string> first_comment;
  bool operator==(const ChannelEdit&) const = default;
};

// A change of a post; an absent member leaves that part alone. The planned
// time has three states: absent, null (clear it) or a time text.
struct PostInput {
  std::optional<std::string> text;
  std::optional<std::string> first_comment;
  std::optional<Utm> utm;
  std::optional<std::optional<std::string>> scheduled_at;
  std::optional<std::vector<ChannelEdit>> channels;
};

// A change request: the revision its sender saw, beside the change's keys.
struct PostChange : PostInput {
  std::optional<std::int64_t> expected_revision;
};

const decode::Struct<Utm>& decode_shape(decode::Tag<Utm>);
const decode::Struct<ChannelEdit>& decode_shape(decode::Tag<ChannelEdit>);
// "text", "firstComment", "utm", "channels" (null as absent) and "scheduledAt"
// (null clears); other keys are ignored.
const decode::Struct<PostInput>& decode_shape(decode::Tag<PostInput>);
const decode::Struct<PostChange>& decode_shape(decode::Tag<PostChange>);

// The JSON forms, keys in the record's order; an absent value is left out.
nlohmann::ordered_json to_json(const SocialChannel& c);
nlohmann::ordered_json to_json(const Utm& u);
nlohmann::ordered_json to_json(const PostTarget& t);
nlohmann::ordered_json to_json(const PostMedia& m);
nlohmann::ordered_json to_json(const SocialPost& p);
nlohmann::ordered_json to_json(const PostEvent& e);
nlohmann::ordered_json to_json(const PostCounts& c);

// The four post lists of the overview, in this order.
class PostList {
 public:
  enum Value { Drafts, Scheduled, Published, Attention };
  constexpr PostList(Value v) : value_(v) {}
  // Exact lower-case names only; "{} is not a list: drafts, scheduled, published or attention."
  static std::expected<PostList, std::string> from_str(std::string_view text);
  constexpr Value value() const { return value_; }
  bool operator==(const PostList&) const = default;

 private:
  Value value_;
};

// "qel" for the system, "agent:<name>" for a named agent, "user" otherwise.
std::string actor_label(const Actor& actor);

// Any RFC 3339 date-time, written back in the store's form (UTC, whole
// seconds, "Z"); Invalid "{} is not a time such as 2026-11-30T08:00:00Z.".
Result<std::string> parse_time(std::string_view text);

}  // namespace tarvo_engine::control::social
