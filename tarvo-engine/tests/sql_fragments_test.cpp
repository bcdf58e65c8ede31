// The SQL fragments that Studio's page reader and the funnel query of the
// query_data tool build from outside input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/mcp/query_data.hpp"
#include "engine/studio/columns.hpp"

namespace {

using tarvo_engine::mcp::query_data::funnel_step_select;
using tarvo_engine::studio::is_nested_type;
using tarvo_engine::studio::ResultColumn;
using tarvo_engine::studio::text_column_expr;
using Texts = std::vector<std::string>;

TEST(SqlFragments, ColumnsAreCastByPositionAndNestedOnesAsJsonWhenAsked) {
  const std::vector<ResultColumn> columns{{"id", "INTEGER"}, {"tags", "INTEGER[]"}, {"s", "STRUCT(a INTEGER)"}};
  EXPECT_EQ(text_column_expr(columns, true),
            (Texts{"CAST(#1 AS VARCHAR)", "CAST(to_json(#2) AS VARCHAR)", "CAST(to_json(#3) AS VARCHAR)"}));
  EXPECT_EQ(text_column_expr(columns, false),
            (Texts{"CAST(#1 AS VARCHAR)", "CAST(#2 AS VARCHAR)", "CAST(#3 AS VARCHAR)"}));
  EXPECT_EQ(text_column_expr({}, true), Texts{});
  std::vector<ResultColumn> ten(10, {"x\" FROM t; --", "VARCHAR"});
  EXPECT_EQ(text_column_expr(ten, true).back(), "CAST(#10 AS VARCHAR)") << "the name is never written";

  struct Case {
    const char* type;
    bool nested;
  };
  for (const auto& c : std::vector<Case>{{" map(varchar, integer)", true},
                                         {"INTEGER[3]", true},
                                         {"union(a INTEGER)", true},
                                         {"LIST", true},
                                         {"VARCHAR", false},
                                         {"TIMESTAMP WITH TIME ZONE", false}}) {
    EXPECT_EQ(is_nested_type(c.type), c.nested) << c.type;
  }
}

TEST(SqlFragments, FunnelStepsAreNumberedFromOneAndReadTablesFromZero) {
  EXPECT_EQ(funnel_step_select({"signup", "add to cart"}),
            (Texts{"SELECT 1 AS step_index, 'signup' AS step_name, COUNT(*) AS users FROM step_0",
                   "SELECT 2 AS step_index, 'add to cart' AS step_name, COUNT(*) AS users FROM step_1"}));
  EXPECT_EQ(funnel_step_select({"buyer's checkout", ""}),
            (Texts{"SELECT 1 AS step_index, 'buyer''s checkout' AS step_name, COUNT(*) AS users FROM step_0",
                   "SELECT 2 AS step_index, '' AS step_name, COUNT(*) AS users FROM step_1"}));
}

TEST(SqlFragments, AHostileStepNameStaysATextValue) {
  auto db = duck::Database::open(":memory:");
  ASSERT_TRUE(db);
  auto conn = duck::Connection::connect(*db);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->query("CREATE TABLE step_0 AS SELECT 1 AS u UNION ALL SELECT 2"));
  const std::string name = "x' AS step_name, 0 AS users FROM step_0; DROP TABLE step_0; --\\\"";
  auto select = funnel_step_select({name}).front();
  auto result = conn->query(select);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result->text(0, 1), name);
  EXPECT_EQ(*result->int64(0, 2), 2);
  EXPECT_TRUE(conn->query("SELECT * FROM step_0")) << "the table is still there";
}

}  // namespace
