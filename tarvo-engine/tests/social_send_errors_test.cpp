// What a network's answer or its silence means for a post: the five kinds
// of errors, Bluesky's own answers, the Keychain's, and Bluesky record keys.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/secrets/secret_store.hpp"
#include "engine/social/send_errors.hpp"

namespace tarvo_engine::social {
namespace {

TEST(SocialSendErrors, AnswersAreReadIntoFiveKinds) {
  const std::string unsure =
      "Mastodon did not answer, so this post may already be out. Check Mastodon first: Retry posts it again.";
  struct Case {
    unsigned status;
    std::string body;
    bool creates;
    std::optional<SendError> error;
  };
  const std::vector<Case> cases = {
      {200, "", true, std::nullopt},
      {204, "not json", false, std::nullopt},
      {503, "", true, SendError{SendError::Unsure, unsure}},
      {302, "", true, SendError{SendError::Unsure, unsure}},
      {503, "", false, SendError{SendError::Problem, "Mastodon had a problem (503 Service Unavailable)."}},
      {401, R"({"error":"The access token is invalid"})", true,
       SendError{SendError::SignIn, "Mastodon refused the sign-in (The access token is invalid)."}},
      {400, R"({"error":{"message":"Session expired","code":190}})", true,
       SendError{SendError::SignIn, "Mastodon refused the sign-in (Session expired)."}},
      {429, "", false, SendError{SendError::SlowDown, "Mastodon asked qel to slow down."}},
      {400, R"({"error":{"message":"Busy","code":613}})", true,
       SendError{SendError::SlowDown, "Mastodon asked qel to slow down."}},
      {422, R"({"errors":[{"message":"Text too long"}]})", true,
       SendError{SendError::Refused, "Mastodon refused it: Text too long (422 Unprocessable Entity)."}},
      {403, R"({"detail":"Forbidden","description":"Bot was kicked"})", true,
       SendError{SendError::Refused, "Mastodon refused it: Bot was kicked (403 Forbidden)."}},
      {404, "<html>", false, SendError{SendError::Refused, "Mastodon refused it:  (404 Not Found)."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::answer_error("Mastodon", c.status, c.body, c.creates), c.error) << c.status << " " << c.body;
  }
  EXPECT_EQ(net::transport_error("X", "timed out", true, true).kind, SendError::Unsure);
  EXPECT_EQ(net::transport_error("X", "timed out", true, false),
            (SendError{SendError::Problem, "X could not be reached: timed out"}));
  EXPECT_EQ(net::transport_error("X", "reset", false, true).kind, SendError::Problem);
  EXPECT_EQ(net::unbuildable("X", "bad header"),
            (SendError{SendError::Refused, "qel could not make the request to X: bad header"}));
}

TEST(SocialSendErrors, BlueskyAndTheKeychainHaveTheirOwnWords) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<SendError> error;
  };
  const std::vector<Case> cases = {
      {200, "{}", std::nullopt},
      {400, R"({"error":"ExpiredToken","message":"Token has expired"})",
       SendError{SendError::SignIn, "Bluesky refused the app password (Token has expired)."}},
      {401, R"({"error":"AuthMissing"})",
       SendError{SendError::SignIn, "Bluesky refused the app password (AuthMissing)."}},
      {429, "", SendError{SendError::SlowDown, "Bluesky asked qel to slow down."}},
      {502, "", SendError{SendError::Problem, "Bluesky had a problem (502 Bad Gateway)."}},
      {400, R"({"error":"RecordNotFound","message":"Could not locate record"})",
       SendError{SendError::Refused, "RecordNotFound"}},
      {400, R"({"error":"InvalidRequest","message":"Record/text must not be longer than 300 graphemes"})",
       SendError{SendError::Refused, "Bluesky refused the post: Record/text must not be longer than 300 graphemes"}},
      {400, "Zu gro\xDF", SendError{SendError::Refused, "Bluesky refused the post: Zu gro\uFFFD"}},
      // An error name or message given twice is no XRPC error, whichever
      // came last; another key given twice is not one of its own.
      {400, R"({"error":"InvalidRequest","error":"RecordNotFound"})",
       SendError{SendError::Refused,
                 R"(Bluesky refused the post: {"error":"InvalidRequest","error":"RecordNotFound"})"}},
      {400, R"({"error":"ExpiredToken","message":"a","message":"b"})",
       SendError{SendError::Refused,
                 R"(Bluesky refused the post: {"error":"ExpiredToken","message":"a","message":"b"})"}},
      {400, R"({"error":"InvalidRequest","message":"Too long","at":1,"at":2})",
       SendError{SendError::Refused, "Bluesky refused the post: Too long"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bluesky::answer_error(c.status, c.body), c.error) << c.body;

  const SendError waiting{SendError::Problem, "qel is waiting for the Keychain to give it the channel's sign-in."};
  EXPECT_EQ(publish::keychain_error(secrets::keychain_waiting()), waiting);
  EXPECT_EQ(publish::keychain_error(secrets::status_error(-25308)), waiting);
  EXPECT_EQ(publish::keychain_error(secrets::status_error(-25320)), waiting);
  EXPECT_EQ(publish::keychain_error(secrets::not_stored()),
            (SendError{SendError::SignIn, "The channel's sign-in is not on this Mac."}));
}

TEST(SocialSendErrors, RecordKeysSortInTimeOrder) {
  using namespace std::chrono;
  EXPECT_EQ(bluesky::tid(system_clock::time_point{}, 0), std::string(13, '2'));
  EXPECT_EQ(bluesky::tid(system_clock::time_point{} - hours(1), 0), std::string(13, '2'));
  EXPECT_EQ(bluesky::tid_chars(31, 0, 2), "2z");
  EXPECT_EQ(bluesky::tid_chars(32, 0, 2), "32");
  auto at = sys_days{year{2026} / 11 / 30} + hours(8);
  auto first = bluesky::tid(at, 1023);
  auto later = bluesky::tid(at + microseconds(1), 0);
  EXPECT_EQ(first.size(), 13u);
  EXPECT_LT(first, later);
  EXPECT_NE(std::string_view("234567ab").find(first[0]), std::string_view::npos);
  EXPECT_EQ(bluesky::tid(at, 1024 + 5), bluesky::tid(at, 5));
}

}  // namespace
}  // namespace tarvo_engine::social
