// The source routes for a connector that signs in with a browser and whose
// streams need accesses granted at sign-in. No shipped connector is such one,
// so the test loads it from a drafts folder, as a development engine does;
// that must come before the connector catalog is first read, hence a process
// of its own.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/secrets/secret_store.hpp"
#include "ingest/catalog/drafts.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace sources = tarvo_engine::control::sources;

const std::vector<rt::http::Header> kJson{{"Content-Type", "application/json"}};

// `campaigns` is on by default; `spend` is off and needs the "reports"
// access of the sign-in.
constexpr const char* kManifest =
    "connector: ads_hub\nversion: 1\ndisplay_name: Ads Hub\n"
    "hosts: [api.example.test]\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields: []\n"
    "auth: {type: oauth2, service: ads_hub, access: {reports: {label: Ad reports, description: Spend by day}}}\n"
    "http: {base_url: 'https://api.example.test'}\n"
    "check: {request: {url: /me}}\n"
    "streams:\n"
    "  campaigns: {display_name: Campaigns, fetch_method: cursor_rest, request: {url: /v1/campaigns}, "
    "output: {schema: ads_hub/campaigns, unique_keys: [id]}}\n"
    "  spend: {display_name: Spend, default: false, requires_access: reports, fetch_method: cursor_rest, "
    "request: {url: /v1/spend}, output: {schema: ads_hub/campaigns, unique_keys: [id]}}\n";

class OauthSourceRoutes : public test::ApiFixture {
 protected:
  static void SetUpTestSuite() {
    drafts_ = std::make_unique<test::TempDir>();
    auto write = [](const std::filesystem::path& path, std::string_view text) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << text;
    };
    write(*drafts_ / "connectors/ads_hub/connector.yaml", kManifest);
    write(*drafts_ / "schemas/ads_hub/campaigns.json", R"([{"name": "id", "type": "INT64"}])");
    auto loaded = tarvo_ingest::catalog::load_drafts(drafts_->path());
    ASSERT_TRUE(loaded) << loaded.error().chain();
    ASSERT_TRUE(loaded->failed.empty()) << loaded->failed.front().id << ": " << loaded->failed.front().error;
    ASSERT_EQ(loaded->connectors, std::vector<std::string>{"ads_hub"});
  }
  static void TearDownTestSuite() { drafts_.reset(); }

  void SetUp() override {
    ApiFixture::SetUp();
    start();
    ASSERT_TRUE(sources::insert_source(state_->control(), "ads1", "Ads", "ads_hub", Json::object(), 60));
  }

  static std::string error_of(const rt::http::Response& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }

  static inline std::unique_ptr<test::TempDir> drafts_;
};

TEST_F(OauthSourceRoutes, BrowserSignInIsAskedForAndNotReplacedByValues) {
  struct Case {
    std::string method, path;
    Json body;
    std::string error;
  } cases[] = {
      {"POST", "/v1/sources", {{"connector", "ads_hub"}}, "Sign in to Ads Hub first."},
      // Sign-in attempts are kept by the sign-in routes, which are not served.
      {"POST", "/v1/sources", {{"connector", "ads_hub"}, {"signIn", "a1"}}, "This sign-in has expired. Sign in again."},
      {"PATCH",
       "/v1/sources/ads1/values",
       {{"values", {{"token", "x"}}}},
       "Ads Hub signs in with a browser. Reconnect it in Settings instead."},
  };
  for (const auto& c : cases) {
    auto r = ask(c.method, c.path, c.body.dump(), kJson);
    EXPECT_EQ(r.status, 400u) << c.body.dump() << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.body.dump();
  }
  auto all = sources::sources(state_->control());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u) << "no refused addition stores a source";
  EXPECT_TRUE(tarvo_engine::secrets::is_missing(state_->secrets()->load("source:ads1").error()));
}

// Switching a stream on checks the accesses the source was granted, after
// every other check of the body and before anything is stored.
TEST_F(OauthSourceRoutes, SwitchingOnAStreamNeedsItsAccess) {
  const std::string needs = R"({"code":"needs_access","access":"reports","label":"Ad reports",)"
                            R"("error":"Spend needs ad reports. Sign in to Ads Hub again to allow it."})";
  struct Case {
    Json streams;
    unsigned status;
    std::string body;
  } cases[] = {
      {{{{"stream", "spend"}, {"enabled", true}}}, 409, needs},
      {{{{"stream", "campaigns"}, {"enabled", false}}, {{"stream", "spend"}, {"enabled", true}}}, 409, needs},
      {{{{"stream", "spend"}, {"enabled", true}}, {{"stream", "campaigns"}, {"rereadDays", 91}}},
       400,
       R"({"error":"Re-read at most 90 days."})"},
      {{{{"stream", "campaigns"}, {"enabled", false}}}, 400, R"({"error":"At least one stream must stay on."})"},
  };
  for (const auto& c : cases) {
    auto r = ask("PATCH", "/v1/sources/ads1/streams", Json{{"streams", c.streams}}.dump(), kJson);
    EXPECT_EQ(r.status, c.status) << c.streams.dump();
    EXPECT_EQ(r.body, c.body) << c.streams.dump();
  }
  auto rows = sources::stream_states(state_->control(), "ads1");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "a refused change stores nothing";

  // Switching a stream off needs no access.
  auto off = ask("PATCH", "/v1/sources/ads1/streams", R"({"streams": [{"stream": "spend", "enabled": false}]})", kJson);
  EXPECT_EQ(off.status, 200u) << off.body;

  ASSERT_TRUE(sources::set_source_access(state_->control(), "ads1", {"reports"}));
  auto on = ask("PATCH", "/v1/sources/ads1/streams", R"({"streams": [{"stream": "spend", "enabled": true}]})", kJson);
  ASSERT_EQ(on.status, 200u) << on.body;
  auto data = Json::parse(on.body)["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1]["stream"], "spend");
  EXPECT_EQ(data[1]["enabled"], true);
}

}  // namespace
