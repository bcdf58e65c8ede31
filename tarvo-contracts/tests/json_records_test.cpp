// The reading of record texts: the decoding layer's JSON reader with the
// records' error form (contracts/json_error.hpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contracts/json_error.hpp"
#include "decode/decoder.hpp"

namespace {

// Decodes a text as T and converts a decoder error into the records' JsonError, so the tests can
// compare message and text() in that form. A decoded value is moved out of the result, not copied.
template <class T>
std::expected<T, tarvo_contracts::JsonError> read(std::string_view text) {
  auto r = decode::from_json<T>(text);
  if (!r) return std::unexpected(tarvo_contracts::json_error(r.error()));
  return std::move(*r);
}

// Malformed texts read as a plain JSON value, so no record's field rules take part and each error
// is one of syntax. The place is where the reader stood when it noticed: the byte 0xFF is the
// second character but is reported at column 3, and the unclosed "[[" at column 2, the end of the
// text.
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
      // Past the number, where a streaming reader finds it out of range.
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{}\n  x", "trailing characters at line 2 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[[", "EOF while parsing a list at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = read<nlohmann::ordered_json>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonReader, LimitsNesting) {
  // Balanced brackets, so that only the depth can be at fault; 100 levels must still be read.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = read<nlohmann::ordered_json>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_TRUE(read<nlohmann::ordered_json>(std::string(100, '[') + std::string(100, ']')));
}

// Key order, number forms and the largest u64 must survive a read and a dump. The escapes come out
// as the characters themselves, with the surrogate pair joined into one.
TEST(JsonReader, KeepsValuesAsWritten) {
  auto r =
      read<nlohmann::ordered_json>(R"({"z":1,"a":[true,null,-2,1.5,"\u00e9\ud83d\ude00"],"big":18446744073709551615})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dump(), R"({"z":1,"a":[true,null,-2,1.5,"é😀"],"big":18446744073709551615})");
}

TEST(JsonReader, ReadsNumbersBeyond64BitsAsFloats) {
  // Calls read_json directly instead of read<T>, because the kind of a node is visible only before
  // it is converted to a type.
  auto big = decode::read_json("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kind, decode::Kind::Float);
  // Underflow gives 0 and is accepted, unlike the overflow of 1e999.
  auto tiny = decode::read_json("0.0000001e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->number(), 0.0);
}

// Here parsing and conversion happen in one call, yet the messages must still tell a whole number
// out of range (invalid value) from the wrong kind of value (invalid type). Only the message is
// compared, without its place.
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
    auto v = read<std::uint32_t>(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.error) << c.text;
  }
  // The largest value that fits; 4294967296 in the table is the first that does not.
  EXPECT_EQ(read<std::uint32_t>("4294967295").value(), 4294967295u);
}

// A size of 9 in a result means the text gave none, since no case writes that number.
struct Pair {
  std::string name;
  std::uint64_t size = 9;
};

// Describes how Pair is read: name must be there, size may be missing and then keeps the member's
// initial value. The order of the calls gives the array positions. Tag<Pair> lets
// argument-dependent lookup search Pair's own namespace, so the function belongs beside the type.
// The shape is built once, on the first call, and the returned reference stays valid afterwards.
const decode::Struct<Pair>& decode_shape(decode::Tag<Pair>) {
  static const auto shape = decode::Struct<Pair>("Pair").required("name", &Pair::name).defaulted("size", &Pair::size);
  return shape;
}

// Keys are matched by name in any order and unknown ones are skipped with all they contain, while
// array elements are matched by position. In the short array ["a"], size is left at 9.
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
    auto p = read<Pair>(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().text();
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->size, c.size);
  }
}

// The column shows how far reading had come. A missing name is known only at the closing brace, a
// duplicate once its key is read, and a surplus element as soon as it is met, here the 2 at column
// 8. The string "a" is three characters long with its quotes, hence column 3.
TEST(JsonReader, RecordErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"size":3})", "missing field `name` at line 1 column 10"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      // A scalar is reported once read whole.
      {R"("a")", "invalid type: string \"a\", expected struct Pair at line 1 column 3"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto p = read<Pair>(c.text);
    ASSERT_FALSE(p) << c.text;
    // Compares the whole text(), so a change in the column alone fails the case.
    EXPECT_EQ(p.error().text(), c.error) << c.text;
  }
}

}  // namespace
