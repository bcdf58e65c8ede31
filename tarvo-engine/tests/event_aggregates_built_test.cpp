// Event aggregates on the tables the engine builds itself: an app's events
// and a store's orders uploaded as two CSV sources, both giving purchases,
// identity resolved over the app's users and the store's customers by their
// e-mails, and a person's purchases counted, summed and their first and
// last times taken over both sources. Each Customers value is held against
// hand-written DuckDB SQL over the uploaded rows, the rows given their
// person by the identifiers identity published. Purchases fall at 00:30 on
// Auckland's autumn and spring change days; a second upload of the orders
// removes a person's last purchase, changes a total and adds an order.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqltext/quote.hpp"
#include "support/built_identity.hpp"
#include "support/process.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Ann buys in both sources; 00:30 in Auckland on April 7 (the autumn
// change, still +13) and on September 29 (the spring change, still +12).
constexpr const char* kApp =
    "user_id,email,event,happened_at,amount\n"
    "u1,ann@x.com,signup,2024-04-06T10:00:00Z,\n"
    "u1,,purchase,2024-04-07T00:30:00+13:00,12.5\n"
    "u2,bob@x.com,purchase,2024-09-29T00:30:00+12:00,3\n"
    "u2,,purchase,2024-09-28T12:45:00Z,oops\n"
    "u3,cy@x.com,signup,2024-09-28T12:30:00Z,\n";
constexpr const char* kOrders =
    "order_id,customer_id,email,ordered_at,total\n"
    "o1,c1,ann@x.com,2024-04-06T12:30:00Z,20.00\n"
    "o2,c1,ann@x.com,2024-09-29T00:30:00+12:00,5.25\n"
    "o3,c2,dee@x.com,2024-04-07T00:30:00+12:00,1.10\n";
// o2, Ann's last purchase, is gone; o3's total changes; Cy buys.
constexpr const char* kOrdersLater =
    "order_id,customer_id,email,ordered_at,total\n"
    "o1,c1,ann@x.com,2024-04-06T12:30:00Z,20.00\n"
    "o3,c2,dee@x.com,2024-04-07T00:30:00+12:00,1.60\n"
    "o4,c3,cy@x.com,2024-09-29T00:30:00+12:00,9.99\n";

class EventAggregatesBuilt : public test::BuiltIdentity, public ::testing::WithParamInterface<std::string> {
 protected:
  void build() {
    std::map<std::string, std::string> settings;
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
    ASSERT_NO_FATAL_FAILURE(add_id_systems());
    app_ = add_csv_source(kApp, "App", "events");
    orders_ = add_csv_source(kOrders, "Store", "orders");
    ASSERT_FALSE(app_.empty() || orders_.empty());
    map_identity(app_, {{"email", "email"}, {"user_id", "app_user"}});
    map_identity(orders_, {{"email", "email"}, {"customer_id", "shop_customer"}});
    ASSERT_NO_FATAL_FAILURE(map_user_events(app_, "App events", "app_user",
                                            Json{{"event_name", "event"},
                                                 {"timestamp", "happened_at"},
                                                 {"user_id", "user_id"},
                                                 {"value", "amount"},
                                                 {"properties", "*"}}));
    ASSERT_NO_FATAL_FAILURE(map_user_events(orders_, "Orders", "shop_customer",
                                            Json{{"event_name", "=purchase"},
                                                 {"timestamp", "ordered_at"},
                                                 {"user_id", "customer_id"},
                                                 {"insert_id", "order_id"},
                                                 {"value", "total"},
                                                 {"properties", "*"}}));
    ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
    ASSERT_TRUE(settled());
    for (const auto& [dimension, measure] :
         {std::pair{"purchases", "count"}, std::pair{"spent", "sum"}, std::pair{"first_buy", "first_time"},
          std::pair{"last_buy", "last_time"}}) {
      ASSERT_NO_FATAL_FAILURE(add_event_aggregate(dimension, "purchase", measure));
    }
  }

  // Waits until no run is under way and every uploaded user and customer
  // has a person.
  bool settled() {
    std::string missing;
    const bool done = test::eventually(
        [&] {
          auto status = Json::parse(call("GET", "/v1/identity").body);
          if (status["running"].get<bool>() || !status["stats"].is_object()) return false;
          missing = hand_one(
              fmt::format("SELECT count(*) FROM (SELECT user_id AS v FROM {} UNION SELECT customer_id FROM {}) AS r "
                          "WHERE v NOT IN (SELECT identifier_value FROM identity.customer_identifiers)",
                          table(app_), table(orders_)));
          return missing == "0";
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(done) << missing << " without a person";
    return done;
  }

  std::string table(const std::string& source) { return sqltext::qualified("raw", raw_table(source)); }

  // Every person's purchases by hand: the app's purchase rows and every
  // order, each given its person by its user or customer id.
  std::string by_hand() {
    return fmt::format(
        "WITH p AS (\n"
        "  SELECT l.vuid, TRY_CAST(CAST(r.amount AS VARCHAR) AS DOUBLE) AS v,\n"
        "         CAST(CAST(CAST(r.happened_at AS VARCHAR) AS TIMESTAMPTZ) AS TIMESTAMP) AS t\n"
        "  FROM {0} AS r JOIN identity.customer_identifiers AS l\n"
        "    ON l.id_system = 'app_user' AND l.identifier_value = CAST(r.user_id AS VARCHAR)\n"
        "  WHERE r.event = 'purchase'\n"
        "  UNION ALL\n"
        "  SELECT l.vuid, TRY_CAST(CAST(r.total AS VARCHAR) AS DOUBLE),\n"
        "         CAST(CAST(CAST(r.ordered_at AS VARCHAR) AS TIMESTAMPTZ) AS TIMESTAMP)\n"
        "  FROM {1} AS r JOIN identity.customer_identifiers AS l\n"
        "    ON l.id_system = 'shop_customer' AND l.identifier_value = CAST(r.customer_id AS VARCHAR))\n"
        "SELECT c.vuid, count(p.vuid), CAST(round(sum(p.v), 2) AS DECIMAL(18, 2)), strftime(min(p.t), '%Y-%m-%d "
        "%H:%M:%S'), strftime(max(p.t), '%Y-%m-%d %H:%M:%S')\n"
        "FROM identity.customer_list AS c LEFT JOIN p USING (vuid) GROUP BY c.vuid ORDER BY c.vuid",
        table(app_), table(orders_));
  }

  std::vector<std::string> engine() {
    return hand(
        "SELECT vuid, purchases, CAST(round(spent, 2) AS DECIMAL(18, 2)), "
        "strftime(CAST(first_buy AS TIMESTAMP), '%Y-%m-%d %H:%M:%S'), "
        "strftime(CAST(last_buy AS TIMESTAMP), '%Y-%m-%d %H:%M:%S') FROM models.customers ORDER BY vuid");
  }

  std::string app_, orders_;
};

TEST_P(EventAggregatesBuilt, APersonsPurchasesAcrossBothSourcesAreThoseByHand) {
  build();
  if (HasFatalFailure()) return;
  for (const char* when : {"after the first uploads", "after the second orders upload", "after a full run"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the second orders upload") {
      sync_csv(orders_, kOrdersLater);
      ASSERT_TRUE(settled());
      // The run the upload starts rebuilds the aggregates; wait for Ann's
      // removed order to leave them.
      EXPECT_TRUE(test::eventually([&] { return engine() == hand(by_hand()); }, std::chrono::seconds(60)));
    } else if (std::string_view(when) == "after a full run") {
      ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
      ASSERT_TRUE(settled());
    }
    const auto theirs = hand(by_hand());
    EXPECT_EQ(theirs.size(), std::stoul(hand_one("SELECT count(*) FROM identity.customer_list")));
    EXPECT_EQ(engine(), theirs);
    // Ann is one person with purchases of both sources.
    EXPECT_EQ(hand_one("SELECT count(DISTINCT vuid) FROM identity.customer_identifiers WHERE identifier_value IN "
                       "('u1', 'c1')"),
              "1");
  }
}

// An aggregate's preview is the people with a value, the highest first,
// their value as Customers has it; names and sources of any text stay
// values, never SQL.
TEST_P(EventAggregatesBuilt, APreviewIsThePeopleWithAValueHighestFirst) {
  build();
  if (HasFatalFailure()) return;
  struct Case {
    Json aggregate;
    std::string by_hand;  // over models.customers
  };
  const std::vector<Case> cases{
      {{{"eventName", "purchase"}, {"measure", "count"}},
       "SELECT vuid, primary_email, CAST(purchases AS VARCHAR) FROM models.customers WHERE purchases <> 0 "
       "ORDER BY purchases DESC, vuid"},
      {{{"eventName", "purchase"}, {"measure", "last_time"}},
       "SELECT vuid, primary_email, CAST(last_buy AS VARCHAR) FROM models.customers WHERE last_buy IS NOT NULL "
       "ORDER BY last_buy DESC, vuid"},
      {{{"eventName", "purchase"}, {"measure", "sum"}, {"property", "amount"}, {"sourceIds", {app_}}},
       fmt::format("SELECT l.vuid, c.primary_email, CAST(sum(TRY_CAST(CAST(r.amount AS VARCHAR) AS DOUBLE)) AS "
                   "VARCHAR) AS s FROM {} AS r JOIN identity.customer_identifiers AS l ON l.id_system = 'app_user' "
                   "AND l.identifier_value = CAST(r.user_id AS VARCHAR) JOIN identity.customer_list AS c USING (vuid) "
                   "WHERE r.event = 'purchase' GROUP BY ALL ORDER BY sum(TRY_CAST(CAST(r.amount AS VARCHAR) AS "
                   "DOUBLE)) DESC, l.vuid",
                   table(app_))},
      {{{"eventName", "purchase' OR '1'='1"}, {"measure", "count"}}, "SELECT 1 WHERE false"},
      {{{"eventName", "purchase"}, {"measure", "count"}, {"sourceIds", {"x') OR (1=1"}}}, "SELECT 1 WHERE false"},
      {{{"eventName", "purchase"}, {"measure", "sum"}, {"property", "a\"b'c\\"}}, "SELECT 1 WHERE false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aggregate.dump());
    Json config{{"dimension", "shown"},
                {"kind", "event_aggregate"},
                {"propertySource", "user_profile"},
                {"eventAggregate", c.aggregate}};
    auto shown = call("POST", "/v1/computed-properties/preview", Json{{"config", config}}.dump());
    ASSERT_EQ(shown.status, 200u) << shown.body;
    std::vector<std::string> rows;
    const auto answer = Json::parse(shown.body);
    for (const auto& row : answer["rows"]) {
      std::string line;
      for (const auto& cell : row)
        line += (line.empty() ? "" : "|") + (cell.is_null() ? "NULL" : cell.get<std::string>());
      rows.push_back(line);
    }
    EXPECT_EQ(rows, hand(c.by_hand)) << shown.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, EventAggregatesBuilt, ::testing::Values("", "Pacific/Auckland", "Pacific/Chatham"),
                         [](const auto& info) {
                           const std::string& zone = info.param;
                           if (zone.empty()) return std::string("Unset");
                           return zone.substr(zone.find('/') + 1);
                         });

}  // namespace
