// The check that in-place SQL is one SELECT statement, over the ways a second
// statement or a write can hide in the text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/bigquery/select_only.hpp"

namespace {

namespace bq = tarvo_ingest::bigquery;

struct Case {
  std::string sql;
  std::string refusal;  // empty: the query is accepted
};

TEST(BigQuerySelectOnly, AcceptsOneReadingQueryAndRefusesEverythingElse) {
  const std::string several(bq::kQuerySeveral);
  const std::string not_select(bq::kQueryNotSelect);
  const std::string unclosed(bq::kQueryUnclosed);
  const std::string empty(bq::kQueryEmpty);
  const std::vector<Case> cases = {
      {"SELECT 1", ""},
      {"  select * from `proj.ds.orders` where id = 3;  -- done\n", ""},
      {"WITH t AS (SELECT 1 AS n) SELECT n FROM t", ""},
      {"((SELECT 1)) UNION ALL (SELECT 2)", ""},
      {"/* top */ SELECT 'a;b', \"c;d\", '''e;\nDROP TABLE x''', r'\\';' AS s", ""},
      {"SELECT `odd;name` FROM t # trailing ; comment", ""},
      {"SELECT 1; SELECT 2", several},
      {"SELECT 1; DROP TABLE ds.orders", several},
      {"SELECT 1 -- a comment\n; DELETE FROM ds.orders WHERE true", several},
      {"SELECT 1 /* ; */; INSERT INTO ds.t VALUES (1)", several},
      {"SELECT 'it''s'; TRUNCATE TABLE ds.t", several},
      {"SELECT 1 # note\n; UPDATE ds.t SET a = 1 WHERE true", several},
      {"DELETE FROM ds.orders WHERE true", not_select},
      {"INSERT INTO ds.t SELECT 1", not_select},
      {"MERGE ds.t USING ds.s ON false WHEN NOT MATCHED THEN INSERT ROW", not_select},
      {"CREATE TABLE ds.t AS SELECT 1", not_select},
      {"DROP TABLE ds.orders", not_select},
      {"ALTER TABLE ds.t ADD COLUMN c INT64", not_select},
      {"EXPORT DATA OPTIONS (uri = 'gs://b/*') AS SELECT 1", not_select},
      {"BEGIN SELECT 1; END", several},
      {"DECLARE x INT64", not_select},
      {"-- SELECT 1\nDROP TABLE ds.t", not_select},
      {"/* SELECT */ DROP TABLE ds.t", not_select},
      {"'SELECT' ", not_select},
      {"", empty},
      {" ; -- nothing\n", empty},
      {"SELECT 'open", unclosed},
      {"SELECT 1 /* never closed; DROP TABLE t", unclosed},
      {"SELECT `open", unclosed},
  };
  for (const auto& c : cases) {
    auto checked = bq::check_select(c.sql);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.sql << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.sql;
      EXPECT_EQ(checked.error(), c.refusal) << c.sql;
    }
  }
}

}  // namespace
