// A shop owner's journey on a served engine: a WooCommerce shop whose orders
// (some of guests) fall around New York's autumn clock change, synced from
// the connector test kit, and the shop's site visits, uploaded, their
// visitors known by email as they typed it; then the shop synced again after
// a partial refund, a cancelled order, an edited order, a customer whose
// email changed case and a new customer with a first order. What the owner
// reads (orders, revenue and first purchases by local day, the customers
// identity finds, each purchase's credited channel) is held after each sync
// against DuckDB over the raw tables.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/models.hpp"
#include "engine/platform/time_zone.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqltext/quote.hpp"
#include "support/built_identity.hpp"
#include "support/destination_push.hpp"
#include "support/last_touch.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The shop's customers and orders as the WooCommerce REST API lists them,
// their `_gmt` dates in UTC without an offset. New York's clocks went back at
// 06:00 UTC on 1 November 2026, so 05:30 and 06:30 UTC are both 01:30 there;
// 04:59:59 UTC on 2 November is still the first in New York.
const char* const kCustomers = R"(
- {id: 71, date_created_gmt: '2026-09-01T10:00:00', date_modified_gmt: '2026-09-01T10:00:00', email: ann@buyer.test, first_name: Ann, last_name: Berg, role: customer, username: ann, billing: {first_name: Ann, last_name: Berg, city: Berlin, country: DE, email: ann@buyer.test, phone: ''}, shipping: {}, is_paying_customer: true}
- {id: 72, date_created_gmt: '2026-09-02T10:00:00', date_modified_gmt: '2026-09-02T10:00:00', email: bo@buyer.test, first_name: Bo, last_name: Lind, role: customer, username: bo, billing: {first_name: Bo, last_name: Lind, city: Malmö, country: SE, email: bo@buyer.test, phone: ''}, shipping: {}, is_paying_customer: true}
- {id: 73, date_created_gmt: '2026-09-03T10:00:00', date_modified_gmt: '2026-09-03T10:00:00', email: cy@buyer.test, first_name: Cy, last_name: Moss, role: customer, username: cy, billing: {first_name: Cy, last_name: Moss, city: Leeds, country: GB, email: cy@buyer.test, phone: ''}, shipping: {}, is_paying_customer: true}
)";

std::string order(int id, const std::string& status, const std::string& total, int customer, const std::string& email,
                  const std::string& paid, const std::string& modified, const std::string& refunds = "[]") {
  const std::string paid_at = paid.empty() ? "null" : "'" + paid + "'";
  return fmt::format(
      "- {{id: {0}, parent_id: 0, number: '{0}', status: {1}, currency: EUR, total: '{2}', total_tax: '0.00', "
      "discount_total: '0.00', shipping_total: '0.00', customer_id: {3}, payment_method: stripe, billing: {{email: "
      "{4}}}, shipping: {{}}, line_items: [{{product_id: 301, quantity: 1, total: '{2}'}}], refunds: {5}, "
      "date_created_gmt: '{6}', date_modified_gmt: '{7}', date_paid_gmt: {8}, date_completed_gmt: null}}\n",
      id, status, total, customer, email, refunds, paid.empty() ? modified : paid, modified, paid_at);
}

// The body of an answer expected to be 200 (an empty one's when it is not,
// so that no rows are read from it).
Json ok_body(const rt::http::Response& answer) {
  EXPECT_EQ(answer.status, 200u) << answer.body;
  return answer.status == 200u ? Json::parse(answer.body) : Json();
}

std::string first_orders() {
  return order(6001, "completed", "40.00", 71, "ann@buyer.test", "2026-10-31T03:30:00", "2026-10-31T03:30:00") +
         order(6002, "processing", "25.50", 72, "bo@buyer.test", "2026-11-01T05:30:00", "2026-11-01T05:30:00") +
         order(6003, "processing", "19.99", 71, "ann@buyer.test", "2026-11-01T06:30:00", "2026-11-01T06:30:00") +
         order(6004, "completed", "10.01", 73, "cy@buyer.test", "2026-11-02T04:59:59", "2026-11-02T04:59:59",
               "[{id: 7001, reason: Scratched, total: '-2.50'}]") +
         order(6005, "processing", "33.33", 72, "bo@buyer.test", "2026-11-02T05:00:00", "2026-11-02T05:00:00") +
         order(6006, "pending", "12.00", 73, "cy@buyer.test", "", "2026-11-02T06:00:00") +
         order(6008, "processing", "8.00", 0, "Cy@Buyer.test", "2026-10-31T12:00:00", "2026-10-31T12:00:00") +
         order(6009, "processing", "9.00", 0, "eve@guest.test", "2026-11-01T12:00:00", "2026-11-01T12:00:00") +
         order(6010, "processing", "9.50", 0, "eve@guest.test", "2026-11-02T12:00:00", "2026-11-02T12:00:00");
}

// What changed before the second sync: 6002 partly refunded, 6003
// cancelled, 6005 edited down, Ann's email written with capitals, and Dee,
// a new customer, with her first order.
std::string later_scenario() {
  auto indent = [](const std::string& rows) {
    std::string out;
    std::size_t at = 0;
    while (at < rows.size()) {
      const auto end = rows.find('\n', at);
      out += "          " + rows.substr(at, end - at) + "\n";
      at = end + 1;
    }
    return out;
  };
  const std::string orders =
      order(6002, "processing", "25.50", 72, "bo@buyer.test", "2026-11-01T05:30:00", "2026-11-06T10:00:00",
            "[{id: 7002, reason: Late, total: '-5.25'}]") +
      order(6003, "cancelled", "19.99", 71, "ann@buyer.test", "2026-11-01T06:30:00", "2026-11-06T10:01:00") +
      order(6005, "processing", "30.00", 72, "bo@buyer.test", "2026-11-02T05:00:00", "2026-11-06T10:02:00") +
      order(6007, "processing", "12.00", 74, "dee@buyer.test", "2026-11-03T04:30:00", "2026-11-06T10:03:00");
  const std::string customers =
      "- {id: 71, date_created_gmt: '2026-09-01T10:00:00', date_modified_gmt: '2026-11-06T09:00:00', email: "
      "Ann@Buyer.TEST, first_name: Ann, last_name: Berg, role: customer, username: ann, billing: {first_name: Ann, "
      "last_name: Berg, city: Berlin, country: DE, email: Ann@Buyer.TEST, phone: ''}, shipping: {}, "
      "is_paying_customer: true}\n"
      "- {id: 74, date_created_gmt: '2026-11-03T04:00:00', date_modified_gmt: '2026-11-03T04:00:00', email: "
      "dee@buyer.test, first_name: Dee, last_name: Cole, role: customer, username: dee, billing: {first_name: Dee, "
      "last_name: Cole, city: Boston, country: US, email: dee@buyer.test, phone: ''}, shipping: {}, "
      "is_paying_customer: true}\n";
  return "scenarios:\n  later:\n    data:\n      upsert:\n        orders:\n" + indent(orders) + "        customers:\n" +
         indent(customers);
}

class ShopJourney : public test::BuiltIdentity {
 protected:
  // The kit's WooCommerce provider with this journey's records and its
  // later scenario.
  std::filesystem::path make_fixture() {
    const char* src = std::getenv("TARVO_SOURCE_DIR");
    const auto from = std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin/woocommerce";
    auto made = tarvo_testkit::TempFolder::make("shop-journey");
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (!made) return {};
    fixture_ = (*made)->path();
    folder_ = std::move(*made);
    std::filesystem::copy(from / "provider.yaml", fixture_ / "provider.yaml");
    std::filesystem::create_directories(fixture_ / "records");
    for (const auto& entry : std::filesystem::directory_iterator(from / "records")) {
      const auto name = entry.path().filename().string();
      if (name != "orders.yaml" && name != "customers.yaml")
        std::filesystem::copy(entry.path(), fixture_ / "records" / name);
    }
    std::ofstream(fixture_ / "records/orders.yaml") << first_orders();
    std::ofstream(fixture_ / "records/customers.yaml") << kCustomers;
    std::ofstream(fixture_ / "rules.yaml") << later_scenario();
    return fixture_;
  }

  void open_shop(const std::string& zone, const std::map<std::string, std::string>& bases = {}) {
    auto entry = tarvo_ingest::catalog::find("woocommerce");
    ASSERT_TRUE(entry);
    auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
    const auto folder = make_fixture();
    ASSERT_FALSE(folder.empty());
    auto started = tarvo_testkit::KitBuilder(folder, manifest).start(*runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    kit = std::move(started->kit);
    test::EngineOptions options;
    // The shop sells in euros, the owner's reporting currency.
    options.settings["reporting_currency"] = "EUR";
    if (!zone.empty()) options.settings["time_zone"] = zone;
    options.overrides.connector_bases["woocommerce"] = kit->url() + "/wp-json/wc/v3";
    for (const auto& [connector, base] : bases) options.overrides.connector_bases[connector] = base;
    start(options);
    serve();
  }

  void sync_again(const std::string& id) {
    auto again = call("POST", "/v1/sources/" + id + "/sync");
    ASSERT_EQ(again.status, 202u) << again.body;
    const std::string job = Json::parse(again.body)["jobId"];
    ASSERT_EQ(job_ended(id, job), "completed") << ::testing::PrintToString(job_lines(job));
  }

  // The governed answer by day: count and sum of purchases, and first
  // purchases, from 30 October to 4 November.
  std::vector<std::string> answered() {
    auto answer = call("POST", "/v1/metrics/query-data",
                       Json{{"measures",
                             {{{"event", "purchase"}, {"agg", "count"}},
                              {{"event", "purchase"}, {"agg", "sum"}, {"property", "value"}},
                              {{"event", "purchase"}, {"agg", "count"}, {"first_time_only", true}}}},
                            {"time_range", {{"from", "2026-10-30"}, {"to", "2026-11-04"}}},
                            {"granularity", "day"}}
                           .dump());
    std::vector<std::string> out;
    Json body = ok_body(answer);
    for (const auto& r : body["rows"]) {
      if (r[1].get<double>() == 0) continue;
      out.push_back(fmt::format("{}|{}|{:.2f}|{}", r[0].get<std::string>().substr(0, 10), r[1].get<double>(),
                                r[2].get<double>(), r[3].is_null() ? 0.0 : r[3].get<double>()));
    }
    return out;
  }

  // The same by hand over the raw orders, by local day in `zone`: paid
  // orders, each worth its total less its refunds, and each customer's
  // earliest paid order.
  std::vector<std::string> by_hand(const std::string& orders, const std::string& zone) {
    const std::string day = fmt::format("CAST(timezone('{}', CAST(date_paid_gmt AS TIMESTAMPTZ)) AS DATE)", zone);
    return hand(fmt::format(
        "WITH paid AS (SELECT o.*, COALESCE((SELECT sum(abs(CAST(r.value->>'total' AS DECIMAL(18, 2)))) FROM "
        "json_each(o.refunds) AS r), 0) AS refunded FROM {0} AS o WHERE status IN ('processing', 'completed')), "
        "firsts AS (SELECT customer_id, min(date_paid_gmt) AS first_at FROM paid WHERE customer_id <> 0 GROUP BY 1) "
        "SELECT strftime({1}, '%Y-%m-%d'), count(*), printf('%.2f', sum(total - refunded)), "
        "count(*) FILTER (WHERE date_paid_gmt IN (SELECT first_at FROM firsts f WHERE f.customer_id = "
        "paid.customer_id)) "
        "FROM paid GROUP BY 1 ORDER BY 1",
        orders, day));
  }

  // The site's visits and the shop's purchases take part in attribution, a
  // last touch of the shop's purchases over 30 days.
  void save_last_touch(const std::string& shop, const std::string& site) {
    const Json settings = test::attribution_settings(
        Json::array({shop, site}), Json::array({Json{{"source_id", shop}, {"event_name", "purchase"}}}));
    auto saved = call("POST", "/v1/attribution/settings", Json{{"definition", settings}}.dump());
    ASSERT_EQ(saved.status, 200u) << saved.body;
    auto page = call("GET", "/v1/attribution");
    ASSERT_EQ(page.status, 200u) << page.body;
    grouping_ = Json::parse(page.body)["groupings"][0]["id"];
    definition_ = test::last_touch_definition("orders", shop);
  }

  // Each purchase's order, value and credited channels, as the journeys
  // answer them.
  std::vector<std::string> credited() {
    auto j = call("POST", "/v1/attribution/journeys",
                  Json{{"channelGroupingId", grouping_},
                       {"definition", definition_},
                       {"conversionDefinitionId", "orders"},
                       {"startDate", "2026-10-29"},
                       {"endDate", "2026-11-04"}}
                      .dump());
    std::vector<std::string> out;
    Json body = ok_body(j);
    for (const auto& journey : body["data"]) {
      const std::string id = journey["conversionId"];
      std::string channels;
      for (const auto& c : journey["credits"])
        channels += fmt::format("{}{}={}", channels.empty() ? "" : ",", c["channel"].get<std::string>(),
                                c["credit"].get<double>());
      out.push_back(
          fmt::format("{}|{:.2f}|{}", id.substr(id.rfind('_') + 1), journey["value"].get<double>(), channels));
    }
    std::ranges::sort(out);
    return out;
  }

  // The same by hand: each paid order's last visit of its customer (by the
  // email, as typed, in any case) at or before it, over 30 days, its channel
  // the default grouping's for the visit's source and medium; an order of a
  // guest, whom no customer record names, or of a customer who never
  // visited, is unattributed.
  std::vector<std::string> credited_by_hand(const std::string& orders, const std::string& customers,
                                            const std::string& site) {
    return hand(fmt::format(
        "WITH paid AS (SELECT o.*, COALESCE((SELECT sum(abs(CAST(r.value->>'total' AS DECIMAL(18, 2)))) FROM "
        "json_each(o.refunds) AS r), 0) AS refunded FROM {0} AS o WHERE status IN ('processing', 'completed')), "
        "visits AS (SELECT lower(trim(email)) AS email, CAST(happened_at AS TIMESTAMPTZ) AS seen, CASE utm_source "
        "WHEN 'google' THEN 'Google Ads' WHEN 'facebook' THEN 'Organic Social (Facebook)' WHEN 'newsletter' THEN "
        "'Email' END AS channel FROM {2}), "
        "touched AS (SELECT p.id, p.total - p.refunded AS worth, (SELECT arg_max(v.channel, v.seen) FROM visits AS "
        "v, {1} AS c WHERE p.customer_id <> 0 AND c.id = p.customer_id AND v.email = lower(c.email) AND v.seen <= "
        "CAST(p.date_paid_gmt AS TIMESTAMPTZ) AND v.seen >= CAST(p.date_paid_gmt AS TIMESTAMPTZ) - INTERVAL 30 DAY) "
        "AS channel FROM paid AS p) "
        "SELECT id || '|' || printf('%.2f', worth) || '|' || COALESCE(channel, 'Unattributed') || '=1' FROM touched "
        "ORDER BY 1",
        orders, customers, "raw." + sqltext::identifier(raw_table(site))));
  }

  std::string counted_in(const std::string& zone) {
    return zone.empty() ? tarvo_engine::platform::machine_time_zone().value_or("UTC") : zone;
  }

  void journey(const std::string& zone) {
    ASSERT_NO_FATAL_FAILURE(open_shop(zone));
    const std::string id = add_shop();
    ASSERT_FALSE(id.empty());
    const std::string orders =
        "raw." + sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", id, "orders"));
    const std::string customers =
        "raw." + sqltext::identifier(tarvo_ingest::duckdb::raw_table_name("woocommerce", id, "customers"));
    ASSERT_FALSE(by_hand(orders, counted_in(zone)).empty());
    EXPECT_EQ(answered(), by_hand(orders, counted_in(zone)));
    ASSERT_TRUE(settled(3)) << call("GET", "/v1/identity").body;
    EXPECT_EQ(hand_one("SELECT count(*)::VARCHAR FROM models.customers"),
              hand_one(fmt::format("SELECT count(DISTINCT lower(email))::VARCHAR FROM {}", customers)));

    // The shop's site, its visitors known by the email they sign in with,
    // written as they typed it.
    const std::string site = add_csv_source(
        "event,email,happened_at,utm_source,utm_medium\n"
        "page_view,ANN@buyer.test ,2026-10-31T03:00:00Z,google,cpc\n"
        "page_view,bo@Buyer.Test,2026-11-01T05:00:00Z,facebook,social\n"
        "page_view,cy@buyer.test,2026-11-02T04:00:00Z,newsletter,email\n",
        "Site", "visits");
    ASSERT_NO_FATAL_FAILURE(map_user_events(site, "Site visits", "email",
                                            Json{{"event_name", "event"},
                                                 {"timestamp", "happened_at"},
                                                 {"user_id", "email"},
                                                 {"utm_source", "utm_source"},
                                                 {"utm_medium", "utm_medium"}}));
    ASSERT_TRUE(settled(3)) << call("GET", "/v1/identity").body;
    ASSERT_NO_FATAL_FAILURE(save_last_touch(id, site));
    EXPECT_EQ(credited(), credited_by_hand(orders, customers, site));
    EXPECT_EQ(credited_by_hand(orders, customers, site).size(), 8u) << "each paid order is a conversion";
    ASSERT_TRUE(kit->scenario("later"));
    ASSERT_NO_FATAL_FAILURE(sync_again(id));
    EXPECT_EQ(answered(), by_hand(orders, counted_in(zone)));
    ASSERT_TRUE(settled(4)) << call("GET", "/v1/identity").body;
    EXPECT_EQ(hand_one("SELECT count(*)::VARCHAR FROM models.customers"),
              hand_one(fmt::format("SELECT count(DISTINCT lower(email))::VARCHAR FROM {}", customers)));
    EXPECT_EQ(credited(), credited_by_hand(orders, customers, site));
    EXPECT_EQ(credited_by_hand(orders, customers, site).size(), 8u) << "each paid order is a conversion";
  }

  std::string grouping_;
  Json definition_;
  std::filesystem::path fixture_;
  // Removed with what it holds when the test ends.
  std::unique_ptr<tarvo_testkit::TempFolder> folder_;
};

TEST_F(ShopJourney, WithTheZoneUnset) { journey(""); }
TEST_F(ShopJourney, InNewYork) { journey("America/New_York"); }

// The shop's customers as an audience: a destination file's members, keyed
// by the person, sent from the built-in Customers model the identity run
// keeps. The first push sends every customer once; after the second sync
// (Ann's email in capitals, Dee new) and its identity run, the next push
// sends Dee alone and leaves Ann, still one person, as she was.
const char* const kAudience =
    "destination: audience\n"
    "version: 1\n"
    "display_name: Audience\n"
    "hosts: [api.audience.test]\n"
    "http: {base_url: 'https://api.audience.test'}\n"
    "setup: {sections: [], fields: []}\n"
    "check: {request: {url: /me}}\n"
    "objects:\n"
    "  members:\n"
    "    label: Members\n"
    "    modes: [hash_diff]\n"
    "    resend: safe\n"
    "    key: id\n"
    "    fields: {id: {label: ID, required: true}, email: {label: Email, transforms: [sha256]}}\n"
    "    batch: {rows: 2}\n"
    "    request: {method: POST, url: /members}\n"
    "    body: {rows_at: rows, row: {fields: [id, email]}}\n";

class AudienceJourney : public ShopJourney {
 protected:
  void SetUp() override {
    ShopJourney::SetUp();
    audience_.script([this](const test_support::Call& c) {
      if (c.path != "/members") return test_support::Reply{.status = 404};
      const auto body = Json::parse(c.body, nullptr, false);
      std::lock_guard lock(mutex_);
      for (const auto& row : body["rows"])
        sent_.push_back(row["id"].get<std::string>() + "|" + row["email"].get<std::string>());
      return test_support::Reply::json(200, "{}");
    });
  }

  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    auto out = std::move(sent_);
    sent_.clear();
    std::ranges::sort(out);
    return out;
  }

  Json destination() { return Json::parse(call("GET", "/v1/destinations/d9").body); }
  std::string push() {
    const auto before = destination()["lastJobId"];
    auto started = call("POST", "/v1/destinations/d9/sync");
    EXPECT_EQ(started.status, 202u) << started.body;
    return test::push_ended([&] { return destination(); }, before, [&] { return state_->running().is_running("d9"); });
  }

  // Every person of the Customers model by hand, as the audience takes them.
  std::vector<std::string> customers_by_hand(const std::string& where = "true") {
    return hand(
        fmt::format("SELECT vuid || '|' || sha256(primary_email) FROM models.customers WHERE {} ORDER BY 1", where));
  }

  test_support::FakeProvider audience_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

TEST_F(AudienceJourney, ThePushesSendEachCustomerOnceAndANewOneAfterTheNextSync) {
  ASSERT_NO_FATAL_FAILURE(open_shop("America/New_York", {{"audience", audience_.base_url()}}));
  const std::string id = add_shop();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(settled(3)) << call("GET", "/v1/identity").body;
  auto saved = call("PUT", "/v1/custom-destinations/audience", Json{{"yaml", kAudience}}.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  auto done = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES "
        "('d9', 'Audience', 'audience', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  });
  ASSERT_TRUE(done) << done.error().chain();
  auto model = tarvo_engine::control::model_id_by_slug(state_->control(), "customers");
  ASSERT_TRUE(model && *model);
  auto made = call("POST", "/v1/destinations/d9/syncs",
                   Json{{"input", {{"kind", "model"}, {"id", **model}}},
                        {"settings",
                         {{"object", "members"},
                          {"mode", "hash_diff"},
                          {"mapping", {{"id", {{"column", "vuid"}}}, {"email", {{"column", "primary_email"}}}}}}},
                        {"name", "Customers \u2192 Audience"}}
                       .dump());
  ASSERT_EQ(made.status, 201u) << made.body;

  ASSERT_EQ(push(), "completed");
  const auto first = customers_by_hand();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(sent(), first);

  ASSERT_TRUE(kit->scenario("later"));
  ASSERT_NO_FATAL_FAILURE(sync_again(id));
  ASSERT_TRUE(settled(4)) << call("GET", "/v1/identity").body;
  std::string known;
  for (const auto& line : first) known += (known.empty() ? "'" : ", '") + line.substr(0, line.find('|')) + "'";
  ASSERT_EQ(push(), "completed");
  const auto later = customers_by_hand("vuid NOT IN (" + known + ")");
  EXPECT_EQ(later.size(), 1u) << "Dee";
  EXPECT_EQ(sent(), later);
}

// The kit's WooCommerce shop and the PayPal account its customers pay
// through: PayPal's transactions (sales and a refund, their payers known by
// email) mapped as events of the payers, beside the shop's orders. A payer
// is the shop's customer of the same email, not a person of its own; each
// day's sales and refunds are PayPal's own amounts, by local day, after a
// second sync that lists payments dated with "Z" and with an offset of
// their own.
class PaymentsJourney : public test::BuiltIdentity {
 protected:
  void open_both(const std::string& zone) {
    const char* src = std::getenv("TARVO_SOURCE_DIR");
    const auto fixtures = std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin";
    auto start_kit = [&](const char* connector) -> std::unique_ptr<tarvo_testkit::Kit> {
      auto entry = tarvo_ingest::catalog::find(connector);
      EXPECT_TRUE(entry);
      if (!entry) return nullptr;
      auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
      auto started = tarvo_testkit::KitBuilder(fixtures / connector, manifest).start(*runtime_);
      EXPECT_TRUE(started) << started.error().chain();
      return started ? std::move(started->kit) : nullptr;
    };
    kit = start_kit("woocommerce");
    paypal_ = start_kit("paypal");
    ASSERT_TRUE(kit && paypal_);
    test::EngineOptions options;
    options.settings["reporting_currency"] = "EUR";
    if (!zone.empty()) options.settings["time_zone"] = zone;
    options.overrides.connector_bases["woocommerce"] = kit->url() + "/wp-json/wc/v3";
    options.overrides.connector_bases["paypal"] = paypal_->url();
    start(options);
    serve();
  }

  std::string add_paypal() {
    const auto [client, secret] = paypal_->issue_client();
    auto added =
        call("POST", "/v1/sources",
             Json{{"connector", "paypal"},
                  {"name", "PayPal"},
                  {"values", {{"environment", "api-m.paypal.com"}, {"client_id", client}, {"client_secret", secret}}}}
                 .dump());
    EXPECT_EQ(added.status, 201u) << added.body;
    if (added.status != 201u) return "";
    const auto body = Json::parse(added.body);
    const std::string id = body["source"]["id"];
    EXPECT_EQ(job_ended(id, body["jobId"]), "completed") << ::testing::PrintToString(job_lines(body["jobId"]));
    return id;
  }

  // Sales (T0006) and refunds (T1107) by day (a day without either
  // answers no figure for it, counted here as none).
  std::vector<std::string> answered() {
    auto answer = call("POST", "/v1/metrics/query-data",
                       Json{{"measures",
                             {{{"event", "T0006"}, {"agg", "sum"}, {"property", "value"}},
                              {{"event", "T1107"}, {"agg", "sum"}, {"property", "value"}}}},
                            {"time_range", {{"from", from_}, {"to", to_}}},
                            {"granularity", "day"}}
                           .dump());
    std::vector<std::string> out;
    Json body = ok_body(answer);
    auto number = [](const Json& v) { return v.is_number() ? v.get<double>() : 0.0; };
    for (const auto& r : body["rows"]) {
      if (number(r[1]) == 0 && number(r[2]) == 0) continue;
      out.push_back(fmt::format("{}|{:.2f}|{:.2f}", r[0].get<std::string>().substr(0, 10), number(r[1]), number(r[2])));
    }
    return out;
  }

  std::vector<std::string> by_hand(const std::string& transactions, const std::string& zone) {
    return hand(fmt::format(
        "SELECT strftime(CAST(timezone('{0}', CAST(transaction_initiation_date AS TIMESTAMPTZ)) AS DATE), "
        "'%Y-%m-%d') AS day, printf('%.2f', COALESCE(sum(transaction_amount_value) FILTER (WHERE "
        "transaction_event_code = 'T0006'), 0)), printf('%.2f', COALESCE(sum(transaction_amount_value) FILTER (WHERE "
        "transaction_event_code = 'T1107'), 0)) FROM {1} WHERE transaction_event_code IN ('T0006', 'T1107') "
        "AND CAST(timezone('{0}', CAST(transaction_initiation_date AS TIMESTAMPTZ)) AS DATE) BETWEEN DATE '{2}' AND "
        "DATE '{3}' GROUP BY 1 ORDER BY 1",
        zone, transactions, from_, to_));
  }

  // Each PayPal event's person beside the person of the shop's customer of
  // the payer's email ("-" for none).
  std::vector<std::string> payers() {
    return hand(
        "SELECT p.user_id || '|' || COALESCE(p.vuid, '-') || '|' || COALESCE(c.vuid, '-') FROM models.events AS p "
        "LEFT JOIN models.customers AS c ON c.primary_email = lower(trim(p.user_id)) WHERE p.event_name LIKE 'T%' "
        "ORDER BY 1");
  }

  void journey(const std::string& zone) {
    ASSERT_NO_FATAL_FAILURE(open_both(zone));
    const std::string shop = add_shop();
    ASSERT_FALSE(shop.empty());
    const std::string paypal = add_paypal();
    ASSERT_FALSE(paypal.empty());
    const auto table = tarvo_ingest::duckdb::raw_table_name("paypal", paypal, "transactions");
    auto mapped = call("POST", "/v1/semantic-mappings",
                       Json{{"inputType", "source"},
                            {"sourceId", paypal},
                            {"tableName", table},
                            {"name", "PayPal payments"},
                            {"dataType", "event"},
                            {"userSystem", "email"},
                            {"columnMapping",
                             {{"event_name", "transaction_event_code"},
                              {"timestamp", "transaction_initiation_date"},
                              {"user_id", "payer_email"},
                              {"insert_id", "transaction_id"},
                              {"source_value", "transaction_amount_value"},
                              {"source_currency", "transaction_amount_currency"}}}}
                           .dump());
    ASSERT_EQ(mapped.status, 201u) << mapped.body;
    const std::string transactions = "raw." + sqltext::identifier(table);
    ASSERT_TRUE(settled(3)) << call("GET", "/v1/identity").body;
    const std::string counted = zone.empty() ? tarvo_engine::platform::machine_time_zone().value_or("UTC") : zone;
    from_ = hand_one("SELECT strftime(CAST(current_date - 40 AS DATE), '%Y-%m-%d')");
    to_ = hand_one("SELECT strftime(CAST(current_date + 2 AS DATE), '%Y-%m-%d')");
    ASSERT_FALSE(by_hand(transactions, counted).empty());
    EXPECT_EQ(answered(), by_hand(transactions, counted));
    const auto paid = payers();
    // Every transaction is an event of its payer, so none goes unchecked.
    EXPECT_EQ(std::to_string(paid.size()), hand_one(fmt::format("SELECT count(*)::VARCHAR FROM {}", transactions)));
    for (const auto& line : paid) {
      const auto a = line.find('|'), b = line.rfind('|');
      EXPECT_NE(line.substr(a + 1, b - a - 1), "-") << line;
      EXPECT_EQ(line.substr(a + 1, b - a - 1), line.substr(b + 1)) << line;
    }

    ASSERT_TRUE(paypal_->scenario("same_second"));
    auto again = call("POST", "/v1/sources/" + paypal + "/sync");
    ASSERT_EQ(again.status, 202u) << again.body;
    const std::string job = Json::parse(again.body)["jobId"];
    ASSERT_EQ(job_ended(paypal, job), "completed") << ::testing::PrintToString(job_lines(job));
    ASSERT_EQ(hand_one(fmt::format("SELECT count(*)::VARCHAR FROM {} WHERE transaction_id IN ('9KT00000000000005', "
                                   "'9KT00000000000006', '9KT00000000000007')",
                                   transactions)),
              "3");
    EXPECT_EQ(answered(), by_hand(transactions, counted));
    EXPECT_EQ(hand_one("SELECT count(*)::VARCHAR FROM models.events WHERE event_name LIKE 'T%'"),
              hand_one(fmt::format("SELECT count(*)::VARCHAR FROM {}", transactions)));
  }

  std::unique_ptr<tarvo_testkit::Kit> paypal_;
  std::string from_, to_;
};

TEST_F(PaymentsJourney, WithTheZoneUnset) { journey(""); }
TEST_F(PaymentsJourney, InNewYork) { journey("America/New_York"); }

}  // namespace
