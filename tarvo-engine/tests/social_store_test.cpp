// The social store: revisions and the edit gate, the channel list of a post,
// scheduling and the publisher's hand-over, channels by account, media
// positions, the history and the overview lists.
#include "engine/control/social_store.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/control_fixture.hpp"

namespace tarvo_engine::control::social {
namespace {

using Json = nlohmann::ordered_json;
using test::utc;

// Every test runs on a clock frozen at 08:00 UTC on 30 November 2026, so stored times can be
// compared as exact strings. The helpers report a failure with EXPECT and return an empty value,
// because GoogleTest's ASSERT macros can't be used in a function that returns something.
class SocialStore : public test::ControlFixture {
 protected:
  // The override replaces the base SetUp, so it has to call it. The freeze comes after that and
  // before any test writes a row.
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(utc(2026, 11, 30, 8));
  }
  // The account is what tells channels of one network apart: saving the same account again gives
  // back the same id. Tests that need separate channels must therefore pass different accounts.
  std::string channel(const std::string& name, const std::string& account) {
    auto c = save_social_channel(db(), "mastodon", name, "@" + name, account);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? c->id : "";
  }
  // A post made from an empty input is at revision 1. One that brings text or channels is already
  // at 2, because its content is applied as a change on top of the new row.
  SocialPost made(const PostInput& input) {
    auto p = create_social_post(db(), input, Actor::user());
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : SocialPost{};
  }
  // Creation with text leads to revision 2 and scheduling to 3, which is the revision of the
  // returned post. The hour is on the frozen day, so the default of 9 lies one hour ahead of the
  // clock. The channels keep the order of the list.
  SocialPost scheduled(const std::vector<std::string>& channels, int hour = 9) {
    PostInput in{.text = "Hello"};
    // The optional must hold a list before the loop can append to it. With no channels it stays an
    // empty list, which is different from leaving the field unset.
    in.channels.emplace();
    for (const auto& c : channels) in.channels->push_back({c, std::nullopt, std::nullopt});
    auto p = made(in);
    auto s = schedule_social_post(db(), p.id, utc(2026, 11, 30, hour), p.revision, Actor::user());
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : SocialPost{};
  }
  // Each event becomes its kind followed directly by its detail as JSON, such as created{} or
  // waiting{"reason":"late"}. The newest event is last, so tests read the latest change with
  // back().
  std::vector<std::string> kinds(const std::string& id) {
    std::vector<std::string> out;
    auto events = social_post_events(db(), id);
    EXPECT_TRUE(events);
    for (const auto& e : events.value_or(std::vector<PostEvent>{})) out.push_back(e.kind + e.detail.get().dump());
    return out;
  }
  // A success turns into "ok", so a call that should have been refused fails the comparison with a
  // readable value instead of reading an error that isn't there.
  template <class T>
  static std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
  }
};

TEST_F(SocialStore, ACreationAppliesItsChangeAndARepeatChangesNothing) {
  auto ch = channel("Ana", "1");
  auto p = made({.text = "Hello", .channels = std::vector<ChannelEdit>{{ch, "  ", " mine "}}});
  // The new row starts at 1 and its content raises it to 2, yet the history below holds a single
  // created event and no edited one.
  EXPECT_EQ(p.revision, 2);
  EXPECT_EQ(p.status, "draft");
  EXPECT_EQ(p.created_by, "user");
  ASSERT_EQ(p.channels.size(), 1u);
  // A channel text of blanks only is stored as none. The first comment isn't blank, so it keeps
  // its outer spaces.
  EXPECT_EQ(p.channels[0].text, std::nullopt);
  EXPECT_EQ(p.channels[0].first_comment, " mine ");
  EXPECT_EQ(p.channels[0].network, "mastodon");
  EXPECT_EQ(kinds(p.id), (std::vector<std::string>{"created{}"}));

  // The channel text is now empty instead of two spaces. Both are stored as none, so the input
  // equals what the post holds: the revision stays at 2 and no event is added.
  auto again = update_social_post(
      db(), p.id, {.text = "Hello", .channels = std::vector<ChannelEdit>{{ch, "", " mine "}}}, 2, Actor::user(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, p);
  EXPECT_EQ(kinds(p.id).size(), 1u);

  auto edited = update_social_post(db(), p.id,
                                   {.text = "Bye",
                                    .first_comment = "c",
                                    .utm = Utm{true, "  news  ", " ", std::nullopt},
                                    .scheduled_at = std::optional<std::string>("2026-11-30T09:00:00.750+01:00")},
                                   2, Actor::agent("Claude"), true);
  ASSERT_TRUE(edited) << edited.error().message();
  // Four fields change in one call, and the revision rises by one, not by four.
  EXPECT_EQ(edited->revision, 3);
  // UTM values are trimmed, and one that is blank after trimming becomes null.
  EXPECT_EQ(edited->utm, (Utm{true, "news", std::nullopt, std::nullopt}));
  // Times are stored in UTC with whole seconds: 09:00:00.750+01:00 becomes 08:00:00Z. The fraction
  // is cut off, not rounded up.
  EXPECT_EQ(edited->scheduled_at, "2026-11-30T08:00:00Z");
  // One event lists all the changed fields. The history calls scheduled_at plannedTime.
  EXPECT_EQ(kinds(p.id).back(), R"(edited{"fields":["text","firstComment","utm","plannedTime"]})");
  EXPECT_EQ(social_post_events(db(), p.id)->back().actor, "agent:Claude");
}

TEST_F(SocialStore, AFailedCreationLeavesNoDraft) {
  auto p =
      create_social_post(db(), {.text = "x", .channels = std::vector<ChannelEdit>{{"nope", {}, {}}}}, Actor::user());
  EXPECT_EQ(error_of(p), "No channel nope.");
  // An unknown channel inside a post's input is an Invalid input. NotFound is what reading a
  // missing channel directly gives.
  EXPECT_EQ(p.error().kind, SocialErrorKind::Invalid);
  // Creation is all or nothing: when the channel list is refused, neither the post row nor its
  // created event remains.
  EXPECT_EQ(count("SELECT count(*) FROM social_posts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM social_post_events"), 0);
}

TEST_F(SocialStore, ChangesAreRefusedWithTheirSentences) {
  auto a = channel("Ana", "1");
  auto b = channel("Ben", "2");
  // With its text this draft is at revision 2, which makes the 1 in the first case below stale.
  auto draft = made({.text = "d"});
  auto post = scheduled({a});
  // Ana's row is set to published while the post stays scheduled. This gives the case that removes
  // her from the list something that already went out.
  exec("UPDATE social_post_channels SET status = 'published' WHERE post_id = '" + post.id + "'");
  struct Case {
    std::string id;
    PostInput input;
    Revision revision;
    Actor actor;
    std::string sentence;
  };
  // Apart from the first case, the revision is left out, so the stale check can't answer before
  // the rule that the case is about. A refused change writes nothing, so the cases can share two
  // posts.
  std::vector<Case> cases = {
      {draft.id, {.text = "x"}, 1, Actor::user(), std::string(kStaleRevision)},
      {post.id,
       {.text = "x"},
       std::nullopt,
       Actor::agent("Claude"),
       "An agent can change drafts only; this post is scheduled. The user can move it back to drafts in qel."},
      {post.id,
       {.scheduled_at = std::optional<std::string>("2026-12-01T08:00:00Z")},
       std::nullopt,
       Actor::user(),
       "Change a scheduled post's time with Reschedule."},
      {post.id,
       {.channels = std::vector<ChannelEdit>{}},
       std::nullopt,
       Actor::user(),
       "Choose a channel. A post that is not a draft needs one."},
      {post.id,
       {.channels = std::vector<ChannelEdit>{{b, {}, {}}}},
       std::nullopt,
       Actor::user(),
       "Ana already has this post. It can't be removed."},
      {draft.id,
       {.channels = std::vector<ChannelEdit>{{b, {}, {}}, {b, {}, {}}}},
       std::nullopt,
       Actor::user(),
       "Channel " + b + " is listed twice."},
      {draft.id,
       {.scheduled_at = std::optional<std::string>("2026-11-30")},
       std::nullopt,
       Actor::user(),
       "2026-11-30 is not a time such as 2026-11-30T08:00:00Z."},
      {"gone", {.text = "x"}, std::nullopt, Actor::user(), "No post gone."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(update_social_post(db(), c.id, c.input, c.revision, c.actor, true)), c.sentence);
  }
  // Null for a scheduled post's time is no change.
  auto same = update_social_post(db(), post.id, {.scheduled_at = std::optional<std::string>()}, std::nullopt,
                                 Actor::user(), true);
  // The field is set here but holds null. An unchanged revision shows that this wrote nothing to
  // the scheduled post.
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, post.revision);
  // Three of the refused cases above were aimed at the draft, and none of them moved its revision.
  EXPECT_EQ(social_post(db(), draft.id)->revision, draft.revision);

  // Once a post is published the user can't edit it either, even without naming a revision.
  exec("UPDATE social_posts SET status = 'published' WHERE id = '" + post.id + "'");
  EXPECT_EQ(error_of(update_social_post(db(), post.id, {.text = "x"}, std::nullopt, Actor::user(), true)),
            "A published post can't change.");
}

TEST_F(SocialStore, ReorderingChannelsRewritesPositionsAndKeepsSendState) {
  auto a = channel("Ana", "1");
  auto b = channel("Ben", "2");
  auto p = made({.channels = std::vector<ChannelEdit>{{a, {}, {}}, {b, {}, {}}}});
  // Ana's row gets a send state that differs from a fresh row, so a list that was rebuilt by
  // dropping and inserting rows would show up as zero attempts.
  exec("UPDATE social_post_channels SET attempts = 2, error = 'late' WHERE channel_id = '" + a + "'");
  // The list is swapped and Ana also gets a text of her own. Edits are matched to rows by channel
  // id, so her two attempts move with her to the second place.
  auto r = update_social_post(db(), p.id, {.channels = std::vector<ChannelEdit>{{b, {}, {}}, {a, "own", {}}}},
                              p.revision, Actor::user(), true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->channels.size(), 2u);
  EXPECT_EQ(r->channels[0].name, "Ben");
  EXPECT_EQ(r->channels[1].text, "own");
  EXPECT_EQ(r->channels[1].attempts, 2);
  // A new order and a new channel text are both reported as the one field channels.
  EXPECT_EQ(kinds(p.id).back(), R"(edited{"fields":["channels"]})");
}

TEST_F(SocialStore, SchedulingResetsWhatDidNotGoOut) {
  auto a = channel("Ana", "1");
  auto b = channel("Ben", "2");
  auto p = scheduled({a, b});
  EXPECT_EQ(p.revision, 3);
  // These statements set up a run in which Ana went out and Ben failed. They bypass the store, so
  // the revision stays at 3 and p.revision still holds for the next call.
  exec("UPDATE social_posts SET status = 'failed' WHERE id = '" + p.id + "'");
  exec("UPDATE social_post_channels SET status = 'published', steps = '{\"sent\":\"1\"}' WHERE channel_id = '" + a +
       "'");
  exec(
      "UPDATE social_post_channels SET status = 'failed', error = 'no', "
      "steps = '{\"sending\":true,\"sent\":\"9\",\"commentSending\":true}' WHERE channel_id = '" +
      b + "'");
  auto again = schedule_social_post(db(), p.id, utc(2026, 11, 30, 10), p.revision, Actor::user());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, "scheduled");
  // A channel that went out keeps its status when the post is scheduled again. Only the failed one
  // returns to pending, with its error cleared.
  EXPECT_EQ(again->channels[0].status, "published");
  EXPECT_EQ(again->channels[1].status, "pending");
  EXPECT_EQ(again->channels[1].error, std::nullopt);
  // The sending and commentSending marks are dropped, while sent stays, so the next run still
  // knows what the earlier one reached.
  EXPECT_EQ(again->channels[1].steps.get().dump(), R"({"sent":"9"})");
  auto k = kinds(p.id);
  // The first planned time has null as its origin. Setting another time is recorded as rescheduled
  // with the old time in from, here 09:00 to 10:00, even though the post had failed in between.
  EXPECT_EQ(k[k.size() - 2], R"(scheduled{"at":"2026-11-30T09:00:00Z","from":null})");
  EXPECT_EQ(k.back(), R"(rescheduled{"at":"2026-11-30T10:00:00Z","from":"2026-11-30T09:00:00Z"})");

  EXPECT_EQ(error_of(delete_social_post(db(), p.id, std::nullopt)),
            "A scheduled post can't be deleted. Cancel it first.");
  auto draft = made({});
  EXPECT_EQ(error_of(move_social_post(db(), draft.id, std::nullopt, Actor::user(), back_to_draft())),
            "A draft post can't be unscheduled.");
  // Cancelling is what opens the way to deletion, which was refused above while the post was
  // scheduled. It also ends scheduling: a canceled post can't get a new time.
  auto canceled = move_social_post(db(), p.id, std::nullopt, Actor::user(), cancel());
  ASSERT_TRUE(canceled);
  EXPECT_EQ(error_of(schedule_social_post(db(), p.id, utc(2026, 12, 1), std::nullopt, Actor::user())),
            "A canceled post can't be scheduled.");
  EXPECT_TRUE(delete_social_post(db(), p.id, canceled->revision));
  // Deleting a post takes its history and channel rows with it.
  EXPECT_EQ(count("SELECT count(*) FROM social_post_events WHERE post_id = '" + p.id + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM social_post_channels WHERE post_id = '" + p.id + "'"), 0);
}

TEST_F(SocialStore, AClaimHoldsOnlyAtTheListedRevision) {
  auto a = channel("Ana", "1");
  auto p = scheduled({a});
  auto later = scheduled({a}, 10);
  // The limit is inclusive: the post planned for exactly 09:00 is due, the one for 10:00 is not.
  // The upcoming list below includes its limit in the same way and finds both.
  auto due = due_social_posts(db(), utc(2026, 11, 30, 9));
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(due->front().id, p.id);
  EXPECT_EQ(upcoming_social_posts(db(), utc(2026, 11, 30, 10))->size(), 2u);

  // An edit between the listing and the claim makes the claim fail.
  ASSERT_TRUE(update_social_post(db(), later.id, {.text = "new"}, later.revision, Actor::user(), true));
  // The edit raised the revision from 3 to 4, so a claim for 3 fails. A lost claim is a result
  // holding false, not an error, which is why the result is dereferenced.
  EXPECT_FALSE(*claim_social_post(db(), later.id, later.revision));
  EXPECT_EQ(social_post(db(), later.id)->status, "scheduled");

  EXPECT_TRUE(*claim_social_post(db(), p.id, p.revision));
  // The revision still matches, but the post is already publishing, so a second claim gets
  // nothing. This keeps two publishers from both taking the post.
  EXPECT_FALSE(*claim_social_post(db(), p.id, p.revision));
  auto claimed = social_post(db(), p.id);
  EXPECT_EQ(claimed->status, "publishing");
  // A claim changes the status only. The publisher can go on using the revision it listed.
  EXPECT_EQ(claimed->revision, p.revision);
  EXPECT_EQ(error_of(update_social_post(db(), p.id, {.text = "x"}, std::nullopt, Actor::user(), true)),
            "A publishing post can't change.");
  // Releasing puts the post back to scheduled, so it can be found and claimed again.
  EXPECT_TRUE(release_social_post_claim(db(), p.id));
  EXPECT_EQ(social_post(db(), p.id)->status, "scheduled");
  EXPECT_TRUE(*has_scheduled_social_posts(db()));

  EXPECT_FALSE(*mark_social_post_waiting(db(), later.id, later.revision, "late"));
  // This still works with the first listed revision, since neither the claim nor the release
  // changed it. Marking the post as waiting does raise it by one.
  EXPECT_TRUE(*mark_social_post_waiting(db(), p.id, p.revision, "late"));
  auto waiting = social_post(db(), p.id);
  EXPECT_EQ(waiting->status, "waiting");
  EXPECT_EQ(waiting->error, "late");
  EXPECT_EQ(waiting->revision, p.revision + 1);
  EXPECT_EQ(kinds(p.id).back(), R"(waiting{"reason":"late"})");
}

TEST_F(SocialStore, FinishingNamesTheFirstTargetThatDidNotGoOut) {
  auto a = channel("Ana", "1");
  auto b = channel("Ben", "2");
  auto p = scheduled({a, b});
  ASSERT_TRUE(*claim_social_post(db(), p.id, p.revision));
  ASSERT_TRUE(save_social_steps(db(), p.id, a, Json{{"sending", true}}));
  // Ana is recorded as out at second 9, while Ben gets no outcome at all before the post is
  // finished.
  ASSERT_TRUE(social_channel_published(db(), p.id, a, "n1", "https://x/1", utc(2026, 11, 30, 8, 0, 9)));
  auto failed = finish_social_post(db(), p.id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  // A target without a recorded outcome counts as not published, and the post's error names it
  // with a standard reason.
  EXPECT_EQ(failed->error, "Ben: it was not published.");

  // Ben goes out after the post was marked failed, and finishing again turns it into published.
  // His time, second 5, is earlier than Ana's.
  ASSERT_TRUE(social_channel_published(db(), p.id, b, "n2", "https://x/2", utc(2026, 11, 30, 8, 0, 5)));
  auto done = finish_social_post(db(), p.id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "published");
  // The post takes the latest time among its channels, 08:00:09, not the one recorded last.
  EXPECT_EQ(done->published_at, "2026-11-30T08:00:09Z");
  EXPECT_EQ(done->channels[0].attempts, 1);
  EXPECT_EQ(done->channels[0].steps.get().dump(), R"({"sending":true})");

  // With no channels nothing is left unsent, so the post counts as published. There is no channel
  // time to take either, so the frozen clock's 08:00:00 is used.
  auto bare = scheduled({});
  auto finished = finish_social_post(db(), bare.id);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->published_at, "2026-11-30T08:00:00Z");
  EXPECT_EQ(error_of(finish_social_post(db(), "gone")), "No post gone.");

  ASSERT_TRUE(social_channel_failed(db(), p.id, b, "Mastodon refused it."));
  EXPECT_EQ(kinds(p.id).back(), R"(channel_failed{"channelId":")" + b + R"(","error":"Mastodon refused it."})");
}

TEST_F(SocialStore, AWarningIsRecordedOnceAndClearedQuietly) {
  auto p = scheduled({channel("Ana", "1")});
  // The second call brings the same sentence and adds no event. Clearing the warning afterwards
  // adds none either, so the count below stays at 1.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(set_social_post_warning(db(), p.id, "Sign in again."));
  ASSERT_TRUE(set_social_post_warning(db(), p.id, std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM social_post_events WHERE kind = 'warning'"), 1);
  // A warning leaves the revision alone, so it can't make a publisher's claim fail.
  EXPECT_EQ(social_post(db(), p.id)->revision, p.revision);
  // Clearing a warning on an unknown post succeeds because there is nothing to clear. Setting one
  // fails, and the kind is Database, not NotFound.
  EXPECT_TRUE(set_social_post_warning(db(), "gone", std::nullopt));
  EXPECT_EQ(set_social_post_warning(db(), "gone", "x").error().kind, SocialErrorKind::Database);
}

TEST_F(SocialStore, AChannelIsOnePerAccountAndStaysAsHistory) {
  auto first = save_social_channel(db(), "bluesky", "Ana", "@ana", "did:1");
  // The clock moves so that a newly inserted row would have a different created_at. The second
  // save keeps the first one's id and time and replaces only what describes the channel.
  advance(std::chrono::minutes(1));
  auto again = save_social_channel(db(), "bluesky", "Ana B", "@anab", "did:1");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->name, "Ana B");
  EXPECT_EQ(again->created_at, first->created_at);
  auto other = channel("Cat", "3");

  auto published = made({.channels = std::vector<ChannelEdit>{{first->id, {}, {}}}});
  // Three posts now cover the cases for removal: one that went out, one draft, and one that is
  // waiting on another channel.
  exec("UPDATE social_post_channels SET status = 'published' WHERE post_id = '" + published.id + "'");
  auto draft = made({.channels = std::vector<ChannelEdit>{{first->id, {}, {}}}});
  auto waiting = scheduled({other});
  ASSERT_TRUE(*mark_social_post_waiting(db(), waiting.id, waiting.revision, "late"));

  // A waiting post blocks the removal just as a scheduled one would, and is counted in the
  // sentence. Drafts and published posts don't block it.
  EXPECT_EQ(error_of(delete_social_channel(db(), other)),
            "1 scheduled post(s) go to this channel. Remove the channel from them or cancel them first.");
  ASSERT_TRUE(delete_social_channel(db(), first->id));
  EXPECT_EQ(error_of(delete_social_channel(db(), first->id)), "No channel " + first->id + ".");
  EXPECT_EQ(social_channel(db(), first->id).error().kind, SocialErrorKind::NotFound);
  // The draft loses the removed channel, while the published post keeps it with the last saved
  // name, because there it is history.
  EXPECT_TRUE(social_post(db(), draft.id)->channels.empty());
  auto kept = social_post(db(), published.id);
  ASSERT_EQ(kept->channels.size(), 1u);
  EXPECT_EQ(kept->channels[0].name, "Ana B");
  ASSERT_EQ(social_channels(db())->size(), 1u);

  ASSERT_TRUE(set_social_channel_auth(db(), other, utc(2026, 11, 30, 7)));
  EXPECT_EQ(social_channel(db(), other)->auth_failed_at, "2026-11-30T07:00:00Z");
  // Connecting the same account again brings back the removed channel under its old id and
  // creation time, so older posts still point to it.
  auto revived = save_social_channel(db(), "bluesky", "Ana", "@ana", "did:1");
  EXPECT_EQ(revived->id, first->id);
  EXPECT_EQ(revived->created_at, "2026-11-30T08:00:00Z");
  auto names = social_channels(db());
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].name, "Ana");
}

TEST_F(SocialStore, RemovingAChannelFinishesTheFailedPostsItWasIn) {
  auto a = channel("Ana", "1");
  auto b = channel("Bo", "2");
  auto c = channel("Cat", "3");
  // Each post is sent: the channels in `out` went out, the others failed.
  auto sent = [&](const std::vector<std::string>& to, const std::vector<std::string>& out) {
    auto p = scheduled(to);
    EXPECT_TRUE(*claim_social_post(db(), p.id, p.revision));
    for (const auto& ch : to) {
      // Channels outside the second list fail. At least one has to, because the helper expects the
      // finished post to be failed.
      if (std::ranges::find(out, ch) != out.end()) {
        EXPECT_TRUE(social_channel_published(db(), p.id, ch, "n-" + ch, "", utc(2026, 11, 30, 9, 0, 4)));
      } else {
        EXPECT_TRUE(social_channel_failed(db(), p.id, ch, "refused " + ch));
      }
    }
    auto done = finish_social_post(db(), p.id);
    EXPECT_EQ(done->status, "failed");
    return *done;
  };
  // The three posts differ in what is left without Bo: a channel that went out, a channel that
  // failed, and nothing.
  auto rest_out = sent({a, b}, {a});
  auto rest_failed = sent({b, c}, {});
  auto only_b = sent({b}, {});
  auto draft = made({.channels = std::vector<ChannelEdit>{{b, {}, {}}, {a, {}, {}}}});

  // Failed posts don't block the removal, but each one is judged again by its remaining channels.
  ASSERT_TRUE(delete_social_channel(db(), b));

  auto published = social_post(db(), rest_out.id);
  // Only Ana is left and she went out, so the post becomes published with her time, loses its
  // error and gets a published event. That is one new revision.
  EXPECT_EQ(published->status, "published");
  EXPECT_EQ(published->published_at, "2026-11-30T09:00:04Z");
  EXPECT_FALSE(published->error);
  EXPECT_EQ(published->revision, rest_out.revision + 1);
  EXPECT_EQ(kinds(rest_out.id).back(), "published{}");
  auto still = social_post(db(), rest_failed.id);
  EXPECT_EQ(still->status, "failed");
  // Cat is now the first target that failed, so the error names her.
  EXPECT_EQ(still->error, "Cat: refused " + c);
  // Nothing of it went out: it keeps its failure, untouched.
  auto lone = social_post(db(), only_b.id);
  EXPECT_EQ(lone->status, "failed");
  EXPECT_EQ(lone->revision, only_b.revision);
  EXPECT_EQ(lone->error, only_b.error);
  EXPECT_EQ(social_post(db(), draft.id)->status, "draft");
  // Losing a channel this way doesn't count as an edit of the draft.
  EXPECT_EQ(social_post(db(), draft.id)->revision, draft.revision);
}

TEST_F(SocialStore, MediaGoLastAndEveryChangeCounts) {
  auto p = made({});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = add_social_media(db(), p.id, {"a.png", "image/png", 10, 10, 100}, Actor::user());
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto removed = delete_social_media(db(), p.id, ids[1], Actor::user());
  ASSERT_TRUE(removed);
  // The call returns the image it removed, with the position it had. The others don't move up and
  // stay at 0 and 2.
  EXPECT_EQ(removed->position, 1);
  auto last = add_social_media(db(), p.id, {"b.png", "image/png", 10, 10, 100}, Actor::user());
  ASSERT_TRUE(update_social_media_alt(db(), p.id, *last, "", Actor::user()));
  auto post = social_post(db(), p.id);
  ASSERT_EQ(post->media.size(), 3u);
  // A new image goes after the highest position in use: 2 gives 3. The number of images left is
  // also 2, so using the count would clash with the last one.
  EXPECT_EQ(post->media.back().position, 3);
  // The empty draft starts at 1. Three additions, one removal, one more addition and the alt text
  // each add one, which gives 7. Setting an empty alt text therefore counts as a change.
  EXPECT_EQ(post->revision, 7);
  EXPECT_EQ(kinds(p.id).back(), R"(edited{"fields":["alt"]})");
  EXPECT_EQ(error_of(delete_social_media(db(), p.id, ids[1], Actor::user())), "No image " + ids[1] + " on this post.");
  EXPECT_EQ(error_of(update_social_media_alt(db(), p.id, "m", "x", Actor::user())), "No image m on this post.");

  auto copy = duplicate_social_post(db(), p.id, Actor::agent("Claude"));
  ASSERT_TRUE(copy);
  // A copy starts at revision 1 with its content in place, unlike a creation with text, which ends
  // at 2.
  EXPECT_EQ(copy->post.revision, 1);
  EXPECT_EQ(copy->post.created_by, "agent:Claude");
  ASSERT_EQ(copy->media.size(), 3u);
  // The first value of each pair is the image's id on the source post. Positions are copied as
  // they are, with the gap, so the third image is still at 3.
  EXPECT_EQ(copy->media[0].first, ids[0]);
  EXPECT_EQ(copy->post.media[2].position, 3);
  EXPECT_EQ(kinds(copy->post.id), (std::vector<std::string>{R"(created{"duplicateOf":")" + p.id + R"("})"}));

  exec("UPDATE social_posts SET status = 'canceled' WHERE id = '" + p.id + "'");
  EXPECT_EQ(error_of(add_social_media(db(), p.id, {"c.png", "image/png", 1, 1, 1}, Actor::user())),
            "A canceled post can't change.");
}

TEST_F(SocialStore, ListsCountsAndTheCalendarRange) {
  auto a = channel("Ana", "1");
  auto late_draft = made({.scheduled_at = std::optional<std::string>("2026-11-30T10:00:00Z")});
  auto early_draft = made({.scheduled_at = std::optional<std::string>("2026-11-30T09:00:00Z")});
  auto bare = made({.text = "x"});
  // The step of one minute lets the two drafts without a time be told apart by age.
  advance(std::chrono::minutes(1));
  auto newer = made({.text = "y"});
  auto warned = scheduled({a});
  ASSERT_TRUE(set_social_post_warning(db(), warned.id, "Sign in again."));
  auto december = scheduled({a});
  ASSERT_TRUE(*claim_social_post(db(), december.id, december.revision));
  // The planned time is put in December and the publication in the last second of November, to
  // show which of them the calendar goes by.
  exec(
      "UPDATE social_posts SET status = 'published', scheduled_at = '2026-12-02T00:00:00Z', "
      "published_at = '2026-11-30T23:59:59Z' WHERE id = '" +
      december.id + "'");
  auto canceled = scheduled({a});
  ASSERT_TRUE(move_social_post(db(), canceled.id, std::nullopt, Actor::user(), cancel()));

  std::vector<std::string> drafts;
  auto listed = social_posts_in(db(), PostList::Drafts);
  for (const auto& p : *listed) drafts.push_back(p.id);
  // Drafts with a planned time come first, earliest first. Those without one follow, newest first.
  EXPECT_EQ(drafts, (std::vector<std::string>{early_draft.id, late_draft.id, newer.id, bare.id}));
  EXPECT_EQ(social_posts_in(db(), PostList::Attention)->size(), 1u);
  EXPECT_EQ(social_posts_in(db(), PostList::Published)->front().id, december.id);
  // The warned post counts as scheduled and also as needing attention, while the canceled one is
  // in no list. So the counts add up to 7, the number of posts, only by coincidence.
  EXPECT_EQ(*social_post_counts(db()), (PostCounts{4, 1, 1, 1}));

  auto range = social_posts_between(db(), utc(2026, 11, 1), utc(2026, 12, 1));
  std::vector<std::string> in_range;
  for (const auto& p : *range) in_range.push_back(p.id);
  // A published post is placed by its publication time, so it falls inside November despite its
  // planned date. Drafts without a time and the canceled post, planned for 09:00, are left out.
  EXPECT_EQ(in_range, (std::vector<std::string>{early_draft.id, warned.id, late_draft.id, december.id}));
  // List names are matched with their case, so a capital letter is enough to be refused.
  EXPECT_EQ(PostList::from_str("Drafts").error(), "Drafts is not a list: drafts, scheduled, published or attention.");
}

TEST_F(SocialStore, StoredTextsThatAreNotObjectsReadSafely) {
  auto a = channel("Ana", "1");
  auto p = made({.channels = std::vector<ChannelEdit>{{a, {}, {}}}});
  // This text isn't JSON at all. It reads as an object with an unreadable mark, so lost send state
  // can't be mistaken for a row on which nothing has been sent.
  exec("UPDATE social_post_channels SET steps = 'sent?'");
  // The detail here is valid JSON but an array. It reads as an empty object, without the mark that
  // unreadable steps get.
  exec("INSERT INTO social_post_events (post_id, at, actor, kind, detail) VALUES ('" + p.id +
       "', 'x', 'qel', 'warning', '[1]')");
  EXPECT_EQ(social_post(db(), p.id)->channels[0].steps.get().dump(), R"({"unreadable":true})");
  EXPECT_EQ(social_post_events(db(), p.id)->back().detail.get().dump(), "{}");
  // The statement goes past the store's functions, and the database still refuses it: events can
  // be added, as above, but not updated. The reason has to appear somewhere in the error chain.
  auto changed = db().with([](sqlite::Connection& c) { return c.exec("UPDATE social_post_events SET kind = 'x'"); });
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().chain().find("a post event never changes"), std::string::npos);
  EXPECT_EQ(actor_label(Actor{"agent", std::nullopt}), "user");
  EXPECT_EQ(actor_label(Actor::system()), "qel");
}

}  // namespace
}  // namespace tarvo_engine::control::social
