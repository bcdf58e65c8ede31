#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/client.hpp"
#include "engine/mcp/shaping.hpp"

namespace tarvo_engine::mcp::tools {
namespace {

using Json = nlohmann::ordered_json;

TEST(ShapingList, ReadsBothShapesAndNothingElse) {
  struct Case {
    const char* answer;
    std::size_t count;
  } cases[] = {
      {R"([{"id":1},{"id":2},{"id":3}])", 3},
      {R"({"data":[{"id":1},{"id":2}],"next":null})", 2},
      {R"({"data":{"id":1}})", 0},
      {R"({"items":[1,2]})", 0},
      {"null", 0},
      {R"("text")", 0},
      {"7", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(list(Json::parse(c.answer)).size(), c.count) << c.answer;
  EXPECT_EQ(list(Json::parse(R"({"data":[{"id":"b"}]})"))[0], Json::parse(R"({"id":"b"})"));
}

// The items read from the answer's text one at a time are the items of the
// answer read whole, in order; a body that does not read fails first.
TEST(ShapingListItems, ReadsTheItemsTheWholeReadGives) {
  const char* bodies[] = {
      R"([{"id":1},{"id":2},{"id":3}])",
      R"( [ {"id":1} , 2.5 , "three" , [4] , null ] )",
      R"({"data":[{"id":1},{"id":2}],"next":null})",
      R"({"data":[{"id":1}],"data":[{"id":"later"},{"id":3}]})",
      R"({"data":[{"id":1}],"data":{"id":"later"}})",
      R"({"data":{"id":1}})",
      R"({"items":[1,2]})",
      "null",
      R"("text")",
      "7",
      "",
      R"([{"name":"caf\u00e9"}])",
      R"({"data":[{"id":"\ud83d\ude00"}]})",
      "[\"\xFF\"]",
  };
  for (const char* body : bodies) {
    auto whole = list(Json(answer_value(body)->get()));
    auto items = ListItems::read(body);
    ASSERT_TRUE(items) << body;
    std::vector<Json> read;
    for (Json item; items->next(item);) read.push_back(item);
    EXPECT_EQ(Json(read), Json(whole)) << body;
  }
  for (const char* body : {"[1,", R"({"data":[1]} x)", R"({"a":})"}) {
    auto items = ListItems::read(body);
    ASSERT_FALSE(items) << body;
    EXPECT_EQ(items.error(), answer_value(body).error()) << body;
  }
}

TEST(ShapingJsonEqual, KeepsTheSortOfNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"7", "7", true},
      {"7", "7.0", false},
      {"7", "\"7\"", false},
      {"-7", "-7", true},
      {"-7", "-7.0", false},
      {"7.5", "7.5", true},
      {"[1,\"a\"]", "[1,\"a\"]", true},
      {"[1]", "[1.0]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"null", "false", false},
      {"\"é\"", "\"é\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(json_equal(Json::parse(c.a), Json::parse(c.b)), c.equal) << c.a << " " << c.b;
  // An unsigned and a signed whole number of one value are one sort.
  EXPECT_TRUE(json_equal(Json(std::uint64_t{7}), Json(std::int64_t{7})));
}

TEST(ShapingNamed, FindsTheTitleById) {
  Json sidebar = Json::parse(R"({"projects":{"data":[{"id":7,"title":"Launch"},{"id":"8"},{"id":9,"name":"x"}]}})");
  struct Case {
    const char* id;
    const char* reference;
  } cases[] = {
      {"7", R"({"id":7,"title":"Launch"})"},
      {"7.0", R"({"id":7.0})"},
      {"\"7\"", R"({"id":"7"})"},
      {"\"8\"", R"({"id":"8","title":null})"},
      {"9", R"({"id":9,"title":null})"},
      {"10", R"({"id":10})"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    Json got = named(sidebar, "projects", Json::parse(c.id));
    EXPECT_EQ(got.dump(), Json::parse(c.reference).dump()) << c.id;
  }
  EXPECT_EQ(named(Json::array(), "projects", 7).dump(), R"({"id":7})");
}

TEST(ShapingTime, ReadsRfc3339IntoUtc) {
  using namespace std::chrono;
  Instant base = sys_days(2026y / March / 1) + hours(10);
  struct Case {
    Json value;
    std::optional<Instant> instant;
  } cases[] = {
      {"2026-03-01T10:00:00Z", base},
      {"2026-03-01T21:00:00+11:00", base},
      {"2026-03-01T05:30:00-04:30", base},
      {"2026-03-01T10:00:00.123456789Z", base + nanoseconds(123456789)},
      {"2026-03-01T10:00:00.5Z", base + milliseconds(500)},
      {"2026-03-01", std::nullopt},
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"2026-03-01T10:00:00", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T10:00:00Zx", std::nullopt},
      {20260301, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time(c.value), c.instant) << c.value.dump();
}

TEST(ShapingFirstLine, KeepsOneTrimmedLineOfAtMost300Characters) {
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "é";
  std::string e299 = e300.substr(0, 299 * 2);
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"Spring sale\nDetails", "Spring sale"},
      {"Spring sale\r\nDetails", "Spring sale"},
      {"a\rb", "a\rb"},
      {"\nWords later", ""},
      {"  \u00A0Sale\u3000 \nx", "Sale"},
      {"", ""},
      {e300, e300},
      {e300 + "é", e299 + "\u2026"},
      {e300 + "é\nmore", e299 + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line(c.text), c.line) << c.text;
  EXPECT_EQ(char_count(first_line(e300 + "éé")), 300u);
}

TEST(ShapingTableId, SplitsRawAndModelsOnly) {
  auto id = table_id("raw.orders");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->first, "raw");
  EXPECT_EQ(id->second, "orders");
  auto view = table_id("models.a.b");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->first, "models");
  EXPECT_EQ(view->second, "a.b");
  for (const char* bad : {"raw.", "RAW.orders", "gold.orders", "orders", ""}) {
    auto r = table_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), fmt::format("A table id is raw.<table> or models.<view>, not {}.", bad));
  }
}

TEST(ShapingMatches, ScoresStartAndAnywhere) {
  std::vector<std::string> meta_ads = {"Meta Ads"};
  std::vector<std::string> none;
  struct Case {
    std::optional<std::string> query;
    const char* text;
    const std::vector<std::string>& others;
    std::optional<std::uint8_t> score;
  } cases[] = {
      {"Meta", "metaads", none, 2},
      {"Meta", "facebook", meta_ads, 1},
      {"ads", "metaads", none, 1},
      {"META ADS", "Meta Ads", none, 2},
      {"meta ads", "metaads", none, std::nullopt},
      {"ÄPFEL", "äpfel und birnen", none, 2},
      {"straße", "STRASSE", none, std::nullopt},
      {"Ωmega", "ωmega", none, 2},
      {"google", "facebook", meta_ads, std::nullopt},
      {std::nullopt, "anything", none, 1},
      {"", "anything", none, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.query, c.text, c.others), c.score) << c.text;
  // One matcher for many items weighs each alike.
  const Matcher meta(std::string("Meta"));
  EXPECT_EQ(meta.rank("metaads"), 2);
  EXPECT_EQ(meta.rank("Big Meta"), 1);
  EXPECT_EQ(meta.rank("facebook"), std::nullopt);
  EXPECT_TRUE(meta.within("the META way"));
  EXPECT_FALSE(meta.within("facebook"));
  const Matcher any(std::nullopt);
  EXPECT_EQ(any.rank("facebook"), 1);
  EXPECT_TRUE(any.within(""));
}

TEST(ShapingCatalogField, MapsTextFieldsByConnectorId) {
  auto items = list(Json::parse(R"({"data":[
      {"id":"bigquery","inPlace":"bigquery"},
      {"id":"shopify","inPlace":null},
      {"id":"ga4","inPlace":true},
      {"id":"bigquery","inPlace":"second"},
      {"inPlace":"orphan"},
      {"id":7,"inPlace":"numbered"}]})"));
  auto map = catalog_field(items, "inPlace");
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("bigquery"), "second");
}

}  // namespace
}  // namespace tarvo_engine::mcp::tools
