// The one-pass reading of a search answer page against the tree reading it
// stands in for: the same objects and page token, or no answer at all.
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
  const std::vector<Case> cases = {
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
