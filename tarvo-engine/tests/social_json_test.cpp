// The JSON forms of social records: absent values left out, and the post
// change bodies with their three-state planned time and their refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/control/social_records.hpp"

namespace tarvo_engine::control::social {
namespace {

using Json = nlohmann::ordered_json;

TEST(SocialJson, RecordsLeaveOutWhatIsAbsent) {
  SocialPost p;
  p.id = "p1";
  p.status = "draft";
  p.created_by = "user";
  p.created_at = p.updated_at = "2026-11-30T08:00:00Z";
  p.channels.push_back({.channel_id = "c1", .network = "x", .name = "X", .handle = "@x", .status = "pending"});
  p.media.push_back({"m1", 0, "a.png", "image/png", 1, 2, 3, ""});
  EXPECT_EQ(to_json(p).dump(),
            R"({"id":"p1","status":"draft","text":"","firstComment":"","utm":{"enabled":true},"createdBy":"user",)"
            R"("revision":1,"createdAt":"2026-11-30T08:00:00Z","updatedAt":"2026-11-30T08:00:00Z","channels":)"
            R"([{"channelId":"c1","network":"x","name":"X","handle":"@x","status":"pending"}],"media":)"
            R"([{"id":"m1","position":0,"fileName":"a.png","contentType":"image/png","width":1,"height":2,"bytes":3,)"
            R"("alt":""}]})");
  SocialChannel c{"c1", "bluesky", "Ana", "@ana", "did:1", std::nullopt, "t1", "t2"};
  EXPECT_EQ(to_json(c).dump(),
            R"({"id":"c1","network":"bluesky","name":"Ana","handle":"@ana","accountId":"did:1","createdAt":"t1",)"
            R"("updatedAt":"t2"})");
}

TEST(SocialJson, ChangesReadTheirKeysAndRefuseWhatDoesNotFit) {
  auto empty = decode::from_json<PostInput>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->text || empty->utm || empty->channels || empty->scheduled_at);
  auto cleared = decode::from_json<PostInput>(R"({"scheduledAt":null,"text":null})");
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(cleared->scheduled_at.has_value());  // given: null clears the planned time
  EXPECT_FALSE(cleared->scheduled_at->has_value());
  EXPECT_FALSE(cleared->text);
  auto change = decode::from_json<PostChange>(
      R"({"expectedRevision":4,"utm":[true,null,null,"fall"],"channels":[{"channelId":"c1","network":"x"}]})");
  ASSERT_TRUE(change) << change.error().detail();
  EXPECT_EQ(change->expected_revision, 4);
  EXPECT_EQ(change->utm, (Utm{true, std::nullopt, std::nullopt, "fall"}));
  EXPECT_EQ(change->channels->front(), (ChannelEdit{"c1", std::nullopt, std::nullopt}));

  struct Case {
    std::string body;
    std::string says;
  };
  const std::vector<Case> refused = {
      {R"({"utm":{"source":"x"}})", "missing field `enabled`"},
      {R"({"channels":[{"text":"t"}]})", "missing field `channelId`"},
      {R"({"text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"utm":[true]})", "invalid length 1, expected struct Utm with 4 elements"},
      {R"({"channels":"c1"})", "invalid type: string \"c1\", expected a sequence"},
  };
  for (const auto& c : refused) {
    auto r = decode::from_json<PostInput>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().detail().find(c.says), std::string::npos) << r.error().detail();
  }
}

}  // namespace
}  // namespace tarvo_engine::control::social
