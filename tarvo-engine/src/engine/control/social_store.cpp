/*
 * Reads and writes social posts, their channels, images and events in SQLite, and keeps the rules
 * on which status may follow which. A public function enters through db.with or in_transaction;
 * inside, rows and run execute bound SQL and turn database errors into SocialError. An edit reads
 * the whole post, checks its revision and status, writes the parts that differ, raises the
 * revision and adds an event. Publishing runs in order: claim the post, save steps per channel,
 * mark each channel published or failed, then finish, which derives the post's status from its
 * channels.
 */
#include "engine/control/social_store.hpp"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control::social {
namespace {

using Json = nlohmann::ordered_json;
using Conn = sqlite::Connection;

// The order is a contract with post_from_row, which reads by index: id is 0, utm_enabled 5,
// revision 13, updated_at 15. A column added in the middle shifts the indexes after it, so add at
// the end or renumber there.
constexpr std::string_view kPostColumns =
    "id, status, scheduled_at, text, first_comment, utm_enabled, utm_source, utm_medium, utm_campaign, "
    "published_at, error, warning, created_by, revision, created_at, updated_at";
// Same order as the members of SocialChannel, because channel_from_row fills that struct by
// position.
constexpr std::string_view kChannelColumns =
    "id, network, name, handle, account_id, auth_failed_at, created_at, updated_at";
// Same order as the members of PostMedia, which media_from_row fills by position.
constexpr std::string_view kMediaColumns = "id, position, file_name, content_type, width, height, bytes, alt";
// The actor of events that come from publishing rather than from a caller's Actor; finish also
// uses it when a channel's removal settles a failed post.
constexpr std::string_view kPublisher = "qel";

// Fetches the connection's cached statement for this SQL and binds the parameters in order, so the
// first one is ?1. The result holds a handle in an expected, which is why callers dereference
// twice to reach the statement.
template <class... P>
Result<sqlite::CachedStatement> bound(Conn& c, std::string_view sql, const P&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(database(std::move(st.error())));
  if (auto b = bind_all(**st, params...); !b) return std::unexpected(database(std::move(b.error())));
  return std::move(*st);
}

// Runs one statement and answers the number of rows it changed.
template <class... P>
Result<std::int64_t> run(Conn& c, std::string_view sql, const P&... params) {
  auto st = bound(c, sql, params...);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(database(std::move(r.error())));
  // Must be read before another statement runs on this connection, since SQLite keeps the count of
  // the latest change only. For an UPDATE it counts the matched rows, even when the new values
  // equal the old; claims and "not found" checks build on that.
  return c.changes();
}

// The element type is whatever the reader returns for one row, so a lambda returning bool gives a
// vector of bool. The reader stands before the bind values in the argument list. No matching row
// is an empty vector, not an error; callers decide what that means.
template <class Reader, class... P>
auto rows(Conn& c, std::string_view sql, Reader&& read, const P&... params)
    -> Result<std::vector<std::decay_t<std::invoke_result_t<Reader&, sqlite::Statement&>>>> {
  auto st = bound(c, sql, params...);
  if (!st) return std::unexpected(std::move(st.error()));
  auto out = collect_rows(**st, read);
  if (!out) return std::unexpected(database(std::move(out.error())));
  return std::move(*out);
}

// Fixes the error type to SocialError and passes database as the way to wrap SQLite's own errors.
// Callers name T themselves, because it can't be deduced from a lambda through std::function. The
// inner call is qualified, as this function hides the one it forwards to.
template <class T>
Result<T> in_transaction(ControlDb& db, const std::function<Result<T>(Conn&)>& work) {
  return control::in_transaction<T, SocialError>(db, database, work);
}

// For members that are plain strings: NULL reads as "". Optional members take column_text
// directly, so that NULL and an empty text stay apart.
std::string text_or(const sqlite::Statement& st, int i) { return st.column_text(i).value_or(""); }

// Fills the post's own columns and leaves channels and media empty; post_parts adds those.
SocialPost post_from_row(const sqlite::Statement& st) {
  SocialPost p;
  p.id = text_or(st, 0);
  p.status = text_or(st, 1);
  p.scheduled_at = st.column_text(2);
  p.text = text_or(st, 3);
  p.first_comment = text_or(st, 4);
  // A NULL utm_enabled counts as on, the same as the default of Utm.
  p.utm = {st.column_int64(5).value_or(1) != 0, st.column_text(6), st.column_text(7), st.column_text(8)};
  p.published_at = st.column_text(9);
  p.error = st.column_text(10);
  p.warning = st.column_text(11);
  p.created_by = text_or(st, 12);
  p.revision = st.column_int64(13).value_or(1);
  p.created_at = text_or(st, 14);
  p.updated_at = text_or(st, 15);
  return p;
}

// The members are set by position, so the indexes, kChannelColumns and the declaration of
// SocialChannel must change together. Two neighbours of the same type swapped in one of them would
// still compile.
SocialChannel channel_from_row(const sqlite::Statement& st) {
  return {text_or(st, 0),    text_or(st, 1),    text_or(st, 2), text_or(st, 3),
          st.column_text(4), st.column_text(5), text_or(st, 6), text_or(st, 7)};
}

PostMedia media_from_row(const sqlite::Statement& st) {
  return {text_or(st, 0),
          st.column_int64(1).value_or(0),
          text_or(st, 2),
          text_or(st, 3),
          st.column_int64(4).value_or(0),
          st.column_int64(5).value_or(0),
          st.column_int64(6).value_or(0),
          text_or(st, 7)};
}

// A stored object, or `otherwise` when the text is not exactly one object.
Json object_or(const std::string& text, Json otherwise) {
  // With exceptions switched off, a parse failure gives a discarded value, which is not an object.
  // So broken text, an empty text and valid JSON such as [1] all end in the fallback.
  auto j = Json::parse(text, nullptr, false);
  return j.is_object() ? j : otherwise;
}

// The indexes follow the column list written out in post_parts, where 1 to 3 come from the channel
// and the others from the post's own row for that channel.
PostTarget target_from_row(const sqlite::Statement& st) {
  PostTarget t;
  t.channel_id = text_or(st, 0);
  t.network = text_or(st, 1);
  t.name = text_or(st, 2);
  t.handle = text_or(st, 3);
  t.text = st.column_text(4);
  t.first_comment = st.column_text(5);
  t.status = text_or(st, 6);
  t.network_post_id = st.column_text(7);
  t.url = st.column_text(8);
  t.published_at = st.column_text(9);
  t.error = st.column_text(10);
  // The publisher takes steps it cannot read as a send that may have gone out.
  t.steps = object_or(text_or(st, 11), Json{{"unreadable", true}});
  t.attempts = st.column_int64(12).value_or(0);
  return t;
}

// Loads the targets and images of a post whose own columns are already read. The join does not
// filter on removed_at, so a published target keeps its channel's name and handle after the
// channel is removed. Targets come in the order the user gave them, which finish relies on to pick
// the first unsent one.
Result<SocialPost> post_parts(Conn& c, SocialPost post) {
  auto targets = rows(c,
                      "SELECT pc.channel_id, ch.network, ch.name, ch.handle, pc.text, pc.first_comment, pc.status, "
                      "pc.network_post_id, pc.url, pc.published_at, pc.error, pc.steps, pc.attempts "
                      "FROM social_post_channels pc JOIN social_channels ch ON ch.id = pc.channel_id "
                      "WHERE pc.post_id = ?1 ORDER BY pc.position, ch.name",
                      target_from_row, post.id);
  if (!targets) return std::unexpected(std::move(targets.error()));
  // Built on the first call and kept, so later calls hand the statement cache the same text.
  static const std::string media_sql =
      fmt::format("SELECT {} FROM social_post_media WHERE post_id = ?1 ORDER BY position, created_at", kMediaColumns);
  auto media = rows(c, media_sql, media_from_row, post.id);
  if (!media) return std::unexpected(std::move(media.error()));
  post.channels = std::move(*targets);
  post.media = std::move(*media);
  return post;
}

// "SELECT <post columns> FROM social_posts WHERE <filter> ORDER BY <order>", each with its parts.
template <class... P>
Result<std::vector<SocialPost>> query_posts(Conn& c, const std::string& sql, const P&... params) {
  auto found = rows(c, sql, post_from_row, params...);
  if (!found) return std::unexpected(std::move(found.error()));
  // The post rows are all collected before this loop, so no post query is still open while the
  // parts are read. Each post costs two more queries; one failure drops the whole list rather than
  // answering with a post that lacks its parts.
  for (auto& p : *found) {
    auto whole = post_parts(c, std::move(p));
    if (!whole) return std::unexpected(std::move(whole.error()));
    p = std::move(*whole);
  }
  return found;
}

// The filter goes in as it is, so it must be fixed SQL text; values belong in ?1, ?2 and so on. An
// empty order leaves ORDER BY out: "id = ?1" with "" ends in "WHERE id = ?1".
std::string posts_where(std::string_view filter, std::string_view order) {
  return fmt::format("SELECT {} FROM social_posts WHERE {}{}{}", kPostColumns, filter,
                     order.empty() ? "" : " ORDER BY ", order);
}

// The one way a single post is read, so an unknown id gives the same NotFound sentence in the
// operations that start with it.
Result<SocialPost> read_post(Conn& c, std::string_view id) {
  static const std::string sql = posts_where("id = ?1", "");
  auto found = query_posts(c, sql, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::unexpected(not_found(fmt::format("No post {}.", id)));
  return std::move(found->front());
}

// Adds a line to the post's history with the time the caller passes, so the event and the row it
// describes carry the same time. It leaves the post's revision alone.
Result<void> insert_post_event(Conn& c, std::string_view post_id, std::string_view actor, std::string_view kind,
                               const Json& detail, const std::string& now) {
  auto r = run(c, "INSERT INTO social_post_events (post_id, at, actor, kind, detail) VALUES (?1, ?2, ?3, ?4, ?5)",
               post_id, now, actor, kind, detail.dump());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// An absent revision skips the check. Otherwise it must match exactly: a sender who opened
// revision 3 is refused once the post is at 4, even if the two changes touch different parts.
Result<void> check_revision(const SocialPost& post, Revision revision) {
  if (revision && *revision != post.revision) return std::unexpected(conflict(std::string(kStaleRevision)));
  return {};
}

// The agent's rule comes first, so an agent on a published post is told about drafts, and not that
// a published post can't change. On a draft an agent passes both tests like any other actor.
Result<void> edit_gate(const SocialPost& post, const Actor& actor) {
  if (actor.type == "agent" && post.status != "draft") {
    return std::unexpected(conflict(fmt::format(
        "An agent can change drafts only; this post is {}. The user can move it back to drafts in qel.", post.status)));
  }
  // The statuses left out are publishing, published and canceled. A post being sent must hold
  // still, since its channels may already have received part of it.
  static constexpr std::string_view kOpen[] = {"draft", "scheduled", "failed", "waiting"};
  if (std::ranges::find(kOpen, post.status) == std::end(kOpen)) {
    return std::unexpected(conflict(fmt::format("A {} post can't change.", post.status)));
  }
  return {};
}

// Raises the revision by one, which makes the revisions other senders hold stale. Call it once per
// operation, however many rows were written, so that one change is one step.
Result<void> bump(Conn& c, std::string_view post_id, const std::string& now) {
  auto r = run(c, "UPDATE social_posts SET revision = revision + 1, updated_at = ?2 WHERE id = ?1", post_id, now);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// A post of the operation, read and checked: revision first, then the gate.
Result<SocialPost> editable(Conn& c, std::string_view post_id, Revision revision, const Actor* gate_for) {
  auto post = read_post(c, post_id);
  if (!post) return post;
  if (auto r = check_revision(*post, revision); !r) return std::unexpected(std::move(r.error()));
  // Passed by edits of the content, its images and their alt texts. Moving, scheduling and
  // deleting pass null, because each has its own list of statuses it accepts.
  if (gate_for) {
    if (auto g = edit_gate(*post, *gate_for); !g) return std::unexpected(std::move(g.error()));
  }
  return post;
}

// For the UTM values: " news " is stored as "news", and a blank one as NULL, so "not set" has a
// single stored form.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = text::trim_unicode(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An override made only of white space means the post's own text.
std::optional<std::string> override_or_none(const std::optional<std::string>& s) {
  // White space only decides whether there is an override. One that has content is kept as typed,
  // outer spaces and line breaks included: "  " becomes none, " Hi " stays " Hi ".
  if (!s || text::trim_unicode(*s).empty()) return std::nullopt;
  return s;
}

// Writes the channel list of a change; whether it changed anything.
Result<bool> apply_channels(Conn& c, const SocialPost& post, const std::vector<ChannelEdit>& edits) {
  // An empty list clears the channels of a draft. A scheduled, failed or waiting post has to keep
  // at least one, or there would be nowhere to send it.
  if (edits.empty() && post.status != "draft") {
    return std::unexpected(invalid("Choose a channel. A post that is not a draft needs one."));
  }
  std::vector<ChannelEdit> wanted;
  // Checks the whole list before anything is written, and puts the overrides in stored form so
  // that the comparison below sees like against like.
  for (const auto& e : edits) {
    if (std::ranges::any_of(wanted, [&](const ChannelEdit& w) { return w.channel_id == e.channel_id; })) {
      return std::unexpected(invalid(fmt::format("Channel {} is listed twice.", e.channel_id)));
    }
    // A channel already on the post skips the look-up below; only a channel new to it has to exist
    // and not be removed.
    bool on_post =
        std::ranges::any_of(post.channels, [&](const PostTarget& t) { return t.channel_id == e.channel_id; });
    if (!on_post) {
      auto live = rows(
          c, "SELECT EXISTS (SELECT 1 FROM social_channels WHERE id = ?1 AND removed_at IS NULL)",
          [](const sqlite::Statement& st) { return st.column_int64(0).value_or(0) != 0; }, e.channel_id);
      if (!live) return std::unexpected(std::move(live.error()));
      if (live->empty() || !live->front()) {
        return std::unexpected(invalid(fmt::format("No channel {}.", e.channel_id)));
      }
    }
    wanted.push_back({e.channel_id, override_or_none(e.text), override_or_none(e.first_comment)});
  }
  std::vector<ChannelEdit> current;
  for (const auto& t : post.channels) current.push_back({t.channel_id, t.text, t.first_comment});
  // The order of the vector counts too, as it becomes the position: going from A, B to B, A is a
  // change, while sending A, B again writes nothing and leaves the revision as it is.
  if (current == wanted) return false;
  // Drops the targets missing from the new list. A published one can't go, because its row records
  // what is already out on the network. Rows deleted before that conflict is met come back only
  // through the caller's transaction, so this must run inside one.
  for (const auto& t : post.channels) {
    if (std::ranges::any_of(wanted, [&](const ChannelEdit& w) { return w.channel_id == t.channel_id; })) continue;
    if (t.status == "published") {
      return std::unexpected(conflict(fmt::format("{} already has this post. It can't be removed.", t.name)));
    }
    auto d = run(c, "DELETE FROM social_post_channels WHERE post_id = ?1 AND channel_id = ?2", post.id, t.channel_id);
    if (!d) return std::unexpected(std::move(d.error()));
  }
  // Positions are numbered from 0 in list order. The upsert touches position and overrides and
  // nothing else, so a channel that stays keeps its status, steps, attempts and network post id.
  // Deleting and inserting again would lose them, and with them the knowledge of what was sent.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    auto w = run(c,
                 "INSERT INTO social_post_channels (post_id, channel_id, position, text, first_comment) "
                 "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (post_id, channel_id) DO UPDATE SET "
                 "position = excluded.position, text = excluded.text, first_comment = excluded.first_comment",
                 post.id, wanted[i].channel_id, static_cast<std::int64_t>(i), wanted[i].text, wanted[i].first_comment);
    if (!w) return std::unexpected(std::move(w.error()));
  }
  return true;
}

// Writes just the parts of the input that are present and differ from the stored post, and
// collects their names in fields. With text and channels changed at revision 4, the post ends at
// revision 5 with one "edited" event listing "text" and "channels". An error may come after some
// parts are written, so the callers wrap it in a transaction.
Result<SocialPost> apply_change(Conn& c, std::string_view post_id, const PostInput& input, Revision revision,
                                const Actor& actor, bool record_edit, const std::string& now) {
  auto post = editable(c, post_id, revision, &actor);
  if (!post) return post;
  Json fields = Json::array();
  auto set_text = [&](const char* sql, const std::string& value) -> Result<void> {
    auto r = run(c, sql, post->id, value);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  if (input.text && *input.text != post->text) {
    if (auto r = set_text("UPDATE social_posts SET text = ?2 WHERE id = ?1", *input.text); !r) {
      return std::unexpected(std::move(r.error()));
    }
    fields.push_back("text");
  }
  if (input.first_comment && *input.first_comment != post->first_comment) {
    if (auto r = set_text("UPDATE social_posts SET first_comment = ?2 WHERE id = ?1", *input.first_comment); !r) {
      return std::unexpected(std::move(r.error()));
    }
    fields.push_back("firstComment");
  }
  if (input.utm && *input.utm != post->utm) {
    auto r = run(c,
                 "UPDATE social_posts SET utm_enabled = ?2, utm_source = ?3, utm_medium = ?4, utm_campaign = ?5 "
                 "WHERE id = ?1",
                 post->id, std::int64_t{input.utm->enabled ? 1 : 0}, trimmed_or_none(input.utm->source),
                 trimmed_or_none(input.utm->medium), trimmed_or_none(input.utm->campaign));
    if (!r) return std::unexpected(std::move(r.error()));
    fields.push_back("utm");
  }
  // The outer optional says whether the key was sent, the inner one whether it holds a time or
  // clears it.
  if (input.scheduled_at) {
    const auto& wanted = *input.scheduled_at;
    // On a draft the time is a plan and nothing is sent at it. It is brought to the stored form
    // first, so "2026-11-30T09:00:00+01:00" equals a stored "2026-11-30T08:00:00Z" and counts as
    // no change.
    if (post->status == "draft") {
      std::optional<std::string> value;
      if (wanted) {
        auto t = parse_time(*wanted);
        if (!t) return std::unexpected(std::move(t.error()));
        value = std::move(*t);
      }
      if (value != post->scheduled_at) {
        auto r = run(c, "UPDATE social_posts SET scheduled_at = ?2 WHERE id = ?1", post->id, value);
        if (!r) return std::unexpected(std::move(r.error()));
        fields.push_back("plannedTime");
      }
    } else if (wanted) {
      return std::unexpected(conflict("Change a scheduled post's time with Reschedule."));
    }
  }
  if (input.channels) {
    auto changed = apply_channels(c, *post, *input.channels);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) fields.push_back("channels");
  }
  // Nothing differed, so the post goes back as read, with no new revision and no event. Saving an
  // untouched form does not make other open copies stale.
  if (fields.empty()) return post;
  if (auto b = bump(c, post->id, now); !b) return std::unexpected(std::move(b.error()));
  // Creating a post passes false, since its "created" event already covers the first content.
  if (record_edit) {
    if (auto e = insert_post_event(c, post->id, actor_label(actor), "edited", Json{{"fields", fields}}, now); !e) {
      return std::unexpected(std::move(e.error()));
    }
  }
  // Read again, because the copy in hand still has the old values and the old revision, and the
  // sender needs the new one for the next change.
  return read_post(c, post->id);
}

// The post's status from its targets: published when every one is, else
// failed with the first unpublished target's error.
Result<SocialPost> finish(Conn& c, std::string_view post_id, const std::string& now) {
  auto post = read_post(c, post_id);
  if (!post) return post;
  // Any status but published counts as unsent, a target never tried included, so the results of
  // all channels have to be stored before this is called.
  auto unsent = std::ranges::find_if(post->channels, [](const PostTarget& t) { return t.status != "published"; });
  if (unsent != post->channels.end()) {
    // The post's error names the channel, for example "News: it was not published." when the
    // target stored no error of its own.
    std::string error = fmt::format("{}: {}", unsent->name, unsent->error.value_or("it was not published."));
    auto r = run(c,
                 "UPDATE social_posts SET status = 'failed', error = ?2, revision = revision + 1, updated_at = ?3 "
                 "WHERE id = ?1",
                 post->id, error, now);
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto e = insert_post_event(c, post->id, kPublisher, "failed", Json{{"error", error}}, now); !e) {
      return std::unexpected(std::move(e.error()));
    }
  } else {
    // The post's time is that of the last channel to go out. The stored times are UTC texts of one
    // form, so the greatest text is the latest: of 08:00:00Z and 08:00:05Z on one day the second
    // wins. Without targets, or with no time on any of them, the present time stands in.
    std::string at = now;
    if (!post->channels.empty()) {
      at.clear();
      for (const auto& t : post->channels) at = std::max(at, t.published_at.value_or(""));
      if (at.empty()) at = now;
    }
    auto r = run(c,
                 "UPDATE social_posts SET status = 'published', published_at = ?2, error = NULL, warning = NULL, "
                 "revision = revision + 1, updated_at = ?3 WHERE id = ?1",
                 post->id, at, now);
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto e = insert_post_event(c, post->id, kPublisher, "published", Json::object(), now); !e) {
      return std::unexpected(std::move(e.error()));
    }
  }
  return read_post(c, post->id);
}

// Taken once at the start of an operation, so that the rows and events it writes share one time.
std::string now_text(ControlDb& db) { return timestamp(db.now()); }

}  // namespace

// The initializer gives the statuses it starts from, the status it ends in, and a word that serves
// twice: as the event's kind and in the refusal, as in "A draft post can't be unscheduled." The
// static object lets the reference stay valid for the whole run.
const Move& back_to_draft() {
  static const Move m{{"scheduled", "waiting", "failed"}, "draft", "unscheduled"};
  return m;
}

// Published, publishing and already canceled posts are not in the list, so move_social_post
// refuses them.
const Move& cancel() {
  static const Move m{{"draft", "scheduled", "waiting", "failed"}, "canceled", "canceled"};
  return m;
}

Result<SocialPost> social_post(ControlDb& db, std::string_view post_id) {
  return db.with([&](Conn& c) { return read_post(c, post_id); });
}

// Inserts an almost empty row and then applies the input as an ordinary change, so creation and
// editing share the same checks. Columns not named in the insert take the table's defaults. Both
// steps are in one transaction: input that is refused, such as an unknown channel, fails the
// creation as a whole.
Result<SocialPost> create_social_post(ControlDb& db, const PostInput& input, const Actor& actor) {
  std::string id = tarvo_contracts::ids::new_uuid();
  std::string now = now_text(db);
  return in_transaction<SocialPost>(db, [&](Conn& c) -> Result<SocialPost> {
    auto r = run(c, "INSERT INTO social_posts (id, created_by, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", id,
                 actor_label(actor), now);
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto e = insert_post_event(c, id, actor_label(actor), "created", Json::object(), now); !e) {
      return std::unexpected(std::move(e.error()));
    }
    // No revision to check, as nobody else has seen this post yet.
    return apply_change(c, id, input, std::nullopt, actor, false, now);
  });
}

Result<SocialPost> update_social_post(ControlDb& db, std::string_view post_id, const PostInput& input,
                                      Revision revision, const Actor& actor, bool record_edit) {
  std::string now = now_text(db);
  return in_transaction<SocialPost>(
      db, [&](Conn& c) { return apply_change(c, post_id, input, revision, actor, record_edit, now); });
}

// Carries out a status change described by a Move, here and not in the edit path, so the text,
// channels and planned time stay as they are.
Result<SocialPost> move_social_post(ControlDb& db, std::string_view post_id, Revision revision, const Actor& actor,
                                    const Move& move) {
  std::string now = now_text(db);
  return in_transaction<SocialPost>(db, [&](Conn& c) -> Result<SocialPost> {
    auto post = editable(c, post_id, revision, nullptr);
    if (!post) return post;
    if (std::ranges::find(move.from, std::string_view(post->status)) == move.from.end()) {
      return std::unexpected(conflict(fmt::format("A {} post can't be {}.", post->status, move.kind)));
    }
    // The warning was about the scheduled send, which this move ends or replaces with another
    // status, so it is cleared with it.
    auto r = run(c,
                 "UPDATE social_posts SET status = ?2, warning = NULL, revision = revision + 1, updated_at = ?3 "
                 "WHERE id = ?1",
                 post->id, move.to, now);
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto e = insert_post_event(c, post->id, actor_label(actor), move.kind, Json::object(), now); !e) {
      return std::unexpected(std::move(e.error()));
    }
    return read_post(c, post->id);
  });
}

// Serves both the first scheduling and a later one; the status before decides the event's kind. In
// the update of the targets, SQLite reads the old row on every right-hand side, so the CASE on
// status still sees 'failed' or 'publishing' although the same statement sets 'pending'. A failed
// target with steps {"sending":true,"x":1} goes on with {"x":1}; text that is not an object
// becomes {}. Published targets are not matched and are left alone.
Result<SocialPost> schedule_social_post(ControlDb& db, std::string_view post_id, Instant at, Revision revision,
                                        const Actor& actor) {
  std::string now = now_text(db);
  std::string planned = timestamp(at);
  return in_transaction<SocialPost>(db, [&](Conn& c) -> Result<SocialPost> {
    auto post = editable(c, post_id, revision, nullptr);
    if (!post) return post;
    std::string_view kind;
    if (post->status == "draft") {
      kind = "scheduled";
    } else if (post->status == "scheduled" || post->status == "failed" || post->status == "waiting") {
      kind = "rescheduled";
    } else {
      return std::unexpected(conflict(fmt::format("A {} post can't be scheduled.", post->status)));
    }
    auto r = run(c,
                 "UPDATE social_posts SET status = 'scheduled', scheduled_at = ?2, error = NULL, warning = NULL, "
                 "revision = revision + 1, updated_at = ?3 WHERE id = ?1",
                 post->id, planned, now);
    if (!r) return std::unexpected(std::move(r.error()));
    // A target that failed or was cut off goes again; what it recorded as
    // sent stays, so the publisher does not send that part twice. A failed
    // target's send whose outcome was unclear goes again on the user's word:
    // its failure told them it may be out. A target cut off in the middle of
    // a send (the engine stopped) has told nobody yet, so it keeps its marks
    // and the publisher says it may be out instead of sending it again.
    auto t = run(c,
                 "UPDATE social_post_channels SET status = 'pending', error = NULL, steps = CASE WHEN status = "
                 "'publishing' THEN steps WHEN json_valid(steps) AND json_type(steps) = 'object' THEN "
                 "json_remove(steps, '$.sending', '$.commentSending') ELSE '{}' END WHERE post_id = ?1 AND status IN "
                 "('failed', 'publishing')",
                 post->id);
    if (!t) return std::unexpected(std::move(t.error()));
    // The time before the change goes into the event, null when the post had none, because the row
    // no longer holds it.
    Json detail{{"at", planned}, {"from", post->scheduled_at ? Json(*post->scheduled_at) : Json(nullptr)}};
    if (auto e = insert_post_event(c, post->id, actor_label(actor), kind, detail, now); !e) {
      return std::unexpected(std::move(e.error()));
    }
    return read_post(c, post->id);
  });
}

// Copies content only: text, UTM values, channels with their overrides, and images. Status,
// planned time, errors, steps and network ids are not copied, so the copy takes the table's
// defaults for them and does not pass for something already sent.
Result<SocialPostCopy> duplicate_social_post(ControlDb& db, std::string_view post_id, const Actor& actor,
                                             const std::function<Result<void>(const SocialPostCopy&)>& keep_files) {
  std::string copy_id = tarvo_contracts::ids::new_uuid();
  std::string now = now_text(db);
  std::string label = actor_label(actor);
  return in_transaction<SocialPostCopy>(db, [&](Conn& c) -> Result<SocialPostCopy> {
    auto source = read_post(c, post_id);
    if (!source) return std::unexpected(std::move(source.error()));
    auto r = run(c,
                 "INSERT INTO social_posts (id, text, first_comment, utm_enabled, utm_source, utm_medium, "
                 "utm_campaign, created_by, created_at, updated_at) SELECT ?2, text, first_comment, utm_enabled, "
                 "utm_source, utm_medium, utm_campaign, ?3, ?4, ?4 FROM social_posts WHERE id = ?1",
                 source->id, copy_id, label, now);
    if (!r) return std::unexpected(std::move(r.error()));
    r = run(c,
            "INSERT INTO social_post_channels (post_id, channel_id, position, text, first_comment) "
            "SELECT ?2, channel_id, position, text, first_comment FROM social_post_channels WHERE post_id = ?1",
            source->id, copy_id);
    if (!r) return std::unexpected(std::move(r.error()));
    SocialPostCopy out;
    for (const auto& m : source->media) {
      std::string media_id = tarvo_contracts::ids::new_uuid();
      r = run(c,
              "INSERT INTO social_post_media (id, post_id, position, file_name, content_type, width, height, bytes, "
              "alt, created_at) SELECT ?2, ?3, position, file_name, content_type, width, height, bytes, alt, ?4 "
              "FROM social_post_media WHERE id = ?1",
              m.id, media_id, copy_id, now);
      if (!r) return std::unexpected(std::move(r.error()));
      // Each image gets an id of its own, and the pair tells keep_files which source image the new
      // one stands for.
      out.media.emplace_back(m.id, std::move(media_id));
    }
    if (auto e = insert_post_event(c, copy_id, label, "created", Json{{"duplicateOf", source->id}}, now); !e) {
      return std::unexpected(std::move(e.error()));
    }
    if (auto e = insert_post_event(c, source->id, label, "duplicated", Json{{"copy", copy_id}}, now); !e) {
      return std::unexpected(std::move(e.error()));
    }
    auto copy = read_post(c, copy_id);
    if (!copy) return std::unexpected(std::move(copy.error()));
    out.post = std::move(*copy);
    // Called last and still inside the transaction, when the copy is complete and its ids are
    // known. An error from it fails the whole duplication, so rows are not kept for images whose
    // files could not be. An empty function is skipped.
    if (keep_files) {
      if (auto kept = keep_files(out); !kept) return std::unexpected(std::move(kept.error()));
    }
    return out;
  });
}

Result<void> delete_social_post(ControlDb& db, std::string_view post_id, Revision revision) {
  return in_transaction<void>(db, [&](Conn& c) -> Result<void> {
    auto post = editable(c, post_id, revision, nullptr);
    if (!post) return std::unexpected(std::move(post.error()));
    // Posts that are planned, under way or need attention still have something at stake, so they
    // must leave that state by a move before they can go.
    if (post->status != "draft" && post->status != "canceled") {
      return std::unexpected(conflict(fmt::format("A {} post can't be deleted. Cancel it first.", post->status)));
    }
    auto r = run(c, "DELETE FROM social_posts WHERE id = ?1", post->id);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

// Compares texts, which works because timestamp and the stored times share one form. A post
// planned for exactly now is due, and the longest overdue comes first.
Result<std::vector<SocialPost>> due_social_posts(ControlDb& db, Instant now) {
  static const std::string sql = posts_where("status = 'scheduled' AND scheduled_at <= ?1", "scheduled_at");
  return db.with([&](Conn& c) { return query_posts(c, sql, timestamp(now)); });
}

// There is no lower bound, so posts that are already overdue are in the answer too, in no promised
// order.
Result<std::vector<SocialPost>> upcoming_social_posts(ControlDb& db, Instant until) {
  static const std::string sql = posts_where("status = 'scheduled' AND scheduled_at <= ?1", "");
  return db.with([&](Conn& c) { return query_posts(c, sql, timestamp(until)); });
}

// A post being published counts as well, so the answer stays true from the schedule until its send
// is finished.
Result<bool> has_scheduled_social_posts(ControlDb& db) {
  return db.with([&](Conn& c) -> Result<bool> {
    auto found = rows(c, "SELECT EXISTS (SELECT 1 FROM social_posts WHERE status IN ('scheduled', 'publishing'))",
                      [](const sqlite::Statement& st) { return st.column_int64(0).value_or(0) != 0; });
    if (!found) return std::unexpected(std::move(found.error()));
    return !found->empty() && found->front();
  });
}

// The status and revision in the WHERE clause make this a test and a change in one statement: of
// two claims on the same post, one changes a row and the other gets false. False also means that
// the post was edited or moved since the caller read it. The revision is not raised, and the event
// is written for the winner alone.
Result<bool> claim_social_post(ControlDb& db, std::string_view post_id, std::int64_t revision) {
  std::string now = now_text(db);
  return in_transaction<bool>(db, [&](Conn& c) -> Result<bool> {
    auto r = run(c,
                 "UPDATE social_posts SET status = 'publishing', updated_at = ?2 WHERE id = ?1 AND status = "
                 "'scheduled' AND revision = ?3",
                 post_id, now, revision);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r != 1) return false;
    if (auto e = insert_post_event(c, post_id, kPublisher, "publishing", Json::object(), now); !e) {
      return std::unexpected(std::move(e.error()));
    }
    return true;
  });
}

// Puts a claimed post back to scheduled with its revision and planned time unchanged, so it can be
// claimed again. A post that has left publishing in the meantime matches no row, and that is not
// an error.
Result<void> release_social_post_claim(ControlDb& db, std::string_view post_id) {
  std::string now = now_text(db);
  return db.with([&](Conn& c) -> Result<void> {
    auto r =
        run(c, "UPDATE social_posts SET status = 'scheduled', updated_at = ?2 WHERE id = ?1 AND status = 'publishing'",
            post_id, now);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

// Replaces the stored steps as a whole and marks the target as publishing. If the engine stops
// before the channel is marked published or failed, that status stays behind, and
// schedule_social_post reads it as a send cut off midway and keeps the steps.
Result<void> save_social_steps(ControlDb& db, std::string_view post_id, std::string_view channel_id,
                               const nlohmann::ordered_json& steps) {
  return db.with([&](Conn& c) -> Result<void> {
    auto r = run(c,
                 "UPDATE social_post_channels SET steps = ?3, status = 'publishing' WHERE post_id = ?1 AND "
                 "channel_id = ?2",
                 post_id, channel_id, steps.dump());
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

// Stores what the network answered and counts the attempt. The post's own status does not change
// here; finish_social_post derives it once the channels are done.
Result<void> social_channel_published(ControlDb& db, std::string_view post_id, std::string_view channel_id,
                                      std::string_view network_post_id, std::string_view url, Instant at) {
  std::string now = now_text(db);
  return db.with([&](Conn& c) -> Result<void> {
    auto r = run(c,
                 "UPDATE social_post_channels SET status = 'published', network_post_id = ?3, url = ?4, "
                 "published_at = ?5, error = NULL, attempts = attempts + 1 WHERE post_id = ?1 AND channel_id = ?2",
                 post_id, channel_id, network_post_id, url, timestamp(at));
    if (!r) return std::unexpected(std::move(r.error()));
    return insert_post_event(c, post_id, kPublisher, "channel_published", Json{{"channelId", channel_id}, {"url", url}},
                             now);
  });
}

// The steps stay on the row, so a later try can tell which parts were already sent. The error kept
// here is the one finish puts into the post's error after the channel's name.
Result<void> social_channel_failed(ControlDb& db, std::string_view post_id, std::string_view channel_id,
                                   std::string_view error) {
  std::string now = now_text(db);
  return db.with([&](Conn& c) -> Result<void> {
    auto r = run(c,
                 "UPDATE social_post_channels SET status = 'failed', error = ?3, attempts = attempts + 1 "
                 "WHERE post_id = ?1 AND channel_id = ?2",
                 post_id, channel_id, error);
    if (!r) return std::unexpected(std::move(r.error()));
    return insert_post_event(c, post_id, kPublisher, "channel_failed",
                             Json{{"channelId", channel_id}, {"error", error}}, now);
  });
}

// Run it after each channel has its result, since a target still pending or publishing makes the
// post failed.
Result<SocialPost> finish_social_post(ControlDb& db, std::string_view post_id) {
  std::string now = now_text(db);
  return in_transaction<SocialPost>(db, [&](Conn& c) { return finish(c, post_id, now); });
}

// Sets a due post aside with a reason instead of sending it. As with a claim, false means the post
// is no longer scheduled at that revision and nothing was written. Unlike a claim it raises the
// revision, so older copies of the post become stale.
Result<bool> mark_social_post_waiting(ControlDb& db, std::string_view post_id, std::int64_t revision,
                                      std::string_view reason) {
  std::string now = now_text(db);
  return in_transaction<bool>(db, [&](Conn& c) -> Result<bool> {
    auto r = run(c,
                 "UPDATE social_posts SET status = 'waiting', error = ?2, revision = revision + 1, updated_at = ?3 "
                 "WHERE id = ?1 AND status = 'scheduled' AND revision = ?4",
                 post_id, reason, now, revision);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r != 1) return false;
    if (auto e = insert_post_event(c, post_id, kPublisher, "waiting", Json{{"reason", reason}}, now); !e) {
      return std::unexpected(std::move(e.error()));
    }
    return true;
  });
}

// Does not raise the revision, so a claim or an edit that holds the present one still goes
// through.
Result<void> set_social_post_warning(ControlDb& db, std::string_view post_id,
                                     const std::optional<std::string>& warning) {
  std::string now = now_text(db);
  return db.with([&](Conn& c) -> Result<void> {
    auto stored = rows(
        c, "SELECT warning FROM social_posts WHERE id = ?1",
        [](const sqlite::Statement& st) { return st.column_text(0); }, post_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::optional<std::string> before = stored->empty() ? std::nullopt : stored->front();
    // An unchanged warning ends here, so a check that runs again and again adds one event and not
    // one per run. Clearing a warning updates the row but adds no event.
    if (before == warning) return {};
    auto r = run(c, "UPDATE social_posts SET warning = ?2, updated_at = ?3 WHERE id = ?1", post_id, warning, now);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!warning) return {};
    return insert_post_event(c, post_id, kPublisher, "warning", Json{{"warning", *warning}}, now);
  });
}

Result<SocialChannel> social_channel(ControlDb& db, std::string_view channel_id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM social_channels WHERE id = ?1 AND removed_at IS NULL", kChannelColumns);
  return db.with([&](Conn& c) -> Result<SocialChannel> {
    auto found = rows(c, sql, channel_from_row, channel_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) return std::unexpected(not_found(fmt::format("No channel {}.", channel_id)));
    return std::move(found->front());
  });
}

Result<std::vector<SocialChannel>> social_channels(ControlDb& db) {
  static const std::string sql =
      fmt::format("SELECT {} FROM social_channels WHERE removed_at IS NULL ORDER BY name, created_at", kChannelColumns);
  return db.with([&](Conn& c) { return rows(c, sql, channel_from_row); });
}

// A channel is known by its network and account id. The look-up includes removed channels:
// connecting such an account again revives the old row under its old id, so posts that went out
// through it stay tied to it. Connecting also clears auth_failed_at, as the sign-in has just been
// renewed.
Result<SocialChannel> save_social_channel(ControlDb& db, std::string_view network, std::string_view name,
                                          std::string_view handle, std::string_view account_id) {
  std::string now = now_text(db);
  auto id = db.with([&](Conn& c) -> Result<std::string> {
    auto found = rows(
        c, "SELECT id FROM social_channels WHERE network = ?1 AND account_id = ?2",
        [](const sqlite::Statement& st) { return text_or(st, 0); }, network, account_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!found->empty()) {
      auto r = run(c,
                   "UPDATE social_channels SET name = ?2, handle = ?3, auth_failed_at = NULL, removed_at = NULL, "
                   "updated_at = ?4 WHERE id = ?1",
                   found->front(), name, handle, now);
      if (!r) return std::unexpected(std::move(r.error()));
      return found->front();
    }
    std::string made = tarvo_contracts::ids::new_uuid();
    auto r = run(c,
                 "INSERT INTO social_channels (id, network, name, handle, account_id, created_at, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                 made, network, name, handle, account_id, now);
    if (!r) return std::unexpected(std::move(r.error()));
    return made;
  });
  if (!id) return std::unexpected(std::move(id.error()));
  return social_channel(db, *id);
}

// Hides the channel rather than deleting its row, because published targets still join to it for
// their name and handle. Unpublished targets are deleted, so a draft simply loses this channel.
Result<void> delete_social_channel(ControlDb& db, std::string_view channel_id) {
  std::string now = now_text(db);
  return in_transaction<void>(db, [&](Conn& c) -> Result<void> {
    auto waiting = rows(
        c,
        "SELECT count(*) FROM social_post_channels pc JOIN social_posts p ON p.id = pc.post_id "
        "WHERE pc.channel_id = ?1 AND p.status IN ('scheduled', 'publishing', 'waiting')",
        [](const sqlite::Statement& st) { return st.column_int64(0).value_or(0); }, channel_id);
    if (!waiting) return std::unexpected(std::move(waiting.error()));
    // Posts being published or waiting are in the count as well. With two such posts the sentence
    // begins "2 scheduled post(s) go to this channel."
    if (!waiting->empty() && waiting->front() > 0) {
      return std::unexpected(conflict(
          fmt::format("{} scheduled post(s) go to this channel. Remove the channel from them or cancel them first.",
                      waiting->front())));
    }
    // A failed post may have failed only on this channel: once its target
    // goes, the post is finished again from the targets it keeps, so one
    // whose other channels all went out is published, not failed over a
    // channel it no longer has. A post left with no target stays failed:
    // nothing of it went out.
    auto failed = rows(
        c,
        "SELECT DISTINCT pc.post_id FROM social_post_channels pc JOIN social_posts p ON p.id = pc.post_id "
        "WHERE pc.channel_id = ?1 AND pc.status != 'published' AND p.status = 'failed' "
        "AND EXISTS (SELECT 1 FROM social_post_channels o WHERE o.post_id = pc.post_id AND o.channel_id != ?1)",
        [](const sqlite::Statement& st) { return text_or(st, 0); }, channel_id);
    if (!failed) return std::unexpected(std::move(failed.error()));
    // Must come after the list of failed posts is read, as that query finds them through the very
    // rows deleted here.
    auto r = run(c, "DELETE FROM social_post_channels WHERE channel_id = ?1 AND status != 'published'", channel_id);
    if (!r) return std::unexpected(std::move(r.error()));
    r = run(c, "UPDATE social_channels SET removed_at = ?2, updated_at = ?2 WHERE id = ?1 AND removed_at IS NULL",
            channel_id, now);
    if (!r) return std::unexpected(std::move(r.error()));
    // A channel that is unknown or already removed matches no row. The error also ends the
    // transaction, so the delete above does not stand on its own.
    if (*r == 0) return std::unexpected(not_found(fmt::format("No channel {}.", channel_id)));
    // The deleted targets are gone by now, so finish sees the remaining ones. A post with A
    // published and B failed becomes published, at A's time, when B is removed; if C is unsent
    // too, it stays failed, now with C's error.
    for (const auto& post_id : *failed) {
      if (auto f = finish(c, post_id, now); !f) return std::unexpected(std::move(f.error()));
    }
    return {};
  });
}

// A time marks the channel's sign-in as failed from then on; an absent one writes NULL and clears
// the mark.
Result<void> set_social_channel_auth(ControlDb& db, std::string_view channel_id, std::optional<Instant> failed_at) {
  std::string now = now_text(db);
  std::optional<std::string> at;
  if (failed_at) at = timestamp(*failed_at);
  return db.with([&](Conn& c) -> Result<void> {
    auto r =
        run(c, "UPDATE social_channels SET auth_failed_at = ?2, updated_at = ?3 WHERE id = ?1", channel_id, at, now);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

// Stores the record of an image and answers its new id. No revision is asked for, so an image can
// be added without the latest one, but the post's revision is raised all the same.
Result<std::string> add_social_media(ControlDb& db, std::string_view post_id, const NewMedia& media,
                                     const Actor& actor) {
  std::string media_id = tarvo_contracts::ids::new_uuid();
  std::string now = now_text(db);
  return in_transaction<std::string>(db, [&](Conn& c) -> Result<std::string> {
    auto post = editable(c, post_id, std::nullopt, &actor);
    if (!post) return std::unexpected(std::move(post.error()));
    std::int64_t position = 0;
    // One past the highest position, not the number of images: with 0 and 2 left after a removal,
    // the next is 3. Counting would give 2 and put two images in the same place.
    for (const auto& m : post->media) position = std::max(position, m.position + 1);
    auto r = run(c,
                 "INSERT INTO social_post_media (id, post_id, position, file_name, content_type, width, height, "
                 "bytes, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                 media_id, post->id, position, media.file_name, media.content_type, media.width, media.height,
                 media.bytes, now);
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto b = bump(c, post->id, now); !b) return std::unexpected(std::move(b.error()));
    if (auto e =
            insert_post_event(c, post->id, actor_label(actor), "media_added", Json{{"fileName", media.file_name}}, now);
        !e) {
      return std::unexpected(std::move(e.error()));
    }
    return media_id;
  });
}

// Answers the record it removed, so the caller still knows the image after its row is gone. The
// other images keep their positions; a gap does no harm, since the order is all that is read from
// them.
Result<PostMedia> delete_social_media(ControlDb& db, std::string_view post_id, std::string_view media_id,
                                      const Actor& actor) {
  std::string now = now_text(db);
  return in_transaction<PostMedia>(db, [&](Conn& c) -> Result<PostMedia> {
    auto post = editable(c, post_id, std::nullopt, &actor);
    if (!post) return std::unexpected(std::move(post.error()));
    // Looks among this post's images, so the id of another post's image is not found rather than
    // deleted.
    auto found = std::ranges::find_if(post->media, [&](const PostMedia& m) { return m.id == media_id; });
    if (found == post->media.end()) {
      return std::unexpected(not_found(fmt::format("No image {} on this post.", media_id)));
    }
    auto r = run(c, "DELETE FROM social_post_media WHERE id = ?1", found->id);
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto b = bump(c, post->id, now); !b) return std::unexpected(std::move(b.error()));
    if (auto e = insert_post_event(c, post->id, actor_label(actor), "media_removed",
                                   Json{{"fileName", found->file_name}}, now);
        !e) {
      return std::unexpected(std::move(e.error()));
    }
    // Still valid after the delete, because it points into the post read earlier and not into the
    // database.
    return *found;
  });
}

Result<void> update_social_media_alt(ControlDb& db, std::string_view post_id, std::string_view media_id,
                                     std::string_view alt, const Actor& actor) {
  std::string now = now_text(db);
  return in_transaction<void>(db, [&](Conn& c) -> Result<void> {
    auto post = editable(c, post_id, std::nullopt, &actor);
    if (!post) return std::unexpected(std::move(post.error()));
    // The post id in the WHERE clause keeps one post's request from changing another's image.
    auto r = run(c, "UPDATE social_post_media SET alt = ?3 WHERE id = ?2 AND post_id = ?1", post->id, media_id, alt);
    if (!r) return std::unexpected(std::move(r.error()));
    // Zero means no such image on this post. Sending the same alt text again matches the row, so
    // it succeeds and still raises the revision.
    if (*r == 0) return std::unexpected(not_found(fmt::format("No image {} on this post.", media_id)));
    if (auto b = bump(c, post->id, now); !b) return std::unexpected(std::move(b.error()));
    return insert_post_event(c, post->id, actor_label(actor), "edited", Json{{"fields", Json::array({"alt"})}}, now);
  });
}

Result<std::vector<PostEvent>> social_post_events(ControlDb& db, std::string_view post_id) {
  return db.with([&](Conn& c) -> Result<std::vector<PostEvent>> {
    // Read just for its NotFound, so that an unknown post is told apart from one with an empty
    // history.
    auto post = read_post(c, post_id);
    if (!post) return std::unexpected(std::move(post.error()));
    // Ordered by id and not by time: stored times have whole seconds, and several events can fall
    // into the same one.
    return rows(
        c, "SELECT id, at, actor, kind, detail FROM social_post_events WHERE post_id = ?1 ORDER BY id",
        [](const sqlite::Statement& st) {
          return PostEvent{st.column_int64(0).value_or(0), text_or(st, 1), text_or(st, 2), text_or(st, 3),
                           object_or(text_or(st, 4), Json::object())};
        },
        post->id);
  });
}

// The conditions repeat those of social_posts_in, so that a number matches the length of its list;
// change both together. The groups overlap: with three scheduled posts, one of them with a
// warning, and one failed post, scheduled is 3 and attention is 2. Canceled posts are in none.
Result<PostCounts> social_post_counts(ControlDb& db) {
  return db.with([&](Conn& c) -> Result<PostCounts> {
    auto found = rows(c,
                      "SELECT count(*) FILTER (WHERE status = 'draft'), "
                      "count(*) FILTER (WHERE status IN ('scheduled', 'publishing')), "
                      "count(*) FILTER (WHERE status = 'published'), "
                      "count(*) FILTER (WHERE status IN ('failed', 'waiting') OR "
                      "(status = 'scheduled' AND warning IS NOT NULL)) FROM social_posts",
                      [](const sqlite::Statement& st) {
                        return PostCounts{st.column_int64(0).value_or(0), st.column_int64(1).value_or(0),
                                          st.column_int64(2).value_or(0), st.column_int64(3).value_or(0)};
                      });
    if (!found) return std::unexpected(std::move(found.error()));
    return found->empty() ? PostCounts{} : found->front();
  });
}

Result<std::vector<SocialPost>> social_posts_in(ControlDb& db, PostList list) {
  // Indexed by the value of PostList, so the entries must stay in the order Drafts, Scheduled,
  // Published, Attention. For drafts, '9999' stands in for a missing time and sorts after a text
  // such as "2026-11-30T08:00:00Z", which puts unplanned drafts last, the most recently changed
  // first.
  static const std::string sql[] = {
      posts_where("status = 'draft'", "coalesce(scheduled_at, '9999'), updated_at DESC"),
      posts_where("status IN ('scheduled', 'publishing')", "scheduled_at, created_at"),
      posts_where("status = 'published'", "published_at DESC"),
      posts_where("status IN ('failed', 'waiting') OR (status = 'scheduled' AND warning IS NOT NULL)",
                  "scheduled_at, created_at"),
  };
  return db.with([&](Conn& c) { return query_posts(c, sql[list.value()]); });
}

// A post counts at its published time, or at its planned time while it has none: one planned for
// 08:00 that went out at 09:05 is found under 09:05. The start is included and the end is not, so
// neighbouring ranges do not show a post twice. A post with neither time compares as NULL and is
// left out, while a draft with a planned time is in.
Result<std::vector<SocialPost>> social_posts_between(ControlDb& db, Instant from, Instant to) {
  static const std::string sql = posts_where(
      "status != 'canceled' AND coalesce(published_at, scheduled_at) >= ?1 AND "
      "coalesce(published_at, scheduled_at) < ?2",
      "coalesce(published_at, scheduled_at), created_at");
  return db.with([&](Conn& c) { return query_posts(c, sql, timestamp(from), timestamp(to)); });
}

}  // namespace tarvo_engine::control::social
