#include "engine/mcp/writes/posts.hpp"

#include <array>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/args.hpp"
#include "engine/mcp/writes/checks.hpp"
#include "engine/mcp/writes/json_reads.hpp"
#include "engine/platform/time_zone.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::writes {

using namespace reads;

namespace {

using Json = nlohmann::ordered_json;
namespace timestamp = tarvo_contracts::timestamp;

std::string text_or_empty(const Json& object, std::string_view key) {
  const auto* text = text_member(object, key);
  return text ? *text : std::string();
}

const date::time_zone* zone_named(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

JsonValue channel_edit(const JsonValue& row) {
  const Json& r = row.get();
  Json edit = Json::object();
  edit["channelId"] = copy_or_null(r, "channel_id");
  edit["text"] = copy_or_null(r, "text");
  edit["firstComment"] = copy_or_null(r, "first_comment");
  return JsonValue(std::move(edit));
}

std::expected<PostWrite, std::string> post_write(std::string_view tool, const JsonValue& arguments) {
  const Json& args = arguments.get();
  tools::Args reader(args);
  bool update = tool == "update_post";
  auto allowed =
      update ? reader.only({"text", "first_comment", "channels", "planned_at", "utm", "postId", "expected_revision"})
             : reader.only({"text", "first_comment", "channels", "planned_at", "utm"});
  if (!allowed) return std::unexpected(allowed.error());
  Json body = Json::object();
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCopied = {
      {{"text", "text"}, {"first_comment", "firstComment"}, {"planned_at", "scheduledAt"}, {"utm", "utm"}}};
  for (auto [argument, key] : kCopied) {
    if (const Json* value = member(args, argument)) body[std::string(key)] = *value;
  }
  if (const Json* channels = member(args, "channels")) {
    if (!channels->is_array()) return std::unexpected(std::string("channels must be a list."));
    Json edits = Json::array();
    for (const auto& row : *channels) edits.push_back(std::move(channel_edit(JsonValue(row)).get()));
    body["channels"] = std::move(edits);
  }
  if (body.empty()) return std::unexpected(std::string("Pass the fields to save."));
  PostWrite write;
  if (update) {
    auto id = reader.required_str("postId");
    if (!id) return std::unexpected(id.error());
    auto expected = revision(args);
    if (!expected) return std::unexpected(std::move(expected.error()));
    body["expectedRevision"] = *expected;
    write.post_id = std::move(*id);
  }
  write.body = JsonValue(std::move(body));
  return write;
}

std::expected<void, std::string> check_post(std::string_view tool, const JsonValue& post,
                                            std::int64_t expected_revision) {
  const Json& p = post.get();
  auto revision = whole_number(member(p, "revision"));
  if (!revision || *revision != expected_revision) {
    return std::unexpected(std::string("This post changed since that revision. Read it again with get_item."));
  }
  std::string status = text_or_empty(p, "status");
  if (tool == "delete_post") {
    if (status != "draft" && status != "canceled") {
      return std::unexpected(std::string("Only a draft or canceled post can be deleted."));
    }
    return {};
  }
  bool accepted =
      tool == "schedule_post" ? status == "draft" : status == "draft" || status == "waiting" || status == "failed";
  if (!accepted) return std::unexpected(fmt::format("A {} post can't be changed with {}.", status, tool));
  const Json& problems = list_or_empty(p, "problems");
  if (!problems.empty()) {
    return std::unexpected(problems[0].is_string() ? problems[0].get<std::string>()
                                                   : std::string("The post has a problem."));
  }
  return {};
}

std::string post_preview(const JsonValue& post) {
  const Json& p = post.get();
  std::vector<std::string> lines;
  if (const Json* error = member(p, "error"); error && error->is_string()) {
    const auto& text = error->get_ref<const std::string&>();
    // A send that may already have reached the network is what the user must
    // see before approving another.
    if (text.find("may already be out") != std::string::npos || text.find("may be too") != std::string::npos) {
      lines.push_back(fmt::format("⚠ {}", text));
    }
  }
  const Json& previews = list_or_empty(p, "previews");
  const Json& channels = list_or_empty(p, "channels");
  for (std::size_t i = 0; i < previews.size() && i < channels.size(); ++i) {
    const Json& preview = previews[i];
    const Json& channel = channels[i];
    if (text_or_empty(channel, "status") == "published") continue;
    std::string line = fmt::format("{} on {}: “{}”", text_or_empty(channel, "handle"),
                                   text_or_empty(channel, "network"), text_or_empty(preview, "text"));
    if (const Json* comment = member(preview, "firstComment"); comment && comment->is_string()) {
      const auto& text = comment->get_ref<const std::string&>();
      if (!text::trim_unicode(text).empty()) line += fmt::format(" First comment: “{}”", text);
    }
    for (const auto& notice : list_or_empty(preview, "notices")) {
      if (notice.is_string()) line += " " + notice.get<std::string>();
    }
    lines.push_back(std::move(line));
  }
  std::vector<std::string> images;
  for (const auto& media : list_or_empty(p, "media")) {
    if (const Json* name = member(media, "fileName"); name && name->is_string())
      images.push_back(name->get<std::string>());
  }
  if (!images.empty()) lines.push_back(fmt::format("Images: {}", fmt::join(images, ", ")));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string publish_post_label(const JsonValue& post) {
  return fmt::format("Publish a post now\n{}", post_preview(post));
}

std::string delete_post_label(const JsonValue& post) {
  return fmt::format("Delete a post for good\n“{}”", text_or_empty(post.get(), "text"));
}

std::string schedule_post_label(const JsonValue& post, UtcTime at, std::string_view zone) {
  return fmt::format("Schedule a post for {} ({})\n{}", local_time_text(at, zone), zone, post_preview(post));
}

std::expected<UtcTime, std::string> schedule_time(std::string_view at, const PostClocks& clocks) {
  auto parsed = timestamp::parse_rfc3339(at);
  if (!parsed) return std::unexpected(std::string("at must be a time such as 2026-12-02T09:00:00+11:00."));
  UtcTime now = clocks.now ? clocks.now()
                           : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (parsed->utc < now) return std::unexpected(std::string("at must be in the future."));
  return parsed->utc;
}

std::string shown_zone(const JsonValue& settings, const PostClocks& clocks) {
  if (const Json* named = member(settings.get(), "timeZone"); named && named->is_string()) {
    const auto& name = named->get_ref<const std::string&>();
    return zone_named(name) ? name : std::string("UTC");
  }
  auto machine = clocks.machine_zone ? clocks.machine_zone() : platform::machine_time_zone();
  return machine && zone_named(*machine) ? *machine : std::string("UTC");
}

std::string local_time_text(UtcTime at, std::string_view zone) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const date::time_zone* shown = zone_named(zone);
  if (!shown) shown = zone_named("UTC");
  auto seconds = date::floor<std::chrono::seconds>(at);
  date::local_seconds local = shown ? shown->to_local(seconds) : date::local_seconds(seconds.time_since_epoch());
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss clock{local - day};
  return fmt::format("{} {} {:04}, {:02}:{:02}", static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     clock.hours().count(), clock.minutes().count());
}

JsonValue schedule_body(UtcTime at, std::int64_t expected_revision) {
  Json body = Json::object();
  body["at"] = timestamp::format(at, timestamp::Suffix::Offset);
  body["expectedRevision"] = expected_revision;
  return JsonValue(std::move(body));
}

JsonValue publish_body(std::int64_t expected_revision) {
  Json body = Json::object();
  body["expectedRevision"] = expected_revision;
  return JsonValue(std::move(body));
}

JsonValue post_answer(const JsonValue& post) {
  const Json& p = post.get();
  Json answer = Json::object();
  answer["kind"] = "post";
  answer["id"] = copy_or_null(p, "id");
  answer["status"] = copy_or_null(p, "status");
  answer["scheduled_at"] = copy_or_null(p, "scheduledAt");
  answer["revision"] = copy_or_null(p, "revision");
  answer["what_each_channel_sends"] = copy_or_null(p, "previews");
  answer["problems"] = copy_or_null(p, "problems");
  return JsonValue(std::move(answer));
}

}  // namespace tarvo_engine::mcp::writes
