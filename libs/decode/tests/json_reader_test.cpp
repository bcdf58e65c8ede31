/*
 * Exercises the JSON reader from text to node tree: kinds and positions of values, classification
 * of numbers, exact wording of syntax errors, escapes, partial trees of broken texts and the
 * nesting bound. read_json yields either a root node or an error, read_json_document gives a root
 * that can be asked whether it is intact, and nests_deeper_than answers from the text alone. The
 * error table pins whole detail strings, so a change of wording, path or column in the reader
 * shows up here.
 */
#include "decode/json_reader.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace {

using decode::Kind;

TEST(JsonReader, ReadsValuesWithTheirPositions) {
  auto doc = decode::read_json("{\"a\": [1, -2, 3.5],\n \"b\": {\"c\": null, \"d\": \"x\\u00e9\"}, \"e\": true}");
  ASSERT_TRUE(doc) << doc.error().detail();
  ASSERT_EQ(doc->kind, Kind::Mapping);
  ASSERT_EQ(doc->entries().size(), 3u);
  const auto& a = doc->entries()[0].value;
  ASSERT_EQ(a.items().size(), 3u);
  EXPECT_EQ(a.items()[0].unsigned_value(), 1u);
  EXPECT_TRUE(a.items()[1].negative);
  EXPECT_EQ(a.items()[1].signed_value(), -2);
  EXPECT_EQ(a.items()[2].kind, Kind::Float);
  EXPECT_EQ(a.items()[2].number(), 3.5);
  EXPECT_EQ(a.items()[1].start, (decode::Mark{1, 10}));
  EXPECT_EQ(a.items()[1].end, (decode::Mark{1, 12}));
  const auto& b = doc->entries()[1];
  EXPECT_EQ(b.key, "b");
  EXPECT_EQ(b.key_start, (decode::Mark{2, 1}));
  EXPECT_EQ(b.value.entries()[1].value.text(), "x\xc3\xa9");
  EXPECT_EQ(b.value.end, (decode::Mark{2, 33}));
  EXPECT_TRUE(doc->entries()[2].value.boolean);
}

// Both members come back in the tree, so the reader itself reports no duplicate.
TEST(JsonReader, KeepsRepeatedKeysForTheDecoderToRefuse) {
  auto doc = decode::read_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->entries().size(), 2u);
}

// A number stays an Integer while it fits 64 bits, unsigned if positive and signed if negative;
// one step past either end becomes a Float. The negative flag belongs to Integers:
// -9223372036854775809 is a Float with the flag false.
TEST(JsonReader, NumbersFollowTheJsonReadersSplit) {
  struct Case {
    const char* text;
    Kind kind;
    bool negative;
  } cases[] = {
      {"18446744073709551615", Kind::Integer, false},
      {"18446744073709551616", Kind::Float, false},
      {"-9223372036854775808", Kind::Integer, true},
      {"-9223372036854775809", Kind::Float, false},
      {"-0", Kind::Float, false},
      {"1e2", Kind::Float, false},
      {"0.5", Kind::Float, false},
  };
  for (const auto& c : cases) {
    auto n = decode::read_json(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->kind, c.kind) << c.text;
    EXPECT_EQ(n->negative, c.negative) << c.text;
  }
  // -0.0 compares equal to 0.0, so the sign has to be read from the sign bit.
  EXPECT_TRUE(std::signbit(decode::read_json("-0")->number()));
}

// A detail is the path to the failing value, if there is one, then the message and the place.
// Columns here count from 1, unlike those of a Mark: in {"a" 1} the digit is the sixth byte, hence
// column 6. At the end of input the column is the number of bytes on the line, as 8 for {"a":nul.
// A break between the members of a nested object has no key yet, so its path ends in "?".
TEST(JsonReader, SyntaxErrorsReadLikeSerdeJson) {
  struct Case {
    std::string text;
    const char* detail;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "a: expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":tru}", "a: expected ident at line 1 column 9"},
      {"{\"a\":nul", "a: EOF while parsing a value at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":[1,", "a: EOF while parsing a value at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[1,\n 2,\n x]", "[2]: expected value at line 3 column 2"},
      {"{\"a\":{\"b\":[true, {\"c\" 5}]}}", "a.b[1].c: expected `:` at line 1 column 23"},
      {"{\"a\":{\"b\":1 \"c\":2}}", "a.?: expected `,` or `}` at line 1 column 13"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = decode::read_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().detail(), c.detail) << c.text;
    EXPECT_EQ(r.error().category, decode::Category::Syntax) << c.text;
  }
}

TEST(JsonReader, DecodesEscapes) {
  auto n = decode::read_json(R"("\"\\\/\b\f\n\r\t\u0041\ud83d\ude00")");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text(), "\"\\/\b\f\n\r\tA\xF0\x9F\x98\x80");
}

// Brackets, commas and escaped quotes inside strings must not be taken for structure, in keys as
// well as in values.
TEST(JsonReader, BracketsInsideStringsAndBrokenTextsKeepTheirMembers) {
  auto n = decode::read_json(R"(["[\"]{", {"a]": "}\\", "b": [[], [1, {}]]}, "x,y"])");
  ASSERT_TRUE(n) << n.error().detail();
  ASSERT_EQ(n->items().size(), 3u);
  EXPECT_EQ(n->items()[0].text(), "[\"]{");
  const auto& map = n->items()[1];
  ASSERT_EQ(map.entries().size(), 2u);
  EXPECT_EQ(map.entries()[0].key, "a]");
  EXPECT_EQ(map.entries()[0].value.text(), "}\\");
  ASSERT_EQ(map.entries()[1].value.items().size(), 2u);
  EXPECT_TRUE(map.entries()[1].value.items()[0].items().empty());
  EXPECT_EQ(map.entries()[1].value.items()[1].items().size(), 2u);
  EXPECT_EQ(n->items()[2].text(), "x,y");
  // A break keeps every member read before it, then the break itself.
  struct Case {
    const char* text;
    std::size_t members;
  } broken[] = {{"[1,2,3 x]", 4}, {"[1,2,", 3}, {"[1,2,]", 3}, {R"({"a":1 "b":2})", 2}, {R"({"a":1,"b")", 2}};
  // For [1,2,3 x] the count is 4: three numbers and the break. For [1,2, it is 3, as the missing
  // value is the break.
  for (const auto& c : broken) {
    auto doc = decode::read_json_document(c.text);
    ASSERT_FALSE(doc.root.intact()) << c.text;
    std::size_t members = doc.root.kind == Kind::Sequence ? doc.root.items().size() : doc.root.entries().size();
    EXPECT_EQ(members, c.members) << c.text;
  }
}

// The limit is inclusive: {"a":[{"b":1}]} nests three deep, so it is not deeper than 3 but is
// deeper than 2.
TEST(JsonReader, TellsHowDeepATextNestsWithoutReadingIt) {
  struct Case {
    std::string text;
    int limit;
    bool deeper;
  };
  const std::string deep(1'000'000, '[');
  // Texts with a NUL byte are built with an explicit length, since a string made from a bare
  // literal would end at that byte.
  const Case cases[] = {
      {R"({"a":[{"b":1}]})", 3, false},
      {R"({"a":[{"b":1}]})", 2, true},
      {R"([[], [], {"a": []}])", 3, false},
      {R"(["[[[[", "{{{{"])", 1, false},          // brackets in strings
      {R"(["\"[[[[", {"k\\": [1]}])", 3, false},  // an escaped quote keeps the string open
      {R"(["\"[[[[", {"k\\": [1]}])", 2, true},
      {"[[[", 3, false},  // broken texts are only measured
      {deep, 128, true},
      {"", 0, false},
      // The JSON library stops at a NUL byte outside a string: nothing past
      // it is built. One inside a string does not end the text.
      {std::string("7\0", 2) + deep, 128, false},
      {std::string("[\"\0\"", 4) + deep, 128, true},
  };
  for (const auto& c : cases) {
    // The message shows 40 bytes at most, because some texts are a million brackets long.
    EXPECT_EQ(decode::nests_deeper_than(c.text, c.limit), c.deeper) << c.text.substr(0, 40) << " " << c.limit;
  }
}

// The 127th level is the last accepted one; the 128th bracket is refused, and the position names
// it by its count, column 128.
TEST(JsonReader, BoundsNesting) {
  std::string ok(127, '[');
  ok += std::string(127, ']');
  EXPECT_TRUE(decode::read_json(ok));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  auto r = decode::read_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().position, (decode::Mark{1, 128}));
  // Far deeper than the stack could take: refused at the limit, not crashed.
  std::string hostile(1'000'000, '[');
  EXPECT_FALSE(decode::read_json(hostile));
}

}  // namespace
