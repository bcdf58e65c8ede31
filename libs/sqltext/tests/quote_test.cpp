#include "sqltext/quote.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duck/duck.hpp"

namespace {

duck::Connection memory_connection() {
  auto db = duck::Database::open("");
  EXPECT_TRUE(db) << db.error().chain();
  auto c = duck::Connection::connect(*db);
  EXPECT_TRUE(c) << c.error().chain();
  return std::move(*c);
}

std::string one_text(duck::Connection& c, const std::string& sql) {
  auto r = c.query(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().chain();
  if (!r) return {};
  auto v = r->text(0, 0);
  EXPECT_TRUE(v && *v) << sql;
  return v && *v ? **v : std::string();
}

// Texts that would end a literal, an identifier or a path if written as they
// stand, or that a reader could take for an escape.
const char* const hostile[] = {
    "plain",
    "O'Brien",
    "plan'); DROP TABLE gold.events; --",
    "say \"hi\"",
    "back\\slash",
    "ends with \\",
    "\\\"",
    "''",
    "$.a[0]",
    "a.b",
    "Grüße, 東京",
    "line\nbreak",
    "%_",
    "",
};

TEST(SqlText, LiteralsAndIdentifiersReadBackAsTheTextTheyQuote) {
  auto c = memory_connection();
  for (const char* text : hostile) {
    EXPECT_EQ(one_text(c, "SELECT " + sqltext::literal(text)), text) << text;
    if (*text == '\0') continue;  // an empty identifier is not a name
    auto made = c.query("CREATE OR REPLACE TABLE " + sqltext::qualified("main", text) + " (" +
                        sqltext::identifier(text) + " VARCHAR)");
    ASSERT_TRUE(made) << text << ": " << made.error().chain();
    EXPECT_EQ(one_text(c, "SELECT column_name FROM duckdb_columns() WHERE table_name = " + sqltext::literal(text)),
              text);
  }
  // The dropped-table text stays a table name: nothing else was run.
  EXPECT_EQ(one_text(c, "SELECT count(*)::VARCHAR FROM duckdb_tables()"), std::to_string(std::size(hostile) - 1));
}

TEST(SqlText, JsonMemberPathsReadExactlyTheirKey) {
  auto c = memory_connection();
  for (const char* key : hostile) {
    if (*key == '\0') continue;  // DuckDB's paths cannot name an empty key
    // The object holds the key with a neighbour that a cut or unescaped path would read instead.
    std::string object = "json_object(" + sqltext::literal(key) + ", 'hit', 'ends with ', 'miss', 'back', 'miss')";
    std::string sql =
        "SELECT json_extract_string(" + object + ", " + sqltext::literal(sqltext::json_member_path(key)) + ")";
    EXPECT_EQ(one_text(c, sql), "hit") << key << " via " << sqltext::json_member_path(key);
  }
}

TEST(SqlText, JsonKeyPathsReadExactlyTheirKeyTheWildcardToo) {
  auto c = memory_connection();
  std::vector<std::string> keys{"*", "**", "a*", "*.b", "[*]"};
  for (const char* key : hostile) {
    if (*key != '\0') keys.emplace_back(key);
  }
  for (const auto& key : keys) {
    // Read as a wildcard, the key would give every member's value: a list, not one text.
    std::string object = "json_object(" + sqltext::literal(key) + ", 'hit', 'other', 'miss', 'more', 'miss')";
    std::string sql =
        "SELECT json_extract_string(" + object + ", " + sqltext::literal(sqltext::json_key_path(key)) + ")";
    EXPECT_EQ(one_text(c, sql), "hit") << key << " via " << sqltext::json_key_path(key);
  }
}

TEST(SqlText, NulBytesAreFoundAndRefused) {
  using namespace std::string_literals;
  EXPECT_FALSE(sqltext::has_nul("abc"));
  EXPECT_TRUE(sqltext::has_nul("a\0b"s));
  EXPECT_TRUE(sqltext::has_nul("\0"s));
  auto refused = sqltext::checked_literal("a\0b"s, "The filter value");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The filter value holds a NUL byte, which SQL text cannot carry.");
  EXPECT_EQ(sqltext::checked_literal("it's", "x").value(), "'it''s'");
}

TEST(SqlText, WrittenForms) {
  EXPECT_EQ(sqltext::literal("a'b"), "'a''b'");
  EXPECT_EQ(sqltext::identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(sqltext::qualified("s", "t"), "\"s\".\"t\"");
  EXPECT_EQ(sqltext::json_member_path(R"(a"b\)"), R"($."a\"b\\")");
}

}  // namespace
