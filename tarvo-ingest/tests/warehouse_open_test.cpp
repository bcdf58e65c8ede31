#include "ingest/duckdb/warehouse_open.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/schema_statement.hpp"
#include "ingest/schema/quote.hpp"
#include "sqltext/quote.hpp"
#include "support/temp_dir.hpp"

namespace tid = tarvo_ingest::duckdb;

namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

std::string setting(duck::Connection& conn, const char* name) {
  auto r = conn.query(std::string("SELECT current_setting('") + name + "')::VARCHAR");
  EXPECT_TRUE(r) << r.error().chain();
  return r->text(0, 0).value().value_or("<null>");
}

}  // namespace

TEST(Quote, DoublesInnerQuotes) {
  struct Case {
    const char* name;
    const char* quoted;
  } cases[] = {
      {"events", "\"events\""}, {"a\"b", "\"a\"\"b\""},       {"", "\"\""},
      {"\"", "\"\"\"\""},       {"it's a.b", "\"it's a.b\""}, {"select", "\"select\""},
  };
  for (auto& c : cases) EXPECT_EQ(tarvo_ingest::schema::quote(c.name), c.quoted) << c.name;
}

TEST(Qualified, QuotesEachPart) {
  struct Case {
    const char* schema;
    const char* name;
    const char* qualified;
  } cases[] = {
      {"raw", "stripe_abc_charges", "\"raw\".\"stripe_abc_charges\""},
      {"a\"b", "c.d", "\"a\"\"b\".\"c.d\""},
      {"", "", "\"\".\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(tid::qualified(c.schema, c.name), c.qualified) << c.schema << "." << c.name;
}

TEST(RawTableName, JoinsConnectorShortIdAndStream) {
  struct Case {
    const char* connector;
    const char* source_id;
    const char* stream;
    const char* name;
  } cases[] = {
      {"stripe", "550e8400-e29b-41d4-a716-446655440000", "charges", "stripe_550e8400e29b_charges"},
      {"stripe", "550e8400-e29b-41d4-a716-446655440000", "", "stripe_550e8400e29b_"},  // the source's prefix
      {"shop", "ab-cd", "orders", "shop_abcd_orders"},
      {"shop", "", "orders", "shop__orders"},
      {"shop", "------------abc", "o", "shop_abc_o"},
      {"shop", "ééééééééééééé", "o", "shop_éééééééééééé_o"},  // characters, not bytes
  };
  for (auto& c : cases) EXPECT_EQ(tid::raw_table_name(c.connector, c.source_id, c.stream), c.name) << c.source_id;
}

TEST(Limits, FollowTheMachine) {
  struct Case {
    std::optional<std::uint64_t> memory;
    std::optional<unsigned> parallelism;
    std::uint64_t memory_bytes;
    unsigned threads;
  } cases[] = {
      {16 * kGiB, 8, 4 * kGiB, 4},            // a quarter of memory; threads capped
      {3 * kGiB, 2, 768 * kMiB, 2},           //
      {1 * kGiB, 1, 512 * kMiB, 1},           // the floor
      {2 * kGiB + 4, 4, 512 * kMiB + 1, 4},   // exactly a quarter, above the floor
      {std::nullopt, 3, 2 * kGiB, 3},         // memory unknown
      {8 * kGiB, std::nullopt, 2 * kGiB, 4},  // parallelism unknown
  };
  for (auto& c : cases) {
    auto l = tid::Limits::for_machine("/tmp/w.tmp", c.memory, c.parallelism);
    EXPECT_EQ(l.temp_dir, std::filesystem::path("/tmp/w.tmp"));
    EXPECT_EQ(l.memory_bytes, c.memory_bytes) << c.memory.value_or(0);
    EXPECT_EQ(l.threads, c.threads) << c.parallelism.value_or(0);
  }
  auto here = tid::Limits::for_this_machine("w.tmp");
  EXPECT_EQ(here.temp_dir, std::filesystem::path("w.tmp"));
  EXPECT_GE(here.memory_bytes, 512 * kMiB);
  EXPECT_GE(here.threads, 1u);
  EXPECT_LE(here.threads, 4u);
}

TEST(Open, CreatesTheTempFolderAndSealsTheDatabase) {
  test::TempDir dir;
  const auto tmp = dir.path() / "nested" / "warehouse.tmp";
  tid::Limits limits{.temp_dir = tmp, .memory_bytes = 600 * kMiB + 123, .threads = 3};
  auto conn = tid::open(dir.path() / "warehouse.duckdb", limits);
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_TRUE(std::filesystem::is_directory(tmp));
  EXPECT_EQ(setting(*conn, "max_memory"), "600.0 MiB");  // whole MiB
  EXPECT_EQ(setting(*conn, "threads"), "3");
  EXPECT_EQ(setting(*conn, "temp_directory"), tmp.string());
  EXPECT_EQ(setting(*conn, "enable_external_access"), "false");
  EXPECT_EQ(setting(*conn, "autoload_known_extensions"), "false");
  EXPECT_EQ(setting(*conn, "autoinstall_known_extensions"), "false");
  EXPECT_EQ(setting(*conn, "allow_community_extensions"), "false");
}

TEST(Open, UsesAtLeastOneThread) {
  test::TempDir dir;
  auto conn =
      tid::open(dir.path() / "w.duckdb", {.temp_dir = dir.path() / "t", .memory_bytes = 512 * kMiB, .threads = 0});
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(setting(*conn, "threads"), "1");
}

TEST(Open, KeepsItsOwnFilesButRefusesOthers) {
  test::TempDir dir;
  const auto outside = dir.path() / "outside.csv";
  std::ofstream(outside) << "a,b\n1,2\n";
  const auto db_path = dir.path() / "warehouse.duckdb";
  const auto tmp = dir.path() / "warehouse.tmp";
  {
    // A small memory limit makes DuckDB spill into its temporary folder.
    auto conn = tid::open(db_path, {.temp_dir = tmp, .memory_bytes = 40 * kMiB, .threads = 2});
    ASSERT_TRUE(conn) << conn.error().chain();
    for (const std::string& sql :
         {"SELECT * FROM read_csv(" + sqltext::literal(outside.string()) + ")",
          "COPY (SELECT 1) TO " + sqltext::literal((dir.path() / "out.csv").string()),
          "ATTACH " + sqltext::literal((dir.path() / "other.duckdb").string()) + " AS other"}) {
      auto r = conn->query(sql);
      ASSERT_FALSE(r) << sql;
      EXPECT_EQ(r.error().message().rfind("Permission Error:", 0), 0u) << r.error().message();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.csv"));

    ASSERT_TRUE(conn->query("CREATE TABLE kept AS SELECT 7 AS x"));
    auto spill = conn->query(
        "CREATE TEMP TABLE big AS SELECT md5(i::VARCHAR) AS a, md5((i + 1)::VARCHAR) AS b FROM range(1500000) t(i)");
    ASSERT_TRUE(spill) << spill.error().chain();
    auto spilled = conn->prepare("SELECT count(*) FROM duckdb_temporary_files() WHERE starts_with(path, ?)");
    ASSERT_TRUE(spilled);
    auto n = spilled->bind_text(1, tmp.string()).execute();
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_GT(n->int64(0, 0).value().value_or(0), 0);
  }
  auto again = tid::open(db_path, {.temp_dir = tmp, .memory_bytes = 512 * kMiB, .threads = 1});
  ASSERT_TRUE(again) << again.error().chain();
  auto r = again->query("SELECT x FROM kept");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->int64(0, 0).value(), 7);
}

TEST(Open, NamesWhatFailed) {
  test::TempDir dir;
  const auto blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  auto temp_fails = tid::open(dir.path() / "w.duckdb", {.temp_dir = blocker / "tmp", .memory_bytes = 512 * kMiB});
  ASSERT_FALSE(temp_fails);
  EXPECT_EQ(temp_fails.error().message(), "creating " + (blocker / "tmp").string());
  EXPECT_EQ(temp_fails.error().causes().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "w.duckdb"));

  std::filesystem::create_directories(dir.path() / "a_folder");
  auto open_fails = tid::open(dir.path() / "a_folder", {.temp_dir = dir.path() / "t", .memory_bytes = 512 * kMiB});
  ASSERT_FALSE(open_fails);
  EXPECT_EQ(open_fails.error().message(), "opening " + (dir.path() / "a_folder").string());
  EXPECT_EQ(open_fails.error().causes().size(), 1u);
}

TEST(OpenInMemory, GivesPrivateSealedDatabases) {
  auto a = tid::open_in_memory();
  auto b = tid::open_in_memory();
  ASSERT_TRUE(a) << a.error().chain();
  ASSERT_TRUE(b) << b.error().chain();
  EXPECT_EQ(setting(*a, "max_memory"), "256.0 MiB");
  EXPECT_EQ(setting(*a, "threads"), "2");
  EXPECT_EQ(setting(*a, "enable_external_access"), "false");
  EXPECT_EQ(setting(*a, "autoload_known_extensions"), "false");
  EXPECT_EQ(setting(*a, "autoinstall_known_extensions"), "false");
  ASSERT_TRUE(a->query("CREATE TABLE only_here AS SELECT 1 AS x"));
  auto other = b->query("SELECT * FROM only_here");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("only_here"), std::string::npos) << other.error().message();
}

// Each in-memory database spills into a folder of its own in the system's
// temporary folder, never the working folder's ".tmp" that every in-memory
// database of every process started there would share; the folder goes
// with the database.
TEST(OpenInMemory, SpillsIntoAFolderOfItsOwnThatGoesWithIt) {
  std::filesystem::path spilled;
  {
    auto a = tid::open_in_memory();
    auto b = tid::open_in_memory();
    ASSERT_TRUE(a) << a.error().chain();
    ASSERT_TRUE(b) << b.error().chain();
    const std::filesystem::path folder_a = setting(*a, "temp_directory"), folder_b = setting(*b, "temp_directory");
    EXPECT_NE(folder_a, folder_b);
    EXPECT_EQ(folder_a.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(folder_a.filename().string().starts_with("tarvo-scratch-")) << folder_a;
    // More than the memory limit, sorted: DuckDB has to spill.
    ASSERT_TRUE(a->query("SET memory_limit = '48MiB'"));
    auto made = a->query(
        "SELECT max(t) FROM (SELECT i, md5(i::VARCHAR) || md5((i + 1)::VARCHAR) AS t FROM range(2000000) r(i) "
        "ORDER BY t OFFSET 1)");
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_TRUE(std::filesystem::exists(folder_a)) << folder_a;
    spilled = folder_a;
  }
  EXPECT_FALSE(std::filesystem::exists(spilled)) << spilled;
}

// Outside SQL on a warehouse connection can neither read a file nor fetch
// an extension, on the file warehouse and the in-memory one alike, and on a
// clone of either.
TEST(OpenInMemory, RefusesFilesAndExtensionsOnEveryConnection) {
  test::TempDir dir;
  const auto records = dir.path() / "records.json";
  std::ofstream(records) << "{\"a\": 1}\n";
  auto file = tid::open(dir.path() / "w.duckdb", {.temp_dir = dir.path() / "t", .memory_bytes = 512 * kMiB});
  auto memory = tid::open_in_memory();
  ASSERT_TRUE(file) << file.error().chain();
  ASSERT_TRUE(memory) << memory.error().chain();
  auto file_clone = file->clone();
  auto memory_clone = memory->clone();
  ASSERT_TRUE(file_clone && memory_clone);
  for (duck::Connection* conn : {&*file, &*memory, &*file_clone, &*memory_clone}) {
    for (const std::string& sql : {"SELECT * FROM read_json(" + sqltext::literal(records.string()) + ")",
                                   std::string("INSTALL httpfs"), std::string("LOAD httpfs")}) {
      auto r = conn->query(sql);
      ASSERT_FALSE(r) << sql;
      EXPECT_EQ(r.error().message().rfind("Permission Error:", 0), 0u) << sql << ": " << r.error().message();
    }
  }
}

// The time-zone case runs once in the test's own zone and once more in a
// child process under TZ=America/New_York: DuckDB reads the zone once per
// process, so the second zone needs a process of its own.
TEST(WarehouseTimeZone, LoadsAnOffsetTimeAsTheSameInstantInAnyZone) {
  test::TempDir dir;
  auto file = tid::open(dir.path() / "w.duckdb", {.temp_dir = dir.path() / "t", .memory_bytes = 512 * kMiB});
  auto memory = tid::open_in_memory();
  ASSERT_TRUE(file) << file.error().chain();
  ASSERT_TRUE(memory) << memory.error().chain();
  auto clone = file->clone();
  ASSERT_TRUE(clone);
  for (duck::Connection* conn : {&*file, &*memory, &*clone}) {
    EXPECT_EQ(setting(*conn, "TimeZone"), "UTC");
    auto r = conn->query(
        "SELECT CAST(TRY_CAST(TRY_CAST('2023-11-14T22:13:20Z' AS TIMESTAMPTZ) AS TIMESTAMP) AS VARCHAR), "
        "CAST(TRY_CAST(TRY_CAST('2023-11-14T22:13:20+02:00' AS TIMESTAMPTZ) AS TIMESTAMP) AS VARCHAR)");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->text(0, 0).value(), "2023-11-14 22:13:20");
    EXPECT_EQ(r->text(0, 1).value(), "2023-11-14 20:13:20");
  }
  if (std::getenv("TARVO_TZ_CHILD")) return;
  // The shell's own /proc/self/exe would be the shell: name this process's
  // executable by its id. That name reaches the very file this process runs
  // even once a build has replaced or removed it on disk, where the path
  // the link reads would then name a new file or none (" (deleted)").
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  // Handed over in the environment, so any folder name reaches the shell as one word.
  ::setenv("TARVO_TZ_SELF", self.c_str(), 1);
  const std::string run =
      "TZ=America/New_York TARVO_TZ_CHILD=1 \"$TARVO_TZ_SELF\" "
      "--gtest_filter=WarehouseTimeZone.LoadsAnOffsetTimeAsTheSameInstantInAnyZone";
  EXPECT_EQ(std::system(run.c_str()), 0) << run;
}

TEST(Place, NamesRawAndArchiveTables) {
  using tarvo_ingest::duckdb::Place;
  struct Case {
    Place place;
    const char* table;
    const char* raw;
    const char* archive;
  } cases[] = {
      {Place{}, "shopify_3f2a9c1b4d5e_orders", R"("raw"."shopify_3f2a9c1b4d5e_orders")",
       R"("archive"."shopify_3f2a9c1b4d5e_orders")"},
      {Place{}, R"(we"ird)", R"("raw"."we""ird")", R"("archive"."we""ird")"},
      {Place{.named = Place::Named{"lake", "src"}}, "t", R"("lake"."src"."t")", R"("lake"."archive"."t")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.place.raw(c.table), c.raw);
    EXPECT_EQ(c.place.archive(c.table), c.archive);
  }
}
