// The Amazon Seller connector's orders and order items as its column
// programs make them from searchOrders' answers (Orders API v2026-01-01):
// the same columns, and the same spellings of their values, that the tables
// held from Orders v0, whatever place a program or a breakdown takes in its
// list.
#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/manifest/columns/program.hpp"

namespace {

namespace catalog = tarvo_ingest::catalog;
namespace col = tarvo_ingest::columns;
using J = nlohmann::ordered_json;

std::expected<std::string, tarvo_ingest::error::IngestError> as_written(std::string_view text) {
  return std::string(text);
}

// The connector as the engine loads it, kept for the programs made of it.
const catalog::Connector& amazon_seller() {
  static const catalog::Connector connector = [] {
    auto shipped = catalog::builtin_connectors();
    auto it = std::find_if(shipped.begin(), shipped.end(), [](const auto& b) { return b.name == "amazon_seller"; });
    EXPECT_NE(it, shipped.end());
    auto c = catalog::Connector::load_inferring(it == shipped.end() ? "" : it->text, {});
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? std::move(*c) : catalog::Connector{};
  }();
  return connector;
}

col::Program program_of(const std::string& stream) {
  for (const auto& [name, spec] : amazon_seller().manifest.streams) {
    if (name != stream || !spec.transform) continue;
    auto p = col::Program::compile(spec.transform->columns, as_written);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    if (p) return *p;
  }
  ADD_FAILURE() << stream << " has no column program";
  return *col::Program::compile({}, as_written);
}

struct Case {
  std::string what;
  std::string record;
  // The columns checked, as they must come out; null is an empty cell.
  std::string columns;
};

// Orders as the model's examples of searchOrders write them, with
// FULFILLMENT, PROCEEDS and RECIPIENT included.
const std::vector<Case> kOrders = {
    {"a merchant's shipped Prime business order",
     R"j({"orderId": "123-4567890-1234567",
         "orderAliases": [{"aliasId": "SELLER-ORDER-2024-001", "aliasType": "SELLER_ORDER_ID"}],
         "createdTime": "2024-12-25T10:30:00Z", "lastUpdatedTime": "2024-12-25T14:45:00Z",
         "programs": ["PRIME", "AMAZON_BUSINESS"],
         "salesChannel": {"channelName": "AMAZON", "marketplaceId": "ATVPDKIKX0DER", "marketplaceName": "Amazon.com"},
         "recipient": {"deliveryAddress": {"city": "Seattle", "stateOrRegion": "WA", "postalCode": "98101",
                                           "countryCode": "US", "addressType": "COMMERCIAL"}},
         "proceeds": {"grandTotal": {"amount": "154.99", "currencyCode": "USD"}},
         "fulfillment": {"fulfillmentStatus": "SHIPPED", "fulfilledBy": "MERCHANT", "fulfillmentServiceLevel": "STANDARD"},
         "orderItems": []})j",
     R"j({"amazon_order_id": "123-4567890-1234567", "seller_order_id": "SELLER-ORDER-2024-001",
         "purchase_date": "2024-12-25T10:30:00Z", "last_update_date": "2024-12-25T14:45:00Z",
         "order_status": "Shipped", "fulfillment_channel": "MFN", "sales_channel": "Amazon.com", "order_type": null,
         "marketplace_id": "ATVPDKIKX0DER", "order_total": 154.99, "currency_code": "USD",
         "ship_service_level": "Standard", "is_business_order": true, "is_prime": true, "ship_city": "Seattle",
         "ship_state_or_region": "WA", "ship_postal_code": "98101", "ship_country_code": "US"})j"},
    {"a cancelled pre-order of every program, the flags last",
     R"j({"orderId": "250-1234567-8901234", "createdTime": "2024-12-25T02:30:00Z",
         "lastUpdatedTime": "2024-12-25T06:45:00Z",
         "programs": ["AMAZON_BAZAAR", "AMAZON_EASY_SHIP", "AMAZON_HAUL", "DELIVERY_BY_AMAZON", "FBM_SHIP_PLUS",
                      "INVOICE_BY_AMAZON", "IN_STORE_PICK_UP", "PREMIUM", "PREORDER", "PRIME", "AMAZON_BUSINESS"],
         "salesChannel": {"channelName": "AMAZON", "marketplaceId": "A1VC38T7YXB528", "marketplaceName": "Amazon.co.jp"},
         "proceeds": {"grandTotal": {"amount": "19940", "currencyCode": "JPY"}},
         "fulfillment": {"fulfillmentStatus": "CANCELLED", "fulfilledBy": "AMAZON", "fulfillmentServiceLevel": "SECOND_DAY"},
         "orderItems": []})j",
     R"j({"order_status": "Canceled", "fulfillment_channel": "AFN", "order_type": "Preorder", "order_total": 19940.0,
         "currency_code": "JPY", "ship_service_level": "SecondDay", "is_business_order": true, "is_prime": true,
         "seller_order_id": null, "ship_city": null})j"},
    {"a pending order in no program, with a status v0 never had",
     R"j({"orderId": "114-9876543-1234567", "createdTime": "2025-03-10T14:00:00Z",
         "lastUpdatedTime": "2025-03-10T14:30:00Z",
         "salesChannel": {"channelName": "AMAZON", "marketplaceId": "ATVPDKIKX0DER", "marketplaceName": "Amazon.com"},
         "fulfillment": {"fulfillmentStatus": "ON_HOLD", "fulfilledBy": "MERCHANT", "fulfillmentServiceLevel": "SAME_DAY"},
         "orderItems": []})j",
     R"j({"order_status": "ON_HOLD", "fulfillment_channel": "MFN", "ship_service_level": "SameDay",
         "order_type": null, "is_business_order": false, "is_prime": false, "order_total": null,
         "currency_code": null})j"},
};

const J kParent = J::parse(R"j({"orderId": "202-1234567-8901234", "lastUpdatedTime": "2024-12-25T16:30:00Z"})j");

// Items as getOrder's example writes them (the same Order as searchOrders').
const std::vector<Case> kItems = {
    {"an item whose shipping is taxed too",
     R"j({"orderItemId": "20212345678901", "quantityOrdered": 3,
         "product": {"asin": "B08DFPV54V", "title": "Echo Dot (4th Gen)", "sellerSku": "ECHO-DOT-4-UK-CHARCOAL-3PACK",
                     "condition": {"conditionType": "NEW", "conditionSubtype": "NEW"},
                     "price": {"unitPrice": {"amount": "29.99", "currencyCode": "GBP"}}},
         "proceeds": {"proceedsTotal": {"amount": "103.97", "currencyCode": "GBP"},
                      "breakdowns": [{"type": "ITEM", "subtotal": {"amount": "89.97", "currencyCode": "GBP"}},
                                     {"type": "SHIPPING", "subtotal": {"amount": "10.00", "currencyCode": "GBP"}},
                                     {"type": "TAX", "subtotal": {"amount": "4.00", "currencyCode": "GBP"},
                                      "detailedBreakdowns": [
                                          {"subtype": "SHIPPING", "value": {"amount": "1.00", "currencyCode": "GBP"}},
                                          {"subtype": "ITEM", "value": {"amount": "3.00", "currencyCode": "GBP"}}]}]},
         "fulfillment": {"quantityFulfilled": 3, "quantityUnfulfilled": 0}})j",
     R"j({"amazon_order_id": "202-1234567-8901234", "order_item_id": "20212345678901", "asin": "B08DFPV54V",
         "seller_sku": "ECHO-DOT-4-UK-CHARCOAL-3PACK", "title": "Echo Dot (4th Gen)", "quantity_ordered": 3,
         "quantity_shipped": 3, "item_price": 89.97, "item_tax": 3.0, "shipping_price": 10.0,
         "promotion_discount": null, "currency_code": "GBP", "condition_id": "New",
         "order_last_update_date": "2024-12-25T16:30:00Z"})j"},
    {"a refurbished item with its tax the last of seven breakdowns",
     R"j({"orderItemId": "17198765432109", "quantityOrdered": 1,
         "product": {"asin": "B08N5WRWNW", "condition": {"conditionType": "REFURBISHED", "conditionSubtype": "GOOD"}},
         "proceeds": {"breakdowns": [
             {"type": "ITEM", "subtotal": {"amount": "299.90", "currencyCode": "BRL"}},
             {"type": "SHIPPING", "subtotal": {"amount": "15.00", "currencyCode": "BRL"}},
             {"type": "GIFT_WRAP", "subtotal": {"amount": "5.00", "currencyCode": "BRL"}},
             {"type": "COD_FEE", "subtotal": {"amount": "2.00", "currencyCode": "BRL"}},
             {"type": "OTHER", "subtotal": {"amount": "1.00", "currencyCode": "BRL"}},
             {"type": "DISCOUNT", "subtotal": {"amount": "20.00", "currencyCode": "BRL"},
              "detailedBreakdowns": [{"subtype": "ITEM", "value": {"amount": "20.00", "currencyCode": "BRL"}}]},
             {"type": "TAX", "subtotal": {"amount": "40.00", "currencyCode": "BRL"},
              "detailedBreakdowns": [{"subtype": "GIFT_WRAP", "value": {"amount": "1.00", "currencyCode": "BRL"}},
                                     {"subtype": "ITEM", "value": {"amount": "36.00", "currencyCode": "BRL"}}]}]},
         "fulfillment": {"quantityFulfilled": 0, "quantityUnfulfilled": 1}})j",
     R"j({"item_price": 299.9, "item_tax": 36.0, "shipping_price": 15.0, "promotion_discount": 20.0,
         "currency_code": "BRL", "condition_id": "Refurbished", "quantity_shipped": 0})j"},
    {"an item whose discount is partly its shipping's",
     R"j({"orderItemId": "30112345678901", "quantityOrdered": 2, "product": {"asin": "B07KIT0001"},
         "proceeds": {"breakdowns": [
             {"type": "ITEM", "subtotal": {"amount": "40.00", "currencyCode": "EUR"}},
             {"type": "SHIPPING", "subtotal": {"amount": "4.99", "currencyCode": "EUR"}},
             {"type": "DISCOUNT", "subtotal": {"amount": "7.99", "currencyCode": "EUR"},
              "detailedBreakdowns": [{"subtype": "SHIPPING", "value": {"amount": "4.99", "currencyCode": "EUR"}},
                                     {"subtype": "ITEM", "value": {"amount": "3.00", "currencyCode": "EUR"}}]}]}})j",
     R"j({"item_price": 40.0, "shipping_price": 4.99, "promotion_discount": 3.0})j"},
    {"an item whose only discount is free shipping",
     R"j({"orderItemId": "30112345678902", "quantityOrdered": 1, "product": {"asin": "B07KIT0001"},
         "proceeds": {"breakdowns": [
             {"type": "ITEM", "subtotal": {"amount": "16.80", "currencyCode": "EUR"}},
             {"type": "DISCOUNT", "subtotal": {"amount": "4.99", "currencyCode": "EUR"},
              "detailedBreakdowns": [{"subtype": "SHIPPING", "value": {"amount": "4.99", "currencyCode": "EUR"}}]},
             {"type": "SHIPPING", "subtotal": {"amount": "4.99", "currencyCode": "EUR"}}]}})j",
     R"j({"item_price": 16.8, "shipping_price": 4.99, "promotion_discount": null})j"},
    // searchOrders' example of an in-store pick-up: the item's TAX comes
    // with its subtotal alone, no detailed breakdown, so all of it is the
    // item's.
    {"an item whose tax is not broken down",
     R"j({"orderItemId": "11498765431234", "quantityOrdered": 1,
         "product": {"asin": "B0BSHF7WHW", "sellerSku": "ECHO-POP-US-BLK",
                     "condition": {"conditionType": "NEW", "conditionSubtype": "NEW", "conditionNote": ""},
                     "price": {"unitPrice": {"amount": "39.99", "currencyCode": "USD"}}},
         "proceeds": {"proceedsTotal": {"amount": "49.99", "currencyCode": "USD"},
                      "breakdowns": [{"type": "ITEM", "subtotal": {"amount": "39.99", "currencyCode": "USD"}},
                                     {"type": "TAX", "subtotal": {"amount": "10.00", "currencyCode": "USD"}}]},
         "fulfillment": {"quantityFulfilled": 0, "quantityUnfulfilled": 1}})j",
     R"j({"item_price": 39.99, "item_tax": 10.0, "shipping_price": null, "currency_code": "USD"})j"},
    // Broken down with no part of it on the item, the item bears none of the
    // tax: its shipping's is not taken for it.
    {"an item whose only tax is its shipping's",
     R"j({"orderItemId": "30112345678903", "quantityOrdered": 1, "product": {"asin": "B07KIT0002"},
         "proceeds": {"breakdowns": [
             {"type": "TAX", "subtotal": {"amount": "0.80", "currencyCode": "EUR"},
              "detailedBreakdowns": [{"subtype": "SHIPPING", "value": {"amount": "0.80", "currencyCode": "EUR"}}]},
             {"type": "ITEM", "subtotal": {"amount": "12.00", "currencyCode": "EUR"}},
             {"type": "SHIPPING", "subtotal": {"amount": "4.99", "currencyCode": "EUR"}}]}})j",
     R"j({"item_price": 12.0, "item_tax": 0.0, "shipping_price": 4.99})j"},
    {"an item of a pending order, without proceeds yet",
     R"j({"orderItemId": "68828574383399", "quantityOrdered": 1,
         "product": {"asin": "B07KIT0003", "condition": {"conditionType": "CLUB"}}})j",
     R"j({"order_item_id": "68828574383399", "item_price": null, "item_tax": null, "shipping_price": null,
         "promotion_discount": null, "currency_code": null, "condition_id": "Club", "quantity_shipped": null})j"},
};

void expect_rows(const std::string& stream, const std::vector<Case>& cases, const J* parent) {
  auto program = program_of(stream);
  for (const auto& c : cases) {
    col::RowContext context;
    context.parent = parent;
    auto row = program.row(J::parse(c.record), context);
    const J expected = J::parse(c.columns);
    for (const auto& [column, want] : expected.items()) {
      ASSERT_TRUE(row.contains(column)) << c.what << ": no column " << column;
      EXPECT_EQ(row[column], want) << c.what << ": " << column;
    }
  }
}

TEST(BuiltinAmazonSellerColumns, OrdersKeepTheirV0ColumnsAndSpellings) { expect_rows("orders", kOrders, nullptr); }

TEST(BuiltinAmazonSellerColumns, ItemsTakeEachPriceFromItsBreakdown) { expect_rows("order_items", kItems, &kParent); }

// What Orders v2026-01-01 no longer gives is no column of the row made, so
// it stays empty in the table.
TEST(BuiltinAmazonSellerColumns, WhatAmazonNoLongerGivesIsLeftEmpty) {
  auto row = program_of("orders").row(J::parse(kOrders.front().record), col::RowContext{});
  for (const char* column : {"number_of_items_shipped", "number_of_items_unshipped", "payment_method"}) {
    EXPECT_FALSE(row.contains(column)) << column;
  }
}

}  // namespace
