// Posts going out on a served engine to the networks' stand-in: the
// Idempotency-Key of a post and of its first comment, retries of an upload
// the network cannot take yet, a create that gets no answer, a stop in the
// middle of a send, refused sign-ins, and no token anywhere it could show.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/social_store.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/social/channel_send.hpp"
#include "engine/social/publish.hpp"
#include "engine/social/senders.hpp"
#include "engine/social/x_sign_in.hpp"
#include "served_fixture.hpp"
#include "slog/slog.hpp"
#include "social_fakes.hpp"

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
namespace store = tarvo_engine::control::social;
namespace publish = tarvo_engine::social::publish;
using test_support::Reply;

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

class SocialSending : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    boot();
  }
  void boot(milliseconds limit = milliseconds(120'000)) {
    served.reset();
    test::EngineOptions options{.settings = {{"social_enabled", "on"}}};
    options.overrides.social_bases = fake.bases();
    options.keychain = keychain;
    options.social_sleep = [this](seconds s) { slept.push_back(s.count()); };
    options.social_time_limit = limit;
    start(std::move(options));
    // A stopped engine leaves its socket file behind, as a killed one does.
    std::error_code ignored;
    std::filesystem::remove(dir_.path() / "engine.sock", ignored);
    serve();
  }
  static Json json(const rt::http::Response& r) { return Json::parse(r.body, nullptr, false); }
  Json connect(const std::string& network, const Json& fields) {
    auto r = call("POST", "/v1/social/channels", Json{{"network", network}, {"fields", fields}}.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return json(r);
  }
  std::string mastodon() { return connect("mastodon", {{"server", "mastodon.example"}, {"token", "ma-token"}})["id"]; }
  std::string bluesky() {
    return connect("bluesky", {{"identifier", "ana.bsky.social"}, {"appPassword", "app-pass"}})["id"];
  }
  // A post to the channels, made and scheduled through the routes for now.
  Json scheduled(const std::vector<std::string>& channels, const std::string& text, const std::string& comment = "",
                 bool image = false) {
    Json ch = Json::array();
    for (const auto& c : channels) ch.push_back(Json{{"channelId", c}});
    auto made =
        call("POST", "/v1/social/posts", Json{{"text", text}, {"firstComment", comment}, {"channels", ch}}.dump());
    EXPECT_EQ(made.status, 201u) << made.body;
    auto post = json(made);
    std::string id = post["id"];
    if (image) {
      auto r = call("POST", "/v1/social/posts/" + id + "/media?name=cat.png&width=4&height=3", kPng, "image/png");
      EXPECT_EQ(r.status, 201u) << r.body;
    }
    auto now = call("POST", "/v1/social/posts/" + id + "/post-now", "{}");
    EXPECT_EQ(now.status, 200u) << now.body;
    return json(now);
  }
  // A post to a Discord and a Mastodon channel whose pass stopped in the
  // middle of its sends: Discord's send never learnt its outcome, and
  // Mastodon's post is out while its first comment's send never learnt its.
  struct StoppedPost {
    std::string discord;
    std::string mastodon;
    std::string id;
  };
  std::optional<StoppedPost> stopped_mid_send() {
    auto d = connect("discord", {{"webhook", "https://discord.com/api/webhooks/1/tok"}})["id"].get<std::string>();
    auto m = mastodon();
    std::string id = scheduled({d, m}, "Before the stop", "Open till noon")["id"];
    auto& db = state_->control();
    auto stored = store::social_post(db, id);
    if (!stored) return std::nullopt;
    Json sent = publish::fingerprint("Before the stop", *stored);
    Json out{{"uri", "110001"}, {"cid", ""}, {"url", ""}};
    if (!store::claim_social_post(db, id, stored->revision).value_or(false)) return std::nullopt;
    if (!store::save_social_steps(db, id, d, Json{{"key", "k-1"}, {"sending", true}, {"sent", sent}})) {
      return std::nullopt;
    }
    if (!store::save_social_steps(db, id, m,
                                  Json{{"key", "k-2"},
                                       {"sent", sent},
                                       {"post", out},
                                       {"commentSending", true},
                                       {"commentSent", "Open till noon"}})) {
      return std::nullopt;
    }
    return StoppedPost{d, m, id};
  }
  // One scheduler pass at the engine's now, each post published on this thread.
  publish::TickSummary pass() {
    publish::Publisher inline_publisher;
    inline_publisher.start = [](std::function<void()> work) {
      work();
      return true;
    };
    return publish::tick(*state_, state_->control().now(), inline_publisher);
  }
  Json post(const std::string& id) { return json(call("GET", "/v1/social/posts/" + id)); }
  Json events(const std::string& id) { return json(call("GET", "/v1/social/posts/" + id + "/events"))["data"]; }

  test::social::FakeNetworks fake;
  std::shared_ptr<test::social::RefusingKeychain> keychain = std::make_shared<test::social::RefusingKeychain>();
  std::vector<long long> slept;
};

TEST_F(SocialSending, MastodonGetsThePostThenItsCommentEachWithItsKey) {
  auto networks = json(call("GET", "/v1/social/networks"));
  EXPECT_EQ(networks["data"].size(), 8u);
  auto ch = mastodon();
  auto made = call("POST", "/v1/social/posts", "{}");
  EXPECT_EQ(made.status, 201u);
  EXPECT_EQ(json(made)["revision"], 1);
  std::string id = json(made)["id"];
  auto changed = json(call("PATCH", "/v1/social/posts/" + id,
                           Json{{"text", "Fresh bread at 7"},
                                {"firstComment", "Open till noon"},
                                {"channels", Json::array({Json{{"channelId", ch}}})},
                                {"expectedRevision", 1}}
                               .dump()));
  EXPECT_EQ(changed["revision"], 2) << changed.dump();
  auto at = tarvo_engine::control::timestamp(state_->control().now() + seconds(120));
  auto r = call("POST", "/v1/social/posts/" + id + "/schedule", Json{{"at", at}, {"expectedRevision", 2}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  state_->control().set_clock([at = state_->control().now() + seconds(121)] { return at; });

  auto summary = pass();
  ASSERT_EQ(summary.started, std::vector<std::string>{id});
  auto statuses = fake.calls("POST /api/v1/statuses");
  ASSERT_EQ(statuses.size(), 2u);
  std::string key = statuses[0].header("Idempotency-Key");
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(statuses[1].header("Idempotency-Key"), key + "-comment");
  EXPECT_EQ(Json::parse(statuses[0].body),
            (Json{{"status", "Fresh bread at 7"}, {"media_ids", Json::array()}, {"visibility", "public"}}));
  auto reply = Json::parse(statuses[1].body);
  EXPECT_EQ(reply["status"], "Open till noon");
  EXPECT_EQ(reply["in_reply_to_id"], "110001");
  EXPECT_EQ(statuses[0].header("Authorization"), "Bearer ma-token");
  auto done = post(id);
  EXPECT_EQ(done["status"], "published");
  EXPECT_EQ(done["channels"][0]["networkPostId"], "110001");
  EXPECT_EQ(done["channels"][0]["url"], "https://mastodon.example/@ana/110001");

  // Published targets are never sent again.
  pass();
  EXPECT_EQ(fake.count("POST /api/v1/statuses"), 2u);
}

// A first comment the network refuses leaves the post out there: the channel
// says so, and Retry posts only the comment (Bluesky's said the post was
// refused, so that the user posted it again).
TEST_F(SocialSending, ARefusedFirstCommentSaysThePostIsOut) {
  struct Case {
    const char* network;
    std::function<std::string()> connect;
    const char* route;
    Reply post, refusal;
    std::function<Json(const Json&)> replied_to;
    Json post_id;
  };
  const Case cases[] = {
      {"Mastodon", [this] { return mastodon(); }, "POST /api/v1/statuses",
       Reply::json(200, R"({"id":"110001","visibility":"public","url":"https://mastodon.example/@ana/110001"})"),
       Reply::json(422, R"({"error":"Validation failed: Text can't be blank"})"),
       [](const Json& body) { return body["in_reply_to_id"]; }, "110001"},
      {"Bluesky", [this] { return bluesky(); }, "POST /xrpc/com.atproto.repo.createRecord",
       Reply::json(200, R"({"uri":"at://did:plc:ana/app.bsky.feed.post/3lmain","cid":"bafymain"})"),
       Reply::json(400, R"({"error":"InvalidRequest","message":"Invalid app.bsky.feed.post record"})"),
       [](const Json& body) { return body["record"]["reply"]["parent"]["uri"]; },
       "at://did:plc:ana/app.bsky.feed.post/3lmain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    auto ch = c.connect();
    const auto before = fake.count(c.route);
    fake.queue(c.route, c.post);
    fake.queue(c.route, c.refusal);
    auto p = scheduled({ch}, "Fresh bread at 7", "Open till noon");
    pass();
    auto failed = post(p["id"]);
    EXPECT_EQ(failed["status"], "failed");
    const std::string error = failed["channels"][0]["error"];
    EXPECT_TRUE(error.starts_with(fmt::format("The post is on {}, but its first comment was refused: ", c.network)))
        << error;
    EXPECT_TRUE(error.ends_with(" Retry posts only the comment.")) << error;
    auto retry = call("POST", "/v1/social/posts/" + p["id"].get<std::string>() + "/post-now", "{}");
    ASSERT_EQ(retry.status, 200u) << retry.body;
    pass();
    auto sent = fake.calls(c.route);
    ASSERT_EQ(sent.size(), before + 3) << "the post once, its comment twice";
    EXPECT_EQ(c.replied_to(Json::parse(sent.back().body)), c.post_id);
    EXPECT_EQ(post(p["id"])["status"], "published");
  }
}

TEST_F(SocialSending, AnUploadTheNetworkCannotTakeYetIsTriedAgain) {
  auto ch = mastodon();
  fake.queue("POST /api/v2/media", Reply::json(503, "{}"));
  fake.queue("POST /api/v2/media", Reply::json(503, "{}"));
  slog::Capture cap;
  auto p = scheduled({ch}, "With a cat", "", true);
  pass();
  EXPECT_EQ(cap.count("publish failed for a while: Mastodon had a problem (503 Service Unavailable)."), 2u);
  EXPECT_EQ(slept, (std::vector<long long>{2, 10}));
  EXPECT_EQ(post(p["id"])["status"], "published");
  auto media = fake.calls("POST /api/v2/media");
  ASSERT_EQ(media.size(), 3u);
  EXPECT_NE(media[2].body.find("name=\"description\"\r\n\r\n\r\n"), std::string::npos);
  EXPECT_NE(media[2].body.find("filename=\"cat.png\""), std::string::npos);
  EXPECT_EQ(Json::parse(fake.calls("POST /api/v1/statuses")[0].body)["media_ids"], Json::array({"220001"}));
}

TEST_F(SocialSending, ACreateWithoutAnAnswerIsNotSentAgain) {
  boot(milliseconds(400));
  auto ch = mastodon();
  fake.queue("POST /api/v1/statuses", Reply{.status = 200, .pieces = {"{\"id\":"}, .stall = true});
  auto p = scheduled({ch}, "Once only");
  pass();
  auto failed = post(p["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["channels"][0]["error"],
            "Mastodon did not answer, so this post may already be out. Check Mastodon first: Retry posts it again.");
  EXPECT_EQ(fake.count("POST /api/v1/statuses"), 1u);
  EXPECT_TRUE(slept.empty());
  // Tried again without the user's word, it still does not post twice.
  auto stored = store::social_post(state_->control(), p["id"].get<std::string>());
  std::optional<tarvo_engine::social::bluesky::Session> none;
  auto again = publish::send_channel(*state_, *stored, stored->channels[0], none);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, tarvo_engine::social::SendError::Unsure);
  EXPECT_EQ(fake.count("POST /api/v1/statuses"), 1u);
  // The user's Retry sends it again under the same key.
  auto retry = call("POST", "/v1/social/posts/" + p["id"].get<std::string>() + "/post-now", "{}");
  ASSERT_EQ(retry.status, 200u) << retry.body;
  pass();
  auto statuses = fake.calls("POST /api/v1/statuses");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].header("Idempotency-Key"), statuses[0].header("Idempotency-Key"));
  EXPECT_EQ(post(p["id"])["status"], "published");
}

TEST_F(SocialSending, AStopInTheMiddleOfASendPostsNothingTwice) {
  auto m = mastodon();
  auto b = bluesky();
  auto p = scheduled({m, b}, "Before the stop");
  std::string id = p["id"];
  // What the publisher had recorded when the engine stopped: both creates
  // had reached the networks, neither answer was recorded.
  auto& db = state_->control();
  auto stored = store::social_post(db, id);
  Json sent = publish::fingerprint("Before the stop", *stored);
  ASSERT_TRUE(store::claim_social_post(db, id, stored->revision).value_or(false));
  ASSERT_TRUE(store::save_social_steps(db, id, m, Json{{"key", "k-1"}, {"sending", true}, {"sent", sent}}));
  ASSERT_TRUE(store::save_social_steps(db, id, b, Json{{"rkey", "3lbeforestop2"}, {"sent", sent}}));
  fake.put_record("3lbeforestop2", "Before the stop");

  boot();
  auto history = events(id);
  int interrupted = 0;
  for (const auto& e : history) interrupted += e["kind"] == "interrupted";
  EXPECT_EQ(interrupted, 1);
  EXPECT_EQ(post(id)["status"], "scheduled");
  pass();
  auto after = post(id);
  EXPECT_EQ(fake.count("POST /api/v1/statuses"), 0u);
  EXPECT_EQ(fake.count("POST /xrpc/com.atproto.repo.createRecord"), 0u);
  EXPECT_EQ(fake.count("GET /xrpc/com.atproto.repo.getRecord"), 1u);
  for (const auto& t : after["channels"]) {
    if (t["channelId"] == m) {
      EXPECT_EQ(t["status"], "failed");
      EXPECT_EQ(
          t["error"],
          "Mastodon did not answer, so this post may already be out. Check Mastodon first: Retry posts it again.");
    } else {
      EXPECT_EQ(t["status"], "published");
      EXPECT_EQ(t["networkPostId"], "at://did:plc:ana/app.bsky.feed.post/3lbeforestop2");
      EXPECT_EQ(t["url"], "https://bsky.app/profile/ana.bsky.social/post/3lbeforestop2");
    }
  }
}

// A stop in the middle of a send, and the engine back after the post's half
// hour: the post waits, and the channel whose send never learnt its outcome
// says it may be out, since Post Now sends it again. It used to show nothing,
// so Post Now posted it a second time without a word.
TEST_F(SocialSending, ALatePostCutOffMidSendSaysWhatMayBeOut) {
  auto t = connect("telegram", {{"chat", "@qelnews"}, {"token", "123:abc"}})["id"].get<std::string>();
  auto m = mastodon();
  auto b = bluesky();
  auto d = connect("discord", {{"webhook", "https://discord.com/api/webhooks/1/tok"}})["id"].get<std::string>();
  auto p = scheduled({t, m, b, d}, "Before the stop", "Open till noon");
  std::string id = p["id"];
  auto& db = state_->control();
  auto stored = store::social_post(db, id);
  Json sent = publish::fingerprint("Before the stop", *stored);
  Json out{{"uri", "110001"}, {"cid", ""}, {"url", ""}};
  struct Case {
    std::string channel;
    Json steps;
    const char* error;  // none: the target is left as it was
  };
  const Case cases[] = {
      {t, Json{{"key", "k-1"}, {"sending", true}, {"sent", sent}},
       "Telegram did not answer, so this post may already be out. Check Telegram first: Retry posts it again."},
      {m,
       Json{{"key", "k-2"}, {"sent", sent}, {"post", out}, {"commentSending", true}, {"commentSent", "Open till noon"}},
       "The post is on Mastodon. Its first comment may be too: check before Retry, which posts the comment again."},
      {b, Json{{"rkey", "3lbeforestop2"}, {"sent", sent}}, nullptr},
      {d, Json{{"key", "k-3"}}, nullptr},
  };
  ASSERT_TRUE(store::claim_social_post(db, id, stored->revision).value_or(false));
  for (const auto& c : cases) ASSERT_TRUE(store::save_social_steps(db, id, c.channel, c.steps));

  boot();
  auto later = state_->control().now() + minutes(45);
  state_->control().set_clock([later] { return later; });
  auto summary = pass();
  EXPECT_EQ(summary.waiting, std::vector<std::string>{id});
  auto after = post(id);
  EXPECT_EQ(after["status"], "waiting");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    for (const auto& target : after["channels"]) {
      if (target["channelId"] != c.channel) continue;
      EXPECT_EQ(target["status"], c.error ? "failed" : "publishing");
      EXPECT_EQ(target.value("error", ""), c.error ? c.error : "");
    }
  }
  EXPECT_EQ(fake.count("POST /bot/sendMessage") + fake.count("POST /api/v1/statuses") +
                fake.count("POST /xrpc/com.atproto.repo.createRecord") + fake.count("POST /api/webhooks"),
            0u);
}

// A stop in the middle of a send, and the user moves the post (reschedules
// it, or takes it back to the drafts and schedules it again) before any pass
// told them anything: the channels whose sends never learnt their outcome
// still say they may be out, and nothing goes to them a second time. Moving
// the post used to drop what the stop had recorded, so the next pass posted
// it again.
TEST_F(SocialSending, APostMovedAfterAStopMidSendIsNotSentAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> moves;
  };
  const Case cases[] = {
      {"rescheduled", {"schedule"}},
      {"back to drafts, then scheduled", {"unschedule", "schedule"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stopped = stopped_mid_send();
    ASSERT_TRUE(stopped);
    const auto& [d, m, id] = *stopped;
    auto webhooks = fake.count("POST /api/webhooks");
    auto statuses = fake.count("POST /api/v1/statuses");

    boot();
    ASSERT_EQ(post(id)["status"], "scheduled");
    auto at = tarvo_engine::control::timestamp(state_->control().now() + seconds(120));
    for (const auto& move : c.moves) {
      auto body = move == "schedule" ? Json{{"at", at}} : Json::object();
      auto r = call("POST", "/v1/social/posts/" + id + "/" + move, body.dump());
      ASSERT_EQ(r.status, 200u) << move << ": " << r.body;
    }
    state_->control().set_clock([later = state_->control().now() + seconds(121)] { return later; });
    pass();
    auto after = post(id);
    EXPECT_EQ(after["status"], "failed");
    EXPECT_EQ(fake.count("POST /api/webhooks"), webhooks);
    EXPECT_EQ(fake.count("POST /api/v1/statuses"), statuses);
    for (const auto& target : after["channels"]) {
      EXPECT_EQ(target["status"], "failed");
      EXPECT_EQ(target.value("error", ""),
                target["channelId"] == d
                    ? "Discord did not answer, so this post may already be out. Check Discord first: Retry posts it "
                      "again."
                    : "The post is on Mastodon. Its first comment may be too: check before Retry, which posts the "
                      "comment again.");
    }
    // The user's Retry, once told, sends each part that may be missing again.
    auto retry = call("POST", "/v1/social/posts/" + id + "/post-now", "{}");
    ASSERT_EQ(retry.status, 200u) << retry.body;
    pass();
    EXPECT_EQ(post(id)["status"], "published");
    EXPECT_EQ(fake.count("POST /api/webhooks"), webhooks + 1);
    EXPECT_EQ(fake.count("POST /api/v1/statuses"), statuses + 1);
    state_->control().set_clock({});
  }
}

// What the user does to a post after a stop in the middle of its sends,
// before any pass told them anything: edits it, takes a channel off it, posts
// it now, or deletes it. No change of the post sends again what may be out: a
// channel kept on it says so (or, edited, that an earlier version is out), a
// channel taken off it gets nothing, and a deleted post sends nothing at all.
TEST_F(SocialSending, NoChangeOfAPostStoppedMidSendSendsAgainWhatMayBeOut) {
  const std::string unanswered =
      "Discord did not answer, so this post may already be out. Check Discord first: Retry posts it again.";
  const std::string comment_unsure =
      "The post is on Mastodon. Its first comment may be too: check before Retry, which posts the comment again.";
  const std::string earlier =
      "An earlier version of this post is already on Mastodon, so qel did not post the edited one. To post the new "
      "version, delete that one and duplicate this post.";
  struct Move {
    std::string method;
    std::string path;  // after the post's own path
    Json body;         // null: the move goes in the query
    bool mastodon_only = false;
  };
  struct Case {
    const char* name;
    std::vector<Move> moves;
    std::vector<std::pair<std::string, std::string>> errors;  // network, error; none: the post is gone
  };
  auto at = [this] { return tarvo_engine::control::timestamp(state_->control().now() + seconds(120)); };
  const Json edit{{"text", "After the stop"}};
  const std::vector<Case> cases = {
      {"edited", {{"PATCH", "", edit}}, {{"discord", unanswered}, {"mastodon", earlier}}},
      {"edited, then rescheduled",
       {{"PATCH", "", edit}, {"POST", "/schedule", Json::object()}},
       {{"discord", unanswered}, {"mastodon", earlier}}},
      {"Discord taken off it, then rescheduled",
       {{"PATCH", "", Json::object(), true}, {"POST", "/schedule", Json::object()}},
       {{"mastodon", comment_unsure}}},
      {"posted now", {{"POST", "/post-now", Json::object()}}, {{"discord", unanswered}, {"mastodon", comment_unsure}}},
      {"back to drafts, then deleted", {{"POST", "/unschedule", Json::object()}, {"DELETE", "", nullptr}}, {}},
      {"canceled, then deleted", {{"POST", "/cancel", Json::object()}, {"DELETE", "", nullptr}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stopped = stopped_mid_send();
    ASSERT_TRUE(stopped);
    const auto& [d, m, id] = *stopped;
    auto webhooks = fake.count("POST /api/webhooks");
    auto statuses = fake.count("POST /api/v1/statuses");

    boot();
    ASSERT_EQ(post(id)["status"], "scheduled");
    for (const auto& move : c.moves) {
      auto revision = post(id)["revision"].get<long long>();
      Json body = move.body;
      if (move.mastodon_only) body["channels"] = Json::array({Json{{"channelId", m}}});
      if (move.path == "/schedule") body["at"] = at();
      std::string path = "/v1/social/posts/" + id + move.path;
      if (body.is_object()) body["expectedRevision"] = revision;
      auto r = body.is_object() ? call(move.method, path, body.dump())
                                : call(move.method, path + "?expectedRevision=" + std::to_string(revision));
      ASSERT_LT(r.status, 300u) << move.method << " " << path << ": " << r.body;
    }
    state_->control().set_clock([later = state_->control().now() + seconds(121)] { return later; });
    pass();
    EXPECT_EQ(fake.count("POST /api/webhooks"), webhooks);
    EXPECT_EQ(fake.count("POST /api/v1/statuses"), statuses);
    if (c.errors.empty()) {
      EXPECT_EQ(call("GET", "/v1/social/posts/" + id).status, 404u);
    } else {
      auto after = post(id);
      EXPECT_EQ(after["status"], "failed");
      ASSERT_EQ(after["channels"].size(), c.errors.size());
      for (const auto& [network, error] : c.errors) {
        SCOPED_TRACE(network);
        auto channel = network == "discord" ? d : m;
        bool found = false;
        for (const auto& target : after["channels"]) {
          if (target["channelId"] != channel) continue;
          found = true;
          EXPECT_EQ(target["status"], "failed");
          EXPECT_EQ(target.value("error", ""), error);
        }
        EXPECT_TRUE(found);
      }
    }
    state_->control().set_clock({});
  }
}

TEST_F(SocialSending, BlueskyPostsUnderItsOwnKeyWithItsReply) {
  auto b = bluesky();
  auto p = scheduled({b}, "See https://qel.example/menu", "Open till noon", true);
  pass();
  EXPECT_EQ(post(p["id"])["status"], "published");
  auto creates = fake.calls("POST /xrpc/com.atproto.repo.createRecord");
  ASSERT_EQ(creates.size(), 2u);
  auto first = Json::parse(creates[0].body);
  std::string rkey = first["rkey"];
  EXPECT_EQ(rkey.size(), 13u);
  EXPECT_EQ(first["repo"], "did:plc:ana");
  EXPECT_EQ(first["record"]["facets"][0]["features"][0]["uri"],
            "https://qel.example/menu?utm_source=bluesky&utm_medium=social&utm_campaign=qel");
  EXPECT_EQ(first["record"]["embed"]["images"][0]["aspectRatio"], (Json{{"width", 4}, {"height", 3}}));
  auto second = Json::parse(creates[1].body);
  EXPECT_EQ(second["record"]["reply"]["parent"]["uri"], "at://did:plc:ana/app.bsky.feed.post/" + rkey);
  EXPECT_EQ(fake.count("GET /xrpc/com.atproto.repo.getRecord"), 2u);
  EXPECT_EQ(fake.calls("POST /xrpc/com.atproto.repo.uploadBlob")[0].header("Authorization"), "Bearer bsky-access");
}

TEST_F(SocialSending, ARefusedSignInMarksTheChannel) {
  auto m = mastodon();
  fake.queue("POST /api/v1/statuses", Reply::json(401, R"({"error":"The access token is invalid"})"));
  auto p = scheduled({m}, "Hello");
  pass();
  auto failed = post(p["id"]);
  EXPECT_EQ(failed["channels"][0]["error"],
            "Mastodon refused the sign-in (The access token is invalid). Reconnect the channel.");
  EXPECT_FALSE(store::social_channel(state_->control(), m)->auth_failed_at.value_or("").empty());
}

// X refuses a token two hours before its stored expiry: the channel renews it
// once and posts with the new one; only a second refusal, a refused renewal
// or a sign-in that cannot be renewed marks it.
TEST_F(SocialSending, AnXTokenRefusedBeforeItsExpiryIsRenewedOnce) {
  const Reply unauthorized =
      Reply::json(401, R"({"title":"Unauthorized","type":"about:blank","status":401,"detail":"Unauthorized"})");
  struct Case {
    const char* name;
    bool refresh_token;
    int refusals;
    bool renewal_refused;
    const char* error;  // none: published
    std::size_t renewals;
    std::size_t tweets;
  };
  const Case cases[] = {
      {"renewed", true, 1, false, nullptr, 1, 2},
      {"refused again", true, 2, false, "X refused the sign-in (Unauthorized). Reconnect the channel.", 1, 2},
      {"renewal refused", true, 1, true,
       "X refused it: Invalid refresh token (400 Bad Request). Reconnect the channel.", 1, 1},
      {"no refresh token", false, 1, false, "X refused the sign-in (Unauthorized). Reconnect the channel.", 0, 1},
  };
  int account = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto xs = store::save_social_channel(state_->control(), "x", "Qel", "qel", std::to_string(++account));
    ASSERT_TRUE(xs);
    Json fields{{"clientId", "app"},
                {"token", "x-old"},
                {"expiresAt", tarvo_engine::control::timestamp(state_->control().now() + hours(2))}};
    if (c.refresh_token) fields["refreshToken"] = "x-refresh-1";
    ASSERT_TRUE(state_->secrets()->save("social:" + xs->id, fields));
    for (int i = 0; i < c.refusals; ++i) fake.queue("POST /2/tweets", unauthorized);
    if (c.renewal_refused) {
      fake.queue("POST /2/oauth2/token",
                 Reply::json(400, R"({"error":"invalid_request","error_description":"Invalid refresh token"})"));
    }
    auto renewals_before = fake.count("POST /2/oauth2/token");
    auto tweets_before = fake.count("POST /2/tweets");
    auto p = scheduled({xs->id}, "Hello");
    pass();

    auto after = post(p["id"]);
    auto renewals = fake.calls("POST /2/oauth2/token");
    auto tweets = fake.calls("POST /2/tweets");
    ASSERT_EQ(renewals.size() - renewals_before, c.renewals);
    ASSERT_EQ(tweets.size() - tweets_before, c.tweets);
    EXPECT_EQ(tweets[tweets_before].header("Authorization"), "Bearer x-old");
    auto marked = store::social_channel(state_->control(), xs->id)->auth_failed_at;
    if (c.renewals) {
      EXPECT_EQ(renewals.back().body, "grant_type=refresh_token&refresh_token=x-refresh-1&client_id=app");
    }
    if (!c.error) {
      EXPECT_EQ(after["status"], "published") << after.dump();
      EXPECT_EQ(tweets.back().header("Authorization"), "Bearer x-access-2");
      EXPECT_EQ((*state_->secrets()->load("social:" + xs->id))["token"], "x-access-2");
      EXPECT_FALSE(marked);
    } else {
      EXPECT_EQ(after["status"], "failed");
      EXPECT_EQ(after["channels"][0]["error"], c.error);
      EXPECT_FALSE(marked.value_or("").empty());
    }
  }
}

TEST_F(SocialSending, NoTokenShowsAfterFailingSends) {
  auto tele = connect("telegram", {{"chat", "@qelnews"}, {"token", "123:tele-secret-token"}})["id"];
  fake.queue("POST /bot/sendMessage", Reply{.status = 200, .pieces = {"{"}, .stall = true});
  auto threads = connect("threads", {{"token", "threads-secret-token"}})["id"];
  // An X channel whose token is due: its renewal is refused.
  auto xs = store::save_social_channel(state_->control(), "x", "Qel", "qel", "2244994945");
  ASSERT_TRUE(state_->secrets()->save("social:" + xs->id, Json{{"clientId", "app"},
                                                               {"token", "x-old-secret"},
                                                               {"refreshToken", "x-refresh-secret"},
                                                               {"expiresAt", "2020-01-01T00:00:00+00:00"}}));
  fake.queue("POST /2/oauth2/token",
             Reply::json(400, R"({"error":"invalid_request","error_description":"Invalid refresh token"})"));
  for (int i = 0; i < 4; ++i) fake.queue("POST /v1.0/threads", Reply::json(500, R"({"error":{"message":"boom"}})"));
  slog::Capture cap;
  boot(milliseconds(400));
  auto p = scheduled({tele, threads, xs->id}, "Hello");
  pass();
  auto answer = call("GET", "/v1/social/posts/" + p["id"].get<std::string>()).body;
  auto history = call("GET", "/v1/social/posts/" + p["id"].get<std::string>() + "/events").body;
  std::string logged;
  for (const auto& r : cap.records()) logged += r.line + "\n";
  std::string rows = state_->control().with([](sqlite::Connection& c) {
    std::string out;
    for (const char* q : {"SELECT coalesce(error,'') || steps FROM social_post_channels",
                          "SELECT detail FROM social_post_events", "SELECT coalesce(error,'') FROM social_posts"}) {
      auto st = c.prepare(q);
      while (st && *st->step()) out += st->column_text(0).value_or("") + "\n";
    }
    return out;
  });
  for (const std::string secret : {"tele-secret-token", "threads-secret-token", "x-old-secret", "x-refresh-secret"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
  }
  // Nor does a request's address, which holds a bot's token in its path.
  for (const std::string& secret : std::vector<std::string>{"tele-secret-token", "threads-secret-token", "x-old-secret",
                                                            "x-refresh-secret", fake.base()}) {
    EXPECT_EQ(answer.find(secret), std::string::npos) << secret << " in " << answer;
    EXPECT_EQ(history.find(secret), std::string::npos) << secret;
    EXPECT_EQ(rows.find(secret), std::string::npos) << secret << " in " << rows;
  }
  EXPECT_EQ(logged.find("/bot123:"), std::string::npos) << logged;
  auto failed = json(call("GET", "/v1/social/posts/" + p["id"].get<std::string>()));
  EXPECT_EQ(failed["status"], "failed");
  for (const auto& t : failed["channels"]) EXPECT_EQ(t["status"], "failed") << t.dump();
}

// A network's refusal that quotes the channel's secret (Graph API's
// "Malformed access token EAAG…", an address with a bot's token in its path,
// a webhook's address, a sign-in body echoed back) shows it hidden in the
// post, its events, the lists and the stored rows, and nowhere in clear.
TEST_F(SocialSending, ASecretTheNetworkQuotesIsHiddenWhereverItsRefusalShows) {
  struct Case {
    const char* network;
    Json fields;
    const char* route;  // the call that is refused
    Reply reply;
    std::vector<std::string> secrets;
    std::string error;  // the channel's error, as the post shows it
  };
  const std::string token = "EAAGSEKRITfb2-0987654321";
  const Case cases[] = {
      {"facebook",
       {{"token", token}},
       "POST /v27.0/feed",
       Reply::json(400, Json{{"error",
                              {{"message", "Malformed access token " + token},
                               {"type", "OAuthException"},
                               {"code", 190},
                               {"fbtrace_id", "AbC1"}}}}
                            .dump()),
       {token},
       "Facebook refused the sign-in (Malformed access token [redacted]). Reconnect the channel."},
      {"telegram",
       {{"chat", "@qelnews"}, {"token", "123:tele-SEKRIT-token"}},
       "POST /bot/sendMessage",
       Reply::json(
           404,
           R"({"ok":false,"error_code":404,"description":"Not Found: POST /bot123:tele-SEKRIT-token/sendMessage"})"),
       {"tele-SEKRIT-token"},
       "Telegram refused it: Not Found: POST /bot[redacted]/sendMessage (404 Not Found)."},
      {"discord",
       {{"webhook", "https://discord.com/api/webhooks/223704706495545344/hook-SEKRIT_1"}},
       "POST /api/webhooks",
       Reply::json(
           400, R"({"message":"Invalid Webhook Token /api/webhooks/223704706495545344/hook-SEKRIT_1","code":50027})"),
       {"hook-SEKRIT_1"},
       "Discord refused it: Invalid Webhook Token /api/webhooks/223704706495545344/[redacted] (400 Bad Request)."},
      {"bluesky",
       {{"identifier", "ana.bsky.social"}, {"appPassword", "app-SEKRIT-pass"}},
       "POST /xrpc/com.atproto.server.createSession",
       Reply::json(401, R"({"error":401,"echo":{"identifier":"ana.bsky.social","password":"app-SEKRIT-pass"}})"),
       {"app-SEKRIT-pass"},
       R"x(Bluesky refused the app password ({"error":401,"echo":{"identifier":"ana.bsky.social","password":"[redacted]"}}). Reconnect the channel.)x"},
      // A sign-in that is due: its renewal is refused.
      {"x",
       {{"clientId", "app"},
        {"token", "x-old-SEKRIT"},
        {"refreshToken", "x-refresh-SEKRIT"},
        {"expiresAt", "2020-01-01T00:00:00+00:00"}},
       "POST /2/oauth2/token",
       Reply::json(400, R"({"error":"invalid_request","error_description":"Invalid refresh token x-refresh-SEKRIT"})"),
       {"x-refresh-SEKRIT"},
       "X refused it: Invalid refresh token [redacted] (400 Bad Request). Reconnect the channel."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    std::string channel;
    if (c.network == std::string("x")) {
      // X signs in through the browser: its sign-in is put in place as that would keep it.
      auto xs = store::save_social_channel(state_->control(), "x", "Qel", "qel", "2244994945");
      ASSERT_TRUE(xs);
      ASSERT_TRUE(state_->secrets()->save("social:" + xs->id, c.fields));
      channel = xs->id;
    } else {
      channel = connect(c.network, c.fields)["id"];
    }
    fake.queue(c.route, c.reply);
    auto p = scheduled({channel}, "Hello");
    std::string id = p["id"];
    pass();

    auto after = post(id);
    EXPECT_EQ(after["status"], "failed") << after.dump();
    EXPECT_EQ(after["channels"][0]["error"], c.error);
    std::string shown = call("GET", "/v1/social/posts/" + id).body + "\n" +
                        call("GET", "/v1/social/posts/" + id + "/events").body + "\n" +
                        call("GET", "/v1/social/posts?list=attention").body;
    std::string rows = state_->control().with([&](sqlite::Connection& db) {
      std::string out;
      for (const char* q : {"SELECT coalesce(error,'') FROM social_post_channels WHERE post_id = ?1",
                            "SELECT detail FROM social_post_events WHERE post_id = ?1",
                            "SELECT coalesce(error,'') FROM social_posts WHERE id = ?1"}) {
        auto st = db.prepare(q);
        if (!st || !st->bind(1, std::string_view(id))) continue;
        while (*st->step()) out += st->column_text(0).value_or("") + "\n";
      }
      return out;
    });
    EXPECT_NE(shown.find("[redacted]"), std::string::npos) << shown;
    EXPECT_NE(rows.find("[redacted]"), std::string::npos) << rows;
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
      EXPECT_EQ(rows.find(secret), std::string::npos) << secret << " in " << rows;
    }
  }
}

}  // namespace

namespace {

TEST_F(SocialSending, TheProgressRecordDecidesWhatAnotherTryDoes) {
  auto m = mastodon();
  auto p = scheduled({m}, "New text", "New comment");
  std::string id = p["id"];
  auto& db = state_->control();
  const Json out{{"uri", "110900"}, {"cid", ""}, {"url", "https://mastodon.example/@ana/110900"}};
  const Json now_sent{{"text", "New text"}, {"images", Json::array()}};
  struct Case {
    const char* what;
    Json record;
    tarvo_engine::social::SendError::Kind kind;
    std::string message;
  } cases[] = {
      {"edited after it went out",
       Json{{"key", "k"}, {"sent", {{"text", "Old text"}, {"images", Json::array()}}}, {"post", out}},
       tarvo_engine::social::SendError::Refused,
       "An earlier version of this post is already on Mastodon, so qel did not post the edited one. To post the new "
       "version, delete that one and duplicate this post."},
      {"comment edited after it went out",
       Json{{"key", "k"},
            {"sent", now_sent},
            {"post", out},
            {"commentSent", "Old comment"},
            {"comment", {{"uri", "c"}}}},
       tarvo_engine::social::SendError::Refused,
       "The post is on Mastodon with an earlier first comment, so qel did not call the edited one published. Edit the "
       "comment there, or put it back here."},
      {"comment without an answer", Json{{"key", "k"}, {"sent", now_sent}, {"post", out}, {"commentSending", true}},
       tarvo_engine::social::SendError::Unsure,
       "The post is on Mastodon. Its first comment may be too: check before Retry, which posts the comment again."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::save_social_steps(db, id, m, c.record));
    auto post = store::social_post(db, id);
    std::optional<tarvo_engine::social::bluesky::Session> none;
    auto r = publish::send_channel(*state_, *post, post->channels[0], none);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
  EXPECT_EQ(fake.count("POST /api/v1/statuses"), 0u);

  // Out with its comment: another try sends nothing and answers the post.
  ASSERT_TRUE(store::save_social_steps(db, id, m,
                                       Json{{"key", "k"},
                                            {"sent", now_sent},
                                            {"post", out},
                                            {"commentSent", "New comment"},
                                            {"comment", {{"uri", "c"}}}}));
  auto post = store::social_post(db, id);
  std::optional<tarvo_engine::social::bluesky::Session> none;
  auto done = publish::send_channel(*state_, *post, post->channels[0], none);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->network_post_id, "110900");
  // A comment removed here after it went out.
  ASSERT_TRUE(db.with([&](sqlite::Connection& c) { return c.exec("UPDATE social_posts SET first_comment = ''"); }));
  post = store::social_post(db, id);
  auto removed = publish::send_channel(*state_, *post, post->channels[0], none);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message,
            "An earlier try already posted this post's first comment on Mastodon, or may have. Delete it there and "
            "duplicate this post, or put the comment back.");
  // A record that is not JSON: the post may be out.
  ASSERT_TRUE(
      db.with([&](sqlite::Connection& c) { return c.exec("UPDATE social_post_channels SET steps = 'not json'"); }));
  post = store::social_post(db, id);
  auto unreadable = publish::send_channel(*state_, *post, post->channels[0], none);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, tarvo_engine::social::SendError::Unsure);
  EXPECT_EQ(fake.count("POST /api/v1/statuses"), 0u);
}

TEST_F(SocialSending, BlueskyKeepsItsUploadsUntilItRefusesTheCreate) {
  auto b = bluesky();
  auto p = scheduled({b}, "Two images", "", true);
  std::string id = p["id"];
  ASSERT_EQ(call("POST", "/v1/social/posts/" + id + "/unschedule", "{}").status, 200u);
  auto second = call("POST", "/v1/social/posts/" + id + "/media?name=dog.png&width=4&height=3", kPng, "image/png");
  ASSERT_EQ(second.status, 201u) << second.body;
  fake.queue("POST /xrpc/com.atproto.repo.uploadBlob", Reply::json(200, R"({"blob":{"$type":"blob","size":1}})"));
  fake.queue("POST /xrpc/com.atproto.repo.uploadBlob", Reply::json(503, "{}"));
  auto& db = state_->control();
  std::optional<tarvo_engine::social::bluesky::Session> session;
  auto post = store::social_post(db, id);
  auto first = publish::send_channel(*state_, *post, post->channels[0], session);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, tarvo_engine::social::SendError::Problem);
  // The retry uploads only the second image; a refused create forgets both.
  fake.queue("POST /xrpc/com.atproto.repo.createRecord",
             Reply::json(400, R"({"error":"InvalidRequest","message":"bad"})"));
  post = store::social_post(db, id);
  auto refused = publish::send_channel(*state_, *post, post->channels[0], session);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Bluesky refused the post: bad");
  EXPECT_EQ(fake.count("POST /xrpc/com.atproto.repo.uploadBlob"), 3u);
  // One sign-in to connect, one for both tries.
  EXPECT_EQ(fake.count("POST /xrpc/com.atproto.server.createSession"), 2u);
  EXPECT_EQ(store::social_post(db, id)->channels[0].steps.get()["blobs"], Json::object());
}

// An upload answer nested past any answer's depth names no blob: the post
// fails with Bluesky's sentence and the engine goes on.
TEST_F(SocialSending, ABlueskyUploadAnswerNestedTooDeepNamesNoImage) {
  auto b = bluesky();
  fake.queue("POST /xrpc/com.atproto.repo.uploadBlob",
             Reply::json(200, R"({"blob":)" + std::string(200000, '[') + std::string(200000, ']') + "}"));
  auto p = scheduled({b}, "A cat", "", true);
  pass();
  auto failed = post(p["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["channels"][0]["error"], "Bluesky did not return the uploaded image.");
  EXPECT_EQ(fake.count("POST /xrpc/com.atproto.repo.createRecord"), 0u);
}

// A refusal whose body is not Bluesky's JSON, in bytes that are not UTF-8
// (a proxy's Latin-1 page), fails the post with its words and keeps the
// publisher going.
TEST_F(SocialSending, ARefusalInOtherBytesFailsThePostWithItsWords) {
  auto b = bluesky();
  fake.queue("POST /xrpc/com.atproto.repo.createRecord", Reply::json(400,
                                                                     "\xE9"
                                                                     "chec: trop long"));
  auto p = scheduled({b}, "Hello");
  pass();
  auto failed = post(p["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["channels"][0]["error"],
            "Bluesky refused the post: \uFFFD"
            "chec: trop long");
  EXPECT_EQ(events(p["id"]).back()["kind"], "failed");
}

}  // namespace
