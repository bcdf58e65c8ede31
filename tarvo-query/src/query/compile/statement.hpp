// query/compile/statement.hpp: the statement a native compilation builds up:
// its CTEs in the order they are written, the running final SELECT, and the
// result columns in output order.
//
//   compile::Statement s{.ctes = strategy.ctes, .final_select = "SELECT …", .columns = columns};
//   s.text();   // "WITH a AS (…),\nb AS (…)\nSELECT …", or the SELECT alone
//
// Plain data.
#pragma once
#include <string>
#include <vector>

#include "query/result/result.hpp"

namespace tarvo_query::compile {

struct Statement {
  std::vector<std::string> ctes;  // "name AS (\n…\n)"
  std::string final_select;
  std::vector<result::QueryResultColumn> columns;

  std::string text() const;
};

}  // namespace tarvo_query::compile
