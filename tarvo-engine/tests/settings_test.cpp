#include "engine/control/settings.hpp"

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "engine/control/control_db.hpp"
#include "sqlite/sqlite.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A fresh control database with a clock the test moves.
class SettingsTest : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    db_->set_clock([this] { return now_; });
  }

  // The first column of the first row, "<none>" without a row, "<null>" for NULL.
  std::string text(const std::string& sql) {
    return db_->with([&](sqlite::Connection& c) {
      auto st = c.prepare(sql);
      EXPECT_TRUE(st) << sql;
      if (!st || !*st->step()) return std::string("<none>");
      return st->column_text(0).value_or("<null>");
    });
  }

  system_clock::time_point now_ = sys_days{2025y / March / 1} + 9h + 30min + 250ms;
};

TEST_F(SettingsTest, SettingTwiceKeepsOneRowWithTheSecondValue) {
  ASSERT_TRUE(set_setting(*db_, "keep_awake", "while_running"));
  now_ += 61s;
  ASSERT_TRUE(set_setting(*db_, "keep_awake", "always"));

  auto v = setting(*db_, "keep_awake");
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(*v, "always");
  EXPECT_EQ(text("SELECT COUNT(*) FROM settings WHERE key = 'keep_awake'"), "1");
  EXPECT_EQ(text("SELECT updated_at FROM settings WHERE key = 'keep_awake'"), "2025-03-01T09:31:01Z");
}

TEST_F(SettingsTest, MissingAndClearedKeysReadAsNothing) {
  auto missing = setting(*db_, "time_zone");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  // Clearing a key without a row is no error.
  ASSERT_TRUE(clear_setting(*db_, "time_zone"));

  ASSERT_TRUE(set_setting(*db_, "time_zone", "Europe/Tallinn"));
  ASSERT_TRUE(set_setting(*db_, "chat_enabled", "off"));
  ASSERT_TRUE(clear_setting(*db_, "time_zone"));
  auto cleared = setting(*db_, "time_zone");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, std::nullopt);
  EXPECT_EQ(setting(*db_, "chat_enabled").value(), "off");
}

TEST_F(SettingsTest, ValuesAreStoredAsGiven) {
  // Keys and values are bound, never spliced into SQL, and kept byte for byte.
  const char* values[] = {"", "  padded  ", "it's \"quoted\"; DROP TABLE settings; --", "ünïcødé"};
  for (const char* v : values) {
    ASSERT_TRUE(set_setting(*db_, "chat_model.claude", v)) << v;
    EXPECT_EQ(setting(*db_, "chat_model.claude").value(), v);
  }
}

TEST_F(SettingsTest, ProviderUsageRoundTripsAndUnreadableStateIsNothing) {
  auto none = provider_usage(*db_, "google_ads");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  auto state = nlohmann::ordered_json::parse(R"({"z": 1, "a": {"left": 40}})");
  ASSERT_TRUE(set_provider_usage(*db_, "google_ads", state));
  EXPECT_EQ(text("SELECT state FROM provider_usage WHERE id = 'google_ads'"), R"({"z":1,"a":{"left":40}})");
  now_ += 5s;
  ASSERT_TRUE(set_provider_usage(*db_, "google_ads", nlohmann::ordered_json::array({1, 2})));
  EXPECT_EQ(text("SELECT COUNT(*) || ' ' || state || ' ' || updated_at FROM provider_usage"),
            "1 [1,2] 2025-03-01T09:30:05Z");
  auto back = provider_usage(*db_, "google_ads");
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->dump(), "[1,2]");

  exec("UPDATE provider_usage SET state = '{' WHERE id = 'google_ads'");
  auto broken = provider_usage(*db_, "google_ads");
  ASSERT_TRUE(broken) << broken.error().chain();
  EXPECT_EQ(*broken, std::nullopt);
}

TEST_F(SettingsTest, ProviderUsageThatIsNotJsonTextIsRefused) {
  nlohmann::ordered_json bad = {{"name", std::string("\xff\xfe")}};
  auto r = set_provider_usage(*db_, "meta", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(text("SELECT COUNT(*) FROM provider_usage"), "0");
}

TEST_F(SettingsTest, WorkspaceIdentityIsMadeOnceWithWholeSeconds) {
  auto first = workspace_identity(*db_);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(
      std::regex_match(first->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first->id;
  EXPECT_EQ(first->created_at, floor<seconds>(now_));
  EXPECT_EQ(text("SELECT created_at FROM workspace"), "2025-03-01T09:30:00Z");

  now_ += 1h;
  auto second = workspace_identity(*db_);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(text("SELECT COUNT(*) FROM workspace"), "1");
}

TEST_F(SettingsTest, ConcurrentFirstCallsMakeOneIdentity) {
  std::vector<std::expected<WorkspaceIdentity, errs::Error>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : got) threads.emplace_back([&] { slot = workspace_identity(*db_); });
  }
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().chain();
    EXPECT_EQ(*g, *got.front());
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM workspace"), "1");
}

TEST_F(SettingsTest, WorkspaceIdentityReadsAnOffsetTimeAndRefusesABadOne) {
  exec("INSERT INTO workspace (id, created_at) VALUES ('w1', '2025-03-01T11:30:00.5+02:00')");
  auto read = workspace_identity(*db_);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->id, "w1");
  EXPECT_EQ(read->created_at, sys_days{2025y / March / 1} + 9h + 30min);

  for (const char* bad : {"yesterday", "", "2025-03-01 09:30"}) {
    exec(fmt::format("UPDATE workspace SET created_at = '{}'", bad));
    auto r = workspace_identity(*db_);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "reading the workspace creation time") << bad;
  }
}

}  // namespace
}  // namespace tarvo_engine::control
