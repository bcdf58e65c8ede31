/*
 * Checks the helpers that build SQL text from names, strings and JSON property names, first
 * against the exact text they should give and then, for division and JSON paths, by running that
 * text in a test warehouse. The helpers return either SQL or an error, so a name that cannot be
 * written is refused before any statement is built.
 */
#include "query/sql/sql_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/warehouse.hpp"

namespace tarvo_query::sql {
namespace {

using namespace std::string_literals;

TEST(SqlText, Identifiers) {
  // A valid name starts with an ASCII letter or underscore and goes on with letters, digits or
  // underscores. Length is not limited, and a keyword such as select passes because quote_ident
  // puts the name in quotes.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", false},          {"_", true},
      {"_123", true},       {"utm_source2", true},
      {"Event_Time", true}, {"2nd", false},
      {"a-b", false},       {"a b", false},
      {"a.b", false},       {"caf\xc3\xa9", false},
      {"$x", false},        {std::string(5000, 'a'), true},
      {"a\"b", false},      {"select", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_identifier(c.text), c.valid) << c.text;
  EXPECT_EQ(*quote_ident("event_time", "time column"), "\"event_time\"");
  EXPECT_EQ(quote_ident("event time", "time column").error().message(),
            "Invalid time column identifier: \"event time\"");
  EXPECT_EQ(*quote_table("gold", "events"), "\"gold\".\"events\"");
  EXPECT_EQ(quote_table("gold", "my events").error().message(), "Invalid table identifier: \"my events\"");
  EXPECT_EQ(quote_table("go-ld", "events").error().message(), "Invalid schema identifier: \"go-ld\"");
  // Both names are bad here, and the schema is the one reported because it is checked first.
  EXPECT_EQ(quote_table("go-ld", "my events").error().message(), "Invalid schema identifier: \"go-ld\"");
}

TEST(SqlText, LiteralsAndNul) {
  EXPECT_EQ(*sql_string(""), "''");
  EXPECT_EQ(*sql_string("it's 'ok'"), "'it''s ''ok'''");
  // Only single quotes are changed, by doubling. Backslash, percent and newline stay as they are.
  EXPECT_EQ(*sql_string("a\\b%\n"), "'a\\b%\n'");
  // The s suffix keeps the full three characters; a plain literal would be cut at the NUL and
  // arrive as "a".
  auto nul = sql_string("a\0b"s);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), error::QueryError::Kind::InvalidQuery);
  EXPECT_EQ(nul.error().message(), "A query text holds a NUL byte, which SQL text cannot carry.");
  EXPECT_FALSE(json_extract_string_sql("p", "a\0b"s));
  EXPECT_EQ(machine_key("spend", 3), "spend_3");
}

TEST(SqlText, SafeDivideNeverDividesByZero) {
  EXPECT_EQ(safe_divide("n", "d"),
            "CASE WHEN (d) IS NULL OR (d) = 0 THEN NULL ELSE CAST((n) AS DOUBLE) / CAST((d) AS DOUBLE) END");
  auto conn = test::warehouse();
  // nullopt means the SQL result was NULL.
  EXPECT_EQ(test::scalar(conn, safe_divide("1", "0")), std::nullopt);
  EXPECT_EQ(test::scalar(conn, safe_divide("1", "NULL")), std::nullopt);
  EXPECT_EQ(test::scalar(conn, safe_divide("1", "4")), "0.25");
}

TEST(SqlText, JsonPaths) {
  EXPECT_EQ(*json_extract_string_sql("p", "plan"), "json_extract_string(p, '$.plan')");
  // A name that is not a plain identifier is put in double quotes inside the path, with its quotes
  // and backslashes escaped by a backslash. Single quotes are doubled after that, because the path
  // sits in an SQL string.
  EXPECT_EQ(*json_extract_string_sql("p", R"(a"b\c)"), R"(json_extract_string(p, '$."a\"b\\c"'))");
  EXPECT_EQ(*json_extract_string_sql("p", "it's"), R"(json_extract_string(p, '$."it''s"'))");
  EXPECT_EQ(*json_extract_string_sql("p", "*"), "json_extract_string(p, '/*')");
  EXPECT_EQ(json_extract_string_sql("p", "").error().message(), "A JSON property name cannot be empty.");
}

// Hostile property names are read as the member they name, and nothing else runs.
TEST(SqlText, HostileKeysReadTheirOwnMember) {
  auto conn = test::warehouse();
  ASSERT_TRUE(conn.query("CREATE SCHEMA gold"));
  ASSERT_TRUE(conn.query("CREATE TABLE gold.events(properties VARCHAR)"));
  const std::string drop = "plan'); DROP TABLE gold.events; --";
  // The members "a" and "plan" are decoys: a key cut off at its quote would read "wrong" from one
  // of them. Doubled braces are fmt's way of writing a single brace.
  auto document = fmt::format(R"({{"{}": "pro", "a\"b\\c": "seven", "a": "wrong", "plan": "wrong", "*": "star"}})",
                              "plan'); DROP TABLE gold.events; --");
  ASSERT_TRUE(conn.query("INSERT INTO gold.events VALUES (" + *sql_string(document) + ")"));
  // A key named * is that one key, not the warehouse's wildcard over every member.
  for (auto [key, value] : {std::pair{drop, "pro"}, std::pair{R"(a"b\c)"s, "seven"}, std::pair{"*"s, "star"}}) {
    auto expr = json_extract_string_sql("properties", key);
    ASSERT_TRUE(expr);
    auto rows = conn.query("SELECT " + *expr + " FROM gold.events");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows->text(0, 0), value) << key;
  }
  // The table still exists with its one row, so no text from a key ran as a statement.
  EXPECT_EQ(test::scalar(conn, "(SELECT COUNT(*) FROM gold.events)"), "1");
}

}  // namespace
}  // namespace tarvo_query::sql
