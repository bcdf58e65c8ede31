// The compact JSON text of a held value as the Google Ads mirror stores
// Google's values and as the MCP server writes its answer lines: for every
// value either can hold, the very bytes of the JSON library's compact dump.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/google_ads_pull/mirror.hpp"

namespace {

namespace gp = tarvo_engine::google_ads_pull;
using Json = nlohmann::ordered_json;

// Every control character, the quote, the backslash, the slash and DEL,
// each between letters.
std::string every_escape() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) {
    s += 'a';
    s += static_cast<char>(c);
  }
  s += "\"b\\c/d\x7F"
       "e";
  return s;
}

std::vector<Json> values() {
  return {
      Json(nullptr),
      Json(true),
      Json(false),
      Json(0),
      Json(std::int64_t{-0}),
      Json(-1),
      Json(std::uint64_t{0}),
      Json(std::int64_t{std::numeric_limits<std::int64_t>::min()}),
      Json(std::int64_t{std::numeric_limits<std::int64_t>::max()}),
      Json(std::uint64_t{std::numeric_limits<std::uint64_t>::max()}),
      Json(std::uint64_t{9007199254740993ULL}),
      Json(0.0),
      Json(-0.0),
      Json(1.0),
      Json(-2.5),
      Json(0.1),
      Json(1.0 / 3.0),
      Json(1e21),
      Json(1e20),
      Json(1e-7),
      Json(123456789.125),
      Json(5e-324),
      Json(2.2250738585072014e-308),
      Json(std::numeric_limits<double>::max()),
      Json(-std::numeric_limits<double>::max()),
      Json(std::numeric_limits<double>::infinity()),
      Json(-std::numeric_limits<double>::infinity()),
      Json(std::nan("")),
      Json(""),
      Json("plain text, longer than a word of eight bytes, with spaces"),
      Json(every_escape()),
      Json("\b\f\n\r\t"),
      Json("line \xE2\x80\xA8 paragraph \xE2\x80\xA9 end"),
      Json("caf\xC3\xA9 \xC2\x85 \xE2\x82\xAC \xEF\xBF\xBD \xEF\xBB\xBF \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"),
      Json(std::string("nul \0 inside", 12)),
      Json(std::string(100, '"')),
      Json(std::string(70, 'x') + "\\" + std::string(70, 'y') + "\xC3\xA9"),
      Json::array(),
      Json::object(),
      Json::parse(R"([[], {}, [[[]]], {"a": {"b": {}}}, [null, true, 1, -1, 1.5, "s"]])"),
      Json::parse(R"({"z": 1, "a": 2, "m": {"y": [1, 2.0, -0.0, 18446744073709551615], "x": "\u2028"}})"),
      Json{{"", ""},
           {"k\"ey", "v\\al"},
           {"line\nbreak", Json::array({Json::object(), Json::array()})},
           {"caf\xC3\xA9", -9223372036854775807LL - 1}},
  };
}

TEST(CompactJsonText, TheMirrorAndTheMcpServerWriteWhatTheLibraryWrites) {
  const auto table = values();
  gp::FetchedCopy copy;
  for (std::size_t i = 0; i < table.size(); ++i) {
    tarvo_engine::control::google_ads::MirroredObject o;
    o.resource = "campaign";
    // Names in the order prepare() sorts them, so that row i holds value i.
    o.resource_name = "c/" + std::string(3 - std::to_string(i).size(), '0') + std::to_string(i);
    o.google = Json{{"v", table[i]}};
    o.local = Json::object();
    copy.objects.push_back(std::move(o));
  }
  auto prepared = gp::prepare(copy);
  ASSERT_FALSE(prepared.fault);
  ASSERT_EQ(prepared.rows.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Json held{{"v", table[i]}};
    const std::string library = held.dump();
    SCOPED_TRACE(library);
    EXPECT_EQ(prepared.google(prepared.rows[i]), library);
    EXPECT_EQ(decode::json_text(held, -1), library);
    EXPECT_EQ(decode::json_text(table[i], -1), table[i].dump());
    std::string line = "data: ";
    decode::append_json_text(line, held, -1);
    EXPECT_EQ(line, "data: " + library);
  }
}

}  // namespace
