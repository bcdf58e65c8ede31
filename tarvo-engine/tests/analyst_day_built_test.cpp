// An analyst's day on an uploaded file of orders: models over its raw table
// read in Studio page by page, sorted and filtered on each kind of column,
// Studio queries that are refused, and the same again after a second upload
// that changes a row, removes one, adds a column and a row whose time does
// not read as one. Each page is held against the same statement run by hand
// in DuckDB over the same warehouse, in a workspace with no zone and one in
// New York, whose clock changes the orders straddle.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqltext/quote.hpp"
#include "support/zoned_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Orders around both New York clock changes of 2024, with a time in UTC, one
// with another offset, a wall time without a zone, a day, a currency and a
// missing customer.
constexpr const char* kOrders =
    "order_id,customer,amount,currency,placed_at,local_at,order_day\n"
    "1,c1,10.50,USD,2024-03-10T06:30:00Z,2024-03-10 01:30:00,2024-03-10\n"
    "2,c1,5.25,EUR,2024-03-10T07:30:00Z,2024-03-10 03:30:00,2024-03-10\n"
    "3,c2,7.00,USD,2024-11-03T05:30:00Z,2024-11-03 01:30:00,2024-11-03\n"
    "4,c2,1.10,GBP,2024-11-03T06:30:00Z,2024-11-03 01:30:00,2024-11-03\n"
    "5,c3,99.99,USD,2024-11-04T03:30:00+02:00,2024-11-04 00:00:00,2024-11-04\n"
    "6,c3,0.01,EUR,2024-03-09T23:59:59Z,2024-03-09 23:59:59,2024-03-09\n"
    "7,,12.00,USD,2024-03-11T00:00:00Z,2024-03-11 00:00:00,2024-03-11\n";
// Order 1 changed, order 2 gone, a coupon column more, and order 8 with a
// time that is no time.
constexpr const char* kOrdersLater =
    "order_id,customer,amount,currency,placed_at,local_at,order_day,coupon\n"
    "1,c1,12.00,USD,2024-03-10T06:30:00Z,2024-03-10 01:30:00,2024-03-10,SPRING\n"
    "3,c2,7.00,USD,2024-11-03T05:30:00Z,2024-11-03 01:30:00,2024-11-03,\n"
    "4,c2,1.10,GBP,2024-11-03T06:30:00Z,2024-11-03 01:30:00,2024-11-03,\n"
    "5,c3,99.99,USD,2024-11-04T03:30:00+02:00,2024-11-04 00:00:00,2024-11-04,\n"
    "6,c3,0.01,EUR,2024-03-09T23:59:59Z,2024-03-09 23:59:59,2024-03-09,\n"
    "7,,12.00,USD,2024-03-11T00:00:00Z,2024-03-11 00:00:00,2024-03-11,\n"
    "8,c4,3.00,USD,not a time,2024-03-12 00:00:00,2024-03-12,FALL\n";

class AnalystDay : public test::ZonedWorkspace {
 protected:
  void SetUp() override {
    ZonedWorkspace::SetUp();
    source_ = add_csv_source(kOrders, "Orders", "orders");
    ASSERT_FALSE(source_.empty());
    raw_ = sqltext::qualified("raw", raw_table(source_));
  }

  // A model of `sql` made through the models route.
  void model(const std::string& name, const std::string& sql) {
    auto made = call("POST", "/v1/models", Json{{"name", name}, {"sql", sql}}.dump());
    EXPECT_EQ(made.status, 201u) << made.body;
  }

  // One Studio page: its rows joined as `hand` joins them, and its total.
  struct Page {
    unsigned status = 0;
    std::vector<std::string> rows;
    std::uint64_t total = 0;
    std::string body;
  };
  Page page(const std::string& sql, int limit = 1000, std::uint64_t offset = 0) {
    auto r = call("POST", "/v1/query", Json{{"sql", sql}, {"limit", limit}, {"offset", offset}}.dump());
    Page out{.status = r.status, .body = r.body};
    if (r.status != 200u) return out;
    const auto body = Json::parse(r.body);
    for (const auto& row : body["rows"]) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        line += (i == 0 ? "" : "|") + (row[i].is_null() ? std::string("NULL") : row[i].get<std::string>());
      }
      out.rows.push_back(std::move(line));
    }
    out.total = body["totalRows"].get<std::uint64_t>();
    return out;
  }

  // The typed model over the raw table: every column read as what it holds.
  std::string typed() const {
    return fmt::format(
        "SELECT CAST(order_id AS INTEGER) AS order_id, customer, CAST(amount AS DECIMAL(12, 2)) AS amount, currency, "
        "TRY_CAST(placed_at AS TIMESTAMPTZ) AS placed_at, CAST(local_at AS TIMESTAMP) AS local_at, "
        "CAST(order_day AS DATE) AS order_day FROM {}",
        raw_);
  }

  std::string source_;
  std::string raw_;
};

// A model whose statement ends in an order, and one that reads the raw
// table row by row, show their rows in Studio in the order DuckDB gives
// them: a LIMIT over the model takes its first rows, not the first of some
// other order.
TEST_P(AnalystDay, AModelsRowsComeInTheModelsOwnOrder) {
  model("Typed orders", typed());
  model("Totals",
        "SELECT currency, sum(amount) AS total, count(*) AS orders FROM models.typed_orders GROUP BY ALL "
        "ORDER BY total DESC");
  model("Recent", "SELECT * FROM models.typed_orders ORDER BY order_day DESC, order_id");
  const std::vector<std::string> statements{
      "SELECT * FROM models.totals",
      "SELECT * FROM models.totals LIMIT 2",
      "SELECT currency, total FROM models.totals WHERE orders > 1",
      "SELECT order_id, order_day FROM models.recent LIMIT 3",
      "SELECT order_id FROM models.recent WHERE currency = 'USD'",
      "SELECT r.amount FROM models.recent AS r WHERE r.amount > 1 LIMIT 4",
      "SELECT currency AS total, orders FROM models.totals",
      "SELECT currency, order_id FROM models.typed_orders",
      "SELECT currency, order_id FROM models.typed_orders LIMIT 3 OFFSET 2",
  };
  auto same = [&](const std::string& when) {
    for (const auto& sql : statements) {
      auto whole = page(sql);
      ASSERT_EQ(whole.status, 200u) << sql << ": " << whole.body;
      const auto by_hand = hand(sql);
      EXPECT_EQ(whole.rows, by_hand) << when << ": " << sql;
      EXPECT_EQ(whole.total, by_hand.size()) << when << ": " << sql;
    }
    // The pages of two rows of the model ordered by its day, one after
    // another to one past the end, are the slices of its rows.
    const auto rows = hand("SELECT * FROM models.recent");
    ASSERT_FALSE(rows.empty());
    for (std::size_t offset = 0; offset <= rows.size() + 2; offset += 2) {
      auto p = page("SELECT * FROM models.recent", 2, offset);
      ASSERT_EQ(p.status, 200u) << p.body;
      std::vector<std::string> slice(rows.begin() + std::min(offset, rows.size()),
                                     rows.begin() + std::min(offset + 2, rows.size()));
      EXPECT_EQ(p.rows, slice) << when << " offset " << offset;
      EXPECT_EQ(p.total, rows.size()) << when << " offset " << offset;
    }
  };
  same("first upload");
  EXPECT_EQ(hand("SELECT currency, total FROM models.totals"),
            (std::vector<std::string>{"USD|129.49", "EUR|5.26", "GBP|1.10"}));
  sync_csv(source_, kOrdersLater);
  same("second upload");
  EXPECT_EQ(hand("SELECT currency, total FROM models.totals"),
            (std::vector<std::string>{"USD|133.99", "GBP|1.10", "EUR|0.01"}));
}

// The typed model read page by page, sorted and then filtered on each kind
// of column: every page is the slice of the same statement by hand, the
// total its count, before and after the second upload.
TEST_P(AnalystDay, PagesSortedAndFilteredOnEachColumnAreTheSlicesByHand) {
  model("Typed orders", typed());
  const std::vector<std::string> orders{
      "order_id DESC",           "customer, order_id",      "customer DESC NULLS FIRST, order_id",
      "amount DESC, order_id",   "currency, amount",        "placed_at, order_id",
      "local_at DESC, order_id", "order_day, order_id DESC"};
  const std::vector<std::string> filters{"amount > 5",
                                         "customer IS NULL OR customer = 'c3'",
                                         "currency IN ('EUR', 'GBP')",
                                         "placed_at >= TIMESTAMPTZ '2024-03-10 07:00:00+00'",
                                         "placed_at IS NULL",
                                         "local_at < TIMESTAMP '2024-11-03 01:30:00'",
                                         "order_day = DATE '2024-11-03'",
                                         "order_day BETWEEN DATE '2024-03-10' AND DATE '2024-03-31'"};
  auto same = [&](const std::string& when) {
    std::vector<std::string> statements;
    for (const auto& order : orders) statements.push_back("SELECT * FROM models.typed_orders ORDER BY " + order);
    for (const auto& filter : filters) {
      statements.push_back("SELECT order_id, amount, placed_at FROM models.typed_orders WHERE " + filter +
                           " ORDER BY order_id");
    }
    for (const auto& sql : statements) {
      const auto rows = hand(sql);
      for (std::size_t offset = 0; offset <= rows.size() + 3; offset += 3) {
        auto p = page(sql, 3, offset);
        ASSERT_EQ(p.status, 200u) << sql << ": " << p.body;
        std::vector<std::string> slice(rows.begin() + std::min(offset, rows.size()),
                                       rows.begin() + std::min(offset + 3, rows.size()));
        EXPECT_EQ(p.rows, slice) << when << ": " << sql << " offset " << offset;
        EXPECT_EQ(p.total, rows.size()) << when << ": " << sql << " offset " << offset;
      }
    }
    // The model's own figures against the raw table's text by hand.
    EXPECT_EQ(hand("SELECT count(*), sum(amount) FROM models.typed_orders"),
              hand(fmt::format("SELECT count(*), sum(CAST(amount AS DECIMAL(12, 2))) FROM {}", raw_)))
        << when;
  };
  same("first upload");
  EXPECT_EQ(page("SELECT count(*) FROM models.typed_orders WHERE placed_at IS NULL").rows,
            std::vector<std::string>{"0"});
  sync_csv(source_, kOrdersLater);
  same("second upload");
  // The time that is no time is a null of the model, and the new column is
  // not in it; the raw table shows both.
  EXPECT_EQ(page("SELECT order_id FROM models.typed_orders WHERE placed_at IS NULL").rows,
            std::vector<std::string>{"8"});
  EXPECT_EQ(page(fmt::format("SELECT coupon FROM {} WHERE coupon IS NOT NULL ORDER BY 1", raw_)).rows,
            (std::vector<std::string>{"FALL", "SPRING"}));
}

// Studio's refusals on the day's tables: each a sentence with its status,
// never a page.
TEST_P(AnalystDay, StudioQueriesThatCannotRunSayWhy) {
  model("Typed orders", typed());
  struct Case {
    std::string sql;
    unsigned status;
    std::string starts;
  } cases[] = {
      {"SELECT nope FROM models.typed_orders", 400u, "Binder Error: Referenced column \"nope\" not found"},
      {"DELETE FROM models.typed_orders", 400u, "Only SELECT statements are allowed."},
      {"CREATE TABLE models.copy AS SELECT * FROM models.typed_orders", 400u, "Only SELECT statements are allowed."},
      {"SELECT * FROM typed_orders; SELECT 1", 400u, "Run one SELECT statement at a time."},
      {"SELECT * FROM orders", 400u, "Table orders does not exist. Studio reads the raw and models tables."},
      {"SELECT CAST(placed_at AS TIMESTAMPTZ) FROM " + raw_, 200u, ""},
  };
  auto run = [&](const std::string& when) {
    for (const auto& c : cases) {
      auto p = page(c.sql);
      EXPECT_EQ(p.status, c.status) << when << ": " << c.sql << ": " << p.body;
      if (c.status != 200u) {
        const auto body = Json::parse(p.body, nullptr, false);
        ASSERT_TRUE(body.is_object() && body["error"].is_string()) << p.body;
        EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.starts)) << when << ": " << p.body;
      }
    }
  };
  run("first upload");
  // A million rows come a page at a time, with their count.
  auto first = page("SELECT range AS n FROM range(3000000)", 1000, 0);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.rows.size(), 1000u);
  EXPECT_EQ(first.total, 3000000u);
  auto last = page("SELECT range AS n FROM range(3000000)", 1000, 2999998);
  EXPECT_EQ(last.rows, (std::vector<std::string>{"2999998", "2999999"}));
  EXPECT_EQ(last.total, 3000000u);

  sync_csv(source_, kOrdersLater);
  // The time that is no time now stops the cast of the raw column.
  cases[5].status = 400u;
  cases[5].starts = "Conversion Error";
  run("second upload");
}

// A model of the orders mapped as purchase events: a saved metric of their
// value asked by day with the period before, and a governed query broken
// down by the model's currency, are the sums of the raw rows by hand on the
// workspace's days, before and after the second upload.
TEST_P(AnalystDay, AMetricOverAModelIsTheSumOfItsRowsByHand) {
  model("Order events",
        fmt::format("SELECT order_id, customer AS user_id, 'purchase' AS event, TRY_CAST(placed_at AS TIMESTAMPTZ) AS "
                    "happened_at, CAST(amount AS DECIMAL(12, 2)) AS value, currency AS paid_in FROM {}",
                    raw_));
  auto listed = Json::parse(call("GET", "/v1/models").body);
  std::string model_id;
  for (const auto& m : listed["data"]) {
    if (m["slug"] == "order_events") model_id = m["id"];
  }
  ASSERT_FALSE(model_id.empty()) << listed.dump();
  Json mapping{{"inputType", "model"},
               {"modelId", model_id},
               {"tableSchema", "models"},
               {"tableName", "order_events"},
               {"name", "Order events"},
               {"dataType", "event"},
               {"columnMapping",
                {{"event_name", "event"},
                 {"timestamp", "happened_at"},
                 {"user_id", "user_id"},
                 {"properties", "*"},
                 {"value", "value"}}}};
  auto mapped = call("POST", "/v1/semantic-mappings", mapping.dump());
  ASSERT_EQ(mapped.status, 201u) << mapped.body;
  auto saved = call("POST", "/v1/metrics", R"({"id":"revenue","name":"Revenue","status":"active","definition":{
      "version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",
      "eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})");
  ASSERT_EQ(saved.status, 201u) << saved.body;

  // The raw rows by hand: each order's day in the zone the answers count in,
  // the workspace's or, with none set, the machine's.
  std::string zone;
  auto days = [&] {
    return fmt::format(
        "SELECT CAST(CAST(timezone({}, TRY_CAST(placed_at AS TIMESTAMPTZ)) AS DATE) AS VARCHAR) AS day, "
        "CAST(amount AS DECIMAL(12, 2)) AS amount, currency FROM {}",
        sqltext::literal(zone), raw_);
  };
  // Waits until the events model holds the purchases of the raw rows that
  // have a time, and their sum.
  auto caught_up = [&] {
    const auto want = hand_one(
        fmt::format("SELECT count(*) || '|' || sum(CAST(amount AS DECIMAL(12, 2))) FROM {} WHERE TRY_CAST(placed_at AS "
                    "TIMESTAMPTZ) IS NOT NULL",
                    raw_));
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string got;
    while (std::chrono::steady_clock::now() < until) {
      got = hand_one(
          "SELECT count(*) || '|' || CAST(sum(value) AS DECIMAL(12, 2)) FROM models.events WHERE event_name = "
          "'purchase' AND \"timestamp\" IS NOT NULL");
      if (got == want) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the events model holds " << got << ", the raw table " << want;
  };
  auto same = [&](const std::string& when) {
    caught_up();
    auto evaluated = call("POST", "/v1/metrics/revenue/evaluate",
                          R"({"from":"2024-03-10","to":"2024-03-11","grain":"day","compare":"previous_period"})");
    ASSERT_EQ(evaluated.status, 200u) << evaluated.body;
    const auto e = Json::parse(evaluated.body);
    zone = e["timezone"].get<std::string>();
    if (!GetParam().empty()) {
      EXPECT_EQ(zone, GetParam());
    }
    std::vector<std::string> series;
    for (const auto& p : e["series"])
      series.push_back(p["date"].get<std::string>() + "|" + fmt::format("{:.2f}", p["value"].get<double>()));
    series.push_back("total|" + fmt::format("{:.2f}", e["total"].get<double>()));
    series.push_back("previous|" + fmt::format("{:.2f}", e["comparison"]["total"].get<double>()));
    EXPECT_EQ(series, hand(fmt::format(
                          "SELECT * FROM (SELECT day, CAST(sum(amount) AS VARCHAR) FROM ({0}) WHERE day "
                          "BETWEEN '2024-03-10' AND '2024-03-11' GROUP BY day ORDER BY day) UNION ALL "
                          "SELECT 'total', CAST(coalesce(sum(amount), 0) AS VARCHAR) FROM ({0}) WHERE day BETWEEN "
                          "'2024-03-10' AND '2024-03-11' UNION ALL SELECT 'previous', "
                          "CAST(coalesce(sum(amount), 0) AS VARCHAR) FROM ({0}) WHERE day BETWEEN '2024-03-08' AND "
                          "'2024-03-09'",
                          days())))
        << when << ": " << evaluated.body;

    auto governed = call(
        "POST", "/v1/metrics/query-data",
        R"({"measures":[{"event":"purchase","agg":"sum","property":"value"}],"breakdowns":["paid_in"],)"
        R"("granularity":"day","compare":"previous_period","time_range":{"from":"2024-03-10","to":"2024-11-04"}})");
    ASSERT_EQ(governed.status, 200u) << governed.body;
    const auto g = Json::parse(governed.body);
    std::vector<std::string> rows;
    for (const auto& r : g["rows"]) {
      rows.push_back(r[0].get<std::string>() + "|" + r[1].get<std::string>() + "|" +
                     fmt::format("{:.2f}", r[2].get<double>()));
    }
    EXPECT_EQ(rows, hand(fmt::format("SELECT day, currency, CAST(sum(amount) AS VARCHAR) FROM ({}) WHERE day BETWEEN "
                                     "'2024-03-10' AND '2024-11-04' GROUP BY ALL ORDER BY 1, 2",
                                     days())))
        << when << ": " << governed.body;
    const auto& before = g["comparison"];
    EXPECT_EQ(
        fmt::format("{:.2f}", before["totals"]["purchase (sum)"].get<double>()),
        hand_one(fmt::format("SELECT CAST(coalesce(sum(amount), 0) AS VARCHAR) FROM ({}) WHERE day BETWEEN {} AND {}",
                             days(), sqltext::literal(before["from"].get<std::string>()),
                             sqltext::literal(before["to"].get<std::string>()))))
        << when << ": " << governed.body;
  };
  same("first upload");
  sync_csv(source_, kOrdersLater);
  same("second upload");
}

INSTANTIATE_TEST_SUITE_P(Zones, AnalystDay, ::testing::Values("", "America/New_York"));

}  // namespace
