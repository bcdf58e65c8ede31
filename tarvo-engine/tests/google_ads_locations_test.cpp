// Place names of targeted locations and Google's place suggestions, read
// as Google's public reference describes geo target constants: rows of
// {"geoTargetConstant": {resourceName, canonicalName, targetType, status}}.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_pull/locations.hpp"

namespace {

namespace gp = tarvo_engine::google_ads_pull;
using Json = nlohmann::ordered_json;
using tarvo_engine::control::google_ads::MirroredObject;

// Takes a JSON value rather than a string so that a number or null can stand where a resource name
// belongs.
MirroredObject located(Json value) {
  MirroredObject o;
  o.resource = "campaign_criterion";
  o.google = Json{{"location.geo_target_constant", std::move(value)}};
  return o;
}

// The canonical name is derived from the id and the type is fixed, so the expected label of any id
// can be written down: id 55 gives "Place 55 (City)".
Json row(const std::string& id, const std::string& status = "ENABLED") {
  return {{"geoTargetConstant",
           {{"resourceName", "geoTargetConstants/" + id},
            {"canonicalName", "Place " + id},
            {"targetType", "City"},
            {"status", status}}}};
}

TEST(GoogleAdsLocations, OnlyWellFormedIdsAreAskedForOnceEachInTextOrder) {
  std::vector<MirroredObject> objects = {located("geoTargetConstants/20"),
                                         located("geoTargetConstants/100"),
                                         located("geoTargetConstants/20"),
                                         located("geoTargetConstants/"),
                                         located("geoTargetConstants/1a"),
                                         located(std::string("geoTargetConstants/") + std::string(20, '1')),
                                         located(7),
                                         located(nullptr)};
  // The set orders its ids as text, so "100" comes before "20". The repeated 20 is kept once; an
  // empty id, one with a letter, one of twenty digits and the two values that are not strings are
  // left out without an error.
  EXPECT_EQ(gp::location_ids(objects), (std::set<std::string>{"100", "20"}));
}

TEST(GoogleAdsLocations, NamesAreAskedForFiveHundredAtATimeAndEveryRowIsChecked) {
  std::set<std::string> ids;
  // 1,001 ids from 1000 to 2000 make two full requests of 500 and one of a single id. All have
  // four digits, so their order as text is also their order as numbers.
  for (int i = 0; i < 1'001; ++i) ids.insert(std::to_string(1'000 + i));
  std::vector<std::size_t> asked;
  // Answers as Google would for exactly the ids in the query: it cuts out the list between "IN ("
  // and the closing parenthesis, which must be the query's last character, and builds one row per
  // id.
  gp::Post post = [&](std::string_view path, std::string_view body,
                      std::chrono::seconds) -> std::expected<gp::PostAnswer, errs::Error> {
    EXPECT_EQ(path, "v23/customers/1234567890/googleAds:search");
    std::string query = Json::parse(body)["query"];
    auto open = query.find("IN (") + 4;
    std::string list = query.substr(open, query.size() - open - 1);
    Json results = Json::array();
    std::size_t n = 0;
    for (std::size_t at = 0; at <= list.size();) {
      auto comma = list.find(',', at);
      // The last id has no comma after it, so the rest of the list is taken and the loop ends by
      // the break. Rows are marked REMOVED to show that the status plays no part in naming.
      results.push_back(row(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at), "REMOVED"));
      ++n;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    asked.push_back(n);
    return gp::PostAnswer{200, Json{{"results", results}}.dump()};
  };
  auto names = gp::place_names(post, "v23", "1234567890", ids);
  ASSERT_TRUE(names) << names.error().chain();
  EXPECT_EQ(asked, (std::vector<std::size_t>{500, 500, 1}));
  EXPECT_EQ(names->size(), 1'001u);
  EXPECT_EQ(names->at("geoTargetConstants/1000"), "Place 1000 (City)");  // any status is named

  // Each answer breaks one rule for the single id asked: a place nobody asked for, the same place
  // twice, and a row whose name has the wrong form and which lacks the other members. One bad row
  // fails the whole read.
  for (const Json& bad : {Json{{"results", {row("9")}}}, Json{{"results", {row("1000"), row("1000")}}},
                          Json{{"results", {{{"geoTargetConstant", {{"resourceName", "geo/1"}}}}}}}}) {
    gp::Post once = [&](std::string_view, std::string_view,
                        std::chrono::seconds) -> std::expected<gp::PostAnswer, errs::Error> {
      return gp::PostAnswer{200, bad.dump()};
    };
    auto r = gp::place_names(once, "v23", "1234567890", {"1000"});
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().message(), "Google returned an unexpected Google Ads response. Try pulling again.");
  }
}

TEST(GoogleAdsLocations, TypedPlacesAreTrimmedAndBounded) {
  EXPECT_EQ(gp::place_query("  Berlin \n"), "Berlin");
  EXPECT_EQ(gp::place_query(std::string(256, 'b')), std::string(256, 'b'));
  // 128 + 1 + 127 characters make 256, though the two-byte letter brings the text to 257 bytes. It
  // is accepted, so the limit counts characters; 257 plain letters are refused below.
  EXPECT_EQ(gp::place_query(std::string(128, 'b') + "\xC3\xBC" + std::string(127, 'b')).value_or("").size(), 257u);
  // White space at the ends is trimmed, but a control character inside is refused, be it a tab or
  // U+0085 in its two-byte form. Text that trims to nothing is refused too.
  for (const std::string& bad :
       {std::string(257, 'b'), std::string("   "), std::string("Ber\tlin"), std::string("B\xC2\x85x")})
    EXPECT_FALSE(gp::place_query(bad)) << bad;
  EXPECT_EQ(gp::suggest_body("Berlin"), R"({"locale":"en","locationNames":{"names":["Berlin"]}})");
}

TEST(GoogleAdsLocations, SuggestionsKeepEnabledPlacesOnceInGooglesOrder) {
  // Of five rows two survive. The place planned for removal, the repeat and the one whose id is
  // not a number are dropped quietly, and the rest keep the order of the answer, not that of their
  // ids.
  Json answer{{"geoTargetConstantSuggestions",
               {row("1023191"),
                row("20", "REMOVAL_PLANNED"),
                row("1023191"),
                row("55"),
                {{"geoTargetConstant",
                  {{"resourceName", "geoTargetConstants/x"},
                   {"canonicalName", "X"},
                   {"targetType", "City"},
                   {"status", "ENABLED"}}}}}}};
  auto found = gp::suggestions(answer.dump());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"x([{"key":"1023191~0","name":"Place 1023191 (City)","criterionResourceName":null},)x"
                           R"x({"key":"55~0","name":"Place 55 (City)","criterionResourceName":null}])x");
  EXPECT_EQ(gp::suggestions("{}")->dump(), "[]");
  // A missing list is an empty answer, but these are errors: text that is no JSON, a top level
  // that is no object, a suggestion lacking its members, and anything after the closing brace.
  for (const char* bad :
       {"not json", "[]",
        R"({"geoTargetConstantSuggestions":[{"geoTargetConstant":{"resourceName":"geoTargetConstants/1"}}]})",
        R"({"a":1} x)"})
    EXPECT_FALSE(gp::suggestions(bad)) << bad;
}

}  // namespace
