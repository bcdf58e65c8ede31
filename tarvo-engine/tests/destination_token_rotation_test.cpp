// A custom destination that renews its access token with a refresh token
// the provider rotates (RFC 6749 section 6: the client discards the old
// refresh token and keeps the new one), served on loopback: each token the
// engine is given back is the one it sends next, after the check of the new
// destination, after each call that asks the destination itself and after
// each push.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_provider.hpp"
#include "ingest/http/form.hpp"
#include "served_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::Reply;

const char* const kRotating =
    "destination: rotating\n"
    "version: 1\n"
    "display_name: Rotating\n"
    "hosts: [api.rotating.test]\n"
    "http: {base_url: 'https://api.rotating.test'}\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields:\n"
    "    - {key: client_id, label: Client ID, kind: text, section: main, required: true}\n"
    "    - {key: client_secret, label: Secret, kind: secret, sensitive: true, section: main, required: true}\n"
    "    - {key: refresh_token, label: Refresh token, kind: secret, sensitive: true, section: main, required: true}\n"
    "auth: {type: refresh_token, token_url: 'https://api.rotating.test/oauth/token', "
    "client_id: '{{ config.client_id }}', client_secret: '{{ secrets.client_secret }}', "
    "refresh_token: '{{ secrets.refresh_token }}'}\n"
    "check: {request: {url: /me}}\n"
    "objects:\n"
    "  users:\n"
    "    label: Users\n"
    "    modes: [full_refresh]\n"
    "    resend: safe\n"
    "    fields: {email: {label: Email}}\n"
    "    batch: {rows: 10}\n"
    "    request: {method: POST, url: /track}\n"
    "    body: {rows_at: rows, row: {email: {field: email}}}\n"
    "actions:\n"
    "  ping:\n"
    "    label: Ping\n"
    "    safety: read_only\n"
    "    request: {url: /ping}\n";

class DestinationTokenRotation : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    provider.script([this](const Call& c) { return answer(c); });
    test::EngineOptions options;
    options.overrides.connector_bases["rotating"] = provider.base_url();
    start(options);
    serve();
    auto saved = call("PUT", "/v1/custom-destinations/rotating", Json{{"yaml", kRotating}}.dump());
    ASSERT_EQ(saved.status, 200u) << saved.body;
  }

  std::string stored_refresh_token(const std::string& id) {
    auto record = state_->secrets()->load("destination:" + id);
    if (!record || !record->is_object() || !record->contains("refresh_token")) return "";
    return (*record)["refresh_token"];
  }
  // Each call starts from the stored set: one past its end renews again.
  void expire_stored(const std::string& id) {
    auto record = state_->secrets()->load("destination:" + id);
    ASSERT_TRUE(record);
    (*record)["expires_at"] = "2000-01-01T00:00:00+00:00";
    ASSERT_TRUE(state_->secrets()->save("destination:" + id, *record));
  }
  std::string latest() {
    std::lock_guard l(mutex_);
    return fmt::format("rotating-refresh-{}", issued_);
  }

  test_support::FakeProvider provider;

 private:
  Reply answer(const Call& c) {
    std::lock_guard l(mutex_);
    if (c.path == "/oauth/token") {
      std::string sent;
      for (const auto& [k, v] : tarvo_ingest::http::form_pairs(c.body)) {
        if (k == "refresh_token") sent = v;
      }
      if (sent != fmt::format("rotating-refresh-{}", issued_))
        return Reply::json(400, R"({"error":"invalid_grant","error_description":"Invalid refresh token"})");
      ++issued_;
      return Reply::json(200, Json{{"access_token", fmt::format("rotating-access-{}", issued_)},
                                   {"expires_in", 3600},
                                   {"refresh_token", fmt::format("rotating-refresh-{}", issued_)}}
                                  .dump());
    }
    if (c.header("authorization") != fmt::format("Bearer rotating-access-{}", issued_)) {
      return Reply::json(401, R"({"error":"Unauthorized"})");
    }
    if (c.path == "/track") ++tracked_;
    return Reply::json(200, R"({"ok":true})");
  }

  std::mutex mutex_;
  int issued_ = 0;

 protected:
  int tracked() {
    std::lock_guard l(mutex_);
    return tracked_;
  }

 private:
  int tracked_ = 0;
};

// The check of the new destination spends the refresh token it was given,
// and each action asked of the destination spends the one before: the token
// given back in its place is the destination's, so the next call sends it,
// not the spent one the provider refuses.
TEST_F(DestinationTokenRotation, EachCallKeepsTheRefreshTokenItWasGivenBack) {
  auto added = call("POST", "/v1/destinations",
                    Json{{"connector", "rotating"},
                         {"values",
                          {{"client_id", "rotating-client"},
                           {"client_secret", "rotating-secret"},
                           {"refresh_token", "rotating-refresh-0"}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  const std::string id = Json::parse(added.body)["destination"]["id"];
  EXPECT_EQ(latest(), "rotating-refresh-1") << "the check renewed the token";
  EXPECT_EQ(stored_refresh_token(id), latest());
  for (int run = 0; run < 2; ++run) {
    expire_stored(id);
    auto r = call("POST", "/v1/destinations/" + id + "/actions/ping", Json::object().dump());
    EXPECT_EQ(r.status, 200u) << run << ": " << r.body;
    EXPECT_EQ(stored_refresh_token(id), latest()) << run;
  }
  EXPECT_EQ(latest(), "rotating-refresh-3");

  // So does each push of a sync of a source's table.
  auto inserted = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES "
        "('s1', 'Shop', 'shopify', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  });
  ASSERT_TRUE(inserted) << inserted.error().chain();
  ASSERT_TRUE(
      state_->workspace().warehouse()->query("CREATE TABLE raw.\"shopify_s1_users\" (email VARCHAR); INSERT INTO "
                                             "raw.\"shopify_s1_users\" VALUES ('a@x.test')"));
  Json sync{
      {"input", {{"kind", "source"}, {"id", "s1"}, {"table", "shopify_s1_users"}}},
      {"settings", {{"object", "users"}, {"mode", "full_refresh"}, {"mapping", {{"email", {{"column", "email"}}}}}}},
      {"name", "Users"}};
  auto made = call("POST", "/v1/destinations/" + id + "/syncs", sync.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  for (int push = 0; push < 2; ++push) {
    expire_stored(id);
    const int before = tracked();
    auto started = call("POST", "/v1/destinations/" + id + "/sync");
    ASSERT_EQ(started.status, 202u) << started.body;
    const std::string job = Json::parse(started.body)["jobId"];
    Json shown;
    for (int i = 0; i < 4000; ++i) {
      shown = Json::parse(call("GET", "/v1/destinations/" + id).body);
      if (shown["lastJobId"] == job && shown["lastJobStatus"] != "queued" && shown["lastJobStatus"] != "running" &&
          !state_->running().is_running(id))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(shown["lastJobStatus"], "completed") << push << ": " << shown.dump();
    EXPECT_EQ(tracked(), before + 1) << push;
    EXPECT_EQ(stored_refresh_token(id), latest()) << push;
  }
  EXPECT_EQ(latest(), "rotating-refresh-5");
}

}  // namespace
