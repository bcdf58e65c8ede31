// The query_warehouse answer written straight from the engine's text against
// the answer read whole and written by the JSON writer, byte for byte; and
// the piecewise JSON readers it stands on against the whole reader.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/json_text.hpp"
#include "engine/mcp/query_data_tool.hpp"
#include "engine/mcp/results.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace tarvo_engine::mcp;
using decode::append_json_string;
using decode::append_json_text;
using decode::json_text;

// The answer as the tool made it before: the body read whole.
std::optional<std::string> read_whole(std::string_view body, std::uint64_t max_rows) {
  auto value = answer_value(body);
  if (!value) return std::nullopt;
  auto result = query_data::local_query_result(std::move(value->get()), max_rows);
  return json_text(tools::warehouse_answer(std::move(result), max_rows), 2);
}

const std::string kColumns =
    R"j([{"name":"i","type":"INTEGER"},{"name":"d","type":"DOUBLE"},{"name":"b","type":"BOOLEAN"},)j"
    R"j({"name":"m","type":"DECIMAL(18,2)"},{"name":"l","type":"INTEGER[]"},{"name":"s","type":"STRUCT(a INTEGER)"},)j"
    R"j({"name":"j","type":"JSON"},{"name":"t","type":"VARCHAR"}])j";

std::string body_of(const std::string& rows, const std::string& rest = R"j(,"totalRows":2,"durationMs":3)j") {
  return R"j({"columns":)j" + kColumns + R"j(,"rows":)j" + rows + rest + "}";
}

TEST(McpWarehouseText, WritesWhatTheWholeReadWrites) {
  const std::vector<std::string> bodies = {
      body_of(R"j([["42","1.5","true","12.50","[1, 2]","{\"a\": 1}","{\"x\": 1, \"x\": 2}","plain"],)j"
              R"j([null,null,null,null,null,null,null,null]])j"),
      // Cells that do not read as their column's sort stay texts.
      body_of(R"j([["007","1e400","TRUE","","[1,","{\"a\": }","not json","tab\tno"]])j"),
      body_of(R"j([["-0","nan","false","0","[]","{}","[1, \"2\", [null]]","quote \" back \\ slash \/ \n"]])j"),
      body_of(R"j([["+5"," 1","1","-","[1e5, -0, 2.50]","{\"u\": \"\\u00e9\"}","\"\\ud83d\\ude00\"","café"]])j"),
      body_of(R"j([["9223372036854775808","-9223372036854775808","null","1","[18446744073709551616]",)j"
              R"j("{\"a\": {\"b\": {\"c\": []}}}","-1.0e-7","é ☃ 😀"]])j"),
      // Cells past the columns are dropped, a row that is no array has none,
      // cells that are no texts stay as they are.
      body_of(R"j([["1","2","true","3","[]","{}","1","x","past","the","columns"],{"a":1},"row",[],)j"
              R"j([1,2.5,false,"9",[1,[2]],{"k":{"l":null}},true,7]])j"),
      body_of(R"j([])j"),
      body_of(R"j({"not":"rows"})j"),
      body_of(R"j([["1"],["2"],["3"],["4"],["5"]])j", R"j(,"totalRows":5000,"durationMs":1)j"),
      body_of(R"j([["1"],["2"]])j", R"j(,"totalRows":-3)j"),
      body_of(R"j([["1"],["2"]])j", R"j(,"totalRows":2.0,"durationMs":{"a":[1]})j"),
      body_of(R"j([["1"],["2"]])j", R"j(,"totalRows":"7","durationMs":null)j"),
      body_of(R"j([["1"],["2"]])j", ""),
      // A repeated member counts by its last value.
      body_of(R"j([["1"]])j", R"j(,"rows":[["5"],["6"]],"totalRows":1,"totalRows":9)j"),
      R"j({"rows":[["1","x"]],"columns":[{"name":"n","type":"BIGINT"},{"type":"VARCHAR"}],"totalRows":1})j",
      R"j({"columns":[1,{"name":{"rows":[]},"type":7},{"name":"c"}],"rows":[["1","2","3"]]})j",
      R"j({"columns":{"name":"x"},"rows":[["1"]]})j",
      R"j( {"columns" : [ {"name" : "a" , "type" : "INTEGER"} ] , "rows" : [ [ "1" ] , [ "2" ] ] } )j",
      "{}",
      R"j({"rows":[],"columns":[]})j",
  };
  for (std::uint64_t max_rows : {1u, 3u, 1000u}) {
    for (const auto& body : bodies) {
      auto whole = read_whole(body, max_rows);
      ASSERT_TRUE(whole) << body;
      auto text = tools::warehouse_text(body, max_rows);
      ASSERT_TRUE(text) << body;
      EXPECT_EQ(*text, *whole) << body << " at " << max_rows;
    }
  }
}

// The escaped size of a text, as it stands in a JSON-RPC line.
std::size_t in_line(const std::string& text) { return Json(text).dump().size() - 2; }

// An answer whose text would pass the budget keeps as many of its first
// rows as fit, whole, and says it was cut for size; the text written
// straight from the body and the one of the body read whole cut alike.
TEST(McpWarehouseText, AnAnswerPastTheBudgetKeepsTheFirstRowsThatFit) {
  const std::string lorem = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "Lorem ipsum dolor sit amet. ";
    return s;
  }();
  std::string doc = "{";
  for (int i = 0; i < 300; ++i) doc += fmt::format(R"j({}\"k{}\": \"v{}\")j", i ? ", " : "", i, i);
  doc += "}";
  struct Case {
    std::string type, cell;
    std::uint64_t rows, total, max_rows;
  };
  const std::vector<Case> cases = {
      {"VARCHAR", lorem, 1000, 1000, 1000},
      // Quotes and line breaks of the indented JSON take two bytes each in the line.
      {"JSON", doc, 1000, 1000, 1000},
      // The size cut comes after the row cap, and its notice says which cut it was.
      {"VARCHAR", lorem, 1000, 5000, 1000},
  };
  for (const auto& c : cases) {
    std::string rows = "[";
    for (std::uint64_t i = 0; i < c.rows; ++i) rows += fmt::format(R"j({}["{}","{}"])j", i ? "," : "", i, c.cell);
    rows += "]";
    const std::string body =
        fmt::format(R"j({{"columns":[{{"name":"i","type":"INTEGER"}},{{"name":"c","type":"{}"}}],)j"
                    R"j("rows":{},"totalRows":{},"durationMs":3}})j",
                    c.type, rows, c.total);
    auto text = tools::warehouse_text(body, c.max_rows);
    ASSERT_TRUE(text) << c.type;
    auto whole = read_whole(body, c.max_rows);
    ASSERT_TRUE(whole) << c.type;
    EXPECT_EQ(*text, *whole) << c.type;
    EXPECT_LE(in_line(*text), tools::kAnswerBytes) << c.type;

    Json answer = Json::parse(*text);
    const std::uint64_t kept = answer["returned_rows"].get<std::uint64_t>();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, c.rows) << c.type;
    EXPECT_EQ(answer["rows"].size(), kept);
    EXPECT_EQ(answer["row_count"], c.total);
    EXPECT_EQ(answer["truncated"], true);
    EXPECT_EQ(answer["truncation_notice"], fmt::format("Partial result: showing first {} of {} rows (the answer's size "
                                                       "limit was reached). Do not compute full totals from truncated "
                                                       "rows \u2014 select fewer or narrower columns, add a tighter "
                                                       "date range, filter, or GROUP BY.",
                                                       kept, c.total));
    EXPECT_EQ(answer["rows"][0][0], 0);
    EXPECT_EQ(answer["rows"][kept - 1][0], kept - 1);
    // One row more would not have fitted.
    Json more = answer;
    more["rows"].push_back(answer["rows"][kept - 1]);
    EXPECT_GT(in_line(json_text(more, 2)), tools::kAnswerBytes) << c.type;
  }
}

// An answer within the budget keeps every row and no notice of a cut.
TEST(McpWarehouseText, AnAnswerWithinTheBudgetIsWholeWhateverItsSize) {
  const std::string cell(11'000, 'x');
  std::string rows = "[";
  for (int i = 0; i < 700; ++i) rows += fmt::format(R"j({}["{}"])j", i ? "," : "", cell);
  rows += "]";
  const std::string body = R"j({"columns":[{"name":"c","type":"VARCHAR"}],"rows":)j" + rows + R"j(,"totalRows":700})j";
  auto text = tools::warehouse_text(body, 1000);
  ASSERT_TRUE(text);
  ASSERT_GT(text->size(), std::size_t{7'000'000});
  Json expected = {{"source", "sql"},       {"columns", Json::array({{{"name", "c"}, {"type", "VARCHAR"}}})},
                   {"truncated", false},    {"returned_rows", 700},
                   {"row_count", 700},      {"rows", Json::array()},
                   {"duration_ms", nullptr}};
  for (int i = 0; i < 700; ++i) expected["rows"].push_back(Json::array({cell}));
  EXPECT_EQ(*text, json_text(expected, 2));
  EXPECT_EQ(*read_whole(body, 1000), *text);
}

// Bodies the plain reader leaves to the library, and bodies that are no
// object, are left to the caller to read whole.
TEST(McpWarehouseText, LeavesOtherBodiesToTheWholeRead) {
  const std::vector<std::string> bodies = {
      "",
      "[]",
      "null",
      body_of(R"j([["1","\u0041"]])j"),
      body_of(R"j([["1"]])j") + "x",
      body_of(R"j([["1",]])j"),
      "\xEF\xBB\xBF" + body_of("[]"),
      body_of("[[\"1\",\"\xFF\"]]"),
  };
  for (const auto& body : bodies) EXPECT_FALSE(tools::warehouse_text(body, 10)) << body;
  // A fault past the rows shown, or after the rows, is a fault all the same.
  EXPECT_FALSE(tools::warehouse_text(body_of(R"j([["1"],["2"],["3",]])j"), 1));
  EXPECT_FALSE(tools::warehouse_text(body_of(R"j([["1"]])j", R"j(,"totalRows":tru)j"), 1));
  EXPECT_FALSE(tools::warehouse_text(R"j({"rows":[["1"]],"columns":[{"name":"a","type":"INTEGER"}],"x":[1,]})j", 1));
  // Each still reads whole as before, or fails as before.
  auto escaped = read_whole(bodies[3], 10);
  ASSERT_TRUE(escaped);
  EXPECT_NE(escaped->find(R"j("A")j"), std::string::npos) << *escaped;
}

TEST(McpWarehouseText, PiecewiseReadersGoByTheWholeReadersRules) {
  const std::vector<std::string> texts = {
      R"j({"a":1,"b":[1,{"c":"d"}],"a":"again"})j",
      R"j( { } )j",
      R"j({"k":"\u0041"})j",
      R"j({"k":1,})j",
      R"j({"k" 1})j",
      R"j([1,2,3])j",
      R"j({"k":01})j",
      R"j({"k":1e999})j",
      R"j({"k":"tab	inside"})j",
      R"j({"deep":)j" + std::string(70, '[') + std::string(70, ']') + "}",
      R"j({"deep":)j" + std::string(60, '[') + std::string(60, ']') + "}",
  };
  for (const auto& t : texts) {
    Json whole;
    bool read = read_plain_json_text(t, whole);
    EXPECT_EQ(plain_json_text(t), read) << t;
    auto members = plain_json_members(t);
    EXPECT_EQ(members.has_value(), read && whole.is_object()) << t;
    if (!members) continue;
    Json rebuilt = Json::object();
    for (const auto& m : *members) {
      Json value;
      ASSERT_TRUE(read_plain_json_text(m.value, value)) << m.value;
      rebuilt[m.key] = value;
    }
    EXPECT_EQ(rebuilt, whole) << t;
  }

  const std::string array = R"j([ 1 , "two\"]" , [3, [4]] , {"five": "}"} , null ])j";
  for (auto checked : {PlainJsonElements::Checked::no, PlainJsonElements::Checked::yes}) {
    PlainJsonElements elements(array, checked);
    std::vector<std::string> seen;
    while (auto e = elements.next()) seen.emplace_back(*e);
    EXPECT_TRUE(elements.ended());
    EXPECT_EQ(seen, (std::vector<std::string>{"1", R"j("two\"]")j", "[3, [4]]", R"j({"five": "}"})j", "null"}));
  }
  // A fault ends the elements without ending the array.
  PlainJsonElements broken("[1, 2 3]");
  EXPECT_EQ(broken.next(), "1");
  EXPECT_EQ(broken.next(), "2");
  EXPECT_FALSE(broken.next());
  EXPECT_FALSE(broken.ended());

  std::string s;
  EXPECT_TRUE(read_plain_json_string(R"j("a\"b\\c\/d\n")j", s));
  EXPECT_EQ(s, "a\"b\\c/d\n");
  EXPECT_TRUE(read_plain_json_string(R"j("plain")j", s));
  EXPECT_EQ(s, "plain");
  EXPECT_FALSE(read_plain_json_string(R"j("\u0041")j", s));
  EXPECT_FALSE(read_plain_json_string("\"cut", s));
  EXPECT_FALSE(read_plain_json_string("\"a\" ", s));
}

// A JSON text written again straight from the text, as the writer writes
// what the reader reads; texts it leaves alone leave the output as it was.
TEST(McpWarehouseText, JsonTextIsRewrittenAsTheWriterWritesItsValue) {
  const std::vector<std::pair<std::string, bool>> texts = {
      {R"j({"sku": "s1", "qty": 5})j", true},
      {R"j( [ 1 , -0 , 2.50e3 , -7 , 18446744073709551615 , 0.1 , 1E2 , true , false , null ] )j", true},
      {R"j({"a": {"b": [[], {}, [{"c": "d\"e\\f\/g\n"}]]}, "": ""})j", true},
      {R"j("caf\u00e9")j", false},
      {R"j({"x": 1, "x": 2})j", false},
      {R"j([1e400])j", false},
      {R"j([18446744073709551616])j", false},
      {R"j({"a": 1,})j", false},
      {R"j([01])j", false},
      {R"j(tru)j", false},
      {"", false},
      {"\"\xC3\xA9 \xE2\x98\x83\"", true},
      {"\"\xFF\"", false},
      {"[" + std::string(70, '[') + std::string(71, ']'), false},
  };
  for (const auto& [text, plain] : texts) {
    for (int indent : {-1, 2}) {
      for (unsigned level : {0u, 6u}) {
        std::string out = "before";
        EXPECT_EQ(append_plain_json_text(out, text, indent, level), plain) << text;
        if (!plain) {
          EXPECT_EQ(out, "before") << text;
          continue;
        }
        std::string expected = "before";
        append_json_text(expected, read_json_text(text), indent, level);
        EXPECT_EQ(out, expected) << text;
      }
    }
  }
}

// Texts are read and written a word at a time: a character that needs care
// is found at every place in a word and across words.
TEST(McpWarehouseText, TextsAreWrittenAndReadAtEveryPlaceInAWord) {
  const std::vector<std::string> specials = {"\"",   "\\", "\n",       "\x01", "\x1f",
                                             "\x7f", " ",  "\xC3\xA9", "\xFF", "\xE2\x98"};
  for (const auto& special : specials) {
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
        std::string text = std::string(before, 'a') + special + std::string(after, 'b');
        Json value(text);
        std::string written;
        append_json_string(written, text);
        EXPECT_EQ(written, value.dump(-1, ' ', false, Json::error_handler_t::replace)) << before << " " << after;
        Json library = Json::parse(written, nullptr, false);
        Json mine;
        bool plain = read_plain_json_text(written, mine);
        if (plain) {
          EXPECT_EQ(mine, library) << written;
        }
        std::string inside;
        EXPECT_EQ(read_plain_json_string(written, inside), plain) << written;
        if (plain) {
          EXPECT_EQ(inside, library.get<std::string>());
        }
      }
    }
  }
}

}  // namespace
