#include <gtest/gtest.h>

#include "ingest/oauth/answers.hpp"

namespace {

using namespace tarvo_ingest::oauth;

TEST(OauthAnswerReading, RefreshAnswers) {
  struct Case {
    const char* body;
    bool readable;
    std::optional<std::string> access;
    std::optional<std::int64_t> expires_in;
  } cases[] = {
      {"{}", true, std::nullopt, std::nullopt},
      {R"({"expires_in":null})", true, std::nullopt, std::nullopt},
      {R"({"access_token":"a","expires_in":3600,"token_type":"bearer","scope":{"x":[1]}})", true, "a", 3600},
      {R"({"access_token":"","expires_in":-100})", true, "", -100},
      {R"({"access_token":"a","expires_in":9223372036854775807})", true, "a", INT64_MAX},
      {R"({"access_token":"a","expires_in":9223372036854775808})", false, {}, {}},
      {R"({"access_token":"a","expires_in":3600.0})", false, {}, {}},
      {R"({"access_token":"a","expires_in":3.6e3})", false, {}, {}},
      {R"({"access_token":"a","expires_in":"3600"})", false, {}, {}},
      {R"({"access_token":"a","access_token":"a"})", false, {}, {}},
      {R"({"access_token":5})", false, {}, {}},
      {R"({"access_token":"a"} {"access_token":"b"})", false, {}, {}},
      {R"({"access_token":"a"}x)", false, {}, {}},
      {" \t\r\n{\"access_token\":\"a\"} \r\n\t ", true, "a", std::nullopt},
      {R"(["a", null, "r", 60])", true, "a", 60},
      {R"(["a", null, "r", 60, 1])", false, {}, {}},
      {R"(["a"])", false, {}, {}},
      {"<html>busy</html>", false, {}, {}},
      {"", false, {}, {}},
      {R"({"access_token":"a")", false, {}, {}},
      {"\"a\"", false, {}, {}},
      {"{\"access_token\":\"\xff\"}", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto a = read_answer<RefreshTokenAnswer>(c.body);
    ASSERT_EQ(a.has_value(), c.readable) << c.body;
    if (!a) continue;
    EXPECT_EQ(a->access_token, c.access) << c.body;
    EXPECT_EQ(a->expires_in, c.expires_in) << c.body;
  }
  // A member the type does not know may repeat; the known ones may not.
  EXPECT_TRUE(read_answer<RefreshTokenAnswer>(R"({"x":1,"x":2,"nested":{"access_token":1,"access_token":2}})"));
  auto all = read_answer<RefreshTokenAnswer>(R"({"access_token":"a","id_token":"i","refresh_token":"r"})");
  EXPECT_EQ(all->id_token, "i");
  EXPECT_EQ(all->refresh_token, "r");
}

TEST(OauthAnswerReading, ClientTokenAndSignInAnswers) {
  EXPECT_FALSE(read_answer<ClientTokenAnswer>(R"({"access_token":"a"})"));
  EXPECT_FALSE(read_answer<ClientTokenAnswer>(R"({"access_token":"a","expires_in":null})"));
  auto extra = read_answer<ClientTokenAnswer>(R"({"access_token":"a","expires_in":0,"extra":true})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->expires_in, 0);

  auto kept = read_answer<SignInTokenAnswer>(R"({"access_token":"a"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->refresh_token, "");
  EXPECT_EQ(kept->token_secret, std::nullopt);
  EXPECT_FALSE(read_answer<SignInTokenAnswer>(R"({"refresh_token":"r"})"));
  EXPECT_FALSE(read_answer<SignInTokenAnswer>(R"({"access_token":"a","refresh_token":null})"));
  EXPECT_FALSE(read_answer<SignInTokenAnswer>(R"(["a","r",60])"));
  auto array = read_answer<SignInTokenAnswer>(R"(["a","r",60,"s"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->token_secret, "s");

  EXPECT_EQ(read_answer<SignAnswer>(R"({"authorization":"OAuth x"})")->authorization, "OAuth x");
  EXPECT_FALSE(read_answer<SignAnswer>(R"({"authorization":"a"} {"authorization":"b"})"));
}

TEST(OauthAnswerReading, ControlPlaneAnswers) {
  auto a = read_answer<ControlPlaneAnswer>(
      R"({"credentials":{"z":1,"access_token":"t"},"expires_at":"2024-01-01T02:00:00+02:00"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->credentials, R"({"z":1,"access_token":"t"})");
  EXPECT_EQ(rfc3339(*a->expires_at), "2024-01-01T00:00:00+00:00");
  auto trailing = read_answer<ControlPlaneAnswer>(R"([{"access_token":"t"}])");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->expires_at, std::nullopt);
  EXPECT_FALSE(read_answer<ControlPlaneAnswer>(R"({"credentials":"t"})"));
  EXPECT_FALSE(read_answer<ControlPlaneAnswer>(R"({"expires_at":"2024-01-01T00:00:00Z"})"));
  EXPECT_FALSE(read_answer<ControlPlaneAnswer>(R"({"credentials":{},"expires_at":"tomorrow"})"));
  // Nested past any token answer's depth: unreadable, where 128 levels read.
  auto nested = [](int levels) {
    return R"({"credentials":{"access_token":"t","x":)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') +
           "}}";
  };
  EXPECT_TRUE(read_answer<ControlPlaneAnswer>(nested(128)));
  EXPECT_FALSE(read_answer<ControlPlaneAnswer>(nested(129)));
  EXPECT_FALSE(read_answer<ControlPlaneAnswer>(nested(200000)));
}

TEST(OauthAnswerReading, RefusalsReadEmptyWhenUnreadable) {
  struct Case {
    const char* body;
    const char* error;
    const char* description;
  } cases[] = {
      {R"({"error":"invalid_grant","error_description":"Expired."})", "invalid_grant", "Expired."},
      {R"({"error":"invalid_grant"})", "invalid_grant", ""},
      {"[]", "", ""},
      {R"(["e"])", "e", ""},
      {"<html>Forbidden</html>", "", ""},
      {R"({"error":401})", "", ""},
      {R"({"error":null})", "", ""},
      {R"({"error":"a","error":"a"})", "", ""},
  };
  for (const auto& c : cases) {
    auto r = read_refusal<RefreshTokenRefusal>(c.body);
    EXPECT_EQ(r.error, c.error) << c.body;
    EXPECT_EQ(r.error_description, c.description) << c.body;
    auto cc = read_refusal<ClientTokenRefusal>(c.body);
    EXPECT_EQ(cc.error, c.error) << c.body;
  }
  auto s = read_refusal<SignInTokenRefusal>(R"({"error":"refused","message":"Sign in again."})");
  EXPECT_EQ(s.message, "Sign in again.");
}

}  // namespace
