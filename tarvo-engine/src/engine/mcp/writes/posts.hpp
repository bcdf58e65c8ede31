// engine/mcp/writes/posts.hpp: what the social post tools send and show:
// the post body of save_post and update_post, the checks of a post before
// it is scheduled, published or deleted, the approval labels with their
// preview of what each channel sends, the time a post is scheduled for, and
// the post answer.
//
//   auto write = post_write("update_post", arguments);     // body {text, …, channels, expectedRevision}
//   auto ok = check_post("publish_post", post, revision);   // revision, status, problems
//   auto at = schedule_time(at_text, clocks);               // "at must be in the future."
//   auto zone = shown_zone(settings, clocks);               // "Australia/Sydney", else the machine's, else "UTC"
//   auto label = schedule_post_label(post, *at, zone);      // "Schedule a post for 2 Dec 2026, 09:00 (…)\n…"
//
// Pure functions of their inputs, safe from any thread; the clocks say what
// time it is and which zone the machine runs in.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/json_value.hpp"
#include "contracts/timestamp.hpp"

namespace tarvo_engine::mcp::writes {

using tarvo_contracts::JsonValue;
using tarvo_contracts::timestamp::UtcTime;

// What scheduling a post reads of the machine; each reads the system's when
// empty.
struct PostClocks {
  std::function<UtcTime()> now;
  std::function<std::optional<std::string>()> machine_zone;
};

// One row of a `channels` argument as the engine's channel edit:
// {channelId, text, firstComment} from channel_id, text and first_comment,
// each copied as it is, null where the row lacks it.
JsonValue channel_edit(const JsonValue& row);

// The body of save_post, or of update_post (the tool named exactly so) with
// its post id as given.
struct PostWrite {
  JsonValue body;
  std::string post_id;  // empty for save_post
};

// The body's keys, only for the arguments given, in the order text,
// firstComment, scheduledAt, utm, channels and, for update_post,
// expectedRevision. Checked in order: the allowed keys, "channels must be a
// list.", "Pass the fields to save.", then update_post's postId and
// "expected_revision is required: the post's revision from get_item.".
std::expected<PostWrite, std::string> post_write(std::string_view tool, const JsonValue& arguments);

// Whether the post, as the engine answered it, may be acted on: its revision
// a whole number equal to `expected_revision`, its status one the tool
// accepts (schedule_post: draft; delete_post: draft or canceled; any other
// name: draft, waiting or failed), and, unless deleting, no problem.
std::expected<void, std::string> check_post(std::string_view tool, const JsonValue& post,
                                            std::int64_t expected_revision);

// What each channel that has not published yet will send, one line each,
// then "Images: …", with "⚠ {}" first when the post's last send may already
// be out; lines joined by line breaks, empty when there are none.
std::string post_preview(const JsonValue& post);

// "Publish a post now\n{preview}".
std::string publish_post_label(const JsonValue& post);
// "Delete a post for good\n“{text}”".
std::string delete_post_label(const JsonValue& post);
// "Schedule a post for {local time} ({zone})\n{preview}".
std::string schedule_post_label(const JsonValue& post, UtcTime at, std::string_view zone);

// The `at` argument read as an RFC 3339 time with an offset, no earlier than
// now (now itself passes).
std::expected<UtcTime, std::string> schedule_time(std::string_view at, const PostClocks& clocks = {});

// The zone a label shows: the settings' `timeZone` when it is a text (UTC
// when no zone has that name), else the machine's zone, else "UTC".
std::string shown_zone(const JsonValue& settings, const PostClocks& clocks = {});

// The instant in the zone (UTC when no zone has that name) as
// "%-d %b %Y, %H:%M": "2 Dec 2026, 09:00".
std::string local_time_text(UtcTime at, std::string_view zone);

// {at, expectedRevision}, `at` in UTC with "+00:00"; and {expectedRevision}.
JsonValue schedule_body(UtcTime at, std::int64_t expected_revision);
JsonValue publish_body(std::int64_t expected_revision);

// {kind "post", id, status, scheduled_at, revision, what_each_channel_sends,
// problems}, copied from the post record, null where it lacks them.
JsonValue post_answer(const JsonValue& post);

}  // namespace tarvo_engine::mcp::writes
