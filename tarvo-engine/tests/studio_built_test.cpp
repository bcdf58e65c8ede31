// Studio on the tables the engine builds itself: a CSV file of events
// uploaded, synced and mapped as Events, then uploaded again with rows
// added, changed and removed. The table list, pages, column profiles, a
// query run again after the second upload and a model made from Studio are
// held against hand-written DuckDB SQL over the same tables, in a workspace
// with no zone and one in New York, whose clock changes the rows straddle.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/identity/runner.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"
#include "support/process.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The second upload: u1's purchase of March 10 is gone, a2's signup now has
// a plan, u5's page view is gone and three rows are new, one at 06:30 UTC on
// November 3 (01:30 in New York a second time) and one without a user.
std::string later_csv() {
  std::string csv = test::kBuiltEventsCsv;
  auto drop = [&](const std::string& line) {
    auto at = csv.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    csv.erase(at, line.size());
  };
  drop("u1,a1,purchase,2024-03-10T07:30:00Z,pro,US,34,19.99\n");
  drop("u5,,page_view,2024-11-03T07:30:00Z,,CA,33,\n");
  auto at = csv.find(",a2,signup,2024-03-11T03:30:00Z,free,DE,27,\n");
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) csv.replace(at, 45, ",a2,signup,2024-03-11T03:30:00Z,pro,DE,27,\n");
  return csv +
         "u6,,signup,2024-03-10T06:59:59Z,pro,US,45,\n"
         "u6,,purchase,2024-11-03T06:30:00Z,pro,US,45,7.05\n"
         ",a7,page_view,2024-11-03T05:59:59Z,,,,\n";
}

// The rows of a Studio page joined as the hand-written rows are, "|" between
// cells and NULL for a null.
std::vector<std::string> joined(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += (i == 0 ? "" : "|") + (row[i].is_null() ? std::string("NULL") : row[i].get<std::string>());
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

class StudioBuilt : public test::BuiltWorkspace, public ::testing::WithParamInterface<std::string> {
 protected:
  void build() {
    std::map<std::string, std::string> settings;
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
    source_ = add_csv_source(test::kBuiltEventsCsv, "App events", "events");
    raw_ = raw_table(source_);
    map_events(source_);
  }
  void second_upload() { sync_csv(source_, later_csv()); }
  std::string raw() const { return "raw." + sqltext::identifier(raw_); }

  Json page(const std::string& sql, std::uint64_t offset, std::uint32_t limit) {
    auto r = call("POST", "/v1/query", Json{{"sql", sql}, {"offset", offset}, {"limit", limit}}.dump());
    EXPECT_EQ(r.status, 200u) << sql << ": " << r.body;
    return r.status == 200u ? Json::parse(r.body) : Json::object();
  }
  Json get(const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
    return r.status == 200u ? Json::parse(r.body) : Json::object();
  }

  // Every page of `sql` of `limit` rows, first to one past the last, each
  // with the statement's row count by hand and as many rows as the slice
  // has; their rows together.
  std::vector<std::string> every_page(const std::string& sql, std::uint32_t limit) {
    const std::uint64_t total = std::stoull(hand_one("SELECT count(*) FROM (" + sql + ")"));
    std::vector<std::string> all;
    for (std::uint64_t offset = 0; offset <= total; offset += limit) {
      SCOPED_TRACE(fmt::format("offset {}", offset));
      auto p = page(sql, offset, limit);
      const auto rows = joined(p["rows"]);
      EXPECT_EQ(p["totalRows"], total);
      EXPECT_EQ(rows.size(), std::min<std::uint64_t>(limit, total - std::min<std::uint64_t>(total, offset)));
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }

  // The profile of a table against DuckDB's own counts of each column: its
  // nulls, filled share and least value, and a distinct count within the
  // values there are.
  void hold_profile(const std::string& schema, const std::string& name) {
    const std::string table = schema + "." + sqltext::identifier(name);
    auto profile = get(fmt::format("/v1/tables/{}/{}/profile", schema, name));
    ASSERT_FALSE(profile["data"].empty()) << profile.dump();
    const auto rows = std::stoll(hand_one("SELECT count(*) FROM " + table));
    for (const auto& column : profile["data"]) {
      const std::string c = column["name"];
      SCOPED_TRACE(c);
      const auto col = sqltext::identifier(c);
      const auto held = std::stoll(hand_one(fmt::format("SELECT count({}) FROM {}", col, table)));
      EXPECT_EQ(column["nulls"], rows - held);
      if (rows > 0) {
        EXPECT_NEAR(column["fillPercent"].get<double>(), 100.0 * held / rows, 0.005);
      }
      const auto least = hand_one(fmt::format("SELECT CAST(min({}) AS VARCHAR) FROM {}", col, table));
      if (least == "NULL") {
        EXPECT_TRUE(column["sample"].is_null());
      } else {
        EXPECT_EQ(column["sample"], least);
      }
      const auto distinct = column["distinct"].get<std::int64_t>();
      EXPECT_LE(distinct, held) << "more distinct values than values";
      EXPECT_EQ(distinct == 0, held == 0);
    }
  }

  std::string source_;
  std::string raw_;
};

// The table list names the raw table and the Events view, and counts the
// table's rows as DuckDB does, after each upload.
TEST_P(StudioBuilt, TheTableListCountsTheBuiltTablesAsByHand) {
  build();
  for (const char* when : {"after the first upload", "after the second upload"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the second upload") second_upload();
    auto listed = get("/v1/tables");
    std::vector<std::string> engine;
    for (const auto& t : listed["data"]) {
      engine.push_back(fmt::format("{}|{}|{}|{}", t["schema"].get<std::string>(), t["name"].get<std::string>(),
                                   t["kind"].get<std::string>(), t["rows"].is_null() ? "NULL" : t["rows"].dump()));
    }
    std::vector<std::string> by_hand;
    for (const auto& row : hand("SELECT table_schema, table_name, table_type FROM information_schema.tables "
                                "WHERE table_schema IN ('raw', 'models') ORDER BY table_schema, table_name")) {
      const auto schema = row.substr(0, row.find('|'));
      const auto name = row.substr(schema.size() + 1, row.rfind('|') - schema.size() - 1);
      const bool view = row.ends_with("|VIEW");
      by_hand.push_back(fmt::format(
          "{}|{}|{}|{}", schema, name, view ? "view" : "table",
          view ? "NULL" : hand_one(fmt::format("SELECT count(*) FROM {}.{}", schema, sqltext::identifier(name)))));
    }
    EXPECT_EQ(engine, by_hand);
    EXPECT_NE(std::find(engine.begin(), engine.end(), "models|events|view|NULL"), engine.end());
    // The second upload's rows replace the first's: none is lost or doubled.
    const auto rows = std::string_view(when) == "after the first upload" ? test::kBuiltEventsCsv : later_csv();
    EXPECT_EQ(hand_one("SELECT count(*) FROM " + raw()),
              std::to_string(std::count(rows.begin(), rows.end(), '\n') - 1));
    EXPECT_EQ(hand_one("SELECT count(*) FROM models.events"), hand_one("SELECT count(*) FROM " + raw()));
  }
}

// Pages of statements over the built tables, first to past the last: each
// page is the same slice by hand, and together the pages hold every row
// once, even where the order has ties and NULLs, or a filter keeps few rows.
TEST_P(StudioBuilt, PagesAreTheSlicesOfTheStatementByHand) {
  build();
  struct Case {
    const char* what;
    std::string sql;
    std::uint32_t limit;
    // How the pages are held against the statement by hand: row for row,
    // as the same rows in any order, or by their first cells in order alone
    // (rows that tie on the order may come in any order, on any page).
    enum { Rows, Unordered, FirstCells } held;
  };
  const std::string local = GetParam().empty()
                                ? "timestamp"
                                : fmt::format("timezone({}, timestamp::TIMESTAMPTZ)", sqltext::literal(GetParam()));
  const std::vector<Case> cases = {
      {"events in time order, by instants around the clock changes",
       "SELECT event_name, user_id, timestamp, value FROM models.events ORDER BY timestamp, event_key", 4, Case::Rows},
      {"NULLs first and ties of a user, broken by the time",
       "SELECT user_id, event_name, timestamp FROM models.events ORDER BY user_id NULLS FIRST, timestamp DESC", 5,
       Case::Rows},
      {"ties of a plan alone, NULLs last",
       "SELECT plan, event, happened_at FROM " + raw() + " ORDER BY plan NULLS LAST", 3, Case::FirstCells},
      {"a filter on the purchases, by value",
       "SELECT user_id, value, timestamp FROM models.events WHERE event_name = 'purchase' ORDER BY value DESC, "
       "timestamp",
       2, Case::Rows},
      {"the local day of each event, counted",
       fmt::format("SELECT CAST({} AS DATE) AS day, count(*) AS n, sum(value) AS v FROM models.events GROUP BY day "
                   "ORDER BY day",
                   local),
       2, Case::Rows},
      {"an unordered read of the raw table", "SELECT user_id, anonymous_id, event, value FROM " + raw(), 7,
       Case::Unordered},
  };
  for (const char* when : {"after the first upload", "after the second upload"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the second upload") second_upload();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto all = every_page(c.sql, c.limit);
      const auto by_hand = hand(c.sql);
      EXPECT_FALSE(by_hand.empty());
      auto first_cells = [](std::vector<std::string> rows) {
        for (auto& row : rows) row = row.substr(0, row.find('|'));
        return rows;
      };
      switch (c.held) {
        case Case::Rows:
          EXPECT_EQ(all, by_hand);
          break;
        case Case::Unordered:
          EXPECT_EQ(sorted(all), sorted(by_hand));
          break;
        case Case::FirstCells:
          EXPECT_EQ(first_cells(all), first_cells(by_hand));
          break;
      }
    }
  }
}

// A column profile of the raw table and of the Events view: the nulls, the
// filled share and the least value as by hand; the distinct count is
// DuckDB's estimate, within what the column holds.
TEST_P(StudioBuilt, ProfilesCountWhatTheColumnsHoldAsByHand) {
  build();
  for (const char* when : {"after the first upload", "after the second upload"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the second upload") second_upload();
    for (const auto& [schema, name] : {std::pair<std::string, std::string>("models", "events"), {"raw", raw_}}) {
      SCOPED_TRACE(schema + "." + name);
      hold_profile(schema, name);
    }
  }
}

// A query kept by the user and run again after the second upload, and a
// model made from Studio over the Events view, answer what DuckDB answers
// over the rows as they are then.
TEST_P(StudioBuilt, AQueryAndAModelRunAgainAfterTheSecondUploadAsByHand) {
  build();
  const std::string kept =
      "SELECT user_id, count(*) AS events, sum(value) AS spent, min(timestamp) AS first_seen FROM models.events "
      "GROUP BY user_id ORDER BY user_id NULLS FIRST";
  auto made = call("POST", "/v1/models",
                   Json{{"name", "Purchases by user"},
                        {"sql", "SELECT user_id, timestamp, value FROM models.events WHERE event_name = 'purchase'"}}
                       .dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string slug = Json::parse(made.body)["slug"];
  const std::string over_model = fmt::format(
      "SELECT user_id, count(*) AS n, sum(value) AS v FROM models.{} GROUP BY ALL ORDER BY user_id NULLS FIRST",
      sqltext::identifier(slug));
  for (const char* when : {"after the first upload", "after the second upload"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the second upload") second_upload();
    for (const auto& sql : {kept, over_model}) {
      SCOPED_TRACE(sql);
      auto p = page(sql, 0, 1000);
      EXPECT_EQ(joined(p["rows"]), hand(sql));
      EXPECT_EQ(p["totalRows"].dump(), hand_one("SELECT count(*) FROM (" + sql + ")"));
    }
    EXPECT_EQ(hand_one(fmt::format("SELECT count(*) FROM models.{}", sqltext::identifier(slug))),
              hand_one("SELECT count(*) FROM models.events WHERE event_name = 'purchase'"));
  }
}

// The event catalog counts each event name of the upload, with its first
// and last times, and the preview and the detail of the raw table show its
// rows and columns, as DuckDB has them after each upload.
TEST_P(StudioBuilt, TheCatalogAndThePreviewShowTheBuiltRowsAsByHand) {
  build();
  for (const char* when : {"after the first upload", "after the second upload"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the second upload") second_upload();
    auto events = get("/v1/catalog/events");
    std::vector<std::string> engine;
    for (const auto& e : events["data"]) {
      engine.push_back(fmt::format("{}|{}|{}|{}|{}", e["eventName"].get<std::string>(),
                                   e["sourceId"].get<std::string>(), e["events"].dump(),
                                   e["firstSeenAt"].get<std::string>(), e["lastSeenAt"].get<std::string>()));
    }
    EXPECT_EQ(sorted(engine),
              sorted(hand("SELECT event_name, source_id, count(*), strftime(min(timestamp), '%Y-%m-%dT%H:%M:%SZ'), "
                          "strftime(max(timestamp), '%Y-%m-%dT%H:%M:%SZ') FROM models.events GROUP BY ALL")))
        << events.dump();
    auto properties = get("/v1/catalog/event-properties?event=purchase");
    std::vector<std::string> seen;
    for (const auto& p : properties["data"]) {
      seen.push_back(p["property"].get<std::string>() + "|" +
                     (p["lastSeenAt"].is_null() ? "NULL" : p["lastSeenAt"].get<std::string>()));
    }
    EXPECT_EQ(sorted(seen), sorted(hand("SELECT k, strftime(max(timestamp), '%Y-%m-%dT%H:%M:%SZ') FROM (SELECT "
                                        "unnest(json_keys(properties)) AS k, timestamp FROM models.events WHERE "
                                        "event_name = 'purchase') GROUP BY k")));
    auto preview = get("/v1/tables/raw/" + raw_ + "/preview?limit=500");
    EXPECT_EQ(sorted(joined(preview["rows"])), sorted(hand("SELECT * FROM " + raw())));
    auto detail = get("/v1/tables/raw/" + raw_);
    std::vector<std::string> columns;
    for (const auto& c : detail["columns"])
      columns.push_back(c["name"].get<std::string>() + "|" + c["type"].get<std::string>());
    EXPECT_EQ(columns, hand("SELECT column_name, column_type FROM (DESCRIBE " + raw() + ")"));
    EXPECT_EQ(detail["rows"].dump(), hand_one("SELECT count(*) FROM " + raw()));
    auto nested = call("POST", "/v1/query",
                       Json{{"sql",
                             "SELECT identifiers, properties, timestamp::TIMESTAMPTZ AS at FROM models.events ORDER BY "
                             "timestamp, event_key"},
                            {"nestedAsJson", true}}
                           .dump());
    ASSERT_EQ(nested.status, 200u) << nested.body;
    EXPECT_EQ(joined(Json::parse(nested.body)["rows"]),
              hand("SELECT to_json(identifiers), properties, strftime(timestamp, '%Y-%m-%d %H:%M:%S+00') FROM "
                   "models.events ORDER BY timestamp, event_key"));
  }
}

// A model made from Studio and kept as a table is run again by the second
// upload, and its table is then what DuckDB makes of the model's statement
// by hand: rebuilt whole, or merged by event key, where the removed rows
// stay and the new ones come in once.
TEST_P(StudioBuilt, AModelTableFollowsTheSecondUploadAsByHand) {
  struct Case {
    const char* what;
    const char* sql;
    const char* settings;
    bool keeps_removed;  // the first run's rows stay beside the new ones
  } cases[] = {
      {"rebuilt whole", "SELECT user_id, timestamp, value, event_key FROM models.events WHERE event_name = 'purchase'",
       R"({"writeMode":"replace"})", false},
      {"merged by key", "SELECT user_id, timestamp, value, event_key FROM models.events",
       R"({"writeMode":"merge","uniqueKeys":["event_key"]})", true},
  };
  build();
  std::vector<std::pair<std::string, std::string>> made;  // id, slug
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/models", Json{{"name", c.what}, {"sql", c.sql}}.dump());
    ASSERT_EQ(r.status, 201u) << c.what << ": " << r.body;
    made.emplace_back(Json::parse(r.body)["id"], Json::parse(r.body)["slug"]);
    auto table = call("POST", "/v1/models/" + made.back().first + "/table", c.settings);
    ASSERT_EQ(table.status, 200u) << c.what << ": " << table.body;
  }
  // The model's last run, once one after `before` has ended.
  auto run_after = [&](const std::string& id, const std::string& before) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      auto m = get("/v1/models/" + id)["table"];
      if (m["lastRunJobId"].is_string() && m["lastRunJobId"] != before && m["lastRunStatus"].is_string() &&
          m["lastRunStatus"] != "running" && m["lastRunStatus"] != "queued") {
        return m;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json();
  };
  std::vector<std::string> runs(made.size());
  std::vector<std::vector<std::string>> was(made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto run = run_after(made[i].first, "");
    ASSERT_TRUE(run.is_object()) << "no run of the model's table";
    EXPECT_EQ(run["lastRunStatus"], "completed") << run.dump();
    runs[i] = run["lastRunJobId"];
    const std::string mine =
        fmt::format("SELECT * FROM models.{} ORDER BY event_key", sqltext::identifier(made[i].second));
    const auto first = hand(mine);
    EXPECT_EQ(first, hand(std::string(cases[i].sql) + " ORDER BY event_key"));
    EXPECT_EQ(joined(page(mine, 0, 1000)["rows"]), first);
    was[i] = first;
  }
  sync_csv(source_, later_csv() + "u7,,purchase,2024-11-04T04:30:01Z,pro,US,30,1.00\n");
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto run = run_after(made[i].first, runs[i]);
    ASSERT_TRUE(run.is_object()) << "no run of the model's table after the second upload";
    EXPECT_EQ(run["lastRunStatus"], "completed") << run.dump();
    const std::string mine =
        fmt::format("SELECT * FROM models.{} ORDER BY event_key", sqltext::identifier(made[i].second));
    auto expected = hand(std::string(cases[i].sql) + " ORDER BY event_key");
    if (cases[i].keeps_removed) {
      expected.insert(expected.end(), was[i].begin(), was[i].end());
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    }
    EXPECT_EQ(sorted(hand(mine)), sorted(expected));
    EXPECT_EQ(joined(page(mine, 0, 1000)["rows"]), hand(mine));
    // The table list counts the model's table as it now stands.
    const auto listed = get("/v1/tables")["data"];
    const auto entry = std::find_if(listed.begin(), listed.end(), [&](const Json& t) {
      return t["schema"] == "models" && t["name"] == made[i].second;
    });
    ASSERT_NE(entry, listed.end()) << listed.dump();
    EXPECT_EQ((*entry)["kind"], "table");
    EXPECT_EQ((*entry)["rows"].dump(), std::to_string(expected.size()));
  }
}

// The connector test kit's shop, synced twice: every table Studio lists is
// counted, profiled and read whole as by hand.
TEST_P(StudioBuilt, TheShopsTablesAreListedProfiledAndReadAsByHand) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings, true);
  const auto shop = add_shop();
  ASSERT_FALSE(shop.empty());
  for (const char* when : {"after the first sync", "after the second sync"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the second sync") {
      auto sync = call("POST", "/v1/sources/" + shop + "/sync");
      ASSERT_EQ(sync.status, 202u) << sync.body;
      ASSERT_EQ(job_ended(shop, Json::parse(sync.body)["jobId"]), "completed");
    }
    // The identity run a sync starts writes the events' persons: the tables
    // are read once it has ended, the request read before the status so
    // that a run starting between the two does not pass for none.
    ASSERT_TRUE(test::eventually(
        [&] {
          const bool asked = state_->identity().requested();
          return !asked && !state_->identity().is_running();
        },
        std::chrono::seconds(60)));
    auto listed = get("/v1/tables");
    ASSERT_GE(listed["data"].size(), 2u) << listed.dump();
    for (const auto& t : listed["data"]) {
      const std::string schema = t["schema"], name = t["name"];
      SCOPED_TRACE(schema + "." + name);
      const std::string table = schema + "." + sqltext::identifier(name);
      if (t["kind"] == "table") {
        EXPECT_EQ(t["rows"].dump(), hand_one("SELECT count(*) FROM " + table));
      }
      hold_profile(schema, name);
      const std::string all = "SELECT * FROM " + table;
      auto p = page(all, 0, 1000);
      EXPECT_EQ(sorted(joined(p["rows"])), sorted(hand(all)));
    }
  }
}

// Ad rows in dollars uploaded and mapped as ad data, then uploaded again
// with a day's spend corrected, a row removed and a row added: the
// marketing overview's totals, days, platforms and campaigns are those of
// DuckDB over models.ads, for ranges across the spring clock change.
TEST_P(StudioBuilt, TheMarketingOverviewFollowsTheSecondUploadAsByHand) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  const std::string first =
      "date,platform,account,campaign_id,campaign,ad_id,ad,impressions,clicks,spend,revenue,conversions,currency\n"
      "2024-03-09,meta_ads,a1,c1,Retarget,ad1,Ad one,100,10,40.00,80.00,2,USD\n"
      "2024-03-10,meta_ads,a1,c1,Retarget,ad1,Ad one,200,0,12.50,5.00,0,USD\n"
      "2024-03-10,google_ads,g1,c2,Brand,ad2,Ad two,0,0,25.50,0,0,USD\n"
      "2024-03-11,google_ads,g1,c2,Brand,ad2,Ad two,50,5,30.00,60.00,1,USD\n"
      "2024-03-11,google_ads,g1,c3,,ad3,Ad three,5,1,1.25,0,0,USD\n";
  const std::string later =
      "date,platform,account,campaign_id,campaign,ad_id,ad,impressions,clicks,spend,revenue,conversions,currency\n"
      "2024-03-09,meta_ads,a1,c1,Retarget,ad1,Ad one,100,10,40.00,80.00,2,USD\n"
      "2024-03-10,meta_ads,a1,c1,Retarget,ad1,Ad one,200,0,14.75,5.00,0,USD\n"
      "2024-03-11,google_ads,g1,c2,Brand,ad2,Ad two,50,5,30.00,60.00,1,USD\n"
      "2024-03-11,google_ads,g1,c3,,ad3,Ad three,5,1,1.25,0,0,USD\n"
      "2024-03-12,meta_ads,a1,c1,Retarget,ad1,Ad one,10,1,3.00,9.00,1,USD\n";
  const auto ads = add_csv_source(first, "Ads", "ads");
  ASSERT_FALSE(map_ads(ads, "Ads").empty());
  const std::pair<const char*, const char*> ranges[] = {
      {"2024-03-09", "2024-03-12"}, {"2024-03-10", "2024-03-10"}, {"2024-03-11", "2024-03-13"}};
  for (const char* when : {"after the first upload", "after the second upload"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the second upload") sync_csv(ads, later);
    for (const auto& [from, to] : ranges) {
      SCOPED_TRACE(fmt::format("{} to {}", from, to));
      const std::string in = fmt::format("CAST(v_date AS DATE) BETWEEN DATE '{}' AND DATE '{}'", from, to);
      auto o = get(fmt::format("/v1/reports/marketing-overview?from={}&to={}", from, to));
      const auto totals = hand_one(
          "SELECT printf('%g', COALESCE(sum(v_spend), 0)), printf('%g', COALESCE(sum(v_revenue), 0)), "
          "printf('%g', COALESCE(sum(v_conversions), 0)) FROM models.ads WHERE " +
          in);
      EXPECT_EQ(
          fmt::format("{}|{}|{}", o["spend"].get<double>(), o["revenue"].get<double>(), o["conversions"].get<double>()),
          totals)
          << o.dump();
      std::vector<std::string> mix, campaigns, daily;
      for (const auto& m : o["mix"])
        mix.push_back(fmt::format("{}|{}", m["platform"].get<std::string>(), m["spend"].get<double>()));
      for (const auto& c : o["campaigns"]) {
        campaigns.push_back(fmt::format("{}|{}|{}", c["campaign"].is_null() ? "NULL" : c["campaign"].get<std::string>(),
                                        c["channel"].get<std::string>(), c["spend"].get<double>()));
      }
      for (const auto& d : o["daily"]) {
        if (d["spend"].get<double>() != 0)
          daily.push_back(fmt::format("{}|{}|{}", d["day"].get<std::string>(), d["platform"].get<std::string>(),
                                      d["spend"].get<double>()));
      }
      for (const char* level : {"channel", "campaign", "ad"}) {
        SCOPED_TRACE(level);
        auto u = call("POST", "/v1/reports/marketing/query", Json{{"from", from}, {"to", to}, {"level", level}}.dump());
        ASSERT_EQ(u.status, 200u) << u.body;
        EXPECT_EQ(fmt::format("{}", Json::parse(u.body)["totals"]["spend"].get<double>()),
                  totals.substr(0, totals.find('|')));
      }
      EXPECT_EQ(sorted(mix), sorted(hand("SELECT v_ad_platform, printf('%g', sum(v_spend)) FROM models.ads WHERE " +
                                         in + " GROUP BY 1")));
      EXPECT_EQ(sorted(campaigns), sorted(hand("SELECT COALESCE(v_campaign_name, v_campaign_id), v_ad_platform, "
                                               "printf('%g', sum(v_spend)) FROM models.ads WHERE " +
                                               in + " GROUP BY 1, 2")));
      EXPECT_EQ(
          sorted(daily),
          sorted(hand("SELECT CAST(v_date AS DATE), v_ad_platform, printf('%g', sum(v_spend)) FROM models.ads WHERE " +
                      in + " GROUP BY 1, 2 HAVING sum(v_spend) <> 0")));
    }
  }
}

// Computed properties over the built events, each a formula over an
// uploaded column that is text in the events' properties (a blank as none):
// their views, and Studio's reads of them, are the same values by hand
// after each upload, through zero divisors, missing values, the binding of
// the operators and days counted across the clock changes.
TEST_P(StudioBuilt, ComputedFormulasOverTheBuiltEventsAreTheirValuesByHand) {
  build();
  struct Case {
    const char* dimension;
    const char* expression;
    const char* by_hand;
  } cases[] = {
      {"age_twice", "age * 2", "CAST(properties->>'age' AS DOUBLE) * 2"},
      {"value_cents", "value * 100", "CAST(properties->>'value' AS DOUBLE) * 100"},
      // A zero divisor and a missing age are both no value.
      {"age_over_gap", "age / (age - 34)",
       "CASE WHEN TRY_CAST(properties->>'age' AS DOUBLE) - 34 = 0 THEN NULL "
       "ELSE TRY_CAST(properties->>'age' AS DOUBLE) / (TRY_CAST(properties->>'age' AS DOUBLE) - 34) END"},
      // A sign binds tighter than a product, subtraction to the left, and
      // `not` looser than a comparison.
      {"age_signed", "-age * 2 + 1 - 10 - 5", "-TRY_CAST(properties->>'age' AS DOUBLE) * 2 + 1 - 15"},
      {"not_pro", "not plan = 'pro'", "NOT ((properties->>'plan') = 'pro')"},
      {"pro_or_fr", "age > 30 and plan = 'pro' or country = 'FR'",
       "(TRY_CAST(properties->>'age' AS DOUBLE) > 30 AND (properties->>'plan') = 'pro') OR (properties->>'country') = "
       "'FR'"},
      {"cents_or_none", "if(is_set(value), value * 100, -1)",
       "CASE WHEN COALESCE(trim(properties->>'value') <> '', false) "
       "THEN TRY_CAST(properties->>'value' AS DOUBLE) * 100 ELSE -1 END"},
      {"spent_and_age", "coalesce(value, 0) + age",
       "COALESCE(TRY_CAST(properties->>'value' AS DOUBLE), 0) + TRY_CAST(properties->>'age' AS DOUBLE)"},
      {"age_capped", "min(age, 30)",
       "CASE WHEN TRY_CAST(properties->>'age' AS DOUBLE) IS NULL THEN NULL "
       "ELSE least(TRY_CAST(properties->>'age' AS DOUBLE), 30) END"},
      {"value_third", "round(value / 3, 2)", "round(TRY_CAST(properties->>'value' AS DOUBLE) / 3, 2)"},
      {"plan_in", "concat(country, '-', plan)", "(properties->>'country') || '-' || (properties->>'plan')"},
      // Days between UTC instants, whatever the workspace's zone.
      {"days_to_november", "days_between(happened_at, '2024-11-04')",
       "date_diff('day', CAST(CAST(properties->>'happened_at' AS TIMESTAMPTZ) AT TIME ZONE 'UTC' AS DATE), "
       "DATE '2024-11-04')"},
  };
  std::vector<std::string> views;
  for (const auto& c : cases) {
    Json config{{"kind", "formula"},
                {"dimension", c.dimension},
                {"propertySource", "events"},
                {"formula", {{"expression", c.expression}}}};
    auto created = call("POST", "/v1/computed-properties", Json{{"name", c.dimension}, {"config", config}}.dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    views.push_back(Json::parse(created.body)["viewName"]);
  }
  for (const char* when : {"after the first upload", "after the second upload"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the second upload") second_upload();
    for (std::size_t i = 0; i < views.size(); ++i) {
      SCOPED_TRACE(cases[i].dimension);
      const std::string mine = fmt::format("SELECT event_key, {} FROM models.{} ORDER BY event_key",
                                           sqltext::identifier(cases[i].dimension), sqltext::identifier(views[i]));
      const auto theirs =
          hand(fmt::format("SELECT event_key, {} FROM models.events ORDER BY event_key", cases[i].by_hand));
      EXPECT_EQ(theirs.size(), std::stoull(hand_one("SELECT count(*) FROM models.events")));
      EXPECT_EQ(hand(mine), theirs);
      EXPECT_EQ(joined(page(mine, 0, 1000)["rows"]), theirs);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, StudioBuilt, ::testing::Values("", "America/New_York"), [](const auto& info) {
  if (info.param.empty()) return std::string("Unset");
  return info.param.substr(info.param.find('/') + 1);
});

}  // namespace
