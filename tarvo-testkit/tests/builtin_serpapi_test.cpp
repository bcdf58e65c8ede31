// SerpApi's engines each take their own parameters: the query is p for
// Yahoo and q elsewhere, and the country and language are sent only under
// the names the chosen engine knows.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"

namespace {

TEST(BuiltinSerpApi, EachEngineIsAskedWithItsOwnParameters) {
  struct Case {
    const char* engine;
    const char* kit;  // the kit that plays this engine
    builtin::Params expected;
  } cases[] = {
      {"google", "", {{"engine", "google"}, {"q", "running shoes"}, {"gl", "us"}, {"hl", "en"}, {"device", "desktop"}}},
      // Yahoo refuses a search without p, and q, gl and hl are no
      // parameters of its engine.
      {"yahoo", "yahoo", {{"engine", "yahoo"}, {"p", "running shoes"}, {"vc", "us"}, {"vl", "lang_en"}}},
  };
  for (const auto& c : cases) {
    auto test = builtin::test("serpapi", {{"queries", "running shoes"}, {"engine", c.engine}}, c.kit);
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << c.engine << ": " << result.error().message();
    builtin::expect_clean(c.engine, *result);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"searches", 1}})) << c.engine;
    auto calls = builtin::sent(result->runs[0].calls, "search");
    ASSERT_EQ(calls.size(), 1u) << c.engine;
    builtin::Params without_key;
    for (const auto& p : calls[0]) {
      if (p.first != "api_key") without_key.push_back(p);
    }
    EXPECT_EQ(without_key, c.expected) << c.engine;
    // Every column of the table is read from the Google answer, which has
    // each block.
    if (std::string(c.engine) == "google") {
      EXPECT_TRUE(result->runs[0].empty_columns.empty()) << testing::PrintToString(result->runs[0].empty_columns);
    }
  }
}

// DuckDuckGo's region (kl) is one of its own codes, which are not always the
// country and the language (serpapi.com/duckduckgo-regions.json): the
// country and language of the setup are mapped onto them, and a code the
// list does not hold is never sent.
TEST(BuiltinSerpApi, DuckDuckGoIsAskedForItsOwnRegionCode) {
  struct Case {
    const char* gl;
    const char* hl;
    const char* kl;
  } cases[] = {
      {"us", "en", "us-en"},
      {"US", "EN", "us-en"},
      {"us", "es", "us-es"},
      // Google's country code for the United Kingdom, and the ISO one.
      {"uk", "en", "uk-en"},
      {"gb", "en", "uk-en"},
      {"jp", "ja", "jp-jp"},
      {"kr", "ko", "kr-kr"},
      {"cn", "zh-cn", "cn-zh"},
      {"hk", "zh-tw", "hk-tzh"},
      {"tw", "zh-tw", "tw-tzh"},
      {"si", "sl", "sl-sl"},
      {"ua", "uk", "ua-uk"},
      {"se", "sv", "se-sv"},
      {"is", "is", "is-is"},
      {"pk", "ur", "pk-en"},
      {"sa", "ar", "xa-ar"},
      {"sa", "en", "xa-ar"},
      // Regions in English only, whatever the language asked for.
      {"il", "iw", "il-en"},
      {"th", "th", "th-en"},
      {"vn", "vi", "vn-en"},
      {"id", "id", "id-en"},
      {"my", "ms", "my-en"},
      {"ph", "fil", "ph-en"},
      // A country with regions in several languages; one asked in another.
      {"ca", "fr", "ca-fr"},
      {"ch", "fr", "ch-fr"},
      {"ch", "it", "ch-de"},
      {"de", "en", "de-de"},
      {"es", "ca", "ct-ca"},
      // No region of the country's own: Latin America is no region of the
      // list, and Sierra Leone (Google's sl) is not Slovenia.
      {"uy", "es", "wt-wt"},
      {"ve", "es", "wt-wt"},
      {"sl", "en", "wt-wt"},
      {"eg", "ar", "xa-ar"},
      {"ke", "en", "wt-wt"},
  };
  for (const auto& c : cases) {
    auto test = builtin::test(
        "serpapi", {{"queries", "running shoes"}, {"engine", "duckduckgo"}, {"gl", c.gl}, {"hl", c.hl}}, "duckduckgo");
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << c.gl << "-" << c.hl << ": " << result.error().message();
    builtin::expect_clean(c.kl, *result);
    ASSERT_EQ(result->runs.size(), 1u);
    EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"searches", 1}})) << c.kl;
    auto calls = builtin::sent(result->runs[0].calls, "search");
    ASSERT_EQ(calls.size(), 1u) << c.kl;
    builtin::Params without_key;
    for (const auto& p : calls[0]) {
      if (p.first != "api_key") without_key.push_back(p);
    }
    EXPECT_EQ(without_key, (builtin::Params{{"engine", "duckduckgo"}, {"q", "running shoes"}, {"kl", c.kl}}))
        << c.gl << "-" << c.hl;
  }
}

// A search the engine answers with no results is a success on SerpApi's
// side (serpapi.com/search-errors): it lands its row beside the others, and
// the sync does not fail on the answer's error text.
TEST(BuiltinSerpApi, ASearchWithNoResultsLandsItsRow) {
  auto test = builtin::test("serpapi", {{"queries", "running shoes, zzqx trail shoes"}});
  test.kept_tables = {"searches"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"searches", 2}}));
  std::set<std::string> statuses;
  for (const auto& row : result->runs[0].kept_rows.at("searches")) {
    statuses.insert(row.contains("search_metadata") ? row["search_metadata"].dump() : "");
  }
  EXPECT_EQ(statuses.size(), 2u);
}

// A search SerpApi could not complete (serpapi.com/search-errors, status
// Error) answers 503: the sync fails saying so in SerpApi's words, and lands
// no row for the search as if it had results.
TEST(BuiltinSerpApi, ASearchThatFailedFailsTheSyncInSerpApisWords) {
  auto test = builtin::test("serpapi", {{"queries", "running shoes"}});
  test.scenarios = {"failed"};
  test.kept_tables = {"searches"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error,
            "searches: SerpApi answered 503: We couldn't get valid results for this search. Please try again later.");
  EXPECT_EQ(result->runs[0].rows_by_stream, (builtin::Rows{{"searches", 0}}));
  EXPECT_EQ(builtin::answered_with(result->runs[0], 503), 1u);
}

}  // namespace
