#include "engine/control/workspace_connectors.hpp"

#include <atomic>
#include <barrier>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/workspace_safety/safety.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using namespace std::chrono_literals;
using Kind = WorkspaceConnectorErrorKind;

class WorkspaceConnectors : public test::ControlFixture {
 protected:
  WorkspaceConnectorRow save(std::string yaml, std::optional<std::string> fixtures = std::nullopt,
                             std::string schemas = R"({"my_api/items":"[]"})") {
    auto r = save_workspace_connector_draft(db(), {.id = "my_api",
                                                   .yaml = std::move(yaml),
                                                   .schemas_json = schemas,
                                                   .fixtures_json = fixtures,
                                                   .sha256 = "abc",
                                                   .created_by = "me"});
    EXPECT_TRUE(r) << (r ? "" : message(r.error()));
    return r ? *r : WorkspaceConnectorRow{};
  }
  WorkspaceConnectorRow publish() {
    auto r = publish_workspace_connector_draft(db(), "my_api");
    EXPECT_TRUE(r) << (r ? "" : message(r.error()));
    return r ? *r : WorkspaceConnectorRow{};
  }
};

WorkspaceConnectorChecks passing() {
  return {[](std::string_view, const SchemaSet&) { return std::vector<std::string>{}; },
          [](std::string_view, const SchemaSet&, std::string_view, const SchemaSet&) {
            return std::vector<std::string>{};
          }};
}

// A draft saved while it is published answers with what it saved: the save
// read its draft back in a call of its own, and a publish in between left it
// nothing to read, so a save that was done answered as failed.
TEST_F(WorkspaceConnectors, ASaveWhileTheDraftIsPublishedAnswersWithTheSavedDraft) {
  std::atomic<bool> saving{true};
  std::thread publisher([&] {
    while (saving.load()) (void)publish_workspace_connector_draft(db(), "my_api");
  });
  int failed = 0;
  for (int i = 0; i < 3000 && failed == 0; ++i) {
    auto r = save_workspace_connector_draft(db(), {.id = "my_api", .yaml = "y", .schemas_json = "{}"});
    if (!r) ++failed;
  }
  saving = false;
  publisher.join();
  EXPECT_EQ(failed, 0);
}

TEST_F(WorkspaceConnectors, BuiltinIdsAreRefused) {
  for (const char* id : {"stripe", "google_ads", "xero"}) {
    auto r = save_workspace_connector_draft(db(), {.id = id, .yaml = "y", .schemas_json = "{}"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::BuiltinConflict);
    EXPECT_EQ(message(r.error()), fmt::format("Workspace connector id '{}' conflicts with a built-in connector.", id));
  }
  EXPECT_TRUE(save_workspace_connector_draft(db(), {.id = "Stripe", .yaml = "y", .schemas_json = "{}"}))
      << "the comparison is case-sensitive";
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_connectors WHERE id != 'Stripe'"), 0);
}

TEST_F(WorkspaceConnectors, SavingAgainReplacesContentButKeepsCreation) {
  freeze_clock(test::utc(2026, 1, 1, 10, 0, 0));
  auto first = save("one", "fx");
  EXPECT_EQ(first.version, 0);
  EXPECT_EQ(first.status, WorkspaceConnectorStatus::Draft);
  EXPECT_EQ(first.created_at, "2026-01-01T10:00:00+00:00");
  EXPECT_EQ(first.published_at, std::nullopt);
  advance(1500ms);
  auto second = save("two");
  EXPECT_EQ(second.yaml, "two");
  EXPECT_EQ(second.fixtures_json, std::nullopt);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.updated_at, "2026-01-01T10:00:01.500+00:00");
}

TEST_F(WorkspaceConnectors, PublishingNumbersVersionsAndConsumesTheDraft) {
  freeze_clock(test::utc(2026, 1, 1));
  auto draft = save("v1");
  advance(1s);
  auto v1 = publish();
  EXPECT_EQ(v1.version, 1);
  EXPECT_EQ(v1.status, WorkspaceConnectorStatus::Published);
  EXPECT_EQ(v1.created_at, draft.created_at);
  EXPECT_EQ(v1.published_at, v1.updated_at);
  EXPECT_EQ(v1.updated_at, "2026-01-01T00:00:01+00:00");
  EXPECT_FALSE(*get_workspace_connector(db(), "my_api", 0));

  auto none = publish_workspace_connector_draft(db(), "my_api");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::NoDraft);
  EXPECT_EQ(message(none.error()), "No draft exists for workspace connector 'my_api'.");

  save("v2");
  publish();
  save("v3");
  publish();
  auto retired = retire_workspace_connector(db(), "my_api");
  ASSERT_TRUE(retired);
  EXPECT_EQ(*retired, 3u);
  EXPECT_EQ(*retire_workspace_connector(db(), "my_api"), 0u);
  EXPECT_FALSE(*latest_published_workspace_connector(db(), "my_api"));
  auto kept = get_workspace_connector(db(), "my_api", 2);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->status, WorkspaceConnectorStatus::Retired);
  EXPECT_TRUE((*kept)->published_at.has_value());
  save("v4");
  EXPECT_EQ(publish().version, 4) << "retired numbers are not reused";
}

TEST_F(WorkspaceConnectors, RetiringLeavesTheDraft) {
  save("v1");
  publish();
  save("draft");
  EXPECT_EQ(*retire_workspace_connector(db(), "my_api"), 1u);
  auto d = get_workspace_connector(db(), "my_api", 0);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->status, WorkspaceConnectorStatus::Draft);
}

TEST_F(WorkspaceConnectors, ListsAndReaders) {
  for (int i = 0; i < 3; ++i) {
    save("v");
    publish();
  }
  save("draft");
  ASSERT_TRUE(save_workspace_connector_draft(db(), {.id = "a_only_draft", .yaml = "y", .schemas_json = "{}"}));
  ASSERT_TRUE(save_workspace_connector_draft(db(), {.id = "z_retired", .yaml = "y", .schemas_json = "{}"}));
  ASSERT_TRUE(publish_workspace_connector_draft(db(), "z_retired"));
  ASSERT_TRUE(retire_workspace_connector(db(), "z_retired"));

  auto versions = list_workspace_connector_versions(db(), "my_api");
  ASSERT_TRUE(versions);
  std::vector<std::int64_t> numbers;
  for (const auto& v : *versions) numbers.push_back(v.version);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{0, 3, 2, 1}));
  EXPECT_TRUE(list_workspace_connector_versions(db(), "nope")->empty());

  EXPECT_EQ(*list_all_workspace_connector_ids(db()), (std::vector<std::string>{"a_only_draft", "my_api", "z_retired"}));

  auto published = list_published_workspace_connectors(db());
  ASSERT_TRUE(published);
  ASSERT_EQ(published->size(), 1u);
  EXPECT_EQ((*published)[0].id, "my_api");
  EXPECT_EQ((*published)[0].version, 3);
  EXPECT_EQ((*latest_published_workspace_connector(db(), "my_api"))->version, 3);
}

TEST_F(WorkspaceConnectors, DamagedStatusFailsTheRead) {
  save("v1");
  exec("PRAGMA ignore_check_constraints = ON; UPDATE workspace_connectors SET status = 'odd'");
  auto one = get_workspace_connector(db(), "my_api", 0);
  ASSERT_FALSE(one);
  EXPECT_EQ(message(one.error()), "reading workspace connector version");
  EXPECT_EQ(one.error().error.chain(), "reading workspace connector version: unknown workspace_connectors.status: odd");
  auto list = list_workspace_connector_versions(db(), "my_api");
  ASSERT_FALSE(list) << "a list is every row or an error";
}

TEST_F(WorkspaceConnectors, ValidatedPublishReportsEveryProblem) {
  save("v1");
  WorkspaceConnectorChecks refusing = passing();
  refusing.validate = [](std::string_view, const SchemaSet&) {
    return std::vector<std::string>{"hosts: workspace connectors must declare at least one host.", "second"};
  };
  auto r = publish_validated_workspace_connector(db(), "my_api", refusing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::FailedValidation);
  EXPECT_EQ(message(r.error()),
            "Workspace connector 'my_api' failed validation:\n- hosts: workspace connectors must declare at least one "
            "host.\n- second");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_connectors WHERE version > 0"), 0);
}

TEST_F(WorkspaceConnectors, ValidatedPublishComparesOnlyWithAPublishedVersion) {
  int compared = 0;
  WorkspaceConnectorChecks checks = passing();
  checks.compatibility = [&](std::string_view, const SchemaSet& previous, std::string_view, const SchemaSet& next) {
    ++compared;
    EXPECT_EQ(previous.at("my_api/items"), "[1]");
    EXPECT_EQ(next.at("my_api/items"), "[2]");
    return std::vector<std::string>{"schema 'my_api/items' column 'x': breaking"};
  };
  save("v1", std::nullopt, R"({"my_api/items":"[1]"})");
  ASSERT_TRUE(publish_validated_workspace_connector(db(), "my_api", checks));
  EXPECT_EQ(compared, 0) << "a first publication has nothing to compare with";
  save("v2", std::nullopt, R"({"my_api/items":"[2]"})");
  auto r = publish_validated_workspace_connector(db(), "my_api", checks);
  ASSERT_FALSE(r);
  EXPECT_EQ(compared, 1);
  EXPECT_EQ(message(r.error()),
            "Workspace connector 'my_api' has breaking schema changes:\n- schema 'my_api/items' column 'x': breaking");
  EXPECT_TRUE(*get_workspace_connector(db(), "my_api", 0)) << "the draft stays";
}

// A source's table keeps every column it ever loaded with its type, so a
// change is held against every version still published: a column dropped in
// one version and brought back with another type passed, and the sources'
// syncs could no longer load. Once every version is retired the connector
// starts again and only versions published since hold it.
TEST_F(WorkspaceConnectors, ValidatedPublishHoldsEveryVersionStillPublished) {
  WorkspaceConnectorChecks checks = passing();
  checks.compatibility = [](std::string_view, const SchemaSet& previous, std::string_view, const SchemaSet& next) {
    const tarvo_ingest::schema::SchemaTexts before(previous.begin(), previous.end());
    const tarvo_ingest::schema::SchemaTexts after(next.begin(), next.end());
    return tarvo_ingest::workspace_safety::check_schema_compatibility(before, after);
  };
  auto items = [](const std::string& total) {
    std::string columns = R"([{"name": "id", "type": "INT64"})";
    if (!total.empty()) columns += R"(, {"name": "total", "type": ")" + total + R"("})";
    return nlohmann::json{{"my_api/items", columns + "]"}}.dump();
  };
  save("v1", std::nullopt, items("INT64"));
  ASSERT_TRUE(publish_validated_workspace_connector(db(), "my_api", checks));
  save("v2", std::nullopt, items(""));
  ASSERT_TRUE(publish_validated_workspace_connector(db(), "my_api", checks)) << "dropping a column is no change";
  save("v3", std::nullopt, items("STRING"));
  auto back = publish_validated_workspace_connector(db(), "my_api", checks);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind, Kind::BreakingChanges);
  EXPECT_NE(message(back.error()).find("column 'total': breaking type change from Integer"), std::string::npos)
      << message(back.error());

  save("v3", std::nullopt, items("INT64"));
  ASSERT_TRUE(publish_validated_workspace_connector(db(), "my_api", checks)) << "the type it had publishes again";

  ASSERT_EQ(retire_workspace_connector(db(), "my_api"), 3u);
  save("v4", std::nullopt, items("BOOLEAN"));
  auto after_retiring = publish_validated_workspace_connector(db(), "my_api", checks);
  ASSERT_TRUE(after_retiring) << message(after_retiring.error());
  EXPECT_EQ(after_retiring->version, 4);
  save("v5", std::nullopt, items(""));
  ASSERT_TRUE(publish_validated_workspace_connector(db(), "my_api", checks));
  save("v6", std::nullopt, items("INT64"));
  auto retired_type = publish_validated_workspace_connector(db(), "my_api", checks);
  ASSERT_FALSE(retired_type) << "held against version 4, published since";
  EXPECT_NE(message(retired_type.error()).find("column 'total': breaking type change from Boolean"), std::string::npos)
      << message(retired_type.error());
  save("v6", std::nullopt, items("BOOLEAN"));
  EXPECT_TRUE(publish_validated_workspace_connector(db(), "my_api", checks));
}

TEST_F(WorkspaceConnectors, SchemasMustBeAnObjectOfStrings) {
  struct Case {
    const char* schemas;
    bool ok;
  } cases[] = {{R"({"a":"[]"})", true},
               {R"({"a":{"b":1}})", false},
               {"[]", false},
               {R"({"a":"[]"} x)", false},
               {" {} \n", true}};
  for (const auto& c : cases) EXPECT_EQ(parse_schema_set(c.schemas).has_value(), c.ok) << c.schemas;

  save("v1", std::nullopt, R"({"a":{"b":1}})");
  auto r = publish_validated_workspace_connector(db(), "my_api", passing());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::BadSchemas);
  EXPECT_EQ(message(r.error()), "parsing workspace connector draft schemas_json");
}

TEST_F(WorkspaceConnectors, PublishLeavesTheChangeCounterAlone) {
  save("v1");
  auto before = db().changes();
  publish();
  EXPECT_EQ(db().changes(), before);
}

// A draft saved while a validated publish runs cannot slip in between the
// checks and the publication: what is published is what was checked, and
// the later draft stays behind as the new draft.
TEST_F(WorkspaceConnectors, DraftSavedDuringValidationIsNotPublishedUnchecked) {
  save("checked");
  std::barrier saver_ready(2);
  std::future<std::expected<WorkspaceConnectorRow, WorkspaceConnectorError>> later;
  std::string validated;
  WorkspaceConnectorChecks checks = passing();
  checks.validate = [&](std::string_view yaml, const SchemaSet&) {
    validated = std::string(yaml);
    later = std::async(std::launch::async, [&] {
      saver_ready.arrive_and_wait();
      return save_workspace_connector_draft(db(), {.id = "my_api", .yaml = "unchecked", .schemas_json = "{}"});
    });
    saver_ready.arrive_and_wait();
    return std::vector<std::string>{};
  };
  auto published = publish_validated_workspace_connector(db(), "my_api", checks);
  ASSERT_TRUE(published) << message(published.error());
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(later.get());
  EXPECT_EQ(validated, "checked");
  EXPECT_EQ(published->yaml, "checked");
  auto draft = get_workspace_connector(db(), "my_api", 0);
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->yaml, "unchecked");
}

}  // namespace
}  // namespace tarvo_engine::control
