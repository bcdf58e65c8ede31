#include "engine/control/apps.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using json = nlohmann::ordered_json;

class Apps : public test::ControlFixture {
 protected:
  void add_source(const std::string& id, const std::string& name, const std::string& config = "{}") {
    exec("INSERT INTO sources (id, name, connector, created_at, updated_at, config) VALUES ('" + id + "', '" + name +
         "', 'stripe', '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z', '" + config + "')");
  }
  void add_destination(const std::string& id, const std::string& name) {
    exec("INSERT INTO destinations (id, name, connector, created_at, updated_at) VALUES ('" + id + "', '" + name +
         "', 'bigquery', '2026-02-01T00:00:00Z', '2026-02-02T00:00:00Z')");
  }
};

TEST(AgentAccessParse, AcceptedAndRefusedTexts) {
  struct Case {
    const char* text;
    std::optional<AgentAccess> access;
  } cases[] = {
      {"off", AgentAccess::Off},
      {" NONE ", AgentAccess::Off},
      {"Disabled", AgentAccess::Off},
      {"read", AgentAccess::Read},
      {" Read_Only ", AgentAccess::Read},
      {"read_write", AgentAccess::ReadWrite},
      {"ReadWrite", AgentAccess::ReadWrite},
      {"WRITE", AgentAccess::ReadWrite},
      {"read-write", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_agent_access(c.text);
    if (c.access) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.access) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, AppErrorKind::InvalidAccess);
    }
  }
  EXPECT_EQ(message(parse_agent_access(" Read-Write ").error()),
            "Invalid agentAccess `read-write`. Expected `off`, `read`, or `read_write`.");
  EXPECT_EQ(message(parse_agent_access("").error()),
            "Invalid agentAccess ``. Expected `off`, `read`, or `read_write`.");
}

TEST_F(Apps, ReadingGivesEveryConnectionItsAppOnce) {
  add_source("s1", "Shop", R"({"b":1,"a":2})");
  add_destination("d1", "Warehouse");
  auto list = apps(db());
  ASSERT_TRUE(list) << message(list.error());
  ASSERT_EQ(list->size(), 2u);
  const AppRow& src = (*list)[0];
  EXPECT_EQ(src.id, "app-src-s1");
  EXPECT_EQ(src.connector, "stripe");
  EXPECT_EQ(src.name, "Shop");
  EXPECT_EQ(src.agent_access, "read");
  EXPECT_EQ(src.source_id, "s1");
  EXPECT_EQ(src.destination_id, std::nullopt);
  EXPECT_EQ(src.config.get().dump(), R"({"b":1,"a":2})");
  EXPECT_EQ(src.created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(src.updated_at, "2026-01-02T00:00:00Z");
  const AppRow& dst = (*list)[1];
  EXPECT_EQ(dst.id, "app-dst-d1");
  EXPECT_EQ(dst.destination_id, "d1");
  EXPECT_EQ(dst.source_id, std::nullopt);
  EXPECT_EQ(dst.created_at, "2026-02-01T00:00:00Z");

  auto again = apps(db());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apps"), 2);
}

TEST_F(Apps, ListIsByNameIgnoringAsciiCase) {
  add_source("s1", "delta");
  add_source("s2", "Beta");
  add_source("s3", "alpha");
  auto list = apps(db());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& a : *list) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "delta"}));
}

TEST_F(Apps, FindsByOwnIdConnectionIdAndTrimmedKey) {
  add_source("s1", "Shop");
  for (const char* key : {"app-src-s1", "s1", "  app-src-s1 \t"}) {
    auto a = app(db(), key);
    ASSERT_TRUE(a) << key;
    ASSERT_TRUE(*a) << key;
    EXPECT_EQ((*a)->id, "app-src-s1") << key;
  }
  auto none = app(db(), "s2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(Apps, UpdateNameAndAccess) {
  add_source("s1", "Shop");
  freeze_clock(test::utc(2026, 3, 1, 12, 0, 0));
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string_view> access;
    const char* stored_name;
    const char* stored_access;
  } cases[] = {
      {"  New name ", std::nullopt, "New name", "read"},
      {"   ", std::nullopt, "New name", "read"},
      {std::nullopt, " Read_Only ", "New name", "read"},
      {std::nullopt, "WRITE", "New name", "read_write"},
      {"Other", "off", "Other", "off"},
  };
  for (const auto& c : cases) {
    auto u = update_app(db(), "s1", c.name, c.access);
    ASSERT_TRUE(u) << message(u.error());
    ASSERT_TRUE(*u);
    EXPECT_EQ((*u)->id, "app-src-s1");
    EXPECT_EQ((*u)->name, c.stored_name);
    EXPECT_EQ((*u)->agent_access, c.stored_access);
    EXPECT_EQ((*u)->updated_at, "2026-03-01T12:00:00+00:00");
  }
}

// A rename and an access change at once are both kept: the row read before
// one was written back over the other, and an AI tool's access the person had
// just set was lost while both answered as done.
TEST_F(Apps, ARenameAndAnAccessChangeAtOnceAreBothKept) {
  add_source("s1", "Shop");
  for (int round = 0; round < 30; ++round) {
    const std::string name = "Shop " + std::to_string(round);
    const char* access = round % 2 ? "off" : "read_write";
    std::thread renaming([&] { EXPECT_TRUE(update_app(db(), "app-src-s1", name, std::nullopt)); });
    std::thread granting([&] { EXPECT_TRUE(update_app(db(), "app-src-s1", std::nullopt, access)); });
    renaming.join();
    granting.join();
    EXPECT_EQ(text("SELECT name || '/' || agent_access FROM apps"), name + "/" + access) << round;
  }
}

TEST_F(Apps, RefusedAccessChangesNothing) {
  add_source("s1", "Shop");
  auto u = update_app(db(), "app-src-s1", "Renamed", "read-write");
  ASSERT_FALSE(u);
  EXPECT_EQ(message(u.error()), "Invalid agentAccess `read-write`. Expected `off`, `read`, or `read_write`.");
  EXPECT_EQ(text("SELECT name || '/' || agent_access FROM apps"), "Shop/read");
}

TEST_F(Apps, UnknownKeysUpdateNothing) {
  add_source("s1", "Shop");
  auto u = update_app(db(), "nope", "x", "bad access");
  ASSERT_TRUE(u);
  EXPECT_FALSE(*u);
  EXPECT_EQ(text("SELECT name FROM apps"), "Shop");
}

TEST_F(Apps, AppOutlivesItsSourceAndCanBeLinkedAgain) {
  add_source("s1", "Shop");
  ASSERT_TRUE(apps(db()));
  exec("DELETE FROM sources WHERE id = 's1'");
  auto by_source = app(db(), "s1");
  ASSERT_TRUE(by_source);
  EXPECT_FALSE(*by_source);
  auto by_id = app(db(), "app-src-s1");
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->source_id, std::nullopt);

  add_source("s2", "Shop again");
  ASSERT_TRUE(link_app_source(db(), "app-src-s1", "s2"));
  auto linked = app(db(), "s2");
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ((*linked)->id, "app-src-s1") << "s2 is linked, so the sync gives it no app of its own";
  EXPECT_EQ(count("SELECT COUNT(*) FROM apps"), 1);
}

TEST_F(Apps, TakenAppIdIsSkippedNotReplaced) {
  add_source("s1", "Shop");
  ASSERT_TRUE(apps(db()));
  exec("UPDATE apps SET name = 'Kept', source_id = NULL");
  auto list = apps(db());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Kept");
}

TEST_F(Apps, LinkingAnUnknownAppIsNoError) {
  add_destination("d1", "W");
  EXPECT_TRUE(link_app_source(db(), "nope", "x"));
  EXPECT_TRUE(link_app_destination(db(), "nope", "d1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM apps"), 0);
}

TEST_F(Apps, UnreadableConfigReadsAsEmptyObject) {
  add_source("s1", "Shop", "[1]");
  auto a = app(db(), "s1");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->config.get(), json::object());
}

}  // namespace
}  // namespace tarvo_engine::control
