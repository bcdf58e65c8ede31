// Own-key turns through the turn route against fakes of the providers:
// which failures of a request are sent again, and after what wait, how a
// failed request's status is named, and which answers are failures; and a
// turn stopped while one of its tool calls runs.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_fakes.hpp"
#include "engine/chat/byok.hpp"
#include "engine/mcp/web_fetch.hpp"
#include "ingest/http/address.hpp"
#include "ingest/http/transport.hpp"
#include "support/held_lookup.hpp"
#include "test_authority.hpp"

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

// A Chat Completions generation that failed midway fails the turn even
// when its choice carries no error of its own: the answer's error beside
// the choice, or a choice that finished on "error", marks what the message
// holds as half an answer, and a call in it does not run.
TEST_F(ByokTurns, AGenerationThatEndedInErrorFailsTheTurn) {
  const std::string half = R"("message":{"role":"assistant","content":"The first half of"})";
  const std::string cut_call =
      R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
      R"("function":{"name":"list_memories","arguments":"{}"}}]})";
  struct Case {
    const char* provider;
    std::string body;
    std::string error;
  } cases[] = {
      {"openrouter", R"({"choices":[{"index":0,)" + half + R"(,"finish_reason":"error"}]})",
       "OpenRouter could not finish the answer."},
      {"openrouter",
       R"({"choices":[{"index":0,)" + half +
           R"(,"finish_reason":"stop"}],"error":{"code":502,"message":"Upstream timed out"}})",
       "OpenRouter could not finish the answer (502): Upstream timed out"},
      {"openai", R"({"choices":[{"index":0,)" + cut_call + R"(,"finish_reason":"error"}]})",
       "OpenAI could not finish the answer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto before = fake.call_count();
    fake.then(test_support::Reply::json(200, c.body));
    auto r = turn(c.provider);
    EXPECT_EQ(r.status, 502u) << r.body;
    EXPECT_EQ(body(r)["error"], c.error);
    EXPECT_EQ(fake.call_count() - before, 1u);
  }
  // In a chat, the failure is the chat's error and no half answer or tool
  // row is written.
  fake.then(test_support::Reply::json(200, R"({"choices":[{"index":0,)" + cut_call + R"(,"finish_reason":"error"}]})"));
  auto made = call("POST", "/v1/chats", Json{{"engine", "openai"}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string chat = body(made).value("id", "");
  ASSERT_EQ(call("POST", "/v1/chats/" + chat + "/messages", Json{{"text", "hi"}}.dump()).status, 202u);
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "error");
  EXPECT_EQ(detail["error"], "OpenAI could not finish the answer.");
  ASSERT_EQ(detail["messages"].size(), 1u) << detail.dump();
  EXPECT_EQ(detail["messages"][0]["role"], "user");
}

// Stop during the wait before a request is sent again ends the turn there:
// nothing more is asked of the provider, and the chat rests "Stopped."
// without an error of the provider's.
TEST_F(ByokTurns, StopDuringABackoffEndsTheTurnThere) {
  hold_waits();
  fake.script([](const test_support::Call&) {
    return test_support::Reply::json(503, R"({"error":{"message":"Busy.","type":"server_error"}})");
  });
  auto made = call("POST", "/v1/chats", Json{{"engine", "openai"}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string chat = body(made).value("id", "");
  ASSERT_EQ(call("POST", "/v1/chats/" + chat + "/messages", Json{{"text", "hi"}}.dump()).status, 202u);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (waits().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(waits(), std::vector<std::chrono::milliseconds>{500ms});
  ASSERT_EQ(call("POST", "/v1/chats/" + chat + "/stop").status, 200u);
  auto detail = rested(chat);
  EXPECT_EQ(detail["status"], "idle");
  EXPECT_EQ(detail["error"], "Stopped.");
  ASSERT_EQ(detail["messages"].size(), 1u) << detail.dump();
  EXPECT_EQ(fake.call_count(), 1u);
  EXPECT_EQ(waits(), std::vector<std::chrono::milliseconds>{500ms});
}

// A turn stopped while its fetch_url call waits on a host name's lookup
// ends at once, leaving the call cancelled rather than waiting on the
// engine's runtime for a turn that is gone: once the lookup ends, the call's
// request ends too and nothing is sent to the page's host. The request holds
// the lookup's resolver until it has ended, so the resolver going is its end.
// When the runtime's workers are all busy, the cancelled call cannot end
// while the turn waits for it, and it ends once they are free, after the turn.
TEST_F(ByokTurns, AStopDuringAFetchLeavesNothingToSendOrResume) {
  namespace http = tarvo_ingest::http;
  in_addr page_address{};
  ::inet_pton(AF_INET, "127.0.0.2", &page_address);
  http::count_as_public_for_tests(page_address);
  test_support::TestAuthority ca;
  http::trust_test_authority(ca.ca_file());
  test_support::FakeProvider page_host{&ca, "127.0.0.2"};
  page_host.script([](const test_support::Call&) {
    return test_support::Reply{.headers = {{"Content-Type", "text/plain"}}, .body = "the page"};
  });
  struct Restore {
    ~Restore() {
      tarvo_engine::mcp::tools::resolve_names_for_tests(nullptr);
      http::trust_test_authority("");
      http::count_as_public_for_tests(std::nullopt);
    }
  } restore;
  const std::string page = fmt::format("https://docs.example.test:{}/text", page_host.port());
  fake.script([page](const test_support::Call&) {
    return completion_tool_call("call_1", "fetch_url", Json{{"url", page}}.dump());
  });

  struct Case {
    const char* name;
    bool busy_runtime;
  };
  for (const Case& c : {Case{"runtime free", false}, Case{"runtime busy", true}}) {
    SCOPED_TRACE(c.name);
    const std::size_t pages_before = page_host.call_count();
    const std::size_t asks_before = fake.call_count();
    test::HeldLookup lookup;
    tarvo_engine::mcp::tools::resolve_names_for_tests(lookup.resolver());

    auto stop = std::make_shared<std::atomic<bool>>(false);
    namespace byok = tarvo_engine::chat::byok;
    auto turned = std::async(std::launch::async, [&] {
      byok::ByokTurnRequest request{"openai", std::nullopt, {{"user", "read the page"}}, std::nullopt};
      return byok::run_turn(*state_, request, byok::ProviderEndpoints::of(*state_), std::nullopt, {}, stop);
    });
    const bool looked_up = lookup.entered_within(30s);
    // The fixture runtime's two workers, held until the turn has ended.
    std::promise<void> free_workers;
    std::shared_future<void> freed = free_workers.get_future().share();
    std::atomic<int> busy = 0;
    if (c.busy_runtime) {
      for (int i = 0; i < 2; ++i) {
        runtime_->spawn([&busy, freed] {
          ++busy;
          freed.wait();
        });
      }
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (busy.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }
    stop->store(true);
    const bool ended = turned.wait_for(30s) == std::future_status::ready;
    free_workers.set_value();
    tarvo_engine::mcp::tools::resolve_names_for_tests(nullptr);
    lookup.release();
    ASSERT_TRUE(looked_up) << "the turn never fetched the page";
    ASSERT_EQ(busy.load(), c.busy_runtime ? 2 : 0);
    ASSERT_TRUE(ended) << "the stopped turn waited on its tool call";
    auto outcome = turned.get();
    ASSERT_TRUE(outcome) << outcome.error().chain(": ");
    EXPECT_TRUE(outcome->stopped);
    EXPECT_EQ(fake.call_count() - asks_before, 1u);

    ASSERT_TRUE(lookup.resolver_gone_within(30s)) << "the stopped turn's request did not end";
    EXPECT_EQ(page_host.call_count() - pages_before, 0u) << "the stopped turn's request was sent";
  }
}

}  // namespace
}  // namespace test::chat_fakes
