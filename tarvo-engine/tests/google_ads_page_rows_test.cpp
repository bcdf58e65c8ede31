// The one-pass reading of a search answer page against the tree reading it
// stands in for: the same objects and page token, or no answer at all.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_pull/page_rows.hpp"
#include "engine/google_ads_pull/reads.hpp"
#include "engine/google_ads_pull/store.hpp"

namespace gp = tarvo_engine::google_ads_pull;
namespace gt = tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;

namespace {

const gp::PullPlanEntry& ad_group_entry() {
  for (const auto& e : gp::pull_plan())
    if (e.resource == "ad_group") return e;
  throw std::logic_error("no ad_group plan entry");
}

gt::ResourceType ad_group_type() {
  gt::ResourceType t{"ad_group", std::nullopt, {}, {}};
  for (const char* p : {"resource_name", "campaign", "name", "status", "cpc_bid_micros", "targeting_setting.target",
                        "targeting_setting.bid.ceiling.micros", "final_urls", "url_custom_parameters"})
    t.fields.push_back({p, gt::FieldKind::Text, {}, false, gt::FieldAccess::Editable});
  return t;
}

// The tree reading: the answer check, then each row; none where either
// refuses the page.
std::optional<gp::PageRows> tree_rows(const std::string& body, const gt::ResourceType& type) {
  auto page = Json::parse(body, nullptr, false);
  if (page.is_discarded() || !gp::validate_response(page)) return std::nullopt;
  gp::PageRows out;
  if (auto results = page.find("results"); results != page.end() && results->is_array()) {
    for (const auto& row : *results) {
      auto object = gp::object_from(type, ad_group_entry(), row);
      if (!object) return std::nullopt;
      out.objects.push_back(std::move(*object));
    }
  }
  if (auto token = page.find("nextPageToken"); token != page.end() && token->is_string())
    out.next_page_token = token->get<std::string>();
  return out;
}

constexpr const char* kRow =
    R"({"adGroup":{"resourceName":"customers/1/adGroups/2","campaign":"customers/1/campaigns/3","name":"Shoes"}})";

}  // namespace

TEST(GoogleAdsPageRows, ReadsWhatTheTreeReadsOrLeavesThePageToIt) {
  const auto type = ad_group_type();
  struct Case {
    std::string body;
    bool one_pass;  // the pass answers by itself
  };
  const std::string row = kRow;
  // Rows that each bring members of their own, seventy of them in one
  // message, the first ones again in the last row; and a member named again
  // after sixty-four others.
  std::string own = R"({"results":[)";
  for (int r = 0; r < 3; ++r) {
    own += fmt::format(
        R"({{"adGroup":{{"resourceName":"customers/1/adGroups/{}","campaign":"customers/1/campaigns/3",)", r);
    for (int k = 0; k < 70; ++k) own += fmt::format(R"("u{}x{}":{},)", r == 2 ? 0 : r, k, k);
    own += R"("name":"N"}},)";
  }
  own.back() = ']';
  own += '}';
  std::string again = R"({"results":[{"adGroup":{"resourceName":"customers/1/adGroups/2",)";
  for (int k = 0; k < 66; ++k) again += fmt::format(R"("u{}":{},)", k, k);
  again += R"("u65":1}}]})";
  const std::vector<Case> cases = {
      {own, true},
      {again, false},
      {"{\"results\":[" + row + "]}", true},
      {"{\"results\":[" + row + "," + row + "],\"nextPageToken\":\"abc\",\"fieldMask\":\"adGroup.name\"}", true},
      {R"({"fieldMask":"adGroup.name"})", true},
      {R"({"results":[],"nextPageToken":""})", true},
      // Nested messages flatten; unknown members, arrays among them, are left out;
      // known values keep their shape, numbers their kind.
      {R"({"results":[{"campaign":{"x":[1,{"y":2}]},"adGroup":{"resourceName":"customers/1/adGroups/2",)"
       R"("campaign":"customers/1/campaigns/3","cpcBidMicros":-12,"status":18446744073709551615,)"
       R"("targetingSetting":{"target":[{"a":1.50,"b":null,"a":true}],"other":{"deep":[[]]}},)"
       R"("finalUrls":["https://e.example/\u00e9"],"unknown":[{"q":1}],"urlCustomParameters":{}}}],)"
       R"("totalResultsCount":"7"})",
       true},
      {"{\"results\":[" + row + "],\"other\":{\"results\":5}}", true},
      // Rows of other shapes one after another, one three messages deep.
      {R"({"results":[{"adGroup":{"resourceName":"customers/1/adGroups/2","campaign":"customers/1/campaigns/3",)"
       R"("targetingSetting":{"bid":{"ceiling":{"micros":"5"},"floor":{}},"target":[1]},"name":"A"}},)"
       R"({"adGroup":{"resourceName":"customers/1/adGroups/4","campaign":"customers/1/campaigns/3",)"
       R"("targetingSetting":{"bid":{}},"status":"PAUSED","name":"B","finalUrls":[]}},)" +
           row + "]}",
       true},
      // Rows naming their members in other orders, a field under both its
      // spellings, a message under both of its: one place, the last value.
      {R"({"results":[{"adGroup":{"resourceName":"customers/1/adGroups/2","campaign":"customers/1/campaigns/3",)"
       R"("cpcBidMicros":1,"cpc_bid_micros":2,"targetingSetting":{"target":1}}},)"
       R"({"adGroup":{"targeting_setting":{"target":2,"bid":{"ceiling":{"micros":4}}},"name":"C",)"
       R"("campaign":"customers/1/campaigns/3","resourceName":"customers/1/adGroups/4",)"
       R"("targetingSetting":{"bid":{"ceiling":{"micros":5}},"target":3},"cpc_bid_micros":6,"cpcBidMicros":7}}]})",
       true},
      // Pages the tree reading words or refuses.
      {"not json", false},
      {R"({"results":{}})", false},
      {R"({})", false},
      {R"({"results":[],"nextPageToken":"more"})", false},
      {"{\"results\":[" + row + "],\"nextPageToken\":7}", false},
      {R"({"results":[5]})", false},
      {R"({"results":[{"adGroup":5}]})", false},
      {R"({"results":[{"campaign":{}}]})", false},
      {R"({"results":[{"adGroup":{"name":"no resource name"}}]})", false},
      {R"({"results":[{"adGroup":{"resourceName":"customers/1/adGroups/2"}}]})", false},
      {R"([1,2])", false},
      // A member named twice: the tree keeps the last one.
      {"{\"results\":[],\"results\":[" + row + "]}", false},
      {"{\"results\":[{\"adGroup\":{\"name\":\"a\"}," + row.substr(1), false},
      {R"({"results":[{"adGroup":{"resourceName":"customers/1/adGroups/2","campaign":"customers/1/campaigns/3",)"
       R"("targetingSetting":{"x":1},"targetingSetting":{"target":2}}}]})",
       false},
      {"{\"results\":[" + row + "]} trailing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto fast = gp::page_rows(c.body, type, ad_group_entry());
    EXPECT_EQ(fast.has_value(), c.one_pass);
    if (!fast) continue;
    auto tree = tree_rows(c.body, type);
    ASSERT_TRUE(tree);
    EXPECT_EQ(fast->next_page_token, tree->next_page_token);
    ASSERT_EQ(fast->objects.size(), tree->objects.size());
    for (std::size_t i = 0; i < fast->objects.size(); ++i) {
      EXPECT_EQ(fast->objects[i], tree->objects[i]);
      EXPECT_EQ(fast->objects[i].google.get().dump(), tree->objects[i].google.get().dump());
    }
  }
}

// The text of a page, token by token, as the JSON library reads it: escapes,
// characters beyond ASCII, numbers of each kind, literals and whitespace,
// in the rows the pass keeps and in the members it skips.
TEST(GoogleAdsPageRows, ReadsEveryTokenAsTheJsonLibraryDoes) {
  const auto type = ad_group_type();
  struct Case {
    std::string name;  // the text of the row's name, a JSON value
    std::string bid;   // the text of its bid, a JSON value
    bool valid;        // the page is JSON the tree reading takes
  };
  const std::vector<Case> cases = {
      {R"("plain")", "1", true},
      {R"("say \"hi\" \\ \/ \b\f\n\r\t")", "0", true},
      {R"("\u00e9\u20AC\uD83D\uDE00\u0000\u001f\u007F")", "-0", true},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"", "18446744073709551615", true},
      {R"("a")", "18446744073709551616", true},
      {R"("a")", "-9223372036854775808", true},
      {R"("a")", "-9223372036854775809", true},
      {R"("a")", "1.5", true},
      {R"("a")", "1e3", true},
      {R"("a")", "-1E-2", true},
      {R"("a")", "0.000001", true},
      {R"("a")", "-0.0", true},
      {R"("a")", "0.1e1", true},
      {R"("a")", "12E+2", true},
      {R"("a")", "123456789012345678901234567890", true},
      {R"("a")", "2.2250738585072014e-308", true},
      {R"("a")", "4.9e-324", true},
      {R"("a")", "1e400", false},
      {R"("a")", "-1e-400", true},
      {R"("a")", "3.141592653589793238462643383279", true},
      {R"("a")", "true", true},
      {R"("a")", "false", true},
      {R"("a")", "null", true},
      {R"("a")", "[1,-2,3.5,\"x\",{\"y\":[]},null]", true},
      {R"("a")", "{\"micros\":\"5\",\"n\":{\"m\":[true]}}", true},
      {"\"a\"", " \r\n\t 7 \r\n\t ", true},
      {R"("\uDE00")", "1", false},
      {R"("\uD83D")", "1", false},
      {R"("\uD83Dx")", "1", false},
      {R"("\uD83D\u0041")", "1", false},
      {R"("\x")", "1", false},
      {R"("\u12G4")", "1", false},
      {"\"\xC3\"", "1", false},
      {"\"\xED\xA0\x80\"", "1", false},
      {"\"\xC0\xAF\"", "1", false},
      {"\"\xF4\x90\x80\x80\"", "1", false},
      {"\"tab\there\"", "1", false},
      {R"("a")", "01", false},
      {R"("a")", "-", false},
      {R"("a")", "1.", false},
      {R"("a")", ".5", false},
      {R"("a")", "+1", false},
      {R"("a")", "1e", false},
      {R"("a")", "1e+", false},
      {R"("a")", "-.5", false},
      {R"("a")", "1.5.2", false},
      {R"("a")", "00.5", false},
      {R"("a")", "tru", false},
      {R"("a")", "nulls", false},
      {R"("a")", "[1,]", false},
      {R"("a")", "{\"x\":1,}", false},
      {R"("unterminated)", "1", false},
  };
  auto page = [](const Case& c, const std::string& around) {
    return around + R"({"results":[{"campaign":{"skipped":)" + c.bid + R"(,"also":)" + c.name +
           R"(},"adGroup":{"resourceName":"customers/1/adGroups/2","campaign":"customers/1/campaigns/3","name":)" +
           c.name + R"(,"cpcBidMicros":)" + c.bid + R"(}}],"nextPageToken":"")" + "}" + around;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::vector<std::pair<std::string, bool>> bodies;
  for (const auto& c : cases) {
    bodies.emplace_back(page(c, ""), c.valid);
    bodies.emplace_back(page(c, " \n"), c.valid);
  }
  bodies.emplace_back("\xEF\xBB\xBF" + page(cases[0], ""), true);
  bodies.emplace_back(R"({"deep":)" + deep + R"(,"results":[)" + std::string(kRow) + "]}", true);
  bodies.emplace_back(page(cases[0], "") + "x", false);
  bodies.emplace_back(page(cases[0], "") + "{}", false);
  bodies.emplace_back("", false);
  bodies.emplace_back("  ", false);
  for (const auto& [body, valid] : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(!Json::parse(body, nullptr, false).is_discarded(), valid);
    auto fast = gp::page_rows(body, type, ad_group_entry());
    auto tree = tree_rows(body, type);
    ASSERT_EQ(fast.has_value(), valid);
    ASSERT_EQ(tree.has_value(), valid);
    if (!fast) continue;
    EXPECT_EQ(fast->next_page_token, tree->next_page_token);
    ASSERT_EQ(fast->objects.size(), tree->objects.size());
    for (std::size_t i = 0; i < fast->objects.size(); ++i) {
      EXPECT_EQ(fast->objects[i], tree->objects[i]);
      EXPECT_EQ(fast->objects[i].google.get().dump(), tree->objects[i].google.get().dump());
      // Numbers keep their kind, not only their value.
      EXPECT_EQ(fast->objects[i].google.get().contains("cpc_bid_micros") &&
                    fast->objects[i].google.get()["cpc_bid_micros"].type() ==
                        tree->objects[i].google.get()["cpc_bid_micros"].type(),
                fast->objects[i].google.get().contains("cpc_bid_micros"));
    }
  }
}
