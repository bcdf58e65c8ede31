// The workspace view's freshness query: the select of one raw table and the
// lookup of a stream's answer row.
#include "engine/freshness/freshness.hpp"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tarvo_engine::freshness;
using Json = nlohmann::json;

// The spec keeps its defaults apart from the table suffix, so two test streams differ only in name
// and suffix. Without a suffix the optional stays empty, and the table key falls back to the name.
StreamDefinition stream(std::string name, std::optional<std::string> suffix = {}) {
  tarvo_ingest::manifest::StreamSpec spec;
  spec.output.table_suffix = std::move(suffix);
  return {std::move(name), std::move(spec)};
}

// Dating by stream name; a stream missing from the map has no dating column.
DatingColumn dating(std::map<std::string, Dating> by_stream) {
  // The lambda takes the map by move and owns it, so the returned function stays usable after this
  // helper has returned.
  return [by_stream = std::move(by_stream)](const StreamDefinition& s) -> std::optional<Dating> {
    auto it = by_stream.find(s.first);
    if (it == by_stream.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FreshnessSelect, BuildsOneSelectPerEnabledDatedTable) {
  // "first" and "second" share one table key on purpose, and "O'Brien" carries a quote that has to
  // be doubled inside the SQL literal.
  const std::vector<StreamDefinition> streams = {
      stream("orders"),           stream("O'Brien"), stream("campaign_stats_daily", "campaign_stats"),
      stream("undated"),          stream("paused"),  stream("first", "shared"),
      stream("second", "shared"),
  };
  // "paused" is off but has a dating column below, so its missing select can only come from the
  // setting. "first" is off and "second" is on, which shows that the later stream does not step in
  // for a shared key.
  const auto settings = Json::parse(R"([
      {"stream":"orders","enabled":true},
      {"stream":"O'Brien","enabled":true},
      {"stream":"campaign_stats_daily","enabled":true},
      {"stream":"undated","enabled":true},
      {"stream":"paused","enabled":false},
      {"stream":"first","enabled":false},
      {"stream":"second","enabled":true}])");
  // The first member is a finished SQL expression that lands unchanged inside max(...), so column
  // names already carry their quotes. The second says whether the lag is checked: false for
  // "O'Brien" puts that stream in the listed names, true for "orders" does not.
  const auto dates = dating({
      {"orders", {"\"created_at\"", true}},
      {"O'Brien", {"TRY_CAST(\"day\" AS DATE)", false}},
      {"campaign_stats_daily", {"\"date\"", true}},
      {"paused", {"\"day\"", false}},
      {"first", {"\"day\"", false}},
      {"second", {"\"day\"", false}},
  });
  struct Case {
    const char* table;
    std::optional<std::string> select;
    std::vector<std::string> listed;  // what this entry adds
  } cases[] = {
      {R"({"name":"shop_1a2b_orders","stream":"orders"})",
       R"(SELECT 'orders' AS stream, CAST(max("created_at") AS VARCHAR) AS newest FROM "raw"."shop_1a2b_orders")",
       {}},
      // A stream whose lag is not checked is listed for the view's notes.
      {R"({"name":"t","stream":"O'Brien"})",
       R"(SELECT 'O''Brien' AS stream, CAST(max(TRY_CAST("day" AS DATE)) AS VARCHAR) AS newest FROM "raw"."t")",
       {"O'Brien"}},
      // The table key is the suffix, not the stream's name.
      {R"({"name":"ads \"x\"","stream":"campaign_stats"})",
       R"(SELECT 'campaign_stats_daily' AS stream, CAST(max("date") AS VARCHAR) AS newest FROM "raw"."ads ""x""")",
       {}},
      {R"({"name":"t","stream":"campaign_stats_daily"})", std::nullopt, {}},
      // Not dated, or not enabled: no select, and not listed either.
      {R"({"name":"t","stream":"undated"})", std::nullopt, {}},
      {R"({"name":"t","stream":"paused"})", std::nullopt, {}},
      // Only the first stream of a table key counts, even when it is off.
      {R"({"name":"t","stream":"shared"})", std::nullopt, {}},
      // Entries that name no table or no stream.
      {R"({"stream":"orders"})", std::nullopt, {}},
      {R"({"name":7,"stream":"orders"})", std::nullopt, {}},
      {R"({"name":"t"})", std::nullopt, {}},
      {R"({"name":"t","stream":null})", std::nullopt, {}},
      {R"({"name":"t","stream":"Orders"})", std::nullopt, {}},
      {R"(["t","orders"])", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The list starts with a name already in it, because table_select has to append to what
    // earlier tables left there and must not clear it. For "O'Brien" the result is "earlier",
    // "O'Brien".
    std::vector<std::string> listed = {"earlier"};
    auto select = table_select(streams, settings, listed, Json::parse(c.table), dates);
    EXPECT_EQ(select, c.select) << c.table;
    std::vector<std::string> expected = {"earlier"};
    expected.insert(expected.end(), c.listed.begin(), c.listed.end());
    EXPECT_EQ(listed, expected) << c.table;
  }
}

TEST(FreshnessSelect, EnabledMeansTrueInSomeSettingOfTheStream) {
  const std::vector<StreamDefinition> streams = {stream("orders")};
  const auto dates = dating({{"orders", {"\"day\"", true}}});
  const auto table = Json::parse(R"({"name":"t","stream":"orders"})");
  // Enabled has to be the boolean true: the text "true" and the number 1 do not count. With two
  // settings for one stream, a true in either is enough. Settings that are not an array enable
  // nothing and must not throw.
  struct Case {
    const char* settings;
    bool selected;
  } cases[] = {
      {R"([{"stream":"orders","enabled":true}])", true},
      {R"([{"stream":"orders","enabled":false},{"stream":"orders","enabled":true}])", true},
      {R"([{"stream":"orders","enabled":"true"}])", false},
      {R"([{"stream":"orders","enabled":1}])", false},
      {R"([{"stream":"orders"}])", false},
      {R"([{"stream":"other","enabled":true}])", false},
      {R"([])", false},
      {R"({"stream":"orders","enabled":true})", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> listed;
    EXPECT_EQ(table_select(streams, Json::parse(c.settings), listed, table, dates).has_value(), c.selected)
        << c.settings;
  }
}

TEST(FreshnessPairs, FindsTheFirstExactMatch) {
  // "orders" appears twice with different dates, so the result shows which one wins: the earlier
  // position, 2026-12-12. The match is exact in case, length and trailing spaces.
  const std::vector<FreshnessPair> pairs = {
      {"orders", "2026-12-12"}, {"refunds", "2026-12-01"}, {"orders", "2026-11-30"}, {"O'Brien", "2026-12-13"}};
  struct Case {
    std::vector<FreshnessPair> pairs;
    const char* stream;
    std::optional<FreshnessPair> found;
  } cases[] = {
      {pairs, "orders", FreshnessPair{"orders", "2026-12-12"}},
      {pairs, "O'Brien", FreshnessPair{"O'Brien", "2026-12-13"}},
      {pairs, "Orders", std::nullopt},
      {pairs, "order", std::nullopt},
      {pairs, "orders ", std::nullopt},
      {{}, "orders", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_pair(c.pairs, c.stream), c.found) << c.stream;
}

TEST(FreshnessSelect, TableKeyIsTheSuffixWhenSet) {
  // With no suffix the key is the stream's name. With one, the name no longer matches a table
  // entry, which is why "campaign_stats_daily" finds no select in the first test.
  EXPECT_EQ(table_key(stream("orders")), "orders");
  EXPECT_EQ(table_key(stream("campaign_stats_daily", "campaign_stats")), "campaign_stats");
}

}  // namespace
