#include "engine/workspace/workspace.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brain/event_bus/routing.hpp"
#include "contracts/event_envelope.hpp"
#include "duck/duck.hpp"
#include "support/process.hpp"

namespace {

using namespace tarvo_engine::workspace;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets environment variables for one test and puts them back afterwards.
class Env {
 public:
  void set(const char* name, const char* value) {
    save(name);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    for (auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }

 private:
  void save(const char* name) {
    for (auto& [n, v] : saved_) {
      if (n == name) return;
    }
    const char* cur = std::getenv(name);
    saved_.emplace_back(name, cur ? std::optional<std::string>(cur) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(WorkspacePaths, DefaultAndUserRoots) {
  struct Case {
    const char* workspace_dir;
    const char* home;
    std::optional<std::string> root;  // nullopt: "HOME is not set"
    std::optional<std::string> user;
  } cases[] = {
      {"relative/ws", "/Users/a", "relative/ws", "/Users/a/Library/Application Support/Tarvo"},
      {"", "/Users/a", "", "/Users/a/Library/Application Support/Tarvo"},
      {nullptr, "/Users/a", "/Users/a/Library/Application Support/Tarvo", "/Users/a/Library/Application Support/Tarvo"},
      {"/w", nullptr, "/w", std::nullopt},
      {nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("TARVO_WORKSPACE_DIR", c.workspace_dir);
    env.set("HOME", c.home);
    auto root = WorkspacePaths::default_root();
    if (c.root) {
      ASSERT_TRUE(root);
      EXPECT_EQ(root->string(), *c.root);
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().chain(), "HOME is not set");
    }
    auto user = WorkspacePaths::user_root();
    EXPECT_EQ(user ? std::optional<std::string>(user->string()) : std::nullopt, c.user);
  }
}

TEST(Workspace, NewFolderGetsItsFilesSchemasAndIdentity) {
  test::TempDir t;
  auto root = t.path() / "ws";
  fs::create_directories(root / "spool" / "deep");
  std::ofstream(root / "spool" / "deep" / "old") << "x";
  ::chmod(root.c_str(), 0755);
  std::string id, created;
  {
    auto ws = Workspace::open(WorkspacePaths{root});
    ASSERT_TRUE(ws) << ws.error().chain();
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(root / "spool"));
    EXPECT_TRUE(fs::exists(root / "engine.lock"));
    EXPECT_TRUE(fs::is_directory(root / "warehouse.tmp"));
    auto r = (*ws)->reader();
    ASSERT_TRUE(r) << r.error().chain();
    auto schemas = r->query(
        "SELECT schema_name FROM information_schema.schemata WHERE schema_name IN ('raw', 'models', 'archive') "
        "ORDER BY schema_name");
    ASSERT_TRUE(schemas) << schemas.error().chain();
    ASSERT_EQ(schemas->row_count(), 3u);
    EXPECT_EQ(*schemas->text(0, 0).value(), "archive");
    EXPECT_EQ(*schemas->text(1, 0).value(), "models");
    // Every connection to the warehouse, the readers too, works in UTC.
    auto zone = r->query("SELECT current_setting('TimeZone')");
    ASSERT_TRUE(zone) << zone.error().chain();
    EXPECT_EQ(*zone->text(0, 0).value(), "UTC");
    auto info = (*ws)->info();
    EXPECT_EQ(info.path, root.string());
    EXPECT_EQ(info.control_db, (root / "control.sqlite").string());
    EXPECT_EQ(info.warehouse, (root / "warehouse.duckdb").string());
    EXPECT_EQ(info.id.size(), 36u);
    EXPECT_EQ(info.created_at.size(), 20u);
    EXPECT_EQ(info.created_at.back(), 'Z');
    id = info.id;
    created = info.created_at;
  }
  auto again = Workspace::open(WorkspacePaths{root});
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ((*again)->info().id, id);
  EXPECT_EQ((*again)->info().created_at, created);
}

TEST(Workspace, ASecondOpenIsRefusedWithoutTouchingTheSpool) {
  test::TempDir t;
  auto root = t.path() / "ws";
  auto first = Workspace::open(WorkspacePaths{root});
  ASSERT_TRUE(first) << first.error().chain();
  std::ofstream(root / "spool" / "running.ndjson") << "{}";

  auto second = Workspace::open(WorkspacePaths{root});
  ASSERT_FALSE(second);
  ASSERT_NE(second.error().find<AlreadyServed>(), nullptr);
  EXPECT_EQ(second.error().find<AlreadyServed>()->folder, root);
  EXPECT_EQ(second.error().chain(), "another qel engine is already serving " + root.string());
  EXPECT_TRUE(fs::exists(root / "spool" / "running.ndjson"));

  first->reset();  // the lock goes with the workspace
  auto third = Workspace::open(WorkspacePaths{root});
  ASSERT_TRUE(third) << third.error().chain();
  EXPECT_FALSE(fs::exists(root / "spool" / "running.ndjson"));
}

TEST(Workspace, OpenFailures) {
  test::TempDir t;
  std::ofstream(t.path() / "file") << "x";
  struct Case {
    fs::path root;
    std::string starts;
  } cases[] = {
      {t.path() / "file" / "ws", "creating " + (t.path() / "file" / "ws").string() + ": "},
      {fs::path(""), "restricting : "},
  };
  for (const auto& c : cases) {
    auto ws = Workspace::open(WorkspacePaths{c.root});
    ASSERT_FALSE(ws) << c.root;
    EXPECT_THAT(ws.error().chain(), ::testing::StartsWith(c.starts)) << c.root;
  }
  // A spool path taken by a file cannot be made a folder again.
  auto root = t.path() / "ws2";
  fs::create_directories(root);
  auto ws = Workspace::open(WorkspacePaths{root});
  ASSERT_TRUE(ws);
}

// A lock file that is a pipe is refused at once: the open waited for a
// reader of the pipe for good and the engine never started, nor said why.
TEST(Workspace, ALockFileThatIsNoFileIsRefusedAtOnce) {
  test::TempDir t;
  const auto root = t.path() / "ws";
  fs::create_directories(root);
  const auto lock = WorkspacePaths{root}.lock_file();
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  auto opening = std::async(std::launch::async, [&] { return Workspace::open(WorkspacePaths{root}); });
  const bool ended = opening.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // An open still waiting on the pipe is let go by a reader.
  if (!ended) ::close(::open(lock.c_str(), O_RDONLY | O_NONBLOCK));
  auto ws = opening.get();
  ASSERT_TRUE(ended) << "the open waited on the pipe";
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().chain(), "opening " + lock.string() + ": it is not a regular file");
  // With a reader on the pipe the open goes through; the pipe is still no lock.
  const int reader = ::open(lock.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto read = Workspace::open(WorkspacePaths{root});
  ::close(reader);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().chain(), "opening " + lock.string() + ": it is not a regular file");
  EXPECT_FALSE(fs::exists(root / "control.sqlite"));
}

// A path the warehouse cannot be kept under is refused before anything is
// made. Under a "?" DuckDB opened the warehouse but wrote its log to
// "<before>.wal?<after>", outside the folder, and no change could be kept; a
// name that is not UTF-8 gave the warehouse's temporary folder another name
// and refused identity's work database.
TEST(Workspace, APathTheWarehouseCannotBeKeptUnderIsRefusedFirst) {
  test::TempDir t;
  struct Case {
    fs::path root;
    std::string message;
  } cases[] = {
      {t.path() / "c_q?x" / "ws",
       "The workspace folder's path " + (t.path() / "c_q?x" / "ws").string() +
           " holds a \"?\", under which the warehouse cannot be kept. Choose a folder whose path has none."},
      {t.path() / "Jos\xE9", "The workspace folder's path " + (t.path() / "Jos\xEF\xBF\xBD").string() +
                                 " is not UTF-8 text, which the warehouse needs. Choose a folder whose name is."},
  };
  for (const auto& c : cases) {
    auto ws = Workspace::open(WorkspacePaths{c.root});
    ASSERT_FALSE(ws) << c.root;
    EXPECT_EQ(ws.error().chain(), c.message);
  }
  EXPECT_TRUE(fs::is_empty(t.path())) << "nothing was made";
  // A relative path is read from the current folder, whose "?" counts too.
  fs::create_directories(t.path() / "d?x");
  const auto before = fs::current_path();
  fs::current_path(t.path() / "d?x");
  auto relative = Workspace::open(WorkspacePaths{"ws"});
  fs::current_path(before);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().chain(),
            "The workspace folder's path " + (t.path() / "d?x" / "ws").string() +
                " holds a \"?\", under which the warehouse cannot be kept. Choose a folder whose path has none.");
  EXPECT_TRUE(fs::is_empty(t.path() / "d?x")) << "nothing was made";
  // The warehouse library refuses such a path itself too.
  auto db = duck::Database::open(t.path() / "a?b.duckdb");
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().chain(), HasSubstr("holds a \"?\""));
}

// A folder given as "~/ws" (as a launch agent or an MCP client's settings
// pass it, with no shell to expand it) is the folder of that name in the
// current folder for every file: DuckDB, which reads a leading "~" as the
// home folder, kept the warehouse in $HOME/ws while the rest stayed in ./~/ws.
TEST(Workspace, ALeadingTildeNamesOneFolderForEveryFile) {
  test::TempDir t;
  fs::create_directories(t.path() / "here");
  fs::create_directories(t.path() / "home");
  fs::create_directories(t.path() / "home" / "ws");  // where DuckDB would have gone
  Env env;
  env.set("HOME", (t.path() / "home").c_str());
  const auto before = fs::current_path();
  fs::current_path(t.path() / "here");
  {
    auto ws = Workspace::open(WorkspacePaths{"~/ws"});
    ASSERT_TRUE(ws) << ws.error().chain();
    auto w = (*ws)->warehouse();
    ASSERT_TRUE(w->query("CREATE TABLE raw.kept AS SELECT 1 AS a"));
  }
  fs::current_path(before);
  const auto folder = t.path() / "here" / "~" / "ws";
  EXPECT_TRUE(fs::exists(folder / "control.sqlite"));
  EXPECT_TRUE(fs::exists(folder / "warehouse.duckdb"));
  EXPECT_TRUE(fs::is_directory(folder / "warehouse.tmp"));
  EXPECT_TRUE(fs::is_empty(t.path() / "home" / "ws"));
  auto db = duck::Database::open(folder / "warehouse.duckdb");
  ASSERT_TRUE(db) << db.error().chain();
  auto conn = duck::Connection::connect(*db);
  ASSERT_TRUE(conn);
  auto kept = conn->query("SELECT CAST(a AS VARCHAR) FROM raw.kept");
  ASSERT_TRUE(kept) << kept.error().chain();
  EXPECT_EQ(*kept->text(0, 0).value(), "1");
}

// A relative folder whose first name holds a ":" is that folder for every
// file: SQLite read "file:ws/control.sqlite" as a URI and kept the control
// database and the orchestrator store in ./ws, another workspace's folder,
// and DuckDB read the name before the ":" as a storage prefix and refused it.
TEST(Workspace, AFolderNamedWithAColonKeepsEveryFileInIt) {
  for (const char* given : {"file:ws", "sheets:ws", "file:ws/inner"}) {
    test::TempDir t;
    fs::create_directories(t.path() / "here" / "ws");  // where the databases would have gone
    const auto before = fs::current_path();
    fs::current_path(t.path() / "here");
    {
      auto ws = Workspace::open(WorkspacePaths{given});
      ASSERT_TRUE(ws) << given << ": " << ws.error().chain();
      auto w = (*ws)->warehouse();
      ASSERT_TRUE(w->query("CREATE TABLE raw.kept AS SELECT 1 AS a")) << given;
    }
    fs::current_path(before);
    const auto folder = t.path() / "here" / given;
    for (const char* name : {"control.sqlite", "brain.sqlite", "warehouse.duckdb", "engine.lock"}) {
      EXPECT_TRUE(fs::exists(folder / name)) << given << " " << name;
    }
    EXPECT_TRUE(fs::is_empty(t.path() / "here" / "ws")) << given;
  }
}

// A damaged store is named by its path, as the control database and the
// warehouse are: the refusal did not tell which of the folder's files to mend.
TEST(Workspace, ADamagedBrainIsNamedByItsPath) {
  test::TempDir t;
  auto root = t.path() / "ws";
  WorkspacePaths paths{root};
  ASSERT_TRUE(Workspace::open(paths));
  std::ofstream(paths.brain_db(), std::ios::trunc) << "not a database, written by hand";
  auto ws = Workspace::open(paths);
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error().chain(),
              ::testing::StartsWith("opening the embedded orchestrator brain " + paths.brain_db().string() + ": "));
  EXPECT_EQ(test::read_file(paths.brain_db()), "not a database, written by hand");
}

// A store damaged by hand or cut short is refused in SQLite's words for it:
// the refusal said SQLite could read it but not write the files beside it,
// sending the user to mend permissions that were never at fault.
TEST(Workspace, ADamagedBrainIsNotCalledOneThatCanOnlyBeRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* cause;
  } cases[] = {
      {"written by hand", [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "not a database"; },
       "file is not a database"},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 4); },
       "database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    WorkspacePaths paths{t.path() / "ws"};
    ASSERT_TRUE(Workspace::open(paths));
    c.damage(paths.brain_db());
    const auto before = test::read_file(paths.brain_db());
    auto ws = Workspace::open(paths);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().chain(),
              "opening the embedded orchestrator brain " + paths.brain_db().string() + ": " + c.cause);
    EXPECT_EQ(test::read_file(paths.brain_db()), before);
  }
}

// A store whose shared-memory file SQLite cannot write (a directory stands
// here for a file another user owns) opens for reading alone: the engine
// served it, and every event a sync published was lost with a warning. Such
// a store is refused, named by its path, and the next open serves again.
TEST(Workspace, AStoreThatCanOnlyBeReadIsRefused) {
  struct Case {
    const char* beside;
    const char* refusal;  // the beginning of the error, before the path
  } cases[] = {
      {"control.sqlite-shm", "opening "},
      {"brain.sqlite-shm", "opening the embedded orchestrator brain "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.beside);
    test::TempDir t;
    WorkspacePaths paths{t.path() / "ws"};
    ASSERT_TRUE(Workspace::open(paths));
    fs::create_directories(paths.root / c.beside / "kept");
    auto ws = Workspace::open(paths);
    ASSERT_FALSE(ws);
    const auto db = std::string_view(c.beside).starts_with("brain") ? paths.brain_db() : paths.control_db();
    EXPECT_THAT(ws.error().chain(), ::testing::StartsWith(c.refusal + db.string() + ": "));
    fs::remove_all(paths.root / c.beside);
    auto again = Workspace::open(paths);
    EXPECT_TRUE(again) << again.error().chain();
  }
}

// A process killed while it wrote an upload, or while the warehouse spilled,
// left the half-written copy and the spill files; nothing removed them,
// restart after restart. The next open does, and only those.
TEST(Workspace, AnOpenRemovesWhatAKilledProcessLeftHalfMade) {
  test::TempDir t;
  auto root = t.path() / "ws";
  WorkspacePaths paths{root};
  ASSERT_TRUE(Workspace::open(paths));
  const auto csv = paths.files() / "s1" / "csv";
  fs::create_directories(csv);
  fs::create_directories(paths.destinations() / "acme");
  fs::create_directories(paths.warehouse_tmp());
  fs::create_directories(root / "social" / "p1");
  struct Case {
    fs::path path;
    bool kept;
  } cases[] = {
      {csv / "data.csv.25115.995.tmp", false},
      {paths.destinations() / "acme" / "destination.yaml.7.0.tmp", false},
      {paths.warehouse_tmp() / "duckdb_temp_storage_S32K-0.tmp", false},
      {root / "social" / "p1" / "m1.4242.0.tmp", false},
      {csv / "data.csv", true},
      {root / "social" / "p1" / "m1", true},
      {csv / "notes.7.tmp", true},
      {csv / "data.csv.x.1.tmp", true},
      {paths.destinations() / "acme" / "destination.yaml", true},
  };
  for (const auto& c : cases) std::ofstream(c.path) << "x";
  ASSERT_TRUE(Workspace::open(paths));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;
}

TEST(Workspace, ReadersAreIndependentConnections) {
  test::TempDir t;
  auto ws = Workspace::open(WorkspacePaths{t.path() / "ws"});
  ASSERT_TRUE(ws);
  auto a = (*ws)->reader();
  auto b = (*ws)->reader();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->query("CREATE TABLE raw.t AS SELECT 1 AS x"));
  { auto gone = std::move(*a); }
  auto rows = b->query("SELECT count(*) FROM raw.t");
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(*rows->int64(0, 0).value(), 1);
}

TEST(Workspace, EveryReaderNormalisesPhonesAsIdentityMatchesThem) {
  test::TempDir t;
  auto ws = Workspace::open(WorkspacePaths{t.path() / "ws"});
  ASSERT_TRUE(ws);
  auto reader = (*ws)->reader();
  ASSERT_TRUE(reader);
  auto rows = reader->query("SELECT tarvo_phone_international('0044 7911 123456'), tarvo_phone_international('07911')");
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(rows->text(0, 0).value(), "+447911123456");
  EXPECT_EQ(rows->text(0, 1).value(), std::nullopt);
}

TEST(Workspace, InfoReplacesBytesThatAreNotUtf8) {
  struct Case {
    std::string raw;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // a cut-off three-byte sequence is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate is three
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(fs::path(c.raw)), c.text) << c.raw;
  // A folder whose name is not UTF-8 cannot hold a warehouse: the open
  // refuses it before anything is made.
}

TEST(Workspace, RoutesOrchestratorEventsWithAFreshContext) {
  test::TempDir t;
  auto ws = Workspace::open(WorkspacePaths{t.path() / "ws"});
  ASSERT_TRUE(ws);
  auto routed = (*ws)->route_brain_events(std::chrono::system_clock::now());
  ASSERT_TRUE(routed) << routed.error().chain();
  EXPECT_TRUE(routed->actions.empty());
}

}  // namespace
