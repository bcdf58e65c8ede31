// The source routes over a fresh engine: adding, listing, reading, editing
// and removing sources, their streams, syncs, credentials and uploads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/platform/keychain_file.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqlite/sqlite.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace sources = tarvo_engine::control::sources;

// Drives the routes under /v1/sources with requests and checks the status, the exact wording and
// often the exact bytes of each answer. Before a test, the fixture scripts a fake provider, points
// a newly named connector at it, starts the engine and publishes the connector. Some tests then
// add a source through the route and wait for its first sync to end; others write sources, jobs,
// mappings or checks straight into the control database, with times they choose, and read them
// back through the routes. The engine behind state_ is replaced by each call of start, while the
// workspace folder and the keychain object carry over, so anything taken from the old state must
// be fetched again. The slot in running() is the other shared state: a sync, an upload, a re-sync,
// a change of values and a removal each hold it while they work.
const std::vector<rt::http::Header> kJson{{"Content-Type", "application/json"}};

// A published workspace connector whose requests go to the fake provider:
// `orders` is synced by default, `refunds` is off by default and read in full
// on every sync.
std::string shop_manifest(std::string_view id) {
  // The text goes through fmt, so each literal brace is written twice and {0} is the connector id.
  // The quadruple braces leave a pair in the YAML: the token comes out as '{{ secrets.api_key }}',
  // which is the manifest's own template. Both streams name the one schema {0}/orders, so publish
  // has to supply just that schema.
  return fmt::format(
      "connector: {0}\nversion: 1\ndisplay_name: Shop\n"
      "hosts: [api.example.test]\n"
      "setup:\n"
      "  sections: [{{key: main, title: Main}}]\n"
      "  fields:\n"
      "    - {{key: shop, label: Shop name, kind: text, section: main, required: true}}\n"
      "    - {{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}}\n"
      "auth: {{type: bearer, token: '{{{{ secrets.api_key }}}}'}}\n"
      "http: {{base_url: 'https://api.example.test'}}\n"
      "check: {{request: {{url: /me}}, expect: 'response.ok', message: 'Shop said {{{{ response.why }}}}.'}}\n"
      "streams:\n"
      "  orders: {{display_name: Orders, fetch_method: cursor_rest, request: {{url: /v1/orders}}, "
      "incremental: {{cursor_field: updated_at}}, sync: {{modes: [incremental, full_refresh]}}, "
      "output: {{schema: {0}/orders, unique_keys: [id]}}}}\n"
      "  refunds: {{display_name: Refunds, default: false, fetch_method: cursor_rest, "
      "request: {{url: /v1/refunds}}, output: {{schema: {0}/orders, unique_keys: [id]}}}}\n",
      id);
}

// Overrides the read alone; saving stays that of the memory keychain, so what was stored before a
// refusal is still there after it. One object is handed to several engines in turn, which lets a
// test show that a refusal loses nothing.
class FailingKeychain : public test::MemoryKeychain {
 public:
  std::expected<std::string, OsStatus> copy(std::string_view service, std::string_view account) override {
    // Both fields are read at the moment of the call, so a test may switch the refusal on, off or
    // to another status without making a new keychain. They are atomic because the read may come
    // from a thread other than the test's.
    if (failing) return std::unexpected(refusal.load());
    return MemoryKeychain::copy(service, account);
  }
  // Off at first, so the engine started in SetUp can read and store credentials as usual.
  std::atomic<bool> failing{false};
  std::atomic<OsStatus> refusal{-25293};  // the user refused access
};

// Gives every test its own provider, connector, keychain and engine. The helpers report failures
// in two ways: those returning void may use ASSERT, which ends the helper but not the test that
// called it, and those returning a value are limited to EXPECT.
class SourceRoutes : public test::ApiFixture {
 protected:
  // The order matters. The connector needs its id before its base address can be entered under it,
  // the addresses must be complete before start receives them, and publish writes to the control
  // database of the engine that start has made.
  void SetUp() override {
    ApiFixture::SetUp();
    // The connection check answers 200 for a wrong key too. It is the manifest's expect on
    // response.ok that refuses, and response.why that completes the message: a key of "bad" yields
    // "Shop said the key is wrong."
    provider.script([this](const test_support::Call& c) {
      if (c.path == "/me") {
        bool ok = c.header("authorization") == "Bearer good";
        return test_support::Reply::json(200, ok ? R"({"ok": true})" : R"({"ok": false, "why": "the key is wrong"})");
      }
      // Any other path gets an empty page, so a sync reads nothing and ends without a failure.
      return test_support::Reply::json(200, R"({"data": []})");
    });
    // The counter is shared by the tests of one process, so they get shop_0, shop_1 and so on, and
    // no two of them use the same connector id.
    connector = fmt::format("shop_{}", counter++);
    // The manifest names api.example.test; this entry sends the connector's requests to the fake
    // provider instead. A test that adds an entry later calls start again to hand it over.
    overrides.connector_bases[connector] = provider.base_url();
    keychain = std::make_shared<FailingKeychain>();
    start({.overrides = overrides, .keychain = keychain});
    publish(connector, shop_manifest(connector));
  }

  // Saves a draft and then publishes it; calling it again for the same id replaces what is
  // published, as the test with "Purchases" does. A failed assertion leaves this helper only, so
  // the calling test goes on without the connector.
  void publish(const std::string& id, const std::string& yaml) {
    auto& db = state_->control();
    // The key must match the schema path in the manifest, for example shop_0/orders. The value is
    // the column list as a string of JSON, not as a nested array.
    Json schemas{{fmt::format("{}/orders", id),
                  R"([{"name": "id", "type": "INT64"}, {"name": "updated_at", "type": "TIMESTAMP"}])"}};
    ASSERT_TRUE(tarvo_engine::control::save_workspace_connector_draft(
        db,
        {.id = id, .yaml = yaml, .schemas_json = schemas.dump(), .sha256 = tarvo_ingest::catalog::sha256_hex(yaml)}));
    ASSERT_TRUE(tarvo_engine::control::publish_workspace_connector_draft(db, id));
  }

  // Takes any JSON value, since a new source may be sent as an object or as a list.
  rt::http::Response post_source(const Json& body) { return ask("POST", "/v1/sources", body.dump(), kJson); }

  // A source added through the route; its first sync is left to end.
  std::string add(Json extra = Json::object()) {
    // The key "good" is the one the scripted connection check accepts, so this body passes unless
    // extra replaces it.
    Json body{{"connector", connector}, {"values", {{"shop", "acme"}, {"api_key", "good"}}}};
    // Each extra key replaces the whole value under that key; giving "values" drops both defaults
    // rather than merging with them.
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto r = post_source(body);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns a string.
    EXPECT_EQ(r.status, 201u) << r.body;
    auto j = Json::parse(r.body);
    std::string id = j["source"]["id"];
    // Without this wait the first sync could still hold the source's slot, and a test's next
    // change of the source would be answered 409.
    settle(id);
    return id;
  }

  // Waits (bounded) until no sync of the source runs and its last job has
  // ended: a sync gives its source back right before it writes its ending,
  // so the source alone may be free while its job still reads running.
  void settle(const std::string& id) {
    // Looks at the slot first, then at the last job. A source without a job has a null status,
    // which counts as settled, and so does an answer that is no JSON object, since the parse is
    // told not to throw.
    auto settled = [&] {
      if (state_->running().is_running(id)) return false;
      auto source = Json::parse(ask("GET", "/v1/sources/" + id).body, nullptr, false);
      auto last = source.is_object() ? source.value("lastJobStatus", Json()) : Json();
      return last != "queued" && last != "pending" && last != "running";
    };
    // 2000 sleeps of 5 ms give a sync about ten seconds, plus the time of the requests, before the
    // wait is given up.
    for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(5ms);
    // Asks once more after the loop, so that running out of time is a failure that shows the
    // source as it stands instead of a silent return.
    ASSERT_TRUE(settled()) << ask("GET", "/v1/sources/" + id).body;
  }

  // Refusals come in two shapes: a JSON object with "error", and plain text from the readers of
  // bodies and query strings. The second is returned whole, so a comparison fails with the real
  // text in view.
  static std::string error_of(const rt::http::Response& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }

  static inline int counter = 0;
  test_support::FakeProvider provider;
  std::string connector;
  std::shared_ptr<FailingKeychain> keychain;
  tarvo_engine::connectors::EndpointOverrides overrides;
};

// Each case breaks one thing in a body that would otherwise do, and the whole sentence must match.
// The schedule of 14 is one minute below the least allowed, and the stream list with "orders" and
// "x" shows that one known stream does not save an unknown one. The last case passes every check
// of the form and is refused by the provider.
TEST_F(SourceRoutes, AddingRefusesWithTheExactSentence) {
  struct Case {
    Json body;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"connector", "nope"}}, 400, "Unknown connector nope."},
      {{{"connector", connector}, {"values", {{"shop", "acme"}}}}, 400, "Key is required."},
      {{{"connector", connector}, {"signIn", "a1"}, {"values", {{"shop", "acme"}, {"api_key", "good"}}}},
       400,
       "Shop doesn't sign in with a browser."},
      {{{"connector", connector}, {"values", {{"shop", "acme"}, {"api_key", "good"}}}, {"schedule", 14}},
       400,
       "Frequency must be between 15 minutes and 7 days."},
      {{{"connector", connector}, {"values", {{"shop", "acme"}, {"api_key", "good"}}}, {"schedule", "daily"}},
       400,
       "Schedule must be a number of minutes or \"manual\"."},
      {{{"connector", connector}, {"values", {{"shop", "acme"}, {"api_key", "good"}}}, {"streams", Json::array()}},
       400,
       "Choose at least one stream."},
      {{{"connector", connector}, {"values", {{"shop", "acme"}, {"api_key", "good"}}}, {"streams", {"orders", "x"}}},
       400,
       "Shop has no stream x."},
      {{{"connector", connector}, {"values", {{"shop", "acme"}, {"api_key", "bad"}}}},
       400,
       "Shop said the key is wrong."},
  };
  // The cases run against one engine without cleaning up between them, which is what gives the
  // empty list below its meaning.
  for (const auto& c : cases) {
    auto r = post_source(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.body.dump();
  }
  // Compared as bytes. The case with the wrong key got as far as asking the provider, so this also
  // shows that a source is stored after its connection check and not before.
  auto list = ask("GET", "/v1/sources");
  EXPECT_EQ(list.body, R"({"data":[]})") << "no refused request stores anything";
}

// The bodies are raw text because a Json object cannot hold a key twice. No source x exists here,
// yet the answer is 422 and not 404: the body is read before the source is looked up. In
// {"values": {}} the 14th character is the closing brace, where the missing connector is noticed.
TEST_F(SourceRoutes, BodiesRefuseUnknownAndRepeatedKeys) {
  struct Case {
    std::string method, path, body;
    unsigned status;
    std::string text;
  } cases[] = {
      {"POST", "/v1/sources", R"({"values": {}})", 422, "missing field `connector` at line 1 column 14"},
      {"POST", "/v1/sources", R"({"connector": "a", "connector": "b"})", 422, "duplicate field `connector`"},
      // A new source passes over keys it does not name (ANewSourcePassesOverKeysItDoesNotName), once each.
      {"POST", "/v1/sources", R"({"connector": "a", "colour": "b", "colour": "c"})", 422, "duplicate field `colour`"},
      // A change passes over keys it does not name (EditingChecksThenChangesAllOrNothing).
      {"PATCH", "/v1/sources/x", R"({"name": "a", "name": "b"})", 422, "duplicate field `name`"},
      {"PATCH", "/v1/sources/x/streams", R"({"streams": [{"stream": "a", "enable": true}]})", 422,
       "unknown field `enable`"},
      {"PATCH", "/v1/sources/x/values", R"({"values": {"a": 1, "a": 2}})", 422, "duplicate field `a`"},
      {"POST", "/v1/sources/x/streams/a/resync", R"({})", 422, "missing field `from`"},
  };
  for (const auto& c : cases) {
    auto r = ask(c.method, c.path, c.body, kJson);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    // Looks for a part of the body, as the refusal has more text around the sentence.
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.path << ": " << r.body;
  }
}

// The same "state" that a PATCH would obey is an unknown key here, so the source must start out
// active.
TEST_F(SourceRoutes, ANewSourcePassesOverKeysItDoesNotName) {
  auto r = post_source({{"connector", connector},
                        {"values", {{"shop", "acme"}, {"api_key", "good"}}},
                        {"colour", "red"},
                        {"state", "paused"},
                        {"name", "Shop"}});
  ASSERT_EQ(r.status, 201u) << r.body;
  const auto s = Json::parse(r.body)["source"];
  EXPECT_EQ(s["name"], "Shop");
  EXPECT_EQ(s["state"], "active") << "state is no key of a new source";
  settle(s["id"]);
}

// A new source as the list of its values: the connector, the name, the
// streams, the setup values, the schedule and the sign-in, null for none.
TEST_F(SourceRoutes, ANewSourceMayBeTheListOfItsValues) {
  // The position gives each value its meaning, so null holds the place of the absent sign-in.
  // Json::array is spelled out because a braced list may be taken for an object when all its
  // entries are pairs that begin with a string.
  auto r = post_source(Json::array(
      {connector, "Listed shop", Json::array({"orders"}), {{"shop", "acme"}, {"api_key", "good"}}, "manual", nullptr}));
  ASSERT_EQ(r.status, 201u) << r.body;
  const auto s = Json::parse(r.body)["source"];
  EXPECT_EQ(s["name"], "Listed shop");
  // The secret field is missing from the config although it came in the same map of values; the
  // list form splits them as the object form does.
  EXPECT_EQ(s["config"].dump(), R"({"shop":"acme"})");
  // In an answer null means a manual schedule, while null in a request means the schedule was left
  // out. That is why "manual" is sent as a word.
  EXPECT_TRUE(s["scheduleMinutes"].is_null());
  settle(s["id"]);
  // Two values of six: trailing ones may not be dropped, even those for which null would do.
  auto short_list = post_source(Json::array({connector, "Listed shop"}));
  EXPECT_EQ(short_list.status, 422u) << short_list.body;
  EXPECT_NE(short_list.body.find("invalid length 2, expected struct NewSource with 6 elements"), std::string::npos)
      << short_list.body;
}

// A schedule of null is one left out: a new source syncs every hour, a
// change keeps the schedule it had. So a source sent as the list of its
// values, which must give every value, may still take the hourly schedule.
TEST_F(SourceRoutes, AScheduleOfNullIsOneLeftOut) {
  const Json values = {{"shop", "acme"}, {"api_key", "good"}};
  // The second body is the list form of the first, with null for the name, the streams, the
  // schedule and the sign-in, so both ways of leaving the schedule out run through the same
  // checks.
  for (const auto& body : {Json{{"connector", connector}, {"values", values}, {"schedule", nullptr}},
                           Json::array({connector, nullptr, nullptr, values, nullptr, nullptr})}) {
    auto r = post_source(body);
    ASSERT_EQ(r.status, 201u) << body.dump() << " " << r.body;
    const auto s = Json::parse(r.body)["source"];
    EXPECT_EQ(s["scheduleMinutes"], 60) << body.dump();
    std::string id = s["id"];
    settle(id);
    // Moves the schedule off 60 first. Had it stayed at the default, a null that reset the
    // schedule could not be told from a null that kept it.
    ASSERT_EQ(ask("PATCH", "/v1/sources/" + id, R"({"schedule": 30})", kJson).status, 200u);
    // The name changes in the same request, which shows that the change was carried out and the
    // null alone was passed over.
    auto kept = ask("PATCH", "/v1/sources/" + id, R"({"schedule": null, "name": "Kept"})", kJson);
    ASSERT_EQ(kept.status, 200u) << kept.body;
    EXPECT_EQ(Json::parse(kept.body)["scheduleMinutes"], 30);
    EXPECT_EQ(Json::parse(kept.body)["name"], "Kept");
  }
}

// Sends a name with spaces around it and one stream named twice, then follows the source through
// its answer, its secret, its stored stream choices, its own route and the list.
TEST_F(SourceRoutes, AddedSourceAnswersItsViewAndJob) {
  auto r = post_source({{"connector", connector},
                        {"name", "  My shop  "},
                        {"values", {{"shop", "acme"}, {"api_key", "good"}}},
                        {"schedule", "manual"},
                        {"streams", {"orders", "orders"}}});
  ASSERT_EQ(r.status, 201u) << r.body;
  auto j = Json::parse(r.body);
  // Exactly "source" and "jobId". The size is checked so that a new top-level key cannot slip in
  // unnoticed.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "source");
  EXPECT_TRUE(j["jobId"].is_string());
  const auto& s = j["source"];
  // The Json type keeps keys in the order they were read, so this compares the order of the fields
  // in the answer as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "connector", "state", "config", "createdAt", "updatedAt",
                                            "lastJobId", "lastJobStatus", "lastJobError", "lastSyncedAt",
                                            "scheduleMinutes", "authFailedAt", "lastJobCreatedAt", "nextSyncAt",
                                            "access", "modelProblem", "noDataAlertsEnabled"}));
  EXPECT_EQ(s["name"], "My shop");
  EXPECT_EQ(s["config"].dump(), R"({"shop":"acme"})") << "the key is a secret, kept apart";
  EXPECT_TRUE(s["scheduleMinutes"].is_null());
  std::string id = s["id"];
  settle(id);
  // Credentials are stored under "source:" followed by the id; the other tests here read and write
  // them by the same name.
  auto secret = state_->secrets()->load("source:" + id);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["api_key"], "good");
  auto rows = sources::stream_states(state_->control(), id);
  ASSERT_TRUE(rows);
  // The request named orders twice and refunds not at all, and still there are two rows: the
  // repeat is folded into one, and the stream not chosen is stored as off.
  ASSERT_EQ(rows->size(), 2u) << "each connector stream gets its choice";
  EXPECT_EQ((*rows)[0].stream, "orders");
  EXPECT_EQ((*rows)[0].enabled, true);
  EXPECT_EQ((*rows)[1].enabled, false);

  auto one = ask("GET", "/v1/sources/" + id);
  ASSERT_EQ(one.status, 200u);
  EXPECT_EQ(Json::parse(one.body)["id"], id);
  auto list = Json::parse(ask("GET", "/v1/sources").body);
  ASSERT_EQ(list["data"].size(), 1u);
  auto missing = ask("GET", "/v1/sources/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"No source with this id."})");
}

// A new source's entries lose the white space pasting brings, Unicode's too:
// its connection check reads the trimmed key, and its config and secret keep
// what the check read, which every sync then sends.
TEST_F(SourceRoutes, ANewSourceKeepsItsEntriesTrimmed) {
  // A no-break space (U+00A0) and an ideographic space (U+3000) as UTF-8. Trimming that knew ASCII
  // alone would leave both in place.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  for (const std::string& padded : {std::string(" good\n"), "good" + nbsp, ideographic + "good\t"}) {
    // The provider accepts the header "Bearer good" and nothing near it, so the 201 already proves
    // that the check sent the trimmed key. The shop name is padded too, to cover the values that
    // go into the config.
    auto r = post_source({{"connector", connector}, {"values", {{"shop", nbsp + "acme "}, {"api_key", padded}}}});
    // The padded key is printed as JSON, where a tab or line end shows as an escape instead of
    // vanishing in the output.
    ASSERT_EQ(r.status, 201u) << Json(padded).dump() << r.body;
    const auto j = Json::parse(r.body);
    const auto& s = j["source"];
    EXPECT_EQ(s["config"].dump(), R"({"shop":"acme"})");
    std::string id = s["id"];
    settle(id);
    auto secret = state_->secrets()->load("source:" + id);
    ASSERT_TRUE(secret);
    EXPECT_EQ((*secret)["api_key"], "good") << Json(padded).dump();
  }
}

// Every route of one source answers an unknown id with its own sentence: the
// family's, or the upload's, files' and tables' own wording.
TEST_F(SourceRoutes, AnUnknownSourceGetsEachRoutesSentence) {
  // The sentence shared by most routes, written as the whole body so that the comparison covers
  // the shape of the answer too.
  const std::string family = R"({"error":"No source with this id."})";
  struct Case {
    std::string method, path, body, answer;
  } cases[] = {
      {"GET", "/v1/sources/nope", "", family},
      {"PATCH", "/v1/sources/nope", R"({"name": "x"})", family},
      {"DELETE", "/v1/sources/nope", "", family},
      {"POST", "/v1/sources/nope/sync", "", family},
      {"PATCH", "/v1/sources/nope/values", R"({"values": {"api_key": "x"}})", family},
      {"GET", "/v1/sources/nope/tables", "", family},
      {"POST", "/v1/sources/nope/query", R"({"sql": "SELECT 1"})", family},
      {"GET", "/v1/sources/nope/limits", "", family},
      {"GET", "/v1/sources/nope/verifications", "", family},
      {"GET", "/v1/sources/nope/data-quality", "", family},
      {"POST", "/v1/sources/nope/data-quality/run", "", family},
      {"GET", "/v1/sources/nope/streams", "", family},
      {"PATCH", "/v1/sources/nope/streams", R"({"streams": []})", family},
      {"POST", "/v1/sources/nope/streams/orders/resync", R"({"from": "2025-03-01"})", family},
      {"PUT", "/v1/sources/nope/csv", "a\n1\n", R"({"error":"Source 'nope' not found."})"},
      {"GET", "/v1/sources/nope/files/orders/a.png", "", R"({"error":"No such file."})"},
      {"GET", "/v1/sources/nope/tables/raw_x/preview", "", R"({"error":"This source has no such table."})"},
      {"GET", "/v1/sources/nope/datasets", "", R"({"error":"This source does not read a warehouse in place."})"},
  };
  // Each body is one its route can read, because an unreadable one would be refused as 422 before
  // the id was looked at.
  for (const auto& c : cases) {
    // A request without a body is sent without a content type. The CSV upload goes out under the
    // JSON type here and still gets its own 404.
    auto r = ask(c.method, c.path, c.body, c.body.empty() ? std::vector<rt::http::Header>{} : kJson);
    EXPECT_EQ(r.status, 404u) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path;
  }
}

// The check passes and the sync start fails, so the request has two results to tell: a stored
// source and an error.
TEST_F(SourceRoutes, AFailedFirstSyncStillAnswersTheStoredSource) {
  // The connector is retired while the connection check runs, so the source
  // is stored and then its first sync finds no connector to run.
  provider.script([this](const test_support::Call& c) {
    // Retiring the connector inside the provider's answer places it after the engine has read the
    // connector for the check and before it starts the first sync, a moment the test could not hit
    // from outside.
    if (c.path == "/me") {
      EXPECT_TRUE(tarvo_engine::control::retire_workspace_connector(state_->control(), connector));
      return test_support::Reply::json(200, R"({"ok": true})");
    }
    return test_support::Reply::json(200, R"({"data": []})");
  });
  auto r = post_source({{"connector", connector}, {"values", {{"shop", "acme"}, {"api_key", "good"}}}});
  EXPECT_EQ(r.status, 409u) << r.body;
  auto all = sources::sources(state_->control());
  // Counted in the database rather than from the answer, since a 409 could be read as nothing
  // having been stored.
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u) << "the source is stored once";
  auto j = Json::parse(r.body);
  // The answer has the same "source" as a success, with "error" in the place of "jobId", so a
  // caller learns the id of what was stored.
  ASSERT_EQ(j.size(), 2u) << r.body;
  EXPECT_EQ(j.begin().key(), "source");
  EXPECT_EQ(j["source"]["id"], all->front().id);
  EXPECT_EQ(j["error"], fmt::format("The connector {} has no published version: it was retired. Publish it again, "
                                    "or remove this source.",
                                    connector));
}

// A source whose connector the user retired is theirs to mend: its sync and
// a change of its keys say so, where both answered 500 "The engine failed".
TEST_F(SourceRoutes, ASourceOfARetiredConnectorSaysSoAtItsSyncAndItsKeys) {
  // The source is added and synced while the connector is still published; retiring it first would
  // have refused the source itself.
  std::string id = add();
  ASSERT_TRUE(tarvo_engine::control::retire_workspace_connector(state_->control(), connector));
  const std::string sentence = fmt::format(
      "The connector {} has no published version: it was retired. Publish it again, or remove this source.", connector);
  // No body is sent, which asks for a sync of the source as a whole.
  auto sync = ask("POST", "/v1/sources/" + id + "/sync");
  EXPECT_EQ(sync.status, 409u) << sync.body;
  EXPECT_EQ(Json::parse(sync.body)["error"], sentence);
  // The answer is about the connector, not the key: "newer" is a key the scripted provider would
  // refuse.
  auto keys = ask("PATCH", "/v1/sources/" + id + "/values", R"({"values": {"api_key": "newer"}})", kJson);
  EXPECT_EQ(keys.status, 409u) << keys.body;
  EXPECT_EQ(Json::parse(keys.body)["error"], sentence);
  // Its streams too, where they listed none and a change named a stream it
  // had as missing.
  for (const auto& [method, path, body] :
       {std::tuple{"GET", std::string("/streams"), std::string()},
        std::tuple{"PATCH", std::string("/streams"),
                   std::string(R"({"streams":[{"stream":"orders","everyHours":6}]})")},
        std::tuple{"POST", std::string("/streams/orders/resync"), std::string(R"({"from":"2025-03-01"})")}}) {
    // Bodies that read well are sent with both changes, so that the 409 comes from the retired
    // connector and not from the request.
    auto r = ask(method, "/v1/sources/" + id + path, body, body.empty() ? std::vector<rt::http::Header>{} : kJson);
    EXPECT_EQ(r.status, 409u) << method << " " << path << " " << r.body;
    EXPECT_EQ(Json::parse(r.body)["error"], sentence) << method << " " << path;
  }
  // Reading the source does not depend on a published connector; otherwise the user could not open
  // it to remove it.
  EXPECT_EQ(ask("GET", "/v1/sources/" + id).status, 200u) << "the source still reads";
}

// Refusals come first and a change of four fields after them. 10081 is one minute more than the 7
// × 24 × 60 = 10080 of a week, and "Paused" shows that states are compared with their case.
TEST_F(SourceRoutes, EditingChecksThenChangesAllOrNothing) {
  std::string id = add();
  struct Case {
    Json body;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"name", "   "}}, 400, "Name cannot be empty."},
      {{{"state", "Paused"}}, 400, "State must be active or paused."},
      {{{"schedule", 10081}}, 400, "Frequency must be between 15 minutes and 7 days."},
      // A number with a fraction is a number out of range, not another kind of value.
      {{{"schedule", 60.0}}, 400, "Frequency must be between 15 minutes and 7 days."},
      {{{"schedule", true}}, 400, "Schedule must be a number of minutes or \"manual\"."},
      // A key the change does not name is passed over; the rest is checked.
      {{{"nmae", "x"}, {"name", "   "}}, 400, "Name cannot be empty."},
  };
  for (const auto& c : cases) {
    // 60.0 is written out with its fraction by dump, so it reaches the route as a number that is
    // not whole although its value would be in range.
    auto r = ask("PATCH", "/v1/sources/" + id, c.body.dump(), kJson);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(r), c.error);
  }
  auto r = ask(
      "PATCH", "/v1/sources/" + id,
      Json{{"name", " Renamed "}, {"state", "paused"}, {"schedule", "manual"}, {"noDataAlertsEnabled", false}}.dump(),
      kJson);
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = Json::parse(r.body);
  // The name is stored trimmed, by the same rule that makes a name of three spaces empty.
  EXPECT_EQ(j["name"], "Renamed");
  EXPECT_EQ(j["state"], "paused");
  EXPECT_TRUE(j["scheduleMinutes"].is_null());
  EXPECT_EQ(j["noDataAlertsEnabled"], false);
  // The source as answered, sent back with a new name, changes the name alone.
  auto again = ask("PATCH", "/v1/sources/" + id, Json{{"name", "Again"}, {"id", id}, {"connector", "x"}}.dump(), kJson);
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(Json::parse(again.body)["name"], "Again");
  // The request sent "x" as the connector. The old one must still be there, because the connector
  // is no key of a change.
  EXPECT_EQ(Json::parse(again.body)["connector"], j["connector"]);
  // An empty change is a body the route can read, so the 404 is about the source.
  EXPECT_EQ(ask("PATCH", "/v1/sources/nope", "{}", kJson).status, 404u);
}

// The next sync time of a source and of each stream counts from the stream's
// last run, else the source's creation, on the control database's clock.
TEST_F(SourceRoutes, AnswersCarryTheNextSyncTime) {
  // 15 minutes is the least that is allowed. This source is added and settled on the real clock,
  // before the test puts its own in place.
  auto first =
      post_source({{"connector", connector}, {"values", {{"shop", "acme"}, {"api_key", "good"}}}, {"schedule", 15}});
  ASSERT_EQ(first.status, 201u) << first.body;
  EXPECT_TRUE(Json::parse(first.body)["source"]["nextSyncAt"].is_string()) << first.body;
  settle(Json::parse(first.body)["source"]["id"]);

  using Clock = std::chrono::system_clock;
  const Clock::time_point day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 2};
  // The clock's time lives in a shared atomic: the function given to the database holds its own
  // reference, so it stays valid for as long as the database keeps it, and other threads may read
  // while the test moves it.
  auto at = std::make_shared<std::atomic<Clock::rep>>((day + 8h).time_since_epoch().count());
  auto& db = state_->control();
  // From here every time the control database takes from its clock is 2026-12-02 08:00 UTC until
  // the test stores another.
  db.set_clock([at] { return Clock::time_point(Clock::duration(at->load())); });
  // Created at 08:00 with an interval of 60 minutes. Each source is then changed in one way, so a
  // difference from the 09:00 of "hourly" comes from that change.
  for (const char* id : {"hourly", "ran", "own", "paused", "signed_out", "all_off"}) {
    ASSERT_TRUE(sources::insert_source(db, id, id, connector, Json::object(), 60));
  }
  // A schedule of nullopt is a manual one, so there is no next time to tell.
  ASSERT_TRUE(sources::insert_source(db, "manual", "manual", connector, Json::object(), std::nullopt));
  // A CSV source whose file is still to come: synced by the user once it is uploaded.
  ASSERT_TRUE(sources::insert_source(db, "upload", "upload", "csv_upload", Json{{"table_name", "leads"}}, 30));
  // A last run at 07:50 plus 60 minutes gives 08:50, earlier than the 09:00 that the creation
  // would give.
  ASSERT_TRUE(sources::set_streams_run(db, "ran", {"orders"}, "2026-12-02T07:50:00Z"));
  // Two hours for the stream against one for the source: 08:00 plus two hours gives 10:00.
  ASSERT_TRUE(sources::set_stream_settings(db, "own", {.stream = "orders", .every_hours = 2, .enabled = true}));
  ASSERT_TRUE(sources::update_source(db, "paused", {.state = "paused"}));
  ASSERT_TRUE(sources::set_source_auth_failed(db, "signed_out", "2026-12-02T08:00:00Z"));
  // Turning off orders is enough to leave nothing on, since refunds is off by default.
  ASSERT_TRUE(sources::set_stream_settings(db, "all_off", {.stream = "orders", .enabled = false}));

  struct Case {
    std::string id;
    Json next;
  } cases[] = {
      {"hourly", "2026-12-02T09:00:00Z"},  // never synced: from its creation
      {"ran", "2026-12-02T08:50:00Z"},     // from the stream's last run
      {"own", "2026-12-02T10:00:00Z"},     // the stream's own interval wins
      {"manual", nullptr},
      {"paused", nullptr},
      {"signed_out", nullptr},
      {"all_off", nullptr},  // no stream is on
      {"upload", nullptr},
  };
  std::map<std::string, Json> listed;
  auto list = Json::parse(ask("GET", "/v1/sources").body);
  // The source added on the real clock is in this list as well; the cases look up their own ids
  // and pass it by.
  for (const auto& s : list["data"]) {
    listed[s["id"].get<std::string>()] = s["nextSyncAt"];
  }
  for (const auto& c : cases) {
    EXPECT_EQ(listed[c.id], c.next) << c.id << " in the list";
    // The same value is checked through the list and through the source's own route.
    EXPECT_EQ(Json::parse(ask("GET", "/v1/sources/" + c.id).body)["nextSyncAt"], c.next) << c.id;
  }
  auto own = Json::parse(ask("GET", "/v1/sources/own/streams").body)["data"];
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0]["nextSyncAt"], "2026-12-02T10:00:00Z");
  // A stream that is off has no next time of its own, even while its source has one.
  EXPECT_EQ(own[1]["nextSyncAt"], nullptr) << "refunds is off";

  // The next time is worked out again from the old starting point: created at 08:00, plus the new
  // 30 minutes, gives 08:30.
  auto changed = ask("PATCH", "/v1/sources/hourly", R"({"schedule": 30})", kJson);
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["nextSyncAt"], "2026-12-02T08:30:00Z");
  EXPECT_FALSE(Json::parse(changed.body).contains("warnings"));

  // Past twice the interval and an hour, the same clock makes the sync overdue.
  at->store((day + 10h + 1min).time_since_epoch().count());
  // The limit is 08:00 plus twice 30 minutes plus an hour, which is 10:00, and the clock stands at
  // 10:01. The next time stays at the 08:30 that has gone by; it is not moved forward.
  auto late = Json::parse(ask("GET", "/v1/sources/hourly").body);
  EXPECT_EQ(late["nextSyncAt"], "2026-12-02T08:30:00Z");
  EXPECT_EQ(late["warnings"].dump(),
            R"([{"kind":"syncs_overdue","summary":"Syncs are overdue (scheduled every 30 minutes).",)"
            R"("scheduleMinutes":30}])");
  EXPECT_FALSE(Json::parse(ask("GET", "/v1/sources/upload").body).contains("warnings"))
      << "no sync of a source waiting for its file is late";
  // A sync asked before any upload failed; the source still waits for its file.
  auto failed = db.with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, error) VALUES "
        "('u1', 'upload', 'source_sync', 'failed', 'manual', '2026-12-02T08:05:00Z', '2026-12-02T08:05:01Z', "
        "'No CSV file uploaded yet.')");
  });
  ASSERT_TRUE(failed) << failed.error().message();
  auto waiting = Json::parse(ask("GET", "/v1/sources/upload").body);
  EXPECT_FALSE(waiting.contains("warnings")) << waiting.dump();
  EXPECT_EQ(waiting["nextSyncAt"], nullptr);
}

// Days of syncs that wrote no rows show on the source answer once the source
// is three days old.
TEST_F(SourceRoutes, SyncsWithoutNewRowsShowOnTheSourceAnswer) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 2};
  // The source is created at midnight, so its age at each later step is simply the number of hours
  // added.
  auto at = std::make_shared<std::atomic<Clock::rep>>(day.time_since_epoch().count());
  auto& db = state_->control();
  db.set_clock([at] { return Clock::time_point(Clock::duration(at->load())); });
  // Hourly, and synced within the hour, so only the missing rows show.
  ASSERT_TRUE(sources::insert_source(db, "quiet", "Quiet", connector, Json::object(), 60));
  // Two completed syncs, a day apart, each with zero rows. The second ends at 00:01 on 5 December,
  // an hour before the last reading, which keeps the hourly schedule from being overdue.
  auto done = db.with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, rows_written) VALUES "
        "('q1', 'quiet', 'source_sync', 'completed', 'scheduled', '2026-12-04T00:00:00Z', '2026-12-04T00:01:00Z', 0),"
        "('q2', 'quiet', 'source_sync', 'completed', 'scheduled', '2026-12-05T00:00:00Z', '2026-12-05T00:01:00Z', 0)");
  });
  ASSERT_TRUE(done) << done.error().message();
  at->store((day + 48h).time_since_epoch().count());
  EXPECT_FALSE(Json::parse(ask("GET", "/v1/sources/quiet").body).contains("warnings")) << "younger than three days";
  // 73 hours is an hour past the three days. At 48 hours the same two jobs were already stored, so
  // the age of the source is what brings the warning.
  at->store((day + 73h).time_since_epoch().count());
  auto quiet = Json::parse(ask("GET", "/v1/sources/quiet").body);
  ASSERT_TRUE(quiet.contains("warnings")) << quiet.dump();
  ASSERT_EQ(quiet["warnings"].size(), 1u) << quiet.dump();
  EXPECT_EQ(quiet["warnings"][0]["kind"], "no_new_data");
  EXPECT_EQ(quiet["warnings"][0]["summary"], "No new data in the last 3 days.");
}

// The list reads its sources' streams and jobs together: each entry is the
// source's own answer, byte for byte, on every path of the next time and the
// warnings.
TEST_F(SourceRoutes, EachListedSourceIsItsOwnAnswer) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 2};
  auto& db = state_->control();
  // A fixed time captured by value is enough here, as the clock is replaced as a whole once the
  // rows are in.
  db.set_clock([day] { return day; });
  // Each of these takes a different path to its next time and warnings: failing streams, syncs
  // without rows, no recent sync, a pause, a failed sign-in, no stream on, a stream's own
  // interval, and alerts switched off.
  for (const char* id : {"failing", "quiet", "late", "paused", "signed_out", "all_off", "own", "alerts_off"}) {
    ASSERT_TRUE(sources::insert_source(db, id, id, connector, Json::object(), 60));
  }
  ASSERT_TRUE(sources::insert_source(db, "manual", "manual", connector, Json::object(), std::nullopt));
  ASSERT_TRUE(sources::update_source(db, "paused", {.state = "paused"}));
  ASSERT_TRUE(sources::update_source(db, "alerts_off", {.no_data_alerts_enabled = false}));
  ASSERT_TRUE(sources::set_source_auth_failed(db, "signed_out", "2026-12-05T08:00:00Z"));
  ASSERT_TRUE(sources::set_stream_settings(db, "all_off", {.stream = "orders", .enabled = false}));
  ASSERT_TRUE(sources::set_stream_settings(db, "own", {.stream = "orders", .every_hours = 2, .enabled = true}));
  ASSERT_TRUE(sources::set_streams_run(db, "own", {"orders"}, "2026-12-05T07:00:00Z"));
  std::string values;
  // Five failed syncs of orders, one of them a warning, after an older
  // success; each job inserted when it was made, the oldest first.
  for (int i = 5; i >= 0; --i) {
    // The hour is 7 - i, so i = 5 is the success at 02:00 and i = 0 the newest failure at 07:00.
    // The warning at i = 3 counts as a failure because its stats hold an error for orders. Rows
    // written is 1 throughout, which keeps the no-data warning out of this source.
    values += fmt::format(
        "('f{0}', 'failing', 'source_sync', '{1}', 'scheduled', '2026-12-05T0{2}:00:00Z', "
        "'2026-12-05T0{2}:01:00Z', 1, '{3}', NULL),",
        i,
        i == 5   ? "completed"
        : i == 3 ? "warning"
                 : "failed",
        7 - i, i == 5 ? R"({"orders": {"rows": 3}})" : fmt::format(R"({{"orders": {{"error": "boom {}\nmore"}}}})", i));
  }
  // Syncs without rows in the last three days; the same for a source whose
  // alerts are off; a sync of the late source long ago.
  for (const char* id : {"quiet", "alerts_off", "paused", "signed_out"}) {
    // The doubled braces leave '{}' as the stats, so no stream is marked as failing. The four
    // sources get the same row, and only the state of each decides whether it warns.
    values += fmt::format(
        "('{0}1', '{0}', 'source_sync', 'completed', 'scheduled', '2026-12-05T07:30:00Z', "
        "'2026-12-05T07:31:00Z', 0, '{{}}', NULL),",
        id);
  }
  // Its stats name no stream, so this failure does not count against orders; what shows is that an
  // hourly source was last synced two days before.
  values +=
      "('l1', 'late', 'source_sync', 'failed', 'manual', '2026-12-03T00:00:00Z', '2026-12-03T00:01:00Z', 0, "
      "'{}', 'it broke')";
  auto done = db.with([&](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, rows_written, "
        "stats, error) VALUES " +
        values);
  });
  ASSERT_TRUE(done) << done.error().message();
  // 5 December, 08:00. The sources are 80 hours old by now, past the three days that the no-data
  // warning needs.
  db.set_clock([day] { return day + 3 * 24h + 8h; });

  auto list = ask("GET", "/v1/sources");
  ASSERT_EQ(list.status, 200u) << list.body;
  auto data = Json::parse(list.body)["data"];
  std::map<std::string, Json> listed;
  for (const auto& s : data) listed[s["id"].get<std::string>()] = s;
  // Eight from the loop and the manual one.
  ASSERT_EQ(listed.size(), 9u) << list.body;
  for (const auto& [id, s] : listed) {
    auto own = ask("GET", "/v1/sources/" + id);
    ASSERT_EQ(own.status, 200u) << own.body;
    // Both sides are parsed and written again, which names the source that differs; the comparison
    // of raw bytes follows.
    EXPECT_EQ(s.dump(), Json::parse(own.body).dump()) << id;
  }
  // And the list's bytes are those answers' bytes, in the list's order.
  std::string joined = "{\"data\":[";
  // The answers are joined as they came, without parsing them, so a difference in spacing, escapes
  // or key order between the list and the single answer would show.
  for (const auto& s : data) {
    auto own = ask("GET", "/v1/sources/" + s["id"].get<std::string>());
    if (joined.back() != '[') joined += ',';
    joined += own.body;
  }
  EXPECT_EQ(list.body, joined + "]}");
  // Five failures in a row, counted from f0 back to f4 and stopped by the success f5. The newest
  // error is "boom 0" and a second line; the answer keeps the first line.
  EXPECT_EQ(listed["failing"]["warnings"].dump(),
            R"([{"kind":"stream_failing","summary":"Orders has failed 5 syncs in a row.","stream":"orders",)"
            R"("streamDisplayName":"Orders","consecutiveFailures":5,"lastError":"boom 0"}])");
  EXPECT_EQ(
      listed["quiet"]["warnings"].dump(),
      R"([{"kind":"no_new_data","summary":"No new data in the last 3 days.","lastSyncAt":"2026-12-05T07:31:00Z"}])");
  // Both are far past twice their hour and one more. The second has no next time, as none of its
  // streams is on, and is overdue all the same.
  for (const char* id : {"late", "all_off"}) {  // all_off follows the source's schedule
    EXPECT_EQ(listed[id]["warnings"][0]["kind"], "syncs_overdue") << listed[id].dump();
  }
  // The run at 07:00 plus the stream's own two hours.
  EXPECT_EQ(listed["own"]["nextSyncAt"], "2026-12-05T09:00:00Z");
  for (const char* id : {"alerts_off", "paused", "signed_out", "manual"}) {
    EXPECT_FALSE(listed[id].contains("warnings")) << listed[id].dump();
  }
  for (const char* id : {"paused", "signed_out", "all_off", "manual"}) {
    EXPECT_EQ(listed[id]["nextSyncAt"], nullptr) << id;
  }
}

// Sources with long histories of their own: each listed source is still its
// own answer, with its own latest job, last sync, failing streams (counted
// over its newest fifty syncs) and no-data figures.
TEST_F(SourceRoutes, ListedSourcesWithLongHistoriesAreTheirOwnAnswers) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 2};
  auto& db = state_->control();
  db.set_clock([day] { return day; });
  for (int i = 0; i < 5; ++i) {
    auto id = fmt::format("h{}", i);
    // All five are created before their jobs and share one schedule, so the differences below come
    // from the jobs alone.
    ASSERT_TRUE(sources::insert_source(db, id, id, connector, Json::object(), 60));
    // Each job inserted when it was made: in the order of their times, and
    // of equal times in the order of j.
    std::vector<std::pair<std::string, std::string>> made;
    // 60 jobs for h0, more than the fifty that are looked at; 7, 10, 13 and 16 for h1 to h4.
    const int count = i == 0 ? 60 : 4 + i * 3;
    for (int j = 0; j < count; ++j) {
      // h0 only fails; the others mix successes, warnings and other kinds of
      // job, some at the same time; h2's syncs write no rows.
      int k = i * 13 + j * 5;
      const char* kind = i == 0 || k % 4 != 3 ? "source_sync" : k % 8 == 3 ? "draft_run" : "backfill";
      const char* status = i == 0 ? (j % 7 == 0 ? "warning" : "failed") : k % 3 == 0 ? "completed" : "warning";
      auto stats = i == 0 || k % 5 == 0 ? fmt::format(R"({{"orders": {{"error": "boom {}"}}}})", j) : "{}";
      // The first of the pair is the day and hour, such as "2026-12-05T21", and serves only as the
      // sort key. The day is 2 + j % 4 and the hour j × 3 % 24, so with j = 7 the job falls on the
      // 5th at 21:00, and so does j = 15.
      made.emplace_back(fmt::format("2026-12-0{}T{:02}", 2 + j % 4, (j * 3) % 24),
                        fmt::format("('{0}-{1}', '{0}', '{2}', '{3}', 'scheduled', '2026-12-0{4}T{5:02}:00:00Z', "
                                    "'2026-12-0{4}T{5:02}:10:00Z', {6}, '{7}', NULL)",
                                    id, j, kind, status, 2 + j % 4, (j * 3) % 24, i != 2 && k % 6 == 0 ? 2 : 0, stats));
    }
    // Must be a stable sort: among jobs of the same time the last inserted is the latest, so equal
    // keys have to keep the order of j.
    std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string values;
    // The separator goes before each row but the first, as SQL allows no comma at the end.
    for (const auto& [at, row] : made) values += (values.empty() ? "" : ",") + row;
    auto done = db.with([&](sqlite::Connection& c) {
      return c.exec(
          "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, rows_written, stats, "
          "error) VALUES " +
          values);
    });
    ASSERT_TRUE(done) << done.error().message();
  }
  // 5 December, 22:00, an hour after the newest jobs. Those at 21:00 are recent enough for an
  // hourly schedule, and the 09:00 of h1 is not.
  db.set_clock([day] { return day + 3 * 24h + 22h; });

  auto list = ask("GET", "/v1/sources");
  ASSERT_EQ(list.status, 200u) << list.body;
  auto data = Json::parse(list.body)["data"];
  ASSERT_EQ(data.size(), 5u) << list.body;
  std::string joined = "{\"data\":[";
  std::map<std::string, Json> listed;
  for (const auto& s : data) {
    auto own = ask("GET", "/v1/sources/" + s["id"].get<std::string>());
    ASSERT_EQ(own.status, 200u) << own.body;
    if (joined.back() != '[') joined += ',';
    joined += own.body;
    listed[s["id"].get<std::string>()] = s;
  }
  EXPECT_EQ(list.body, joined + "]}");
  // Seven of h0's jobs share the newest time: the last inserted is the latest.
  const std::map<std::string, std::string> latest{
      {"h0", "h0-55"}, {"h1", "h1-3"}, {"h2", "h2-7"}, {"h3", "h3-7"}, {"h4", "h4-15"}};
  // The latest job may be of any kind: for h4-15, k is 4 × 13 + 15 × 5 = 127, whose remainders by
  // 4 and 8 are 3 and 7, a backfill. Its other job at 21:00, h4-7, is a backfill too (k = 87), so
  // the 21:10 expected as the last sync shows that a backfill's end counts there.
  for (const auto& [id, job] : latest) {
    EXPECT_EQ(listed[id]["lastJobId"], job) << id;
    EXPECT_EQ(listed[id]["lastSyncedAt"], id == "h1" ? "2026-12-05T09:10:00Z" : "2026-12-05T21:10:00Z") << id;
  }
  // All 60 jobs hold an error for orders, but the count stops at the fifty newest. The error shown
  // is that of h0-55, the last inserted of the newest time.
  EXPECT_EQ(listed["h0"]["warnings"].dump(),
            R"([{"kind":"stream_failing","summary":"Orders has failed 50 syncs in a row.","stream":"orders",)"
            R"("streamDisplayName":"Orders","consecutiveFailures":50,"lastError":"boom 55"}])");
  EXPECT_EQ(listed["h1"]["warnings"][0]["kind"], "syncs_overdue");
  EXPECT_EQ(
      listed["h2"]["warnings"].dump(),
      R"([{"kind":"no_new_data","summary":"No new data in the last 3 days.","lastSyncAt":"2026-12-05T21:10:00Z"}])");
  // Some of the jobs of these two wrote rows within the three days, as k % 6 == 0 gives them two,
  // and their newest jobs are an hour old.
  for (const char* id : {"h3", "h4"}) EXPECT_FALSE(listed[id].contains("warnings")) << listed[id].dump();
}

// The list answered again after each kind of write, through the engine and
// around it, is new exactly when the write changed what it shows, and each
// time the sources' own answers joined; with nothing written it is the same
// until the clock moves its overdue and no-data warnings.
TEST_F(SourceRoutes, ListedSourcesFollowEveryWriteAndTheClock) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 2};
  auto at = std::make_shared<std::atomic<Clock::rep>>(day.time_since_epoch().count());
  auto& db = state_->control();
  db.set_clock([at] { return Clock::time_point(Clock::duration(at->load())); });
  // Moves the clock for everything the database does next. The cases below set it forward and
  // back, so the order of these calls decides the times that are stored.
  auto set_time = [&](Clock::time_point t) { at->store(t.time_since_epoch().count()); };
  // Creates and ends a job through the engine's own functions, both at the clock's present time.
  // The rows of a sync are given by its stats: {"orders": 0} is a sync that wrote nothing.
  auto finished = [&](const std::string& job, const std::string& source, const Json& stats) {
    ASSERT_TRUE(tarvo_engine::control::create_job(db, job, source, "source_sync", "scheduled"));
    ASSERT_TRUE(tarvo_engine::control::finish_job(db, job, "completed", stats, std::nullopt));
  };
  // a and b: plain; f: orders failed five syncs in a row, one a warning;
  // q: older than three days, its last sync wrote no rows; y: two days old,
  // the same.
  set_time(day - 4 * 24h);
  ASSERT_TRUE(sources::insert_source(db, "q", "q", connector, Json::object(), 60));
  set_time(day - 2 * 24h);
  ASSERT_TRUE(sources::insert_source(db, "y", "y", connector, Json::object(), 60));
  set_time(day - 1h);
  // These jobs end at 23:00 on 1 December, one hour before the list is first read, so neither
  // source is overdue then.
  finished("q1", "q", Json{{"orders", 0}});
  finished("y1", "y", Json{{"orders", 0}});
  set_time(day);
  for (const char* id : {"a", "b", "f"}) ASSERT_TRUE(sources::insert_source(db, id, id, connector, Json::object(), 60));
  std::string values;
  for (int i = 0; i < 5; ++i) {
    // The hour is 10 + i, which makes f4 at 14:00 the newest. The one with the status "warning"
    // has an error for orders like the rest and does not break the row of five.
    values += fmt::format(
        "{}('f{}', 'f', 'source_sync', '{}', 'scheduled', '2026-12-01T1{}:00:00Z', '2026-12-01T1{}:01:00Z', 0, "
        "'{{\"orders\": {{\"error\": \"boom\"}}}}', NULL)",
        i == 0 ? "" : ",", i, i == 2 ? "warning" : "failed", i, i);
  }
  auto done = db.with([&](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, rows_written, stats, "
        "error) VALUES " +
        values);
  });
  ASSERT_TRUE(done) << done.error().message();

  // The list, asked twice; both times the sources' own answers joined.
  auto listed = [&]() -> std::string {
    // Returns a string, so its checks are EXPECTs. The second request compares an answer given
    // right after another with nothing written between them.
    auto list = ask("GET", "/v1/sources");
    EXPECT_EQ(list.status, 200u) << list.body;
    EXPECT_EQ(ask("GET", "/v1/sources").body, list.body) << "nothing was written";
    std::string joined = "{\"data\":[";
    auto data = Json::parse(list.body)["data"];
    for (const auto& s : data) {
      auto own = ask("GET", "/v1/sources/" + s["id"].get<std::string>());
      EXPECT_EQ(own.status, 200u) << own.body;
      if (joined.back() != '[') joined += ',';
      joined += own.body;
    }
    // Checked after each write, so an entry that was left as it was before the write is caught
    // here, even if the text looked for by the case is present.
    EXPECT_EQ(list.body, joined + "]}");
    return list.body;
  };
  // The starting point for the first case, and proof that the warnings which later cases expect to
  // vanish are there to begin with.
  std::string before = listed();
  EXPECT_NE(before.find(R"("summary":"Orders has failed 5 syncs in a row.")"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("kind":"no_new_data")"), std::string::npos) << before;

  const auto control_file = state_->workspace().paths().control_db();
  // One write, whether it must change the bytes of the list, and text that must or must not appear
  // after it. An empty text is not looked for.
  struct Case {
    std::string write;
    std::function<void()> run;
    bool changes;
    std::string shown;  // text the list then shows
    std::string gone;   // text it no longer shows
  } cases[] = {
      {"a source added", [&] { ASSERT_TRUE(sources::insert_source(db, "c", "c", connector, Json::object(), 60)); },
       true, R"({"id":"c")"},
      {"a source paused", [&] { ASSERT_TRUE(sources::update_source(db, "b", {.state = "paused"})); }, true,
       R"("state":"paused")"},
      {"a source renamed by another connection",
       [&] {
         // A write that passes by the engine and its functions altogether; the list has to notice
         // it from the database. The busy timeout lets this connection wait up to five seconds for
         // a lock instead of failing at once.
         auto other = sqlite::Connection::open(control_file);
         ASSERT_TRUE(other) << other.error().message();
         ASSERT_TRUE(other->set_busy_timeout(5000ms));
         ASSERT_TRUE(other->exec("UPDATE sources SET name = 'renamed' WHERE id = 'a'"));
       },
       true, R"("name":"renamed")"},
      {"a job started", [&] { ASSERT_TRUE(tarvo_engine::control::create_job(db, "a1", "a", "source_sync", "manual")); },
       true, R"("lastJobId":"a1")"},
      {"the job finished",
       [&] {
         // The job was started at midnight and ends at 00:10; the clock then goes back so that the
         // following cases are read at the same moment as before.
         set_time(day + 10min);
         ASSERT_TRUE(tarvo_engine::control::finish_job(db, "a1", "completed", Json{{"orders", 2}}, std::nullopt));
         set_time(day);
       },
       true, R"("lastSyncedAt":"2026-12-02T00:10:00Z")"},
      {"a stream's settings written",
       [&] {
         // Three hours count from the job's start at midnight and give 03:00. Counted from its end
         // at 00:10 they would give 03:10.
         ASSERT_TRUE(sources::set_stream_settings(db, "a", {.stream = "orders", .every_hours = 3, .enabled = true}));
       },
       true, R"("nextSyncAt":"2026-12-02T03:00:00Z")"},
      {"a mapping broken",
       [&] {
         ASSERT_TRUE(db.with([](sqlite::Connection& c) {
           return c.exec(
               "INSERT INTO semantic_mappings (id, input_type, source_id, table_schema, table_name, name, data_type, "
               "column_mapping, drift_error, created_at, updated_at) VALUES ('m1', 'source', 'b', 'raw', 'orders', "
               "'Orders', 'event', '{}', 'column ts is gone', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
         }));
         // An earlier case paused b, and a paused source shows no warnings. It has to be active
         // again for the broken mapping to appear.
         ASSERT_TRUE(sources::update_source(db, "b", {.state = "active"}));
       },
       true, R"("kind":"mapping_broken")"},
      {"a write within a holder's transaction",
       [&] {
         // The hold keeps the database's connection while the functions called on the same thread
         // go on using it, so the write falls inside this transaction. The transaction is declared
         // after the hold and therefore ends before it.
         tarvo_engine::control::ControlDb::Hold hold(db);
         auto tx = sqlite::Transaction::begin(hold.connection());
         ASSERT_TRUE(tx);
         ASSERT_TRUE(sources::set_source_auth_failed(db, "c", "2026-12-01T00:00:00Z"));
         ASSERT_TRUE(tx->commit());
       },
       true, R"("authFailedAt":"2026-12-01T00:00:00Z")"},
      {"the connector published again",
       [&] {
         auto yaml = shop_manifest(connector);
         auto at_orders = yaml.find("display_name: Orders");
         ASSERT_NE(at_orders, std::string::npos);
         // The 20 characters replaced are the length of "display_name: Orders". The first match is
         // the stream's, because the connector's own display name is Shop.
         publish(connector, yaml.replace(at_orders, 20, "display_name: Purchases"));
       },
       true, R"("summary":"Purchases has failed 5 syncs in a row.")", R"("summary":"Orders has failed)"},
      {"a sync's rows landed",
       [&] {
         // Five rows end the warning of q. The other source with empty syncs, y, is two days old
         // and does not warn yet, so the text must be gone from the whole list.
         finished("q2", "q", Json{{"orders", 5}});
       },
       true, R"("lastJobId":"q2")", R"("kind":"no_new_data")"},
      {"a secret changed",
       [&] {
         // The list shows nothing of the secrets, so this write must leave its bytes as they were.
         ASSERT_TRUE(state_->secrets()->save("source:a", Json{{"api_key", "newer"}}));
       },
       false},
      {"a source deleted", [&] { ASSERT_TRUE(sources::delete_source(db, "c")); }, true, "", R"({"id":"c")"},
  };
  // The cases build on one another: c is added by the first, signed out by a later one and deleted
  // by the last, and a1 is started before it is finished. Changing their order changes what each
  // should show.
  for (const auto& c : cases) {
    c.run();
    auto after = listed();
    // Works in both directions: a write that shows must alter the answer, and one that does not
    // must leave it alone.
    EXPECT_EQ(after != before, c.changes) << c.write;
    if (!c.shown.empty()) {
      EXPECT_NE(after.find(c.shown), std::string::npos) << c.write << ": " << after;
    }
    if (!c.gone.empty()) {
      EXPECT_EQ(after.find(c.gone), std::string::npos) << c.write << ": " << after;
    }
    before = after;
  }

  // Nothing written: the clock alone brings a's overdue syncs (its job at
  // midnight, every three hours), then y's three days without rows.
  struct Moment {
    Clock::time_point now;
    std::string shown;
  } moments[] = {
      {day + 8h, R"("kind":"syncs_overdue","summary":"Syncs are overdue (scheduled every 3 hours).")"},
      {day + 25h, R"("kind":"no_new_data")"},
  };
  for (const auto& m : moments) {
    set_time(m.now);
    auto after = listed();
    EXPECT_NE(after, before) << m.shown;
    EXPECT_NE(after.find(m.shown), std::string::npos) << after;
    before = after;
  }
}

// Lists asked together after a write, some of them waiting for another to
// read the sources, are each the whole answer of that write.
TEST_F(SourceRoutes, ListsAskedTogetherAreEachTheWholeAnswer) {
  auto& db = state_->control();
  // Enough sources that reading them takes a while, with names of equal width so that s07 is the
  // id for i = 7.
  for (int i = 0; i < 30; ++i) {
    auto id = fmt::format("s{:02}", i);
    ASSERT_TRUE(sources::insert_source(db, id, id, connector, Json::object(), 60));
  }
  for (int round = 0; round < 3; ++round) {
    auto name = fmt::format("round {}", round);
    // Done before the threads start, so each of them asks after the write and an answer with the
    // former name would be a stale one.
    ASSERT_TRUE(sources::update_source(db, "s07", {.name = name}));
    // Given its full size beforehand: each thread writes its own element, and no element moves
    // while others are being written. The index is captured by value because the loop goes on
    // changing it.
    std::vector<std::string> bodies(12);
    std::vector<std::thread> askers;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      askers.emplace_back([&, i] { bodies[i] = ask("GET", "/v1/sources").body; });
    }
    // Joined before any body is read, as nothing else orders the writes of the threads before
    // these reads.
    for (auto& t : askers) t.join();
    auto own = Json::parse(ask("GET", "/v1/sources/s07").body);
    EXPECT_EQ(own["name"], name);
    for (const auto& body : bodies) {
      EXPECT_EQ(body, bodies[0]) << round;
      // The whole entry of s07 is looked for, not just its name, so an answer put together from
      // two moments would not pass.
      EXPECT_NE(body.find(own.dump()), std::string::npos) << round << ": " << body;
    }
    EXPECT_EQ(Json::parse(bodies[0])["data"].size(), 30u);
  }
}

// The list reads which sources have broken mappings once; each source still
// shows only its own.
TEST_F(SourceRoutes, ListedAndReadSourcesShowTheirBrokenMappings) {
  auto& db = state_->control();
  for (const char* id : {"broken", "fine"}) {
    // Manual sources, which cannot be overdue, so a warning can come from the mapping alone.
    ASSERT_TRUE(sources::insert_source(db, id, id, connector, Json::object(), std::nullopt));
  }
  auto done = db.with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO semantic_mappings (id, input_type, source_id, table_schema, table_name, name, data_type, "
        "column_mapping, drift_error, created_at, updated_at) VALUES ('m1', 'source', 'broken', 'raw', 'orders', "
        "'Orders', 'event', '{}', 'column ts is gone', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  });
  ASSERT_TRUE(done) << done.error().message();
  // For a broken mapping the field "stream" carries the mapping's id, m1, and the display name is
  // the mapping's own.
  const std::string warnings =
      R"([{"kind":"mapping_broken","summary":"Semantic mapping \"Orders\" is broken.","stream":"m1",)"
      R"("streamDisplayName":"Orders","lastError":"column ts is gone"}])";
  auto list = Json::parse(ask("GET", "/v1/sources").body)["data"];
  ASSERT_EQ(list.size(), 2u);
  for (const auto& s : list) {
    if (s["id"] == "broken") {
      EXPECT_EQ(s["warnings"].dump(), warnings);
    } else {
      EXPECT_FALSE(s.contains("warnings")) << s.dump();
    }
  }
  EXPECT_EQ(Json::parse(ask("GET", "/v1/sources/broken").body)["warnings"].dump(), warnings);
}

// Covers the fields of a stream, the refused settings, an accepted one, and the moving of a
// stream's cursor. The stream is known by its key, so "Orders", its display name, is refused;
// turning off orders would leave nothing on, as refunds starts off.
TEST_F(SourceRoutes, StreamSettingsAndReSyncs) {
  std::string id = add();
  auto streams = Json::parse(ask("GET", "/v1/sources/" + id + "/streams").body)["data"];
  ASSERT_EQ(streams.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : streams[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stream", "displayName", "enabled", "mode", "modes", "rereadDays",
                                            "reconcile", "importWindowDays", "importWindowDefault", "importedThrough",
                                            "lastReconciledAt", "everyHours", "lastRunAt", "nextSyncAt"}));
  struct Case {
    Json streams;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{{"stream", "Orders"}}}, 400, "This source has no stream Orders."},
      {{{{"stream", "orders"}, {"enabled", false}}}, 400, "At least one stream must stay on."},
      // Orders is read from its cursor field in one window: no day is read again.
      {{{{"stream", "orders"}, {"rereadDays", 91}}},
       400,
       "Orders is not read in windows, so it has no days to re-read."},
      {{{{"stream", "orders"}, {"reconcile", {{"every", "daily"}, {"days", 7}}}}},
       400,
       "Orders is not read in windows, so it has no days to reconcile."},
      // A reconciliation passes over keys it does not name.
      {{{{"stream", "orders"}, {"reconcile", {{"every", "daily"}, {"days", 7}, {"label", "Daily"}}}}},
       400,
       "Orders is not read in windows, so it has no days to reconcile."},
      {{{{"stream", "orders"}, {"everyHours", 169}}}, 400, "A stream syncs at least once a week (168 hours)."},
      {{{{"stream", "refunds"}, {"mode", "incremental"}}}, 400, "Refunds can't be read with incremental sync."},
  };
  for (const auto& c : cases) {
    auto r = ask("PATCH", "/v1/sources/" + id + "/streams", Json{{"streams", c.streams}}.dump(), kJson);
    EXPECT_EQ(r.status, c.status) << c.streams.dump() << r.body;
    // 169 hours is one past the week; the accepted change below uses 168, the limit itself.
    EXPECT_EQ(error_of(r), c.error);
  }
  // Zero days to re-read is accepted for a stream without windows, where 91 was refused for having
  // none.
  auto changed = ask("PATCH", "/v1/sources/" + id + "/streams",
                     Json{{"streams", {{{"stream", "orders"}, {"rereadDays", 0}, {"everyHours", 168}}}}}.dump(), kJson);
  ASSERT_EQ(changed.status, 200u) << changed.body;
  auto orders = Json::parse(changed.body)["data"][0];
  EXPECT_EQ(orders["rereadDays"], 0);
  EXPECT_EQ(orders["everyHours"], 168);

  // A cursor put past today would skip every record made before that day.
  const std::chrono::year_month_day tomorrow{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                                             std::chrono::days(1)};
  // The date is taken in UTC and put together by hand as YYYY-MM-DD, the form the route reads.
  // "Tomorrow" is worked out at run time, since a fixed date would one day be in the past.
  const auto tomorrow_text =
      fmt::format("{:04}-{:02}-{:02}", static_cast<int>(tomorrow.year()), static_cast<unsigned>(tomorrow.month()),
                  static_cast<unsigned>(tomorrow.day()));
  // The refused dates fail in different ways: 30 February has the right shape but is no day, and
  // "1 March" has the wrong shape.
  struct Resync {
    std::string stream, from;
    unsigned status;
    std::string error;
  } resyncs[] = {
      {"orders", tomorrow_text, 400, "The date can't be after today."},
      {"orders", "2025-02-30", 400, "The date must be YYYY-MM-DD."},
      {"orders", "1 March", 400, "The date must be YYYY-MM-DD."},
      {"nope", "2025-03-01", 400, "This source has no stream nope."},
      {"refunds", "2025-03-01", 400, "Refunds is read in full on every sync, so it has no cursor to move."},
  };
  for (const auto& c : resyncs) {
    auto r =
        ask("POST", "/v1/sources/" + id + "/streams/" + c.stream + "/resync", Json{{"from", c.from}}.dump(), kJson);
    EXPECT_EQ(r.status, c.status) << c.from;
    EXPECT_EQ(error_of(r), c.error);
  }
  auto moved = ask("POST", "/v1/sources/" + id + "/streams/orders/resync", R"({"from": " 2025-03-01 "})", kJson);
  ASSERT_EQ(moved.status, 200u) << moved.body;
  // The date was sent with spaces around it. It becomes the start of that day in UTC.
  EXPECT_EQ(Json::parse(moved.body)["data"][0]["importedThrough"], "2025-03-01T00:00:00+00:00");
  // Takes the slot as a running sync would, without having to catch one in the act. It must be
  // released below, or the source would count as syncing for the rest of the test.
  state_->running().claim(id);
  auto busy = ask("POST", "/v1/sources/" + id + "/streams/orders/resync", R"({"from": "2025-03-01"})", kJson);
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(error_of(busy), "This source is syncing. Re-sync when the sync ends.");
  state_->running().release(id);
}

TEST_F(SourceRoutes, SyncRequests) {
  std::string id = add();
  struct Case {
    std::string path, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"/v1/sources/nope/sync", "", 404, "No source with this id."},
      {"/v1/sources/" + id + "/sync", "{", 400, "The body is not a sync request: "},
      {"/v1/sources/" + id + "/sync", R"({"streams": 1})", 400, "The body is not a sync request: "},
      {"/v1/sources/" + id + "/sync", R"({"streams": []})", 400, "Choose a stream to sync."},
  };
  for (const auto& c : cases) {
    // Sent without a content type, also where there is a body; the route reads the body all the
    // same.
    auto r = ask("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    // Compares the beginning alone, because the sentence about an unreadable body is followed by
    // the parser's own details.
    EXPECT_EQ(error_of(r).substr(0, c.error.size()), c.error) << c.body;
  }
  // Null streams are the same as none named, a sync of the source, while the empty list above is
  // refused. The unknown key is passed over.
  auto started = ask("POST", "/v1/sources/" + id + "/sync", R"({"streams": null, "extra": 1})");
  ASSERT_EQ(started.status, 202u) << started.body;
  EXPECT_TRUE(Json::parse(started.body)["jobId"].is_string());
  settle(id);
}

TEST_F(SourceRoutes, CredentialsKeepWhatTheRequestDoesNotReplace) {
  std::string id = add();
  auto secrets = state_->secrets();
  // "other" is no field of the connector. It is put there to show whether a change of the key
  // merges with what is stored or replaces it whole.
  ASSERT_TRUE(secrets->save("source:" + id, Json{{"api_key", "good"}, {"other", "kept"}}));
  struct Case {
    Json values;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"api_key", nullptr}, {"x", "  "}}, 400, "Enter at least one new value."},
      {{{"colour", "red"}}, 400, "Shop has no field colour."},
      {{{"shop", "other"}}, 400, "Shop name can't change. Add a new source to use another."},
      {{{"api_key", "bad"}}, 400, "Shop said the key is wrong."},
  };
  for (const auto& c : cases) {
    auto r = ask("PATCH", "/v1/sources/" + id + "/values", Json{{"values", c.values}}.dump(), kJson);
    EXPECT_EQ(r.status, c.status) << c.values.dump() << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  // The last case above was refused by the provider, so the new key must not have been written
  // before its check.
  EXPECT_EQ((*secrets->load("source:" + id))["api_key"], "good") << "a failed check saves nothing";

  // A fresh engine has read nothing yet, so its first read meets the refusal:
  // a failure, or a prompt macOS could not show yet, which the user can answer.
  struct Unreadable {
    tarvo_engine::platform::OsStatus refusal;
    unsigned status;
    std::string error;
    bool whole;  // the sentence is the whole answer, not the start of a chain
  } unreadable[] = {
      {-25293, 500, "reading the credentials from the Keychain", false},
      {tarvo_engine::platform::kSecInteractionNotAllowed, 409,
       "Waiting for the Keychain. Click Always Allow in the macOS prompt for tarvo-engine, then try again.", true},
  };
  for (const auto& u : unreadable) {
    // Set before start, so that the new engine meets the refusal whenever it first reads.
    keychain->refusal = u.refusal;
    keychain->failing = true;
    start({.overrides = overrides, .keychain = keychain});
    auto r = ask("PATCH", "/v1/sources/" + id + "/values", R"({"values": {"api_key": "new"}})", kJson);
    EXPECT_EQ(r.status, u.status) << r.body;
    // The longer kind of answer goes on with the reason from the keychain, so just its start is
    // compared; the sentence for the waiting prompt must be the entire answer.
    EXPECT_EQ(u.whole ? error_of(r) : error_of(r).substr(0, u.error.size()), u.error) << r.body;
    EXPECT_FALSE(state_->running().is_running(id)) << "no sync starts";
  }
  keychain->failing = false;
  start({.overrides = overrides, .keychain = keychain});
  // start has replaced the engine, so the pointer to the store is taken again from the new state.
  secrets = state_->secrets();
  EXPECT_EQ((*secrets->load("source:" + id))["other"], "kept") << "an unreadable store is never overwritten";

  // The same key once more is still a change: it is checked, saved, and followed by a sync that
  // has to be waited for.
  auto ok = ask("PATCH", "/v1/sources/" + id + "/values", R"({"values": {"api_key": "good"}})", kJson);
  ASSERT_EQ(ok.status, 200u) << ok.body;
  settle(id);
  auto stored = secrets->load("source:" + id);
  ASSERT_TRUE(stored);
  // The request named the key alone, and the entry beside it is still there after the save.
  EXPECT_EQ((*stored)["other"], "kept");
  EXPECT_EQ((*stored)["api_key"], "good");

  // A key pasted with white space around it is checked trimmed, as the form
  // keeps an entry, and stored as it was checked.
  for (const char* padded : {" good\n", "\tgood\r\n", "good\xC2\xA0"}) {
    auto r = ask("PATCH", "/v1/sources/" + id + "/values", Json{{"values", {{"api_key", padded}}}}.dump(), kJson);
    ASSERT_EQ(r.status, 200u) << r.body;
    settle(id);
    // The provider compares the key exactly, so a padded one would have failed the check; what is
    // stored has to be equal to what passed.
    EXPECT_EQ((*secrets->load("source:" + id))["api_key"], "good") << Json(padded).dump();
  }
}

// A secrets file damaged outside the engine (cut short, junk bytes) is
// named, with what to do, by every route that needs a secret, and is never
// written over; made whole again, it holds every secret it held.
TEST_F(SourceRoutes, ADamagedSecretsFileIsNamedAndKeptAsItIs) {
  auto file = std::make_shared<tarvo_engine::platform::FileKeychain>(dir_.path() / "keys");
  // A second engine over the same workspace folder: the connector published in SetUp is still
  // there, while the credentials from now on go to a file on disk.
  start({.overrides = overrides, .keychain = file});
  std::string id = add();
  auto read = [&] {
    // Binary, so that the bytes are compared as they lie on the disk.
    std::ifstream in(file->file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string whole = read();
  const std::string sentence = file->message(tarvo_engine::platform::kSecInvalidKeychain);
  // Makes sure that the sentence holds the file's path; the checks below search for the sentence
  // and would otherwise say nothing about naming the file.
  ASSERT_NE(sentence.find(file->file().string()), std::string::npos) << sentence;
  const Json body{{"connector", connector}, {"values", {{"shop", "acme"}, {"api_key", "good"}}}};
  // The first text is cut in the middle, the second is 13 bytes of junk. Its length is given
  // because it holds NUL bytes, at which a plain literal would end. It is split after \x7f because
  // the E that follows is a hex digit and would be read as part of the escape.
  const std::string damaged[] = {whole.substr(0, whole.size() / 2), std::string("\x7f"
                                                                                "ELF\0\xff\xfe\x01\0junk",
                                                                                13)};
  for (const auto& text : damaged) {
    { std::ofstream(file->file(), std::ios::binary | std::ios::trunc) << text; }
    // A fresh engine has read nothing yet.
    start({.overrides = overrides, .keychain = file});
    auto added = post_source(body);
    EXPECT_EQ(added.status, 500u) << added.body;
    EXPECT_NE(error_of(added).find(sentence), std::string::npos) << added.body;
    auto changed = ask("PATCH", "/v1/sources/" + id + "/values", R"({"values": {"api_key": "good"}})", kJson);
    EXPECT_EQ(changed.status, 500u) << changed.body;
    EXPECT_NE(error_of(changed).find(sentence), std::string::npos) << changed.body;
    // The sync is accepted, since the secret is read by the job and not by the request. The damage
    // therefore shows as the failed job's error.
    auto synced = ask("POST", "/v1/sources/" + id + "/sync");
    ASSERT_EQ(synced.status, 202u) << synced.body;
    settle(id);
    auto source = Json::parse(ask("GET", "/v1/sources/" + id).body);
    EXPECT_EQ(source["lastJobStatus"], "failed") << source.dump();
    EXPECT_NE(source["lastJobError"].dump().find(file->file().string()), std::string::npos) << source.dump();
    // Compared after an add, a change of the key and a sync, each of which had a reason to touch
    // the file.
    EXPECT_EQ(read(), text) << "nothing is written over a damaged file";
    auto all = sources::sources(state_->control());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u) << "no source is added without its secrets";
  }
  { std::ofstream(file->file(), std::ios::binary | std::ios::trunc) << whole; }
  // Started again after the whole file is back, so the engine reads the mended file and not
  // something it remembers.
  start({.overrides = overrides, .keychain = file});
  auto stored = state_->secrets()->load("source:" + id);
  ASSERT_TRUE(stored) << stored.error().chain();
  EXPECT_EQ((*stored)["api_key"], "good");
  auto synced = ask("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(synced.status, 202u) << synced.body;
  settle(id);
  // The same source that failed on each damaged file syncs again, without its key being entered
  // anew.
  EXPECT_EQ(Json::parse(ask("GET", "/v1/sources/" + id).body)["lastJobStatus"], "completed");
}

TEST_F(SourceRoutes, ASecretFieldChangesWithoutSayingSensitive) {
  // The key written without `sensitive: true` is still kept with the
  // secrets, so it is one the user may replace.
  connector += "_secret";
  // The new id needs its own entry among the addresses, and the entry needs a new engine, before
  // the changed manifest is published under that id.
  overrides.connector_bases[connector] = provider.base_url();
  start({.overrides = overrides, .keychain = keychain});
  std::string yaml = shop_manifest(connector);
  const std::string written = "kind: secret, sensitive: true,";
  // If the manifest no longer held this text, find would return npos and replace would throw, so
  // the test cannot go on with an unchanged manifest.
  yaml.replace(yaml.find(written), written.size(), "kind: secret,");
  publish(connector, yaml);
  std::string id = add();
  // The contrast: a plain text field stays fixed in the same connector where the secret one may be
  // replaced.
  auto refused = ask("PATCH", "/v1/sources/" + id + "/values", R"({"values": {"shop": "other"}})", kJson);
  EXPECT_EQ(error_of(refused), "Shop name can't change. Add a new source to use another.");
  auto changed = ask("PATCH", "/v1/sources/" + id + "/values", R"({"values": {"api_key": "good"}})", kJson);
  ASSERT_EQ(changed.status, 200u) << changed.body;
  settle(id);
  EXPECT_EQ((*state_->secrets()->load("source:" + id))["api_key"], "good");
}

// First the refusals, then eight uploads to one source at once, then the answer of a small one.
// The source is given a semicolon as its delimiter, which the last check relies on.
TEST_F(SourceRoutes, CsvUploadsWriteOneWholeFile) {
  auto& db = state_->control();
  ASSERT_TRUE(sources::insert_source(db, "csv1", "Sheet", "csv_upload", Json{{"delimiter", ";"}}, std::nullopt));
  ASSERT_TRUE(sources::insert_source(db, "shop1", "Shop", connector, Json::object(), std::nullopt));
  struct Case {
    std::string id, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"nope", "a\n1\n", 404, "Source 'nope' not found."},
      {"shop1", "a\n1\n", 400, fmt::format("Source 'shop1' is a '{}' source, not csv_upload.", connector)},
      {"csv1", "", 400, "Uploaded CSV file is empty."},
  };
  for (const auto& c : cases) {
    auto r = ask("PUT", "/v1/sources/" + c.id + "/csv", c.body);
    EXPECT_EQ(r.status, c.status) << c.id << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  std::vector<std::thread> uploads;
  // One element for each thread, sized before they start, so they can write without a lock.
  std::vector<unsigned> statuses(8);
  for (int i = 0; i < 8; ++i) {
    uploads.emplace_back([&, i] {
      std::string body = "id;name\n";
      // Each upload marks all its 2000 rows with its own number, so that rows from two uploads can
      // be told apart.
      for (int row = 0; row < 2000; ++row) body += fmt::format("{};upload{}\n", row, i);
      statuses[i] = ask("PUT", "/v1/sources/csv1/csv", body).status;
    });
  }
  for (auto& t : uploads) t.join();
  // Uploads that come together do not refuse each other; each is answered as done, and the file
  // must then be one of them.
  for (auto s : statuses) EXPECT_EQ(s, 200u);
  auto path = folder() / "files" / "csv1" / "csv" / "data.csv";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Seven characters take in "upload" and its digit, such as "upload3", which is enough for eight
  // uploads. The mark is taken from the file, as any of them may have come last.
  auto first_upload = text.substr(text.find("upload"), 7);
  // One header line and 2000 rows.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001) << "one whole upload";
  // Searches past the last row of the upload found first. With a single writer nothing follows;
  // the tail of a longer or later one would be found here.
  EXPECT_EQ(text.find("upload", text.rfind(first_upload) + 1), std::string::npos) << "never two uploads mixed";
  std::size_t entries = 0;
  // Counts the folder's entries, so a leftover of any name is caught, not just one whose name the
  // test knows.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left behind";
  auto answer = ask("PUT", "/v1/sources/csv1/csv", "a;b\n1;2\n3;4\n");
  // Three lines of four characters make 12 bytes. The columns are split at the source's own
  // semicolon, and the header is not counted as a row.
  EXPECT_EQ(answer.body, R"({"bytes":12,"columns":["a","b"],"rows":2})");
}

// A removal holds the source's slot from its start; an upload that comes
// meanwhile must neither write nor answer that it did.
TEST_F(SourceRoutes, AnUploadDuringARemovalWritesNothing) {
  auto& db = state_->control();
  ASSERT_TRUE(sources::insert_source(db, "csv1", "Sheet", "csv_upload", Json::object(), std::nullopt));
  auto files = folder() / "files" / "csv1";

  // The claim succeeds only if the slot is free, so this also shows that nothing else holds the
  // source.
  ASSERT_TRUE(state_->running().claim("csv1")) << "the removal's hold";
  auto during = ask("PUT", "/v1/sources/csv1/csv", "a\n1\n");
  EXPECT_EQ(during.status, 409u) << during.body;
  EXPECT_EQ(error_of(during), "This source is syncing. Upload its file when the sync ends.");
  // Not even the folder may be made: the refusal has to come before anything touches the disk.
  EXPECT_FALSE(std::filesystem::exists(files));
  EXPECT_EQ(ask("DELETE", "/v1/sources/csv1").status, 409u) << "one holder at a time";
  state_->running().release("csv1");

  // Either order leaves nothing behind: an upload before the removal is
  // removed with its folder, one after it finds no source.
  ASSERT_EQ(ask("PUT", "/v1/sources/csv1/csv", "a\n1\n").status, 200u);
  EXPECT_FALSE(state_->running().is_running("csv1")) << "the upload gives the slot back";
  EXPECT_TRUE(std::filesystem::exists(files / "csv" / "data.csv"));
  EXPECT_EQ(ask("DELETE", "/v1/sources/csv1").status, 204u);
  EXPECT_FALSE(std::filesystem::exists(files));
  auto after = ask("PUT", "/v1/sources/csv1/csv", "a\n1\n");
  EXPECT_EQ(after.status, 404u) << after.body;
  // A late upload that made its folder before looking for the source would leave one here that
  // belongs to no source.
  EXPECT_FALSE(std::filesystem::exists(files));
}

TEST_F(SourceRoutes, AnUploadMakesTheSourcesFoldersPrivate) {
  ASSERT_TRUE(sources::insert_source(state_->control(), "csv1", "Sheet", "csv_upload", Json::object(), std::nullopt));
  auto source = folder() / "files" / "csv1";
  std::filesystem::create_directories(source / "csv");
  // The folders exist beforehand and are opened to others by chmod, which the umask does not
  // alter. So the upload has to tighten folders it finds, not just create new ones well.
  for (const auto& f : {source, source / "csv"}) ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  ASSERT_EQ(ask("PUT", "/v1/sources/csv1/csv", "a\n1\n").status, 200u);
  for (const auto& f : {source, source / "csv"}) {
    EXPECT_EQ(std::filesystem::status(f).permissions(), std::filesystem::perms::owner_all) << f;
  }
}

// A re-sync and a change of credentials hold the source's slot while they
// work, so no sync starts from the old cursor or with the old values.
TEST_F(SourceRoutes, AReSyncAndAValuesChangeHoldTheSyncSlotWhileTheyWork) {
  std::string id = add();
  // The looks are made by whichever thread reads the clock or answers the provider's request, so
  // the list they fill is guarded.
  std::mutex seen_mutex;
  std::vector<bool> held;  // whether the slot was held, at each look from inside the work
  // Limits the looks to the two requests under test; the clock and the provider are used at other
  // times too, when a free slot is normal.
  std::atomic<bool> looking{false};
  auto look = [&] {
    if (!looking) return;
    std::lock_guard lock(seen_mutex);
    held.push_back(state_->running().is_running(id));
  };
  // The looks end with the test, before what they see goes.
  struct Unhook {
    std::shared_ptr<tarvo_engine::api::EngineState> state;
    test_support::FakeProvider& provider;
    std::string id;
    ~Unhook() {
      for (int i = 0; i < 2000 && state->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
      state->control().set_clock(nullptr);
      provider.script([](const test_support::Call&) { return test_support::Reply::json(200, R"({"data": []})"); });
    }
  } unhook{state_, provider, id};
  // The cursor's write reads the control database's clock.
  state_->control().set_clock([&] {
    look();
    return std::chrono::system_clock::now();
  });
  looking = true;
  auto moved = ask("POST", "/v1/sources/" + id + "/streams/orders/resync", R"({"from": "2025-03-01"})", kJson);
  looking = false;
  ASSERT_EQ(moved.status, 200u) << moved.body;
  {
    std::lock_guard lock(seen_mutex);
    // With no look at all the count of free ones would be zero too and prove nothing, so at least
    // one is required.
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(std::count(held.begin(), held.end(), false), 0) << "a look found the slot free";
    // Emptied so that the second half must bring looks of its own.
    held.clear();
  }
  EXPECT_FALSE(state_->running().is_running(id)) << "the re-sync gives the slot back";

  // The connection check of the new values meets the provider.
  provider.script([&](const test_support::Call& c) {
    // Only the connection check looks, as that is the part which runs before the new values are
    // saved. The script accepts any key, which lets "newer" through.
    if (c.path == "/me") {
      look();
      return test_support::Reply::json(200, R"({"ok": true})");
    }
    return test_support::Reply::json(200, R"({"data": []})");
  });
  looking = true;
  auto changed = ask("PATCH", "/v1/sources/" + id + "/values", R"({"values": {"api_key": "newer"}})", kJson);
  looking = false;
  ASSERT_EQ(changed.status, 200u) << changed.body;
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(std::count(held.begin(), held.end(), false), 0) << "a look found the slot free";
  }
  settle(id);
  // The value that passed the check made while the slot was held is the one stored.
  EXPECT_EQ((*state_->secrets()->load("source:" + id))["api_key"], "newer");
}

TEST_F(SourceRoutes, RemovalTakesTablesSecretsAndFilesAndHoldsTheSyncSlot) {
  std::string id = add();
  // A second source of the same connector. Their tables differ in the part of the name that holds
  // the id, so a removal that matched the connector alone would take both.
  std::string other = add();
  // With an empty stream name this gives the beginning shared by all the tables of one source.
  auto prefix = tarvo_ingest::duckdb::raw_table_name(connector, id, "");
  auto other_prefix = tarvo_ingest::duckdb::raw_table_name(connector, other, "");
  {
    auto conn = state_->workspace().warehouse();
    for (const auto& p : {prefix, other_prefix}) {
      // IF NOT EXISTS, as a sync may have made the table already. The connection is let go at the
      // end of the block, before the removal is asked for.
      auto made = conn->query(fmt::format("CREATE TABLE IF NOT EXISTS raw.\"{}orders\" (id INTEGER)", p));
      ASSERT_TRUE(made) << made.error().chain();
    }
  }
  auto files = folder() / "files" / id;
  std::filesystem::create_directories(files / "orders");
  std::ofstream(files / "orders" / "a.png") << "x";

  // Stands in for a running sync. The refusal must leave the source whole, and the removal that
  // follows finds it so.
  state_->running().claim(id);
  auto busy = ask("DELETE", "/v1/sources/" + id);
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(error_of(busy), "This source is syncing. Remove it when the sync ends.");
  state_->running().release(id);

  auto removed = ask("DELETE", "/v1/sources/" + id);
  EXPECT_EQ(removed.status, 204u) << removed.body;
  // 204 has no content, so the body must be empty.
  EXPECT_TRUE(removed.body.empty());
  EXPECT_FALSE(std::filesystem::exists(files));
  EXPECT_FALSE(state_->secrets()->load("source:" + id));
  EXPECT_FALSE(state_->running().is_running(id)) << "the removal gives its slot back";
  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader);
  auto left = reader->query("SELECT table_name FROM information_schema.tables WHERE table_schema = 'raw'");
  ASSERT_TRUE(left);
  // Counts every table in the raw schema, which covers both mistakes: one left behind and one too
  // many taken.
  EXPECT_EQ(left->row_count(), 1u) << "the other source's table stays";
  EXPECT_EQ(ask("DELETE", "/v1/sources/" + id).status, 404u);
}

TEST_F(SourceRoutes, APreviewLimitIsReadWithTheQueryStringsSentences) {
  std::string id = add();
  // "extra" is no stream of the connector, but the name begins as this source's tables do, so the
  // route shows the table.
  auto table = tarvo_ingest::duckdb::raw_table_name(connector, id, "extra");
  {
    auto conn = state_->workspace().warehouse();
    auto made = conn->query(fmt::format("CREATE TABLE raw.\"{0}\" AS SELECT * FROM range(3) AS t(id)", table));
    ASSERT_TRUE(made) << made.error().chain();
  }
  const std::string refused = "Failed to deserialize query string: limit: ";
  struct Case {
    std::string query;
    unsigned status;
    std::string answer;  // the rows shown, or the refusal
  } cases[] = {
      {"", 200, "3"},
      {"?limit=0", 200, "1"},
      {"?limit=00000000002", 200, "2"},  // eleven digits, a small number
      {"?limit=99999999999", 400, refused + "number too large to fit in target type"},
      {"?limit=4294967296", 400, refused + "number too large to fit in target type"},
      {"?limit=-1", 400, refused + "invalid digit found in string"},
      {"?limit=", 400, refused + "cannot parse integer from empty string"},
      {"?limit=1&limit=2", 400, "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const auto& c : cases) {
    auto r = ask("GET", fmt::format("/v1/sources/{}/tables/{}/preview{}", id, table, c.query));
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (r.status == 200) {
      // The count is turned into text, so that one column of the table can hold either a number of
      // rows or a refusal.
      EXPECT_EQ(std::to_string(Json::parse(r.body)["rows"].size()), c.answer) << c.query;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.query;
    }
  }
}

TEST_F(SourceRoutes, KeptFilesLimitsAndVerifications) {
  std::string id = add();
  EXPECT_EQ(ask("GET", "/v1/sources/" + id + "/files/orders/a.png").body, R"({"error":"No such file."})");
  EXPECT_EQ(ask("GET", "/v1/sources/nope/limits").status, 404u);
  auto limits = Json::parse(ask("GET", "/v1/sources/" + id + "/limits").body);
  // The manifest sets no limits of its own, and the answer still lists one.
  ASSERT_EQ(limits["data"].size(), 1u) << "the workspace connector's default budget";
  EXPECT_EQ(limits["data"][0]["name"], "workspace_default");
  EXPECT_EQ(ask("GET", "/v1/sources/" + id + "/verifications?limit=0").body, R"({"data":[]})");
  for (const auto& [limit, refusal] :
       std::vector<std::pair<std::string, std::string>>{{"-5", "invalid digit found in string"},
                                                        {"12abc", "invalid digit found in string"},
                                                        {"4294967296", "number too large to fit in target type"},
                                                        {"", "cannot parse integer from empty string"}}) {
    // The same refusals as for a preview, though without the count of rows: an unreadable limit is
    // refused before anything is listed.
    auto r = ask("GET", "/v1/sources/" + id + "/verifications?limit=" + limit);
    EXPECT_EQ(r.status, 400u) << limit;
    EXPECT_EQ(r.body, "Failed to deserialize query string: limit: " + refusal) << limit;
  }
  EXPECT_EQ(error_of(ask("GET", "/v1/sources/" + id + "/datasets")), "This source does not read a warehouse in place.");
  EXPECT_EQ(error_of(ask("POST", "/v1/sources/" + id + "/query", R"({"sql": "SELECT 1"})", kJson)),
            "This source imports its data. Query its tables in Studio.");
  EXPECT_EQ(ask("POST", "/v1/sources/nope/query", R"({"sql": "SELECT 1"})", kJson).status, 404u);
}

// Stored checks and results written as the data-quality runs leave them.
void add_check(tarvo_engine::control::ControlDb& db, const std::string& id, const std::string& source,
               const std::string& subject, const std::string& name, bool active, int results) {
  // The return type is written out because the paths return different things: the failed
  // statement's result or an empty success.
  auto done = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto ins = c.exec(fmt::format(
        "INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, check_name, check_kind, "
        "check_config, is_active, created_at, updated_at) VALUES ('{}', '{}', 'orders', '{}', '{}', 'row_count', "
        "'{{\"min\":1,\"on_failure\":\"warn\"}}', {}, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        id, source, subject, name, active ? 1 : 0));
    if (!ins) return ins;
    for (int i = 0; i < results; ++i) {
      // The times repeat every ten results while "actual" counts on: result 99 starts at second 09
      // and result 100 at second 00. Results listed with 100 first are therefore in the order they
      // were inserted, not in that of their times.
      auto r = c.exec(fmt::format(
          "INSERT INTO data_quality_results (check_id, status, started_at, finished_at, result, alert) VALUES "
          "('{}', 'passed', '2026-01-01T00:00:0{}Z', '2026-01-01T00:00:0{}Z', "
          "'{{\"expected\":1,\"actual\":{},\"message\":null,\"metadata\":{{}}}}', NULL)",
          id, i % 10, i % 10, i));
      if (!r) return r;
    }
    return {};
  });
  ASSERT_TRUE(done) << done.error().message();
}

TEST_F(SourceRoutes, DataQualityListsTheActiveChecksWithTheirNewestResults) {
  std::string id = add();
  std::string other = add();
  auto& db = state_->control();
  // 101 results, one more than the most that is given out. The ids, subjects and the inactive
  // check are chosen so that a wrong filter or order changes the list: c-b is stored first but
  // must come second.
  add_check(db, "c-b", id, "orders", "rows", true, 101);
  add_check(db, "c-a", id, "customers", "rows", true, 1);
  add_check(db, "c-off", id, "orders", "off", false, 1);
  add_check(db, "c-other", other, "other_orders", "rows", true, 1);

  auto list = ask("GET", "/v1/sources/" + id + "/data-quality");
  ASSERT_EQ(list.status, 200u) << list.body;
  auto data = Json::parse(list.body)["data"];
  ASSERT_EQ(data.size(), 2u) << "only the source's active checks, by subject then name";
  EXPECT_EQ(data[0]["id"], "c-a");
  EXPECT_EQ(data[1]["id"], "c-b");
  std::vector<std::string> keys;
  for (auto& [k, v] : data[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "stream", "subjectId", "sourceId", "modelId", "name", "kind",
                                            "config", "onFailure", "default", "active", "results"}));
  EXPECT_EQ(data[1]["onFailure"], "warn");
  // Ten results without a limit in the query, out of the 101.
  EXPECT_EQ(data[1]["results"].size(), 10u);
  EXPECT_EQ(data[1]["results"][0]["actual"], 100) << "newest first";
  // Emptied and used again, for the fields of a single result.
  keys.clear();
  for (auto& [k, v] : data[1]["results"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "startedAt", "finishedAt", "expected", "actual", "message",
                                            "metadata", "jobId", "alert"}));

  struct Case {
    std::string query;
    unsigned status;
    std::size_t results;
  };
  // A limit of 0 is raised to 1 and 1000 is cut to 100; neither is refused.
  for (const auto& c : std::vector<Case>{{"?limit=0", 200, 1}, {"?limit=1000", 200, 100}, {"?limit=3", 200, 3}}) {
    auto r = ask("GET", "/v1/sources/" + id + "/data-quality" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query;
    // The second check is the one looked at, since the first has a single result and would hide
    // the limit.
    EXPECT_EQ(Json::parse(r.body)["data"][1]["results"].size(), c.results) << c.query;
  }
  auto bad = ask("GET", "/v1/sources/" + id + "/data-quality?limit=-1");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: limit: invalid digit found in string");
  EXPECT_EQ(ask("GET", "/v1/sources/nope/data-quality").body, R"({"error":"No source with this id."})");

  auto run = ask("POST", "/v1/sources/" + id + "/data-quality/run");
  ASSERT_EQ(run.status, 200u) << run.body;
  auto ran = Json::parse(run.body)["data"];
  ASSERT_EQ(ran.size(), 2u);
  // The run recorded a result for each check, and recording keeps only the
  // results of the last 14 days: the stored ones are from January.
  ASSERT_EQ(ran[1]["results"].size(), 1u) << "the new result only";
  // No table or model stands behind the subject, and the run answers 200 with that as the check's
  // message.
  EXPECT_EQ(ran[1]["results"][0]["message"], "the table or model this check reads is gone");
  EXPECT_EQ(ask("POST", "/v1/sources/nope/data-quality/run").body, R"({"error":"No source with this id."})");
}

// The row limit is a query key like any other: percent-decoded, named once,
// and refused with the query reader's own sentence.
TEST_F(SourceRoutes, RowLimitsAreReadAsEveryQueryKeyIs) {
  std::string id = add();
  // 30 results, more than any limit below, so the number returned is the limit that was read.
  add_check(state_->control(), "c-b", id, "orders", "rows", true, 30);
  struct Case {
    std::string query;
    unsigned status;
    std::string answer;  // the number of results, or the refusal
  };
  // %33 is the digit 3 and %69 the letter i, so both the value and the name of a key are decoded
  // before they are used. %2B4 decodes to +4, and a plus sign is accepted.
  for (const auto& c : std::vector<Case>{
           {"?limit=%33", 200, "3"},
           {"?lim%69t=2", 200, "2"},
           {"?limit=%2B4", 200, "4"},
           {"?limit=3&limit=4", 400, "Failed to deserialize query string: duplicate field `limit`"},
           {"?limit=", 400, "Failed to deserialize query string: limit: cannot parse integer from empty string"},
           {"?limit=4294967296", 400,
            "Failed to deserialize query string: limit: number too large to fit in target type"},
       }) {
    auto r = ask("GET", "/v1/sources/" + id + "/data-quality" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (r.status == 200) {
      EXPECT_EQ(std::to_string(Json::parse(r.body)["data"][0]["results"].size()), c.answer) << c.query;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.query;
    }
  }
  EXPECT_EQ(ask("GET", "/v1/sources/" + id + "/verifications?limit=1&limit=2").status, 400u);
  // No such model exists, yet the answer is 400: the query is read before the model is looked up.
  EXPECT_EQ(ask("GET", "/v1/models/nope/data-quality?limit=1&limit=2").status, 400u);
}

// The query body is read before the source: its refusals hold for every
// source. No connector of this tree reads in place (the built-ins have none
// and workspace connectors may not), so the in-place road's own SQL check is
// shown by the BigQuery select tests.
TEST_F(SourceRoutes, QueryBodiesAndSourcesThatDoNotReadInPlace) {
  std::string imports = add();
  const std::string not_in_place = R"({"error":"This source does not read a warehouse in place."})";
  EXPECT_EQ(ask("GET", "/v1/sources/" + imports + "/datasets").body, not_in_place);
  // An unknown source gets the same sentence as one that imports its data.
  EXPECT_EQ(ask("GET", "/v1/sources/nope/datasets").body, not_in_place);

  struct Case {
    std::string id;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // The columns point at the end of what was read last: in {"sql": "SELECT 1", "limit": 3} the key
  // "limit" closes at character 27. The repeated key sent to "nope" gives 422 where a readable
  // body gives 404, which shows the order of the two checks.
  const std::vector<Case> cases = {
      {imports, R"({"sql": "SELECT 1"})", 400,
       R"({"error":"This source imports its data. Query its tables in Studio."})"},
      {imports, R"({"sql": "SELECT 1", "offset": 5, "job": {"id": "j1", "location": "EU"}, "allowLarge": true})", 400,
       R"({"error":"This source imports its data. Query its tables in Studio."})"},
      {"nope", R"({"sql": "SELECT 1"})", 404, R"({"error":"No source with this id."})"},
      // The list of the values may leave off the permission for large queries.
      {imports, R"(["SELECT 1", 0, null])", 400,
       R"({"error":"This source imports its data. Query its tables in Studio."})"},
      {imports, R"(["SELECT 1", 0, null, true])", 400,
       R"({"error":"This source imports its data. Query its tables in Studio."})"},
      {imports, R"({"sql": "SELECT 1", "limit": 3})", 422,
       shape +
           "limit: unknown field `limit`, expected one of `sql`, `offset`, `job`, `allowLarge` at line 1 column 27"},
      {"nope", R"({"sql": "SELECT 1", "sql": "SELECT 2"})", 422, shape + "duplicate field `sql` at line 1 column 25"},
      {imports, R"({"offset": 3})", 422, shape + "missing field `sql` at line 1 column 13"},
      // The job of an earlier page passes over keys it does not name.
      {imports, R"({"sql": "SELECT 1", "job": {"id": "j", "where": "EU"}})", 400,
       R"({"error":"This source imports its data. Query its tables in Studio."})"},
      {imports, R"({"sql": "SELECT 1", "job": {"where": "EU"}})", 422,
       shape + "job: missing field `id` at line 1 column 42"},
  };
  for (const auto& c : cases) {
    auto r = ask("POST", "/v1/sources/" + c.id + "/query", c.body, kJson);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

// A CSV source may be added before its file exists: no connection check
// refuses it and no sync is started that could only fail; once the file is
// uploaded a sync loads it.
TEST_F(SourceRoutes, ACsvSourceIsAddedBeforeItsFile) {
  auto added = post_source(Json{{"connector", "csv_upload"}, {"values", {{"table_name", "leads"}}}});
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  // The key is absent, not null, so a caller can tell that there is no job to follow.
  EXPECT_FALSE(body.contains("jobId")) << added.body;
  std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["lastJobStatus"], nullptr);
  // No scheduled sync is due before the file has come and been synced.
  EXPECT_EQ(body["source"]["nextSyncAt"], nullptr) << added.body;
  // An empty list rather than an error while there is no table yet.
  EXPECT_EQ(ask("GET", "/v1/sources/" + id + "/tables").body, R"({"data":[]})");

  auto uploaded =
      ask("PUT", "/v1/sources/" + id + "/csv", "email,score\nada@shop.test,12\n", {{"Content-Type", "text/csv"}});
  ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
  auto sync = ask("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(sync.status, 202u) << sync.body;
  settle(id);
  auto source = Json::parse(ask("GET", "/v1/sources/" + id).body);
  EXPECT_EQ(source["lastJobStatus"], "completed") << source.dump();
  // Now that a sync has run, the schedule the source got by default begins to count.
  EXPECT_TRUE(source["nextSyncAt"].is_string()) << source.dump();
  auto tables = Json::parse(ask("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  // The header line is not a row.
  EXPECT_EQ(tables[0]["rows"], 1);

  // A source whose setup names a file of its own is checked when it is added.
  auto named = post_source(Json{{"connector", "csv_upload"},
                                {"values", {{"table_name", "leads"}, {"file_path", "/nonexistent/leads.csv"}}}});
  // With a path given there is something to check, so the missing file refuses the source at once
  // instead of waiting for an upload.
  EXPECT_EQ(named.status, 400u);
  EXPECT_EQ(error_of(named), "CSV file not found at '/nonexistent/leads.csv'. Upload a CSV or check the file path.");
}

}  // namespace

namespace {

TEST_F(SourceRoutes, ASourceOfListedTablesChoosesAmongItsTables) {
  // The root path describes the tables, and any other path answers with an empty table, so a sync
  // can end without rows.
  provider.script([](const test_support::Call& c) {
    if (c.path == "/rest/v1/") return test_support::Reply::json(200, R"({"paths": {"/orders": {}}})");
    return test_support::Reply::json(200, "[]");
  });
  // This connector is not published by the test; it needs just its address sent to the fake
  // provider and an engine started with it.
  overrides.connector_bases["supabase"] = provider.base_url();
  start({.overrides = overrides, .keychain = keychain});
  // The tables come from one text field, "customers, orders", and the streams to be chosen are the
  // names in it. The list of streams is the part each request varies.
  auto body = [](Json streams) {
    return Json{{"connector", "supabase"},
                {"values", {{"project_ref", "abcdefghijklmnop"}, {"api_key", "k"}, {"tables", "customers, orders"}}},
                {"streams", std::move(streams)}};
  };
  auto refused = post_source(body({"table"}));
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(error_of(refused), "Supabase has no stream table.");

  auto added = post_source(body({"orders"}));
  ASSERT_EQ(added.status, 201u) << added.body;
  std::string id = Json::parse(added.body)["source"]["id"];
  settle(id);
  auto streams = Json::parse(ask("GET", "/v1/sources/" + id + "/streams").body)["data"];
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& s : streams) seen.emplace_back(s["stream"], s["enabled"]);
  // Both tables are listed, and the one not chosen is off. The name after the comma has lost its
  // space.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"customers", false}, {"orders", true}}))
      << streams.dump();
}

// Each listed table is read in the order of its own key, as PostgREST's root
// description marks it, so tables keyed by different columns sync whole,
// sync after sync; a table dropped later fails alone.
TEST_F(SourceRoutes, ListedTablesOfDifferentKeysSyncWholeAndOneFailsAlone) {
  // Atomic, as the provider reads it while answering and the test sets it between syncs.
  std::atomic<bool> dropped{false};
  provider.script([&dropped](const test_support::Call& c) {
    const std::string pk = R"({"description": "Note:\nThis is a Primary Key.<pk/>", "type": "integer"})";
    std::string definitions = R"({"customers": {"properties": {"id": )" + pk + R"(, "email": {"type": "string"}}}})";
    // Put in before the last character, the closing brace of the definitions, so the text stays
    // valid JSON with or without the second table.
    if (!dropped) definitions.insert(definitions.size() - 1, R"(, "plans": {"properties": {"code": )" + pk + "}}");
    if (c.path == "/rest/v1/")
      return test_support::Reply::json(200, R"({"paths": {"/customers": {}}, "definitions": )" + definitions + "}");
    // The six characters of "order=" are skipped and the rest cut at the next &, so
    // "order=id.asc&limit=5" gives "id.asc".
    auto order = c.query.substr(c.query.find("order=") + 6);
    order = order.substr(0, order.find('&'));
    // Every row fits the first page; the page past them, asked by the key
    // past the last row read or at an offset, is empty, as PostgREST
    // answers it.
    const bool past_first = c.query.find("offset=") != std::string::npos || c.query.find("or=") != std::string::npos;
    if (c.path == "/rest/v1/customers") {
      // A wrong sort column is refused as a database would refuse it. Sorting both tables by one
      // fixed column would fail for one of them.
      if (order != "id.asc")
        return test_support::Reply::json(400, R"({"code": "42703", "message": "column customers.x does not exist"})");
      if (past_first) return test_support::Reply::json(200, "[]");
      return test_support::Reply::json(200,
                                       R"([{"id": 1, "email": "ada@shop.test"}, {"id": 2, "email": "ben@shop.test"}])");
    }
    if (c.path == "/rest/v1/plans" && !dropped) {
      if (order != "code.asc")
        return test_support::Reply::json(400, R"({"code": "42703", "message": "column plans.id does not exist"})");
      if (past_first) return test_support::Reply::json(200, "[]");
      return test_support::Reply::json(200, R"([{"code": "basic"}, {"code": "pro"}, {"code": "team"}])");
    }
    return test_support::Reply::json(404, R"({"code": "PGRST205", "message": "Could not find the table"})");
  });
  overrides.connector_bases["supabase"] = provider.base_url();
  start({.overrides = overrides, .keychain = keychain});
  auto added = post_source(
      Json{{"connector", "supabase"},
           {"values", {{"project_ref", "abcdefghijklmnop"}, {"api_key", "k"}, {"tables", "customers, plans"}}}});
  ASSERT_EQ(added.status, 201u) << added.body;
  std::string id = Json::parse(added.body)["source"]["id"];
  // Rows for each stream, as the tables route counts them.
  auto rows = [&] {
    std::map<std::string, int> out;
    const auto tables = Json::parse(ask("GET", "/v1/sources/" + id + "/tables").body);
    for (const auto& t : tables["data"]) out[t["stream"].get<std::string>()] = t["rows"].get<int>();
    return out;
  };
  auto sync = [&] {
    EXPECT_EQ(ask("POST", "/v1/sources/" + id + "/sync").status, 202u);
    settle(id);
    return Json::parse(ask("GET", "/v1/sources/" + id).body);
  };
  settle(id);
  // The rows the provider serves: two customers and three plans.
  const std::map<std::string, int> whole{{"customers", 2}, {"plans", 3}};
  // The first round looks at the sync that adding the source began, the second syncs again. Equal
  // counts mean the tables were read anew and not added to, which would give 4 and 6.
  for (int n = 0; n < 2; ++n) {
    auto source = n == 0 ? Json::parse(ask("GET", "/v1/sources/" + id).body) : sync();
    EXPECT_EQ(source["lastJobStatus"], "completed") << source.dump();
    EXPECT_EQ(rows(), whole) << n;
  }
  // One table synced alone, as its own schedule or the user asks it, and
  // each table's last run kept under its own name.
  const auto asked_before = provider.calls().size();
  auto one = ask("POST", "/v1/sources/" + id + "/sync", R"({"streams":["plans"]})", kJson);
  ASSERT_EQ(one.status, 202u) << one.body;
  settle(id);
  EXPECT_EQ(Json::parse(ask("GET", "/v1/sources/" + id).body)["lastJobStatus"], "completed");
  auto calls = provider.calls();
  for (std::size_t i = asked_before; i < calls.size(); ++i)
    EXPECT_NE(calls[i].path, "/rest/v1/customers") << "only the table asked for is read";
  const auto streams = Json::parse(ask("GET", "/v1/sources/" + id + "/streams").body);
  for (const auto& s : streams["data"]) EXPECT_TRUE(s["lastRunAt"].is_string()) << s.dump();
  // "table" is not one of the source's listed tables, so it cannot be synced by that name.
  EXPECT_EQ(ask("POST", "/v1/sources/" + id + "/sync", R"({"streams":["table"]})", kJson).status, 400u);

  dropped = true;
  auto source = sync();
  // One stream failed and the other did not, which ends the job as a warning and not as failed.
  EXPECT_EQ(source["lastJobStatus"], "warning") << source.dump();
  EXPECT_EQ(rows(), whole) << "the dropped table keeps what it had, the other is read again whole";
}

}  // namespace

// A source given no name is named by its connector's naming field, and that
// name is checked as a name given would be: a NUL byte, which the models' SQL
// cannot carry, refuses the source before anything of it is stored.
TEST_F(SourceRoutes, ANameMadeFromTheNamingFieldIsCheckedAsAGivenName) {
  std::string yaml = shop_manifest(connector);
  // Both replacements give the exact length of the text they find: 10 characters for "version: 1"
  // and 7 for "setup:" with its line end.
  yaml.replace(yaml.find("version: 1"), 10, "version: 2");
  yaml.replace(yaml.find("setup:\n"), 7, "setup:\n  name_field: shop\n");
  publish(connector, yaml);
  struct Case {
    // The first two are built with an explicit length, since a literal would end at the NUL. The
    // second is a NUL between spaces, which trimming must not turn into an empty name that passes.
    std::string shop;
    unsigned status;
    std::string answer;  // the error, or the new source's name
  } cases[] = {
      {std::string("ac\0me", 5), 400, "A source's name cannot hold a NUL byte."},
      {std::string(" \0 ", 3), 400, "A source's name cannot hold a NUL byte."},
      {"Läden 🛍️", 201, "Shop Läden 🛍️"},
  };
  for (const auto& c : cases) {
    auto r = post_source({{"connector", connector}, {"values", {{"shop", c.shop}, {"api_key", "good"}}}});
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      // The whole answer is compared, so a refusal that also carried a source would fail.
      EXPECT_EQ(Json::parse(r.body), (Json{{"error", c.answer}}));
      continue;
    }
    auto added = Json::parse(r.body)["source"];
    // The name is the connector's display name, a space, and the value of the field.
    EXPECT_EQ(added["name"], c.answer);
    settle(added["id"]);
  }
  auto listed = Json::parse(ask("GET", "/v1/sources").body)["data"];
  ASSERT_EQ(listed.size(), 1u) << "no refused source was stored: " << listed.dump();
  EXPECT_EQ(listed[0]["name"], "Shop Läden 🛍️");
}

TEST_F(SourceRoutes, APreviewDuringATableReplacementShowsOneWholeTable) {
  std::string id = add();
  auto table = tarvo_ingest::duckdb::raw_table_name(connector, id, "swapped");
  // The name quoted and with its schema, as the statements below need it.
  const std::string q = tarvo_ingest::duckdb::qualified("raw", table);
  {
    auto conn = state_->workspace().warehouse();
    ASSERT_TRUE(conn->query(fmt::format("CREATE TABLE {} AS SELECT 1 AS a", q)));
  }
  // Ends the swapping thread; it is set on every way out of the loop below.
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // The thread works on a connection of its own and not on one shared with the previews.
    auto conn = state_->workspace().warehouse();
    for (int i = 0; !done; ++i) {
      // Each replacement is one transaction: the table is always there, with
      // one column or the other.
      const char* shape = i % 2 ? "SELECT 1 AS a" : "SELECT 2 AS b, 3 AS c";
      auto r = conn->query(fmt::format("CREATE OR REPLACE TABLE {} AS {}", q, shape));
      if (!r) ADD_FAILURE() << r.error().chain();
    }
  });
  int shown = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = ask("GET", fmt::format("/v1/sources/{}/tables/{}/preview", id, table));
    EXPECT_EQ(r.status, 200u) << r.body;
    // Leaves the loop instead of using ASSERT: returning here would destroy a thread that was not
    // joined, which ends the whole process.
    if (r.status != 200) break;
    auto j = Json::parse(r.body);
    EXPECT_EQ(j["rows"].size(), 1u) << r.body;
    // A row of two cells under one column, or the other way round, would mean that the columns
    // were read from one table and the rows from its replacement.
    if (j["rows"].size() == 1) EXPECT_EQ(j["rows"][0].size(), j["columns"].size()) << r.body;
    ++shown;
  }
  done = true;
  swapper.join();
  // Shows that the loop ran to its end and was not left at the first bad answer.
  EXPECT_EQ(shown, 200);
}

TEST_F(SourceRoutes, TablesListedWhileOneIsDroppedAndMadeAgainAreEachCounted) {
  std::string id = add();
  auto table = tarvo_ingest::duckdb::raw_table_name(connector, id, "coming_and_going");
  const std::string q = tarvo_ingest::duckdb::qualified("raw", table);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    auto conn = state_->workspace().warehouse();
    while (!done) {
      auto made = conn->query(fmt::format("CREATE TABLE {} AS SELECT * FROM range(4) AS t(id)", q));
      if (!made) ADD_FAILURE() << made.error().chain();
      // Unlike a replacement, this leaves moments without any table. The loop is left after a
      // drop, so the table is gone when the thread ends.
      auto dropped = conn->query(fmt::format("DROP TABLE {}", q));
      if (!dropped) ADD_FAILURE() << dropped.error().chain();
    }
  });
  int listed = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = ask("GET", fmt::format("/v1/sources/{}/tables", id));
    // A table that vanishes while the list is being made must not turn the whole answer into an
    // error.
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200) break;
    const auto tables = Json::parse(r.body);
    for (const auto& t : tables["data"]) {
      // The table may be missing from an answer, as it comes and goes. If it is listed, it must
      // have its four rows and not a zero or null from a count that came too late.
      if (t["name"] == table) EXPECT_EQ(t["rows"], 4) << r.body;
    }
    ++listed;
  }
  // Set after the loop, also when it was left early, because the join below waits for the thread
  // to see it.
  done = true;
  swapper.join();
  EXPECT_EQ(listed, 200);
}
