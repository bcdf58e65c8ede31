// Publishing Google Ads edits through the engine API against a local stand-in
// of the publish endpoint (reached through the Google Ads connector's base
// override): validate, publish, reconcile and the current batch, with every
// refusal and uncertain outcome.
#include "engine/api/google_ads_publish_routes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_edits/drafts.hpp"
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

// Parsing is done without exceptions, so a body that is not JSON gives a discarded value and
// is_object() turns it away. In that case, and when "error" is absent or not a string, the raw
// body is returned, so a failed comparison prints what the engine really answered.
std::string error_of(const rt::http::Response& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

// Json is the ordered variant of nlohmann's type, so keys keep the order they arrived in and
// dump() gives back a comparable text. A body that does not parse yields a discarded value rather
// than a throw here, but reading a member of that value does throw, which is why the tests check
// the status first.
Json body_of(const rt::http::Response& r) { return Json::parse(r.body, nullptr, false); }

// Falls back to an empty string when the engine reports no API version, so the helpers below can
// be built without a check of their own. The same text goes into the type list, the fetched copies
// and the expected payloads, which keeps all of them on one version.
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

// Runs the real engine against a scripted provider. The test thread talks to the engine's routes
// and its control database, while the provider's callback answers the engine on another thread,
// and both share the flags, the reply queue and the endpoint under one mutex. SetUp installs the
// callback before it starts the engine. A test then fills the mirror, validates to get a batch id
// and publishes or reconciles with that id.
class GoogleAdsPublishRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // Decides the answer to one request in a fixed order: drop all, drop one, wait, scripted
    // reply, and last the endpoint model. The lock is taken first, so a test that changes a flag
    // under the same mutex knows whether the next request sees it. A dropped or scripted request
    // does not reach the endpoint, so its account and its applied count stay as they were.
    google.script([this](const test_support::Call& c) {
      std::unique_lock lock(mutex);
      if (hang_up) return test_support::Reply{.hang_up = true};
      if (hang_up_once) {
        hang_up_once = false;
        return test_support::Reply{.hang_up = true};
      }
      // Tells the test that a request has arrived, then waits. The wait gives the mutex up, which
      // is what lets the test take it to clear the flag; once woken, the request goes on to the
      // reply queue or the endpoint as usual.
      if (hold) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !hold; });
      }
      // Scripted replies are used up in the order they were queued, one per request. A reply
      // queued before a validation would therefore be spent on that validation and not on the
      // publish after it.
      if (replies.size()) {
        auto r = replies.front();
        replies.erase(replies.begin());
        return r;
      }
      // The endpoint model answers from its own account and type list. It works on the parsed
      // body, so the engine's real request decides the outcome, and the HTTP status is 200 even
      // when the answer itself carries a refusal.
      Json body = Json::parse(c.body, nullptr, false);
      return test_support::Reply::json(200, endpoint.answer(body).dump());
    });
    start_engine();
  }
  // Can be called again in the middle of a test to act as a restart: the rows written earlier are
  // still there, and the sources, the sign-in and the type list are put back to a known state. A
  // second call with another config is how the tests change the connected account under an
  // existing batch.
  void start_engine(const std::string& config = R"({"customer_id":"1234567890"})") {
    test::EngineOptions options;
    options.overrides.connector_bases["google_ads"] = google.base_url();
    options.overrides.sign_in_base = google.base_url() + "/sign-in/";
    options.settings = {{"ads_manager_enabled", "on"}};
    start(std::move(options));
    // On a restart the row exists already and the insert is ignored, so the UPDATE after it is
    // what brings in a changed config. The config is spliced into the SQL as it is and must not
    // contain a single quote.
    exec(
        "INSERT OR IGNORE INTO sources (id, name, connector, config, created_at, updated_at) VALUES ('g', 'Shop', "
        "'google_ads', '" +
        config + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    exec("UPDATE sources SET config = '" + config + "' WHERE id = 'g'");
    // A second source with the same customer ID, but without mirrored objects or a sign-in of its
    // own. It lets a test show that a batch belongs to its source and not to the customer, and
    // that the publish permit is shared between sources.
    exec(
        "INSERT OR IGNORE INTO sources (id, name, connector, config, created_at, updated_at) VALUES ('h', 'Other', "
        "'google_ads', '{\"customer_id\":\"1234567890\"}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    // The token expires an hour from now, so the engine can use it without a refresh and the calls
    // carry "Bearer at-1". The time is floored to whole seconds because date's %T would otherwise
    // print the clock's fraction as well.
    auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(state_->secrets()->save(
        "source:g",
        Json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_at", date::format("%FT%TZ", expires)}}));
    // The local variable hides the fixture's flag of the same name for the rest of the function;
    // the same is true in the other helpers that open the control database. Setting the flag has
    // to be done where no such local is in scope.
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    ASSERT_TRUE(gads::save_types(hold.connection(), current_types(), "2026-01-01T00:00:00Z"));
  }
  // Goes through the engine's own connection, in contrast to the tests that open control.sqlite
  // themselves. That also matters for temporary objects, which SQLite keeps per connection. A
  // failed statement ends only this helper, as gtest's ASSERT returns from the function it stands
  // in, and the test goes on with a recorded failure.
  void exec(const std::string& sql) {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto r = hold.connection().exec(sql);
    ASSERT_TRUE(r) << r.error().chain() << "\n" << sql;
  }
  // Gives the first column of the first row as text, so a count of zero compares equal to "0" and
  // a computed flag to "1". No row, or a failed step, gives an empty optional, which does not
  // compare equal to any expected text.
  std::optional<std::string> text(const std::string& sql) {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto st = hold.connection().prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    return row && *row ? st->column_text(0) : std::nullopt;
  }
  // Replaces the rows of source g and leaves other sources, change sets and batches alone. Because
  // it starts with a delete, calling it again wipes whatever an earlier publish or edit left in
  // the mirror. The JSON is spliced between single quotes, so the fixture values must not contain
  // one.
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
    // The pointer from find() points into the vector, so it is used before the push_back below,
    // which may move the elements. Google's value stays at 1000000 and only the local side becomes
    // 2000000, which is what makes this row an edit.
    ga::find(objects, ga::kKeyword)->local.get()["cpc_bid_micros"] = 2000000;
    // A row that exists only locally: its name starts with "local:", Google's side is an empty
    // object and the state is New. A confirmed publish has to swap that name for one given by
    // Google.
    objects.push_back(ga::object("ad_group_criterion", "local:k", ga::kGroup, Json::object(),
                                 Json{{"keyword.text", "trail"}, {"keyword.match_type", "EXACT"}},
                                 ga::ObjectState::New));
    mirror(objects);
  }
  // The two selections that match edited_account(). The expected pair repeats what the user saw,
  // so validation can refuse a row that has changed since. The path "@state" selects the row
  // itself and not a field, so Google's side is null and the local side is the word "new".
  static std::string picks() {
    return Json::array({Json{{"resourceName", ga::kKeyword},
                             {"path", "cpc_bid_micros"},
                             {"expected", Json{{"google", 1000000}, {"local", 2000000}}}},
                        Json{{"resourceName", "local:k"},
                             {"path", "@state"},
                             {"expected", Json{{"google", nullptr}, {"local", "new"}}}}})
        .dump();
  }
  // The body is passed as raw text and not as Json, so a test controls exactly how numbers are
  // written, such as 2000000 against 2000000.0.
  rt::http::Response validate(const std::string& body, const std::string& source = "g") {
    return ask("POST", "/v1/ads/google/" + source + "/publish/validate", body, {{"Content-Type", "application/json"}});
  }
  // The batch id travels in the path and there is no body: what is sent to Google comes from the
  // stored batch. An empty id leaves a path that ends in a slash, which no route takes, and the
  // table test further down counts on the 404 this gives.
  rt::http::Response publish(const std::string& batch, const std::string& source = "g") {
    return ask("POST", "/v1/ads/google/" + source + "/publish/" + batch);
  }
  rt::http::Response reconcile(const std::string& batch) {
    return ask("POST", "/v1/ads/google/g/publish/" + batch + "/reconcile");
  }
  // Used where the receipt itself does not matter. It uses EXPECT because gtest's fatal ASSERT
  // cannot be used in a function that returns a value; a refusal is recorded and the error object,
  // having no "id", gives an empty string.
  std::string validated() {
    auto r = validate(picks());
    EXPECT_EQ(r.status, 200u) << r.body;
    return body_of(r).value("id", "");
  }

  // Google's copy as a pull that began at `fetched_at_us` read it: the
  // account before any publish.
  tarvo_engine::google_ads_pull::FetchedCopy fetched_before(std::int64_t fetched_at_us) {
    // Only the microsecond time varies between copies; the printed time is the same whatever is
    // passed. The tests use 1 for a copy begun before any publish and the largest int64 for one
    // begun after all of them, so no clock reading is needed.
    tarvo_engine::google_ads_pull::FetchedCopy copy;
    copy.record = {"1234567890", version(), "2026-01-02T00:00:00Z", fetched_at_us};
    copy.objects = ga::account();
    return copy;
  }
  // The result tells whether the copy was put aside to wait for a decision. It is false when there
  // are no local edits and the copy goes straight into the mirror, and true when an edit exists
  // and the user must merge or discard first.
  bool save(const tarvo_engine::google_ads_pull::FetchedCopy& copy) {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto r = tarvo_engine::google_ads_pull::save_fetch(hold.connection(), "g", copy);
    EXPECT_TRUE(r) << r.error().chain();
    return r && *r;
  }
  // Reads the first column of each row, with SQL NULL written as the word "NULL" so that the list
  // keeps its length. A failed step ends the list in the same way as the last row does, so an
  // error shows up as a shorter list than expected.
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
  // Joins the columns a write-back may touch into one line per object, so that a single comparison
  // covers the name, the parent, both JSON texts, the state and the removed flag. The order by
  // name makes two readings comparable as whole lists.
  std::vector<std::string> mirror_rows() {
    return rows(
        "SELECT resource_name || ' ' || coalesce(parent, '-') || ' ' || google || ' ' || local || ' ' || state || ' ' "
        "|| removed_in_google FROM google_ads_objects WHERE source_id = 'g' ORDER BY resource_name");
  }

  // Records the requests before the callback decides how to answer, so calls() also holds those
  // whose connection was dropped. Tests use that both to count attempts and to replay a lost
  // request.
  test_support::FakeProvider google;
  // Guards the endpoint, the reply queue and the flags below. The callback holds it while it
  // answers, so a test must not keep it locked across a call to the engine: the callback would
  // then wait for the test and the test for the engine.
  std::mutex mutex;
  // Stands for what Google has saved. It survives an engine restart within a test, and a confirmed
  // publish changes it, so a test that validates the same original edits again must first replace
  // it with a new one.
  tarvo_engine::test::FakePublishEndpoint endpoint{current_types(), "1234567890", google_copy()};
  std::vector<test_support::Reply> replies;
  // Stays in force until the test clears it, so any retry the engine made would be dropped as
  // well.
  bool hang_up = false;
  bool hang_up_once = false;  // the next call only
  // While set, the stand-in holds its answer until the test clears it.
  bool hold = false;
  // Set by the callback when a request has begun to wait, and not reset by it. A test that holds a
  // second request has to clear this flag itself, or its wait would be met by the first one.
  bool held = false;
  // Carries both directions: the callback signals that a request is held, and the test signals
  // that it may go on. Each side waits with its own predicate, so a wake-up meant for the other
  // side does no harm.
  std::condition_variable changed;
};

// Follows one batch from validation to a confirmed publish, then checks that neither a second
// publish nor a reconcile can act on it. It also pins down the request itself: the path, the
// token, the action and the proof.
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
  // The connector's base, then the segment and the customer: no API version.
  EXPECT_EQ(call.path, "/api/local/google-ads/test-changes/1234567890");
  EXPECT_EQ(call.header("Authorization"), "Bearer at-1");
  // The config of source g names no manager account here, so the header must be left out
  // altogether and not sent empty.
  EXPECT_FALSE(call.has_header("login-customer-id"));
  EXPECT_EQ(Json::parse(call.body)["action"], "validate");
  const std::string id = receipt["id"];
  EXPECT_EQ(id.size(), 36u);

  // Reading the current batch does not need the id: the route gives back the latest batch of the
  // source, which is how a client finds it again after a reload.
  r = ask("GET", "/v1/ads/google/g/publish");
  EXPECT_EQ(body_of(r)["id"], id);

  r = publish(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  receipt = body_of(r);
  EXPECT_EQ(receipt["state"], "confirmed") << r.body;
  // Counts publishes and not single changes: the batch carries a bid update and a new keyword, yet
  // the count is one.
  EXPECT_EQ(endpoint.applied(), 1);
  Json sent = Json::parse(google.calls().back().body);
  EXPECT_EQ(sent["action"], "publish");
  // The proof came from Google with the validation answer and was stored with the batch. It is
  // sent along so that Google can tie the publish to what it validated; it is not part of the
  // receipt given to the client.
  EXPECT_TRUE(sent.contains("proof"));
  // The new keyword took Google's name; the published bid is Google's now.
  EXPECT_EQ(text("SELECT state FROM google_ads_objects WHERE resource_name = "
                 "'customers/1234567890/adGroupCriteria/456~900'"),
            "pulled");
  // The local row must be gone and not left beside the new one, or the keyword would show twice
  // and could be published again.
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_objects WHERE resource_name = 'local:k'"), "0");
  // Joining Google's bid and the local edits in one text checks both halves of the write-back:
  // 2000000 has moved to Google's side and the local side is the empty object "{}". Had only one
  // half been done, the text would be "1000000{}" or would still hold the edit.
  EXPECT_EQ(text(std::string("SELECT json_extract(google, '$.cpc_bid_micros') || local FROM google_ads_objects "
                             "WHERE resource_name = '") +
                 ga::kKeyword + "'"),
            "2000000{}");

  // Once dispatched, a batch cannot be sent again, and a confirmed one has nothing left to
  // reconcile. The unchanged applied count at the end shows that both refusals came before Google
  // was asked to make a change.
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
  // Puts the batch row into one short text: the state, the message or "-", then 1 while there is
  // no confirmation time and 1 while there is no dispatch time. So "validated - 1 1" has neither
  // time, an unknown outcome ends in "1 0" and a confirmed one in "0 0".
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
  // Kept as text and not as parsed JSON, because the later checks compare the payload byte for
  // byte.
  const auto saved = payload();
  ASSERT_TRUE(saved);
  const Json stored = Json::parse(*saved);
  EXPECT_EQ(stored["id"], id);
  EXPECT_EQ(stored["changes"].size(), 2u);
  EXPECT_TRUE(stored.contains("proof"));
  // The stored batch is turned into a receipt by the same rules whether it is answered at once or
  // read back later, so the two bodies must be the same text.
  EXPECT_EQ(ask("GET", "/v1/ads/google/g/publish").body, r.body);

  {
    std::lock_guard lock(mutex);
    hang_up = true;
  }
  r = publish(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "unknown");
  EXPECT_EQ(row(), "unknown Could not confirm the response from Google Ads. 1 0");
  // No batch id is needed in this query, as the test makes a single batch. The value is kept to
  // show that a later reconcile does not move the time of the original submission.
  const auto dispatched_at = text("SELECT dispatched_at_us FROM google_ads_publish_batches");
  EXPECT_EQ(payload(), saved);
  EXPECT_EQ(ask("GET", "/v1/ads/google/g/publish").body, r.body);
  {
    // Google did save the changes the dropped answer was for.
    std::lock_guard lock(mutex);
    hang_up = false;
    // The provider logged the dropped publish, so its body can be handed to the endpoint here,
    // under the lock the callback would normally hold. After this the endpoint's account has the
    // changes and the reconcile below finds them.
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
  // The new keyword is the first change although picks() names it second: the order of the change
  // list is the engine's own and does not follow the order of the selections.
  EXPECT_EQ(kept["changes"][0]["newResourceName"], "customers/1234567890/adGroupCriteria/456~900");
  EXPECT_EQ(kept["changes"][0]["observed"].dump(), R"({"keyword.match_type":"EXACT","keyword.text":"trail"})");
  EXPECT_EQ(kept["changes"][1]["observed"].dump(), R"({"cpc_bid_micros":2000000})");
  // Confirmation may add these two keys and nothing else. With them taken out, the remaining text
  // must equal the payload saved at validation, which works because ordered_json keeps the other
  // keys in their places.
  for (auto& change : kept["changes"]) {
    change.erase("newResourceName");
    change.erase("observed");
  }
  EXPECT_EQ(kept.dump(), *saved);
  EXPECT_EQ(ask("GET", "/v1/ads/google/g/publish").body, r.body);
  // Publishing and reconciling update the batch they were given; neither adds a row of its own.
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_publish_batches"), "1");
}

// A publish builds the change list again from the mirror and compares it with the stored one. Here
// the bid moved from 2000000 to 3000000 after validation, so the publish is refused, the batch
// stays validated and the one recorded call is the validation.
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
  // One edit used in two ways: first through the engine while a validation is under way, then
  // through a separate connection after a finished validation. The publish must refuse both, so it
  // has to read the rows again and cannot rely on what the engine itself wrote.
  const std::string edit = std::string("UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\":3000000}' WHERE ") +
                           "resource_name = '" + ga::kKeyword + "'";
  // While the validation is on its way to Google.
  edited_account();
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  // Runs on another thread because the request does not come back until the flag is cleared
  // further down. Called directly it would block the thread that has to clear it.
  auto on_its_way = std::async(std::launch::async, [&] { return validate(picks()); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [this] { return held; }));
  }
  // By now the engine has read the rows and sent the old bid to Google, so the validation still
  // succeeds with 2000000. The difference comes to light when the publish reads the row and finds
  // 3000000.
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
    // A second SQLite connection to the same database file, as another process would have. The
    // scope closes it before the publish, so no lock of its own is left on the database.
    auto other = sqlite::Connection::open(folder() / "control.sqlite");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec(edit));
  }
  r = publish(id);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Your changes are not the ones validated. Validate again.");
  EXPECT_EQ(endpoint.applied(), 0);
  // Two validations reached Google and neither publish did.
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
  // Writes the whole local object, so it has to repeat the bid that is being published. The
  // write-back must then take out the bid, which Google has confirmed, and leave the status.
  const std::string edit = std::string(
                               "UPDATE google_ads_objects SET local = "
                               "'{\"cpc_bid_micros\":2000000,\"status\":\"PAUSED\"}' WHERE resource_name = '") +
                           ga::kKeyword + "'";
  // The expected row up to and including the space before the local edits, so that each check can
  // add its own ending. The published bid sits in the place of the old one, since updating a key
  // does not change the key order.
  const std::string keyword =
      std::string(ga::kKeyword) + " " + ga::kGroup +
      R"( {"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED",)"
      R"("cpc_bid_micros":2000000} )";
  for (const bool other_connection : {false, true}) {
    SCOPED_TRACE(other_connection ? "another connection" : "the engine's connection");
    {
      std::lock_guard lock(mutex);
      // The first round left the bid at 2000000 in the endpoint. The selection says that Google
      // has 1000000, so without a new endpoint the second round's validation would be refused.
      endpoint = tarvo_engine::test::FakePublishEndpoint{current_types(), "1234567890", google_copy()};
    }
    edited_account();
    auto r = validate(bid_only);
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string id = body_of(r)["id"];
    {
      std::lock_guard lock(mutex);
      hold = true;
      // Still true from the previous round. Left as it is, the wait below would return at once and
      // the edit could be made before the publish was on its way.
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
      // Made while the engine waits for Google, so the write must go through: the engine cannot be
      // holding a write transaction on the database for the length of the request.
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
    // A null message means that the mirror was updated. A write-back that fails leaves the state
    // confirmed too, but with a message, as the last case of the table test shows.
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
  // The counterpart of the loop above: with no later edit the local side ends up as the empty
  // object, while Google's side is the same text.
  EXPECT_NE(std::ranges::find(stored, keyword + "{} pulled 0"), stored.end()) << testing::PrintToString(stored);
}

// A keyword whose text is edited goes to Google as a new criterion even
// when only its bid is selected: the old one is removed, the new one carries
// the text and the bid, and the mirror's keyword takes Google's new name with
// no edit left.
TEST_F(GoogleAdsPublishRoutes, ABidOfAKeywordWithAnEditedTextIsPublishedAsItsReplacement) {
  auto objects = ga::account();
  // Sets the whole local object, so the row has two edits, though the selection below names just
  // the bid. Google cannot change the text of an existing keyword, so the text edit decides how
  // the bid is published.
  ga::find(objects, ga::kKeyword)->local.get() = Json{{"keyword.text", "trail shoes"}, {"cpc_bid_micros", 2000000}};
  mirror(objects);
  auto r = validate(Json::array({Json{{"resourceName", ga::kKeyword},
                                      {"path", "cpc_bid_micros"},
                                      {"expected", Json{{"google", 1000000}, {"local", 2000000}}}}})
                        .dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  Json receipt = body_of(r);
  // One selected edit becomes two changes, first the removal and then the creation. The second
  // names the old keyword in "replaces", which is how the write-back knows which mirror row takes
  // the new name.
  ASSERT_EQ(receipt["changes"].size(), 2u) << r.body;
  EXPECT_EQ(receipt["changes"][0]["op"], "remove");
  EXPECT_EQ(receipt["changes"][1]["op"], "create");
  EXPECT_EQ(receipt["changes"][1]["replaces"], ga::kKeyword);
  r = publish(receipt["id"]);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "confirmed") << r.body;
  EXPECT_EQ(body_of(r)["message"], nullptr) << r.body;
  EXPECT_FALSE(endpoint.account().contains(ga::kKeyword));
  const std::string made = "customers/1234567890/adGroupCriteria/456~900";
  ASSERT_TRUE(endpoint.account().contains(made));
  // The new keyword has the edited text and bid, and also the match type and status, which were
  // not edited but taken over from the old keyword. Without that, the replacement would lose
  // settings the user did not touch.
  EXPECT_EQ(endpoint.account().at(made).dump(),
            R"({"cpc_bid_micros":2000000,"keyword.match_type":"PHRASE","keyword.text":"trail shoes",)"
            R"("status":"ENABLED"})");
  const auto stored = mirror_rows();
  EXPECT_NE(std::ranges::find(stored, made + " " + ga::kGroup + R"( {"resource_name":")" + made + R"(","ad_group":")" +
                                          ga::kGroup +
                                          R"(","cpc_bid_micros":2000000,"keyword.match_type":"PHRASE",)"
                                          R"("keyword.text":"trail shoes","status":"ENABLED"} {} pulled 0)"),
            stored.end())
      << testing::PrintToString(stored);
  // The old row must be gone and not just marked as removed, because the new one has taken its
  // place in the mirror.
  EXPECT_EQ(text(std::string("SELECT count(*) FROM google_ads_objects WHERE resource_name = '") + ga::kKeyword + "'"),
            "0");
}

// Each edit the drafts list, selected alone, validates when the drafts call it
// publishable, and goes as its object's replacement exactly when a field of
// that object is marked as the replacement one; an edit the drafts mark as not
// carried by the replacement is refused as not publishable.
TEST_F(GoogleAdsPublishRoutes, EachDraftSelectedAloneValidatesAsTheDraftsMarkIt) {
  const std::string campaign_keyword = "customers/1234567890/campaignCriteria/1~5";
  auto objects = ga::account();
  ga::find(objects, ga::kKeyword)->local.get() =
      Json{{"keyword.text", "trail shoes"}, {"cpc_bid_micros", 2000000}, {"status", "PAUSED"}};
  // A changed "negative" makes the location be replaced, like a changed text does for a keyword.
  // The status edit beside it has a different fate: the drafts mark it as not carried over by the
  // replacement.
  ga::find(objects, ga::kLocation)->local.get() = Json{{"negative", true}, {"status", "PAUSED"}};
  ga::find(objects, ga::kCampaign)->local.get() = Json{{"name", "Boots"}};
  // A campaign-level keyword, which the shared account does not have. It shows that the rule for
  // status depends on the resource: an ad group keyword takes its status along when it is
  // replaced, this one does not.
  objects.push_back(ga::object(
      "campaign_criterion", campaign_keyword, ga::kCampaign,
      Json{{"keyword.text", "cheap"}, {"keyword.match_type", "BROAD"}, {"negative", true}, {"status", "ENABLED"}},
      Json{{"keyword.text", "free"}, {"status", "PAUSED"}}));
  mirror(objects);
  {
    auto copy = google_copy();
    // The endpoint must know the added keyword too, or its validation would fail for a reason that
    // has nothing to do with the drafts. back() is the object pushed just above.
    copy[campaign_keyword] = objects.back().google.get();
    std::lock_guard lock(mutex);
    endpoint = tarvo_engine::test::FakePublishEndpoint(current_types(), "1234567890", std::move(copy));
  }
  // Asks the engine's function directly and not through the route, so the marks are at hand as
  // fields and the test can compare them with what validation does.
  auto view = tarvo_engine::google_ads_edits::drafts(state_->control(), "g");
  ASSERT_TRUE(view) << view.error().chain();
  // Gathered per object and not per field: one field marked as replacing means that the whole
  // object is replaced, so its other edits follow. The keyword's bid, for example, is not itself
  // the reason but is published through the replacement.
  std::set<std::string> replaced;
  for (const auto& e : view->drafts)
    if (e.replacement) replaced.insert(e.resource_name);
  EXPECT_EQ(replaced, (std::set<std::string>{ga::kKeyword, ga::kLocation, campaign_keyword}));
  std::vector<std::string> seen;
  for (const auto& e : view->drafts) {
    SCOPED_TRACE(e.resource_name + " " + e.path);
    Json pick{{"resourceName", e.resource_name},
              {"path", e.path},
              {"expected", Json{{"google", e.google ? e.google->get() : Json()}, {"local", e.value.get()}}}};
    // Nothing is published in this loop, so the endpoint's account stays the same and one draft
    // cannot affect the next. A validated batch that was not published does not stand in the way
    // of another validation.
    auto r = validate(Json::array({pick}).dump());
    // Records the mark for each draft, with "-" for one that can be published. The list is
    // compared as a whole at the end, so a draft that disappears or changes place is caught even
    // though the loop only looks at those it was given.
    seen.push_back(e.resource_name + " " + e.path + " " + e.unpublishable.value_or("-"));
    if (e.unpublishable) {
      EXPECT_EQ(r.status, 400u) << r.body;
      EXPECT_EQ(error_of(r), "Google Ads does not let a selected change be published as it is.");
      continue;
    }
    ASSERT_EQ(r.status, 200u) << r.body;
    Json changes = body_of(r)["changes"];
    // A plain update has no "replaces" key, so its presence is tested first; reading a key that a
    // const object lacks is not allowed in nlohmann's type.
    const bool replacing =
        std::ranges::any_of(changes, [](const Json& c) { return c.contains("replaces") && c["replaces"].is_string(); });
    EXPECT_EQ(replacing, replaced.contains(e.resource_name)) << changes.dump();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      std::string(ga::kKeyword) + " cpc_bid_micros -",
                      std::string(ga::kKeyword) + " keyword.text -",
                      std::string(ga::kKeyword) + " status -",
                      std::string(ga::kCampaign) + " name -",
                      std::string(ga::kLocation) + " negative -",
                      std::string(ga::kLocation) + " status notInReplacement",
                      campaign_keyword + " keyword.text -",
                      campaign_keyword + " status notInReplacement",
                  }));
}

// The comparison before a publish covers more than the selected rows. The first case changes what
// may be edited and the second changes the parent of the new keyword; in both, the two selected
// rows stay exactly as they were at validation.
TEST_F(GoogleAdsPublishRoutes, TheRecheckFollowsTheTypeListAndEveryRowTheChangeListReads) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the bid is no longer editable",
       [&] {
         // Works on a copy of the list and saves it over the stored one, as a later pull of the
         // types would. The bid is then read-only and the change can no longer be built.
         auto types = current_types();
         for (auto& f : types.resources.at("ad_group_criterion").fields)
           if (f.path == "cpc_bid_micros") f.access = tarvo_engine::google_ads_types::FieldAccess::ReadOnly;
         tarvo_engine::control::ControlDb::Hold hold(state_->control());
         ASSERT_TRUE(gads::save_types(hold.connection(), types, "2026-01-03T00:00:00Z"));
       }},
      {"the ad group was removed in Google",
       [&] {
         // The ad group is not selected, but the keyword rows hang under it. If the check looked
         // at the selected rows alone, this publish would go out and ask Google to add a keyword
         // to a group that is gone.
         exec(std::string("UPDATE google_ads_objects SET removed_in_google = 1 WHERE resource_name = '") + ga::kGroup +
              "'");
       }},
  };
  for (const auto& c : cases) {
    edited_account();
    {
      tarvo_engine::control::ControlDb::Hold hold(state_->control());
      // The first case left a list with a read-only bid, with which the next validation could not
      // succeed. The mirror is renewed for the same reason: the second case marks the ad group as
      // removed.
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
  // The older batch is published although a newer one exists, so a validation does not cancel the
  // ones before it. What counts is that its changes still match the mirror.
  auto r = publish(first);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "confirmed") << r.body;
  EXPECT_EQ(endpoint.applied(), 1);
  // Two validations and one publish: building the changes again is done from the local rows and
  // does not ask Google.
  EXPECT_EQ(google.call_count(), 3u);
}

TEST_F(GoogleAdsPublishRoutes, ADroppedConnectionLeavesTheOutcomeUnknownUntilReconciled) {
  edited_account();
  const std::string id = validated();
  // Has to be made before the publish, because a validation is refused as soon as an outcome is
  // unknown. It serves to show that a batch validated earlier is blocked as well.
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
  // An unknown outcome blocks new work until it is settled: Google may already have the changes,
  // and sending them a second time could create the new keyword twice. Both the validation and the
  // other batch are refused, and that batch stays validated for later use.
  r = validate(picks());
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Check the previous submission with Google before validating again.");
  r = publish(later);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Check the last submission before publishing again.");
  EXPECT_EQ(text("SELECT state FROM google_ads_publish_batches WHERE id = '" + later + "'"), "validated");

  {
    std::lock_guard lock(mutex);
    // Queued for the reconcile. A rejection is a clear answer to a publish but not to this
    // question, since it says nothing about what the earlier submission did. The batch therefore
    // stays unknown and can be checked again.
    replies.push_back(test_support::Reply::json(200, R"({"state":"rejected","message":"no"})"));
  }
  r = reconcile(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "unknown");
  EXPECT_EQ(body_of(r)["message"], "Google did not confirm the outcome.");
  Json sent = Json::parse(google.calls().back().body);
  EXPECT_EQ(sent["action"], "reconcile");
  // Without a proof the request asks what happened and cannot be taken for a new publish. The time
  // of the submission is sent so that Google can look for it.
  EXPECT_FALSE(sent.contains("proof"));
  const std::string at = sent["dispatchedAt"];
  // The time is in UTC with milliseconds: 19 characters up to the seconds, a point, three digits
  // and the Z make 24, as in "2026-01-01T00:00:00.123Z".
  EXPECT_EQ(at.size(), 24u) << at;
  EXPECT_EQ(at.substr(19, 1), ".");
  EXPECT_EQ(at.back(), 'Z');
}

// A publish whose connection closes before Google answers is sent once and
// its outcome is unknown: libcurl, which had reused the connection of the
// validation, sent the changes again on a new one, and Google made them
// twice, the second time answered as the publish.
TEST_F(GoogleAdsPublishRoutes, APublishWhoseConnectionClosesUnansweredIsSentOnce) {
  edited_account();
  const std::string id = validated();
  // Read after the validation, which has left a connection that could be reused; that is the
  // situation in which a client might resend on its own.
  const auto before = google.call_count();
  {
    std::lock_guard lock(mutex);
    // Only the first request is dropped. A repeated one would be answered by the endpoint, so a
    // hidden retry would show twice: as a confirmed state and as a count that is two higher.
    hang_up_once = true;
  }
  auto r = publish(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "unknown");
  EXPECT_EQ(google.call_count(), before + 1);
}

TEST_F(GoogleAdsPublishRoutes, ABatchLeftDispatchingShowsAsUnknownAfterARestart) {
  edited_account();
  const std::string id = validated();
  // Writes the state an engine leaves behind when it stops between sending and storing the answer.
  // The time is in microseconds: 1767225600 seconds is the start of 2026 in UTC, and 123456 is the
  // fraction.
  exec("UPDATE google_ads_publish_batches SET state = 'dispatching', dispatched_at_us = 1767225600123456 WHERE id = '" +
       id + "'");
  // Starts over the same control database, so the batch is read as a new engine would find it.
  // Nothing was waiting for the answer any more, so it is shown as unknown and not as still under
  // way.
  start_engine();
  auto r = ask("GET", "/v1/ads/google/g/publish");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r)["state"], "unknown");
  EXPECT_EQ(body_of(r)["message"], "Submission may have reached Google. Check what Google saved.");
  r = reconcile(id);
  ASSERT_EQ(r.status, 200u) << r.body;
  Json sent = Json::parse(google.calls().back().body);
  // The stored 123456 microseconds are cut to 123 milliseconds, the precision used in the request.
  EXPECT_EQ(sent["dispatchedAt"], "2026-01-01T00:00:00.123Z");
  EXPECT_FALSE(sent.contains("proof"));
}

// Separates a refusal from doubt. A 401 says that the changes were not taken, so the batch is
// rejected with Google's own message. A timeout or a server error may come after the work was
// done, so it is unknown, and so is a 200 whose answer does not prove the outcome.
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
    // The previous case may have left an unknown outcome, which would block the validation below.
    exec("DELETE FROM google_ads_publish_batches");
    const std::string id = validated();
    {
      std::lock_guard lock(mutex);
      // Queued after validated(), so it is spent on the publish. The endpoint itself is not asked
      // to publish in this test, so its account needs no renewal between cases.
      replies.push_back(c.reply);
    }
    auto r = publish(id);
    ASSERT_EQ(r.status, 200u) << c.name << ": " << r.body;
    EXPECT_EQ(body_of(r)["state"], c.state) << c.name;
    EXPECT_EQ(body_of(r)["message"], c.message) << c.name;
  }
}

// Goes through the refusals one by one, from the selection itself to the state of the mirror, the
// source's settings and Google's answer. Statuses differ by cause: 400 for a request that cannot
// be right, 409 for one that no longer fits the stored state, 401 for the sign-in and 502 for what
// Google gave back.
TEST_F(GoogleAdsPublishRoutes, BadInputsAreRefusedAndNothingIsSentOrStored) {
  edited_account();
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    const char* message;
  };
  const std::string twice = Json::array({Json::parse(picks())[0], Json::parse(picks())[0]}).dump();
  // The bid is written as 2000000.0 while the mirror holds the integer 2000000. nlohmann's own ==
  // finds these equal, so the refusal shows that the expected value is held to a stricter
  // comparison that also sees how the number is written.
  const std::string five = Json::array({Json{{"resourceName", ga::kKeyword},
                                             {"path", "cpc_bid_micros"},
                                             {"expected", Json{{"google", 1000000}, {"local", 2000000.0}}}}})
                               .dump();
  // Names an edit that is really in the mirror below with the same values, so the refusal is due
  // to the campaign's type, which is DISPLAY in the account, and not to an outdated selection.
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
  // The selected keyword itself is not marked; its ad group is. A removed parent is enough to
  // refuse the selection, since the keyword cannot be reached in Google any more.
  ga::find(gone, ga::kGroup)->removed_in_google = true;
  mirror(gone);
  auto r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Google Ads no longer has a selected object. Revert its edits to discard them.");
  mirror(objects);

  // A row here means that a newer copy of Google's data waits for the user's decision. Validating
  // against the old copy would check the edits against values already known to be out of date.
  exec(
      "INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us) VALUES "
      "('g', '1234567890', 'v1', '2026-01-01T00:00:00Z', 1)");
  r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Choose to merge or discard the new Google data first.");
  exec("DELETE FROM google_ads_fetches");

  // Three digits are not accepted as a customer ID, so the source counts as having none.
  start_engine(R"({"customer_id":"123"})");
  r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(error_of(r), "The Source has no Google Ads customer ID.");
  // In the raw string the escape stays as written and reaches the database as JSON text; only when
  // the engine parses the config does it become a control character. Such a character has no place
  // in an HTTP header, and the engine refuses at the sign-in step.
  start_engine(R"({"customer_id":"1234567890","login_customer_id":"99\u0007"})");
  r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_EQ(error_of(r), "Could not open the Source\u2019s Google sign-in. Reconnect it and try again.");
  // Covers all the checks so far: none of them needed Google, not even for a token.
  EXPECT_EQ(google.call_count(), 0u) << "a manager id with a control character is never sent";
  start_engine();

  {
    std::lock_guard lock(mutex);
    // The answer claims success but has no changes, and its operations are not those that were
    // asked for. The engine compares them with its own and, as they differ, stores no batch that
    // could be published later.
    replies.push_back(test_support::Reply::json(
        200, R"({"state":"validated","proof":"p","changes":[],"operations":[{"AdGroupOperation":{}}]})"));
  }
  r = validate(Json::array({Json::parse(picks())[0]}).dump());
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(error_of(r), "Google did not validate the exact selected changes.");
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_publish_batches"), "0");
}

// An id that names no Google Ads source is told so, and Google is not asked
// for the type list on its behalf.
TEST_F(GoogleAdsPublishRoutes, AValidateOfNoGoogleAdsSourceIsToldSoWhileGoogleIsUnreachable) {
  edited_account();
  // Without a stored type list the engine would have to get one from Google before it can build
  // changes, which makes the order of the checks visible.
  exec("DELETE FROM google_ads_types");
  exec(
      "INSERT INTO sources (id, name, connector, config, created_at, updated_at) VALUES ('c', 'Upload', 'csv_upload', "
      "'{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  {
    std::lock_guard lock(mutex);
    // Any request made now would fail, and the refusals below would then turn into errors about
    // Google. The unchanged call count shows that none was tried.
    hang_up = true;
  }
  const auto calls = google.call_count();
  // One id exists but belongs to another connector, the other does not exist at all. Both get the
  // same answer.
  for (const std::string id : {"c", "nobody"}) {
    auto r = validate(picks(), id);
    EXPECT_EQ(r.status, 404u) << id << ": " << r.body;
    EXPECT_EQ(error_of(r), "Choose a connected Google Ads source.") << id;
  }
  EXPECT_EQ(google.call_count(), calls);
  // The control for the test: a real Google Ads source in the same state does go on to Google, and
  // the dropped connection comes back as a 502.
  auto g = validate(picks());
  EXPECT_EQ(g.status, 502u) << g.body;
}

TEST_F(GoogleAdsPublishRoutes, AccountAndBatchChecksOfPublish) {
  edited_account();
  const std::string id = validated();
  // Source h has the same customer ID, yet the batch is not found there: a batch is looked up
  // together with its source.
  auto r = publish(id, "h");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(error_of(r), "Select a validated batch.");
  // The batch was validated for customer 1234567890 and the source now points to 1234567891.
  // Publishing it would send the changes to another account than the one the user looked at.
  start_engine(R"({"customer_id":"1234567891"})");
  r = publish(id);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "The connected Google Ads account changed.");
  // The customer is the right one again, but a manager account has been added. The batch keeps the
  // manager it was validated with, here none, and a different way into the account also counts as
  // a change.
  start_engine(R"({"customer_id":"1234567890","login_customer_id":"555"})");
  r = publish(id);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "The connected Google Ads account changed.");
  EXPECT_EQ(google.call_count(), 1u);
}

// The manager ID is used as the user typed it, with its hyphens, in the header and in the stored
// payload. Were only one of them normalised, the comparison made before a publish would find a
// change of account that did not happen.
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
  // The engine's own checks pass, because edited_account() has put the mirror back to the old
  // values. The refusal comes from comparing with Google, which by now holds 2000000 where the
  // selection expects 1000000.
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
  // Sent for the other source, so the permit covers the whole engine and not one source. The
  // refusal also comes before the source's own data is looked at, as h has no mirrored objects.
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
  // The refusal is an outcome of the batch and not an error of the request, hence status 200 with
  // the reason in the receipt.
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body_of(r)["state"], "rejected");
  EXPECT_EQ(body_of(r)["message"], "Could not open the Source\u2019s Google sign-in. Reconnect it and try again.");
  EXPECT_EQ(google.call_count(), 1u);
}

TEST_F(GoogleAdsPublishRoutes, ThePermitIsTakenWithoutWaiting) {
  edited_account();
  // The test takes the permit itself, so the refusal can be checked without a second thread or a
  // held request.
  ASSERT_TRUE(state_->google_ads_publish_gate().try_acquire());
  auto r = validate(picks(), "h");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Another Google Ads publish action is in progress.");
  // No batch has this id, yet the answer is about the permit and not about the batch: the permit
  // is tried before the batch is looked up.
  r = publish("x");
  EXPECT_EQ(error_of(r), "Another Google Ads publish action is in progress.");
  // The permit was taken by hand and has to be given back by hand, or it would stay taken for the
  // rest of this engine's life.
  state_->google_ads_publish_gate().release();
  r = ask("GET", "/v1/ads/google/h/publish");
  EXPECT_EQ(r.status, 200u);
  // A source without a batch is not an error: the body is the JSON value null.
  EXPECT_EQ(r.body, "null");
}

// Needs no engine and no fixture, as the mapping is a plain function. A rejection keeps its
// message after a publish, but with the last argument true it becomes unknown, as a reconcile
// answered with "rejected" does above. "Unchanged" passes without a message, and a state that is
// no outcome, such as dispatching, gets the general text.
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
  // Makes sure the publish really left the new keyword in the mirror; without it the later checks
  // could pass or fail for another reason.
  ASSERT_EQ(text(std::string("SELECT count(*) FROM google_ads_objects WHERE resource_name = '") + kCreated + "'"), "1");

  // Nothing is edited any more, so the copy is taken in at once; it predates
  // the publish, which is replayed over it.
  EXPECT_FALSE(save(fetched_before(1)));
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_fetches"), "0");
  // The replayed row must match what the write-back made: the resource name and the ad group stand
  // first, then the values Google read back, and the keyword still hangs under its ad group.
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
  // The replay must not add or lose rows compared with the mirror right after the publish.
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

// Combines a replay with a merge: the confirmed values have to end up on Google's side, and edits
// made after the publish have to stay on the local side, both for an older row and for the keyword
// the publish created.
TEST_F(GoogleAdsPublishRoutes, AMergeAfterAPublishKeepsALaterLocalEdit) {
  edited_account();
  ASSERT_EQ(publish(validated()).status, 200u);
  exec(std::string("UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\":3000000}' WHERE resource_name = '") +
       ga::kKeyword + "'");
  exec(std::string("UPDATE google_ads_objects SET local = '{\"status\":\"PAUSED\"}' WHERE resource_name = '") +
       kCreated + "'");

  // With the two edits in place the copy is not taken in at once but waits, so the merge has to be
  // asked for explicitly.
  EXPECT_TRUE(save(fetched_before(1)));
  {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    // The customer ID is passed along so that a copy of one account cannot be merged after the
    // source was switched to another. With discard false the local edits are kept.
    auto r = tarvo_engine::google_ads_pull::apply_checked(hold.connection(), "g", "1234567890", /*discard=*/false);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, tarvo_engine::google_ads_pull::ApplyOutcome::Applied);
  }
  // Google's side is 2000000, from the replayed publish and not the 1000000 of the copy, and the
  // local side still holds the later 3000000.
  EXPECT_EQ(text(std::string("SELECT json_extract(google, '$.cpc_bid_micros') || local FROM google_ads_objects "
                             "WHERE resource_name = '") +
                 ga::kKeyword + "'"),
            R"(2000000{"cpc_bid_micros":3000000})");
  EXPECT_EQ(
      text(std::string("SELECT json_extract(google, '$.\"keyword.text\"') || ' ' || local || ' ' || state || ' ' || "
                       "removed_in_google FROM google_ads_objects WHERE resource_name = '") +
           kCreated + "'"),
      R"(trail {"status":"PAUSED"} pulled 0)");

  // The edit of the new keyword must be listed under the name Google gave it. A leftover "local:"
  // name would point to a row that no longer exists.
  auto drafts = body_of(ask("GET", "/v1/ads/google/g/drafts"));
  EXPECT_NE(drafts.dump().find(kCreated), std::string::npos) << drafts.dump();
  EXPECT_EQ(drafts.dump().find("local:"), std::string::npos) << drafts.dump();
}

// Validate then publish over a table of accounts: every answer, the stored
// batch row and payload after each route, and the mirror, its change sets
// and its operations after the publish, each held as a whole text (the
// batch id written as <id>).
TEST_F(GoogleAdsPublishRoutes, EachAnswerAndStoredRowOfAValidateAndPublish) {
  // One account with its selections and the full texts expected at each step. The first part of a
  // text is the HTTP status or the batch row, the rest is the body or the payload. Whole texts are
  // used so that an added key, a changed order or a number written in another way is noticed.
  struct Case {
    std::string name;
    // Runs after the mirror has been filled with the plain account, so it only has to add the
    // edits and the history that the case needs.
    std::function<void()> set_up;
    Json picks;
    std::string validated;
    // Either the row summary, a line break and the payload, or "none" when no batch is stored.
    std::string validated_rows;
    std::string published;
    std::string published_rows;
    // The whole of source g's mirror, followed by the change sets and the operations that are left
    // after the publish.
    std::string mirror;
  };
  const auto pick = [](const std::string& name, const std::string& path, Json google, Json local) {
    return Json{{"resourceName", name}, {"path", path}, {"expected", Json{{"google", google}, {"local", local}}}};
  };
  // Changes a row that must already be there; with a name that is not in the mirror the update
  // would touch nothing and raise no error. The state stays "pulled" unless the case marks the row
  // as removed.
  const auto edit = [this](const std::string& name, const std::string& local, const std::string& state = "pulled") {
    exec("UPDATE google_ads_objects SET local = '" + local + "', state = '" + state + "' WHERE resource_name = '" +
         name + "'");
  };
  // One change set per list of operations: {name, path, after}.
  const auto history = [this](const std::vector<std::vector<std::array<std::string, 3>>>& sets) {
    for (const auto& set : sets) {
      exec("INSERT INTO google_ads_change_sets (source_id, created_at) VALUES ('g', '2026-01-02T00:00:00Z')");
      // Counts from 0 within a set. Operations keep their position when others of the set are
      // removed, so a remaining operation can stand at 2 with nothing before it.
      int position = 0;
      for (const auto& [name, path, after] : set)
        exec(
            "INSERT INTO google_ads_operations (change_set_id, position, resource_name, path, after) VALUES "
            "((SELECT max(id) FROM google_ads_change_sets), " +
            std::to_string(position++) + ", '" + name + "', '" + path + "', '" + after + "')");
    }
  };
  const std::vector<Case> cases =
      {
          {"a bid, another field's edit kept",
           [&] {
             // Two edits of one keyword in two change sets, of which only the bid is published.
             // Afterwards set 1 is gone, as its only operation is now Google's value, while set 2
             // with the status edit stays and can still be undone.
             edit(ga::kKeyword, R"({"cpc_bid_micros":2000000,"status":"PAUSED"})");
             history({{{ga::kKeyword, "cpc_bid_micros", "2000000"}}, {{ga::kKeyword, "status", R"("PAUSED")"}}});
           },
           Json::array({pick(ga::kKeyword, "cpc_bid_micros", 1000000, 2000000)}),
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"cpc_bid_micros","before":1000000,"after":2000000}],"current":{"cpc_bid_micros":1000000}}],"operations":[{"adGroupCriterionOperation":{"update":{"resourceName":"customers/1234567890/adGroupCriteria/456~11","cpcBidMicros":2000000},"updateMask":"cpc_bid_micros"}}],"currency":"EUR","state":"validated","message":null})pin",
           R"pin(validated - 1 1
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/adGroupCriteria/456~11","path":"cpc_bid_micros","expected":{"google":1000000,"local":2000000}}],"changes":[{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"cpc_bid_micros","before":1000000,"after":2000000}],"current":{"cpc_bid_micros":1000000}}],"operations":[{"adGroupCriterionOperation":{"update":{"resourceName":"customers/1234567890/adGroupCriteria/456~11","cpcBidMicros":2000000},"updateMask":"cpc_bid_micros"}}],"proof":"proof-232"})pin",
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"cpc_bid_micros","before":1000000,"after":2000000}],"current":{"cpc_bid_micros":1000000},"observed":{"cpc_bid_micros":2000000}}],"operations":[{"adGroupCriterionOperation":{"update":{"resourceName":"customers/1234567890/adGroupCriteria/456~11","cpcBidMicros":2000000},"updateMask":"cpc_bid_micros"}}],"currency":"EUR","state":"confirmed","message":null})pin",
           R"pin(confirmed - 0 0
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/adGroupCriteria/456~11","path":"cpc_bid_micros","expected":{"google":1000000,"local":2000000}}],"changes":[{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"cpc_bid_micros","before":1000000,"after":2000000}],"current":{"cpc_bid_micros":1000000},"observed":{"cpc_bid_micros":2000000}}],"operations":[{"adGroupCriterionOperation":{"update":{"resourceName":"customers/1234567890/adGroupCriteria/456~11","cpcBidMicros":2000000},"updateMask":"cpc_bid_micros"}}],"proof":"proof-232"})pin",
           R"pin(customers/1234567890/adGroupAds/456~21 ad_group_ad customers/1234567890/adGroups/456 {"status":"ENABLED","ad.resource_name":"customers/1234567890/ads/21","ad.responsive_search_ad.path1":"shoes","ad.responsive_search_ad.headlines":[{"text":"A"}],"ad.final_urls":["https://shop.example/"]} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroupCriteria/456~11 ad_group_criterion customers/1234567890/adGroups/456 {"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED","cpc_bid_micros":2000000} {"status":"PAUSED"} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/456 ad_group customers/1234567890/campaigns/1 {"name":"Running","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/9 ad_group customers/1234567890/campaigns/2 {"name":"Banner group","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignBudgets/7 campaign_budget - {"amount_micros":5000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignCriteria/1~2276 campaign_criterion customers/1234567890/campaigns/1 {"location.geo_target_constant":"geoTargetConstants/2276","negative":false} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/1 campaign - {"name":"Shoes","status":"ENABLED","advertising_channel_type":"SEARCH","campaign_budget":"customers/1234567890/campaignBudgets/7"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/2 campaign - {"name":"Banners","status":"ENABLED","advertising_channel_type":"DISPLAY"} {} pulled 0 2026-01-01T00:00:00Z
set 2 0
operation 2 0 customers/1234567890/adGroupCriteria/456~11 status - "PAUSED"
)pin"},
          {"a new keyword and its child",
           [&] {
             // The label is a child of the new keyword and is not published itself. When the
             // keyword gets its name 456~900, the child's parent has to follow, both in its row
             // and inside the JSON of its operation, or it would point to "local:k", which no
             // longer exists.
             mirror([] {
               auto objects = ga::account();
               objects.push_back(ga::object("ad_group_criterion", "local:k", ga::kGroup, Json::object(),
                                            Json{{"keyword.text", "trail"}, {"keyword.match_type", "EXACT"}},
                                            ga::ObjectState::New));
               objects.push_back(ga::object("label", "local:child", std::string("local:k"), Json::object(),
                                            Json::object(), ga::ObjectState::New));
               return objects;
             }());
             // The first two operations belong to the keyword and go with the publish. The child's
             // operation stays at position 2 with the parent's new name in it.
             history({{{"local:k", "@state", R"({"state":"new"})"},
                       {"local:k", "keyword.text", R"("trail")"},
                       {"local:child", "@state", R"({"state":"new","parent":"local:k"})"}}});
           },
           Json::array({pick("local:k", "@state", nullptr, "new")}),
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"local:k","op":"create","resource":"ad_group_criterion","parent":"customers/1234567890/adGroups/456","identity":[{"path":"keyword.text","value":"trail"},{"path":"keyword.match_type","value":"EXACT"},{"path":"negative","value":false}],"fields":[{"path":"keyword.match_type","before":null,"after":"EXACT"},{"path":"keyword.text","before":null,"after":"trail"}]}],"operations":[{"adGroupCriterionOperation":{"create":{"adGroup":"customers/1234567890/adGroups/456","keyword":{"matchType":"EXACT","text":"trail"}}}}],"currency":"EUR","state":"validated","message":null})pin",
           R"pin(validated - 1 1
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"local:k","path":"@state","expected":{"google":null,"local":"new"}}],"changes":[{"key":"local:k","op":"create","resource":"ad_group_criterion","parent":"customers/1234567890/adGroups/456","identity":[{"path":"keyword.text","value":"trail"},{"path":"keyword.match_type","value":"EXACT"},{"path":"negative","value":false}],"fields":[{"path":"keyword.match_type","before":null,"after":"EXACT"},{"path":"keyword.text","before":null,"after":"trail"}]}],"operations":[{"adGroupCriterionOperation":{"create":{"adGroup":"customers/1234567890/adGroups/456","keyword":{"matchType":"EXACT","text":"trail"}}}}],"proof":"proof-368"})pin",
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"local:k","op":"create","resource":"ad_group_criterion","parent":"customers/1234567890/adGroups/456","identity":[{"path":"keyword.text","value":"trail"},{"path":"keyword.match_type","value":"EXACT"},{"path":"negative","value":false}],"fields":[{"path":"keyword.match_type","before":null,"after":"EXACT"},{"path":"keyword.text","before":null,"after":"trail"}],"newResourceName":"customers/1234567890/adGroupCriteria/456~900","observed":{"keyword.match_type":"EXACT","keyword.text":"trail"}}],"operations":[{"adGroupCriterionOperation":{"create":{"adGroup":"customers/1234567890/adGroups/456","keyword":{"matchType":"EXACT","text":"trail"}}}}],"currency":"EUR","state":"confirmed","message":null})pin",
           R"pin(confirmed - 0 0
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"local:k","path":"@state","expected":{"google":null,"local":"new"}}],"changes":[{"key":"local:k","op":"create","resource":"ad_group_criterion","parent":"customers/1234567890/adGroups/456","identity":[{"path":"keyword.text","value":"trail"},{"path":"keyword.match_type","value":"EXACT"},{"path":"negative","value":false}],"fields":[{"path":"keyword.match_type","before":null,"after":"EXACT"},{"path":"keyword.text","before":null,"after":"trail"}],"newResourceName":"customers/1234567890/adGroupCriteria/456~900","observed":{"keyword.match_type":"EXACT","keyword.text":"trail"}}],"operations":[{"adGroupCriterionOperation":{"create":{"adGroup":"customers/1234567890/adGroups/456","keyword":{"matchType":"EXACT","text":"trail"}}}}],"proof":"proof-368"})pin",
           R"pin(customers/1234567890/adGroupAds/456~21 ad_group_ad customers/1234567890/adGroups/456 {"status":"ENABLED","ad.resource_name":"customers/1234567890/ads/21","ad.responsive_search_ad.path1":"shoes","ad.responsive_search_ad.headlines":[{"text":"A"}],"ad.final_urls":["https://shop.example/"]} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroupCriteria/456~11 ad_group_criterion customers/1234567890/adGroups/456 {"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED","cpc_bid_micros":1000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroupCriteria/456~900 ad_group_criterion customers/1234567890/adGroups/456 {"resource_name":"customers/1234567890/adGroupCriteria/456~900","ad_group":"customers/1234567890/adGroups/456","keyword.match_type":"EXACT","keyword.text":"trail"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/456 ad_group customers/1234567890/campaigns/1 {"name":"Running","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/9 ad_group customers/1234567890/campaigns/2 {"name":"Banner group","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignBudgets/7 campaign_budget - {"amount_micros":5000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignCriteria/1~2276 campaign_criterion customers/1234567890/campaigns/1 {"location.geo_target_constant":"geoTargetConstants/2276","negative":false} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/1 campaign - {"name":"Shoes","status":"ENABLED","advertising_channel_type":"SEARCH","campaign_budget":"customers/1234567890/campaignBudgets/7"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/2 campaign - {"name":"Banners","status":"ENABLED","advertising_channel_type":"DISPLAY"} {} pulled 0 2026-01-01T00:00:00Z
local:child label customers/1234567890/adGroupCriteria/456~900 {} {} new 0 2026-01-01T00:00:00Z
set 1 0
operation 1 2 local:child @state - {"state":"new","parent":"customers/1234567890/adGroupCriteria/456~900"}
)pin"},
          {"an embedded ad the stand-in does not echo",
           [&] {
             edit(ga::kGroupAd, R"({"status":"PAUSED","ad.responsive_search_ad.path1":"boots"})");
             history({{{ga::kGroupAd, "status", R"("PAUSED")"},
                       {ga::kGroupAd, "ad.responsive_search_ad.path1", R"("boots")"}}});
           },
           Json::array({pick(ga::kGroupAd, "status", "ENABLED", "PAUSED"),
                        pick(ga::kGroupAd, "ad.responsive_search_ad.path1", "shoes", "boots")}),
           R"pin(502 {"error":"Google did not validate the exact selected changes."})pin", R"pin(none)pin",
           R"pin(404 {"error":"unknown endpoint"})pin", R"pin(none)pin",
           R"pin(customers/1234567890/adGroupAds/456~21 ad_group_ad customers/1234567890/adGroups/456 {"status":"ENABLED","ad.resource_name":"customers/1234567890/ads/21","ad.responsive_search_ad.path1":"shoes","ad.responsive_search_ad.headlines":[{"text":"A"}],"ad.final_urls":["https://shop.example/"]} {"status":"PAUSED","ad.responsive_search_ad.path1":"boots"} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroupCriteria/456~11 ad_group_criterion customers/1234567890/adGroups/456 {"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED","cpc_bid_micros":1000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/456 ad_group customers/1234567890/campaigns/1 {"name":"Running","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/9 ad_group customers/1234567890/campaigns/2 {"name":"Banner group","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignBudgets/7 campaign_budget - {"amount_micros":5000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignCriteria/1~2276 campaign_criterion customers/1234567890/campaigns/1 {"location.geo_target_constant":"geoTargetConstants/2276","negative":false} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/1 campaign - {"name":"Shoes","status":"ENABLED","advertising_channel_type":"SEARCH","campaign_budget":"customers/1234567890/campaignBudgets/7"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/2 campaign - {"name":"Banners","status":"ENABLED","advertising_channel_type":"DISPLAY"} {} pulled 0 2026-01-01T00:00:00Z
set 1 0
operation 1 0 customers/1234567890/adGroupAds/456~21 status - "PAUSED"
operation 1 1 customers/1234567890/adGroupAds/456~21 ad.responsive_search_ad.path1 - "boots"
)pin"},
          {"an ad group ad's status and its ad group's name",
           [&] {
             // The selections name the ad first and its ad group second, but the changes come out
             // with the ad group first. The stored selections keep the order of the request. Both
             // operations are published, so their set disappears as well.
             edit(ga::kGroupAd, R"({"status":"PAUSED"})");
             edit(ga::kGroup, R"({"name":"Trail"})");
             history({{{ga::kGroupAd, "status", R"("PAUSED")"}, {ga::kGroup, "name", R"("Trail")"}}});
           },
           Json::array(
               {pick(ga::kGroupAd, "status", "ENABLED", "PAUSED"), pick(ga::kGroup, "name", "Running", "Trail")}),
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/adGroups/456","op":"update","resource":"ad_group","resourceName":"customers/1234567890/adGroups/456","fields":[{"path":"name","before":"Running","after":"Trail"}],"current":{"name":"Running"}},{"key":"customers/1234567890/adGroupAds/456~21","op":"update","resource":"ad_group_ad","resourceName":"customers/1234567890/adGroupAds/456~21","fields":[{"path":"status","before":"ENABLED","after":"PAUSED"}],"current":{"status":"ENABLED"}}],"operations":[{"adGroupOperation":{"update":{"resourceName":"customers/1234567890/adGroups/456","name":"Trail"},"updateMask":"name"}},{"adGroupAdOperation":{"update":{"resourceName":"customers/1234567890/adGroupAds/456~21","status":"PAUSED"},"updateMask":"status"}}],"currency":"EUR","state":"validated","message":null})pin",
           R"pin(validated - 1 1
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/adGroupAds/456~21","path":"status","expected":{"google":"ENABLED","local":"PAUSED"}},{"resourceName":"customers/1234567890/adGroups/456","path":"name","expected":{"google":"Running","local":"Trail"}}],"changes":[{"key":"customers/1234567890/adGroups/456","op":"update","resource":"ad_group","resourceName":"customers/1234567890/adGroups/456","fields":[{"path":"name","before":"Running","after":"Trail"}],"current":{"name":"Running"}},{"key":"customers/1234567890/adGroupAds/456~21","op":"update","resource":"ad_group_ad","resourceName":"customers/1234567890/adGroupAds/456~21","fields":[{"path":"status","before":"ENABLED","after":"PAUSED"}],"current":{"status":"ENABLED"}}],"operations":[{"adGroupOperation":{"update":{"resourceName":"customers/1234567890/adGroups/456","name":"Trail"},"updateMask":"name"}},{"adGroupAdOperation":{"update":{"resourceName":"customers/1234567890/adGroupAds/456~21","status":"PAUSED"},"updateMask":"status"}}],"proof":"proof-403"})pin",
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/adGroups/456","op":"update","resource":"ad_group","resourceName":"customers/1234567890/adGroups/456","fields":[{"path":"name","before":"Running","after":"Trail"}],"current":{"name":"Running"},"observed":{"name":"Trail"}},{"key":"customers/1234567890/adGroupAds/456~21","op":"update","resource":"ad_group_ad","resourceName":"customers/1234567890/adGroupAds/456~21","fields":[{"path":"status","before":"ENABLED","after":"PAUSED"}],"current":{"status":"ENABLED"},"observed":{"status":"PAUSED"}}],"operations":[{"adGroupOperation":{"update":{"resourceName":"customers/1234567890/adGroups/456","name":"Trail"},"updateMask":"name"}},{"adGroupAdOperation":{"update":{"resourceName":"customers/1234567890/adGroupAds/456~21","status":"PAUSED"},"updateMask":"status"}}],"currency":"EUR","state":"confirmed","message":null})pin",
           R"pin(confirmed - 0 0
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/adGroupAds/456~21","path":"status","expected":{"google":"ENABLED","local":"PAUSED"}},{"resourceName":"customers/1234567890/adGroups/456","path":"name","expected":{"google":"Running","local":"Trail"}}],"changes":[{"key":"customers/1234567890/adGroups/456","op":"update","resource":"ad_group","resourceName":"customers/1234567890/adGroups/456","fields":[{"path":"name","before":"Running","after":"Trail"}],"current":{"name":"Running"},"observed":{"name":"Trail"}},{"key":"customers/1234567890/adGroupAds/456~21","op":"update","resource":"ad_group_ad","resourceName":"customers/1234567890/adGroupAds/456~21","fields":[{"path":"status","before":"ENABLED","after":"PAUSED"}],"current":{"status":"ENABLED"},"observed":{"status":"PAUSED"}}],"operations":[{"adGroupOperation":{"update":{"resourceName":"customers/1234567890/adGroups/456","name":"Trail"},"updateMask":"name"}},{"adGroupAdOperation":{"update":{"resourceName":"customers/1234567890/adGroupAds/456~21","status":"PAUSED"},"updateMask":"status"}}],"proof":"proof-403"})pin",
           R"pin(customers/1234567890/adGroupAds/456~21 ad_group_ad customers/1234567890/adGroups/456 {"status":"PAUSED","ad.resource_name":"customers/1234567890/ads/21","ad.responsive_search_ad.path1":"shoes","ad.responsive_search_ad.headlines":[{"text":"A"}],"ad.final_urls":["https://shop.example/"]} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroupCriteria/456~11 ad_group_criterion customers/1234567890/adGroups/456 {"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED","cpc_bid_micros":1000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/456 ad_group customers/1234567890/campaigns/1 {"name":"Trail","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/9 ad_group customers/1234567890/campaigns/2 {"name":"Banner group","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignBudgets/7 campaign_budget - {"amount_micros":5000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignCriteria/1~2276 campaign_criterion customers/1234567890/campaigns/1 {"location.geo_target_constant":"geoTargetConstants/2276","negative":false} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/1 campaign - {"name":"Shoes","status":"ENABLED","advertising_channel_type":"SEARCH","campaign_budget":"customers/1234567890/campaignBudgets/7"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/2 campaign - {"name":"Banners","status":"ENABLED","advertising_channel_type":"DISPLAY"} {} pulled 0 2026-01-01T00:00:00Z
)pin"},
          {"a removed location and a campaign name with escapes",
           [&] {
             // A removal is a state of the row and has no edited fields. Once Google confirms it
             // the row leaves the mirror, and the change has no "observed" part because there is
             // nothing left to read back.
             edit(ga::kLocation, "{}", "removed");
             edit(ga::kCampaign, R"({"name":"Schuhe \"L\u00e4ufer\"\\ \t"})");
             history({{{ga::kLocation, "@state", R"({"state":"removed"})"}},
                      {{ga::kCampaign, "name", R"("Schuhe \"L\u00e4ufer\"\\ \t")"}}});
           },
           Json::array({pick(ga::kLocation, "@state", nullptr, "removed"),
                        pick(ga::kCampaign, "name", "Shoes", "Schuhe \"L\u00e4ufer\"\\ \t")}),
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/campaignCriteria/1~2276","op":"remove","resource":"campaign_criterion","resourceName":"customers/1234567890/campaignCriteria/1~2276","identity":[{"path":"location.geo_target_constant","value":"geoTargetConstants/2276"},{"path":"negative","value":false}],"fields":[],"current":{"location.geo_target_constant":"geoTargetConstants/2276","negative":false}},{"key":"customers/1234567890/campaigns/1","op":"update","resource":"campaign","resourceName":"customers/1234567890/campaigns/1","fields":[{"path":"name","before":"Shoes","after":"Schuhe \"Läufer\"\\ \t"}],"current":{"name":"Shoes"}}],"operations":[{"campaignCriterionOperation":{"remove":"customers/1234567890/campaignCriteria/1~2276"}},{"campaignOperation":{"update":{"resourceName":"customers/1234567890/campaigns/1","name":"Schuhe \"Läufer\"\\ \t"},"updateMask":"name"}}],"currency":"EUR","state":"validated","message":null})pin",
           R"pin(validated - 1 1
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/campaignCriteria/1~2276","path":"@state","expected":{"google":null,"local":"removed"}},{"resourceName":"customers/1234567890/campaigns/1","path":"name","expected":{"google":"Shoes","local":"Schuhe \"Läufer\"\\ \t"}}],"changes":[{"key":"customers/1234567890/campaignCriteria/1~2276","op":"remove","resource":"campaign_criterion","resourceName":"customers/1234567890/campaignCriteria/1~2276","identity":[{"path":"location.geo_target_constant","value":"geoTargetConstants/2276"},{"path":"negative","value":false}],"fields":[],"current":{"location.geo_target_constant":"geoTargetConstants/2276","negative":false}},{"key":"customers/1234567890/campaigns/1","op":"update","resource":"campaign","resourceName":"customers/1234567890/campaigns/1","fields":[{"path":"name","before":"Shoes","after":"Schuhe \"Läufer\"\\ \t"}],"current":{"name":"Shoes"}}],"operations":[{"campaignCriterionOperation":{"remove":"customers/1234567890/campaignCriteria/1~2276"}},{"campaignOperation":{"update":{"resourceName":"customers/1234567890/campaigns/1","name":"Schuhe \"Läufer\"\\ \t"},"updateMask":"name"}}],"proof":"proof-504"})pin",
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/campaignCriteria/1~2276","op":"remove","resource":"campaign_criterion","resourceName":"customers/1234567890/campaignCriteria/1~2276","identity":[{"path":"location.geo_target_constant","value":"geoTargetConstants/2276"},{"path":"negative","value":false}],"fields":[],"current":{"location.geo_target_constant":"geoTargetConstants/2276","negative":false}},{"key":"customers/1234567890/campaigns/1","op":"update","resource":"campaign","resourceName":"customers/1234567890/campaigns/1","fields":[{"path":"name","before":"Shoes","after":"Schuhe \"Läufer\"\\ \t"}],"current":{"name":"Shoes"},"observed":{"name":"Schuhe \"Läufer\"\\ \t"}}],"operations":[{"campaignCriterionOperation":{"remove":"customers/1234567890/campaignCriteria/1~2276"}},{"campaignOperation":{"update":{"resourceName":"customers/1234567890/campaigns/1","name":"Schuhe \"Läufer\"\\ \t"},"updateMask":"name"}}],"currency":"EUR","state":"confirmed","message":null})pin",
           R"pin(confirmed - 0 0
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/campaignCriteria/1~2276","path":"@state","expected":{"google":null,"local":"removed"}},{"resourceName":"customers/1234567890/campaigns/1","path":"name","expected":{"google":"Shoes","local":"Schuhe \"Läufer\"\\ \t"}}],"changes":[{"key":"customers/1234567890/campaignCriteria/1~2276","op":"remove","resource":"campaign_criterion","resourceName":"customers/1234567890/campaignCriteria/1~2276","identity":[{"path":"location.geo_target_constant","value":"geoTargetConstants/2276"},{"path":"negative","value":false}],"fields":[],"current":{"location.geo_target_constant":"geoTargetConstants/2276","negative":false}},{"key":"customers/1234567890/campaigns/1","op":"update","resource":"campaign","resourceName":"customers/1234567890/campaigns/1","fields":[{"path":"name","before":"Shoes","after":"Schuhe \"Läufer\"\\ \t"}],"current":{"name":"Shoes"},"observed":{"name":"Schuhe \"Läufer\"\\ \t"}}],"operations":[{"campaignCriterionOperation":{"remove":"customers/1234567890/campaignCriteria/1~2276"}},{"campaignOperation":{"update":{"resourceName":"customers/1234567890/campaigns/1","name":"Schuhe \"Läufer\"\\ \t"},"updateMask":"name"}}],"proof":"proof-504"})pin",
           R"pin(customers/1234567890/adGroupAds/456~21 ad_group_ad customers/1234567890/adGroups/456 {"status":"ENABLED","ad.resource_name":"customers/1234567890/ads/21","ad.responsive_search_ad.path1":"shoes","ad.responsive_search_ad.headlines":[{"text":"A"}],"ad.final_urls":["https://shop.example/"]} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroupCriteria/456~11 ad_group_criterion customers/1234567890/adGroups/456 {"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED","cpc_bid_micros":1000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/456 ad_group customers/1234567890/campaigns/1 {"name":"Running","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/9 ad_group customers/1234567890/campaigns/2 {"name":"Banner group","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignBudgets/7 campaign_budget - {"amount_micros":5000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/1 campaign - {"name":"Schuhe \"Läufer\"\\ \t","status":"ENABLED","advertising_channel_type":"SEARCH","campaign_budget":"customers/1234567890/campaignBudgets/7"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/2 campaign - {"name":"Banners","status":"ENABLED","advertising_channel_type":"DISPLAY"} {} pulled 0 2026-01-01T00:00:00Z
)pin"},
          {"a budget and a replaced keyword text",
           [&] {
             // Two kinds of change in one batch. The keyword text gives a removal and a creation
             // that keep their order, and the replacement carries the unedited bid and status
             // along; the budget follows as a plain update.
             edit(ga::kBudget, R"({"amount_micros":7000000})");
             edit(ga::kKeyword, R"({"keyword.text":"trail shoes"})");
             history({{{ga::kBudget, "amount_micros", "7000000"}, {ga::kKeyword, "keyword.text", R"("trail shoes")"}}});
           },
           Json::array({pick(ga::kBudget, "amount_micros", 5000000, 7000000),
                        pick(ga::kKeyword, "keyword.text", "running shoes", "trail shoes")}),
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/adGroupCriteria/456~11","op":"remove","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","identity":[{"path":"keyword.text","value":"running shoes"},{"path":"keyword.match_type","value":"PHRASE"},{"path":"negative","value":false}],"fields":[],"current":{"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false}},{"key":"customers/1234567890/adGroupCriteria/456~11#replacement","op":"create","resource":"ad_group_criterion","parent":"customers/1234567890/adGroups/456","replaces":"customers/1234567890/adGroupCriteria/456~11","identity":[{"path":"keyword.text","value":"trail shoes"},{"path":"keyword.match_type","value":"PHRASE"},{"path":"negative","value":false}],"fields":[{"path":"cpc_bid_micros","before":null,"after":1000000},{"path":"keyword.match_type","before":null,"after":"PHRASE"},{"path":"keyword.text","before":null,"after":"trail shoes"},{"path":"status","before":null,"after":"ENABLED"}]},{"key":"customers/1234567890/campaignBudgets/7","op":"update","resource":"campaign_budget","resourceName":"customers/1234567890/campaignBudgets/7","fields":[{"path":"amount_micros","before":5000000,"after":7000000}],"current":{"amount_micros":5000000}}],"operations":[{"adGroupCriterionOperation":{"remove":"customers/1234567890/adGroupCriteria/456~11"}},{"adGroupCriterionOperation":{"create":{"adGroup":"customers/1234567890/adGroups/456","cpcBidMicros":1000000,"keyword":{"matchType":"PHRASE","text":"trail shoes"},"status":"ENABLED"}}},{"campaignBudgetOperation":{"update":{"resourceName":"customers/1234567890/campaignBudgets/7","amountMicros":7000000},"updateMask":"amount_micros"}}],"currency":"EUR","state":"validated","message":null})pin",
           R"pin(validated - 1 1
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/campaignBudgets/7","path":"amount_micros","expected":{"google":5000000,"local":7000000}},{"resourceName":"customers/1234567890/adGroupCriteria/456~11","path":"keyword.text","expected":{"google":"running shoes","local":"trail shoes"}}],"changes":[{"key":"customers/1234567890/adGroupCriteria/456~11","op":"remove","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","identity":[{"path":"keyword.text","value":"running shoes"},{"path":"keyword.match_type","value":"PHRASE"},{"path":"negative","value":false}],"fields":[],"current":{"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false}},{"key":"customers/1234567890/adGroupCriteria/456~11#replacement","op":"create","resource":"ad_group_criterion","parent":"customers/1234567890/adGroups/456","replaces":"customers/1234567890/adGroupCriteria/456~11","identity":[{"path":"keyword.text","value":"trail shoes"},{"path":"keyword.match_type","value":"PHRASE"},{"path":"negative","value":false}],"fields":[{"path":"cpc_bid_micros","before":null,"after":1000000},{"path":"keyword.match_type","before":null,"after":"PHRASE"},{"path":"keyword.text","before":null,"after":"trail shoes"},{"path":"status","before":null,"after":"ENABLED"}]},{"key":"customers/1234567890/campaignBudgets/7","op":"update","resource":"campaign_budget","resourceName":"customers/1234567890/campaignBudgets/7","fields":[{"path":"amount_micros","before":5000000,"after":7000000}],"current":{"amount_micros":5000000}}],"operations":[{"adGroupCriterionOperation":{"remove":"customers/1234567890/adGroupCriteria/456~11"}},{"adGroupCriterionOperation":{"create":{"adGroup":"customers/1234567890/adGroups/456","cpcBidMicros":1000000,"keyword":{"matchType":"PHRASE","text":"trail shoes"},"status":"ENABLED"}}},{"campaignBudgetOperation":{"update":{"resourceName":"customers/1234567890/campaignBudgets/7","amountMicros":7000000},"updateMask":"amount_micros"}}],"proof":"proof-1125"})pin",
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/adGroupCriteria/456~11","op":"remove","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","identity":[{"path":"keyword.text","value":"running shoes"},{"path":"keyword.match_type","value":"PHRASE"},{"path":"negative","value":false}],"fields":[],"current":{"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false}},{"key":"customers/1234567890/adGroupCriteria/456~11#replacement","op":"create","resource":"ad_group_criterion","parent":"customers/1234567890/adGroups/456","replaces":"customers/1234567890/adGroupCriteria/456~11","identity":[{"path":"keyword.text","value":"trail shoes"},{"path":"keyword.match_type","value":"PHRASE"},{"path":"negative","value":false}],"fields":[{"path":"cpc_bid_micros","before":null,"after":1000000},{"path":"keyword.match_type","before":null,"after":"PHRASE"},{"path":"keyword.text","before":null,"after":"trail shoes"},{"path":"status","before":null,"after":"ENABLED"}],"newResourceName":"customers/1234567890/adGroupCriteria/456~900","observed":{"cpc_bid_micros":1000000,"keyword.match_type":"PHRASE","keyword.text":"trail shoes","status":"ENABLED"}},{"key":"customers/1234567890/campaignBudgets/7","op":"update","resource":"campaign_budget","resourceName":"customers/1234567890/campaignBudgets/7","fields":[{"path":"amount_micros","before":5000000,"after":7000000}],"current":{"amount_micros":5000000},"observed":{"amount_micros":7000000}}],"operations":[{"adGroupCriterionOperation":{"remove":"customers/1234567890/adGroupCriteria/456~11"}},{"adGroupCriterionOperation":{"create":{"adGroup":"customers/1234567890/adGroups/456","cpcBidMicros":1000000,"keyword":{"matchType":"PHRASE","text":"trail shoes"},"status":"ENABLED"}}},{"campaignBudgetOperation":{"update":{"resourceName":"customers/1234567890/campaignBudgets/7","amountMicros":7000000},"updateMask":"amount_micros"}}],"currency":"EUR","state":"confirmed","message":null})pin",
           R"pin(confirmed - 0 0
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/campaignBudgets/7","path":"amount_micros","expected":{"google":5000000,"local":7000000}},{"resourceName":"customers/1234567890/adGroupCriteria/456~11","path":"keyword.text","expected":{"google":"running shoes","local":"trail shoes"}}],"changes":[{"key":"customers/1234567890/adGroupCriteria/456~11","op":"remove","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","identity":[{"path":"keyword.text","value":"running shoes"},{"path":"keyword.match_type","value":"PHRASE"},{"path":"negative","value":false}],"fields":[],"current":{"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false}},{"key":"customers/1234567890/adGroupCriteria/456~11#replacement","op":"create","resource":"ad_group_criterion","parent":"customers/1234567890/adGroups/456","replaces":"customers/1234567890/adGroupCriteria/456~11","identity":[{"path":"keyword.text","value":"trail shoes"},{"path":"keyword.match_type","value":"PHRASE"},{"path":"negative","value":false}],"fields":[{"path":"cpc_bid_micros","before":null,"after":1000000},{"path":"keyword.match_type","before":null,"after":"PHRASE"},{"path":"keyword.text","before":null,"after":"trail shoes"},{"path":"status","before":null,"after":"ENABLED"}],"newResourceName":"customers/1234567890/adGroupCriteria/456~900","observed":{"cpc_bid_micros":1000000,"keyword.match_type":"PHRASE","keyword.text":"trail shoes","status":"ENABLED"}},{"key":"customers/1234567890/campaignBudgets/7","op":"update","resource":"campaign_budget","resourceName":"customers/1234567890/campaignBudgets/7","fields":[{"path":"amount_micros","before":5000000,"after":7000000}],"current":{"amount_micros":5000000},"observed":{"amount_micros":7000000}}],"operations":[{"adGroupCriterionOperation":{"remove":"customers/1234567890/adGroupCriteria/456~11"}},{"adGroupCriterionOperation":{"create":{"adGroup":"customers/1234567890/adGroups/456","cpcBidMicros":1000000,"keyword":{"matchType":"PHRASE","text":"trail shoes"},"status":"ENABLED"}}},{"campaignBudgetOperation":{"update":{"resourceName":"customers/1234567890/campaignBudgets/7","amountMicros":7000000},"updateMask":"amount_micros"}}],"proof":"proof-1125"})pin",
           R"pin(customers/1234567890/adGroupAds/456~21 ad_group_ad customers/1234567890/adGroups/456 {"status":"ENABLED","ad.resource_name":"customers/1234567890/ads/21","ad.responsive_search_ad.path1":"shoes","ad.responsive_search_ad.headlines":[{"text":"A"}],"ad.final_urls":["https://shop.example/"]} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroupCriteria/456~900 ad_group_criterion customers/1234567890/adGroups/456 {"resource_name":"customers/1234567890/adGroupCriteria/456~900","ad_group":"customers/1234567890/adGroups/456","cpc_bid_micros":1000000,"keyword.match_type":"PHRASE","keyword.text":"trail shoes","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/456 ad_group customers/1234567890/campaigns/1 {"name":"Running","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/9 ad_group customers/1234567890/campaigns/2 {"name":"Banner group","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignBudgets/7 campaign_budget - {"amount_micros":7000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignCriteria/1~2276 campaign_criterion customers/1234567890/campaigns/1 {"location.geo_target_constant":"geoTargetConstants/2276","negative":false} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/1 campaign - {"name":"Shoes","status":"ENABLED","advertising_channel_type":"SEARCH","campaign_budget":"customers/1234567890/campaignBudgets/7"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/2 campaign - {"name":"Banners","status":"ENABLED","advertising_channel_type":"DISPLAY"} {} pulled 0 2026-01-01T00:00:00Z
)pin"},
          {"a write-back that fails",
           [&] {
             edit(ga::kKeyword, R"({"cpc_bid_micros":2000000})");
             edit(ga::kCampaign, R"({"name":"Boots"})");
             history({{{ga::kKeyword, "cpc_bid_micros", "2000000"}, {ga::kCampaign, "name", R"("Boots")"}}});
             // Lets one of the two mirror updates fail. The trigger is created after the edits
             // above, since it would stop the campaign's own edit too. In the expected texts the
             // keyword keeps its old values as well, so the write-back is undone as a whole, while
             // the batch stays confirmed with a message: Google did save the changes.
             exec(std::string(
                      "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON google_ads_objects WHEN new.resource_name = '") +
                  ga::kCampaign + "' BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
           },
           Json::array(
               {pick(ga::kKeyword, "cpc_bid_micros", 1000000, 2000000), pick(ga::kCampaign, "name", "Shoes", "Boots")}),
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/campaigns/1","op":"update","resource":"campaign","resourceName":"customers/1234567890/campaigns/1","fields":[{"path":"name","before":"Shoes","after":"Boots"}],"current":{"name":"Shoes"}},{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"cpc_bid_micros","before":1000000,"after":2000000}],"current":{"cpc_bid_micros":1000000}}],"operations":[{"campaignOperation":{"update":{"resourceName":"customers/1234567890/campaigns/1","name":"Boots"},"updateMask":"name"}},{"adGroupCriterionOperation":{"update":{"resourceName":"customers/1234567890/adGroupCriteria/456~11","cpcBidMicros":2000000},"updateMask":"cpc_bid_micros"}}],"currency":"EUR","state":"validated","message":null})pin",
           R"pin(validated - 1 1
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/adGroupCriteria/456~11","path":"cpc_bid_micros","expected":{"google":1000000,"local":2000000}},{"resourceName":"customers/1234567890/campaigns/1","path":"name","expected":{"google":"Shoes","local":"Boots"}}],"changes":[{"key":"customers/1234567890/campaigns/1","op":"update","resource":"campaign","resourceName":"customers/1234567890/campaigns/1","fields":[{"path":"name","before":"Shoes","after":"Boots"}],"current":{"name":"Shoes"}},{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"cpc_bid_micros","before":1000000,"after":2000000}],"current":{"cpc_bid_micros":1000000}}],"operations":[{"campaignOperation":{"update":{"resourceName":"customers/1234567890/campaigns/1","name":"Boots"},"updateMask":"name"}},{"adGroupCriterionOperation":{"update":{"resourceName":"customers/1234567890/adGroupCriteria/456~11","cpcBidMicros":2000000},"updateMask":"cpc_bid_micros"}}],"proof":"proof-421"})pin",
           R"pin(200 {"id":"<id>","customerId":"1234567890","accountName":"Shop","changes":[{"key":"customers/1234567890/campaigns/1","op":"update","resource":"campaign","resourceName":"customers/1234567890/campaigns/1","fields":[{"path":"name","before":"Shoes","after":"Boots"}],"current":{"name":"Shoes"},"observed":{"name":"Boots"}},{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"cpc_bid_micros","before":1000000,"after":2000000}],"current":{"cpc_bid_micros":1000000},"observed":{"cpc_bid_micros":2000000}}],"operations":[{"campaignOperation":{"update":{"resourceName":"customers/1234567890/campaigns/1","name":"Boots"},"updateMask":"name"}},{"adGroupCriterionOperation":{"update":{"resourceName":"customers/1234567890/adGroupCriteria/456~11","cpcBidMicros":2000000},"updateMask":"cpc_bid_micros"}}],"currency":"EUR","state":"confirmed","message":"Google saved these changes, but qel could not update its copy: the disk is full Pull from Google to see the current values."})pin",
           R"pin(confirmed Google saved these changes, but qel could not update its copy: the disk is full Pull from Google to see the current values. 0 0
{"id":"<id>","customerId":"1234567890","accountName":"Shop","managerId":null,"apiVersion":"<version>","currency":"EUR","selections":[{"resourceName":"customers/1234567890/adGroupCriteria/456~11","path":"cpc_bid_micros","expected":{"google":1000000,"local":2000000}},{"resourceName":"customers/1234567890/campaigns/1","path":"name","expected":{"google":"Shoes","local":"Boots"}}],"changes":[{"key":"customers/1234567890/campaigns/1","op":"update","resource":"campaign","resourceName":"customers/1234567890/campaigns/1","fields":[{"path":"name","before":"Shoes","after":"Boots"}],"current":{"name":"Shoes"},"observed":{"name":"Boots"}},{"key":"customers/1234567890/adGroupCriteria/456~11","op":"update","resource":"ad_group_criterion","resourceName":"customers/1234567890/adGroupCriteria/456~11","fields":[{"path":"cpc_bid_micros","before":1000000,"after":2000000}],"current":{"cpc_bid_micros":1000000},"observed":{"cpc_bid_micros":2000000}}],"operations":[{"campaignOperation":{"update":{"resourceName":"customers/1234567890/campaigns/1","name":"Boots"},"updateMask":"name"}},{"adGroupCriterionOperation":{"update":{"resourceName":"customers/1234567890/adGroupCriteria/456~11","cpcBidMicros":2000000},"updateMask":"cpc_bid_micros"}}],"proof":"proof-421"})pin",
           R"pin(customers/1234567890/adGroupAds/456~21 ad_group_ad customers/1234567890/adGroups/456 {"status":"ENABLED","ad.resource_name":"customers/1234567890/ads/21","ad.responsive_search_ad.path1":"shoes","ad.responsive_search_ad.headlines":[{"text":"A"}],"ad.final_urls":["https://shop.example/"]} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroupCriteria/456~11 ad_group_criterion customers/1234567890/adGroups/456 {"keyword.text":"running shoes","keyword.match_type":"PHRASE","negative":false,"status":"ENABLED","cpc_bid_micros":1000000} {"cpc_bid_micros":2000000} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/456 ad_group customers/1234567890/campaigns/1 {"name":"Running","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/adGroups/9 ad_group customers/1234567890/campaigns/2 {"name":"Banner group","status":"ENABLED"} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignBudgets/7 campaign_budget - {"amount_micros":5000000} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaignCriteria/1~2276 campaign_criterion customers/1234567890/campaigns/1 {"location.geo_target_constant":"geoTargetConstants/2276","negative":false} {} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/1 campaign - {"name":"Shoes","status":"ENABLED","advertising_channel_type":"SEARCH","campaign_budget":"customers/1234567890/campaignBudgets/7"} {"name":"Boots"} pulled 0 2026-01-01T00:00:00Z
customers/1234567890/campaigns/2 campaign - {"name":"Banners","status":"ENABLED","advertising_channel_type":"DISPLAY"} {} pulled 0 2026-01-01T00:00:00Z
set 1 0
operation 1 0 customers/1234567890/adGroupCriteria/456~11 cpc_bid_micros - 2000000
operation 1 1 customers/1234567890/campaigns/1 name - "Boots"
)pin"},
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      endpoint = tarvo_engine::test::FakePublishEndpoint{current_types(), "1234567890", google_copy()};
    }
    // The trigger lives in the temporary schema of the engine's connection and would otherwise
    // stay for the cases after the one that made it.
    exec("DROP TRIGGER IF EXISTS temp.refuse");
    exec("DELETE FROM google_ads_publish_batches");
    exec("DELETE FROM google_ads_change_sets");
    // SQLite remembers the highest id of an AUTOINCREMENT table even after its rows are deleted.
    // Clearing that memory makes the sets start at 1 again, as the expected texts have it.
    exec("DELETE FROM sqlite_sequence WHERE name = 'google_ads_change_sets'");
    mirror(ga::account());
    c.set_up();
    std::string id;
    // Puts placeholders in for the two parts that vary from run to run, the batch id and the API
    // version. When no batch was made the id is empty, and the check for that keeps the search
    // from matching an empty text at every position without end. The text is then compared as it
    // came.
    const auto named = [&](std::string s) {
      for (const auto& [from, to] :
           {std::pair{id, std::string("<id>")},
            std::pair{"\"apiVersion\":\"" + version() + "\"", std::string("\"apiVersion\":\"<version>\"")}})
        for (auto at = s.find(from); !id.empty() && at != std::string::npos; at = s.find(from, at))
          s.replace(at, from.size(), to);
      return s;
    };
    // Joins the row with its payload, so a batch without a payload would read as "none" too. No
    // filter is needed, as earlier batches are deleted before each case.
    const auto batch_rows = [&] {
      return named(text("SELECT b.state || ' ' || coalesce(b.message, '-') || ' ' || (b.confirmed_at_us IS NULL) || "
                        "' ' || (b.dispatched_at_us IS NULL) || char(10) || p.payload FROM google_ads_publish_batches "
                        "b JOIN google_ads_publish_payloads p ON p.batch_id = b.id")
                       .value_or("none"));
    };
    auto r = validate(c.picks.dump());
    // An error answer has no "id", so the text stays empty and the publish further down is sent
    // without one.
    id = body_of(r).value("id", "");
    EXPECT_EQ(std::to_string(r.status) + " " + named(r.body), c.validated);
    // What the current-batch route gives must be the answer just received, or null when the
    // validation was refused and nothing was stored.
    EXPECT_EQ(named(ask("GET", "/v1/ads/google/g/publish").body), r.status == 200 ? named(r.body) : "null");
    EXPECT_EQ(batch_rows(), c.validated_rows);
    // Sent even when the validation was refused, so that the table also shows that such a publish
    // changes nothing.
    r = publish(id);
    EXPECT_EQ(std::to_string(r.status) + " " + named(r.body), c.published);
    EXPECT_EQ(named(ask("GET", "/v1/ads/google/g/publish").body), r.status == 200 ? named(r.body) : "null");
    EXPECT_EQ(batch_rows(), c.published_rows);
    // Collected into one text, in a fixed order of rows, sets and operations, so that a side
    // effect on an object the case does not name is noticed as well.
    std::string stored;
    for (const auto& row : rows("SELECT resource_name || ' ' || resource || ' ' || coalesce(parent, '-') || ' ' || "
                                "google || ' ' || local || ' ' || state || ' ' || removed_in_google || ' ' || "
                                "pulled_at FROM google_ads_objects WHERE source_id = 'g' ORDER BY resource_name"))
      stored += row + "\n";
    for (const auto& row : rows("SELECT 'set ' || id || ' ' || undone FROM google_ads_change_sets ORDER BY id"))
      stored += row + "\n";
    // A set whose operations were all published should be gone too; listing sets and operations
    // separately would show an empty set left behind.
    for (const auto& row : rows("SELECT 'operation ' || change_set_id || ' ' || position || ' ' || resource_name || ' "
                                "' || path || ' ' || coalesce(before, '-') || ' ' || coalesce(after, '-') FROM "
                                "google_ads_operations ORDER BY change_set_id, position"))
      stored += row + "\n";
    EXPECT_EQ(stored, c.mirror);
  }
  exec("DROP TRIGGER IF EXISTS temp.refuse");
}

// Rounds of new bids in one engine: each round's validation reads the batch
// the last round finished, each publish confirms and writes its bid back, and
// an earlier round's batch is refused as submitted; the receipts and stored
// rows are those of the round's own batch.
TEST_F(GoogleAdsPublishRoutes, RoundsOfNewBidsInOneEngine) {
  // Filled once and not between the rounds: each round has to start from the bid that the
  // write-back of the round before left in the mirror and in the endpoint.
  mirror(ga::account());
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    // Round 0 goes from 1000000 to 2000000, round 1 from 2000000 to 3000000 and round 2 from
    // 3000000 to 4000000. Had a write-back been lost, the next round's expected value for Google
    // would not match and its validation would be refused.
    const int before = 1000000 + 1000000 * round;
    const int after = before + 1000000;
    exec("UPDATE google_ads_objects SET local = '{\"cpc_bid_micros\":" + std::to_string(after) +
         "}' WHERE resource_name = '" + ga::kKeyword + "'");
    const std::string pick = Json::array({Json{{"resourceName", ga::kKeyword},
                                               {"path", "cpc_bid_micros"},
                                               {"expected", Json{{"google", before}, {"local", after}}}}})
                                 .dump();
    auto r = validate(pick);
    ASSERT_EQ(r.status, 200u) << "round " << round << ": " << r.body;
    Json receipt = body_of(r);
    EXPECT_EQ(receipt["state"], "validated");
    EXPECT_EQ(receipt["changes"][0]["fields"][0],
              (Json{{"path", "cpc_bid_micros"}, {"before", before}, {"after", after}}));
    const std::string id = receipt["id"];
    // Tries the batch of the round before while a newer one waits to be published. The refusal
    // must neither send anything nor use up the new batch, which is published right after.
    if (!ids.empty()) {
      r = publish(ids.back());
      EXPECT_EQ(r.status, 409u);
      EXPECT_EQ(error_of(r), "This batch was already submitted. Check the receipt.");
    }
    r = publish(id);
    ASSERT_EQ(r.status, 200u) << "round " << round << ": " << r.body;
    receipt = body_of(r);
    EXPECT_EQ(receipt["id"], id);
    EXPECT_EQ(receipt["state"], "confirmed") << r.body;
    EXPECT_EQ(receipt["changes"][0]["observed"], (Json{{"cpc_bid_micros", after}}));
    r = ask("GET", "/v1/ads/google/g/publish");
    EXPECT_EQ(body_of(r)["id"], id);
    EXPECT_EQ(body_of(r)["state"], "confirmed");
    // Three facts in one text: Google's side has the new bid, no local edit is left, and the row
    // is still an ordinary pulled one. After round 0 it reads "2000000{}pulled".
    EXPECT_EQ(text(std::string("SELECT json_extract(google, '$.cpc_bid_micros') || local || state FROM "
                               "google_ads_objects WHERE resource_name = '") +
                   ga::kKeyword + "'"),
              std::to_string(after) + "{}pulled");
    EXPECT_EQ(text("SELECT state || ' ' || (confirmed_at_us IS NOT NULL) FROM google_ads_publish_batches WHERE id = '" +
                   id + "'"),
              "confirmed 1");
    ids.push_back(id);
  }
  // One applied publish per round. The refused attempts in between did not reach the endpoint, and
  // the three confirmed batches are kept as separate rows.
  EXPECT_EQ(endpoint.applied(), 3);
  EXPECT_EQ(text("SELECT count(*) FROM google_ads_publish_batches WHERE state = 'confirmed'"), "3");
}
