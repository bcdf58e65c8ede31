// engine/control/social_store.hpp: social channels and posts in the control
// database: editing, the publisher's hand-over, channels, media, history and
// the overview lists.
//
//   auto p = social::create_social_post(db, {.text = "Hello"}, Actor::user());   // draft, revision 2
//   social::schedule_social_post(db, p->id, at, p->revision, Actor::user());     // or 409 on a stale revision
//   if (*social::claim_social_post(db, p->id, listed.revision)) { ... send ... }  // false after an edit
//   social::finish_social_post(db, p->id);                                       // published or failed
//
// Every call holds the database's lock for its whole run; the calls that
// change a post run in one transaction, so a failure leaves nothing behind.
// A user-visible change raises the post's revision by one; a change names the
// revision it saw and is refused with 409 when the post moved on meanwhile.
// The publisher's own writes are attributed to "qel" and bump nothing.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/social_records.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::control::social {

using Instant = std::chrono::system_clock::time_point;
using Revision = std::optional<std::int64_t>;

// A move of a post's status by the user: the statuses it starts from, where
// it goes and the event it leaves.
struct Move {
  std::vector<std::string_view> from;
  std::string_view to;
  std::string_view kind;
};
const Move& back_to_draft();  // scheduled, waiting, failed → draft ("unscheduled")
const Move& cancel();         // draft, scheduled, waiting, failed → canceled ("canceled")

// Posts.
Result<SocialPost> social_post(ControlDb& db, std::string_view post_id);
// A new draft with the change applied, in one transaction: a change that
// fails leaves no draft.
Result<SocialPost> create_social_post(ControlDb& db, const PostInput& input, const Actor& actor);
// An `edited` event is recorded only when `record_edit`; a change that
// repeats the stored values changes nothing at all.
Result<SocialPost> update_social_post(ControlDb& db, std::string_view post_id, const PostInput& input,
                                      Revision revision, const Actor& actor, bool record_edit);
Result<SocialPost> move_social_post(ControlDb& db, std::string_view post_id, Revision revision, const Actor& actor,
                                    const Move& move);
// Failed and interrupted targets go back to pending; published ones stay.
Result<SocialPost> schedule_social_post(ControlDb& db, std::string_view post_id, Instant at, Revision revision,
                                        const Actor& actor);
// `keep_files` copies the images under the new ids before the copy is
// committed; when it fails nothing of the copy stays.
Result<SocialPostCopy> duplicate_social_post(ControlDb& db, std::string_view post_id, const Actor& actor,
                                             const std::function<Result<void>(const SocialPostCopy&)>& keep_files = {});
// Drafts and canceled posts only; the history goes with the post.
Result<void> delete_social_post(ControlDb& db, std::string_view post_id, Revision revision);

// The publisher's side.
Result<std::vector<SocialPost>> due_social_posts(ControlDb& db, Instant now);
Result<std::vector<SocialPost>> upcoming_social_posts(ControlDb& db, Instant until);
Result<bool> has_scheduled_social_posts(ControlDb& db);
// Whether the post was still scheduled at `revision` and is now publishing.
Result<bool> claim_social_post(ControlDb& db, std::string_view post_id, std::int64_t revision);
Result<void> release_social_post_claim(ControlDb& db, std::string_view post_id);
Result<void> save_social_steps(ControlDb& db, std::string_view post_id, std::string_view channel_id,
                               const nlohmann::ordered_json& steps);
Result<void> social_channel_published(ControlDb& db, std::string_view post_id, std::string_view channel_id,
                                      std::string_view network_post_id, std::string_view url, Instant at);
Result<void> social_channel_failed(ControlDb& db, std::string_view post_id, std::string_view channel_id,
                                   std::string_view error);
Result<SocialPost> finish_social_post(ControlDb& db, std::string_view post_id);
Result<bool> mark_social_post_waiting(ControlDb& db, std::string_view post_id, std::int64_t revision,
                                      std::string_view reason);
Result<void> set_social_post_warning(ControlDb& db, std::string_view post_id,
                                     const std::optional<std::string>& warning);

// Channels: one per network and account id; removing only marks the row.
Result<SocialChannel> social_channel(ControlDb& db, std::string_view channel_id);
Result<std::vector<SocialChannel>> social_channels(ControlDb& db);
// Creates the channel, or revives and refreshes the one of the same account.
Result<SocialChannel> save_social_channel(ControlDb& db, std::string_view network, std::string_view name,
                                          std::string_view handle, std::string_view account_id);
// 409 while scheduled, publishing or waiting posts go to it.
Result<void> delete_social_channel(ControlDb& db, std::string_view channel_id);
Result<void> set_social_channel_auth(ControlDb& db, std::string_view channel_id, std::optional<Instant> failed_at);

// Media rows (the files are the caller's), history, counts and lists.
Result<std::string> add_social_media(ControlDb& db, std::string_view post_id, const NewMedia& media,
                                     const Actor& actor);
Result<PostMedia> delete_social_media(ControlDb& db, std::string_view post_id, std::string_view media_id,
                                      const Actor& actor);
Result<void> update_social_media_alt(ControlDb& db, std::string_view post_id, std::string_view media_id,
                                     std::string_view alt, const Actor& actor);
Result<std::vector<PostEvent>> social_post_events(ControlDb& db, std::string_view post_id);
Result<PostCounts> social_post_counts(ControlDb& db);
Result<std::vector<SocialPost>> social_posts_in(ControlDb& db, PostList list);
// Posts not canceled whose published time, else planned time, lies in [from, to).
Result<std::vector<SocialPost>> social_posts_between(ControlDb& db, Instant from, Instant to);

}  // namespace tarvo_engine::control::social
