// The social routes on a served engine: the switch that turns them on, the
// networks, a post made, changed and scheduled with its previews, images
// kept beside the post, and bad inputs refused with their sentence and
// nothing stored.
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/social_store.hpp"
#include "served_fixture.hpp"
#include "support/file_size_cap.hpp"
#include "support/refused_writes.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace store = tarvo_engine::control::social;

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of the image";

class SocialRoutes : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    start({.settings = {{"social_enabled", "on"}}});
    serve();
  }
  rt::http::Response send(std::string_view method, const std::string& target, const std::string& body,
                          std::vector<rt::http::Header> headers = {}, bool json_body = true) {
    if (json_body && !body.empty()) headers.push_back({"Content-Type", "application/json"});
    auto r = rt::http::request_unix(served->socket(), method, target, body, headers);
    EXPECT_TRUE(r) << target;
    return r ? *r : rt::http::Response{.status = 0};
  }
  static Json json(const rt::http::Response& r) { return Json::parse(r.body, nullptr, false); }
  static std::string error(const rt::http::Response& r) {
    auto j = json(r);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }
  std::string channel(const std::string& network, const std::string& name) {
    auto c = store::save_social_channel(state_->control(), network, name, "@" + name, name);
    EXPECT_TRUE(c);
    return c ? c->id : "";
  }
  Json made(const Json& body) {
    auto r = send("POST", "/v1/social/posts", body.dump());
    EXPECT_EQ(r.status, 201u) << r.body;
    return json(r);
  }
  std::string in(std::chrono::seconds from_now) {
    return tarvo_engine::control::timestamp(state_->control().now() + from_now);
  }
  // Rows of the social tables, to show that a refusal stored nothing.
  std::string stored() {
    std::string out;
    for (const char* table : {"social_posts", "social_post_channels", "social_post_media", "social_post_events"}) {
      auto n = state_->control().with([&](sqlite::Connection& c) -> std::int64_t {
        auto st = c.prepare(std::string("SELECT count(*) FROM ") + table);
        if (!st || !*st->step()) return -1;
        return st->column_int64(0).value_or(-1);
      });
      out += std::to_string(n) + " ";
    }
    return out;
  }
};

TEST_F(SocialRoutes, APostIsMadeChangedAndScheduledWithItsPreview) {
  auto networks = json(send("GET", "/v1/social/networks", ""));
  ASSERT_EQ(networks["data"].size(), 8u);
  EXPECT_EQ(networks["data"][7]["id"], "x");

  auto empty = made(Json::object());
  EXPECT_EQ(empty["revision"], 1);
  EXPECT_EQ(empty["createdBy"], "user");
  EXPECT_EQ(empty["problems"], Json::array({"Choose a channel."}));
  EXPECT_FALSE(empty.contains("scheduledAt"));

  auto ch = channel("mastodon", "Ana");
  // The same problem of two channels in a row is shown once.
  auto blank = made({{"channels", {{{"channelId", ch}}, {{"channelId", channel("discord", "Dee")}}}}});
  EXPECT_EQ(blank["problems"], Json::array({"Write something or add an image."}));
  EXPECT_EQ(blank["previews"][1]["problems"], Json::array({"Write something or add an image."}));
  auto post = made({{"text", "Read https://A.example?x=1"}, {"channels", {{{"channelId", ch}}}}});
  EXPECT_EQ(post["revision"], 2);
  EXPECT_EQ(post["previews"][0]["text"],
            "Read https://a.example/?x=1&utm_source=mastodon&utm_medium=social&utm_campaign=qel");
  EXPECT_EQ(post["previews"][0]["length"], 28);
  std::string id = post["id"];

  auto same = send("PATCH", "/v1/social/posts/" + id, Json{{"text", "Read https://A.example?x=1"}}.dump());
  EXPECT_EQ(json(same)["revision"], 2);
  auto changed = send("PATCH", "/v1/social/posts/" + id, Json{{"expectedRevision", 2}, {"text", "Hello"}}.dump());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(json(changed)["revision"], 3);
  auto stale = send("PATCH", "/v1/social/posts/" + id, Json{{"expectedRevision", 2}, {"text", "x"}}.dump());
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(error(stale), "This post changed since it was opened. Open it again to see the change.");

  auto scheduled = send("POST", "/v1/social/posts/" + id + "/schedule",
                        Json{{"at", in(std::chrono::seconds(-30))}, {"expectedRevision", 3}}.dump());
  ASSERT_EQ(scheduled.status, 200u) << scheduled.body;
  EXPECT_EQ(json(scheduled)["status"], "scheduled");
  auto agent = send("PATCH", "/v1/social/posts/" + id, Json{{"text", "x"}}.dump(), {{"x-qel-actor", "agent:Writer"}});
  EXPECT_EQ(agent.status, 409u);
  EXPECT_EQ(error(agent),
            "An agent can change drafts only; this post is scheduled. The user can move it back to drafts in qel.");

  auto history = json(send("GET", "/v1/social/posts/" + id + "/events", ""));
  std::vector<std::string> kinds;
  for (const auto& e : history["data"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"created", "edited", "scheduled"}));
  auto listed = json(send("GET", "/v1/social/posts?list=scheduled", ""));
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["id"], id);
  auto sidebar = json(send("GET", "/v1/social/sidebar", ""));
  EXPECT_EQ(sidebar["counts"].dump(), R"({"drafts":2,"scheduled":1,"published":0,"attention":0})");
  EXPECT_EQ(sidebar["channels"][0]["id"], ch);

  auto canceled = send("POST", "/v1/social/posts/" + id + "/cancel", "{}");
  EXPECT_EQ(json(canceled)["status"], "canceled");
  EXPECT_EQ(send("DELETE", "/v1/social/posts/" + id, "").status, 204u);
  EXPECT_EQ(error(send("GET", "/v1/social/posts/" + id, "")), "No post " + id + ".");
}

// A change is one object: a list of its values is refused as it is read,
// and the post stays as it was; a key it does not name is passed over.
TEST_F(SocialRoutes, AChangeIsAnObjectNeverAListOfValues) {
  auto post = made({{"text", "Hello"}});
  const std::string at = "/v1/social/posts/" + post["id"].get<std::string>();
  for (const char* body : {R"([1, "Bye"])", R"([null, "Bye", null, null, null, null])"}) {
    auto r = send("PATCH", at, body);
    EXPECT_EQ(r.status, 422u) << body << ": " << r.body;
    EXPECT_EQ(r.body,
              "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct "
              "PostChange at line 1 column 0")
        << body;
  }
  auto kept = json(send("GET", at, ""));
  EXPECT_EQ(kept["text"], "Hello");
  EXPECT_EQ(kept["revision"], post["revision"]);
  auto skipped = send("PATCH", at, R"({"text": "Bye", "mood": {"x": [1]}})");
  ASSERT_EQ(skipped.status, 200u) << skipped.body;
  EXPECT_EQ(json(skipped)["text"], "Bye");
}

TEST_F(SocialRoutes, ImagesAreKeptBesideThePost) {
  auto post = made(Json::object());
  std::string id = post["id"];
  auto added = send("POST", "/v1/social/posts/" + id + "/media?name=a%2Fb.png&width=10&height=20", kPng, {}, false);
  ASSERT_EQ(added.status, 201u) << added.body;
  auto media = json(added)["media"][0];
  EXPECT_EQ(media["fileName"], "ab.png");
  EXPECT_EQ(media["contentType"], "image/png");
  EXPECT_EQ(media["bytes"], kPng.size());
  std::string media_id = media["id"];
  auto image = send("GET", "/v1/social/posts/" + id + "/media/" + media_id, "");
  EXPECT_EQ(image.body, kPng);
  EXPECT_EQ(header(image, "content-type"), "image/png");
  EXPECT_EQ(header(image, "x-content-type-options"), "nosniff");

  auto described = send("PATCH", "/v1/social/posts/" + id + "/media/" + media_id, Json{{"alt", "A cat"}}.dump());
  EXPECT_EQ(json(described)["media"][0]["alt"], "A cat");
  auto copy = send("POST", "/v1/social/posts/" + id + "/duplicate", "");
  ASSERT_EQ(copy.status, 201u) << copy.body;
  auto copied = json(copy);
  std::string copy_media = copied["media"][0]["id"];
  EXPECT_NE(copy_media, media_id);
  EXPECT_EQ(send("GET", "/v1/social/posts/" + copied["id"].get<std::string>() + "/media/" + copy_media, "").body, kPng);

  // A copy whose image file is gone leaves nothing behind.
  std::filesystem::remove(folder() / "social" / id / media_id);
  const std::string before = stored();
  auto broken = send("POST", "/v1/social/posts/" + id + "/duplicate", "");
  EXPECT_EQ(broken.status, 500u);
  EXPECT_NE(error(broken).find("could not copy the images: "), std::string::npos) << broken.body;
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder() / "social"), {}), 2);

  auto removed = send("DELETE", "/v1/social/posts/" + id + "/media/" + media_id, "");
  EXPECT_TRUE(json(removed)["media"].empty());
  EXPECT_EQ(send("DELETE", "/v1/social/posts/" + id, "").status, 204u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "social" / id));
}

// An image the disk refuses leaves neither its row nor any part written,
// where the part stayed in the post's folder, the disk's room with it: a
// full disk answers 503 with the engine's sentence, where it answered 500
// with only an input/output error, and an image the disk takes only part of
// answers 500 with the write that failed.
TEST_F(SocialRoutes, AnImageTheDiskRefusesLeavesNothing) {
  std::string id = made(Json::object())["id"];
  const std::string large = kPng + std::string(7 << 20, 'x');
  const auto upload = [&] {
    return send("POST", "/v1/social/posts/" + id + "/media?name=big.png&width=10&height=20", large, {}, false);
  };
  struct Case {
    const char* name;
    std::function<rt::http::Response()> refused;
    unsigned status;
    std::string error;
  } cases[] = {
      {"full disk",
       [&] {
         test::RefusedWrites full(ENOSPC);
         return upload();
       },
       503u, "The disk is full. Free up space on this computer and try again."},
      {"part written",
       [&] {
         test::FileSizeCap cap(6 << 20);
         return upload();
       },
       500u, "could not keep the image: "},
  };
  const auto post_folder = folder() / "social" / id;
  for (const auto& c : cases) {
    auto refused = c.refused();
    EXPECT_EQ(refused.status, c.status) << c.name << ": " << refused.body;
    EXPECT_TRUE(error(refused).starts_with(c.error)) << c.name << ": " << refused.body;
    std::size_t files = 0;
    if (std::filesystem::exists(post_folder))
      files = std::distance(std::filesystem::directory_iterator(post_folder), {});
    EXPECT_EQ(files, 0u) << c.name << ": no part of the image is left";
    EXPECT_TRUE(json(send("GET", "/v1/social/posts/" + id, ""))["media"].empty()) << c.name;
  }
  // With room again the same image is kept whole.
  auto added = upload();
  ASSERT_EQ(added.status, 201u) << added.body;
  std::string media_id = json(added)["media"][0]["id"];
  EXPECT_EQ(send("GET", "/v1/social/posts/" + id + "/media/" + media_id, "").body, large);
}

TEST_F(SocialRoutes, BadInputsAreRefusedAndStoreNothing) {
  auto x = channel("x", "Xa");
  auto busy = channel("mastodon", "Busy");
  auto draft = made(Json::object());
  std::string draft_id = draft["id"];
  auto planned = made({{"text", "ok"}, {"channels", {{{"channelId", busy}}}}});
  std::string planned_id = planned["id"];
  auto second = made({{"text", "ok"}, {"channels", {{{"channelId", busy}}}}});
  for (const auto& id : {planned_id, second["id"].get<std::string>()}) {
    ASSERT_EQ(send("POST", "/v1/social/posts/" + id + "/post-now", "{}").status, 200u);
  }
  auto long_x = made({{"text", std::string(281, 'a')}, {"channels", {{{"channelId", x}}}}});
  std::string long_id = long_x["id"];
  const std::string before = stored();

  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string sentence;
    bool json_body = true;
  };
  const std::string big(8'388'609, 'x');
  const std::vector<Case> cases = {
      {"GET", "/v1/social/posts?list=Drafts", "", 400,
       "Drafts is not a list: drafts, scheduled, published or attention."},
      {"GET", "/v1/social/posts", "", 400,
       "Ask for ?from=\u2026&to=\u2026 or ?list=drafts|scheduled|published|attention."},
      {"GET", "/v1/social/posts?from=2026-11-01T00:00:00Z&to=2026-11-01T00:00:00Z", "", 400,
       "Ask for at most 62 days at a time."},
      {"GET", "/v1/social/posts?from=2026-11-01T00:00:00Z&to=2027-01-02T00:00:01Z", "", 400,
       "Ask for at most 62 days at a time."},
      {"GET", "/v1/social/posts?from=2026-11-01&to=2026-11-02T00:00:00Z", "", 400,
       "2026-11-01 is not a time such as 2026-11-30T08:00:00Z."},
      {"POST", "/v1/social/posts", R"({"channels":[{"channelId":"nope"}]})", 400, "No channel nope."},
      {"POST", "/v1/social/posts/" + long_id + "/schedule", Json{{"at", in(std::chrono::seconds(-61))}}.dump(), 400,
       "Pick a time from now on."},
      {"POST", "/v1/social/posts/" + draft_id + "/schedule", Json{{"at", in(std::chrono::hours(1))}}.dump(), 422,
       "Choose a channel."},
      {"POST", "/v1/social/posts/" + long_id + "/post-now", "{}", 422, "Xa takes 280 characters; this is 281."},
      {"POST", "/v1/social/posts/" + draft_id + "/unschedule", "{}", 409, "A draft post can't be unscheduled."},
      {"DELETE", "/v1/social/posts/" + planned_id, "", 409, "A scheduled post can't be deleted. Cancel it first."},
      {"POST", "/v1/social/posts/" + draft_id + "/media?name=a&width=1&height=1", "\xFF\xD8", 400,
       "Add a JPEG or PNG image.", false},
      {"POST", "/v1/social/posts/" + draft_id + "/media?name=a&width=0&height=1", kPng, 400,
       "The image's width and height are needed.", false},
      {"POST", "/v1/social/posts/" + draft_id + "/media?name=a&width=1&height=1", big, 413,
       "An image can be 8 MB at most.", false},
      {"DELETE", "/v1/social/channels/" + busy, "", 409,
       "2 scheduled post(s) go to this channel. Remove the channel from them or cancel them first."},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.body, {}, c.json_body);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(error(r), c.sentence) << c.target;
  }
  EXPECT_EQ(stored(), before);
  auto window = send("GET", "/v1/social/posts?from=2026-11-01T00:00:00Z&to=2027-01-02T00:00:00Z", "");
  EXPECT_EQ(window.status, 200u) << window.body;
}

// A network's form is an object of texts: a field that is not a text, or a
// form that is no object, is refused as the body is read, on both routes.
TEST_F(SocialRoutes, AChannelsFormIsAnObjectOfTexts) {
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* target;
    const char* body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"/v1/social/channels", R"({"network":"bluesky","fields":{"identifier":5}})", 422,
       prefix + "fields.identifier: invalid type: integer `5`, expected a string at line 1 column 45"},
      {"/v1/social/channels", R"({"network":"discord","fields":["https://discord.test/x"]})", 422,
       prefix + "fields: invalid type: sequence, expected a map at line 1 column 30"},
      {"/v1/social/sign-ins", R"({"network":"x","fields":{"clientId":null}})", 422,
       prefix + "fields.clientId: invalid type: null, expected a string at line 1 column 40"},
      {"/v1/social/channels", R"({"network":"x","fields":{"clientId":"abc"}})", 400,
       R"({"error":"X signs in with a browser."})"},
      {"/v1/social/sign-ins", R"({"network":"discord","fields":{"webhook":"https://discord.test/x"}})", 400,
       R"({"error":"Discord doesn't sign in with a browser."})"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(json(send("GET", "/v1/social/channels", ""))["data"], Json::array());
}

TEST_F(SocialRoutes, EveryRouteWaitsForTheSwitch) {
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "social_enabled", "On"));
  for (const char* target : {"/v1/social/networks", "/v1/social/posts?list=Drafts", "/v1/social/channels"}) {
    auto r = send("GET", target, "");
    EXPECT_EQ(r.status, 403u) << target;
    EXPECT_EQ(error(r), "Social posting is off. Turn it on in Settings \u25b8 Social.");
  }
  EXPECT_EQ(send("POST", "/v1/social/posts", "{}").status, 403u);
  EXPECT_EQ(stored(), "0 0 0 0 ");
}

}  // namespace
