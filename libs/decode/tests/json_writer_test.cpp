/*
 * Checks the JSON writer's output byte for byte: number text, string escaping, the commas and
 * nesting of the chained calls, and whole nlohmann documents passed to write_json. Strings are
 * also compared with the nlohmann library's own dump over a large generated set, so the two must
 * agree on how broken UTF-8 is replaced.
 */
#include "decode/json_writer.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/number_text.hpp"

namespace {

// Plain digits give way to an exponent at the ends of the range: 1e15 is written out while 1e16 is
// not, and 1e-5 is written out while 1e-7 is not. A whole number keeps ".0", so that it still
// reads as a float.
TEST(JsonWriter, FloatsTakeTheShortestRoundTripText) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode::f64_text(c.v), c.text);
    // Reading the text back must give the same double; the sign of -0.0 is pinned by the text
    // above, since -0.0 equals 0.0.
    EXPECT_EQ(std::strtod(decode::f64_text(c.v).c_str(), nullptr), c.v) << c.text;
  }
  // The plain form writes the same values without an exponent.
  EXPECT_EQ(decode::f64_plain_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(decode::f64_plain_text(1e-7), "0.0000001");
  EXPECT_EQ(decode::f64_plain_text(2.5), "2.5");
  // A float needs its own shortest text: 0.1f widened to a double would read 0.10000000149011612.
  EXPECT_EQ(decode::f32_text(0.1f), "0.1");
  EXPECT_EQ(decode::f32_text(1e13f), "1e13");
}

// JSON has no text for NaN or the infinities, so each one keeps its place in the array as null.
TEST(JsonWriter, NonFiniteNumbersAreNull) {
  decode::JsonWriter w;
  w.begin_array()
      .value(std::numeric_limits<double>::quiet_NaN())
      .value(std::numeric_limits<double>::infinity())
      .value(-std::numeric_limits<double>::infinity())
      .value(2.0)
      .end_array();
  EXPECT_EQ(w.str(), "[null,null,null,2.0]");
}

// Slash, DEL and valid multi-byte characters pass through as they are; a byte that is not UTF-8
// becomes U+FFFD, the bytes EF BF BD.
TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"<script>&'", R"("<script>&'")"},
  };
  for (const auto& c : cases) {
    decode::JsonWriter w;
    w.value(c.in);
    EXPECT_EQ(w.str(), c.out);
  }
}

// The writer places the commas itself, also after nested and empty containers. An empty optional
// still writes its key, with null, and raw text is put in unchanged.
TEST(JsonWriter, KeysInWrittenOrderWithoutBlanks) {
  decode::JsonWriter w;
  w.begin_object()
      .member("zeta", 1)
      .member("alpha", "a")
      .member("none", std::optional<std::string>())
      .member("some", std::optional<std::int64_t>(-4))
      .member("u", std::uint64_t{18446744073709551615u})
      .key("list")
      .begin_array()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .value(true)
      .null()
      .end_array()
      .key("raw")
      .raw(R"({"k":1})")
      .end_object();
  EXPECT_EQ(
      w.str(),
      R"({"zeta":1,"alpha":"a","none":null,"some":-4,"u":18446744073709551615,"list":[{},[],true,null],"raw":{"k":1}})");
}

// ordered_json keeps the order of insertion, while the plain json type sorts its keys; the writer
// follows whichever order the document holds.
TEST(JsonWriter, HeldDocuments) {
  nlohmann::ordered_json o;
  o["b"] = 1.0;
  o["a"] = {{"y", nullptr}, {"x", std::numeric_limits<double>::quiet_NaN()}};
  o["c"] = nlohmann::ordered_json::array({1, -2, 0.5, "s"});
  EXPECT_EQ(decode::write_json(o), R"({"b":1.0,"a":{"y":null,"x":null},"c":[1,-2,0.5,"s"]})");
  nlohmann::json sorted = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(decode::write_json(sorted), R"({"a":2,"b":1})");
}

// A string's JSON text, bytes that are not UTF-8 included, as the JSON
// library writes it with U+FFFD for what is not UTF-8: every string of up
// to three bytes drawn from the bytes that start, continue, end or break
// UTF-8 sequences and those the writer escapes, and longer mixed texts.
TEST(JsonWriter, StringsAreWrittenAsTheLibraryWritesThemWithReplacement) {
  const unsigned char bytes[] = {0x00, 0x08, 0x1F, 0x20, '"',  '/',  '\\', 'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> texts = {
      "",
      "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80",
      "cut \xE2\x98 and \xF0\x9F\x98 end \xF0",
      "surrogate \xED\xA0\x80\xED\xBF\xBF overlong \xC0\xAF\xE0\x80\xAF past \xF4\x90\x80\x80",
      std::string(40, 'x') + "\xFF" + std::string(40, '\n') + "\xC3",
  };
  // With 26 bytes this makes 26 + 676 + 17576 = 18278 texts besides the five above.
  for (unsigned char a : bytes) {
    texts.emplace_back(1, static_cast<char>(a));
    for (unsigned char b : bytes) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
      for (unsigned char c : bytes) texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  for (const auto& t : texts) {
    // The leading "<" shows that the text is appended to what the string already holds.
    std::string out = "<";
    decode::append_json_string(out, t);
    // The failure message dumps with ASCII escapes, so that odd bytes stay readable.
    EXPECT_EQ(out,
              "<" + nlohmann::ordered_json(t).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << nlohmann::ordered_json(t).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace
