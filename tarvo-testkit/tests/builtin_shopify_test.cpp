// The built-in Shopify connector against a kit that answers as Shopify's
// GraphQL Admin API does: refusals with status 200, throttling by query
// cost, pages in the order of the cursor, and syncs stopped part way.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_kit_support.hpp"

namespace {

using builtin::Rows;

const Rows kEveryRecord = {{"customers", 3}, {"products", 2}, {"inventory_items", 3}, {"orders", 5}, {"checkouts", 2}};

tarvo_testkit::ConnectorTest shopify_test() {
  return builtin::test("shopify", {{"shop", "kit-shop"}, {"start_date", builtin::days_ago(365)}});
}

std::chrono::milliseconds slept(const tarvo_testkit::ConnectorTest& test) {
  return std::static_pointer_cast<support::SkippingClock>(test.clock)->total_slept();
}

// The record ids a run's answers of one root served, in call order.
std::vector<std::string> served(const tarvo_testkit::SyncReport& run, const std::string& root) {
  std::vector<std::string> ids;
  for (const auto& call : run.calls) {
    if (call.graphql != std::optional<std::string>(root)) continue;
    ids.insert(ids.end(), call.served.begin(), call.served.end());
  }
  return ids;
}

// An answer of status 200 that lists errors is a refusal: the sync fails
// with Shopify's message, worded by the error's code, instead of ending
// well with empty streams.
TEST(BuiltinShopify, AnErrorsListWithStatus200IsRefusedWithShopifysMessage) {
  const struct {
    const char* scenario;
    const char* sentence;
  } cases[] = {
      {"denied",
       "Shopify refused access (Access denied for customers field. Required access: `read_customers` access "
       "scope.). The app needs the scopes read_customers, read_products, read_inventory and read_orders."},
      {"inactive", "Shopify says the shop is not active (This shop is unavailable.)."},
      {"bad_query", "Shopify refused the query (Field 'numberOfOrders' doesn't exist on type 'Customer')."},
  };
  for (const auto& c : cases) {
    auto test = shopify_test();
    test.scenarios = {c.scenario};
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->violations.empty()) << c.scenario << testing::PrintToString(result->violations);
    ASSERT_EQ(result->runs.size(), 1u);
    const auto& run = result->runs[0];
    EXPECT_TRUE(run.error.value_or("").ends_with(std::string(": ") + c.sentence))
        << c.scenario << ": " << run.error.value_or("no error");
    for (const auto& [stream, rows] : run.rows_by_stream) EXPECT_EQ(rows, 0u) << c.scenario << " " << stream;
  }
}

// Every column of every table holds a value in some row: the queries
// select each field the tables name, and the columns read them in the
// shapes Shopify answers (MoneyBags, the email under defaultEmailAddress,
// numberOfOrders as a text, connections of line items and variants).
TEST(BuiltinShopify, EveryColumnOfEveryTableIsFilled) {
  auto result = support::run_test(shopify_test());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].rows_by_stream, kEveryRecord);
  EXPECT_EQ(result->runs[0].empty_columns, (std::map<std::string, std::vector<std::string>>{}));
}

// A connection inside a node comes a page at a time: an order's and a
// checkout's line items past the first 25, and a product's variants past
// the first 100, are asked of that node by its id from the page's endCursor
// on, and every one lands in the JSON column, in Shopify's order and in the
// shape of the page's own ({node: item}).
TEST(BuiltinShopify, EveryLineItemAndVariantLandsPastTheFirstPage) {
  const struct {
    const char* stream;
    const char* id;
    const char* column;
    const char* root;                // of the query that asks for the rest
    std::vector<std::string> first;  // the fixture's first items
    const char* more;                // and then `count` more, numbered on from `from`
    int from;
    int count;
  } cases[] = {
      {"orders",
       "gid://shopify/Order/1003",
       "line_items",
       "order",
       {"gid://shopify/LineItem/7003"},
       "gid://shopify/LineItem/",
       7101,
       29},
      {"checkouts",
       "gid://shopify/AbandonedCheckout/9002",
       "line_items",
       "node",
       {"gid://shopify/AbandonedCheckoutLineItem/8002"},
       "gid://shopify/AbandonedCheckoutLineItem/",
       8101,
       29},
      {"products",
       "gid://shopify/Product/301",
       "variants",
       "product",
       {"gid://shopify/ProductVariant/601", "gid://shopify/ProductVariant/602"},
       "gid://shopify/ProductVariant/",
       6001,
       103},
  };
  auto test = shopify_test();
  test.kept_tables = {"orders", "checkouts", "products"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 1u);
  const auto& run = result->runs[0];
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.rows_by_stream, kEveryRecord);
  for (const auto& c : cases) {
    std::vector<std::string> expected = c.first;
    for (int i = 0; i < c.count; ++i) expected.push_back(c.more + std::to_string(c.from + i));
    std::vector<std::string> landed;
    for (const auto& row : run.kept_rows.at(c.stream)) {
      if (row.value("id", "") != c.id) continue;
      for (const auto& item : row.at(c.column)) {
        EXPECT_EQ(item.size(), 1u) << c.stream << " " << item.dump();
        landed.push_back(item.at("node").at("id").get<std::string>());
      }
    }
    EXPECT_EQ(landed, expected) << c.stream;
    std::size_t asked = 0;
    for (const auto& call : run.calls) asked += call.graphql == std::optional<std::string>(c.root);
    EXPECT_EQ(asked, 1u) << c.stream;
  }
}

// A request for an order's line items past the first page that fails on
// Shopify's side is asked again where it stands, as a later page of the
// orders is: the order lands with every line item and the pages before it
// are not asked twice. One that keeps failing ends the sync after three
// asks.
TEST(BuiltinShopify, AFailedRequestForAnOrdersFurtherLineItemsIsAskedAgain) {
  using Asked = std::vector<std::pair<std::string, long>>;
  const Asked landed = {{"orders", 200}, {"orders", 200}, {"order", 503}, {"order", 200}, {"orders", 200}};
  const struct {
    const char* scenario;
    Asked asked;  // root and status of each call of the sync, in order
    std::optional<std::string> error_end;
    int waited_seconds;
  } cases[] = {
      {"line_items_unavailable_once", landed, std::nullopt, 1},
      {"line_items_unavailable",
       {{"orders", 200}, {"orders", 200}, {"order", 503}, {"order", 503}, {"order", 503}},
       "Shopify returned 503",
       3},
  };
  for (const auto& c : cases) {
    auto test = shopify_test();
    test.streams = std::vector<std::string>{"orders"};
    test.kept_tables = {"orders"};
    test.scenarios = {c.scenario};
    auto clock = std::static_pointer_cast<support::SkippingClock>(test.clock);
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << c.scenario << ": " << result.error().message();
    ASSERT_EQ(result->runs.size(), 1u) << c.scenario;
    const auto& run = result->runs[0];
    Asked asked;
    for (const auto& call : run.calls) asked.emplace_back(call.graphql.value_or(""), call.status);
    EXPECT_EQ(asked, c.asked) << c.scenario;
    EXPECT_GE(clock->total_slept(), std::chrono::seconds(c.waited_seconds)) << c.scenario;
    if (c.error_end) {
      ASSERT_TRUE(run.error) << c.scenario;
      EXPECT_NE(run.error->find(*c.error_end), std::string::npos) << *run.error;
      continue;
    }
    EXPECT_TRUE(result->violations.empty()) << c.scenario << testing::PrintToString(result->violations);
    EXPECT_EQ(run.error, std::nullopt) << c.scenario;
    EXPECT_EQ(run.rows_by_stream, (Rows{{"orders", 5}})) << c.scenario;
    std::size_t items = 0;
    for (const auto& row : run.kept_rows.at("orders")) {
      if (row.value("id", "") == "gid://shopify/Order/1003") items = row.at("line_items").size();
    }
    EXPECT_EQ(items, 30u) << c.scenario;
  }
}

// The shop's whole address pasted where its name is asked for reaches the
// same shop, not <name>.myshopify.com.myshopify.com; so does its address in
// Shopify's admin (admin.shopify.com/store/<name>).
TEST(BuiltinShopify, AShopGivenByItsWholeAddressIsTheSameShop) {
  for (const char* shop : {"kit-shop.myshopify.com", "https://kit-shop.myshopify.com/admin",
                           "https://admin.shopify.com/store/kit-shop", "admin.shopify.com/store/kit-shop/orders"}) {
    auto test = builtin::test("shopify", {{"shop", shop}, {"start_date", builtin::days_ago(365)}});
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << shop << ": " << result.error().message();
    EXPECT_TRUE(result->violations.empty()) << shop << testing::PrintToString(result->violations);
    ASSERT_EQ(result->runs.size(), 1u) << shop;
    EXPECT_EQ(result->runs[0].error, std::nullopt) << shop;
    EXPECT_EQ(result->runs[0].rows_by_stream, kEveryRecord) << shop;
  }
}

// A throttled page is asked again once the bucket holds what the query
// costs: (752 - 152) / 100 = 6 seconds on the run's clock, then every
// record lands.
TEST(BuiltinShopify, AThrottledPageIsWaitedOutByItsCostAndReadWhole) {
  auto test = shopify_test();
  test.scenarios = {"throttled"};
  auto clock = test.clock;
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  EXPECT_TRUE(result->unused_rules.empty()) << testing::PrintToString(result->unused_rules);
  ASSERT_EQ(result->runs.size(), 1u);
  const auto& run = result->runs[0];
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.rows_by_stream, kEveryRecord);
  // The throttled page, then both pages of customers.
  std::vector<std::size_t> pages;
  for (const auto& call : run.calls) {
    if (call.graphql == std::optional<std::string>("customers")) pages.push_back(call.served.size());
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{0, 2, 1}));
  tarvo_testkit::ConnectorTest timed;
  timed.clock = clock;
  EXPECT_GE(slept(timed), std::chrono::seconds(6) - std::chrono::milliseconds(100));
}

// Throttling that does not end fails the sync with Shopify's message once
// the waits grow past what a bucket ever needs to refill.
TEST(BuiltinShopify, ThrottlingThatGoesOnEndsTheSyncWithShopifysMessage) {
  auto test = shopify_test();
  test.scenarios = {"throttled_always"};
  test.streams = std::vector<std::string>{"customers"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 1u);
  const auto& run = result->runs[0];
  ASSERT_TRUE(run.error);
  EXPECT_NE(run.error->find("Shopify's query cost limit is used up for now (Throttled)"), std::string::npos)
      << *run.error;
  EXPECT_EQ(run.rows_by_stream, (Rows{{"customers", 0}}));
}

// Orders are asked sorted by updatedAt, the cursor's field: the pages come
// oldest change first, though the ids go another way.
TEST(BuiltinShopify, OrdersArePagedInTheOrderOfTheirCursor) {
  auto test = shopify_test();
  test.streams = std::vector<std::string>{"orders"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(
      served(result->runs[0], "orders"),
      (std::vector<std::string>{"gid://shopify/Order/1002", "gid://shopify/Order/1004", "gid://shopify/Order/1003",
                                "gid://shopify/Order/1005", "gid://shopify/Order/1001"}));
}

// A sync stopped on any page of orders leaves the cursor where every
// unread order is still ahead of it: the next sync lands all five.
TEST(BuiltinShopify, AStreamStoppedOnAnyPageNeverMovesItsCursorPastUnreadOrders) {
  const struct {
    const char* scenario;
    std::size_t read_before;  // orders served before the refused page
  } cases[] = {{"denied_page_1", 0}, {"denied_page_2", 2}, {"denied_page_3", 4}};
  for (const auto& c : cases) {
    auto test = shopify_test();
    test.streams = std::vector<std::string>{"orders"};
    test.scenarios = {c.scenario};
    test.again_after = "nothing_new";
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << result.error().message();
    // The kit notes the pages the stopped sync left unasked, and nothing else.
    for (const auto& v : result->violations) {
      EXPECT_TRUE(v.ends_with("and no later call asked for it")) << c.scenario << ": " << v;
    }
    ASSERT_EQ(result->runs.size(), 2u) << c.scenario;
    const auto& stopped = result->runs[0];
    EXPECT_TRUE(stopped.error.value_or("").ends_with(
        "The app needs the scopes read_customers, read_products, read_inventory and read_orders."))
        << c.scenario << ": " << stopped.error.value_or("no error");
    EXPECT_EQ(served(stopped, "orders").size(), c.read_before) << c.scenario;
    const auto& next = result->runs[1];
    EXPECT_EQ(next.error, std::nullopt) << c.scenario;
    EXPECT_EQ(next.rows_by_stream, (Rows{{"orders", 5}})) << c.scenario;
    EXPECT_EQ(served(next, "orders").size(), 5u) << c.scenario;
  }
}

// The cursor is the newest updatedAt read, and the next sync searches from
// that very second on: an order changed and one added in that second are
// both read, and each lands once.
TEST(BuiltinShopify, ChangesInTheCursorsSecondLandEachRecordOnce) {
  auto test = shopify_test();
  test.streams = std::vector<std::string>{"orders"};
  test.again_after = "same_second";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 2u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (Rows{{"orders", 5}}));
  const auto& next = result->runs[1];
  EXPECT_EQ(next.error, std::nullopt);
  EXPECT_EQ(served(next, "orders"), (std::vector<std::string>{"gid://shopify/Order/1001", "gid://shopify/Order/1006"}));
  EXPECT_EQ(next.rows_by_stream, (Rows{{"orders", 6}}));
}

// What went back of an order is kept with it: a refund leaves the order's
// total as it was, and one made after a sync only moves its updatedAt and
// its financial status, so the next sync read the order again without the
// amount refunded, and that amount was found nowhere.
TEST(BuiltinShopify, ARefundMadeAfterASyncLandsWithItsOrderOnTheNext) {
  auto test = shopify_test();
  test.streams = std::vector<std::string>{"orders"};
  test.kept_tables = {"orders"};
  test.again_after = "same_second";
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 2u);
  // Each order's financial status, total and what was refunded of it.
  auto refunds = [](const tarvo_testkit::SyncReport& run) {
    std::map<std::string, std::string> out;
    for (const auto& row : run.kept_rows.at("orders")) {
      auto amount = [&](const char* column) { return row.contains(column) ? row.at(column).dump() : "none"; };
      out[row.value("name", "")] =
          row.value("financial_status", "") + " " + amount("total_price") + " " + amount("total_refunded");
    }
    return out;
  };
  const std::map<std::string, std::string> first = {{"#1001", "PAID 24.0 0.0"},
                                                    {"#1002", "REFUNDED 20.0 20.0"},
                                                    {"#1003", "PAID 10.8 0.0"},
                                                    {"#1004", "PENDING 12.0 0.0"},
                                                    {"#1005", "PAID 44.0 0.0"}};
  EXPECT_EQ(refunds(result->runs[0]), first);
  auto later = first;
  later["#1001"] = "PARTIALLY_REFUNDED 24.0 12.0";
  later["#1006"] = "PAID 12.0 0.0";
  EXPECT_EQ(refunds(result->runs[1]), later);
}

}  // namespace
