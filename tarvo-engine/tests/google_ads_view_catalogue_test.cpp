// The built-in Google Ads view catalogue: its reading, column keys and JSON
// form, and fitting its views to a resource type list.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"
#include "engine/google_ads_views/catalogue.hpp"
#include "engine/google_ads_views/fit.hpp"
#include "slog/slog.hpp"
#include "support/google_ads_view_types.hpp"

namespace {

namespace views = tarvo_engine::google_ads_views;
namespace types = tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;

std::string json_of(const views::View& v) {
  decode::JsonWriter w;
  views::write(w, v);
  return w.take();
}

views::Column column(const std::string& json) {
  auto c = decode::from_json<views::Column>(json);
  EXPECT_TRUE(c) << c.error().detail();
  return c ? *c : views::Column{};
}

TEST(GoogleAdsViewCatalogue, BuiltInContentLoads) {
  const auto& all = views::catalogue();
  ASSERT_EQ(all.folders.size(), 3u);
  EXPECT_EQ(all.folders[2].id, "shared_library");
  EXPECT_EQ(all.folders[2].titles.en_AU, "Shared Library");
  ASSERT_EQ(all.statistics.size(), 7u);
  EXPECT_EQ(all.statistics[3].id, "average_cpc");
  ASSERT_EQ(all.views.size(), 24u);
  std::size_t columns = 0;
  std::set<std::string> distinct;
  for (const auto& v : all.views) {
    std::set<std::string> in_view;
    for (const auto& c : v.columns) {
      EXPECT_TRUE(in_view.insert(c.id).second) << v.id << " " << c.id;
      distinct.insert(c.id);
    }
    columns += v.columns.size();
  }
  EXPECT_EQ(columns, 259u);
  EXPECT_EQ(distinct.size(), 110u);
  EXPECT_EQ(all.views[21].id, "responsive_search_ads");
  EXPECT_EQ(all.views[21].columns.size(), 50u);
  EXPECT_EQ(all.views[21].columns[1].id, "ad.responsive_search_ad.headlines[0].text");
  EXPECT_EQ(all.views[21].columns[2].id, "ad.responsive_search_ad.headlines[0].pinned_field");
  EXPECT_EQ(views::read_catalogue(views::embedded_text()).has_value(), true);
  EXPECT_EQ(views::embedded_text().back(), '\n');
}

TEST(GoogleAdsViewCatalogue, ColumnKeys) {
  struct Case {
    const char* column;
    const char* key;
  } cases[] = {
      {R"({"titles":{"en":"N"},"path":"name"})", "name"},
      {R"({"titles":{"en":"N"},"path":"name","id":"mine"})", "name"},
      {R"({"titles":{"en":"N"},"path":"optimization_score","format":"percent"})", "optimization_score"},
      {R"({"titles":{"en":"N"},"path":"status","display":"icon"})", "@icon:status"},
      {R"({"titles":{"en":"N"},"path":"name","lineage":"campaign"})", "@campaign:name"},
      {R"({"titles":{"en":"N"},"path":"period","reference":{"field":"campaign_budget","resource":"campaign_budget"}})",
       "@campaign_budget>period"},
      {R"({"titles":{"en":"N"},"paths":["amount_micros","total_amount_micros"],)"
       R"("reference":{"field":"campaign_budget","resource":"campaign_budget"}})",
       "@campaign_budget>amount_micros|total_amount_micros"},
      {R"({"titles":{"en":"N"},"join":["primary_status","approval_status"]})", "@join:primary_status|approval_status"},
      {R"({"titles":{"en":"N"},"path":"primary_status","edited":"status"})", "@primary_status"},
      {R"({"titles":{"en":"N"},"paths":["cpc_bid_micros","effective_cpc_bid_micros"]})",
       "@cpc_bid_micros|effective_cpc_bid_micros"},
      {R"({"titles":{"en":"N"},"path":"ad.responsive_search_ad.headlines","index":0,"key":"text"})",
       "ad.responsive_search_ad.headlines[0].text"},
      {R"({"titles":{"en":"N"},"path":"a.list","index":3})", "@a.list"},
      {R"({"titles":{"en":"N"},"path":"name","blank":[{"titles":{"en":"-"}}]})", "@name"},
      {R"({"titles":{"en":"S"},"scope":{"campaign_criterion":{"en":"C"}}})", "@scope"},
  };
  for (const auto& c : cases) EXPECT_EQ(views::column_key(column(c.column)), c.key) << c.column;
}

TEST(GoogleAdsViewCatalogue, UnreadableTextsAreRefusedWhole) {
  const std::string view =
      R"({"id":"v","titles":{"en":"V"},"order":1,"sources":[{"resource":"campaign"}],"columns":[]})";
  struct Case {
    std::string text;
    std::string starts;  // the error's opening
    std::string has;     // a part of it
  } cases[] = {
      {R"({"folders":[],"statistics":[{"id":"reach","titles":{"en":"R"}}],"views":[]})", "no statistic reach", ""},
      {R"({"folders":[],"statistics":[{"id":"ctr","titles":{"en":"C"}},{"id":"ctr","titles":{"en":"C"}}],"views":[]})",
       "two statistics ctr", ""},
      {R"({"folders":[],"statistics":[{"id":"ctr"}],"views":[]})", "views.json: ", "missing field `titles`"},
      {R"({"folders":[],"views":[{"id":"v","titles":{"en":"V"},"order":1,"sources":[],"columns":[],"filters":1}]})",
       "views.json: ", "unknown field `filters`"},
      {R"({"folders":[{"id":"f","titles":{"en":"F"},"order":-1}],"views":[]})", "views.json: ", ""},
      {R"({"folders":[{"id":"f","titles":{"en":"F"},"order":4294967296}],"views":[]})", "views.json: ", ""},
      {R"({"folders":[],"views":[{"id":"v","titles":{"en":"V"},"order":1,"sources":[],)"
       R"("columns":[{"titles":{"en":"C"},"display":"big"}]}]})",
       "views.json: ", "unknown variant `big`"},
      {R"({"folders":[],"views":[],"views":[]})", "views.json: ", "duplicate field `views`"},
      {"{\"folders\":[", "views.json: ", ""},
  };
  for (const auto& c : cases) {
    auto r = views::read_catalogue(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().substr(0, c.starts.size()), c.starts) << r.error();
    EXPECT_NE(r.error().find(c.has), std::string::npos) << r.error();
  }
  auto bare = views::read_catalogue(R"({"folders":[],"views":[)" + view + "]}");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->statistics.empty());
  EXPECT_EQ(bare->views.size(), 1u);
}

TEST(GoogleAdsViewCatalogue, WritesKeysInOrderAndMapsByKey) {
  const auto& all = views::catalogue();
  auto campaigns = Json::parse(json_of(all.views[0]));
  std::vector<std::string> keys;
  for (const auto& [k, v] : campaigns.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "titles", "order", "sources", "columns", "statistics"}));
  std::vector<std::string> choices;
  for (const auto& [k, v] : campaigns["columns"][3]["values"].items()) choices.push_back(k);
  EXPECT_EQ(choices, (std::vector<std::string>{"DEMAND_GEN", "DISPLAY", "HOTEL", "PERFORMANCE_MAX", "SEARCH",
                                               "SHOPPING", "VIDEO"}));
  EXPECT_EQ(campaigns["columns"][3]["values"]["VIDEO"].dump(), R"({"en":"Video","en_AU":"In-stream video"})");
  EXPECT_EQ(campaigns["columns"][2].dump(),
            R"({"id":"@join:primary_status","titles":{"en":"Status"},"join":["primary_status"],)"
            R"("detail":"primary_status_reasons","edited":"status"})");
  auto keywords = Json::parse(json_of(all.views[2]));
  EXPECT_EQ(keywords["folder"], "keywords_targeting");
  EXPECT_EQ(keywords["sources"].dump(),
            R"([{"resource":"ad_group_criterion","where":{"negative":[false],"type":["KEYWORD"]}}])");
  EXPECT_EQ(keywords["add"].dump(), R"(["keyword"])");
  auto groups = Json::parse(json_of(all.views[12]));
  EXPECT_EQ(groups["columns"][0]["blank"].dump(),
            R"([{"when":"listing_group.parent_ad_group_criterion","titles":{"en":"Everything else"}},)"
            R"({"titles":{"en":"All products"}}])");
  auto budgets = Json::parse(json_of(all.views[23]));
  EXPECT_EQ(budgets["sources"].dump(), R"([{"resource":"campaign_budget","where":{"explicitly_shared":[true]}}])");
  EXPECT_FALSE(budgets.contains("add"));
  EXPECT_FALSE(budgets.contains("statistics"));
}

// ---- fitting ----

std::vector<std::string> ids(const std::vector<views::View>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.id);
  return out;
}

TEST(GoogleAdsViewFitting, AFullListKeepsEverything) {
  const auto& all = views::catalogue();
  auto fitted = views::for_types(test_support::view_types(all));
  EXPECT_EQ(fitted.views.size(), 24u);
  EXPECT_EQ(fitted.folders.size(), 3u);
  for (const auto& v : all.views) EXPECT_EQ(views::misfit(all, test_support::view_types(all), v), std::nullopt) << v.id;
}

TEST(GoogleAdsViewFitting, AMissingBudgetTypeTakesItsViewsAndFolder) {
  const auto& all = views::catalogue();
  auto list = test_support::view_types(all);
  list.resources.erase("campaign_budget");
  slog::Capture cap(slog::Level::Warn);
  auto fitted = views::for_types(list);
  ASSERT_EQ(cap.records().size(), 2u);
  EXPECT_EQ(cap.records()[0].level, slog::Level::Warn);
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"Google Ads view left out: column Budget: no type campaign_budget",
                                      "Google Ads view left out: no type campaign_budget"}));
  ASSERT_EQ(cap.records()[1].fields.size(), 1u);
  EXPECT_EQ(cap.records()[1].fields[0].name, "view");
  EXPECT_NE(cap.records()[1].line.find("shared_budgets"), std::string::npos) << cap.records()[1].line;
  EXPECT_EQ(fitted.views.size(), 22u);
  EXPECT_EQ(ids(fitted.views).front(), "ad_groups");
  EXPECT_EQ(views::misfit(all, list, all.views[0]), "column Budget: no type campaign_budget");
  EXPECT_EQ(views::misfit(all, list, all.views[23]), "no type campaign_budget");
  ASSERT_EQ(fitted.folders.size(), 2u);
  EXPECT_EQ(fitted.folders[1].id, "ads");

  auto none = views::for_types(types::TypeList{});
  EXPECT_TRUE(none.views.empty());
  EXPECT_TRUE(none.folders.empty());
}

TEST(GoogleAdsViewFitting, ProblemsInTheOrderTheyAreChecked) {
  // A small list: campaigns and ad groups with a few fields.
  types::TypeList list;
  auto& campaign = list.resources["campaign"];
  campaign.name = "campaign";
  campaign.fields = {{.path = "name", .kind = types::FieldKind::Text},
                     {.path = "status", .kind = types::FieldKind::Choice, .choices = {"ENABLED", "PAUSED"}},
                     {.path = "score", .kind = types::FieldKind::Number},
                     {.path = "serving", .kind = types::FieldKind::Boolean},
                     {.path = "budget", .kind = types::FieldKind::Text},
                     {.path = "count", .kind = types::FieldKind::Integer},
                     {.path = "items", .kind = types::FieldKind::Object, .repeated = true}};
  auto& group = list.resources["ad_group"];
  group = campaign;
  group.name = "ad_group";
  auto& ad = list.resources["ad_group_ad"];
  ad = campaign;
  ad.name = "ad_group_ad";
  views::Catalogue cat;
  cat.folders.push_back({.id = "f", .titles = {"F"}});

  struct Case {
    const char* view;     // JSON of one view
    const char* problem;  // nullptr: it fits
  } cases[] = {
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"N"},"path":"name"}]})", nullptr},
      {R"({"folder":"g","sources":[{"resource":"campaign"}],"columns":[]})", "no folder g"},
      {R"({"sources":[],"columns":[]})", "no sources"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[],"add":["ad"]})", "cannot add ad"},
      {R"({"sources":[{"resource":"campaign"},{"resource":"ad_group"}],"columns":[],"statistics":true})",
       "statistics need one source of a type with statistics"},
      {R"({"sources":[{"resource":"campaign_budget"}],"columns":[],"statistics":true})",
       "statistics need one source of a type with statistics"},
      {R"({"sources":[{"resource":"customer"}],"columns":[]})", "a pull does not store customer"},
      {R"({"sources":[{"resource":"ad_group_criterion"}],"columns":[]})", "no type ad_group_criterion"},
      {R"({"sources":[{"resource":"campaign","where":{"kind":["A"]}}],"columns":[]})", "campaign has no field kind"},
      {R"({"sources":[{"resource":"campaign","where":{"status":[]}}],"columns":[]})", "status: no values"},
      {R"({"sources":[{"resource":"campaign","where":{"status":[3]}}],"columns":[]})", "campaign.status cannot hold 3"},
      {R"({"sources":[{"resource":"campaign","where":{"status":["GONE"]}}],"columns":[]})",
       "campaign.status cannot hold \"GONE\""},
      {R"({"sources":[{"resource":"campaign","where":{"serving":["true"]}}],"columns":[]})",
       "campaign.serving cannot hold \"true\""},
      {R"({"sources":[{"resource":"campaign","where":{"count":[]}}],"columns":[]})", "count: no values"},
      {R"({"sources":[{"resource":"campaign","where":{"count":[1]}}],"columns":[]})", "campaign.count cannot hold 1"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"name"},)"
       R"({"titles":{"en":"B"},"path":"name"}]})",
       "two columns name"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"}}]})",
       "column A: needs one of path, paths, join or scope"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"name","join":["name"]}]})",
       "column A: needs one of path, paths, join or scope"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"scope":{"campaign":{"en":"C"}},)"
       R"("lineage":"campaign"}]})",
       "column A: scope names the row's own type"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"scope":{"ad_group":{"en":"C"}}}]})",
       "column A: ad_group is not a source"},
      {R"({"sources":[{"resource":"campaign"},{"resource":"ad_group"}],)"
       R"("columns":[{"titles":{"en":"A"},"scope":{"campaign":{"en":"C"}}}]})",
       "column A: no scope for ad_group"},
      {R"({"sources":[{"resource":"campaign"},{"resource":"ad_group"}],)"
       R"("columns":[{"titles":{"en":"A"},"scope":{"campaign":{"en":"C"},"ad_group":{"en":"G"}}}]})",
       nullptr},
      {R"({"sources":[{"resource":"ad_group"}],"columns":[{"titles":{"en":"A"},"path":"name","lineage":"campaign",)"
       R"("edited":"name"}]})",
       "column A: edited reads the row's own field"},
      {R"({"sources":[{"resource":"ad_group"}],"columns":[{"titles":{"en":"A"},"path":"name","lineage":"campaign",)"
       R"("reference":{"field":"budget","resource":"campaign"}}]})",
       "column A: reads either an ancestor or a reference"},
      {R"({"sources":[{"resource":"ad_group"}],"columns":[{"titles":{"en":"A"},"path":"name",)"
       R"("reference":{"field":"budget","resource":"customer"}}]})",
       "column A: a pull does not store customer"},
      {R"({"sources":[{"resource":"ad_group"}],"columns":[{"titles":{"en":"A"},"path":"name",)"
       R"("reference":{"field":"owner","resource":"campaign"}}]})",
       "column A: ad_group has no field owner"},
      {R"({"sources":[{"resource":"ad_group"}],"columns":[{"titles":{"en":"A"},"path":"name",)"
       R"("reference":{"field":"count","resource":"campaign"}}]})",
       "column A: count is not a resource name"},
      {R"({"sources":[{"resource":"ad_group"}],"columns":[{"titles":{"en":"A"},"path":"name",)"
       R"("reference":{"field":"budget","resource":"campaign_budget"}}]})",
       "column A: no type campaign_budget"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"name","lineage":"campaign"}]})",
       "column A: campaign is no source's ancestor"},
      {R"({"sources":[{"resource":"ad_group_ad"}],"columns":[{"titles":{"en":"A"},"path":"name","lineage":"campaign"}]})",
       nullptr},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"paths":["name","label"]}]})",
       "column A: campaign has no field label"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"name","detail":"why"}]})",
       "column A: campaign has no field why"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"name","edited":"title"}]})",
       "column A: campaign has no field title"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"name",)"
       R"("blank":[{"when":"parent","titles":{"en":"-"}}]}]})",
       "column A: campaign has no field parent"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"items","index":0}]})",
       "column A: index and key go together"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"name","index":0,"key":"x"}]})",
       "column A: index reads a list of messages"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"paths":["items"],"index":0,"key":"x"}]})",
       "column A: index reads a list of messages"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"items","index":0,"key":"x"}]})",
       nullptr},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"name","display":"icon"}]})",
       "column A: name is not a choice"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"status",)"
       R"("values":{"GONE":{"en":"G"}}}]})",
       "column A: status cannot hold GONE"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"name","format":"percent"}]})",
       "column A: name is not a number"},
      {R"({"sources":[{"resource":"campaign"}],"columns":[{"titles":{"en":"A"},"path":"score","format":"percent"},)"
       R"({"titles":{"en":"B"},"path":"status","display":"icon","values":{"PAUSED":{"en":"P"}}}]})",
       nullptr},
  };
  for (const auto& c : cases) {
    auto v = Json::parse(c.view);
    v["id"] = "v";
    v["titles"] = {{"en", "V"}};
    v["order"] = 1;
    auto view = decode::from_json<views::View>(v.dump());
    ASSERT_TRUE(view) << view.error().detail();
    for (auto& col : view->columns) col.id = views::column_key(col);
    auto problem = views::misfit(cat, list, *view);
    if (c.problem)
      EXPECT_EQ(problem, c.problem) << c.view;
    else
      EXPECT_EQ(problem, std::nullopt) << c.view;
    EXPECT_EQ(views::check_view(cat, list, *view), c.problem == nullptr) << c.view;
  }
}

TEST(GoogleAdsViewFitting, KeepsOnlyFoldersOfKeptViews) {
  types::TypeList list;
  list.resources["campaign"] = {.name = "campaign", .fields = {{.path = "name", .kind = types::FieldKind::Text}}};
  auto cat = views::read_catalogue(
      R"({"folders":[{"id":"a","titles":{"en":"A"},"order":1},{"id":"b","titles":{"en":"B"},"order":2},)"
      R"({"id":"a","titles":{"en":"A2"},"order":3}],"views":[)"
      R"({"id":"x","titles":{"en":"X"},"folder":"b","order":1,"sources":[{"resource":"campaign"}],)"
      R"("columns":[{"titles":{"en":"N"},"path":"label"}]},)"
      R"({"id":"y","titles":{"en":"Y"},"folder":"a","order":2,"sources":[{"resource":"campaign"}],)"
      R"("columns":[{"titles":{"en":"N"},"path":"name"}]}]})");
  ASSERT_TRUE(cat) << cat.error();
  auto fitted = views::fit(*cat, list);
  EXPECT_EQ(ids(fitted.views), (std::vector<std::string>{"y"}));
  ASSERT_EQ(fitted.folders.size(), 2u);  // repeats of a kept id both stay
  EXPECT_EQ(fitted.folders[1].titles.en, "A2");
}

}  // namespace
