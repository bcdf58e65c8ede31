// Own-key turns through the turn route against fakes of the providers:
// which failures of a request are sent again, and after what wait, and how
// a failed request's status is named.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fakes.hpp"

namespace test::chat_fakes {
namespace {

using namespace std::chrono_literals;

class ByokTurns : public ChatServed {
 protected:
  void SetUp() override {
    ChatServed::SetUp();
    start_served();
  }
  rt::http::Response turn(const std::string& provider) {
    return call(
        "POST", "/v1/chat/byok/turn",
        Json{{"provider", provider}, {"messages", Json::array({{{"role", "user"}, {"content", "go"}}})}}.dump());
  }
};

// A request the provider's side closed before answering is sent again, as
// a refused connection is; one whose answer had begun is not, and neither is
// the last attempt. A Retry-After that is a date leaves the usual backoff.
TEST_F(ByokTurns, ARequestClosedUnansweredIsSentAgain) {
  struct Case {
    const char* name;
    std::vector<test_support::Reply> replies;
    std::size_t calls;
    std::vector<std::chrono::milliseconds> waits;
    unsigned status;
    std::string text;  // the answer, or the start of the error
  };
  // Every answer closes its connection, so no request goes out on a reused
  // one, which libcurl itself sends again once when it closes unanswered.
  auto closing = [](test_support::Reply r) {
    r.headers.push_back({"Connection", "close"});
    return r;
  };
  auto with = [&](int status, const char* retry_after) {
    auto r = closing(anthropic_error(status, "rate_limit_error", "Slow down."));
    r.headers.push_back({"Retry-After", retry_after});
    return r;
  };
  const auto done = closing(anthropic_text("Done."));
  const test_support::Reply hang_up{.hang_up = true};
  const std::vector<Case> cases{
      {"closed once", {hang_up, done}, 2, {500ms}, 200, "Done."},
      {"closed on every attempt",
       {hang_up, hang_up, hang_up, hang_up, done},
       4,
       {500ms, 1000ms, 2000ms},
       502,
       "calling Anthropic Messages API: "},
      {"an answer cut short",
       {closing(test_support::Reply::cut(503, R"({"type":"error")")), done},
       1,
       {},
       502,
       "reading response (calling Anthropic Messages API): "},
      {"a date as Retry-After", {with(429, "Wed, 21 Oct 2015 07:28:00 GMT"), done}, 2, {500ms}, 200, "Done."},
      {"seconds as Retry-After", {with(503, "3"), done}, 2, {3000ms}, 200, "Done."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_waits();
    std::mutex mutex;
    std::size_t next = 0;
    fake.script([&](const test_support::Call&) {
      std::lock_guard lock(mutex);
      return next < c.replies.size() ? c.replies[next++] : closing(anthropic_text("one too many"));
    });
    const auto before = fake.call_count();
    auto r = turn("anthropic");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(fake.call_count() - before, c.calls);
    EXPECT_EQ(waits(), c.waits);
    if (c.status == 200) {
      EXPECT_EQ(body(r)["answer"], c.text);
    } else {
      EXPECT_TRUE(body(r).value("error", "").starts_with(c.text)) << r.body;
    }
  }
}

// A status without a standard reason phrase (a proxy's 520, say) shows
// after its number that it has none, as the turn's error names every status
// by its number and phrase.
TEST_F(ByokTurns, AStatusWithoutAPhraseSaysSo) {
  struct Case {
    const char* provider;
    test_support::Reply reply;
    std::string error;
  } cases[] = {
      {"anthropic", anthropic_error(520, "api_error", "Web server is down."),
       "Anthropic (520 <unknown status code>): Web server is down."},
      {"openai", test_support::Reply::json(599, "{}"), "OpenAI (599 <unknown status code>): Provider request failed"},
      {"openrouter", test_support::Reply::json(599, "{}"),
       "OpenRouter (599 <unknown status code>): Provider request failed"},
  };
  for (const auto& c : cases) {
    fake.then(c.reply);
    auto r = turn(c.provider);
    EXPECT_EQ(r.status, 502u) << r.body;
    EXPECT_EQ(body(r)["error"], c.error);
  }
}

}  // namespace
}  // namespace test::chat_fakes
