/*
 * Runs table_output against a live DuckDB connection and pins down its layered result: an error, a
 * success holding nothing, or a success holding a row count paired with a storage size. Each test
 * builds its own tables through the fixture, then calls table_output with a schema and table name.
 * Several cases use names full of quotes and SQL, to show that a name is matched as data and does
 * not run as a statement.
 */
#include "engine/events/table_output.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "support/warehouse_fixture.hpp"

using tarvo_engine::events::table_output;

namespace {

class TableOutput : public test::WarehouseFixture {
 protected:
  std::int64_t block_size() {
    auto r = conn_->query("SELECT max(block_size) FROM pragma_database_size()");
    return r->int64(0, 0).value().value();
  }
};

}  // namespace

TEST_F(TableOutput, CountsRowsAndStorageBlocks) {
  // Hashes compress poorly, so 200000 of them need real blocks; the checkpoint writes them out
  // before storage is measured.
  run("CREATE SCHEMA models; CREATE TABLE models.orders AS SELECT i, md5(i::VARCHAR) AS s FROM range(200000) t(i);"
      "CHECKPOINT");
  auto out = table_output(conn(), "models", "orders");
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->first, 200000);
  EXPECT_GT((*out)->second, 0);
  // The size counts whole blocks, so it must divide evenly by the block size.
  EXPECT_EQ((*out)->second % block_size(), 0);
}

TEST_F(TableOutput, AnEmptyTableHasNoRowsAndNoBlocks) {
  run("CREATE SCHEMA models; CREATE TABLE models.empty (x INT); CHECKPOINT");
  auto out = table_output(conn(), "models", "empty");
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_TRUE(out->has_value());
  // The first dereference opens the result, the second the optional inside it.
  EXPECT_EQ(**out, (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(TableOutput, AnswersNothingForTablesThatDoNotExistExactly) {
  run("CREATE SCHEMA tarvo; CREATE TABLE tarvo.ads AS SELECT 1 AS x");
  struct Case {
    const char* schema;
    const char* table;
  } cases[] = {
      {"tarvo", "canonical_events"},
      {"identity", "customer_list"},  // no such schema
      {"tarvo", "ADS"},
      {"Tarvo", "ads"},  // letter case differs
      {"tarvo", "ads'); DROP TABLE tarvo.ads; --"},
  };
  for (auto& c : cases) {
    auto out = table_output(conn(), c.schema, c.table);
    // A table that isn't found is a successful call with an empty answer, not an error.
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_FALSE(out->has_value()) << c.schema << "." << c.table;
  }
  // Still finding one row shows that the DROP TABLE inside the last name did not run.
  auto still = table_output(conn(), "tarvo", "ads");
  ASSERT_TRUE(still) << still.error().chain();
  EXPECT_EQ((*still)->first, 1);
}

TEST_F(TableOutput, NamesNeverChangeTheStatements) {
  run("CREATE SCHEMA \"it's\"; CREATE TABLE \"it's\".\"a.b'); DROP TABLE keep; --\" AS SELECT * FROM range(5);"
      "CREATE TABLE keep AS SELECT 1 AS x");
  auto out = table_output(conn(), "it's", "a.b'); DROP TABLE keep; --");
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->first, 5);
  // This query succeeds only if keep survived the DROP TABLE embedded in the other table's name.
  auto keep = conn().query("SELECT count(*) FROM keep");
  ASSERT_TRUE(keep) << keep.error().chain();
}

TEST_F(TableOutput, RefusesToMeasureNamesWithADoubleQuote) {
  // DuckDB's storage information would read q"x as qx and measure that table.
  run("CREATE SCHEMA models; CREATE TABLE models.\"q\"\"x\" AS SELECT 1 AS x;"
      "CREATE TABLE models.qx AS SELECT * FROM range(100000); CHECKPOINT");
  auto out = table_output(conn(), "models", "q\"x");
  // The table exists, so an empty answer would be misleading; the refusal has to be an error.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "cannot measure the storage of \"models\".\"q\"\"x\": DuckDB's storage information does not take names "
            "with a double quote");
}

TEST_F(TableOutput, StorageInformationHasNoQuotingForADoubleQuote) {
  // Why names with a double quote are refused: the storage information reads
  // its qualified name with no escape for a double quote, so the doubled
  // form of q"x names qx, and no spelling names q"x. Should a DuckDB release
  // read the doubled form back, this fails and the names can be measured.
  run("CREATE SCHEMA models; CREATE TABLE models.\"q\"\"x\" AS SELECT 1 AS only_column;"
      "CREATE TABLE models.qx AS SELECT 1 AS first_column, 2 AS second_column; CHECKPOINT");
  for (const char* spelling : {R"('"models"."q""x"')", R"('models."q""x"')"}) {
    // The column names reveal which table was read: only_column would mean q"x, the other two mean
    // qx. DISTINCT removes repeats across segments, and the ordering keeps the joined text stable.
    auto r = conn().query(fmt::format(
        "SELECT string_agg(DISTINCT column_name, ',' ORDER BY column_name) FROM pragma_storage_info({})", spelling));
    ASSERT_TRUE(r) << spelling << ": " << r.error().chain();
    EXPECT_EQ(r->text(0, 0).value().value_or(""), "first_column,second_column") << spelling;
  }
}

TEST_F(TableOutput, FailsOnAClosedConnection) {
  // Moving the connection into a local leaves the fixture's own object without one, which is the
  // state table_output must report.
  auto closed = std::move(conn());
  auto out = table_output(conn(), "models", "orders");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the DuckDB connection is closed");
}
