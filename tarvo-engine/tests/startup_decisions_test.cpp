#include <gtest/gtest.h>

#include "engine/connectors/drafts.hpp"
#include "engine/usage/endpoint.hpp"
#include "engine/version/version.hpp"
#include "support/process.hpp"

namespace {

using tarvo_engine::BuildKind;
namespace fs = std::filesystem;

TEST(StartupDecisions, DuckDbLibraryOfTheBuiltRelease) {
  using tarvo_engine::check_duckdb_library;
  EXPECT_EQ(tarvo_engine::duckdb_version(), "1.5.5");
  EXPECT_TRUE(check_duckdb_library("v1.5.5"));
  EXPECT_TRUE(check_duckdb_library("1.5.5"));
  struct Case {
    const char* loaded;
    const char* shown;
  } refused[] = {
      {"v1.4.4", "v1.4.4"}, {"v1.5.50", "v1.5.50"}, {"v1.5", "v1.5"}, {"vv1.5.5", "vv1.5.5"}, {"", "unnamed"}};
  for (const auto& c : refused) {
    auto r = check_duckdb_library(c.loaded);
    ASSERT_FALSE(r) << c.loaded;
    EXPECT_EQ(r.error().chain(),
              std::string("this engine was built for DuckDB 1.5.5, but the DuckDB library it loaded is ") + c.shown);
  }
}

TEST(StartupDecisions, DraftsFolder) {
  using tarvo_engine::connectors::drafts_folder;
  EXPECT_EQ(drafts_folder(BuildKind::Debug, std::string("/d")), fs::path("/d"));
  EXPECT_FALSE(drafts_folder(BuildKind::Debug, std::string("")));
  EXPECT_FALSE(drafts_folder(BuildKind::Debug, std::nullopt));
  EXPECT_FALSE(drafts_folder(BuildKind::Release, std::string("/d")));
}

TEST(StartupDecisions, DraftRunsAllowed) {
  using tarvo_engine::connectors::draft_runs_allowed;
  test::TempDir t;
  fs::create_directories(t.path() / "user" / "inner");
  fs::create_directories(t.path() / "other");
  fs::create_symlink(t.path() / "user", t.path() / "link");
  auto user = t.path() / "user";
  struct Case {
    BuildKind kind;
    fs::path folder;
    std::optional<fs::path> user;
    bool allowed;
  } cases[] = {
      {BuildKind::Release, t.path() / "other", user, false},
      {BuildKind::Debug, t.path() / "other", std::nullopt, true},
      {BuildKind::Debug, user, user, false},
      {BuildKind::Debug, user / "inner", user, false},
      {BuildKind::Debug, t.path() / "link", user, false},  // the same folder once resolved
      {BuildKind::Debug, t.path() / "other", user, true},
      {BuildKind::Debug, t.path() / "userx", user, true},  // a sibling sharing a prefix is not inside
  };
  for (const auto& c : cases) EXPECT_EQ(draft_runs_allowed(c.kind, c.folder, c.user), c.allowed) << c.folder;
}

TEST(StartupDecisions, UsageEndpoint) {
  using tarvo_engine::usage::endpoint;
  test::TempDir t;
  auto user = t.path() / "user";
  fs::create_directories(user);
  fs::create_symlink(user, t.path() / "link");
  const auto def = tarvo_engine::usage::default_endpoint();
  struct Case {
    BuildKind kind;
    fs::path folder;
    std::optional<fs::path> user;
    std::optional<std::string> over;
    std::optional<std::string> want;
  } cases[] = {
      {BuildKind::Debug, user, user, std::string("http://127.0.0.1:9/u"), std::string("http://127.0.0.1:9/u")},
      {BuildKind::Debug, user, user, std::string(""), std::nullopt},
      {BuildKind::Debug, user, user, std::nullopt, std::nullopt},
      {BuildKind::Release, user, user, std::string("http://x"), def},
      {BuildKind::Release, user, std::nullopt, std::nullopt, std::nullopt},
      {BuildKind::Release, t.path() / "link", user, std::nullopt, def},
      {BuildKind::Release, t.path() / "elsewhere", user, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint(c.kind, c.folder, c.user, c.over), c.want) << c.folder;
}

}  // namespace
