// The kit's reading of Google Ads query-language searches: what a query
// selects, the rows its conditions keep, the days it bounds, and the rows
// as served.
#include "testkit/gaql/gaql.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tarvo_testkit;
using OJson = nlohmann::ordered_json;

const OJson kRow = OJson::parse(R"({"id": "r1",
  "campaign": {"resourceName": "customers/1/campaigns/7", "id": "7", "name": "Brand - Search", "status": "ENABLED"},
  "segments": {"date": "2026-12-03", "device": "MOBILE"},
  "metrics": {"costMicros": "1500000", "clicks": "12"}})");

TEST(Gaql, ReadsEveryClause) {
  auto q = gaql::parse(
      "select campaign.id, metrics.cost_micros FROM campaign WHERE segments.date BETWEEN '2026-12-01' AND "
      "'2026-12-07' AND campaign.status IN (ENABLED, 'PAUSED') AND metrics.clicks > 10 ORDER BY metrics.clicks DESC, "
      "campaign.id LIMIT 5 PARAMETERS include_drafts = true");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->select, (std::vector<std::string>{"campaign.id", "metrics.cost_micros"}));
  EXPECT_EQ(q->from, "campaign");
  ASSERT_EQ(q->where.size(), 3u);
  EXPECT_EQ(q->where[0].op, gaql::Op::Between);
  EXPECT_EQ(q->where[0].values, (std::vector<std::string>{"2026-12-01", "2026-12-07"}));
  EXPECT_EQ(q->where[1].values, (std::vector<std::string>{"ENABLED", "PAUSED"}));
  ASSERT_EQ(q->order_by.size(), 2u);
  EXPECT_TRUE(q->order_by[0].descending);
  EXPECT_EQ(q->limit, 5u);
}

TEST(Gaql, RefusesWhatItCannotRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FROM campaign", "a query starts with SELECT, not 'FROM'"},
      {"SELECT campaign.id", "the fields are followed by FROM, not the end"},
      {"SELECT campaign.id FROM campaign.id", "FROM names a resource: campaign.id"},
      {"SELECT campaign.id FROM campaign WHERE campaign.name = 'open", "a quoted value is not closed"},
      {"SELECT campaign.id FROM campaign WHERE segments.date DURING LAST_7_DAYS",
       "the kit does not judge DURING conditions; ask for the days with BETWEEN"},
      {"SELECT campaign.id FROM campaign LIMIT 0", "LIMIT needs a positive whole number, not '0'"},
      {"SELECT campaign.id FROM campaign WHERE campaign.id IN 7", "IN needs a list in parentheses, not '7'"},
      {"SELECT campaign.id FROM campaign ; DROP", "unexpected character ';' at 33"},
      {"SELECT campaign.id FROM campaign campaign", "the query goes on past its end at 'campaign'"},
  };
  for (const auto& [text, message] : cases) {
    auto q = gaql::parse(text);
    ASSERT_FALSE(q) << text;
    EXPECT_EQ(q.error(), message) << text;
  }
}

TEST(Gaql, ConditionsJudgeTheRowInItsJsonNaming) {
  struct Case {
    std::string where;
    bool kept;
  } cases[] = {
      {"segments.date BETWEEN '2026-12-01' AND '2026-12-03'", true},
      {"segments.date BETWEEN '2026-12-04' AND '2026-12-07'", false},
      {"segments.date >= '2026-12-03'", true},
      {"segments.date < '2026-12-03'", false},
      // Int64 values come as texts and compare as numbers.
      {"metrics.cost_micros > 999999", true},
      {"metrics.clicks <= 9", false},
      {"campaign.status != 'REMOVED'", true},
      {"campaign.status NOT IN ('ENABLED')", false},
      {"campaign.name LIKE '%Search'", true},
      {"campaign.name NOT LIKE 'Brand%'", false},
      {"campaign.labels IS NULL", true},
      {"campaign.name IS NOT NULL", true},
      {"segments.device = MOBILE", true},
  };
  for (const auto& c : cases) {
    auto q = gaql::parse("SELECT campaign.id FROM campaign WHERE " + c.where);
    ASSERT_TRUE(q) << c.where << ": " << q.error();
    EXPECT_EQ(gaql::matches(q->where[0], kRow), c.kept) << c.where;
  }
}

TEST(Gaql, DayBoundsAndTheirRefusal) {
  auto q = gaql::parse(
      "SELECT segments.date FROM campaign WHERE segments.date > '2026-12-01' AND segments.date <= '2026-12-07'");
  ASSERT_TRUE(q);
  auto b = gaql::date_bounds(*q, "segments.date");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->first, 20788 + 1);  // 2026-12-01 is day 20,788 since 1970
  EXPECT_EQ(b->last, 20794);
  auto open = gaql::parse("SELECT segments.date FROM campaign WHERE segments.date >= '2026-12-01'");
  ASSERT_TRUE(open);
  EXPECT_FALSE(gaql::date_bounds(*open, "segments.date")->last);
  auto bad = gaql::parse("SELECT segments.date FROM campaign WHERE segments.date = '2026-12-1'");
  ASSERT_TRUE(bad);
  EXPECT_EQ(gaql::date_bounds(*bad, "segments.date").error(),
            "segments.date is compared with '2026-12-1', which is no day");
}

TEST(Gaql, RowsAreCutToTheSelectionWithTheirResourceNames) {
  std::vector<std::string> select = {"campaign.id", "metrics.cost_micros", "ad_group.name"};
  EXPECT_EQ(gaql::project(kRow, select), OJson::parse(R"({
    "campaign": {"resourceName": "customers/1/campaigns/7", "id": "7"},
    "metrics": {"costMicros": "1500000"}})"));
  EXPECT_EQ(gaql::field_mask(select), "campaign.id,metrics.costMicros,adGroup.name");
  EXPECT_EQ(gaql::json_path("ad_group_ad.ad.responsive_search_ad.headlines"),
            "adGroupAd.ad.responsiveSearchAd.headlines");
}

TEST(Gaql, OrderAndLimit) {
  std::vector<OJson> rows = {OJson{{"metrics", {{"clicks", "9"}}}}, OJson{{"metrics", {{"clicks", "12"}}}},
                             OJson{{"metrics", {{"clicks", "100"}}}}};
  auto q = gaql::parse("SELECT metrics.clicks FROM campaign ORDER BY metrics.clicks DESC LIMIT 2");
  ASSERT_TRUE(q);
  gaql::order_and_limit(*q, rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["metrics"]["clicks"], "100");
  EXPECT_EQ(rows[1]["metrics"]["clicks"], "12");
}

}  // namespace
