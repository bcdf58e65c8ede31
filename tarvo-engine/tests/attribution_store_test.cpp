// The attribution store: append-only session, model and settings versions,
// the optimistic checks of a save, and the one default model.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/control/attribution.hpp"
#include "support/control_fixture.hpp"

namespace {

using namespace tarvo_engine::control;
namespace fixture = tarvo_engine::control::test;
using Json = nlohmann::ordered_json;

class AttributionStore : public fixture::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(fixture::utc(2026, 3, 10, 12));
  }

  AttributionModelVersion save(std::string_view name, std::optional<std::string_view> model_id = std::nullopt,
                               std::optional<std::string_view> expected = std::nullopt) {
    auto v = save_attribution_model(db(), {.name = name,
                                           .channel_grouping_id = "g1",
                                           .definition = definition_,
                                           .model_id = model_id,
                                           .expected_current_version_id = expected});
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? *v : AttributionModelVersion{};
  }

  std::string refused(const std::expected<AttributionModelVersion, errs::Error>& r) {
    if (r) return "saved";
    EXPECT_TRUE(is_attribution_refusal(r.error())) << r.error().message();
    return r.error().message();
  }

  Json definition_ = Json{{"allocation_method", "linear"}};
};

TEST_F(AttributionStore, SessionVersionsCountUpAndNeverChange) {
  auto none = session_settings(db());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto first = save_session_settings(db(), 30, {"Signup", "Page \"View\""});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (SessionSettingsVersion{1, 30, {"Signup", "Page \"View\""}, "2026-03-10T12:00:00Z"}));
  auto second = save_session_settings(db(), 45, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, 2);
  EXPECT_FALSE(save_session_settings(db(), 0, {}));
  EXPECT_FALSE(save_session_settings(db(), 1441, {}));
  EXPECT_EQ(count("SELECT count(*) FROM session_settings_versions"), 2);
  auto updated =
      db().with([](sqlite::Connection& c) { return c.exec("UPDATE session_settings_versions SET version = 9"); });
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().message().find("a session settings version never changes"), std::string::npos);
}

TEST_F(AttributionStore, ModelVersionsAreNumberedPerModelAndSavedOptimistically) {
  auto a1 = save("A");
  auto b1 = save("B");
  EXPECT_EQ(a1.version_number, 1);
  EXPECT_EQ(b1.version_number, 1);
  advance(std::chrono::minutes(1));
  auto a2 = save("A two", a1.model_id, a1.id);
  EXPECT_EQ(a2.version_number, 2);
  EXPECT_EQ(a2.definition, definition_);
  auto model = attribution_model(db(), a1.model_id);
  ASSERT_TRUE(model && *model);
  EXPECT_EQ((*model)->current_version_id, a2.id);
  EXPECT_EQ((*model)->name, "A two");
  EXPECT_EQ((*model)->updated_at, "2026-03-10T12:01:00Z");

  std::int64_t rows = count("SELECT count(*) FROM attribution_model_versions");
  struct Case {
    const char* what;
    std::optional<std::string_view> model;
    std::optional<std::string_view> expected;
    const char* message;
  } cases[] = {
      {"no expected version", a1.model_id, std::nullopt, "Attribution model changed; reload before saving"},
      {"an older version", a1.model_id, a1.id, "Attribution model changed; reload before saving"},
      {"an unknown model", "nope", std::nullopt, "No attribution model with this id."},
  };
  for (const auto& c : cases) {
    auto r = save_attribution_model(db(), {.name = "x",
                                           .channel_grouping_id = "g1",
                                           .definition = definition_,
                                           .model_id = c.model,
                                           .expected_current_version_id = c.expected});
    EXPECT_EQ(refused(r), c.message) << c.what;
  }
  EXPECT_EQ(count("SELECT count(*) FROM attribution_model_versions"), rows);
  EXPECT_EQ(count("SELECT count(*) FROM attribution_models"), 2);

  auto versions = attribution_model_versions(db(), a1.model_id);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2U);
  EXPECT_EQ((*versions)[0].id, a2.id);
  auto listed = attribution_models(db());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].id, a1.model_id);  // the most recently saved first
}

TEST_F(AttributionStore, ModelsOfOneTimeAreListedByName) {
  auto z = save("Zeta");
  auto a = save("alpha");
  auto listed = attribution_models(db());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].id, z.model_id);  // byte order: upper case first
  EXPECT_EQ((*listed)[1].id, a.model_id);
}

TEST_F(AttributionStore, OneDefaultAtMost) {
  auto a = save("A");
  auto b = save("B");
  ASSERT_TRUE(set_default_attribution_model(db(), a.model_id));
  ASSERT_TRUE(set_default_attribution_model(db(), b.model_id));
  EXPECT_EQ(text("SELECT group_concat(name) FROM attribution_models WHERE is_default = 1"), "B");
  auto unknown = set_default_attribution_model(db(), std::string_view("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "No attribution model with this id.");
  EXPECT_EQ(text("SELECT group_concat(name) FROM attribution_models WHERE is_default = 1"), "B");
  ASSERT_TRUE(set_default_attribution_model(db(), std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM attribution_models WHERE is_default = 1"), 0);
}

TEST_F(AttributionStore, SettingsSavesNameTheVersionTheyReplace) {
  auto none = attribution_settings(db());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Json doc = {{"enabled", true}};
  auto first = save_attribution_settings(db(), std::nullopt, doc);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->version_number, 1);
  EXPECT_EQ(first->definition, doc);
  auto stale = save_attribution_settings(db(), std::nullopt, doc);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(is_attribution_refusal(stale.error()));
  EXPECT_EQ(stale.error().message(), "Attribution settings changed; reload before saving");
  auto second = save_attribution_settings(db(), first->id, doc);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version_number, 2);
  EXPECT_FALSE(save_attribution_settings(db(), first->id, doc));
  EXPECT_EQ(count("SELECT count(*) FROM attribution_settings_versions"), 2);
}

TEST_F(AttributionStore, StoredTextThatDoesNotParseReadsAsNull) {
  exec(
      "INSERT INTO attribution_settings_versions (id, version_number, definition, created_at) "
      "VALUES ('s1', 1, '{broken', '2026-03-10T12:00:00Z')");
  exec(
      "INSERT INTO session_settings_versions (version, idle_gap_minutes, excluded_events, created_at) "
      "VALUES (1, 30, 'nope', '2026-03-10T12:00:00Z')");
  auto settings = attribution_settings(db());
  ASSERT_TRUE(settings && *settings);
  EXPECT_TRUE((*settings)->definition.is_null());
  auto sessions = session_settings(db());
  ASSERT_TRUE(sessions && *sessions);
  EXPECT_TRUE((*sessions)->excluded_events.empty());
}

}  // namespace
