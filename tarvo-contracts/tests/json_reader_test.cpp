/*
 * Exercises the JSON reader in its three stages: parse() turns text into a tree of nodes, the
 * value readers and to_json() convert a node, and RecordReader maps a node onto named fields. An
 * error from any stage carries a message and a place, and text() joins the two. Most tests run a
 * table of inputs with the exact error or value expected, so the wording and the columns are fixed
 * here as well.
 */
#include "contracts/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jr = tarvo_contracts::json_reader;

TEST(JsonReader, RefusesMalformedTextWithItsPlace) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nope", "expected ident at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{}\n  x", "trailing characters at line 2 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = jr::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonReader, LimitsNesting) {
  // The brackets balance, so depth is the only reason to refuse this text. The limit is pinned
  // only to lie between 100, which must pass, and 200, which must not.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = jr::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_TRUE(jr::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonReader, KeepsValuesAsWritten) {
  // Holds a repeated key, a null and a negative number inside an array, an escaped surrogate pair
  // that must become one character, and the largest u64.
  auto r = jr::parse(R"({"z":1,"a":[true,null,-2,1.5,"\u00e9\ud83d\ude00"],"big":18446744073709551615,"z":2})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->members.size(), 4u);  // the repeated key is kept for record readers
  // In a plain JSON value a key can occur only once: "z" keeps its first position but takes its
  // last value, 2.
  auto value = jr::to_json(*r);
  EXPECT_EQ(value.dump(), R"({"z":2,"a":[true,null,-2,1.5,"é😀"],"big":18446744073709551615})");
}

TEST(JsonReader, ReadsNumbersBeyond64BitsAsFloats) {
  // One more than the largest u64. It is still a valid number, so it becomes a float instead of an
  // error.
  auto r = jr::parse("18446744073709551616");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, jr::Node::Kind::Float);
  // Too small for a double, which gives 0. Only numbers that are too large, such as 1e999, are
  // refused.
  auto tiny = jr::parse("0.0000001e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->float_value, 0.0);
}

// The texts are all valid JSON, so parse() succeeds and the refusal comes from read_u32. A whole
// number outside the range is an invalid value; anything else, 1.5 included, is an invalid type.
TEST(JsonReader, ValueReadersNameWhatTheyExpected) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"\"7\"", "invalid type: string \"7\", expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    auto node = jr::parse(c.text);
    ASSERT_TRUE(node) << c.text;
    auto v = jr::read_u32(*node);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.error) << c.text;
  }
  auto max = jr::parse("4294967295");
  EXPECT_EQ(jr::read_u32(*max).value(), 4294967295u);
}

namespace {
// The default of 9 is neither 0 nor a size used in the tables, so a result of 9 shows that the
// field was left untouched.
struct Pair {
  std::string name;
  std::uint64_t size = 9;
};

// Returns nothing on success and the error otherwise. The field readers write straight into out
// through their captured reference when finish() runs them on the node. The order of the field()
// calls also sets the positions in the array form: name first, size second.
std::optional<jr::JsonError> read_pair(std::string_view text, Pair& out) {
  auto node = jr::parse(text);
  if (!node) return node.error();
  using P = jr::RecordReader::Presence;
  jr::RecordReader reader("Pair");
  reader
      .field("name", P::Required,
             [&](const jr::Node& n) -> std::optional<jr::JsonError> {
               auto v = jr::read_string(n);
               if (!v) return v.error();
               out.name = *v;
               return std::nullopt;
             })
      .field("size", P::Defaulted, [&](const jr::Node& n) -> std::optional<jr::JsonError> {
        auto v = jr::read_u64(n);
        if (!v) return v.error();
        out.size = *v;
        return std::nullopt;
      });
  return reader.finish(*node);
}
}  // namespace

// An array may stop early when the fields left over have defaults, so ["a"] reads like an object
// without size.
TEST(JsonReader, RecordsComeAsObjectsOrArrays) {
  struct Case {
    const char* text;
    const char* name;
    std::uint64_t size;
  } cases[] = {
      {R"({"size":3,"name":"a"})", "a", 3},
      {R"({"name":"a","other":{"deep":[1]}})", "a", 9},
      {R"(["a",3])", "a", 3},
      {R"(["a"])", "a", 9},
  };
  for (const auto& c : cases) {
    Pair p;
    auto err = read_pair(c.text, p);
    ASSERT_FALSE(err) << c.text << ": " << err->text();
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.size, c.size);
  }
}

// The place tells when each fault is noticed: a missing field at the closing brace (column 10), a
// duplicate at the end of the second key (column 18), and a surplus array element where it starts
// (column 8).
TEST(JsonReader, RecordErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"size":3})", "missing field `name` at line 1 column 10"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"("a")", "invalid type: string \"a\", expected struct Pair at line 1 column 1"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    Pair p;
    auto err = read_pair(c.text, p);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->text(), c.error) << c.text;
  }
}
