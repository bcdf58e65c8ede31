// The MCP server's JSON writer and cell reader against the JSON library's
// own dump and parse: the same bytes, the same values of the same sorts;
// and the engine client's reading of answer bodies against the cleaned copy
// and library parse it replaces.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/json_text.hpp"
#include "text/utf8.hpp"

namespace {

using Json = nlohmann::ordered_json;
using decode::append_json_text;
using decode::json_text;
using tarvo_engine::mcp::answer_value;
using tarvo_engine::mcp::read_json_text;

std::string library_dump(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Equal with every number of the same sort (unsigned, signed, float) and
// every object's keys in the same order.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_discarded()) return true;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto x = a.begin();
    for (auto y = b.begin(); y != b.end(); ++x, ++y) {
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return library_dump(a, -1) == library_dump(b, -1);
  return a == b;
}

TEST(McpJsonText, WritesWhatTheLibraryWrites) {
  const std::vector<Json> values = {
      Json(),
      Json(true),
      Json(false),
      Json(0),
      Json(-7),
      Json(std::int64_t{-9223372036854775807 - 1}),
      Json(std::uint64_t{18446744073709551615ULL}),
      Json(1.5),
      Json(1e21),
      Json(0.1),
      Json(-0.0),
      Json(3.0),
      Json(1e-7),
      Json(5e-324),
      Json(std::numeric_limits<double>::infinity()),
      Json(std::nan("")),
      Json(""),
      Json("plain text longer than one word of eight bytes"),
      Json("tab\tquote\" back\\ slash/ \b\f\n\r \x01\x1f\x7f"),
      Json("caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80"),
      Json("not UTF-8: \xFF, cut \xE2\x98, surrogate \xED\xA0\x80, overlong \xC0\xAF, past \xF4\x90\x80\x80 end"),
      Json::array(),
      Json::object(),
      Json::parse(R"([1, [], {}, [[]], {"a": {}}, null])"),
      Json::parse(R"({"b": 1, "a": [true, {"c": "d", "e": [1.25, -2]}], "": ""})"),
      Json{{"k\xFFy", "v"}, {"quote\"key", Json::array({1, "two"})}},
  };
  for (const auto& v : values) {
    for (int indent : {-1, 0, 2, 4}) {
      EXPECT_EQ(json_text(v, indent), library_dump(v, indent)) << library_dump(v, -1) << " at " << indent;
    }
  }
  std::string line = "prefix ";
  append_json_text(line, values.back(), -1);
  EXPECT_EQ(line, "prefix " + library_dump(values.back(), -1));
}

// Each text is read as the library reads it, with or without the fast road.
TEST(McpJsonText, ReadsWhatTheLibraryReads) {
  const std::vector<std::string> texts = {
      R"({"sku": "s1", "qty": 3})",
      R"(  [1, -1, 0, -0, 1.0, -0.0, 2.50e3, 1E-2, 1e+2, 18446744073709551615, -9223372036854775808]  )",
      R"([18446744073709551616, -9223372036854775809, 1e400, 1e-400, 5e-324])",
      R"({"x": 1, "x": {"y": 2}, "z": [], "x": [3]})",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9", "\ud83d\ude00", "\ud800", "\udc00", "caf)"
      "\xC3\xA9"
      R"("])",
      "\xEF\xBB\xBF{\"bom\": true}",
      "[\"\xFF\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"tab\there\"]",
      "[\"del\x7F\"]",
      "true",
      "false",
      "null",
      "\"text\"",
      "42",
      std::string(100, '[') + std::string(100, ']'),
      "",
      " ",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\": 1,}",
      "[01]",
      "[1.]",
      "[.5]",
      "[-]",
      "[+1]",
      "[1e]",
      "tru",
      "truex",
      "[1] [2]",
      "{\"a\": 1} x",
      "'single'",
      "[\"unterminated",
      "[\"bad \\x escape\"]",
      "NaN",
      "[Infinity]",
  };
  for (const auto& text : texts) {
    Json mine = read_json_text(text);
    Json theirs = Json::parse(text, nullptr, false);
    EXPECT_TRUE(same(mine, theirs)) << text << ": " << library_dump(mine, -1) << " vs " << library_dump(theirs, -1);
  }
  EXPECT_TRUE(read_json_text(R"({"qty": 3})")["qty"].is_number_unsigned());
  EXPECT_TRUE(read_json_text("[-0]")[0].is_number_integer());
  EXPECT_TRUE(read_json_text("[1,]").is_discarded());
  // Deeper than a message may nest: left unread rather than handed to the
  // library, whose copies and writes recurse.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(read_json_text(nested(128)).is_discarded());
  EXPECT_TRUE(read_json_text(nested(129)).is_discarded());
  EXPECT_TRUE(read_json_text(nested(1'000'000)).is_discarded());
}

// The byte of the body whose cleaned copy first reaches the cleaned text's
// byte `at`: the fault's place in what the engine sent.
std::size_t sent_byte(const std::string& body, std::size_t at) {
  std::size_t p = 0;
  while (p < body.size() && text::utf8_lossy(body.substr(0, p + 1)).size() < at) ++p;
  return p + 1;
}

// The body read the plain way: bytes that are not UTF-8 made U+FFFD, then
// the library's parse, where its fault lies in the failure.
std::expected<Json, std::string> cleaned_then_parsed(const std::string& body) {
  if (body.empty()) return Json();
  std::string text = text::utf8_lossy(body);
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    if (e.byte > text.size())
      return std::unexpected("The qel engine answered something unreadable: it ends before its JSON does");
    return std::unexpected(fmt::format("The qel engine answered something unreadable: it is not JSON from byte {} on",
                                       sent_byte(body, e.byte)));
  } catch (const Json::out_of_range&) {
    return std::unexpected("The qel engine answered something unreadable: it holds a number out of range");
  }
}

TEST(McpJsonText, ReadsAnswerBodiesAsTheCleanedParseDoes) {
  std::string rows = R"({"columns": [{"name": "id", "type": "BIGINT"}, {"name": "doc", "type": "JSON"}], "rows": [)";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) rows += ", ";
    rows += R"(["-)" + std::to_string(i) + R"(", "{\"a\": [1, 2.5, \"café\"]}"])";
  }
  rows += R"(], "totalRows": 5000, "durationMs": 12.5})";
  const std::vector<std::string> bodies = {
      "",
      "  ",
      "204",
      rows,
      R"({"error": "table raw.orders does not exist"})",
      R"({"error": {"a": 1}})",
      // Bytes that are not UTF-8, inside strings and outside them.
      "{\"name\": \"caf\xE9\"}",
      "{\"name\": \"\xFF\xFE\", \"n\": 1}",
      "{\"name\": \"\xE2\x82\"}",
      "{\"name\": \"\xED\xA0\x80\"}",
      "{\"name\": \"\xF4\x90\x80\x80\"}",
      "{\"name\": \"\xC0\xAF\"}",
      "{\"n\": 1\xFF}",
      "\xFF",
      // Numbers at and past the edges of 64 bits, and floats.
      R"({"u": 18446744073709551615, "i": -9223372036854775808, "f": 0.1, "e": 1E-2, "z": -0})",
      R"({"u": 18446744073709551616, "i": -9223372036854775809})",
      R"([1e400])",
      R"([1e-400, 5e-324, 123456789012345678901234567890])",
      // Repeated keys: first place, last value.
      R"({"x": 1, "y": 2, "x": {"z": [3]}, "x": "last"})",
      // What the library alone reads: escapes, a byte order mark, nesting past
      // the plain reader (deeper than 128 is unreadable, as every user of the
      // value would recurse).
      R"({"s": "\u00e9\ud83d\ude00", "t": "\ud800"})",
      "\xEF\xBB\xBF{\"bom\": true}",
      std::string(100, '[') + std::string(100, ']'),
      "not json",
      R"({"a": 1} {"b": 2})",
      "[1,]",
  };
  for (const auto& body : bodies) {
    auto mine = answer_value(body);
    auto theirs = cleaned_then_parsed(body);
    ASSERT_EQ(mine.has_value(), theirs.has_value()) << body;
    if (theirs) {
      EXPECT_TRUE(same(mine->get(), *theirs))
          << body << ": " << library_dump(mine->get(), -1) << " vs " << library_dump(*theirs, -1);
    } else {
      EXPECT_EQ(mine.error(), theirs.error()) << body;
    }
  }
  auto big = answer_value(R"({"u": 18446744073709551615, "f": 18446744073709551616, "i": -1})");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->get()["u"].is_number_unsigned());
  EXPECT_TRUE(big->get()["f"].is_number_float());
  EXPECT_TRUE(big->get()["i"].is_number_integer());
  EXPECT_EQ(answer_value("{\"name\": \"caf\xE9\"}")->get()["name"], "caf\xEF\xBF\xBD");
}

}  // namespace
