#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "engine/http_client/http_client.hpp"
#include "engine/usage/events.hpp"
#include "engine/usage/sender.hpp"
#include "engine/version/version.hpp"
#include "slog/slog.hpp"
#include "support/loopback_server.hpp"
#include "usage_fixture.hpp"

namespace tarvo_engine::usage {
namespace {

using Json = nlohmann::ordered_json;

// A one-thread HTTP server on 127.0.0.1 that records each request and
// answers every one with the same status and body. Reads are bounded by a
// receive time-out, and it stops when destroyed.
class TinyServer {
 public:
  struct Request {
    std::string line;
    std::string head;  // the header lines, each between CRLFs
    std::string body;
  };
  TinyServer(int status, std::string reason, std::string body)
      : status_(status), reason_(std::move(reason)), body_(std::move(body)) {}
  std::string base() const { return server_.base(); }
  std::vector<Request> requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }

 private:
  void serve(int c) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    std::size_t header_end = std::string::npos, need = 0;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        auto cl = data.find("Content-Length: ");
        need = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
      }
      if (header_end != std::string::npos && data.size() >= header_end + 4 + need) break;
    }
    if (header_end != std::string::npos) {
      std::lock_guard g(mutex_);
      auto line_end = data.find("\r\n");
      requests_.push_back(
          {data.substr(0, line_end), data.substr(line_end, header_end + 2 - line_end), data.substr(header_end + 4)});
    }
    std::string answer =
        "HTTP/1.1 " + std::to_string(status_) + " " + reason_ +
        "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\n\r\n" + body_;
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  int status_;
  std::string reason_, body_;
  std::mutex mutex_;
  std::vector<Request> requests_;
  // Last, so its thread starts after and is joined before what serve() uses.
  ::test::LoopbackServer server_{[this](int c) { serve(c); }};
};

class SenderTest : public test::UsageFixture {
 protected:
  // Posts through a client made as the engine makes its own.
  Post post() {
    static const auto client = http_client::Client::create({.user_agent = fmt::format("TarvoLocal/{}", version())});
    EXPECT_TRUE(client);
    return client_post(*client);
  }
  void use(const TinyServer& server) { open_usage(server.base() + "/"); }
  void queue_events(int n, Json props = Json::object()) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(record(*usage, db(), "Event " + std::to_string(i), props));
      *now += std::chrono::milliseconds(1);
    }
  }
};

TEST_F(SenderTest, PostsBatchesOfFiftyInTimeOrderAndDeletesThem) {
  slog::Capture cap;
  TinyServer server(200, "OK", "1");
  use(server);
  sharing_on();
  queue_events(120);
  auto sent = send_waiting(*usage, db(), post());
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(*sent, 120u);
  EXPECT_EQ(usage->waiting(), 0u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::size_t> sizes;
  int expected = 0;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.line, "POST /track?ip=0&strict=1 HTTP/1.1");
    auto body = Json::parse(r.body);
    sizes.push_back(body.size());
    for (const auto& e : body) EXPECT_EQ(e["event"], "Event " + std::to_string(expected++));
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
}

TEST_F(SenderTest, BatchesGoThroughTheEngineClientWithItsUserAgent) {
  TinyServer server(200, "OK", "1");
  use(server);
  sharing_on();
  queue_events(1);
  ASSERT_TRUE(send_waiting(*usage, db(), post()));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].head.find("\r\nUser-Agent: TarvoLocal/0.3.16\r\n"), std::string::npos) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reqs[0].head;
}

TEST_F(SenderTest, EventCarriesItsPropertiesInOrderThenTheSendersKeys) {
  TinyServer server(200, "OK", "1");
  use(server);
  sharing_on();
  queue_events(1, Json{{"mine", 1}, {"time", "stored"}, {"token", "x"}});
  ASSERT_TRUE(send_waiting(*usage, db(), post()));
  auto body = Json::parse(server.requests().at(0).body);
  const auto& e = body.at(0);
  EXPECT_EQ(e.begin().key(), "event");
  std::vector<std::string> keys;
  for (auto it = e["properties"].begin(); it != e["properties"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "app_version", "engine_build", "cpu", "mine", "time", "token",
                                            "distinct_id", "$insert_id"}));
  EXPECT_EQ(e["properties"]["token"], std::string(analytics_token()));
  EXPECT_EQ(e["properties"]["time"], std::chrono::duration_cast<std::chrono::milliseconds>(
                                         (*now - std::chrono::milliseconds(1)).time_since_epoch())
                                         .count());
  EXPECT_EQ(e["properties"]["distinct_id"], *install_id(db()));
  EXPECT_EQ(e["properties"]["$insert_id"].get<std::string>().size(), 32u);
}

TEST_F(SenderTest, OtherStatusesKeepTheBatch) {
  TinyServer server(503, "Service Unavailable", "busy");
  use(server);
  sharing_on();
  queue_events(3);
  auto r = send_waiting(*usage, db(), post());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "Mixpanel answered 503 Service Unavailable");
  EXPECT_EQ(usage->waiting(), 3u);
}

TEST_F(SenderTest, RefusedRecordsAreDeletedAndTheAnswerLoggedShort) {
  slog::Capture cap;
  TinyServer server(400, "Bad Request", std::string(400, 'x'));
  use(server);
  sharing_on();
  queue_events(2);
  auto r = send_waiting(*usage, db(), post());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(usage->waiting(), 0u);
  auto msgs = cap.messages();
  auto it = std::find_if(msgs.begin(), msgs.end(), [](auto& m) { return m.starts_with("usage: Mixpanel refused"); });
  ASSERT_NE(it, msgs.end());
  EXPECT_EQ(*it, "usage: Mixpanel refused records: " + std::string(300, 'x'));
}

// A stopping engine ends the pass at its next batch; what is left stays
// queued for the next start, and a post under way is given up.
TEST_F(SenderTest, AStopEndsThePassAtTheNextBatch) {
  TinyServer server(200, "OK", "1");
  use(server);
  sharing_on();
  queue_events(120);
  auto r = send_waiting(*usage, db(), post(), [&server] { return !server.requests().empty(); });
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, 50u);
  EXPECT_EQ(usage->waiting(), 70u);
  EXPECT_EQ(server.requests().size(), 1u);

  static const auto client = http_client::Client::create({.user_agent = "TarvoLocal/test"});
  ASSERT_TRUE(client);
  auto given_up = send_waiting(*usage, db(), client_post(*client, [] { return true; }));
  ASSERT_FALSE(given_up);
  EXPECT_EQ(usage->waiting(), 70u);
}

TEST_F(SenderTest, NoAnswerFailsUnderItsContext) {
  open_usage("http://127.0.0.1:1");
  sharing_on();
  queue_events(1);
  auto r = send_waiting(*usage, db(), post());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sending usage events");
  EXPECT_EQ(usage->waiting(), 1u);
}

TEST_F(SenderTest, UnreadableRowsNeverHoldBackLaterEvents) {
  slog::Capture cap;
  TinyServer server(200, "OK", "1");
  use(server);
  sharing_on();
  {
    auto q = usage->queue();
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE((*q)->exec("INSERT INTO events VALUES ('bad" + std::to_string(i) +
                             "', 'X', '[1]', '2026-12-13T09:00:00+00:00')"));
    }
  }
  queue_events(2);
  auto r = send_waiting(*usage, db(), post());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(usage->waiting(), 0u);
  EXPECT_GE(cap.count("usage: removed queued events that cannot be read"), 1u);
}

TEST_F(SenderTest, EventsOlderThanFiveDaysAreDropped) {
  slog::Capture cap;
  TinyServer server(200, "OK", "1");
  use(server);
  sharing_on();
  queue_events(1);
  *now += std::chrono::hours(24 * 6);
  queue_events(1);
  auto r = send_waiting(*usage, db(), post());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(cap.count("usage: dropped events older than 5 days"), 1u);
}

TEST_F(SenderTest, SharingOffEmptiesTheQueueAndSendsNothing) {
  TinyServer server(200, "OK", "1");
  use(server);
  sharing_on();
  queue_events(4);
  ASSERT_TRUE(control::set_setting(db(), "usage_sharing", "off"));
  EXPECT_EQ(*send_waiting(*usage, db(), post()), 0u);
  EXPECT_EQ(usage->waiting(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(Sender, UrlAndDelays) {
  EXPECT_EQ(track_url("https://api.example.com//"), "https://api.example.com/track?ip=0&strict=1");
  using std::chrono::seconds;
  std::vector<long> delays;
  seconds d = kFirstDelay;
  for (int i = 0; i < 7; ++i) delays.push_back((d = next_delay(d, false)).count());
  EXPECT_EQ(delays, (std::vector<long>{120, 240, 480, 960, 1920, 3600, 3600}));
  EXPECT_EQ(next_delay(seconds(3600), true), kFirstDelay);
  EXPECT_EQ(analytics_token().size(), 32u);
}

}  // namespace
}  // namespace tarvo_engine::usage
