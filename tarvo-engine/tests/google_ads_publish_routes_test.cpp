// Publishing Google Ads edits through the engine API against a local stand-in
// of the publish endpoint (reached through the Google Ads connector's base
// override): validate, publish, reconcile and the current batch, with every
// refusal and uncertain outcome.
#include "engine/api/google_ads_publish_routes.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_pull/mirror.hpp"
#include "engine/google_ads_pull/type_access.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_provider.hpp"
#include "rt/asio.hpp"
#include "sqlite/sqlite.hpp"
#include "support/fake_publish_endpoint.hpp"
#include "support/google_ads_account.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace ga = tarvo_engine::test::google_ads;
namespace gads = tarvo_engine::control::google_ads;

std::string error_of(const rt::http::Response& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

Json body_of(const rt::http::Response& r) { return Json::parse(r.body, nullptr, false); }

std::string version() {
  auto v = tarvo_engine::google_ads_pull::api_version();
  return v ? *v : "";
}

tarvo_engine::google_ads_types::TypeList current_types() {
  auto list = ga::types();
  list.api_version = version();
  return list;
}

std::map<std::string, Json> google_copy() {
  std::map<std::string, Json> out;
  for (const auto& o : ga::account()) out[o.resource_name] = o.google.get();
  return out;
}

class GoogleAdsPublishRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    google.script([this](const test_support::Call& c) {
      std::unique_lock lock(mutex);
      if (hang_up) return test_support::Reply{.hang_up = true};
      if (hold) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !hold; });
      }
      if (replies.size()) {
        auto r = replies.front();
        replies.erase(replies.begin());
        return r;
      }
      Json body = Json::parse(c.body, nullptr, false);
      return test_support::Reply::json(200, endpoint.answer(body).dump());
    });
    start_engine();
  }
  void start_engine(const std::string& config = R"({"customer_id":"1234567890"})") {
    test::EngineOptions options;
    options.overrides.connector_bases["google_ads"] = google.base_url();
    options.overrides.sign_in_base = google.base_url() + "/sign-in/";
    options.settings = {{"ads_manager_enabled", "on"}};
    start(std::move(options));
    exec(
        "INSERT OR IGNORE INTO sources (id, name, connector, config, created_at, updated_at) VALUES ('g', 'Shop', "
        "'google_ads', '" +
        config + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    exec("UPDATE sources SET config = '" + config + "' WHERE id = 'g'");
    exec(
        "INSERT OR IGNORE INTO sources (id, name, connector, config, created_at, updated_at) VALUES ('h', 'Other', "
        "'google_ads', '{\"customer_id\":\"1234567890\"}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(state_->secrets()->save(
        "source:g",
        Json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_at", fmt::format("{:%FT%TZ}", expires)}}));
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    ASSERT_TRUE(gads::save_types(hold.connection(), current_types(), "2026-01-01T00:00:00Z"));
  }
  void exec(const std::string& sql) {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto r = hold.connection().exec(sql);
    ASSERT_TRUE(r) << r.error().chain() << "\n" << sql;
  }
  std::optional<std::string> text(const std::string& sql) {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto st = hold.connection().prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    return row && *row ? st->column_text(0) : std::nullopt;
  }
  void mirror(const std::vector<gads::MirroredObject>& objects) {
    exec("DELETE FROM google_ads_objects WHERE source_id = 'g'");
    for (const auto& o : objects)
      exec(
          "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, pulled_at, local, "
          "state, removed_in_google) VALUES ('g', '" +
          o.resource + "', '" + o.resource_name + "', " + (o.parent ? "'" + *o.parent + "'" : "NULL") + ", '" +
          o.google.get().dump() + "', '2026-01-01T00:00:00Z', '" + o.local.get().dump() + "', '" +
          std::string(gads::state_name(o.state)) + "', " + (o.removed_in_google ? "1" : "0") + ")");
  }
  // The bid edit of the keyword, and a new keyword under the same ad group.
  void edited_account() {
    auto objects = ga::account();
    ga::find(objects, ga::kKeyword)->local.get()["cpc_bid_micros"] = 2000000;
    objects.push_back(ga::object("ad_group_criterion", "local:k", ga::kGroup, Json::object(),
                                 Json{{"keyword.text", "trail"}, {"keyword.match_type", "EXACT"}},
                                 ga::ObjectState::New));
    mirror(objects);
  }
  static std::string picks() {
    return Json::array({Json{{"resourceName", ga::kKeyword},
                             {"path", "cpc_bid_micros"},
                             {"expected", Json{{"google", 1000000}, {"local", 2000000}}}},
                        Json{{"resourceName", "local:k"},
                             {"path", "@state"},
                             {"expected", Json{{"google", nullptr}, {"local", "new"}}}}})
        .dump();
  }
  rt::http::Response validate(const std::string& body, const std::string& source = "g") {
    return ask("POST", "/v1/ads/google/" + source + "/publish/validate", body, {{"Content-Type", "application/json"}});
  }
  rt::http::Response publish(const std::string& batch, const std::string& source = "g") {
    return ask("POST", "/v1/ads/google/" + source + "/publish/" + batch);
  }
  rt::http::Response reconcile(const std::string& batch) {
    return ask("POST", "/v1/ads/google/g/publish/" + batch + "/reconcile");
  }
  std::string validated() {
    auto r = validate(picks());
    EXPECT_EQ(r.status, 200u) << r.body;
    return body_of(r).value("id", "");
  }

  // Google's copy as a pull that began at `fetched_at_us` read it: the
  // account before any publish.
  tarvo_engine::google_ads_pull::FetchedCopy fetched_before(std::int64_t fetched_at_us) {
    tarvo_engine::google_ads_pull::FetchedCopy copy;
    copy.record = {"1234567890", version(), "2026-01-02T00:00:00Z", fetched_at_us};
    copy.objects = ga::account();
    return copy;
  }
  bool save(const tarvo_engine::google_ads_pull::FetchedCopy& copy) {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto r = tarvo_engine::google_ads_pull::save_fetch(hold.connection(), "g", copy);
    EXPECT_TRUE(r) << r.error().chain();
    return r && *r;
  }
  std::vector<std::string> rows(const std::string& sql) {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto st = hold.connection().prepare(sql);
    EXPECT_TRUE(st);
    std::vector<std::string> out;
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->column_text(0).value_or("NULL"));
    }
    return out;
  }
  std::vector<std::string> mirror_rows() {
    return rows(
        "SELECT resource_name || ' ' || coalesce(parent, '-') || ' ' || google || ' ' || local || ' ' || state || ' ' "
        "|| removed_in_google FROM google_ads_objects WHERE source_id = 'g' ORDER BY resource_name");
  }

  test_support::FakeProvider google;
  std::mutex mutex;
  tarvo_engine::test::FakePublishEndpoint endpoint{current_types(), "1234567890", google_copy()};
  std::vector<test_support::Reply> replies;
  bool hang_up = false;
  // While set, the stand-in holds its answer until the test clears it.
  bool hold = false;
  bool held = false;
  std::condition_variable changed;
};

TEST_F(GoogleAdsPublishRoutes, ValidatePublishAndAgain) {
  edited_account();
  auto r = validate(picks());
  ASSERT_EQ(r.status, 200u) << r.body;
  Json receipt = body_of(r);
  EXPECT_EQ(receipt["state"], "validated");
  EXPECT_TRUE(receipt["message"].is_null());
  EXPECT_EQ(receipt["currency"], "EUR");
  ASSERT_EQ(google.call_count(), 1u);
  auto call = google.calls()[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_TRUE(call.path.ends_with("/" + version() + "/test-changes/1234567890")) << call.path;
  EXPECT_EQ(call.header("Authorization"), "Bearer at-1");
  EXPECT_FALSE(call.has_header("login-customer-id"));
  EXPECT_EQ(Json::parse(call.body)["action"], "validate");
  const std::string id = receipt["id"];
  EXPECT_EQ(id.size(), 36u);

  r = ask("GET", "/v1/ads/google/g/publish");
  EXPECT_EQ(body_of(r)["id"], id);

  r = publish(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  receipt = body_of(r);
  EXPECT_EQ(receipt["state"], "confirmed") << r.body;
  EXPECT_EQ(endpoint.applied(), 1);
  Json sent = Json::parse(google.calls().back().body);
  EXPECT_EQ(sent["action"], "publish");
  EXPECT_TRUE(sent.contains("proof"));
  // The new keyword took Google's name; the published bid is Google's now.
  EXPECT_EQ(text("SELECT state FROM google_ads_objects WHERE resource_name = "
                 "'customers/1234567890/adGroupCriteria/456~900'"),
            "pulled");
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_objects WHERE resource_name = 'local:k'"), "0");
  EXPECT_EQ(text(std::string("SELECT json_extract(google, '$.cpc_bid_micros') || local FROM google_ads_objects "
                             "WHERE resource_name = '") +
                 ga::kKeyword + "'"),
            "2000000{}");

  r = publish(id);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "This batch was already submitted. Check the receipt.");
  r = reconcile(id);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "This batch has a completed outcome.");
  EXPECT_EQ(endpoint.applied(), 1);
}

// The stored batch through its states: the payload saved at validation is
// the one kept after the claim and after the outcome, byte for byte, beside
// the state, the message and the two times; the receipts read back the same.
TEST_F(GoogleAdsPublishRoutes, TheStoredBatchKeepsItsPayloadThroughItsStates) {
  edited_account();
  auto r = validate(picks());
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = body_of(r)["id"];
  const auto row = [&] {
    return text(
        "SELECT state || ' ' || coalesce(message, '-') || ' ' || (confirmed_at_us IS NULL) || ' ' || "
        "(dispatched_at_us IS NULL) FROM google_ads_publish_batches WHERE id = '" +
        id + "'");
  };
  const auto payload = [&] {
    return text("SELECT payload FROM google_ads_publish_payloads WHERE batch_id = '" + id + "'");
  };
  EXPECT_EQ(row(), "validated - 1 1");
  const auto saved = payload();
  ASSERT_TRUE(saved);
  const Json stored = Json::parse(*saved);
  EXPECT_EQ(stored["id"], id);
  EXPECT_EQ(stored["changes"].size(), 2u);
  EXPECT_TRUE(stored.contains("proof"));
  EXPECT_EQ(ask("GET", "/v1/ads/google/g/publish").body, r.body);

  {
    std::lock_guard lock(mutex);
    hang_up = true;
  }
  r = publish(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "unknown");
  EXPECT_EQ(row(), "unknown Could not confirm the response from Google Ads. 1 0");
  const auto dispatched_at = text("SELECT dispatched_at_us FROM google_ads_publish_batches");
  EXPECT_EQ(payload(), saved);
  EXPECT_EQ(ask("GET", "/v1/ads/google/g/publish").body, r.body);
  {
    // Google did save the changes the dropped answer was for.
    std::lock_guard lock(mutex);
    hang_up = false;
    endpoint.answer(Json::parse(google.calls().back().body));
  }

  r = reconcile(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "confirmed") << r.body;
  EXPECT_EQ(row(), "confirmed - 0 0");
  EXPECT_EQ(text("SELECT dispatched_at_us FROM google_ads_publish_batches"), dispatched_at);
  // The confirmed batch keeps what Google read back beside each change.
  const auto confirmed = payload();
  ASSERT_TRUE(confirmed);
  Json kept = Json::parse(*confirmed);
  EXPECT_EQ(kept["changes"][0]["newResourceName"], "customers/1234567890/adGroupCriteria/456~900");
  EXPECT_EQ(kept["changes"][0]["observed"].dump(), R"({"keyword.match_type":"EXACT","keyword.text":"trail"})");
  EXPECT_EQ(kept["changes"][1]["observed"].dump(), R"({"cpc_bid_micros":2000000})");
  for (auto& change : kept["changes"]) {
    change.erase("newResourceName");
    change.erase("observed");
  }
  EXPECT_EQ(kept.dump(), *saved);
  EXPECT_EQ(ask("GET", "/v1/ads/google/g/publish").body, r.body);
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_publish_batches"), "1");
}

TEST_F(GoogleAdsPublishRoutes, AnEditAfterValidationIsCaughtBeforeSending) {
  edited_account();
  const std::string id = validated();
  exec(std::string("UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\":3000000}' WHERE resource_name = '") +
       ga::kKeyword + "'");
  auto r = publish(id);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Your changes are not the ones validated. Validate again.");
  EXPECT_EQ(text("SELECT state FROM google_ads_publish_batches WHERE id = '" + id + "'"), "validated");
  EXPECT_EQ(google.call_count(), 1u);
}

TEST_F(GoogleAdsPublishRoutes, AnEditWhileValidatingOrFromAnotherConnectionIsCaughtBeforeSending) {
  const std::string edit = std::string("UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\":3000000}' WHERE ") +
                           "resource_name = '" + ga::kKeyword + "'";
  // While the validation is on its way to Google.
  edited_account();
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  auto on_its_way = std::async(std::launch::async, [&] { return validate(picks()); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [this] { return held; }));
  }
  exec(edit);
  {
    std::lock_guard lock(mutex);
    hold = false;
  }
  changed.notify_all();
  auto r = on_its_way.get();
  ASSERT_EQ(r.status, 200u) << r.body;
  r = publish(body_of(r)["id"]);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Your changes are not the ones validated. Validate again.");

  // Through another connection to the control database.
  edited_account();
  const std::string id = validated();
  {
    auto other = sqlite::Connection::open(folder() / "control.sqlite");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec(edit));
  }
  r = publish(id);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Your changes are not the ones validated. Validate again.");
  EXPECT_EQ(endpoint.applied(), 0);
  EXPECT_EQ(google.call_count(), 2u);
}

// A local edit made while the publish is on its way to Google, through the
// engine or another connection, is kept by the write-back: the confirmed
// bid moves into Google's values, the later status edit stays local.
TEST_F(GoogleAdsPublishRoutes, AnEditWhilePublishingIsKeptByTheWriteBack) {
  const std::string bid_only = Json::array({Json{{"resourceName", ga::kKeyword},
                                                 {"path", "cpc_bid_micros"},
                                                 {"expected", Json{{"google", 1000000}, {"local", 2000000}}}}})
                                   .dump();
  const std::string edit = std::string(
                               "UPDATE google_ads_objects SET local = "
                               "'{\"cpc_bid_micros\":2000000,\"status\":\"PAUSED\"}' WHERE resource_name = '") +
                           ga::kKeyword + "'";
  const std::string keyword =
      std::string(ga::kKeyword) + " " + ga::kGroup +
      R"( {"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED",)"
      R"("cpc_bid_micros":2000000} )";
  for (const bool other_connection : {false, true}) {
    SCOPED_TRACE(other_connection ? "another connection" : "the engine's connection");
    {
      std::lock_guard lock(mutex);
      endpoint = tarvo_engine::test::FakePublishEndpoint{current_types(), "1234567890", google_copy()};
    }
    edited_account();
    auto r = validate(bid_only);
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string id = body_of(r)["id"];
    {
      std::lock_guard lock(mutex);
      hold = true;
      held = false;
    }
    auto on_its_way = std::async(std::launch::async, [&] { return publish(id); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [this] { return held; }));
    }
    if (other_connection) {
      auto other = sqlite::Connection::open(folder() / "control.sqlite");
      ASSERT_TRUE(other);
      ASSERT_TRUE(other->exec(edit));
    } else {
      exec(edit);
    }
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    changed.notify_all();
    r = on_its_way.get();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(body_of(r)["state"], "confirmed") << r.body;
    EXPECT_EQ(body_of(r)["message"], nullptr) << r.body;
    const auto stored = mirror_rows();
    EXPECT_NE(std::ranges::find(stored, keyword + R"({"status":"PAUSED"} pulled 0)"), stored.end())
        << testing::PrintToString(stored);
  }
  // Without an edit in between, the same rows as a write-back that reads them.
  {
    std::lock_guard lock(mutex);
    endpoint = tarvo_engine::test::FakePublishEndpoint{current_types(), "1234567890", google_copy()};
  }
  edited_account();
  auto r = validate(bid_only);
  ASSERT_EQ(r.status, 200u) << r.body;
  r = publish(body_of(r)["id"]);
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto stored = mirror_rows();
  EXPECT_NE(std::ranges::find(stored, keyword + "{} pulled 0"), stored.end()) << testing::PrintToString(stored);
}

TEST_F(GoogleAdsPublishRoutes, TheRecheckFollowsTheTypeListAndEveryRowTheChangeListReads) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the bid is no longer editable",
       [&] {
         auto types = current_types();
         for (auto& f : types.resources.at("ad_group_criterion").fields)
           if (f.path == "cpc_bid_micros") f.access = tarvo_engine::google_ads_types::FieldAccess::ReadOnly;
         tarvo_engine::control::ControlDb::Hold hold(state_->control());
         ASSERT_TRUE(gads::save_types(hold.connection(), types, "2026-01-03T00:00:00Z"));
       }},
      {"the ad group was removed in Google",
       [&] {
         exec(std::string("UPDATE google_ads_objects SET removed_in_google = 1 WHERE resource_name = '") + ga::kGroup +
              "'");
       }},
  };
  for (const auto& c : cases) {
    edited_account();
    {
      tarvo_engine::control::ControlDb::Hold hold(state_->control());
      ASSERT_TRUE(gads::save_types(hold.connection(), current_types(), "2026-01-01T00:00:00Z"));
    }
    const std::string id = validated();
    c.change();
    auto r = publish(id);
    EXPECT_EQ(r.status, 409u) << c.name;
    EXPECT_EQ(error_of(r), "Your changes are not the ones validated. Validate again.") << c.name;
    EXPECT_EQ(text("SELECT state FROM google_ads_publish_batches WHERE id = '" + id + "'"), "validated") << c.name;
  }
  EXPECT_EQ(endpoint.applied(), 0);
}

TEST_F(GoogleAdsPublishRoutes, AChangeListBuiltAgainFromOtherRowsButTheSameChangesIsPublished) {
  edited_account();
  const std::string first = validated();
  // The same edit written as other text, and a later validation in between.
  exec(std::string("UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\": 2000000}' WHERE resource_name = '") +
       ga::kKeyword + "'");
  const std::string second = validated();
  EXPECT_NE(first, second);
  auto r = publish(first);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "confirmed") << r.body;
  EXPECT_EQ(endpoint.applied(), 1);
  EXPECT_EQ(google.call_count(), 3u);
}

TEST_F(GoogleAdsPublishRoutes, ADroppedConnectionLeavesTheOutcomeUnknownUntilReconciled) {
  edited_account();
  const std::string id = validated();
  const std::string later = validated();
  {
    std::lock_guard lock(mutex);
    hang_up = true;
  }
  auto r = publish(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "unknown");
  EXPECT_EQ(body_of(r)["message"], "Could not confirm the response from Google Ads.");
  {
    std::lock_guard lock(mutex);
    hang_up = false;
  }
  r = validate(picks());
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Check the previous submission with Google before validating again.");
  r = publish(later);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Check the last submission before publishing again.");
  EXPECT_EQ(text("SELECT state FROM google_ads_publish_batches WHERE id = '" + later + "'"), "validated");

  {
    std::lock_guard lock(mutex);
    replies.push_back(test_support::Reply::json(200, R"({"state":"rejected","message":"no"})"));
  }
  r = reconcile(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "unknown");
  EXPECT_EQ(body_of(r)["message"], "Google did not confirm the outcome.");
  Json sent = Json::parse(google.calls().back().body);
  EXPECT_EQ(sent["action"], "reconcile");
  EXPECT_FALSE(sent.contains("proof"));
  const std::string at = sent["dispatchedAt"];
  EXPECT_EQ(at.size(), 24u) << at;
  EXPECT_EQ(at.substr(19, 1), ".");
  EXPECT_EQ(at.back(), 'Z');
}

TEST_F(GoogleAdsPublishRoutes, ABatchLeftDispatchingShowsAsUnknownAfterARestart) {
  edited_account();
  const std::string id = validated();
  exec("UPDATE google_ads_publish_batches SET state = 'dispatching', dispatched_at_us = 1767225600123456 WHERE id = '" +
       id + "'");
  start_engine();
  auto r = ask("GET", "/v1/ads/google/g/publish");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r)["state"], "unknown");
  EXPECT_EQ(body_of(r)["message"], "Submission may have reached Google. Check what Google saved.");
  r = reconcile(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  Json sent = Json::parse(google.calls().back().body);
  EXPECT_EQ(sent["dispatchedAt"], "2026-01-01T00:00:00.123Z");
  EXPECT_FALSE(sent.contains("proof"));
}

TEST_F(GoogleAdsPublishRoutes, OutcomesOfFailedSends) {
  struct Case {
    const char* name;
    test_support::Reply reply;
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {"401", test_support::Reply::json(401, R"({"message":"Sign in again."})"), "rejected", "Sign in again."},
      {"408", test_support::Reply::json(408, "{}"), "unknown", "Google Ads rejected the request."},
      {"503", test_support::Reply::json(503, ""), "unknown", "Google Ads rejected the request."},
      {"validated answer", test_support::Reply::json(200, R"({"state":"validated"})"), "unknown",
       "Google did not confirm the outcome."},
      {"confirmed without read-back", test_support::Reply::json(200, R"({"state":"confirmed"})"), "unknown",
       "Read-back did not confirm every selected Google Ads change."},
  };
  for (const auto& c : cases) {
    edited_account();
    exec("DELETE FROM google_ads_publish_batches");
    const std::string id = validated();
    {
      std::lock_guard lock(mutex);
      replies.push_back(c.reply);
    }
    auto r = publish(id);
    ASSERT_EQ(r.status, 200u) << c.name << ": " << r.body;
    EXPECT_EQ(body_of(r)["state"], c.state) << c.name;
    EXPECT_EQ(body_of(r)["message"], c.message) << c.name;
  }
}

TEST_F(GoogleAdsPublishRoutes, BadInputsAreRefusedAndNothingIsSentOrStored) {
  edited_account();
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    const char* message;
  };
  const std::string twice = Json::array({Json::parse(picks())[0], Json::parse(picks())[0]}).dump();
  const std::string five = Json::array({Json{{"resourceName", ga::kKeyword},
                                             {"path", "cpc_bid_micros"},
                                             {"expected", Json{{"google", 1000000}, {"local", 2000000.0}}}}})
                               .dump();
  const std::string display = Json::array({Json{{"resourceName", ga::kDisplay},
                                                {"path", "status"},
                                                {"expected", Json{{"google", "ENABLED"}, {"local", "PAUSED"}}}}})
                                  .dump();
  const Case cases[] = {
      {"empty", "[]", 400, "Select at least one change."},
      {"twice", twice, 400, "Select each change once."},
      {"5 against 5.0", five, 409, "A selected change is not the same any more. Validate again."},
      {"display campaign", display, 400, "qel publishes only to Search campaigns that are not removed."},
  };
  auto objects = ga::account();
  ga::find(objects, ga::kKeyword)->local.get()["cpc_bid_micros"] = 2000000;
  ga::find(objects, ga::kDisplay)->local.get()["status"] = "PAUSED";
  mirror(objects);
  for (const auto& c : cases) {
    auto r = validate(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(error_of(r), c.message) << c.name;
  }
  auto gone = objects;
  ga::find(gone, ga::kGroup)->removed_in_google = true;
  mirror(gone);
  auto r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Google Ads no longer has a selected object. Revert its edits to discard them.");
  mirror(objects);

  exec(
      "INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us) VALUES "
      "('g', '1234567890', 'v1', '2026-01-01T00:00:00Z', 1)");
  r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Choose to merge or discard the new Google data first.");
  exec("DELETE FROM google_ads_fetches");

  start_engine(R"({"customer_id":"123"})");
  r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(error_of(r), "The Source has no Google Ads customer ID.");
  start_engine(R"({"customer_id":"1234567890","login_customer_id":"99\u0007"})");
  r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_EQ(error_of(r), "Could not open the Source\u2019s Google sign-in. Reconnect it and try again.");
  EXPECT_EQ(google.call_count(), 0u) << "a manager id with a control character is never sent";
  start_engine();

  {
    std::lock_guard lock(mutex);
    replies.push_back(test_support::Reply::json(
        200, R"({"state":"validated","proof":"p","changes":[],"operations":[{"AdGroupOperation":{}}]})"));
  }
  r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(error_of(r), "Google did not validate the exact selected changes.");
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_publish_batches"), "0");
}

TEST_F(GoogleAdsPublishRoutes, AccountAndBatchChecksOfPublish) {
  edited_account();
  const std::string id = validated();
  auto r = publish(id, "h");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(error_of(r), "Select a validated batch.");
  start_engine(R"({"customer_id":"1234567891"})");
  r = publish(id);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "The connected Google Ads account changed.");
  start_engine(R"({"customer_id":"1234567890","login_customer_id":"555"})");
  r = publish(id);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "The connected Google Ads account changed.");
  EXPECT_EQ(google.call_count(), 1u);
}

TEST_F(GoogleAdsPublishRoutes, AManagerIdIsSentAsItIsAndKeptWithTheBatch) {
  start_engine(R"({"customer_id":"1234567890","login_customer_id":"123-456-7890"})");
  edited_account();
  const std::string id = validated();
  EXPECT_EQ(google.calls().back().header("login-customer-id"), "123-456-7890");
  EXPECT_EQ(text("SELECT json_extract(payload, '$.managerId') FROM google_ads_publish_payloads"), "123-456-7890");
  auto r = publish(id);
  EXPECT_EQ(body_of(r)["state"], "confirmed") << r.body;
  EXPECT_EQ(google.calls().back().header("login-customer-id"), "123-456-7890");
  // Validating the old edits again: Google now holds the published bid, so
  // its current value is not the one the change was made against.
  start_engine(R"({"customer_id":"1234567890","login_customer_id":""})");
  edited_account();
  r = validate(picks());
  EXPECT_EQ(r.status, 502u) << r.body;
  EXPECT_EQ(error_of(r), "Google did not validate the exact selected changes.");
  EXPECT_FALSE(google.calls().back().has_header("login-customer-id"));
}

TEST_F(GoogleAdsPublishRoutes, ASecondActionWhileOneRunsIsRefusedNotQueued) {
  edited_account();
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  auto first = std::async(std::launch::async, [&] { return validate(picks()); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [this] { return held; }));
  }
  auto second = validate(picks(), "h");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(error_of(second), "Another Google Ads publish action is in progress.");
  {
    std::lock_guard lock(mutex);
    hold = false;
  }
  changed.notify_all();
  auto r = first.get();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(google.call_count(), 1u);
  const std::string id = body_of(r)["id"];

  // A sign-in that cannot be opened refuses the publish: nothing was applied.
  ASSERT_TRUE(state_->secrets()->remove("source:g"));
  r = publish(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "rejected");
  EXPECT_EQ(body_of(r)["message"], "Could not open the Source\u2019s Google sign-in. Reconnect it and try again.");
  EXPECT_EQ(google.call_count(), 1u);
}

TEST_F(GoogleAdsPublishRoutes, ThePermitIsTakenWithoutWaiting) {
  edited_account();
  ASSERT_TRUE(state_->google_ads_publish_gate().try_acquire());
  auto r = validate(picks(), "h");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Another Google Ads publish action is in progress.");
  r = publish("x");
  EXPECT_EQ(error_of(r), "Another Google Ads publish action is in progress.");
  state_->google_ads_publish_gate().release();
  r = ask("GET", "/v1/ads/google/h/publish");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "null");
}

TEST(GoogleAdsPublishOutcome, AnsweredStates) {
  using tarvo_engine::api::google_ads_publish_routes::outcome_state;
  using tarvo_engine::google_ads_publish::State;
  EXPECT_EQ(outcome_state(State::Rejected, "no", false).message, "no");
  EXPECT_EQ(outcome_state(State::Rejected, "no", true).state, State::Unknown);
  EXPECT_EQ(outcome_state(State::Unchanged, std::nullopt, true).message, std::nullopt);
  EXPECT_EQ(outcome_state(State::Dispatching, "x", false).message, "Google did not confirm the outcome.");
}

}  // namespace

namespace {
constexpr const char* kCreated = "customers/1234567890/adGroupCriteria/456~900";
}

TEST_F(GoogleAdsPublishRoutes, AFetchBegunBeforeAPublishKeepsWhatGoogleConfirmed) {
  edited_account();
  ASSERT_EQ(publish(validated()).status, 200u);
  auto published = mirror_rows();
  ASSERT_EQ(text(std::string("SELECT count(*) FROM google_ads_objects WHERE resource_name = '") + kCreated + "'"), "1");

  // Nothing is edited any more, so the copy is taken in at once; it predates
  // the publish, which is replayed over it.
  EXPECT_FALSE(save(fetched_before(1)));
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_fetches"), "0");
  EXPECT_EQ(text(std::string("SELECT google || ' ' || state || ' ' || removed_in_google || ' ' || parent FROM "
                             "google_ads_objects WHERE resource_name = '") +
                 kCreated + "'"),
            std::string(R"({"resource_name":")") + kCreated + R"(","ad_group":")" + ga::kGroup +
                R"(","keyword.match_type":"EXACT","keyword.text":"trail"} pulled 0 )" + ga::kGroup);
  EXPECT_EQ(text(std::string("SELECT json_extract(google, '$.cpc_bid_micros') || local FROM google_ads_objects "
                             "WHERE resource_name = '") +
                 ga::kKeyword + "'"),
            "2000000{}");
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_objects WHERE resource_name LIKE 'local:%'"), "0");
  auto once = mirror_rows();
  EXPECT_EQ(once.size(), published.size());

  // The same copy again gives the same mirror.
  EXPECT_FALSE(save(fetched_before(1)));
  EXPECT_EQ(mirror_rows(), once);

  // A copy read after the publish is taken as Google gives it.
  auto later = fetched_before(std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(save(later));
  EXPECT_EQ(text(std::string("SELECT count(*) FROM google_ads_objects WHERE resource_name = '") + kCreated + "'"), "0");
  EXPECT_EQ(text(std::string("SELECT json_extract(google, '$.cpc_bid_micros') FROM google_ads_objects "
                             "WHERE resource_name = '") +
                 ga::kKeyword + "'"),
            "1000000");
}

TEST_F(GoogleAdsPublishRoutes, AMergeAfterAPublishKeepsALaterLocalEdit) {
  edited_account();
  ASSERT_EQ(publish(validated()).status, 200u);
  exec(std::string("UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\":3000000}' WHERE resource_name = '") +
       ga::kKeyword + "'");
  exec(std::string("UPDATE google_ads_objects SET local = '{\"status\":\"PAUSED\"}' WHERE resource_name = '") +
       kCreated + "'");

  EXPECT_TRUE(save(fetched_before(1)));
  {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto r = tarvo_engine::google_ads_pull::apply_checked(hold.connection(), "g", "1234567890", /*discard=*/false);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, tarvo_engine::google_ads_pull::ApplyOutcome::Applied);
  }
  EXPECT_EQ(text(std::string("SELECT json_extract(google, '$.cpc_bid_micros') || local FROM google_ads_objects "
                             "WHERE resource_name = '") +
                 ga::kKeyword + "'"),
            R"(2000000{"cpc_bid_micros":3000000})");
  EXPECT_EQ(
      text(std::string("SELECT json_extract(google, '$.\"keyword.text\"') || ' ' || local || ' ' || state || ' ' || "
                       "removed_in_google FROM google_ads_objects WHERE resource_name = '") +
           kCreated + "'"),
      R"(trail {"status":"PAUSED"} pulled 0)");

  auto drafts = body_of(ask("GET", "/v1/ads/google/g/drafts"));
  EXPECT_NE(drafts.dump().find(kCreated), std::string::npos) << drafts.dump();
  EXPECT_EQ(drafts.dump().find("local:"), std::string::npos) << drafts.dump();
}
