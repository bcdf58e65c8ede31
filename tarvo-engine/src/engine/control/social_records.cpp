#include "engine/control/social_records.hpp"

#include <chrono>

#include <fmt/format.h>

#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"

namespace tarvo_engine::control::social {

SocialError invalid(std::string sentence) { return errs::failure(SocialErrorKind::Invalid, std::move(sentence)); }
SocialError not_found(std::string sentence) { return errs::failure(SocialErrorKind::NotFound, std::move(sentence)); }
SocialError conflict(std::string sentence) { return errs::failure(SocialErrorKind::Conflict, std::move(sentence)); }
SocialError database(errs::Error e) { return errs::failure(SocialErrorKind::Database, std::move(e)); }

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
