// A source that renews its access token with a refresh token the provider
// rotates (RFC 6749 section 6: the client discards the old refresh token
// and keeps the new one): the Snap Marketing API, served on loopback, issues
// a new refresh token with every grant and refuses the one it replaced.
// Each token the engine is given back is the one it sends next: after the
// check of a new source, after each sync, after the setup's refresh token is
// changed, and after a draft run or a schema inference of a workspace
// connector with the source's credentials.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/sources.hpp"
#include "engine/platform/keychain_items.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_provider.hpp"
#include "ingest/http/form.hpp"
#include "served_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test_support::Call;
using test_support::Reply;

constexpr const char* kAccount = "5b2e1d4c-0000-4a00-8000-0000000000e1";

std::string value_of(const tarvo_ingest::http::Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return {};
}

// The Snap Marketing API as "Authentication" and "Get a Specific Ad Account"
// document it, with an account that has no campaigns yet. An access token
// lasts a minute here, so every job renews it.
class RotatingSnap {
 public:
  RotatingSnap() {
    provider.script([this](const Call& c) { return answer(c); });
  }
  // A refresh token the user was granted outside the engine.
  std::string grant() {
    std::lock_guard l(mutex_);
    std::string token = fmt::format("snap-refresh-{}", ++count_);
    refresh_.insert(token);
    return token;
  }
  std::vector<std::string> sent() const {
    std::lock_guard l(mutex_);
    return sent_;
  }

  test_support::FakeProvider provider;

 private:
  Reply answer(const Call& c) {
    std::lock_guard l(mutex_);
    if (c.path == "/login/oauth2/access_token" && c.method == "POST") {
      auto form = tarvo_ingest::http::form_pairs(c.body);
      std::string given = value_of(form, "refresh_token");
      sent_.push_back(given);
      if (value_of(form, "grant_type") != "refresh_token" || !refresh_.erase(given)) {
        return Reply::json(400, R"({"error":"invalid_grant","error_description":"Invalid refresh token"})");
      }
      const auto n = ++count_;
      refresh_.insert(fmt::format("snap-refresh-{}", n));
      access_.insert(fmt::format("snap-access-{}", n));
      return Reply::json(200, Json{{"access_token", fmt::format("snap-access-{}", n)},
                                   {"token_type", "Bearer"},
                                   {"expires_in", 60},
                                   {"refresh_token", fmt::format("snap-refresh-{}", n)},
                                   {"scope", "snapchat-marketing-api"}}
                                  .dump());
    }
    auto bearer = c.header("authorization");
    if (!bearer.starts_with("Bearer ") || !access_.contains(bearer.substr(7))) {
      return Reply::json(401, R"({"request_status":"ERROR","debug_message":"Unauthorized"})");
    }
    const std::string account = fmt::format("/v1/adaccounts/{}", kAccount);
    if (c.path == account) {
      return Reply::json(
          200, Json{{"request_status", "SUCCESS"},
                    {"adaccounts",
                     Json::array(
                         {{{"sub_request_status", "SUCCESS"},
                           {"adaccount", {{"id", kAccount}, {"currency", "USD"}, {"timezone", "America/New_York"}}}}})}}
                   .dump());
    }
    for (const char* list : {"campaigns", "adsquads", "ads"}) {
      if (c.path == account + "/" + list) {
        return Reply::json(200, Json{{"request_status", "SUCCESS"}, {list, Json::array()}}.dump());
      }
    }
    return Reply::json(404, R"({"request_status":"ERROR","debug_message":"Not found"})");
  }

  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::set<std::string> refresh_, access_;
  std::vector<std::string> sent_;
};

// Keychain items in memory whose writes answer a status while it is set.
class FailingWrites final : public tarvo_engine::platform::KeychainItems {
 public:
  std::expected<std::string, tarvo_engine::platform::OsStatus> copy(std::string_view s, std::string_view a) override {
    std::lock_guard l(mutex_);
    auto it = items_.find({std::string(s), std::string(a)});
    if (it == items_.end()) return std::unexpected(tarvo_engine::platform::kSecItemNotFound);
    return it->second;
  }
  tarvo_engine::platform::OsStatus add(std::string_view s, std::string_view a, std::string_view d) override {
    std::lock_guard l(mutex_);
    if (failing_) return *failing_;
    auto [it, added] = items_.emplace(std::pair{std::string(s), std::string(a)}, std::string(d));
    return added ? tarvo_engine::platform::kSecSuccess : tarvo_engine::platform::kSecDuplicateItem;
  }
  tarvo_engine::platform::OsStatus update(std::string_view s, std::string_view a, std::string_view d) override {
    std::lock_guard l(mutex_);
    if (failing_) return *failing_;
    auto it = items_.find({std::string(s), std::string(a)});
    if (it == items_.end()) return tarvo_engine::platform::kSecItemNotFound;
    it->second = d;
    return tarvo_engine::platform::kSecSuccess;
  }
  tarvo_engine::platform::OsStatus remove(std::string_view s, std::string_view a) override {
    std::lock_guard l(mutex_);
    return items_.erase({std::string(s), std::string(a)}) ? tarvo_engine::platform::kSecSuccess
                                                          : tarvo_engine::platform::kSecItemNotFound;
  }
  std::string describe() const override { return "memory"; }
  void fail_writes(std::optional<tarvo_engine::platform::OsStatus> status) {
    std::lock_guard l(mutex_);
    failing_ = status;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<tarvo_engine::platform::OsStatus> failing_;
};

class RefreshTokenRotation : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    test::EngineOptions options;
    options.overrides.connector_bases["snap_ads"] = snap.provider.base_url();
    options.keychain = keychain;
    start(options);
    serve();
  }
  void TearDown() override {
    for (int i = 0; i < 2000 && !id.empty() && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
    ServedFixture::TearDown();
  }

  std::string stored_refresh_token() {
    auto record = state_->secrets()->load("source:" + id);
    if (!record || !record->is_object() || !record->contains("refresh_token")) return "";
    return (*record)["refresh_token"];
  }
  std::string synced() {
    // A sync the engine started itself (after a change of the setup) ends first.
    for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
    auto r = call("POST", "/v1/sources/" + id + "/sync");
    EXPECT_EQ(r.status, 202u) << r.body;
    return job_ended(id, Json::parse(r.body)["jobId"]);
  }

  std::string add_source() {
    auto added = call("POST", "/v1/sources",
                      Json{{"connector", "snap_ads"},
                           {"values",
                            {{"client_id", "snap-client"},
                             {"client_secret", "snap-secret"},
                             {"refresh_token", snap.grant()},
                             {"ad_account_id", kAccount},
                             {"currency", "USD"},
                             {"time_zone", "America/New_York"}}}}
                          .dump());
    EXPECT_EQ(added.status, 201u) << added.body;
    const Json body = Json::parse(added.body);
    id = body["source"]["id"];
    if (body.contains("jobId") && body["jobId"].is_string()) EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
    return id;
  }

  std::shared_ptr<FailingWrites> keychain = std::make_shared<FailingWrites>();
  RotatingSnap snap;
  std::string id;
};

// Renewed tokens the Keychain cannot keep are the Keychain's failure, not
// the provider's refusal: the sync says so, and the source is not marked as
// one whose credentials were refused (which stops its scheduled syncs until
// it is signed in again).
TEST_F(RefreshTokenRotation, AKeychainThatCannotKeepTheRenewedTokensRefusesNoCredentials) {
  add_source();
  keychain->fail_writes(tarvo_engine::platform::kSecIo);
  const std::string status = synced();
  keychain->fail_writes(std::nullopt);
  auto source = tarvo_engine::control::sources::source(state_->control(), id);
  ASSERT_TRUE(source && *source);
  EXPECT_EQ((*source)->auth_failed_at, std::nullopt) << "the sync ended " << status;
  const Json shown = Json::parse(call("GET", "/v1/sources/" + id).body);
  EXPECT_EQ(shown["authFailedAt"], nullptr) << shown.dump();
  // The job starts with no access token of its own: the renewal it cannot
  // keep leaves it none to send, and the sync fails with the Keychain's words.
  EXPECT_EQ(status, "failed");
  ASSERT_TRUE(shown["lastJobError"].is_string()) << shown.dump();
  EXPECT_NE(shown["lastJobError"].get<std::string>().find("Could not keep the sign-in tokens"), std::string::npos)
      << shown.dump();
}

TEST_F(RefreshTokenRotation, TheTokenTheProviderGivesBackIsTheOneSentNext) {
  const std::string first = snap.grant();
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "snap_ads"},
                         {"values",
                          {{"client_id", "snap-client"},
                           {"client_secret", "snap-secret"},
                           {"refresh_token", first},
                           {"ad_account_id", kAccount},
                           {"currency", "USD"},
                           {"time_zone", "America/New_York"}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  const Json body = Json::parse(added.body);
  id = body["source"]["id"];
  if (body.contains("jobId") && body["jobId"].is_string()) EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(synced(), "completed");
  // The check's grant rotated the token, and the next grant sent the new one.
  // (The first sync may renew before the add answers, so what is stored now
  // is read only once every job has ended.)
  auto sent = snap.sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], first);
  EXPECT_EQ(sent[1], "snap-refresh-2");
  // Every grant sent the token the one before it gave.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_NE(sent[i], sent[i - 1]) << i;
  EXPECT_EQ(stored_refresh_token(), fmt::format("snap-refresh-{}", sent.size() + 1));

  // A refresh token entered again in the setup is the one sent next, not the
  // access token the old one got.
  const std::string entered = snap.grant();
  const std::size_t before = snap.sent().size();
  auto changed = call("PATCH", "/v1/sources/" + id + "/values", Json{{"values", {{"refresh_token", entered}}}}.dump());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  // The change's check sends it first; the sync the change starts may have
  // renewed again already.
  sent = snap.sent();
  ASSERT_GT(sent.size(), before);
  EXPECT_EQ(sent[before], entered);
  EXPECT_EQ(synced(), "completed");
  EXPECT_NE(stored_refresh_token(), entered);
  EXPECT_EQ(synced(), "completed");
}

// A workspace connector of an API whose token endpoint rotates its refresh
// tokens as the Snap API above does, published, with a source of its own.
class WorkspaceConnectorRotation : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    provider.script([this](const Call& c) { return answer(c); });
    test::EngineOptions options;
    options.overrides.connector_bases["rot_api"] = provider.base_url();
    start(options);
    serve();
    ASSERT_EQ(draft().status, 200u);
    ASSERT_EQ(call("POST", "/v1/workspace-connectors/rot_api/publish").status, 200u);
    ASSERT_TRUE(tarvo_engine::control::sources::insert_source(state_->control(), "src1", "Shop", "rot_api",
                                                              Json{{"client_id", "rot-client"}}, 60));
    ASSERT_TRUE(state_->secrets()->save("source:src1",
                                        Json{{"client_secret", "rot-secret"}, {"refresh_token", "rot-refresh-0"}}));
  }

  rt::http::Response draft() {
    const std::string yaml =
        "connector: rot_api\nversion: 1\ndisplay_name: Rot Api\ndescription: Orders\ncategory: payment\n"
        "hosts: [api.example.test]\n"
        "setup:\n"
        "  sections: [{key: main, title: Main}]\n"
        "  fields: [{key: client_id, label: Client ID, kind: text, section: main, required: true}, "
        "{key: client_secret, label: Secret, kind: secret, sensitive: true, section: main, required: true}, "
        "{key: refresh_token, label: Refresh token, kind: secret, sensitive: true, section: main, required: true}]\n"
        "auth: {type: refresh_token, token_url: 'https://api.example.test/oauth/token', "
        "client_id: '{{ config.client_id }}', client_secret: '{{ secrets.client_secret }}', "
        "refresh_token: '{{ secrets.refresh_token }}'}\n"
        "http: {base_url: 'https://api.example.test'}\n"
        "limits: {budgets: {day: {key: '{{ source.id }}', rules: [{requests: 5000, per: day}]}}}\n"
        "check: {request: {url: /me}}\n"
        "streams:\n"
        "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}, "
        "records: {path: data}, output: {schema: rot_api/orders, unique_keys: [id]}}\n";
    const Json schemas{{"rot_api/orders", R"([{"name": "id", "type": "INT64"}])"}};
    return call("PUT", "/v1/workspace-connectors/rot_api/draft", Json{{"yaml", yaml}, {"schemas", schemas}}.dump());
  }

  std::string stored_refresh_token() {
    auto record = state_->secrets()->load("source:src1");
    if (!record || !record->is_object() || !record->contains("refresh_token")) return "";
    return (*record)["refresh_token"];
  }
  std::string latest() {
    std::lock_guard l(mutex);
    return fmt::format("rot-refresh-{}", issued);
  }

  test_support::FakeProvider provider;

 private:
  Reply answer(const Call& c) {
    std::lock_guard l(mutex);
    if (c.path == "/oauth/token") {
      if (value_of(tarvo_ingest::http::form_pairs(c.body), "refresh_token") != fmt::format("rot-refresh-{}", issued))
        return Reply::json(400, R"({"error":"invalid_grant","error_description":"Invalid refresh token"})");
      ++issued;
      return Reply::json(200, Json{{"access_token", fmt::format("rot-access-{}", issued)},
                                   {"expires_in", 3600},
                                   {"refresh_token", fmt::format("rot-refresh-{}", issued)}}
                                  .dump());
    }
    if (c.header("authorization") != fmt::format("Bearer rot-access-{}", issued)) {
      return Reply::json(401, R"({"error":"Unauthorized"})");
    }
    if (c.path == "/v1/orders") return Reply::json(200, R"({"data":[{"id":1}]})");
    return Reply::json(200, R"({"ok":true})");
  }

  std::mutex mutex;
  int issued = 0;
};

// A draft run or a schema inference spends the source's refresh token like
// a sync does: the token the provider gives back in its place is kept in the
// source's record, so that the source's next run sends it rather than the
// spent one, which the provider refuses.
TEST_F(WorkspaceConnectorRotation, ARunOfTheDraftKeepsTheRefreshTokenItWasGivenBack) {
  for (const char* route : {"draft-run", "infer-schema"}) {
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(draft().status, 200u);
      auto r =
          call("POST", fmt::format("/v1/workspace-connectors/rot_api/{}", route), Json{{"sourceId", "src1"}}.dump());
      ASSERT_EQ(r.status, 200u) << route << " " << run << ": " << r.body;
      EXPECT_EQ(Json::parse(r.body)["ok"], true) << route << " " << run << ": " << r.body;
      EXPECT_EQ(stored_refresh_token(), latest()) << route << " " << run;
    }
  }
}

}  // namespace
