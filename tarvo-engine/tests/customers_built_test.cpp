// Customers on the tables the engine builds itself: a shop's customers and
// orders and an app's events uploaded as three CSV sources, the customers
// mapped as People and the app's users and e-mails as identity columns, the
// orders and the app's events mapped as events, identity resolved over all
// of it, and the customers' orders, revenue and first and last orders
// counted by event aggregates. Every answer of Customers, of the preview
// and of identity's published tables is held against hand-written DuckDB
// SQL of the same question over the uploaded rows, persons made by hand as
// the connected groups of records that share an identifier. A second
// upload of each source then changes a customer's e-mail, makes two
// persons one through an e-mail they come to share, adds a customer,
// removes a customer and an order and changes another, and everything is
// asked again after the run the uploads start and after a full run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/identity_run/identity.hpp"
#include "sqltext/quote.hpp"
#include "support/built_identity.hpp"
#include "support/process.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The shop's customers: times written with UTC offsets on both sides of New
// York's spring and autumn changes (at 07:00 UTC on March 10 and 06:00 UTC
// on November 3, 2024), with a Z, and plain; Di's e-mail has blanks and
// capitals.
constexpr const char* kCustomers =
    "customer_id,email,name,created_at,last_seen,plan,ltv\n"
    "c1,ann@x.com,Ann,2024-03-09T23:30:00-05:00,2024-03-10T01:59:00-05:00,pro,25.5\n"
    "c2,bob@x.com,Bob,2024-03-10 06:30:00Z,2024-11-03T01:30:00-04:00,free,100\n"
    "c3,cy@x.com,Cy,2024-03-10T03:01:00-04:00,2024-11-03T01:30:00-05:00,,0.3\n"
    "c4, DI@X.com ,Di,2024-11-02 12:00:00,2024-11-03 06:30:00,free,\n";
// The second upload: Bob's e-mail changes, Ann's name and plan, Cy is gone and Eve
// comes, with the e-mail the app already knows.
constexpr const char* kCustomersLater =
    "customer_id,email,name,created_at,last_seen,plan,ltv\n"
    "c1,ann@x.com,Ann Smith,2024-03-09T23:30:00-05:00,2024-03-10T01:59:00-05:00,free,19.99\n"
    "c2,bobby@x.com,Bob,2024-03-10 06:30:00Z,2024-11-03T01:59:00-05:00,free,97.05\n"
    "c4, DI@X.com ,Di,2024-11-02 12:00:00,2024-11-03 06:30:00,free,\n"
    "c5,eve@x.com,Eve,2024-11-03T01:10:00-04:00,2024-11-03T01:10:00-05:00,pro,12.5\n";

// The orders, two of them at 01:30 in New York on November 3, an hour apart;
// o6 is of a customer the shop does not list.
constexpr const char* kOrders =
    "order_id,customer_id,ordered_at,total\n"
    "o1,c1,2024-03-10T01:30:00-05:00,19.99\n"
    "o2,c1,2024-03-10T03:30:00-04:00,5.01\n"
    "o3,c2,2024-03-10 07:00:00Z,100.00\n"
    "o4,c3,2024-11-03T01:30:00-04:00,0.10\n"
    "o5,c3,2024-11-03T01:30:00-05:00,0.20\n"
    "o6,c9,2024-11-03 12:00:00,3.00\n";
// The second upload: o2 is gone, o3 is refunded in part, Bob and Eve buy.
constexpr const char* kOrdersLater =
    "order_id,customer_id,ordered_at,total\n"
    "o1,c1,2024-03-10T01:30:00-05:00,19.99\n"
    "o3,c2,2024-03-10 07:00:00Z,90.00\n"
    "o4,c3,2024-11-03T01:30:00-04:00,0.10\n"
    "o5,c3,2024-11-03T01:30:00-05:00,0.20\n"
    "o6,c9,2024-11-03 12:00:00,3.00\n"
    "o7,c2,2024-11-03T01:45:00-04:00,7.05\n"
    "o8,c5,2024-11-03T01:20:00-05:00,12.50\n";

// The app's events: its users, some with their e-mail.
constexpr const char* kApp =
    "user_id,email,event,happened_at\n"
    "u1,ann@x.com,signup,2024-03-09T20:00:00Z\n"
    "u1,,page_view,2024-03-10T06:45:00Z\n"
    "u2,bob@x.com,signup,2024-03-10T05:45:00Z\n"
    "u5,eve@x.com,signup,2024-11-03T05:30:00Z\n"
    "u5,,page_view,2024-11-03T06:30:00Z\n"
    "u6,,page_view,2024-11-04T00:00:00Z\n"
    "u7,gus@x.com,signup,2024-11-03T04:00:00Z\n"
    "u8,gus@x.com,signup,2024-11-03T04:10:00Z\n"
    "u9,ivy@x.com,signup,2024-03-10T06:10:00Z\n"
    "u9,jo@x.com,page_view,2024-03-10T06:20:00Z\n"
    "u10,jo@x.com,signup,2024-03-10T06:40:00Z\n";
// The second upload: u6 signs in with Di's e-mail, so u6 and Di are one;
// u8's row is corrected to another address, so u7 and u8 are two again; the
// row that held u9 with Jo's address is gone, so u9 and u10 part; three
// users sign up with one team address.
constexpr const char* kAppLater =
    "user_id,email,event,happened_at\n"
    "u1,ann@x.com,signup,2024-03-09T20:00:00Z\n"
    "u1,,page_view,2024-03-10T06:45:00Z\n"
    "u2,bob@x.com,signup,2024-03-10T05:45:00Z\n"
    "u5,eve@x.com,signup,2024-11-03T05:30:00Z\n"
    "u5,,page_view,2024-11-03T06:30:00Z\n"
    "u6,,page_view,2024-11-04T00:00:00Z\n"
    "u6,di@x.com,signup,2024-11-04T00:05:00Z\n"
    "u7,gus@x.com,signup,2024-11-03T04:00:00Z\n"
    "u8,hal@x.com,signup,2024-11-03T04:10:00Z\n"
    "u9,ivy@x.com,signup,2024-03-10T06:10:00Z\n"
    "u10,jo@x.com,signup,2024-03-10T06:40:00Z\n"
    "u11,team@x.com,signup,2024-11-03T05:10:00Z\n"
    "u12,team@x.com,signup,2024-11-03T05:20:00Z\n"
    "u13,team@x.com,signup,2024-11-03T06:10:00Z\n";

// A text column of the raw table, blank as NULL.
std::string text(const std::string& column) { return fmt::format("NULLIF(trim(CAST({} AS VARCHAR)), '')", column); }
// A time of the raw table as the UTC instant its text names.
std::string instant(const std::string& column) {
  return fmt::format("CAST(CAST(CAST({} AS VARCHAR) AS TIMESTAMPTZ) AS TIMESTAMP)", column);
}

class CustomersBuilt : public test::BuiltIdentity, public ::testing::WithParamInterface<std::string> {
 protected:
  void build() {
    std::map<std::string, std::string> settings;
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
    ASSERT_NO_FATAL_FAILURE(add_id_systems());
    customers_ = add_csv_source(kCustomers, "Shop customers", "customers");
    orders_ = add_csv_source(kOrders, "Shop orders", "orders");
    app_ = add_csv_source(kApp, "App", "events");
    ASSERT_FALSE(customers_.empty() || orders_.empty() || app_.empty());
    app_table_ = table(app_);
    auto people = call("POST", "/v1/semantic-mappings",
                       Json{{"inputType", "source"},
                            {"sourceId", customers_},
                            {"tableName", raw_table(customers_)},
                            {"name", "Shop customers"},
                            {"dataType", "user"},
                            {"keySystem", "shop_customer"},
                            {"columnMapping",
                             {{"user_id", "customer_id"},
                              {"email", "email"},
                              {"full_name", "name"},
                              {"created_at", "created_at"},
                              {"last_seen_at", "last_seen"},
                              {"properties", "*"}}}}
                           .dump());
    ASSERT_EQ(people.status, 201u) << people.body;
    map_identity(customers_, {{"email", "email"}});
    map_identity(app_, {{"email", "email"}, {"user_id", "app_user"}});
    ASSERT_NO_FATAL_FAILURE(map_user_events(orders_, "Orders", "shop_customer",
                                            Json{{"event_name", "=purchase"},
                                                 {"timestamp", "ordered_at"},
                                                 {"user_id", "customer_id"},
                                                 {"insert_id", "order_id"},
                                                 {"value", "total"},
                                                 {"properties", "*"}}));
    ASSERT_NO_FATAL_FAILURE(
        map_user_events(app_, "App events", "app_user",
                        Json{{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "user_id"}}));
    ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
    ASSERT_TRUE(settled());
    for (const auto& [dimension, measure] :
         {std::pair{"orders", "count"}, std::pair{"revenue", "sum"}, std::pair{"first_order", "first_time"},
          std::pair{"last_order", "last_time"}}) {
      ASSERT_NO_FATAL_FAILURE(add_event_aggregate(dimension, "purchase", measure));
    }
    // Of one source each: the orders' totals as a property, and the app's
    // sign-ups.
    ASSERT_NO_FATAL_FAILURE(add_event_aggregate("order_totals", "purchase", "sum", "total", {orders_}));
    ASSERT_NO_FATAL_FAILURE(add_event_aggregate("signups", "signup", "count", "total", {app_}));
  }

  void map_people(const std::string& source, const std::string& system, const Json& columns) {
    auto people = call("POST", "/v1/semantic-mappings",
                       Json{{"inputType", "source"},
                            {"sourceId", source},
                            {"tableName", raw_table(source)},
                            {"name", "People"},
                            {"dataType", "user"},
                            {"keySystem", system},
                            {"columnMapping", columns}}
                           .dump());
    ASSERT_EQ(people.status, 201u) << people.body;
  }

  void sync_again() {
    sync_csv(customers_, kCustomersLater);
    sync_csv(orders_, kOrdersLater);
    sync_csv(app_, kAppLater);
  }

  // Waits until no run is under way or asked for and the persons are those
  // made by hand (`persons`, of the shop and the app when none is given).
  bool settled(std::string persons = {}) {
    if (persons.empty()) persons = hand_persons();
    Json last;
    std::string people;
    const bool done = test::eventually(
        [&] {
          // The request is read before the status: a run takes its request
          // only once it holds the run lock, so a request gone here is a run
          // under way that the status still sees, or one ended. Read after
          // the status, a run that started in between passed for none.
          const bool asked = state_->identity().requested();
          last = Json::parse(call("GET", "/v1/identity").body);
          people = hand_one("SELECT count(*) FROM (" + persons + ")");
          return !asked && !last["running"].get<bool>() && last["stats"].is_object() &&
                 std::to_string(last["stats"]["totalProfiles"].get<std::int64_t>()) == people;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(done) << people << " persons by hand; " << last.dump();
    return done;
  }

  std::string table(const std::string& source) { return sqltext::qualified("raw", raw_table(source)); }

  // The identifiers that link records, by hand: `rid` a record, `sys` and
  // `val` an identifier it holds, leaving out the values that appear beside
  // more than `cap_` other identifiers in the records that hold them. A shop
  // customer is one record; the app's rows each hold their user and e-mail.
  std::string hand_ids() {
    return fmt::format(
        "WITH held AS ({}),\n"
        "shared AS (SELECT a.sys, a.val FROM held AS a JOIN held AS b ON a.rid = b.rid AND (a.sys <> b.sys OR a.val "
        "<> b.val)\n"
        "  GROUP BY a.sys, a.val HAVING count(DISTINCT (b.sys, b.val)) > {})\n"
        "SELECT * FROM held WHERE (sys, val) NOT IN (SELECT (sys, val) FROM shared)",
        held_ids(), cap_);
  }

  // Every identifier of each record by hand.
  std::string held_ids() {
    return fmt::format(
        "SELECT 'c:' || {0} AS rid, 'shop_customer' AS sys, {0} AS val FROM {2} WHERE {0} IS NOT NULL\n"
        "UNION ALL SELECT 'c:' || {0}, 'email', lower({1}) FROM {2} WHERE {0} IS NOT NULL AND {1} IS NOT NULL\n"
        "UNION ALL SELECT 'a:' || {3} || ':' || {6}, 'app_user', {3} FROM {5} WHERE {3} IS NOT NULL AND {8}\n"
        "UNION ALL SELECT 'a:' || COALESCE({3}, '') || ':' || {6}, 'email', lower({4}) FROM {5} WHERE {4} IS "
        "NOT NULL AND {7} AND {8}",
        text("customer_id"), text("email"), table(customers_), text("user_id"), text("email"),
        app_gone_ ? "(SELECT NULL AS user_id, NULL AS email)" : app_table_,
        app_emails_ ? "COALESCE(lower(" + text("email") + "), '')" : std::string("''"), app_emails_, !app_gone_);
  }

  // Each record's person by hand: the least record it reaches through
  // shared identifiers. Columns: rid, person, sig (the person's identifiers
  // sorted, "system:value" joined by blanks).
  std::string hand_persons() {
    return fmt::format(
        "WITH RECURSIVE ids AS ({}),\n"
        "pairs AS (SELECT DISTINCT a.rid AS x, b.rid AS y FROM ids AS a JOIN ids AS b USING (sys, val)),\n"
        "reach(x, y) AS (SELECT x, y FROM pairs UNION SELECT r.x, p.y FROM reach AS r JOIN pairs AS p ON p.x = r.y),\n"
        "persons AS (SELECT x AS rid, min(y) AS person FROM reach GROUP BY x)\n"
        "SELECT person, array_to_string(list_sort(list(DISTINCT sys || ':' || val)), ' ') AS sig\n"
        "FROM persons JOIN ids USING (rid) GROUP BY person",
        hand_ids());
  }

  // Each identifier's person by hand: sys, val, sig.
  std::string hand_identifiers() {
    return fmt::format(
        "WITH RECURSIVE ids AS ({}),\n"
        "pairs AS (SELECT DISTINCT a.rid AS x, b.rid AS y FROM ids AS a JOIN ids AS b USING (sys, val)),\n"
        "reach(x, y) AS (SELECT x, y FROM pairs UNION SELECT r.x, p.y FROM reach AS r JOIN pairs AS p ON p.x = r.y),\n"
        "persons AS (SELECT x AS rid, min(y) AS person FROM reach GROUP BY x),\n"
        "held AS (SELECT DISTINCT person, sys, val FROM persons JOIN ids USING (rid)),\n"
        "sigs AS (SELECT person, array_to_string(list_sort(list(sys || ':' || val)), ' ') AS sig FROM held GROUP BY "
        "person)\n"
        "SELECT sys, val, sig FROM held JOIN sigs USING (person)",
        hand_ids());
  }

  // The published identifiers as a relation of their own.
  std::string published() {
    std::string values;
    for (const auto& row : hand("SELECT id_system, identifier_value, vuid FROM identity.customer_identifiers")) {
      std::vector<std::string> cells;
      for (std::size_t from = 0;;) {
        const auto bar = row.find('|', from);
        cells.push_back(sqltext::literal(row.substr(from, bar == std::string::npos ? bar : bar - from)));
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      values += fmt::format("{}({})", values.empty() ? "" : ", ", fmt::join(cells, ", "));
    }
    return "SELECT * FROM (VALUES " + values + ") AS t(id_system, identifier_value, vuid)";
  }

  // The changes of the latest run against the identifiers published before
  // it: persons made and retired, and for each pair of persons an identifier
  // moved between, a split when the first still stands, else a merge.
  void check_changes(const std::string& before) {
    const auto theirs = sorted(hand(fmt::format(
        "WITH prev AS ({}), cur AS (SELECT id_system, identifier_value, vuid FROM identity.customer_identifiers),\n"
        "old AS (SELECT DISTINCT vuid FROM prev), new AS (SELECT DISTINCT vuid FROM cur),\n"
        "moved AS (SELECT p.vuid AS o, c.vuid AS n, count(*) AS k FROM prev AS p JOIN cur AS c\n"
        "  USING (id_system, identifier_value) WHERE p.vuid <> c.vuid GROUP BY ALL)\n"
        "SELECT 'created', vuid, NULL, NULL FROM new WHERE vuid NOT IN (SELECT vuid FROM old)\n"
        "UNION ALL SELECT 'retired', vuid, NULL, NULL FROM old WHERE vuid NOT IN (SELECT vuid FROM new)\n"
        "UNION ALL SELECT CASE WHEN o IN (SELECT vuid FROM new) THEN 'split' ELSE 'merged' END, o, n, k FROM moved",
        before)));
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(sorted(hand("SELECT kind, vuid, related_vuid, identifiers FROM identity.changes "
                          "WHERE run_at = (SELECT max(run_at) FROM identity.runs)")),
              theirs);
  }

  // The engine's persons by the identifiers it published for them: vuid, sig.
  static std::string engine_persons() {
    return "SELECT vuid, array_to_string(list_sort(list(id_system || ':' || identifier_value)), ' ') AS sig "
           "FROM identity.customer_identifiers GROUP BY vuid";
  }

  // The hand answers per person: sig, then the given columns over the
  // shop's customers `c` (customer_id, created, seen) and orders `o`
  // (customer_id, t, total) of the person, each joined by "|".
  std::string per_person_by_hand(const std::string& columns) {
    return fmt::format(
        "WITH idents AS ({0}),\n"
        "c AS (SELECT i.sig, {1} AS customer_id, {2} AS created, {3} AS seen FROM {4} AS r\n"
        "  JOIN idents AS i ON i.sys = 'shop_customer' AND i.val = {1}),\n"
        "o AS (SELECT i.sig, {5} AS customer_id, {6} AS t, CAST(r.total AS DECIMAL(18, 2)) AS total FROM {7} AS r\n"
        "  JOIN idents AS i ON i.sys = 'shop_customer' AND i.val = {5}),\n"
        "p AS (SELECT DISTINCT sig FROM idents)\n"
        "SELECT p.sig, {8} FROM p",
        hand_identifiers(), text("r.customer_id"), instant("r.created_at"), instant("r.last_seen"), table(customers_),
        text("r.customer_id"), instant("r.ordered_at"), table(orders_), columns);
  }

  std::vector<std::string> sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Every question, asked of the engine and by hand.
  void check(const std::string& when) {
    SCOPED_TRACE(when);
    struct Case {
      const char* name;
      std::string engine;
      std::string by_hand;
    };
    const std::string customers = "models.customers AS m JOIN (" + engine_persons() + ") AS s USING (vuid)";
    std::vector<Case> cases = {
        {"the persons", "SELECT sig FROM (" + engine_persons() + ")", "SELECT sig FROM (" + hand_persons() + ")"},
        {"one row of Customers per person", "SELECT s.sig FROM " + customers,
         "SELECT sig FROM (" + hand_persons() + ")"},
        {"each identifier's person",
         "SELECT i.id_system, i.identifier_value, s.sig FROM identity.customer_identifiers AS i JOIN (" +
             engine_persons() + ") AS s USING (vuid)",
         "SELECT * FROM (" + hand_identifiers() + ")"},
        {"a person's e-mails and other identifiers",
         "SELECT s.sig, array_to_string(list_sort(m.emails), ' '), "
         "array_to_string(list_sort([c.id FOR c IN m.customer_ids]), ' '), m.primary_email, m.identifier_count FROM " +
             customers,
         "SELECT sig, COALESCE(array_to_string(list_sort(list(val) FILTER (WHERE sys = 'email')), ' '), ''), "
         "array_to_string(list_sort(list(val) FILTER (WHERE sys <> 'email')), ' '), "
         "min(val) FILTER (WHERE sys = 'email'), count(*) FROM (" +
             hand_identifiers() + ") GROUP BY sig"},
        {"a person's name and first and last seen",
         "SELECT s.sig, m.full_name, m.first_seen_at, m.last_seen_at FROM " + customers,
         per_person_by_hand("(SELECT min(n.name) FROM " + table(customers_) + " AS n JOIN c ON " +
                            text("n.customer_id") +
                            " = c.customer_id WHERE c.sig = p.sig), "
                            "(SELECT min(created) FROM c WHERE c.sig = p.sig), "
                            "(SELECT max(seen) FROM c WHERE c.sig = p.sig)")},
        {"a person's properties as Customers types them",
         "SELECT s.sig, m.plan, m.ltv, m.created_at, m.email FROM " + customers,
         per_person_by_hand("(SELECT min(" + text("n.plan") + ") FROM " + table(customers_) + " AS n JOIN c ON " +
                            text("n.customer_id") + " = c.customer_id WHERE c.sig = p.sig), " + "(SELECT min(" +
                            text("n.ltv") + ") FROM " + table(customers_) + " AS n JOIN c ON " + text("n.customer_id") +
                            " = c.customer_id WHERE c.sig = p.sig), " +
                            "(SELECT min(created) FROM c WHERE c.sig = p.sig), " +
                            "(SELECT min(CAST(n.email AS VARCHAR)) FROM " + table(customers_) + " AS n JOIN c ON " +
                            text("n.customer_id") + " = c.customer_id WHERE c.sig = p.sig)")},
        {"a person's orders and revenue",
         "SELECT s.sig, m.orders, CAST(m.revenue AS DECIMAL(18, 2)), m.first_order, m.last_order FROM " + customers,
         per_person_by_hand("(SELECT count(*) FROM o WHERE o.sig = p.sig), "
                            "(SELECT sum(total) FROM o WHERE o.sig = p.sig), "
                            "(SELECT min(t) FROM o WHERE o.sig = p.sig), "
                            "(SELECT max(t) FROM o WHERE o.sig = p.sig)")},
        {"a person's order totals", "SELECT s.sig, CAST(m.order_totals AS DECIMAL(18, 2)) FROM " + customers,
         per_person_by_hand("(SELECT sum(total) FROM o WHERE o.sig = p.sig)")},
        {"each purchase's person",
         "SELECT e.user_id, e.\"timestamp\", CAST(e.value AS DECIMAL(18, 2)), s.sig FROM models.events AS e "
         "LEFT JOIN (" +
             engine_persons() + ") AS s USING (vuid) WHERE e.event_name = 'purchase'",
         fmt::format("SELECT {0}, {1}, CAST(r.total AS DECIMAL(18, 2)), i.sig FROM {2} AS r LEFT JOIN ({3}) AS i "
                     "ON i.sys = 'shop_customer' AND i.val = {0}",
                     text("r.customer_id"), instant("r.ordered_at"), table(orders_), hand_identifiers())},
    };
    // The app's own answers, while it is a source.
    if (!app_gone_) {
      cases.insert(
          cases.end(),
          {
              {"a person's app sign-ups", "SELECT s.sig, m.signups FROM " + customers,
               per_person_by_hand(
                   fmt::format("(SELECT count(*) FROM {} AS a JOIN idents AS i ON i.sys = 'app_user' AND "
                               "i.val = {} WHERE i.sig = p.sig AND a.event = 'signup')",
                               app_table_, text("a.user_id")))},
              {"each app event's person",
               "SELECT e.user_id, e.\"timestamp\", s.sig FROM models.events AS e LEFT JOIN (" + engine_persons() +
                   ") AS s USING (vuid) WHERE e.event_name <> 'purchase'",
               fmt::format(
                   "SELECT {0}, {1}, i.sig FROM {2} AS r LEFT JOIN ({3}) AS i ON i.sys = 'app_user' AND i.val = {0}",
                   text("r.user_id"), instant("r.happened_at"), app_table_, hand_identifiers())},
          });
    } else {
      EXPECT_EQ(hand_one("SELECT count(*) FROM models.events WHERE event_name <> 'purchase'"), "0");
      EXPECT_EQ(hand_one("SELECT count(*) FROM (DESCRIBE models.customers) WHERE column_name = 'signups'"), "0")
          << "the sign-ups of the app alone have nothing to count";
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto theirs = sorted(hand(c.by_hand));
      EXPECT_FALSE(theirs.empty());
      EXPECT_EQ(sorted(hand(c.engine)), theirs);
    }

    // The status and the preview count the same persons; the preview's
    // cells are Customers' own values as text.
    const auto persons = hand_one("SELECT count(*) FROM (" + hand_persons() + ")");
    const auto status = Json::parse(call("GET", "/v1/identity").body);
    EXPECT_EQ(std::to_string(status["stats"]["totalProfiles"].get<std::int64_t>()), persons);
    EXPECT_EQ(std::to_string(status["stats"]["totalIdentifiers"].get<std::int64_t>()),
              hand_one("SELECT count(*) FROM (" + hand_identifiers() + ")"));
    EXPECT_EQ(std::to_string(status["stats"]["totalRecords"].get<std::int64_t>()),
              hand_one("SELECT count(DISTINCT rid) FROM (" + hand_ids() + ")"));
    EXPECT_EQ(std::to_string(status["stats"]["identified"].get<std::int64_t>()),
              hand_one("SELECT count(DISTINCT sig) FROM (" + hand_identifiers() + ") WHERE sys = 'email'"));
    EXPECT_EQ(fmt::format("{:.2f}", status["stats"]["avgIdentifiersPerProfile"].get<double>()),
              hand_one("SELECT CAST(round(count(*) / count(DISTINCT sig), 2) AS DECIMAL(18, 2)) FROM (" +
                       hand_identifiers() + ")"));
    auto page = call("GET", "/v1/catalog/customers?limit=200");
    ASSERT_EQ(page.status, 200u) << page.body;
    const auto preview = Json::parse(page.body);
    EXPECT_EQ(std::to_string(preview["total"].get<std::int64_t>()), persons);
    std::vector<std::string> names;
    for (const auto& column : preview["columns"]) names.push_back(column["name"]);
    std::vector<std::string> shown;
    for (const auto& row : preview["rows"]) {
      std::map<std::string, std::string> cells;
      for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
        cells[names[i]] = row[i].is_null() ? "NULL" : row[i].get<std::string>();
      shown.push_back(fmt::format("{}|{}|{}|{}|{}|{}", cells["vuid"], cells["primary_email"], cells["first_seen_at"],
                                  cells["last_seen_at"], cells["orders"], cells["first_order"]));
    }
    EXPECT_EQ(sorted(shown), sorted(hand("SELECT vuid, primary_email, first_seen_at, last_seen_at, orders, "
                                         "first_order FROM models.customers")));
    // Pages of two, one after the other, are the whole list in its order,
    // each person once; so is a search of every address's domain.
    for (const std::string search : {"", "&search=X.COM"}) {
      std::vector<std::string> paged;
      for (std::size_t offset = 0; offset < 40; offset += 2) {
        auto part = call("GET", fmt::format("/v1/catalog/customers?limit=2&offset={}{}", offset, search));
        ASSERT_EQ(part.status, 200u) << part.body;
        const auto answer = Json::parse(part.body);
        for (const auto& row : answer["rows"]) paged.push_back(row[0].get<std::string>());
      }
      const std::string where = search.empty() ? "" : " WHERE contains(lower(primary_email), 'x.com')";
      EXPECT_EQ(paged, hand("SELECT vuid FROM models.customers" + where + " ORDER BY updated_at DESC NULLS LAST, vuid"))
          << search;
    }
    const auto total_by_hand =
        hand_one(fmt::format("SELECT CAST(sum(CAST(total AS DECIMAL(18, 2))) AS DECIMAL(18, 2)) FROM {} WHERE {} IN "
                             "(SELECT val FROM ({}) WHERE sys = 'shop_customer')",
                             table(orders_), text("customer_id"), hand_identifiers()));
    EXPECT_EQ(hand_one("SELECT CAST(sum(revenue) AS DECIMAL(18, 2)) FROM models.customers"), total_by_hand)
        << "no order is counted twice or left out";
  }

  std::string customers_, orders_, app_;
  int cap_ = 100;
  // Whether the app's e-mails are mapped to identity, and whether the app
  // source is gone; its raw table.
  bool app_emails_ = true;
  bool app_gone_ = false;
  std::string app_table_;
};

TEST_P(CustomersBuilt, CustomersAreThePersonsAndOrdersByHand) {
  build();
  if (HasFatalFailure()) return;
  check("after the first uploads");
  sync_again();
  ASSERT_TRUE(settled());
  check("after the second uploads");
  ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
  ASSERT_TRUE(settled());
  check("after a full run");
  // A third upload makes one person of Eve's and Gus's: the run it starts
  // records the persons it merged, retired and made as the identifiers
  // before and after it say.
  const auto before = published();
  sync_csv(app_, std::string(kAppLater) + "u5,gus@x.com,signup,2024-11-03T06:40:00Z\n");
  ASSERT_TRUE(settled());
  check("after a third upload that merges two persons");
  check_changes(before);
  // With at most two records to a value, the team's address links none of
  // the three who share it.
  ASSERT_EQ(call("PUT", "/v1/identity/advanced", R"({"maxRecordsPerValue": 2})").status, 204u);
  cap_ = 2;
  const auto uncapped = published();
  sync_csv(app_, kAppLater);
  ASSERT_TRUE(settled());
  check("after the same upload again, with a value held to two records");
  check_changes(uncapped);
  // The app's e-mails no longer mapped, its users are persons of their own.
  const auto mapped = published();
  ASSERT_EQ(call("DELETE", "/v1/identity/mappings/" + mapping_ids[app_ + ":email"]).status, 204u);
  app_emails_ = false;
  ASSERT_TRUE(settled());
  check("after the app's e-mails are no longer mapped");
  check_changes(mapped);
  // An upload of the orders alone, which identity does not read, brings Ann
  // an order: her count, revenue and last order follow it.
  sync_csv(orders_, std::string(kOrdersLater) + "o9,c1,2024-11-03T01:05:00-05:00,1.25\n");
  ASSERT_TRUE(settled());
  EXPECT_TRUE(test::eventually([&] { return hand_one("SELECT sum(orders) FROM models.customers") == "5"; }))
      << "Ann's, Bob's two and Eve's orders, and the new one";
  check("after an upload of the orders alone");
  // The app removed, its records and events leave, and the shop's
  // customers stand alone.
  const auto with_app = published();
  ASSERT_EQ(call("DELETE", "/v1/sources/" + app_).status, 204u);
  app_gone_ = true;
  ASSERT_TRUE(settled());
  check("after the app is removed");
  check_changes(with_app);
}

// The shop's customers, each with an e-mail and perhaps a work e-mail, and a
// CRM's contacts keyed by e-mail, both with the provider's time of each
// row's last change and of the person's last visit, written with offsets
// around New York's clock changes. Bob's contact changed after his shop
// record, Cy's before it.
constexpr const char* kShopPeople =
    "customer_id,email,work_email,first_name,last_name,name,plan,updated,last_seen\n"
    "c1,ann@x.com,ann.work@x.com,Ann,,Ann Shop,pro,2024-03-10T01:30:00-05:00,2024-03-10T03:20:00-04:00\n"
    "c2,bob@x.com,,Bob,Ray,,free,2024-11-03T01:30:00-04:00,2024-11-03T01:40:00-04:00\n"
    "c3,cy@x.com,,Cy,,Cy Shop,,2024-11-03T01:30:00-05:00,2024-11-03T01:35:00-05:00\n";
constexpr const char* kCrm =
    "email,first_name,last_name,plan,updated,last_seen\n"
    "ann.work@x.com,,Lee,gold,2024-03-10T03:30:00-04:00,2024-03-10T03:10:00-04:00\n"
    "bob@x.com,Robert,,,2024-11-03T01:10:00-05:00,2024-11-03T01:20:00-05:00\n"
    "cy@x.com,Cyrus,Oh,basic,2024-11-03T01:10:00-04:00,2024-11-03T01:15:00-04:00\n"
    "dee@x.com,Dee,,trial,2024-11-03 06:00:00,2024-11-03 06:00:00\n";
// The CRM's second upload, imported after the shop's rows: Ann's work
// contact says it changed before her shop record did (so its plan is no
// longer the latest), her own address comes with a newer name and no plan,
// and Dee is gone.
constexpr const char* kCrmLater =
    "email,first_name,last_name,plan,updated,last_seen\n"
    "ann.work@x.com,,Lee,platinum,2024-03-10T01:00:00-05:00,2024-03-10T03:10:00-04:00\n"
    "ann@x.com,Annie,,,2024-03-10T03:45:00-04:00,2024-03-10T03:15:00-04:00\n"
    "bob@x.com,Robert,,,2024-11-03T01:10:00-05:00,2024-11-03T01:20:00-05:00\n"
    "cy@x.com,Cyrus,Oh,basic,2024-11-03T01:10:00-04:00,2024-11-03T01:15:00-04:00\n";

// Each value of a person's Customers row is that of their latest record
// that has one, by the provider's time of change, whichever source was
// imported last; the primary e-mail is that of the latest visit; the name
// is the latest record's own or its first and last names. By hand over the
// uploaded rows, after the first uploads, after a CRM upload whose rows are
// partly older than the shop's, after a full run, and with the CRM trusted
// first, whose addresses and names then come before the shop's however old,
// after the run the shop's next upload starts and after a full run.
TEST_P(CustomersBuilt, EachValueIsThatOfThePersonsLatestRecord) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings);
  ASSERT_EQ(call("POST", "/v1/identity/id-systems", R"({"name":"Shop customer","key":"shop_customer","kind":"shared"})")
                .status,
            201u);
  const auto shop = add_csv_source(kShopPeople, "Shop customers", "customers");
  const auto crm = add_csv_source(kCrm, "CRM", "contacts");
  ASSERT_FALSE(shop.empty() || crm.empty());
  const Json common{{"first_name", "first_name"},
                    {"last_name", "last_name"},
                    {"timestamp", "updated"},
                    {"last_seen_at", "last_seen"},
                    {"properties", "*"}};
  Json shop_columns = common;
  shop_columns["user_id"] = "customer_id";
  shop_columns["email"] = "email";
  shop_columns["full_name"] = "name";
  map_people(shop, "shop_customer", shop_columns);
  if (HasFatalFailure()) return;
  map_identity(shop, {{"email", "email"}, {"work_email", "email"}});
  Json crm_columns = common;
  crm_columns["user_id"] = "email";
  crm_columns["email"] = "email";
  map_people(crm, "email", crm_columns);
  if (HasFatalFailure()) return;

  // Every record by hand: its key, its e-mails, its values and its times as
  // instants.
  const std::string records = fmt::format(
      "SELECT 's:' || {0} AS rid, {0} AS shop_id, list_filter([lower({1}), lower({2})], x -> x IS NOT NULL) AS mails,"
      " {3} AS first, {4} AS last, {5} AS name, {6} AS plan, {7} AS updated, {8} AS seen, {11} AS trust FROM {9}\n"
      "UNION ALL SELECT 'r:' || lower({1}), NULL, [lower({1})], {3}, {4}, NULL, {6}, {7}, {8}, {12} FROM {10}",
      text("customer_id"), text("email"), text("work_email"), text("first_name"), text("last_name"), text("name"),
      text("plan"), instant("updated"), instant("last_seen"), table(shop), table(crm), "{shop_trust}", "{crm_trust}");
  // Each record's person: the least record it reaches through an e-mail or
  // the shop's id; sig is the person's e-mails.
  const std::string persons = fmt::format(
      "WITH RECURSIVE recs AS ({0}),\n"
      "ids AS (SELECT rid, unnest(mails) AS val FROM recs),\n"
      "pairs AS (SELECT DISTINCT a.rid AS x, b.rid AS y FROM ids AS a JOIN ids AS b USING (val)),\n"
      "reach(x, y) AS (SELECT x, y FROM pairs UNION SELECT r.x, p.y FROM reach AS r JOIN pairs AS p ON p.x = r.y),\n"
      "owner AS (SELECT x AS rid, min(y) AS person FROM reach GROUP BY x),\n"
      "sigs AS (SELECT person, array_to_string(list_sort(list(DISTINCT val)), ' ') AS sig FROM owner JOIN ids "
      "USING (rid) GROUP BY person)\n"
      "SELECT recs.*, sig FROM recs JOIN owner USING (rid) JOIN sigs USING (person)",
      records);
  const std::string by_hand = fmt::format(
      "WITH r AS ({}),\n"
      "named AS (SELECT *, COALESCE(name, NULLIF(trim(COALESCE(first, '') || ' ' || COALESCE(last, '')), '')) AS shown "
      "FROM r),\n"
      "mails AS (SELECT sig, unnest(mails) AS mail, seen, trust FROM r)\n"
      "SELECT sig,\n"
      "  (SELECT mail FROM mails AS m WHERE m.sig = n.sig ORDER BY trust DESC, seen DESC NULLS LAST, mail LIMIT 1),\n"
      "  (SELECT shown FROM named AS m WHERE m.sig = n.sig AND shown IS NOT NULL\n"
      "    ORDER BY trust DESC, updated DESC NULLS LAST, shown LIMIT 1),\n"
      "  arg_max(first, updated) FILTER (WHERE first IS NOT NULL),\n"
      "  arg_max(last, updated) FILTER (WHERE last IS NOT NULL), arg_max(plan, updated) FILTER (WHERE plan IS NOT "
      "NULL),\n"
      "  max(updated), max(seen), max(updated)\n"
      "FROM named AS n GROUP BY sig",
      persons);
  const std::string engine =
      "SELECT array_to_string(list_sort(emails), ' '), primary_email, full_name, first_name, last_name, plan, updated, "
      "last_seen_at, updated_at FROM models.customers";
  const std::string people = "SELECT DISTINCT sig FROM (" + persons + ")";

  // Without a trust order every record weighs the same; with the CRM first
  // its records weigh 100 and the shop's 90.
  auto weighed = [&](const std::string& sql, const char* shop_trust, const char* crm_trust) {
    return fmt::format(fmt::runtime(sql), fmt::arg("shop_trust", shop_trust), fmt::arg("crm_trust", crm_trust));
  };
  for (const char* when :
       {"after the first uploads", "after the CRM's second upload", "after a full run",
        "after the shop's next upload, the CRM trusted first", "after a full run that trusts the CRM first"}) {
    SCOPED_TRACE(when);
    const bool trusted = std::string_view(when).find("trust") != std::string_view::npos;
    if (std::string_view(when) == "after the CRM's second upload") sync_csv(crm, kCrmLater);
    if (std::string_view(when) == "after the shop's next upload, the CRM trusted first") {
      auto saved = call("PUT", "/v1/identity/trust", Json{{"sourceIds", {crm, shop}}}.dump());
      ASSERT_EQ(saved.status, 204u) << saved.body;
      sync_csv(shop, kShopPeople);
    }
    if (std::string_view(when).starts_with("after a full run")) {
      ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
    }
    ASSERT_TRUE(settled(weighed(people, "0", "0")));
    const auto theirs = sorted(hand(weighed(by_hand, trusted ? "90" : "0", trusted ? "100" : "0")));
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(sorted(hand(engine)), theirs);

    // The preview shows the persons whose records changed last first.
    auto page = call("GET", "/v1/catalog/customers");
    ASSERT_EQ(page.status, 200u) << page.body;
    const auto preview = Json::parse(page.body);
    std::size_t mails = 0;
    while (mails < preview["columns"].size() && preview["columns"][mails]["name"] != "emails") ++mails;
    std::vector<std::string> shown;
    for (const auto& row : preview["rows"]) shown.push_back(row.at(mails).get<std::string>());
    std::vector<std::string> newest_first;
    for (const auto& line : hand("SELECT CAST(list_sort(list(DISTINCT mail)) AS VARCHAR) FROM (SELECT sig, "
                                 "unnest(mails) AS mail, updated FROM (" +
                                 weighed(persons, "0", "0") + ")) GROUP BY sig ORDER BY max(updated) DESC"))
      newest_first.push_back(line);
    EXPECT_EQ(shown, newest_first);

    // The catalogue names the sources of each property the records carry
    // and the latest provider time of a record that carries it.
    auto listed = call("GET", "/v1/catalog/customer-properties");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const auto catalogue = Json::parse(listed.body);
    std::vector<std::string> seen;
    for (const auto& entry : catalogue["data"]) {
      if (entry["kind"] != "passthrough") continue;
      auto names = entry["sources"].get<std::vector<std::string>>();
      std::sort(names.begin(), names.end());
      seen.push_back(fmt::format("{}|{}|{}", entry["property"].get<std::string>(), fmt::join(names, " "),
                                 entry["lastSeenAt"].is_string() ? entry["lastSeenAt"].get<std::string>() : "NULL"));
    }
    const auto keys_by_hand = hand(fmt::format(
        "WITH cells AS (\n"
        "  SELECT 'Shop customers' AS source, {0} AS updated, unnest(['customer_id', 'email', 'work_email', 'name', "
        "'plan', 'updated', 'last_seen']) AS key,\n"
        "    unnest([customer_id, email, work_email, name, plan, updated, last_seen]) AS value FROM {1}\n"
        "  UNION ALL SELECT 'CRM', {0}, unnest(['email', 'plan', 'updated', 'last_seen']),\n"
        "    unnest([email, plan, updated, last_seen]) FROM {2})\n"
        "SELECT key, array_to_string(list_sort(list(DISTINCT source)), ' '), strftime(max(updated), "
        "'%Y-%m-%dT%H:%M:%SZ')\n"
        "FROM cells WHERE value IS NOT NULL GROUP BY key",
        instant("updated"), table(shop), table(crm)));
    EXPECT_EQ(sorted(seen), sorted(keys_by_hand));
  }
}

// The app's users beside a WooCommerce shop synced from the connector test
// kit: Ann signs in with her shop address written in capitals; a second
// upload brings Bo's and Cy's.
constexpr const char* kShopApp =
    "user_id,email,event,happened_at\n"
    "u1, ANN@Buyer.test ,signup,2024-03-10T06:30:00Z\n"
    "u2,,page_view,2024-03-10T07:30:00Z\n";
constexpr const char* kShopAppLater =
    "user_id,email,event,happened_at\n"
    "u1, ANN@Buyer.test ,signup,2024-03-10T06:30:00Z\n"
    "u2,,page_view,2024-03-10T07:30:00Z\n"
    "u2,bo@buyer.test,signup,2024-11-03T06:30:00Z\n"
    "u3,cy@buyer.test,signup,2024-11-03T05:30:00Z\n";

// The shop's customers, as its connector's own People model and identity
// columns make them, and the app's users by their e-mails are one person
// each: Customers' persons, addresses, names, cities and first-seen times,
// and each person's paid orders (a count and the first and last), are those
// of the synced rows by hand, before and after the app's second upload.
TEST_P(CustomersBuilt, AShopsCustomersAndAnAppsUsersAreOnePersonEach) {
  std::map<std::string, std::string> settings;
  if (!GetParam().empty()) settings["time_zone"] = GetParam();
  open(settings, true);
  if (HasFatalFailure()) return;
  const auto shop = add_shop();
  ASSERT_FALSE(shop.empty());
  ASSERT_EQ(call("POST", "/v1/identity/id-systems", R"({"name":"App user","key":"app_user","kind":"shared"})").status,
            201u);
  const auto app = add_csv_source(kShopApp, "App", "events");
  ASSERT_FALSE(app.empty());
  map_identity(app, {{"email", "email"}, {"user_id", "app_user"}});
  const std::string prefix = "raw.\"woocommerce_" + shop.substr(0, 8) + shop.substr(9, 4) + "_";
  const std::string customers = prefix + "customers\"";
  const std::string orders = prefix + "orders\"";
  ASSERT_EQ(hand_one("SELECT count(*) > 0 FROM " + customers), "true");
  for (const char* measure : {"count", "first_time", "last_time"}) {
    Json config{{"dimension", std::string("orders_") + measure},
                {"kind", "event_aggregate"},
                {"propertySource", "user_profile"},
                {"eventAggregate", {{"eventName", "purchase"}, {"measure", measure}}}};
    auto made = call("POST", "/v1/computed-properties", Json{{"name", measure}, {"config", config}}.dump());
    ASSERT_EQ(made.status, 201u) << made.body;
  }

  // Each record's identifiers by hand: a shop customer's id and address,
  // an app row's user and address.
  const std::string ids = fmt::format(
      "SELECT 'w:' || CAST(id AS VARCHAR) AS rid, 'shop' AS sys, CAST(id AS VARCHAR) AS val FROM {0}\n"
      "UNION ALL SELECT 'w:' || CAST(id AS VARCHAR), 'email', lower({1}) FROM {0} WHERE {1} IS NOT NULL\n"
      "UNION ALL SELECT 'a:' || {2} || ':' || COALESCE(lower({3}), ''), 'app_user', {2} FROM {4}\n"
      "UNION ALL SELECT 'a:' || {2} || ':' || lower({3}), 'email', lower({3}) FROM {4} WHERE {3} IS NOT NULL",
      customers, text("email"), text("user_id"), text("email"), table(app));
  const std::string persons = fmt::format(
      "WITH RECURSIVE ids AS ({}),\n"
      "pairs AS (SELECT DISTINCT a.rid AS x, b.rid AS y FROM ids AS a JOIN ids AS b USING (sys, val)),\n"
      "reach(x, y) AS (SELECT x, y FROM pairs UNION SELECT r.x, p.y FROM reach AS r JOIN pairs AS p ON p.x = r.y),\n"
      "owner AS (SELECT x AS rid, min(y) AS person FROM reach GROUP BY x),\n"
      "held AS (SELECT DISTINCT person, sys, val FROM owner JOIN ids USING (rid)),\n"
      "sigs AS (SELECT person, array_to_string(list_sort(list(sys || ':' || val)), ' ') AS sig FROM held GROUP BY "
      "person)\n"
      "SELECT sys, val, sig FROM held JOIN sigs USING (person)",
      ids);
  // The engine's persons: the shop's record system reads as "shop".
  const std::string engine_sigs =
      "SELECT vuid, array_to_string(list_sort(list(CASE WHEN id_system LIKE 'woocommerce%' THEN 'shop' ELSE "
      "id_system END || ':' || identifier_value)), ' ') AS sig FROM identity.customer_identifiers GROUP BY vuid";
  const std::string engine =
      "SELECT s.sig, m.primary_email, m.full_name, m.city, m.first_seen_at, m.orders_count, "
      "m.orders_first_time, m.orders_last_time FROM models.customers AS m JOIN (" +
      engine_sigs + ") AS s USING (vuid)";
  const std::string by_hand = fmt::format(
      "WITH p AS ({0}),\n"
      "c AS (SELECT p.sig, w.* FROM {1} AS w JOIN p ON p.sys = 'shop' AND p.val = CAST(w.id AS VARCHAR)),\n"
      "o AS (SELECT p.sig, CAST(COALESCE(o.date_paid_gmt, o.date_created_gmt) AS TIMESTAMP) AS t FROM {2} AS o\n"
      "  JOIN p ON p.sys = 'shop' AND p.val = CAST(o.customer_id AS VARCHAR)\n"
      "  WHERE o.status IN ('processing', 'completed') AND o.customer_id <> 0)\n"
      "SELECT s.sig, min(p.val) FILTER (WHERE p.sys = 'email'),\n"
      "  (SELECT min(NULLIF(trim(COALESCE(first_name, '') || ' ' || COALESCE(last_name, '')), '')) FROM c WHERE "
      "c.sig = s.sig),\n"
      "  (SELECT min(NULLIF(json_extract_string(billing, '$.city'), '')) FROM c WHERE c.sig = s.sig),\n"
      "  (SELECT min(CAST(date_created_gmt AS TIMESTAMP)) FROM c WHERE c.sig = s.sig),\n"
      "  (SELECT count(*) FROM o WHERE o.sig = s.sig), (SELECT min(t) FROM o WHERE o.sig = s.sig),\n"
      "  (SELECT max(t) FROM o WHERE o.sig = s.sig)\n"
      "FROM (SELECT DISTINCT sig FROM p) AS s JOIN p USING (sig) GROUP BY s.sig",
      persons, customers, orders);
  const std::string people = "SELECT DISTINCT sig FROM (" + persons + ")";
  for (const char* when : {"after the first upload", "after the app's second upload"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "after the app's second upload") {
      sync_csv(app, kShopAppLater);
    } else {
      ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
    }
    ASSERT_TRUE(settled(people));
    const auto theirs = sorted(hand(by_hand));
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(sorted(hand(engine)), theirs);
    EXPECT_EQ(hand_one("SELECT count(*) FROM models.customers"), hand_one("SELECT count(*) FROM (" + people + ")"));
  }
}

// A Users formula's preview is the people updated last, newest first, each
// with the inputs and value Customers gives them: their counted orders and
// revenue, and a key their records do not hold, read from their properties.
// After the second uploads an order is gone and others come, and the
// preview follows.
TEST_P(CustomersBuilt, AUsersFormulasPreviewIsThePeopleUpdatedLast) {
  build();
  if (HasFatalFailure()) return;
  struct Case {
    const char* expression;
    const char* by_hand;  // the inputs and the value over models.customers
  };
  const std::vector<Case> cases{
      {"orders * 2", "CAST(orders AS VARCHAR), CAST(orders * 2.0 AS VARCHAR)"},
      {"revenue", "CAST(revenue AS VARCHAR), CAST(revenue AS VARCHAR)"},
      {"coupon", "json_extract_string(properties, '$.\"coupon\"'), json_extract_string(properties, '$.\"coupon\"')"},
      {"days_between(first_order, last_order)",
       "CAST(first_order AS VARCHAR), CAST(last_order AS VARCHAR), CAST(date_diff('day', CAST(first_order AS DATE), "
       "CAST(last_order AS DATE)) AS VARCHAR)"},
  };
  for (const char* when : {"after the first uploads", "after the second uploads"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) != "after the first uploads") {
      sync_again();
      ASSERT_TRUE(settled());
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.expression);
      Json config{{"dimension", "shown"},
                  {"kind", "formula"},
                  {"propertySource", "user_profile"},
                  {"formula", {{"expression", c.expression}}}};
      auto shown = call("POST", "/v1/computed-properties/preview", Json{{"config", config}}.dump());
      ASSERT_EQ(shown.status, 200u) << shown.body;
      const auto answer = Json::parse(shown.body);
      std::vector<std::string> rows;
      for (const auto& row : answer["rows"]) {
        std::vector<std::string> cells;
        for (const auto& cell : row) cells.push_back(cell.is_null() ? "NULL" : cell.get<std::string>());
        rows.push_back(fmt::format("{}", fmt::join(cells, "|")));
      }
      const auto theirs = hand(
          fmt::format("SELECT {} FROM models.customers ORDER BY updated_at DESC NULLS LAST, vuid LIMIT 20", c.by_hand));
      EXPECT_FALSE(theirs.empty());
      EXPECT_EQ(rows, theirs) << shown.body;
    }
  }
}

// A Users formula saved on a workspace with Customers is live and is a
// column of Customers, each person's value that of their counted orders,
// after the runs the second uploads start as well.
TEST_P(CustomersBuilt, AUsersFormulaIsAColumnOfCustomers) {
  build();
  if (HasFatalFailure()) return;
  Json config{{"dimension", "double_orders"},
              {"kind", "formula"},
              {"propertySource", "user_profile"},
              {"formula", {{"expression", "orders * 2"}}}};
  auto made = call("POST", "/v1/computed-properties", Json{{"name", "Double orders"}, {"config", config}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  EXPECT_EQ(Json::parse(made.body)["status"], "live") << made.body;
  for (const char* when : {"after the first uploads", "after the second uploads"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) != "after the first uploads") {
      sync_again();
      ASSERT_TRUE(settled());
    }
    const auto theirs = sorted(hand("SELECT vuid, orders * 2.0 FROM models.customers"));
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(sorted(hand("SELECT vuid, double_orders FROM models.customers")), theirs);
  }
}

// A removed Users formula is no longer a column of Customers.
TEST_P(CustomersBuilt, ARemovedUsersFormulaLeavesCustomers) {
  build();
  if (HasFatalFailure()) return;
  Json config{{"dimension", "double_orders"},
              {"kind", "formula"},
              {"propertySource", "user_profile"},
              {"formula", {{"expression", "orders * 2"}}}};
  auto made = call("POST", "/v1/computed-properties", Json{{"name", "Double orders"}, {"config", config}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string columns = "SELECT column_name FROM (DESCRIBE models.customers) WHERE column_name = 'double_orders'";
  ASSERT_EQ(hand(columns), std::vector<std::string>{"double_orders"});
  const auto removed = call("DELETE", "/v1/computed-properties/" + Json::parse(made.body)["id"].get<std::string>());
  ASSERT_EQ(removed.status, 204u) << removed.body;
  EXPECT_TRUE(hand(columns).empty());
  EXPECT_FALSE(hand("SELECT vuid FROM models.customers").empty());
}

// The names a Users formula may read are every column Customers has but
// its properties: the customer columns, the event aggregates and the
// properties the shop's customers bring, each once.
TEST_P(CustomersBuilt, AUsersFormulaMayReadEveryColumnOfCustomers) {
  build();
  if (HasFatalFailure()) return;
  auto listed = call("GET", "/v1/computed-properties/properties?level=user_profile");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::vector<std::string> names;
  const auto answer = Json::parse(listed.body);
  for (const auto& name : answer["data"]) names.push_back(name.get<std::string>());
  const auto theirs =
      hand("SELECT column_name FROM (DESCRIBE models.customers) WHERE column_name <> 'properties' ORDER BY 1");
  EXPECT_TRUE(std::find(theirs.begin(), theirs.end(), "plan") != theirs.end());
  EXPECT_EQ(sorted(names), theirs) << listed.body;
}

// A name a Users formula reads stays a name however it is spelled: quotes,
// backslashes, a JSON path's own signs, its wildcard and a long name are keys of the
// person's properties, which they do not hold, so the preview and the
// column Customers computes give no value, and Customers stays readable.
TEST_P(CustomersBuilt, AUsersFormulasOddNamesStayKeys) {
  build();
  if (HasFatalFailure()) return;
  const std::vector<std::string> names{
      "a'b", "a\"b", "a\\", "a\\\"", "$.orders", "x]", "x') OR 1=1 --", std::string(300, 'k'), "*"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& name = names[i];
    const auto column = fmt::format("odd_name_{}", i);
    SCOPED_TRACE(name);
    const std::string expression = "concat(`" + name + "`, 'z')";
    Json config{{"dimension", column},
                {"kind", "formula"},
                {"propertySource", "user_profile"},
                {"formula", {{"expression", expression}}}};
    auto shown = call("POST", "/v1/computed-properties/preview", Json{{"config", config}}.dump());
    ASSERT_EQ(shown.status, 200u) << shown.body;
    const auto answer = Json::parse(shown.body);
    ASSERT_FALSE(answer["rows"].empty()) << shown.body;
    for (const auto& row : answer["rows"]) {
      ASSERT_EQ(row.size(), 2u) << shown.body;
      EXPECT_TRUE(row[0].is_null()) << shown.body;
      EXPECT_TRUE(row[1].is_null()) << shown.body;
    }
    auto made = call("POST", "/v1/computed-properties", Json{{"name", "Odd " + name}, {"config", config}}.dump());
    ASSERT_EQ(made.status, 201u) << made.body;
    EXPECT_EQ(Json::parse(made.body)["status"], "live") << made.body;
    const auto values = hand(fmt::format("SELECT DISTINCT CAST({} AS VARCHAR) FROM models.customers", column));
    EXPECT_EQ(values, std::vector<std::string>{"NULL"});
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, CustomersBuilt, ::testing::Values("", "Pacific/Kiritimati", "America/New_York"),
                         [](const auto& info) {
                           if (info.param.empty()) return std::string("Unset");
                           return info.param.substr(info.param.find('/') + 1);
                         });

}  // namespace
