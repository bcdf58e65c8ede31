// What a user reads for a failed warehouse step, and the sink's frame: its
// schemas, raw table names and load time.
#include "ingest/duckdb/warehouse_error.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "errs/error.hpp"
#include "ingest/duckdb/duckdb_sink.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/schema_sources.hpp"

namespace tid = tarvo_ingest::duckdb;
using tarvo_ingest::error::ErrorKind;

namespace {

constexpr const char* kNoTotal =
    R"(Binder Error: Table "shopify_3f2a9c1b4d5e_orders" does not have a column with name "total")";

}  // namespace

TEST(WarehouseError, MapsMemoryMissingColumnsAndTheRest) {
  struct Case {
    std::vector<const char*> chain;  // outermost first
    const char* message;
    std::optional<const char*> detail;
  } cases[] = {
      {{"writing into shopify_3f2a9c1b4d5e_orders", kNoTotal},
       "Could not write into shopify_3f2a9c1b4d5e_orders: the table has no column \u201ctotal\u201d.",
       "writing into shopify_3f2a9c1b4d5e_orders: Binder Error: Table \"shopify_3f2a9c1b4d5e_orders\" does not have a "
       "column with name \"total\""},
      {{"checking the values for shopify_3f2a9c1b4d5e_orders", kNoTotal},
       "checking the values for shopify_3f2a9c1b4d5e_orders: Binder Error: Table \"shopify_3f2a9c1b4d5e_orders\" does "
       "not have a column with name \"total\"",
       std::nullopt},
      // No closing quote: no column to name.
      {{"writing into t", "does not have a column with name \"tot"},
       "writing into t: does not have a column with name \"tot",
       std::nullopt},
      {{"writing into t", "Out of Memory Error: could not allocate block of size 256.0 KiB"},
       "qel did not have enough memory for this. Try again in a moment.",
       "writing into t: Out of Memory Error: could not allocate block of size 256.0 KiB"},
      {{"Out of Memory Error: failed to pin"},
       "qel did not have enough memory for this. Try again in a moment.",
       "Out of Memory Error: failed to pin"},
      {{"adding column x to t", "out of memory error: not this case"},
       "adding column x to t: out of memory error: not this case",
       std::nullopt},
  };
  for (const auto& c : cases) {
    errs::Error e(c.chain.back());
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e = std::move(e).context(*it);
    const auto mapped = tid::warehouse_error(e);
    EXPECT_EQ(mapped.kind, ErrorKind::Internal);
    EXPECT_EQ(mapped.message, c.message);
    EXPECT_EQ(mapped.detail, c.detail ? std::optional<std::string>(*c.detail) : std::nullopt) << c.message;
    EXPECT_EQ(mapped.status, std::nullopt);
  }
  EXPECT_TRUE(tid::is_out_of_memory("x: Out of Memory Error: y"));
  EXPECT_FALSE(tid::is_out_of_memory("OUT OF MEMORY ERROR"));
}

TEST(WarehouseError, AFullDiskOrAStoppedWarehouseReadsAsTheEngineSentence) {
  constexpr const char* kFull = "The disk is full. Free up space on this computer and try again.";
  constexpr const char* kStopped =
      "The warehouse stopped after a write to the disk failed. Restart qel to use it again.";
  // A database of its own: the warehouse's refuses files outside it.
  auto db = duck::Database::open("");
  ASSERT_TRUE(db) << db.error().chain();
  auto conn = duck::Connection::connect(*db);
  ASSERT_TRUE(conn) << conn.error().chain();
  auto full = conn->query("COPY (SELECT i FROM range(100000) t(i)) TO '/dev/full' (FORMAT csv)");
  ASSERT_FALSE(full);
  struct Case {
    errs::Error error;
    const char* message;
  } cases[] = {
      {errs::Error(full.error()).context("writing into shop_orders"), kFull},
      {errs::Error::with(duck::DuckFault{duck::ErrorKind::DiskFull},
                         "TransactionContext Error: Failed to commit: Could not write file \"w.duckdb.wal\": No space "
                         "left on device"),
       kFull},
      {errs::Error::with(duck::DuckFault{duck::ErrorKind::Invalidated},
                         "FATAL Error: Failed: database has been invalidated because of a previous fatal error. "
                         "Original error: \"Could not write file \"w.duckdb\": No space left on device\"")
           .context("staging shop_orders"),
       kStopped},
  };
  for (const auto& c : cases) {
    const auto mapped = tid::warehouse_error(c.error);
    EXPECT_EQ(mapped.kind, ErrorKind::Internal);
    EXPECT_EQ(mapped.message, c.message) << c.error.chain();
    EXPECT_EQ(mapped.detail, std::optional<std::string>(c.error.chain()));
  }
  // The words alone are a value or a name, not a full disk.
  const auto quoted = tid::warehouse_error(
      errs::Error("writing into t")
          .caused_by(errs::Error("Conversion Error: Could not convert string 'No space left on device' to INT32")));
  EXPECT_EQ(quoted.message,
            "writing into t: Conversion Error: Could not convert string 'No space left on device' to INT32");
}

namespace {

tid::DuckDbSink memory_sink(std::string connector = "shopify",
                            std::string source = "3f2a9c1b-4d5e-4f60-8a7b-0c1d2e3f4a5b") {
  auto conn = tid::open_in_memory();
  EXPECT_TRUE(conn) << conn.error().chain();
  return tid::DuckDbSink(std::move(*conn), std::move(connector), std::move(source));
}

}  // namespace

TEST(DuckDbSinkFrame, LoadsInlineSchemasBeforeOthers) {
  auto sink = memory_sink().with_inline_schemas({
      {"orders", R"([{"name": "id", "type": "INTEGER"}])"},
      {"broken", "not json"},
      {"recordless", R"([{"name": "r", "type": "RECORD"}])"},
      {"trailing", R"([{"name": "id", "type": "INTEGER"}] x)"},
      {"spaced", "[{\"name\": \"id\", \"type\": \"INTEGER\"}] \n\t "},
  });
  auto orders = sink.load_schema("orders");
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_EQ(orders->columns.size(), 1u);
  EXPECT_EQ(orders->columns[0].name, "id");

  auto broken = sink.load_schema("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Config);
  const std::string reader = tarvo_ingest::schema::read_table_schema("not json").error().causes().at(0);
  EXPECT_EQ(broken.error().message, "invalid inline schema broken: reading a schema file: " + reader);

  auto recordless = sink.load_schema("recordless");
  ASSERT_FALSE(recordless);
  EXPECT_EQ(recordless.error().kind, ErrorKind::Config);
  EXPECT_EQ(recordless.error().message, "invalid inline schema recordless: column r: a RECORD needs fields");

  auto trailing = sink.load_schema("trailing");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, ErrorKind::Config);
  EXPECT_TRUE(trailing.error().message.starts_with("invalid inline schema trailing: reading a schema file: "))
      << trailing.error().message;
  EXPECT_TRUE(sink.load_schema("spaced"));

  // Names compare exactly; a name the sink lacks goes to the schema lookup.
  auto other = sink.load_schema("Orders");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::Internal);
  EXPECT_EQ(other.error().message, "no embedded schema Orders");
  tarvo_ingest::schema::ScopedInlineSchemas elsewhere(
      tarvo_ingest::schema::SchemaTexts{{"Orders", R"([{"name": "x", "type": "STRING"}])"}});
  auto found = sink.load_schema("Orders");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->columns.at(0).name, "x");
}

TEST(DuckDbSinkFrame, NamesTablesAndKeepsOneLoadTime) {
  auto sink = memory_sink();
  EXPECT_EQ(sink.table("orders"), "shopify_3f2a9c1b4d5e_orders");
  EXPECT_EQ(sink.table(""), "shopify_3f2a9c1b4d5e_");
  EXPECT_EQ(sink.place().raw(sink.table("orders")), R"("raw"."shopify_3f2a9c1b4d5e_orders")");
  EXPECT_TRUE(std::regex_match(sink.load_time(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << sink.load_time();
  const std::string first = sink.load_time();
  EXPECT_EQ(sink.load_time(), first);

  using std::chrono::microseconds;
  const std::chrono::sys_days day{std::chrono::year{2025} / 1 / 31};
  const auto moment = day + std::chrono::hours(9) + std::chrono::minutes(15) + std::chrono::seconds(2) +
                      microseconds(123456) + std::chrono::nanoseconds(999);
  EXPECT_EQ(tid::load_time_text(moment), "2025-01-31T09:15:02.123456Z");
  EXPECT_NE(tid::load_time_text(moment), tid::load_time_text(moment + microseconds(1)));

  // The connection is shared and usable under its lock.
  auto conn = sink.connection()->lock();
  auto r = conn->query("SELECT current_setting('TimeZone')");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->text(0, 0).value(), "UTC");
}
