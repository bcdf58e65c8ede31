#include <gtest/gtest.h>

#include "decode/json_writer.hpp"
#include "query/compile/compiled.hpp"

namespace tarvo_query {
namespace {

using compile::CompiledQuery;

TEST(CompiledQueryJson, LeavesOutAbsentLimitsAndKeepsEmptyLists) {
  const CompiledQuery bare{.sql = "SELECT 1 AS __constant_seed"};
  EXPECT_EQ(compile::write_json(bare), R"({"sql":"SELECT 1 AS __constant_seed","columns":[],"resolution":[]})");
}

// The tables read are for the read guard only and stay out of the answer.
TEST(CompiledQueryJson, WritesEveryMemberInOrder) {
  CompiledQuery compiled;
  compiled.result_row_limit = 1000;
  compiled.breakdown_value_limit = 25;
  compiled.sql = "WITH measure_0 AS (SELECT 1 AS value)\nSELECT\n  MAX(\"value\") AS measure_0\nFROM measure_0";
  compiled.columns.push_back({.key = "measure_0",
                              .label = "Spend",
                              .role = result::ColumnRole::Measure,
                              .data_type = result::ColumnDataType::Number,
                              .measure_id = "spend"});
  compiled.resolution.push_back({.measure_id = "spend",
                                 .kind = "ads",
                                 .semantic_name = "Spend",
                                 .reporting_timezone = "America/New_York",
                                 .bindings = {{.mapping_id = "m", .table_ref = "duckdb:gold.ad_data"}}});
  compiled.tables = {{"gold", "ad_data"}, {"models", "a\"b"}};
  EXPECT_EQ(compile::write_json(compiled),
            R"({"sql":"WITH measure_0 AS (SELECT 1 AS value)\nSELECT\n  MAX(\"value\") AS measure_0\nFROM measure_0",)"
            R"("resultRowLimit":1000,"breakdownValueLimit":25,)"
            R"("columns":[{"key":"measure_0","label":"Spend","role":"measure","dataType":"number",)"
            R"("measureId":"spend","chartable":true}],)"
            R"("resolution":[{"measureId":"spend","kind":"ads","semanticName":"Spend",)"
            R"("reportingTimezone":"America/New_York","bindings":[{"mappingId":"m","tableRef":"duckdb:gold.ad_data"}],)"
            R"("joins":[]}]})");
}

// An answer that carries the compiled query among members of its own.
TEST(CompiledQueryJson, MembersGoIntoTheCallersObject) {
  decode::JsonWriter w;
  w.begin_object().member("ok", true);
  compile::write_compiled_members(w, CompiledQuery{.result_row_limit = 0, .sql = "SELECT 1"});
  w.end_object();
  EXPECT_EQ(w.take(), R"({"ok":true,"sql":"SELECT 1","resultRowLimit":0,"columns":[],"resolution":[]})");
}

}  // namespace
}  // namespace tarvo_query
