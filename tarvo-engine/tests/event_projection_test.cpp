// Tests of the mapped event projection's reading of a properties column.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canonical/config.hpp"
#include "duck/duck.hpp"
#include "engine/projections/projections.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::projections {
namespace {

using tarvo_canonical::events::config::Producer;

// The properties column is read as a JSON object or else as an empty one,
// and the email and phone identifiers fall back to its top-level scalar
// fields. The expected values are those of a projection that checks the text
// with json_valid and json_type before it casts it.
TEST(EventProjection, APropertiesColumnIsAnObjectOrAnEmptyOneWhateverItsText) {
  const std::vector<std::string> texts = {"NULL",
                                          "''",
                                          "' '",
                                          "'{}'",
                                          "'[]'",
                                          "'[1,2]'",
                                          "'1'",
                                          "'1.5e3'",
                                          "'\"s\"'",
                                          "'null'",
                                          "'true'",
                                          "'{\"email\": \"a@b\", \"phone\": 5}'",
                                          "'  {\"email\" : \"\", \"x\": [1, {\"y\": 2}] }  '",
                                          "'{\"a\": 1,}'",
                                          "'{\"a\": NaN}'",
                                          "'{\"a\": Infinity}'",
                                          "'{\"a\": 1} x'",
                                          "'{\"a\": 1}{}'",
                                          "'{a: 1}'",
                                          "'{\"a\": 1 /* c */}'",
                                          "'{\"a\": 1, \"a\": 2}'",
                                          "'{\"email\": null, \"phone\": {\"p\": 1}}'",
                                          "'{\"email\": \"\\u00e9\\ud83d\\ude00\"}'",
                                          "'{\"n\": 123456789012345678901234567890}'",
                                          "'{\"n\": -0.0}'",
                                          "'{'",
                                          "'}'",
                                          "'\"unterminated'",
                                          "'[1,]'",
                                          "'{\"a\": .5}'",
                                          "'{\"a\": 01}'",
                                          "'{\"a\": tru}'",
                                          "'{\"email\": \"x\", \"properties\": {\"email\": \"y\"}}'",
                                          "chr(10) || '{\"phone\":\"+1\"}' || chr(10)",
                                          "'{\"a\": ' || chr(0) || '}'",
                                          "'\xEF\xBB\xBF{}'",
                                          "'{\"em\\u0061il\": \"escaped\", \"\\u0070hone\": \"7\"}'",
                                          "'{\"k\": \"email phone\"}'",
                                          "'{\"x\": {\"email\": \"nested\"}}'",
                                          "'/* c */ {\"email\": \"after a comment\"}'",
                                          "' [{\"email\": \"in an array\"}]'",
                                          "'{\"EMAIL\": \"upper\", \"phone \": \"spaced\"}'"};
  auto db = duck::Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  auto conn = duck::Connection::connect(*db);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(services().install_temp(*conn));
  ASSERT_TRUE(
      conn->query("CREATE TABLE rows (n INTEGER, insert_id VARCHAR, event_name VARCHAR, \"timestamp\" TIMESTAMP, "
                  "user_id VARCHAR, properties VARCHAR, typed JSON)"));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = texts[i];
    auto typed = fmt::format("CASE WHEN json_valid({0}) THEN CAST({0} AS JSON) END", text);
    ASSERT_TRUE(conn->query(fmt::format("INSERT INTO rows VALUES ({}, 'k{}', 'e', TIMESTAMP '2025-01-01', 'u', {}, {})",
                                        i, i, text, typed)));
  }
  auto expected = [](std::string_view column) {
    auto text = fmt::format("CAST(rows.{} AS VARCHAR)", column);
    auto object = fmt::format(
        "CASE WHEN json_valid({0}) AND json_type({0}) = 'OBJECT' THEN CAST({0} AS JSON) ELSE '{{}}'::JSON END", text);
    // A member that is an object or an array is no identifier.
    auto member = [&](std::string_view name) {
      return fmt::format(
          "coalesce(NULLIF(CASE WHEN json_type({0}, '$.\"{1}\"') IN ('OBJECT', 'ARRAY') THEN NULL ELSE "
          "json_extract_string({0}, '$.\"{1}\"') END, ''), '-')",
          object, name);
    };
    return fmt::format("SELECT string_agg(concat_ws(' | ', CAST({} AS VARCHAR), {}, {}), chr(10) ORDER BY n) FROM rows",
                       object, member("email"), member("phone"));
  };
  // Both a text column and one of DuckDB's JSON type.
  for (std::string column : {"properties", "typed"}) {
    Producer p;
    p.kind = "mapped";
    p.label = "orders";
    p.source_id = "src";
    p.model_id = "m";
    p.rules.key_column = "insert_id";
    p.fields = {{"event_name", "event_name"},
                {"timestamp", "timestamp"},
                {"user_id", "user_id"},
                {"properties", column},
                {"insert_id", "insert_id"}};
    auto select = services().mapped_select_sql(p, "(SELECT * EXCLUDE (n), n AS row_n FROM rows)");
    ASSERT_TRUE(select) << select.error().message();
    auto got = conn->query(fmt::format(
        "SELECT string_agg(concat_ws(' | ', CAST(properties AS VARCHAR), coalesce(identifiers.email, '-'), "
        "coalesce(identifiers.phone, '-')), chr(10) ORDER BY CAST(substr(event_key, 9) AS INTEGER)) FROM ({}) AS e",
        *select));
    ASSERT_TRUE(got) << got.error().message();
    auto want = conn->query(expected(column));
    ASSERT_TRUE(want) << want.error().message();
    auto got_text = got->text(0, 0);
    auto want_text = want->text(0, 0);
    ASSERT_TRUE(got_text && want_text);
    EXPECT_EQ(*got_text, *want_text) << column;
    EXPECT_NE(want_text->value_or("").find("{\"email\": \"a@b\", \"phone\": 5} | a@b | 5"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvo_engine::projections
