/*
 * Compiles metric definitions, given as JSON text, into SQL, runs that SQL on an in-memory DuckDB
 * and compares the answers with numbers worked by hand or with a second, hand-written query over
 * the same tables. The fixture owns what a compile depends on: the database, a catalog of its
 * tables and columns, and the saved metrics that definitions may refer to. A test goes through
 * `doc` to wrap its measures, `compile` to parse and compile them, then `rows` for the series or
 * `total` for the single figure. The compiler sees tables only through the catalog, so a test that
 * creates, replaces or alters a table must call `describe_catalog` before it compiles again.
 * Refusals are checked by both their kind and their exact message.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/control/metrics.hpp"
#include "engine/metrics/compiler.hpp"
#include "sqltext/quote.hpp"
#include "support/metrics_fixture.hpp"

namespace tarvo_engine::metrics {
namespace {

using spec::MetricTimeGrain;

// The seven shared events, their customers and a few days of ads.
const std::string kFixture = std::string(test::kSevenEvents) + R"sql(
CREATE TABLE models.customers (vuid VARCHAR, created_at TIMESTAMP, properties VARCHAR);
INSERT INTO models.customers VALUES
  ('u1', '2025-03-01 12:00:00', '{"plan": "pro", "ltv": 7, "joined": "2025-01-05 10:00:00"}'),
  ('u2', '2025-03-03 12:00:00', '{"plan": "free", "ltv": 3, "joined": "2025-03-02 10:00:00"}'),
  ('u4', '2025-01-01 12:00:00', '{"plan": "pro", "ltv": 1}');
CREATE TABLE models.ads (v_date DATE, v_source_id VARCHAR, v_campaign_name VARCHAR, v_clicks BIGINT,
                         v_impressions BIGINT, v_spend DOUBLE, v_revenue DOUBLE, v_conversions BIGINT);
INSERT INTO models.ads VALUES
  ('2025-03-01', 'g', 'Spring', 10, 1000, 50, 200, 2),
  ('2025-03-02', 'g', 'Spring', 30, 1000, 150, 100, 3),
  ('2025-03-03', 'm', 'Other', 5, 0, 0, 0, 0);
)sql";

// One row of a compiled series. The value is optional because a period whose answer is NULL, such
// as a ratio over nothing, is a different result from a period that answers 0, and tests expect
// each in its place.
struct Point {
  std::string date;
  std::optional<double> value;
  // Compares memberwise and exactly, with no tolerance for doubles: 0.7 and 0.7000000000000001 are
  // different points. Two empty values are equal, and an empty value never equals 0. The money
  // tests lean on this to tell decimal sums from double sums.
  friend bool operator==(const Point&, const Point&) = default;
};
// GoogleTest finds this operator by argument lookup and uses it to print points when a comparison
// fails. `std::to_string` writes six decimals, so two values that differ further down print alike:
// 0.7 and 0.7000000000000001 both show as 0.700000.
std::ostream& operator<<(std::ostream& o, const Point& p) {
  return o << p.date << "=" << (p.value ? std::to_string(*p.value) : "null");
}

// GoogleTest builds a new object of this class for each test, so each starts with its own
// database, catalog and saved metrics. That is why tests below may drop tables, clear the catalog
// or overwrite saved ids without putting them back.
class MetricCompiler : public ::testing::Test {
 protected:
  // The order matters: the zone is set before any query depends on it, and the catalog is read
  // last because it lists the tables the fixture text has just created. A failed assertion here is
  // fatal, and GoogleTest then does not run the test's body.
  void SetUp() override {
    db_ = duck::Database::open(":memory:").value();
    conn_.emplace(duck::Connection::connect(db_).value());
    // In UTC, as every warehouse connection is, whatever the machine's zone.
    ASSERT_TRUE(conn_->query("SET TimeZone = 'UTC'"));
    ASSERT_TRUE(conn_->query(kFixture)) << conn_->query(kFixture).error().chain();
    describe_catalog();
  }

  // The catalog view as the workspace fills it: every table with its columns.
  void describe_catalog() {
    // Starting from empty lets a test call this again after it has changed tables. Without the
    // clear, the columns of a replaced table would be appended to its old ones, and a dropped
    // table would still look present to the compiler.
    catalog_.tables.clear();
    // Keys are "schema.table", for example "models.events", the form tests use when they erase an
    // entry. Ordering by ordinal position keeps each table's column list in the order the table
    // declares it.
    auto r = conn_->query(
        "SELECT table_schema || '.' || table_name, column_name FROM information_schema.columns "
        "ORDER BY table_schema, table_name, ordinal_position");
    for (std::size_t i = 0; i < r->row_count(); ++i)
      catalog_.tables[*r->text(i, 0).value()].push_back(*r->text(i, 1).value());
  }

  // Builds a whole definition around `measures`, which must be a complete JSON array. `output` is
  // the id of the measure that answers for the metric, so a formula with id "f" needs "f" here.
  // `extra` lands after the metricOutput object and before the last brace, so it must begin with a
  // comma, as `,"filters":[...]` does. Doubled braces are fmt's way of writing a literal one.
  std::string doc(const std::string& measures, const std::string& output = "m1", const std::string& extra = "") {
    return fmt::format(R"({{"version":2,"reportType":"segmentation","measures":{},"metricOutput":{{"kind":"measure",)"
                       R"("measureId":"{}"}}{}}})",
                       measures, output, extra);
  }

  // Takes a definition through the parser and then the compiler. The two dates go in as plain
  // text, so a test can pass padded or impossible ones and see how the compiler takes them.
  // `visiting` lists the ids of saved metrics already being compiled; a test that compiles a saved
  // metric's own definition puts that metric's id there, which is how a way back to it is
  // recognised.
  std::expected<CompiledMetric, MetricCompileError> compile(const std::string& definition, const char* from,
                                                            const char* to,
                                                            MetricTimeGrain grain = MetricTimeGrain::Day,
                                                            std::string zone = "UTC",
                                                            std::vector<std::string> visiting = {}) {
    auto parsed = spec::parse_metric_spec_text(definition);
    // Definitions are meant to parse in each test here, including those the compiler must refuse,
    // so a parse error fails the test in its own right. The return on the next line then only
    // keeps `*parsed` from being read when there is nothing in it.
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    if (!parsed) return std::unexpected(MetricCompileError{MetricCompileError::Kind::Failed, parsed.error()});
    // The context points at the fixture's catalog and saved metrics instead of holding its own.
    // What a test changes in them, such as the currency or a missing table, therefore applies from
    // its next compile on.
    MetricCompileContext ctx{.visiting = std::move(visiting),
                             .catalog = &catalog_,
                             .saved_metrics = &saved_,
                             .range = {from, to},
                             .time_zone = std::move(zone),
                             .grain = grain};
    return compile_metric_spec(*parsed, ctx);
  }

  // Runs compiled SQL as a subquery, which requires it to be a single SELECT with columns named
  // `date` and `value`. Dates are cast to text as YYYY-MM-DD, where text order is date order, so
  // sorting on the first column gives a chronological list whatever order the statement itself
  // returns.
  std::vector<Point> rows(const std::string& sql) {
    auto r = conn_->query(
        fmt::format("SELECT CAST(date AS VARCHAR), CAST(value AS DOUBLE) FROM ({}) AS __s ORDER BY 1", sql));
    // A statement the warehouse refuses fails the test here, with the SQL printed, and the caller
    // gets an empty list. The expectation is not fatal because this method returns a value, which
    // GoogleTest's ASSERT macros do not allow.
    EXPECT_TRUE(r) << (r ? "" : r.error().chain()) << "\n" << sql;
    std::vector<Point> out;
    if (!r) return out;
    // Each read has two layers: whether the cell could be read, and whether it holds a value. A
    // NULL date becomes an empty string, while a NULL value stays an empty optional so that it can
    // be told from 0.
    for (std::size_t i = 0; i < r->row_count(); ++i) out.push_back({r->text(i, 0)->value_or(""), *r->float64(i, 1)});
    return out;
  }

  // A series written by hand, its first column the day and its second the
  // value: the points in order and their sum.
  struct Hand {
    // Kept in the order the query returned them, because nothing here sorts. `points` can be
    // compared with what `rows` gives only if the hand-written query orders by its first column.
    std::vector<Point> points;
    double sum = 0;
  };
  // Runs a hand-written query as the yardstick for a compiled one. The query must cast its first
  // column to VARCHAR and its second to DOUBLE, since the reads do no conversion, and must leave
  // out NULL days, because the day is read without a fallback.
  Hand hand_series(const std::string& sql) {
    auto r = conn_->query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain()) << "\n" << sql;
    Hand out;
    if (!r) return out;
    for (std::size_t i = 0; i < r->row_count(); ++i) {
      out.points.push_back({*r->text(i, 0).value(), *r->float64(i, 1)});
      // A NULL adds nothing, and a series with no rows sums to 0. Tests compare this with the
      // compiled total, so they also demand that a total over no matching rows is 0 and not NULL.
      // Summing the periods is a fair total only for measures that add up across them, such as
      // clicks, or customers who each have one date.
      out.sum += r->float64(i, 1)->value_or(0);
    }
    return out;
  }

  // Reads the single figure from the first row of the total statement. No row and a NULL value
  // both come back as nullopt, so an expectation of nullopt accepts either one.
  std::optional<double> total(const CompiledMetric& c) {
    auto r = rows(c.total_sql);
    if (r.empty()) return std::nullopt;
    return r.front().value;
  }

  // Stores a saved metric under its id, replacing an earlier one with the same id. The name is
  // kept apart from the id because some messages quote the name. Passing `std::nullopt` makes a
  // metric that exists but has no definition, which is refused differently from an id that is not
  // found.
  void save(const std::string& id, const std::string& name, std::optional<std::string> definition) {
    control::metrics::SavedMetric m;
    m.id = id;
    m.name = name;
    m.definition = std::move(definition);
    saved_[id] = std::move(m);
  }

  // Declared ahead of the connection so that, with members destroyed in reverse order, the
  // connection goes before this reference to the database it was opened on.
  std::shared_ptr<duck::Database> db_;
  // Optional because a connection can be made only once the database is open; `SetUp` fills it
  // before any test body runs.
  std::optional<duck::Connection> conn_;
  // What the compiler believes about the warehouse. It can differ from the real tables on purpose:
  // erasing an entry makes a table count as missing even though it still exists in DuckDB.
  MetricCatalog catalog_;
  SavedMetricsById saved_;
};

// Has no `property`, so it sums the purchase's own amount. Its id is "m1", the output `doc`
// assumes, so it can be compiled alone without naming an output.
const std::string kPurchaseSum =
    R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum"})";
// Carries the id "m2" so that it can stand beside the sum in one definition. Measures that share
// an id replace one another, which would leave a formula over both with only the later one.
const std::string kPurchaseCount =
    R"({"kind":"event","id":"m2","entityId":"e","eventName":"purchase","aggregation":"count"})";

// The figures used by many later tests come from here: March has purchases of 100, 50 and 30 on
// the 2nd, 5th and 10th, 180 in all, and February has one of 20.
TEST_F(MetricCompiler, EventSumsByDayWeekAndTotal) {
  auto daily = compile(doc("[" + kPurchaseSum + "]"), "2025-03-01", "2025-03-31");
  ASSERT_TRUE(daily) << daily.error().message;
  // Only days that have purchases appear. The series is not padded with zeros for the rest of
  // March, so a reader of it must not take the row count for the number of days in the range.
  EXPECT_EQ(rows(daily->series_sql), (std::vector<Point>{{"2025-03-02", 100}, {"2025-03-05", 50}, {"2025-03-10", 30}}));
  EXPECT_EQ(total(*daily), 180);
  auto weekly = compile(doc("[" + kPurchaseSum + "]"), "2025-03-01", "2025-03-31", MetricTimeGrain::Week);
  ASSERT_TRUE(weekly);
  // Weeks start on Monday and are named by that day, even when it lies before the range.
  // 2025-03-02 is a Sunday, so its 100 belongs to the week of 2025-02-24, four days or more ahead
  // of the range's own start on 1 March.
  EXPECT_EQ(rows(weekly->series_sql),
            (std::vector<Point>{{"2025-02-24", 100}, {"2025-03-03", 50}, {"2025-03-10", 30}}));
  // This range reaches back into February and takes in the purchase of 20 there: 180 + 20 = 200.
  auto window = compile(doc("[" + kPurchaseSum + "]"), "2025-02-14", "2025-03-16");
  EXPECT_EQ(total(*window), 200);
  // The blanks around the start date are deliberate: a date is accepted with space around it. The
  // range ends on 28 February, so only the 20 is left.
  auto previous = compile(doc("[" + kPurchaseSum + "]"), " 2025-01-29 ", "2025-02-28");
  EXPECT_EQ(total(*previous), 20);
}

// Each case is one measure over March, judged by its total. Names of event aggregations ignore
// case, and "$all" and "*" both mean any event. A `sourceIds` list, even an empty one, wins over
// `sourceId`, which is why that case gives the unfiltered 180. A source id is matched as written:
// " s2" with its leading blank finds nothing and sums to 0, while "s2" gives 50.
TEST_F(MetricCompiler, AggregationsAndShapes) {
  // The `valueField` case weights each amount by the field named, here the amount itself: 10000 +
  // 2500 + 900 = 13400. The return cases turn on one customer, u1, who buys on 2 March and again
  // on 10 March, eight days apart: within 7 days nobody qualifies, within 8 days one does. With
  // `memberQualification` the count is of people who qualify, not of their purchases.
  struct Case {
    std::string measure;
    std::optional<double> total;
  } cases[] = {
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"signup","aggregation":"COUNT"})", 3},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"$all","aggregation":"count"})", 6},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"*","aggregation":"users"})", 3},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"avg"})", 60},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"max","property":"value"})",
       100},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"distinct","property":"utm_source"})",
       2},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum","sourceId":" s2"})", 0},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum","sourceId":"s2"})", 50},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum","sourceIds":[],"sourceId":"s2"})",
       180},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum","sourceIds":["s1"]})",
       130},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum","valueField":"value"})",
       100 * 100 + 50 * 50 + 30 * 30},
      // u1's first purchase is in range, u2's too; u4's first is in February.
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum","firstTimeOnly":true})",
       150},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count","memberQualification":{"kind":"event_count","minimum":2}})",
       1},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count","memberQualification":{"kind":"return_within","days":7}})",
       0},  // nobody qualifies over the range: 0, not a total left to the periods' sum
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count","memberQualification":{"kind":"return_within","days":8}})",
       1},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"*","aggregation":"count","memberQualification":{"kind":"distinct_count","minimum":2}})",
       2},
  };
  // A refused compile stops the loop, since there would be no statement to run, but a wrong total
  // does not, so one run can report several wrong cases.
  for (const auto& c : cases) {
    auto r = compile(doc("[" + c.measure + "]"), "2025-03-01", "2025-03-31");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(total(*r), c.total) << c.measure;
  }
}

// On the events' own DECIMAL amounts a thousand purchases of 0.10 sum to
// 100 exactly, as DuckDB's own SUM(value) has it, not to a double's
// 99.9999999999986; averages come in hundredths, and periods over time add
// their days up as decimals too. A number kept in the properties stays a
// double.
TEST_F(MetricCompiler, MoneySumsAreTheDecimalsTheyAreKeptAs) {
  // Replaces the shared events with a table whose amounts are decimals with nine places, the only
  // change that makes exact sums possible. The purchases also carry 0.1 in their properties, so
  // the same thousand amounts can be summed once as decimals and once as doubles.
  ASSERT_TRUE(conn_->query(R"sql(
CREATE OR REPLACE TABLE models.events (event_name VARCHAR, user_id VARCHAR, vuid VARCHAR, event_time TIMESTAMPTZ,
                                       source_id VARCHAR, properties VARCHAR, value DECIMAL(38, 9), currency VARCHAR);
INSERT INTO models.events SELECT 'purchase', 'u1', 'u1', TIMESTAMPTZ '2025-03-02 12:00:00+00', 's1',
  '{"amount": 0.1}', 0.10, 'USD' FROM range(1000);
INSERT INTO models.events VALUES
  ('refund', 'u1', 'u1', '2025-03-03 12:00:00+00', 's1', '{}', 0.10, 'USD'),
  ('refund', 'u2', 'u2', '2025-03-04 12:00:00+00', 's1', '{}', 0.20, 'USD'),
  ('refund', 'u2', 'u2', '2025-03-05 12:00:00+00', 's1', '{}', 0.40, 'USD'),
  ('order', 'u3', 'u3', '2025-03-06 12:00:00+00', 's1', '{}', 49.50, 'USD'),
  ('order', 'u3', 'u3', '2025-03-13 12:00:00+00', 's1', '{}', 19.99, 'USD');
)sql"));
  // The new events table has a different set of columns, so the catalog has to be read again
  // before the first compile.
  describe_catalog();
  catalog_.currency = "USD";
  // Returns the first cell as text. The queries cast their result to VARCHAR, so a decimal arrives
  // with its own digits and becomes a double only once, in `std::stod`.
  auto hand = [&](const char* sql) { return *conn_->query(sql)->text(0, 0).value(); };
  // Each total is checked against `by_hand`, and against `total` too where the expected number can
  // be written down. Example: the refunds are 0.10, 0.20 and 0.40, whose mean 0.7 / 3 = 0.2333 is
  // answered as 0.23. For the weekly mean, March touches six Monday weeks and two of them have
  // orders, so 69.49 / 6 = 11.5817 becomes 11.58.
  struct Case {
    std::string measure;
    std::optional<double> total;  // none: whatever the hand-written sum of doubles gives
    std::string by_hand;
  } cases[] = {
      {kPurchaseSum, 100, hand("SELECT CAST(SUM(value) AS VARCHAR) FROM models.events WHERE event_name = 'purchase'")},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"refund","aggregation":"avg"})", 0.23,
       hand("SELECT CAST(ROUND(SUM(value) / COUNT(value), 2) AS VARCHAR) FROM models.events "
            "WHERE event_name = 'refund'")},
      // A mean of exactly half a cent, 34.745, rounds up as money does: as
      // a double it was a hair under and went down to 34.74. The mean of the
      // six weeks' sums is the cents' mean too.
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"order","aggregation":"avg"})", 34.75, "34.75"},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"order","aggregation":"sum",)"
       R"("overTime":{"statistic":"avg","period":"week"}})",
       std::nullopt,
       hand("SELECT CAST(ROUND(AVG(w) * 100) / 100 AS VARCHAR) FROM (SELECT 0.0::DECIMAL(38, 9) AS w "
            "FROM range(4) UNION ALL SELECT 49.50 UNION ALL SELECT 19.99)")},
      // The week of 2025-03-03 adds its three days up as decimals: 0.70, where doubles make 0.7000000000000001.
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"refund","aggregation":"sum",)"
       R"("overTime":{"statistic":"max","period":"week"}})",
       0.7, hand("SELECT CAST(SUM(value) AS VARCHAR) FROM models.events WHERE event_name = 'refund'")},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"refund","aggregation":"max"})", 0.4,
       hand("SELECT CAST(MAX(value) AS VARCHAR) FROM models.events WHERE event_name = 'refund'")},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum","property":"amount"})",
       std::nullopt,
       hand("SELECT CAST(SUM(CAST(json_extract_string(properties, '$.amount') AS DOUBLE)) AS "
            "VARCHAR) FROM models.events WHERE event_name = 'purchase'")},
  };
  // The same mean read through a saved metric of the orders' sum, by its
  // days or over time, where it gave the double's 34.745.
  save("orders", "Orders",
       doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"order","aggregation":"sum"}])"));
  // The range used with these is 6 to 13 March, the days of the two orders. An `aggregation` on a
  // reference works over the days that have a value, so it divides by two; `overTime` works over
  // all the periods in the range, so it divides by eight.
  const std::pair<std::string, double> references[] = {
      {R"({"kind":"metric","id":"r","metricId":"orders","aggregation":"avg"})", 34.75},     // its two days
      {R"({"kind":"metric","id":"r","metricId":"orders","aggregation":"median"})", 34.75},  // the middle two's mean
      // Eight days, six without orders: 69.49 / 8 = 8.68625.
      {R"({"kind":"metric","id":"r","metricId":"orders","overTime":{"statistic":"avg","period":"day"}})", 8.69},
  };
  for (const auto& [reference, expected] : references) {
    auto r = compile(doc("[" + reference + "]", "r"), "2025-03-06", "2025-03-13");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(total(*r), expected) << reference << "\n" << r->total_sql;
  }
  for (const auto& c : cases) {
    auto r = compile(doc("[" + c.measure + "]"), "2025-03-01", "2025-03-31");
    ASSERT_TRUE(r) << r.error().message;
    // The comparison is exact. It holds because a decimal result rounded to its places, once cast
    // to DOUBLE, is the same double that parsing its text gives. An answer built by adding doubles
    // can miss by a last digit and would fail here.
    EXPECT_EQ(total(*r), std::stod(c.by_hand)) << c.measure << "\n" << r->total_sql;
    if (c.total) {
      EXPECT_EQ(total(*r), *c.total) << c.measure;
    }
  }
  // Checks that the series is as exact as the total: a thousand purchases of 0.10 on one day must
  // give exactly 100.
  auto daily = compile(doc("[" + kPurchaseSum + "]"), "2025-03-01", "2025-03-31");
  ASSERT_TRUE(daily);
  EXPECT_EQ(rows(daily->series_sql), (std::vector<Point>{{"2025-03-02", 100}}));
}

// Amounts in the reporting currency are answered to its smallest unit: a yen
// has no smaller unit, a Kuwaiti dinar has thousandths. `source_value`, and
// `value` with no reporting currency, hold each row's own currency and stay
// in hundredths. Each answer is held against DuckDB's own rounding of the
// sum or mean at those places.
TEST_F(MetricCompiler, MoneyTakesItsCurrencysPlaces) {
  // Each amount is stored twice, as `value` and as `source_value`, with the same number in both. A
  // difference between the answers for the two columns can then come only from the rounding rule
  // chosen for each.
  ASSERT_TRUE(conn_->query(R"sql(
CREATE OR REPLACE TABLE models.events (event_name VARCHAR, user_id VARCHAR, vuid VARCHAR, event_time TIMESTAMPTZ,
                                       source_id VARCHAR, properties VARCHAR, value DECIMAL(38, 9),
                                       currency VARCHAR, source_value DECIMAL(38, 9), source_currency VARCHAR);
INSERT INTO models.events VALUES
  ('kwd', 'u1', 'u1', '2025-03-03 12:00:00+00', 's1', '{}', 12.345, 'KWD', 12.345, 'KWD'),
  ('kwd', 'u2', 'u2', '2025-03-05 12:00:00+00', 's1', '{}', 0.125, 'KWD', 0.125, 'KWD'),
  ('jpy', 'u1', 'u1', '2025-03-03 12:00:00+00', 's1', '{}', 12345, 'JPY', 12345, 'JPY'),
  ('jpy', 'u2', 'u2', '2025-03-05 12:00:00+00', 's1', '{}', 1000, 'JPY', 1000, 'JPY');
)sql"));
  describe_catalog();
  auto measure = [](const char* event, const char* agg, const char* property = "value") {
    return fmt::format(R"({{"kind":"event","id":"m1","entityId":"e","eventName":"{}","aggregation":"{}",)"
                       R"("property":"{}"}})",
                       event, agg, property);
  };
  // `places` is how many decimals the case's currency should have: 3 for KWD, 0 for JPY, 2 for USD
  // or none set. It is passed in by the case and not looked up, so the expected rounding does not
  // depend on the code being tested.
  auto hand = [&](const char* event, const char* stat, int places, const char* column = "value") {
    return std::stod(*conn_
                          ->query(fmt::format("SELECT CAST(ROUND({}({}), {}) AS VARCHAR) FROM models.events "
                                              "WHERE event_name = '{}'",
                                              stat, column, places, event))
                          ->text(0, 0)
                          .value());
  };
  // One measure is held to three views: the written total, DuckDB's own rounding, and the daily
  // series. The yen amounts 12345 and 1000 have a mean of 6672.5, answered as 6673 from `value`
  // but left at 6672.5 from `source_value`. The dinar mean (12.345 + 0.125) / 2 = 6.235 is kept in
  // full under KWD and becomes 6.24 under USD.
  struct Case {
    std::optional<std::string> currency;
    std::string measure;
    double total;
    double by_hand;
    std::vector<Point> days;
  } cases[] = {
      {"KWD", measure("kwd", "sum"), 12.47, hand("kwd", "SUM", 3), {{"2025-03-03", 12.345}, {"2025-03-05", 0.125}}},
      {"KWD", measure("kwd", "avg"), 6.235, hand("kwd", "AVG", 3), {{"2025-03-03", 12.345}, {"2025-03-05", 0.125}}},
      {"JPY", measure("jpy", "avg"), 6673, hand("jpy", "AVG", 0), {{"2025-03-03", 12345}, {"2025-03-05", 1000}}},
      {"JPY", measure("jpy", "sum"), 13345, hand("jpy", "SUM", 0), {{"2025-03-03", 12345}, {"2025-03-05", 1000}}},
      // A median of an even count is the mean of the middle two: no half yen.
      {"JPY", measure("jpy", "median"), 6673, hand("jpy", "MEDIAN", 0), {{"2025-03-03", 12345}, {"2025-03-05", 1000}}},
      // Hundredths for the dollar: the mean of 12.345 and 0.125 is 6.235, and
      // each day rounds to the cent.
      {"USD", measure("kwd", "avg"), 6.24, hand("kwd", "AVG", 2), {{"2025-03-03", 12.35}, {"2025-03-05", 0.13}}},
      {std::nullopt, measure("kwd", "avg"), 6.24, hand("kwd", "AVG", 2), {{"2025-03-03", 12.35}, {"2025-03-05", 0.13}}},
      {"JPY",
       measure("jpy", "avg", "source_value"),
       6672.5,
       hand("jpy", "AVG", 2, "source_value"),
       {{"2025-03-03", 12345}, {"2025-03-05", 1000}}},
  };
  for (const auto& c : cases) {
    // The currency belongs to the catalog and not to the definition, so the same measure text
    // rounds differently from one case to the next. It must be set before the compile, as the
    // rounding is part of the SQL.
    catalog_.currency = c.currency;
    // Adds the currency and measure to any failure in this pass, which the measure alone would not
    // identify: the same dinar mean is compiled under three different settings.
    SCOPED_TRACE(c.currency.value_or("no currency") + " " + c.measure);
    auto r = compile(doc("[" + c.measure + "]"), "2025-03-01", "2025-03-31");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(total(*r), c.total) << r->total_sql;
    EXPECT_EQ(total(*r), c.by_hand);
    EXPECT_EQ(rows(r->series_sql), c.days) << r->series_sql;
  }
}

// Combines two rules that both need more than the event row: the first-purchase rule looks at a
// person's purchases before the range, and the "user." prefix takes the number from the customer's
// properties. The sum is of customers' `ltv` values, one for each first purchase.
TEST_F(MetricCompiler, FirstEventOverACustomerPropertyIsComputedInside) {
  auto r = compile(doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum",)"
                       R"("property":"user.ltv","firstTimeOnly":true}])"),
                   "2025-03-01", "2025-03-31");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(total(*r), 10);  // u1 (7) and u2 (3); u4's first purchase is before the range
  // u1 buys again on 10 March, and that day must not appear. If repeat purchases counted, u1's 7
  // would enter twice and the total would be 17.
  EXPECT_EQ(rows(r->series_sql), (std::vector<Point>{{"2025-03-02", 7}, {"2025-03-05", 3}}));
}

// The base is the three purchases of March, two from the US and one from FR, with amounts 100, 50
// and 30, so a count of 3 means the filter excluded nothing. An incomplete comparison, such as
// `lt` with no value, `in` with no value or `between` with three, leaves all three rows in. An
// empty `in` list is not incomplete: it matches nothing, and an empty `not_in` matches everything.
TEST_F(MetricCompiler, FiltersAgainstValueShapes) {
  // Whether a comparison is numeric follows from the value: "40" reads as a number, so 100 and 50
  // are greater, where comparing texts would put "100" below "40". "GB" is no number, so countries
  // compare as texts and both US rows are greater. `contains` ignores case, so "OOG" finds
  // "google", while the regex operators respect it and "^G" finds nothing.
  struct Case {
    std::string filter;  // over purchases in March
    double count;
  } cases[] = {
      {R"({"field":{"kind":"property","property":"country"},"operator":"eq","value":"US"})", 2},
      {R"({"field":{"kind":"property","property":"country"},"operator":"neq","value":"US"})", 1},
      {R"({"field":{"kind":"property","property":"country"},"operator":"eq"})", 0},
      {R"({"field":{"kind":"property","property":"missing"},"operator":"eq","value":null})", 3},
      {R"({"field":{"kind":"property","property":"value"},"operator":"eq","value":50})", 1},
      {R"({"field":{"kind":"property","property":"value"},"operator":"gt","value":"40"})", 2},
      {R"({"field":{"kind":"property","property":"value"},"operator":"gte","value":50.0})", 2},
      {R"({"field":{"kind":"property","property":"country"},"operator":"gt","value":"GB"})", 2},
      {R"({"field":{"kind":"property","property":"value"},"operator":"lt","value":true})", 3},
      {R"({"field":{"kind":"property","property":"value"},"operator":"lt"})", 3},
      {R"({"field":{"kind":"property","property":"country"},"operator":"in","value":["FR",null]})", 1},
      {R"({"field":{"kind":"property","property":"country"},"operator":"in","value":[]})", 0},
      {R"({"field":{"kind":"property","property":"country"},"operator":"not_in","value":[]})", 3},
      {R"({"field":{"kind":"property","property":"country"},"operator":"not_in","value":["FR"]})", 2},
      // A list's values are met as texts: a number is no country, so every
      // country is outside a list of numbers and a mixed list meets its texts.
      {R"({"field":{"kind":"property","property":"country"},"operator":"not_in","value":[5]})", 3},
      {R"({"field":{"kind":"property","property":"country"},"operator":"not_in","value":["FR",5]})", 2},
      {R"({"field":{"kind":"property","property":"country"},"operator":"in","value":["US",5]})", 2},
      // One value where a list is asked is the list of that value.
      {R"({"field":{"kind":"property","property":"country"},"operator":"in","value":"FR"})", 1},
      {R"({"field":{"kind":"property","property":"country"},"operator":"not_in","value":"FR"})", 2},
      {R"({"field":{"kind":"property","property":"country"},"operator":"in"})", 3},
      {R"({"field":{"kind":"property","property":"value"},"operator":"between","value":[40,"100"]})", 2},
      {R"({"field":{"kind":"property","property":"value"},"operator":"between","value":[1,2,3]})", 3},
      {R"({"field":{"kind":"property","property":"utm_source"},"operator":"contains","value":"OOG"})", 2},
      {R"({"field":{"kind":"property","property":"utm_source"},"operator":"not_contains","value":"oog"})", 1},
      {R"({"field":{"kind":"property","property":"utm_source"},"operator":"regex_contains","value":"^G"})", 0},
      {R"({"field":{"kind":"property","property":"utm_source"},"operator":"regex_not_contains","value":"^g"})", 1},
      {R"({"field":{"kind":"property","property":"utm_source"},"operator":"is_set"})", 3},
      {R"({"field":{"kind":"property","property":"country"},"operator":"is_not_set"})", 0},
      {R"({"field":{"kind":"property","entityId":"users","property":"plan"},"operator":"eq","value":"pro"})", 2},
      {R"({"field":{"kind":"property","property":"user.plan"},"operator":"eq","value":"free"})", 1},
      {R"({"field":{"kind":"time","grain":"day"},"operator":"eq","value":"x"})", 3},
  };
  for (const auto& c : cases) {
    // The filters above are written without the id the measure's filter list carries. Dropping the
    // first character removes the opening brace, so the remaining keys follow on from `{"id":"f",`
    // and form one object. A case must therefore start with a brace and no blank before it.
    std::string m = R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count",)"
                    R"("filters":[{"id":"f",)" +
                    c.filter.substr(1) + "]}";
    auto r = compile(doc("[" + m + "]"), "2025-03-01", "2025-03-31");
    ASSERT_TRUE(r) << r.error().message << " " << c.filter;
    EXPECT_EQ(total(*r), c.count) << c.filter;
  }
}

// A contains value in ASCII is lowered as written into the statement; one
// beyond ASCII is lowered there by the warehouse, as the field is.
TEST_F(MetricCompiler, ContainsLowersItsValueWhereTheFieldIsLowered) {
  // This test looks at the SQL text as well as trusting the answers, because it matters where the
  // lowering happens. "OOG" is written as 'oog'; "It's" also has its quote doubled, 'it''s'. In
  // "ZÜRICH" only the ASCII letters are lowered in the text and the Ü is left to LOWER, so both
  // sides of the comparison go through the same rules for it.
  struct Case {
    std::string op;
    std::string value;     // JSON
    std::string compared;  // the predicate's end
  } cases[] = {
      {"contains", R"("OOG")", ", '')), 'oog'))"},
      {"not_contains", R"("It's")", ", '')), 'it''s'))"},
      {"contains", R"("ZÜRICH")", ", '')), LOWER('zÜrich')))"},
  };
  for (const auto& c : cases) {
    const std::string m = R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count",)"
                          R"("filters":[{"id":"f","field":{"kind":"property","property":"utm_source"},"operator":")" +
                          c.op + R"(","value":)" + c.value + "}]}";
    auto r = compile(doc("[" + m + "]"), "2025-03-01", "2025-03-31");
    ASSERT_TRUE(r) << r.error().message << " " << c.value;
    // The field is lowered inside the same call in both forms, and `not_contains` is the plain
    // predicate negated. Because a missing field is turned into an empty string first, the
    // negation is true for such rows where a NULL would have dropped them.
    EXPECT_NE(r->total_sql.find((c.op == "contains" ? "(CONTAINS(LOWER(" : "(NOT CONTAINS(LOWER(")), std::string::npos)
        << r->total_sql;
    EXPECT_NE(r->total_sql.find(c.compared), std::string::npos) << r->total_sql;
  }
}

// A filter's pattern that DuckDB's regular expressions cannot read is the
// definition's mistake, told in a sentence naming the field, on an event,
// Ads or Users measure and on the definition's own filters, where the
// warehouse refused the whole statement in its own words; a pattern that
// reads counts what DuckDB's regexp_matches counts by hand.
TEST_F(MetricCompiler, FilterPatternsTheWarehouseCannotReadAreRefused) {
  // The three measures stop before their closing brace. The loop can then either add a `filters`
  // list of their own or just close them, without keeping two copies of each.
  const std::string event = R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count")";
  const std::string ads = R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"count")";
  const std::string users = R"({"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"count")";
  // A case with `refused` set expects that exact sentence, which ends by quoting the part of the
  // pattern that could not be read. A case with it empty expects the number its `hand` query
  // counts.
  struct Case {
    std::string measure;  // without its closing brace
    const char* property;
    const char* op;
    const char* pattern;  // as JSON text
    std::string refused;  // empty: counted as `hand` counts
    std::string hand;
  } cases[] = {
      {event, "country", "regex_contains", R"j("(")j",
       "Filter on \"country\" has a value that is not a regular expression the warehouse can read (at \"(\").", ""},
      {event, "utm_source", "regex_not_contains", R"j("a{2000}")j",
       "Filter on \"utm_source\" has a value that is not a regular expression the warehouse can read (at "
       "\"{2000}\").",
       ""},
      {ads, "v_campaign_name", "regex_contains", R"j("(?<x>S)")j",
       "Filter on \"v_campaign_name\" has a value that is not a regular expression the warehouse can read (at "
       "\"(?<\").",
       ""},
      {users, "plan", "regex_not_contains", R"j("[z-a]")j",
       "Filter on \"plan\" has a value that is not a regular expression the warehouse can read (at \"z-a\").", ""},
      {event, "country", "regex_contains", R"j("^(U|D)")j", "",
       "SELECT count(*) FROM models.events WHERE event_name = 'purchase' AND event_time >= '2025-03-01' AND "
       "regexp_matches(COALESCE(json_extract_string(properties, '$.country'), ''), '^(U|D)')"},
      {ads, "v_campaign_name", "regex_not_contains", R"j("^Spr")j", "",
       "SELECT count(*) FROM models.ads WHERE NOT regexp_matches(COALESCE(v_campaign_name, ''), '^Spr')"},
      {users, "plan", "regex_contains", R"j("r.$")j", "",
       "SELECT count(*) FROM models.customers WHERE "
       "regexp_matches(COALESCE(json_extract_string(properties, '$.plan'), ''), 'r.$')"},
  };
  for (const auto& c : cases) {
    const std::string filter =
        fmt::format(R"({{"id":"f","field":{{"kind":"property","property":"{}"}},"operator":"{}","value":{}}})",
                    c.property, c.op, c.pattern);
    // The same filter is tried in two places: on the measure, and on the definition as a whole
    // through the `extra` argument of `doc`. Both must give the same refusal or the same count, so
    // the check on patterns has to cover both routes.
    for (const auto& definition : {doc("[" + c.measure + R"(,"filters":[)" + filter + "]}]"),
                                   doc("[" + c.measure + "}]", "m1", R"(,"filters":[)" + filter + "]")}) {
      auto r = compile(definition, "2025-03-01", "2025-03-31");
      // The refusal must come from the compile itself, before any SQL runs. Its kind is `Failed`,
      // since the definition is at fault and nothing is lacking in the workspace.
      if (!c.refused.empty()) {
        ASSERT_FALSE(r) << definition << "\n" << r->total_sql;
        EXPECT_EQ(r.error().kind, MetricCompileError::Kind::Failed) << definition;
        EXPECT_EQ(r.error().message, c.refused) << definition;
        continue;
      }
      ASSERT_TRUE(r) << definition << ": " << r.error().message;
      auto by_hand = conn_->query(fmt::format("SELECT CAST(({}) AS DOUBLE)", c.hand));
      ASSERT_TRUE(by_hand) << c.hand;
      // The hand counts filter with `regexp_matches` on a missing field turned into an empty
      // string, the way the compiled predicate does. Without that, rows lacking the field would be
      // NULL under a negated pattern and the two counts could part.
      EXPECT_EQ(total(*r), *by_hand->float64(0, 0)) << definition << "\n" << r->total_sql;
    }
  }
}

// A pattern is refused exactly when DuckDB's regexp_matches refuses it:
// RE2's flags, Unicode classes, quoting and escapes read, and so do repeats
// up to RE2's limits; Perl's look-arounds, back-references and the named
// groups RE2 has no syntax for do not.
TEST_F(MetricCompiler, FilterPatternsAreRefusedExactlyWhereTheWarehouseRefusesThem) {
  // Kept without a verdict beside each pattern, because the expected answer is asked of DuckDB in
  // the loop. A pattern can be added here without working out first whether RE2 accepts it;
  // neighbours such as `a{1000}` and `a{1001}` stand on either side of a limit.
  const char* patterns[] = {
      R"((?i)^PRO$)",
      R"((?i:P)ro)",
      R"((?s)p.o)",
      R"((?m)^pro$)",
      R"((?U)p.+)",
      R"(\p{L}+)",
      R"(\pL)",
      R"(\P{Greek})",
      R"(\p{Han}|\p{Cyrillic})",
      R"(\Q.*\E)",
      R"(\x{1F600}|\x41)",
      R"([[:alpha:]]+)",
      R"((?P<x>p)ro)",
      R"(\C)",
      R"(\bpro\b)",
      R"(\d{1,3})",
      R"(a{1000})",
      R"(\z)",
      R"(.{1000}.{1000})",
      R"((?<x>p))",
      R"(\Z)",
      R"(a{1001})",
      R"((?=p))",
      R"((p)\1)",
      R"([[:foo:]])",
      R"(\p{Foo})",
      R"(\e)",
      R"((?#note))",
      R"(\p{L}{1000})",
      R"(\N{DIGIT ONE})",
  };
  for (const char* pattern : patterns) {
    // The pattern has to survive being a JSON string, so each backslash and quote gets a backslash
    // in front: `\pL` travels as `\\pL`. The direct query below uses the raw pattern instead,
    // quoted for SQL by `sqltext::literal`.
    std::string json;
    for (const char* c = pattern; *c != '\0'; ++c) {
      if (*c == '\\' || *c == '"') json += '\\';
      json += *c;
    }
    auto r = compile(doc(fmt::format(R"([{{"kind":"event","id":"m1","entityId":"e","eventName":"purchase",)"
                                     R"("aggregation":"count","filters":[{{"id":"f","field":{{"kind":"property",)"
                                     R"("property":"plan"}},"operator":"regex_contains","value":"{}"}}]}}])",
                                     json)),
                     "2025-03-01", "2025-03-31");
    // DuckDB is the judge of what reads: the query either runs or is refused. The text 'pro' is
    // only something to match against, and whether it matches has no bearing on the result.
    const bool read =
        conn_->query(fmt::format("SELECT regexp_matches('pro', {})", sqltext::literal(pattern))).has_value();
    // Fails in both directions: for a pattern let through that the warehouse would refuse, and for
    // one refused that the warehouse could have run.
    EXPECT_EQ(r.has_value(), read) << pattern << ": " << (r ? r->total_sql : r.error().message);
    // Being accepted is not enough; the compiled statement with the pattern inside it must also
    // run and give a count. The count itself may be 0.
    if (r) EXPECT_TRUE(total(*r).has_value()) << pattern << "\n" << r->total_sql;
  }
}

// Property names reach the SQL inside a JSON path and the definition inside a JSON string, each
// with its own quoting. For each awkward name the test stores one event with that key and asks for
// it back, so a name quoted wrongly at any stage finds nothing or fails to run.
TEST_F(MetricCompiler, HostileNamesReadExactlyThatKey) {
  // * is a key too, not the warehouse's wildcard over every member.
  const std::vector<std::string> keys{"it's", "say \"hi\"", "back\\slash", "trail\\", "$.x", "größe", "a.b", "*"};
  for (const auto& key : keys) {
    // Makes the stored properties, for example {"say \"hi\"": "hit"}. Quotes and backslashes are
    // the only characters among these keys that JSON needs escaped.
    std::string props = "{" + [&] {
      std::string j = "\"";
      for (char ch : key) {
        if (ch == '"' || ch == '\\') j += '\\';
        j += ch;
      }
      return j + "\": \"hit\"";
    }() + "}";
    // Only the event for the current key may exist, or a count of 1 would not prove which key was
    // read. On the first pass there is nothing to delete, which is no error.
    ASSERT_TRUE(conn_->query("DELETE FROM models.events WHERE event_name = 'hostile'"));
    // The properties go in as a bound parameter so that the test's own insert does no SQL quoting.
    // Otherwise a mistake in quoting here could hide, or look like, one in the compiled statement.
    auto ins = conn_->prepare(
        "INSERT INTO models.events VALUES ('hostile', 'u9', 'u9', TIMESTAMPTZ '2025-03-03 12:00:00+00', 's1', NULL, "
        "$1)");
    ASSERT_TRUE(ins);
    ins->bind_text(1, props);
    ASSERT_TRUE(ins->execute());
    // The key as a JSON string inside the definition.
    std::string json_key;
    // Applies the same JSON escaping as for the stored row, so both sides name the same key once
    // they have been parsed.
    for (char ch : key) {
      if (ch == '"' || ch == '\\') json_key += '\\';
      json_key += ch;
    }
    // Requires the key to be read with its exact value. A path that went astray would give NULL,
    // which is not "hit", and the count would drop to 0.
    std::string m = R"({"kind":"event","id":"m1","entityId":"e","eventName":"hostile","aggregation":"count",)"
                    R"("filters":[{"id":"f","field":{"kind":"property","property":")" +
                    json_key + R"("},"operator":"eq","value":"hit"}]})";
    auto r = compile(doc("[" + m + "]"), "2025-03-01", "2025-03-31");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(total(*r), 1) << key;
    // The same key as the measured property, and a value holding quotes.
    std::string d = R"({"kind":"event","id":"m1","entityId":"e","eventName":"hostile","aggregation":"distinct",)"
                    R"("property":")" +
                    json_key +
                    R"(","filters":[{"id":"f","field":{"kind":"property","property":"utm_source"},)"
                    R"("operator":"not_contains","value":"it's \"x\" \\"}]})";
    // Uses the key in a second position, as the property being counted, and puts a quote and a
    // trailing backslash into a filter value as well. One distinct value, "hit", is the whole
    // answer.
    auto distinct = compile(doc("[" + d + "]"), "2025-03-01", "2025-03-31");
    ASSERT_TRUE(distinct) << distinct.error().message;
    EXPECT_EQ(total(*distinct), 1) << key;
  }
  // An Ads column named with quotes and a backslash is read as that column.
  ASSERT_TRUE(conn_->query(R"(ALTER TABLE models.ads ADD COLUMN "it's ""odd"" \" VARCHAR;)"
                           R"(UPDATE models.ads SET "it's ""odd"" \" = 'yes' WHERE v_clicks = 30)"));
  // The added column becomes known to the compiler only through this call; without it the measure
  // would be refused as naming a property not found.
  describe_catalog();
  // The column's real name is `it's "odd" \`, used both as the measured property and in the
  // filter. SQL doubles the quotes inside the identifier, while the JSON here puts backslashes
  // before them.
  auto ads = compile(doc(R"([{"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum",)"
                         R"("property":"it's \"odd\" \\","filters":[{"id":"f","field":{"kind":"property",)"
                         R"("property":"it's \"odd\" \\"},"operator":"eq","value":"yes"}]}])"),
                     "2025-03-01", "2025-03-31");
  ASSERT_TRUE(ads) << ads.error().message;
  auto ads_rows = rows(ads->series_sql);
  // Fatal because the next line reads the first element. One row dated 2025-03-02 shows the filter
  // found the updated row, the one with 30 clicks; the text column has no meaningful sum, so the
  // value is not looked at.
  ASSERT_EQ(ads_rows.size(), 1U);
  EXPECT_EQ(ads_rows[0].date, "2025-03-02");

  // The raw string holds the JSON escape for a zero character, which the parser turns into a real
  // NUL inside the event name. The definition therefore parses, and it is the compiler that has to
  // refuse it.
  std::string nul = R"({"kind":"event","id":"m1","entityId":"e","eventName":"a\u0000b","aggregation":"count"})";
  auto refused = compile(doc("[" + nul + "]"), "2025-03-01", "2025-03-31");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MetricCompileError::Kind::Failed);
  EXPECT_EQ(refused.error().message, "The metric definition holds a NUL byte, which SQL text cannot carry.");
}

// A report's days bound the stored instants from the first instant of the
// first day in the zone to the first of the day after the last: across
// both New York changes, a midnight Santiago skips, a name that is no zone
// (UTC), and a range given backwards. Over instants every quarter hour,
// the bounds take exactly the rows DuckDB's own local date takes.
TEST_F(MetricCompiler, DayBoundsAreTheZonesFirstInstants) {
  auto day = [](int y, unsigned m, unsigned d) {
    return dates::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  };
  // The day of 10 March 2024 in New York runs from 05:00 UTC to 04:00 UTC the next day, 23 hours,
  // and 3 November lasts 25. In Santiago the clock jumps over midnight on 8 September, so the day
  // starts at local 01:00, which is 04:00 UTC. The backward Kolkata range keeps its first date and
  // becomes that single day, 12 March, starting at 18:30 UTC the evening before.
  struct Case {
    const char* zone;
    dates::Date first, last;
    const char* from;
    const char* to;
  } cases[] = {
      {"UTC", day(2024, 3, 11), day(2024, 3, 12), "2024-03-11 00:00:00", "2024-03-13 00:00:00"},
      {"America/New_York", day(2024, 3, 10), day(2024, 3, 10), "2024-03-10 05:00:00", "2024-03-11 04:00:00"},
      {"America/New_York", day(2024, 11, 3), day(2024, 11, 3), "2024-11-03 04:00:00", "2024-11-04 05:00:00"},
      {"America/Santiago", day(2024, 9, 8), day(2024, 9, 8), "2024-09-08 04:00:00", "2024-09-09 03:00:00"},
      {"Mars/Olympus", day(2024, 3, 10), day(2024, 3, 10), "2024-03-10 00:00:00", "2024-03-11 00:00:00"},
      {"Asia/Kolkata", day(2024, 3, 12), day(2024, 3, 10), "2024-03-11 18:30:00", "2024-03-12 18:30:00"},
  };
  for (const auto& c : cases) {
    // The bounds are half-open: the start is included and the end is not, so two adjoining ranges
    // neither share nor miss an instant.
    EXPECT_EQ(instant_bounds("t", c.zone, c.first, c.last),
              fmt::format("t >= TIMESTAMP '{}' AND t < TIMESTAMP '{}'", c.from, c.to))
        << c.zone;
    // These two cases have only the text check. DuckDB cannot convert to a zone it does not know,
    // and BETWEEN with the later date first matches nothing, so neither offers a local date to
    // compare with.
    if (std::string_view(c.zone) == "Mars/Olympus" || c.last < c.first) continue;
    // Makes a grid from three days before the start to four days after it, 672 instants a quarter
    // hour apart, so both edges of the range are crossed. The first count is of instants where the
    // bounds and DuckDB's local date disagree, the second of instants the bounds accept.
    auto same = conn_->query(fmt::format(
        "WITH i AS (SELECT CAST(range AS TIMESTAMPTZ) AS t FROM range(TIMESTAMP '{0}' - INTERVAL 3 DAY, "
        "TIMESTAMP '{0}' + INTERVAL 4 DAY, INTERVAL 15 MINUTE)) "
        "SELECT count(*) FILTER (WHERE ({1}) <> (CAST(timezone('{2}', t) AS DATE) BETWEEN DATE '{3}' AND DATE "
        "'{4}')), count(*) FILTER (WHERE {1}) FROM i",
        c.from, instant_bounds("t", c.zone, c.first, c.last), c.zone, dates::format_date(c.first),
        dates::format_date(c.last)));
    ASSERT_TRUE(same) << same.error().chain();
    EXPECT_EQ(same->int64(0, 0).value().value_or(-1), 0) << c.zone << ": rows the bounds and the local date differ on";
    // Guards the check above: if the bounds accepted nothing and the local date matched nothing,
    // the number of differences would be 0 too. Falling back to 0 here, and to -1 above, makes a
    // missing answer fail either way.
    EXPECT_GT(same->int64(0, 1).value().value_or(0), 0) << c.zone;
  }
}

TEST_F(MetricCompiler, LocalDatesFollowTheZone) {
  dates::Date jan{std::chrono::year(2025), std::chrono::month(1), std::chrono::day(1)};
  dates::Date jan31{std::chrono::year(2025), std::chrono::month(1), std::chrono::day(31)};
  // Kolkata has one offset throughout the range, so the expression is a single shift of 330
  // minutes, 5.5 hours. UTC needs no shift, and a name that is no zone is treated like UTC and not
  // refused.
  EXPECT_EQ(local_date_expr("e.\"timestamp\"", "Asia/Kolkata", jan, jan31),
            "CAST((CAST(e.\"timestamp\" AS TIMESTAMP) + INTERVAL '330 minutes') AS DATE)");
  EXPECT_EQ(local_date_expr("e.\"timestamp\"", "UTC", jan, jan31), "CAST(e.\"timestamp\" AS DATE)");
  EXPECT_EQ(local_date_expr("e.\"timestamp\"", "Mars/Olympus", jan, jan31), "CAST(e.\"timestamp\" AS DATE)");
  // Truncating to a day returns the expression untouched, so it must already be a date when it
  // gets here. The other grains wrap it, and the outer cast turns the timestamp back into a date.
  EXPECT_EQ(truncate_to_grain("x", MetricTimeGrain::Month), "CAST(date_trunc('month', x) AS DATE)");
  EXPECT_EQ(truncate_to_grain("x", MetricTimeGrain::Day), "x");

  // 04:30 UTC on 1 July is 00:30 in New York (EDT), though the range starts in winter.
  ASSERT_TRUE(
      conn_->query("INSERT INTO models.events VALUES ('late', 'u1', 'u1', '2025-07-01 04:30:00+00', 's1', "
                   "NULL, '{}'), ('late', 'u1', 'u1', '2025-01-15 04:30:00+00', 's1', NULL, '{}')"));
  // Each of the two events would land on the wrong day under the other's offset. 04:30 UTC on 15
  // January less five hours is 23:30 on the 14th, but less four it is 00:30 on the 15th; on 1 July
  // less four is 00:30 that day, but less five is 23:30 on 30 June.
  auto r = compile(doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"late","aggregation":"count"}])"),
                   "2025-01-01", "2025-07-31", MetricTimeGrain::Day, "America/New_York");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rows(r->series_sql), (std::vector<Point>{{"2025-01-14", 1}, {"2025-07-01", 1}}));
}

// A range of decades crosses a hundred changes of New York's clock, Sydney's
// the other way round: every instant takes the local date of its own offset,
// as DuckDB's own zone conversion gives it, to the range's last day.
TEST_F(MetricCompiler, LocalDatesOfALongRangeFollowEveryChange) {
  auto day = [](int y, unsigned m, unsigned d) {
    return dates::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  };
  // Monrovia kept a local mean time 44 minutes 30 seconds behind until 1972.
  for (const char* zone : {"America/New_York", "Australia/Sydney", "Africa/Monrovia"}) {
    const auto local = local_date_expr("t", zone, day(1960, 1, 1), day(2030, 12, 31));
    // Steps of seven hours drift through the hours of the day, so instants near midnight turn up
    // throughout. The extra instant is for Monrovia: 00:44:20 UTC less 44 minutes 30 seconds is
    // 23:59:50 the day before, while an offset cut to whole minutes would give 00:00:20 on the
    // same day.
    auto differ = conn_->query(
        fmt::format("WITH i AS (SELECT CAST(range AS TIMESTAMPTZ) AS t FROM range(TIMESTAMP '1960-01-01', TIMESTAMP "
                    "'2031-01-01', INTERVAL 7 HOUR) UNION ALL SELECT TIMESTAMPTZ '1960-06-02 00:44:20+00') SELECT "
                    "count(*) FILTER (WHERE {} <> CAST(timezone('{}', t) AS DATE)), "
                    "count(*) FROM i",
                    local, zone));
    ASSERT_TRUE(differ) << differ.error().chain();
    EXPECT_EQ(differ->int64(0, 0).value().value_or(-1), 0) << zone;
    // Seventy-one years in steps of seven hours is about 89,000 instants. The floor of 50,000
    // shows that the grid was really generated, so that zero differences mean something.
    EXPECT_GT(differ->int64(0, 1).value().value_or(0), 50000) << zone;
  }
  // 00:30 on 1 July 2024 in New York, asked for over forty years.
  ASSERT_TRUE(conn_->query(
      "INSERT INTO models.events VALUES ('late', 'u1', 'u1', '2024-07-01 04:30:00+00', 's1', NULL, '{}')"));
  // The long range is also run through a whole compile, to see that the many offsets still make a
  // statement the warehouse accepts and that a summer event late in the range takes the summer
  // offset.
  auto r = compile(doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"late","aggregation":"count"}])"),
                   "1990-01-01", "2030-12-31", MetricTimeGrain::Day, "America/New_York");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rows(r->series_sql), (std::vector<Point>{{"2024-07-01", 1}}));
}

TEST_F(MetricCompiler, FormulasOverLetters) {
  // Letters stand for the measures by position, A for the first and B for the second. Over the
  // month that is 180 / 3 = 60: the total divides the two totals and does not add up the daily
  // ratios. A formula that is one plain division also gets a percent scale of 1, where the
  // constant below gets none.
  auto ratio = compile(
      doc("[" + kPurchaseSum + "," + kPurchaseCount + R"(,{"kind":"formula","id":"f","expression":"A / B"}])", "f"),
      "2025-03-01", "2025-03-31");
  ASSERT_TRUE(ratio) << ratio.error().message;
  EXPECT_EQ(total(*ratio), 60);
  EXPECT_EQ(ratio->percent_scale, 1);
  auto constant = compile(doc(R"([{"kind":"formula","id":"f","expression":"100"}])", "f"), "2025-03-01", "2025-03-31");
  ASSERT_TRUE(constant);
  // With no measure there are no days to report on, so a constant is placed as one point on the
  // last day of the range.
  EXPECT_EQ(rows(constant->series_sql), (std::vector<Point>{{"2025-03-31", 100}}));
  EXPECT_FALSE(constant->percent_scale);

  // Signups and purchases by day: a sum is NULL where one side has no row,
  // unless the zero rule is on.
  const std::string signups = R"({"kind":"event","id":"s","entityId":"e","eventName":"signup","aggregation":"count"})";
  // The days are those on which either measure has a row. Only 2 March has both, one signup and
  // one purchase, so B + A + B is 1 + 1 + 1 = 3. On the other days one side is missing and the
  // whole sum is NULL, though the point itself is still listed.
  auto plain = compile(
      doc("[" + signups + "," + kPurchaseCount + R"(,{"kind":"formula","id":"f","expression":"B + A + B"}])", "f"),
      "2025-03-01", "2025-03-31");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(rows(plain->series_sql), (std::vector<Point>{{"2025-03-01", std::nullopt},
                                                         {"2025-03-02", 3},
                                                         {"2025-03-05", std::nullopt},
                                                         {"2025-03-10", std::nullopt}}));
  // With the zero policy a missing side counts as 0, so 1 March gives its two signups and the
  // later days their single purchases. The total is 3 signups + 3 purchases = 6.
  auto zero = compile(doc("[" + signups + "," + kPurchaseCount +
                              R"(,{"kind":"formula","id":"f","expression":"A + B","missingValuePolicy":"zero"}])",
                          "f"),
                      "2025-03-01", "2025-03-31");
  EXPECT_EQ(rows(zero->series_sql),
            (std::vector<Point>{{"2025-03-01", 2}, {"2025-03-02", 2}, {"2025-03-05", 1}, {"2025-03-10", 1}}));
  EXPECT_EQ(total(*zero), 6);
  // A division by zero is NULL, not an error.
  auto by_zero = compile(doc("[" + kPurchaseSum + R"j(,{"kind":"formula","id":"f","expression":"A / (1 - 1)"}])j", "f"),
                         "2025-03-01", "2025-03-31");
  EXPECT_EQ(total(*by_zero), std::nullopt);
}

TEST_F(MetricCompiler, NestedDivisionsStaySmallAndKeepTheirAnswers) {
  // A/(A/(…A)) with `depth` letters; A is 180 over the month, B is 3.
  auto nested = [](int depth) {
    std::string s = "A";
    for (int i = 1; i < depth; ++i) s = "A/(" + s + ")";
    return s;
  };
  const std::string signups = R"({"kind":"event","id":"s","entityId":"e","eventName":"signup","aggregation":"count"})";
  // The cases also cover what surrounds a division: a zero numerator is 0 and not NULL, a negated
  // zero divisor still gives NULL, and division runs from left to right, 180 / (3 / 2) / 0.5 =
  // 240.
  struct Case {
    std::string expression;
    std::optional<double> total;
  } cases[] = {
      {nested(2), 1},       {nested(15), 180},
      {nested(16), 1},      {"A / (A - A)", std::nullopt},
      {"(A - A) / A", 0},   {"A / -(B - B)", std::nullopt},
      {"-A / B * 2", -120}, {"A / (B / 2) / 0.5", 240},
  };
  for (const auto& c : cases) {
    auto r = compile(doc("[" + kPurchaseSum + "," + signups + R"(,{"kind":"formula","id":"f","expression":")" +
                             c.expression + R"("}])",
                         "f"),
                     "2025-03-01", "2025-03-31");
    ASSERT_TRUE(r) << c.expression << ": " << r.error().message;
    EXPECT_EQ(total(*r), c.total) << c.expression;
    // The text grows with the formula, not with each level of nesting.
    EXPECT_LT(r->total_sql.size(), 16U * 1024U) << c.expression;
  }
}

// Ratios are taken over the summed columns, not averaged by day: CTR is 45 clicks over 2000
// impressions, although one day had no impressions. A ratio may be named as the aggregation, which
// makes `property` irrelevant, or as the property of a sum. Column names are found without their
// `v_` prefix and without regard to case, and a sum with no property is the spend, 200.
TEST_F(MetricCompiler, AdsRatiosAndColumns) {
  struct Case {
    std::string measure;
    std::optional<double> total;
    // Only CTR among these gets a scale of its own; ROAS and plain columns have none. A
    // `percentScale` in the measure's format sets it, as the last case does with 100, and leaves
    // the total of 45 clicks as it is.
    std::optional<std::uint8_t> scale;
  } cases[] = {
      {R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"CTR","property":"nothing"})",
       45.0 / 2000, 1},
      {R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum","property":"roas"})",
       300.0 / 200, std::nullopt},
      {R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum"})", 200, std::nullopt},
      {R"({"kind":"entity","id":"m1","dataType":"aggregate","entityId":"a","aggregation":"sum","property":"Spend"})",
       200, std::nullopt},
      {R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"count","property":"nope"})", 3,
       std::nullopt},
      {R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum","property":"clicks","sourceId":"g"})",
       40, std::nullopt},
      {R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum","property":"clicks","dateField":"nope",)"
       R"("filters":[{"id":"f","field":{"kind":"property","property":"Campaign"},"operator":"eq","value":"Other"}]})",
       5, std::nullopt},
      {R"({"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum","property":"clicks","format":{"percentScale":100}})",
       45, 100},
  };
  for (const auto& c : cases) {
    auto r = compile(doc("[" + c.measure + "]"), "2025-03-01", "2025-03-31");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(total(*r), c.total) << c.measure;
    EXPECT_EQ(r->percent_scale, c.scale) << c.measure;
  }
  auto cpm = compile(doc(R"([{"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"cpm"}])"),
                     "2025-03-01", "2025-03-31");
  // Cost per thousand is 50 * 1000 / 1000 = 50 on the first day. The third day has no impressions,
  // so its value is NULL, but the day stays in the series because it has a row.
  EXPECT_EQ(rows(cpm->series_sql),
            (std::vector<Point>{{"2025-03-01", 50}, {"2025-03-02", 150}, {"2025-03-03", std::nullopt}}));
}

// An Ads measure's date field may name any column of the Ads table: the
// dates it holds count, a value that is no date leaves its row out, where
// one such value had the warehouse refuse the whole statement. Held against
// DuckDB by day and by week.
TEST_F(MetricCompiler, AdsDateFieldReadsTheDatesItsColumnHolds) {
  // The four rows are set so that the date columns disagree. The row dated 2025-04-03 is outside
  // March by `v_date` but inside by `seen`, and the one seen at 00:30 UTC on 4 March carries a
  // `v_date` of the 2nd.
  ASSERT_TRUE(conn_->query(R"sql(
CREATE OR REPLACE TABLE models.ads (v_date DATE, booked VARCHAR, seen TIMESTAMPTZ, v_clicks BIGINT,
                                    v_campaign_name VARCHAR, v_spend DOUBLE);
INSERT INTO models.ads VALUES
  ('2025-03-01', '2025-03-10', '2025-03-03 23:30:00+00', 10, 'Spring', 1.5),
  ('2025-03-02', 'later', '2025-03-04 00:30:00+00', 30, 'Spring', 2.5),
  ('2025-03-03', '2025-03-11 08:00:00', NULL, 5, 'Other', 4),
  ('2025-04-03', NULL, '2025-03-20 12:00:00+00', 7, 'Other', 8);
)sql"));
  describe_catalog();
  // `day` decides whether a row is in the range and `bucket` where it is counted, and the two must
  // stay separate: the week of a day inside the range may begin before it. By week, the rows
  // booked on 10 and 11 March fall together on 2025-03-10, 10 + 5 = 15 clicks.
  struct Case {
    const char* field;
    MetricTimeGrain grain;
    const char* day;     // the hand-written date of a row
    const char* bucket;  // and its bucket
  } cases[] = {
      {"booked", MetricTimeGrain::Day, "TRY_CAST(booked AS DATE)", "TRY_CAST(booked AS DATE)"},
      {"booked", MetricTimeGrain::Week, "TRY_CAST(booked AS DATE)",
       "CAST(date_trunc('week', TRY_CAST(booked AS DATE)) AS DATE)"},
      {"seen", MetricTimeGrain::Day, "CAST(timezone('UTC', seen) AS DATE)", "CAST(timezone('UTC', seen) AS DATE)"},
      {"Campaign", MetricTimeGrain::Day, "TRY_CAST(v_campaign_name AS DATE)", "TRY_CAST(v_campaign_name AS DATE)"},
      {"v_clicks", MetricTimeGrain::Day, "CAST(NULL AS DATE)", "CAST(NULL AS DATE)"},
      {"v_date", MetricTimeGrain::Month, "v_date", "CAST(date_trunc('month', v_date) AS DATE)"},
  };
  for (const auto& c : cases) {
    auto r = compile(doc(fmt::format(R"([{{"kind":"entity","id":"m1","dataType":"ads","entityId":"a",)"
                                     R"("aggregation":"sum","property":"clicks","dateField":"{}"}}])",
                                     c.field)),
                     "2025-03-01", "2025-03-31", c.grain);
    ASSERT_TRUE(r) << c.field << ": " << r.error().message;
    const auto [expected, sum] = hand_series(
        fmt::format("SELECT CAST({} AS VARCHAR), CAST(SUM(v_clicks) AS DOUBLE) FROM models.ads WHERE {} BETWEEN DATE "
                    "'2025-03-01' AND DATE '2025-03-31' GROUP BY 1 ORDER BY 1",
                    c.bucket, c.day));
    EXPECT_EQ(rows(r->series_sql), expected) << c.field << "\n" << r->series_sql;
    // For a column that holds no dates at all, such as the campaign name or the clicks, the series
    // is empty and the total must be 0, with no error from the warehouse.
    EXPECT_EQ(total(*r), sum) << c.field << "\n" << r->total_sql;
  }
}

// Users measures have two forms. With `dateField` "none" the answer is the state of the customers
// table, and with a column or property it is a series over the dates found there.
TEST_F(MetricCompiler, UsersSnapshotAndSeries) {
  auto snapshot = compile(doc(R"([{"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"count",)"
                              R"("dateField":"none","overTime":{"statistic":"nope","period":"day"}}])"),
                          "2025-03-01", "2025-03-31", MetricTimeGrain::Week);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->series_kind, spec::SeriesKind::Cumulative);
  // One point on the last day counts all three customers, even u4, who was created in January
  // before the range. The weekly grain does not move the point, and the `overTime` part, whose
  // statistic would be refused on an event measure, has no effect on a snapshot.
  EXPECT_EQ(rows(snapshot->series_sql), (std::vector<Point>{{"2025-03-31", 3}}));
  auto by_column = compile(doc(R"([{"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"count",)"
                               R"("dateField":"created_at"}])"),
                           "2025-03-01", "2025-03-31");
  // Counts customers by the day they were created. u4 drops out because its date lies before
  // March.
  EXPECT_EQ(rows(by_column->series_sql), (std::vector<Point>{{"2025-03-01", 1}, {"2025-03-03", 1}}));
  auto by_property =
      compile(doc(R"([{"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"sum",)"
                  R"("property":"ltv","dateField":"joined","filters":[{"id":"f","field":{"kind":"property",)"
                  R"("property":"plan"},"operator":"eq","value":"free"}]}])"),
              "2025-01-01", "2025-03-31");
  // Both `ltv` and `joined` are read from the properties. The range starts in January so that u1's
  // joining date is in it as well; it is the filter on the plan that leaves only u2 with 3.
  EXPECT_EQ(total(*by_property), 3);
}

// A Users series over a column of the customers reads the instants it
// holds, whatever the column's type; a value that is no date leaves its
// customer out, as a property's does, where the warehouse refused the whole
// statement over it. Held against DuckDB by local day in New York and with
// no zone, across the spring clock change.
TEST_F(MetricCompiler, UsersSeriesOverAColumnReadsTheDatesItHolds) {
  // The instants lie around New York's change on 10 March 2024. `joined` for u3 is 04:30 UTC that
  // day, which is 23:30 on the 9th local time, and `seen` for u2 and u3 is 01:30 and 03:30 local,
  // one on each side of the skipped hour.
  ASSERT_TRUE(conn_->query(R"sql(
CREATE OR REPLACE TABLE models.customers (vuid VARCHAR, joined VARCHAR, seen TIMESTAMPTZ, visits BIGINT,
                                          properties VARCHAR);
INSERT INTO models.customers VALUES
  ('u1', '2024-03-09 12:00:00', '2024-03-10 03:30:00+00', 3, '{}'),
  ('u2', 'soon', '2024-03-10 06:30:00+00', 1, '{}'),
  ('u3', '2024-03-10 04:30:00', '2024-03-10 07:30:00+00', 2, '{}'),
  ('u4', NULL, NULL, NULL, '{}');
)sql"));
  describe_catalog();
  // A timestamp written without an offset is taken as UTC before it is moved to the report's zone,
  // which is what the doubled `timezone` calls spell out. An empty zone counts as UTC, and a
  // number column such as `visits` yields no dates.
  struct Case {
    const char* field;
    const char* zone;
    const char* day;  // the hand-written local day of the column's value
  } cases[] = {
      {"joined", "UTC", "CAST(TRY_CAST(joined AS TIMESTAMP) AS DATE)"},
      {"joined", "America/New_York",
       "CAST(timezone('America/New_York', timezone('UTC', TRY_CAST(joined AS TIMESTAMP))) AS DATE)"},
      {"seen", "America/New_York", "CAST(timezone('America/New_York', seen) AS DATE)"},
      {"seen", "", "CAST(timezone('UTC', seen) AS DATE)"},
      {"vuid", "UTC", "TRY_CAST(vuid AS DATE)"},
      {"visits", "America/New_York", "CAST(NULL AS DATE)"},
  };
  for (const auto& c : cases) {
    auto r = compile(doc(fmt::format(R"([{{"kind":"entity","id":"m1","dataType":"users","entityId":"u",)"
                                     R"("aggregation":"count","dateField":"{}"}}])",
                                     c.field)),
                     "2024-03-08", "2024-03-12", MetricTimeGrain::Day, c.zone);
    ASSERT_TRUE(r) << c.field << ": " << r.error().message;
    const auto [expected, sum] = hand_series(
        fmt::format("SELECT CAST(d AS VARCHAR), CAST(count(DISTINCT vuid) AS DOUBLE) FROM (SELECT vuid, {} AS d FROM "
                    "models.customers) WHERE d BETWEEN DATE '2024-03-08' AND DATE '2024-03-12' GROUP BY 1 ORDER BY 1",
                    c.day));
    EXPECT_EQ(rows(r->series_sql), expected) << c.field << " " << c.zone << "\n" << r->series_sql;
    EXPECT_EQ(total(*r), sum) << c.field << " " << c.zone;
  }
}

// A Users series over times written as texts with UTC offsets, in a text
// column or in the properties, counts each customer on the local day of the
// instant the text names, where the offset was dropped and the wall clock
// read as UTC put a New York morning on the day before. Held against DuckDB
// reading the texts as TIMESTAMPTZ, across the spring clock change, with
// plain texts, a Z, a date alone and values that are no time among them.
TEST_F(MetricCompiler, UsersSeriesReadsTimesWithOffsetsAsTheirInstants) {
  // The offsets are chosen so that the written date can differ from the day counted. u7 joined at
  // 22:30 on 11 March at seven hours behind UTC, which is 05:30 UTC on the 12th and so the 12th in
  // both zones tested.
  ASSERT_TRUE(conn_->query(R"sql(
CREATE OR REPLACE TABLE models.customers (vuid VARCHAR, joined VARCHAR, properties VARCHAR);
INSERT INTO models.customers VALUES
  ('u1', '2024-03-10 01:30:00-05:00', '{"seen": "2024-03-10T01:30:00-05:00"}'),
  ('u2', '2024-03-10T03:30:00-04:00', '{"seen": "2024-03-11 00:30:00+01:00"}'),
  ('u3', '2024-03-09T23:30:00-05:00', '{"seen": "2024-03-09T04:30:00Z"}'),
  ('u4', '2024-03-11 02:00:00', '{"seen": "2024-03-11 02:00:00"}'),
  ('u5', '2024-03-12', '{"seen": "2024-03-12"}'),
  ('u6', 'soon', '{"seen": "later"}'),
  ('u7', '2024-03-11T22:30:00-07:00', '{"seen": "2024-03-08T20:30:00-05:00"}');
-- A property named * holds the same times: that one key is read, not every member.
UPDATE models.customers SET properties = json_merge_patch(properties, json_object('*', properties->>'$.seen'));
)sql"));
  describe_catalog();
  // Two zones are needed because some texts fall on one day in New York and on another in UTC: u7
  // was last seen at 01:30 UTC on 9 March, still the evening of the 8th in New York.
  for (const char* zone : {"America/New_York", "UTC"}) {
    for (const auto& [field, text] :
         {std::pair{"joined", "joined"}, std::pair{"seen", "json_extract_string(properties, '$.seen')"},
          std::pair{"*", "json_extract_string(properties, '$.seen')"}}) {
      auto r = compile(doc(fmt::format(R"([{{"kind":"entity","id":"m1","dataType":"users","entityId":"u",)"
                                       R"("aggregation":"count","dateField":"{}"}}])",
                                       field)),
                       "2024-03-08", "2024-03-12", MetricTimeGrain::Day, zone);
      ASSERT_TRUE(r) << field << ": " << r.error().message;
      // The cast to TIMESTAMPTZ applies an offset where the text has one and the connection's zone
      // where it has none. The hand-written query therefore reads plain texts as UTC only because
      // `SetUp` set that zone, and TRY_CAST turns texts that are no time into NULL, which BETWEEN
      // then leaves out.
      const auto [expected, sum] = hand_series(fmt::format(
          "SELECT CAST(d AS VARCHAR), CAST(count(DISTINCT vuid) AS DOUBLE) FROM (SELECT vuid, CAST(timezone({}, "
          "TRY_CAST({} AS TIMESTAMPTZ)) AS DATE) AS d FROM models.customers) WHERE d BETWEEN DATE '2024-03-08' AND "
          "DATE '2024-03-12' GROUP BY 1 ORDER BY 1",
          sqltext::literal(zone), text));
      EXPECT_EQ(rows(r->series_sql), expected) << field << " " << zone << "\n" << r->series_sql;
      EXPECT_EQ(total(*r), sum) << field << " " << zone;
    }
  }
}

TEST_F(MetricCompiler, OverTimeReadsTheDaySeries) {
  // Weekly average over three whole weeks where only one week has rows.
  auto weeks = compile(doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"signup","aggregation":"count",)"
                           R"("overTime":{"statistic":"avg","period":"week"}}])"),
                       "2025-02-24", "2025-03-16");
  ASSERT_TRUE(weeks) << weeks.error().message;
  // All three signups fall on 1 and 2 March, in the week of 24 February. The two weeks without any
  // still count as zeros, so the mean is 3 / 3 = 1; averaging only the weeks that have rows would
  // give 3.
  EXPECT_EQ(total(*weeks), 1);
  // A daily maximum under a monthly grain is still the busiest day.
  auto max_day = compile(doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"signup","aggregation":"count",)"
                             R"("overTime":{"statistic":"max","period":"day"}}])"),
                         "2025-03-01", "2025-03-31", MetricTimeGrain::Month);
  ASSERT_TRUE(max_day);
  // The busiest day had two signups. Taking the maximum over the report's own monthly periods
  // would give 3, the whole month's count.
  EXPECT_EQ(total(*max_day), 2);
}

// Each period of an over-time statistic is the measure over the period's
// rows, in every shape the days were added up in: the mean of the customers
// who came in the month (7 and 3: 5, not 10), the people with two purchases
// in the month (u1 in March, who had none on any one day), and the sources
// of the month's purchases (google once, though it came on two days).
TEST_F(MetricCompiler, EachPeriodOfAnOverTimeStatisticIsItsOwnMeasure) {
  // These measures cannot be built by adding up days: means, distinct counts and counts of people
  // who qualify have to be worked from the period's rows. `hand` does so in plain SQL, grouping by
  // month first and taking the maximum afterwards.
  struct Case {
    std::string measure;
    const char* hand;
    double total;
  } cases[] = {
      {R"({"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"avg","property":"ltv",)"
       R"("dateField":"created_at","overTime":{"statistic":"max","period":"month"}})",
       "SELECT max(v) FROM (SELECT date_trunc('month', created_at), "
       "avg(CAST(json_extract_string(properties, '$.ltv') AS DOUBLE)) AS v FROM models.customers "
       "WHERE CAST(created_at AS DATE) BETWEEN DATE '2025-01-01' AND DATE '2025-03-31' GROUP BY 1)",
       5},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"count",)"
       R"("memberQualification":{"kind":"event_count","minimum":2},"overTime":{"statistic":"max","period":"month"}})",
       "SELECT max(v) FROM (SELECT m, count(*) AS v FROM (SELECT date_trunc('month', event_time) AS m, vuid "
       "FROM models.events WHERE event_name = 'purchase' AND CAST(event_time AS DATE) BETWEEN DATE '2025-01-01' "
       "AND DATE '2025-03-31' GROUP BY 1, 2 HAVING count(*) >= 2) GROUP BY 1)",
       1},
      {R"({"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"distinct",)"
       R"("property":"utm_source","overTime":{"statistic":"max","period":"month"}})",
       "SELECT max(v) FROM (SELECT date_trunc('month', event_time), count(DISTINCT utm_source) AS v "
       "FROM models.events WHERE event_name = 'purchase' AND CAST(event_time AS DATE) BETWEEN DATE '2025-01-01' "
       "AND DATE '2025-03-31' GROUP BY 1)",
       2},
  };
  for (const auto& c : cases) {
    auto hand = conn_->query(fmt::format("SELECT CAST(({}) AS DOUBLE)", c.hand));
    ASSERT_TRUE(hand) << hand.error().chain();
    // Holds the hand-written query to the expected number before it is used to judge anything, so
    // a mistake in the query is not mistaken for one in the compiler.
    EXPECT_EQ(*hand->float64(0, 0), c.total) << c.hand;
    // The period of the statistic is given in the measure, so the total has to be the same
    // whichever grain the report is drawn in.
    for (auto grain : {MetricTimeGrain::Day, MetricTimeGrain::Month}) {
      auto r = compile(doc("[" + c.measure + "]"), "2025-01-01", "2025-03-31", grain);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(total(*r), c.total) << c.measure << "\n" << r->total_sql;
    }
  }
}

TEST_F(MetricCompiler, ReferencesCyclesAndBounds) {
  save("Y", "Why", doc(R"([{"kind":"metric","id":"r","metricId":"X"}])", "r"));
  save("X", "Ex", doc(R"([{"kind":"metric","id":"r","metricId":"Y"}])", "r"));
  // X refers to Y and Y back to X. The test passes X's id in `visiting` because it compiles X's
  // definition directly and the compiler has no other way to know whose it is; the way back is
  // then caught at X, which the message names.
  auto cycle = compile(*saved_.at("X").definition, "2025-03-01", "2025-03-31", MetricTimeGrain::Day, "UTC", {"X"});
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().kind, MetricCompileError::Kind::Failed);
  EXPECT_EQ(cycle.error().message, "Metric contains a circular reference to \"X\".");

  // A chain where every level names the one below twice stays linear in size.
  save("L0", "Level 0", doc("[" + kPurchaseSum + "]"));
  // Each level averages two references to the level below, so the answer stays 180 at any height.
  // Writing each reference out in full would put the lowest measure into the statement 2^12 = 4096
  // times, which the size check after the loop would catch.
  for (int i = 1; i <= 12; ++i) {
    save(fmt::format("L{}", i), fmt::format("Level {}", i),
         doc(fmt::format(
                 R"([{{"kind":"metric","id":"a","metricId":"L{0}"}},{{"kind":"metric","id":"b","metricId":"L{0}"}},)"
                 R"({{"kind":"formula","id":"f","expression":"(A + B) / 2"}}])",
                 i - 1),
             "f"));
  }
  auto deep = compile(*saved_.at("L12").definition, "2025-03-01", "2025-03-31");
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(total(*deep), 180);
  EXPECT_LT(deep->series_sql.size(), 64U * 1024U);

  save("Z0", "Z", doc(R"([{"kind":"metric","id":"r","metricId":"Z1"}])", "r"));
  // Builds a chain of 22 metrics, Z0 to Z21, with no cycle in it and a real measure at the end, so
  // depth is the only reason to refuse it. With Z0 as the first level, Z15 is the sixteenth, and
  // Z16 is the one turned away.
  for (int i = 1; i <= 20; ++i)
    save(fmt::format("Z{}", i), "Z",
         doc(fmt::format(R"([{{"kind":"metric","id":"r","metricId":"Z{}"}}])", i + 1), "r"));
  save("Z21", "Z", doc("[" + kPurchaseSum + "]"));
  auto bound = compile(*saved_.at("Z0").definition, "2025-03-01", "2025-03-31", MetricTimeGrain::Day, "UTC", {"Z0"});
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind, MetricCompileError::Kind::Failed);
  EXPECT_EQ(bound.error().message, "Metric references nest deeper than 16 levels; \"Z16\" is not compiled.");

  save("sum", "Summed", doc("[" + kPurchaseSum + "]"));
  auto summed = compile(doc(R"([{"kind":"metric","id":"r","metricId":"sum","aggregation":"max"}])", "r"), "2025-03-01",
                        "2025-03-31");
  // An aggregation on a reference works over the daily values of the saved metric, not over its
  // events: the largest of 100, 50 and 30.
  EXPECT_EQ(total(*summed), 100);
  auto kept = compile(doc(R"([{"kind":"metric","id":"r","metricId":"sum","aggregation":"MAX"}])", "r"), "2025-03-01",
                      "2025-03-31");
  // Here the name is matched with its case. "MAX" is not taken as an aggregation, so the reference
  // keeps the saved metric's own total of 180, unlike an event measure, where "COUNT" works as
  // "count" does.
  EXPECT_EQ(total(*kept), 180);
}

// The two kinds say different things to the caller. `Failed` means the definition or the range is
// wrong as written, such as an unknown operator or a date not in the calendar; `NotExecutable`
// means it may be sound but needs something the workspace does not have or does not run yet.
TEST_F(MetricCompiler, RefusalsAndTheirKinds) {
  using K = MetricCompileError::Kind;
  // Two saved metrics that can be found but not compiled, one with no definition and one of an
  // unsupported report type. Refusals inside a referenced metric come out unchanged, as if that
  // metric had been compiled directly.
  save("nodef", "No Definition", std::nullopt);
  save("funnel", "F", R"({"version":2,"reportType":"funnel","metricOutput":{"kind":"funnel","value":"x"}})");
  const std::string event = kPurchaseSum;
  // Some cases fix the order of the checks. A definition with an audience measure is refused even
  // though its output is the purchase sum, which does not use it. A reference with a calendar
  // average is refused for that, before the missing definition of the metric it names is noticed.
  struct Case {
    std::string definition;
    const char* from;
    K kind;
    std::string message;
  } cases[] = {
      {doc("[" + event + "]"), "2024-02-30", K::Failed, "Invalid calendar date \"2024-02-30\" (expected YYYY-MM-DD)."},
      {R"({"version":2,"reportType":"funnel","metricOutput":{"kind":"measure","measureId":"x"},"measures":[{"kind":"formula","id":"x","expression":"1"}]})",
       "2025-03-01", K::NotExecutable,
       "Report type \"funnel\" metrics are preserved unchanged but not yet executable locally."},
      {R"({"version":2,"reportType":"segmentation","measures":[)" + event +
           R"(],"metricOutput":{"kind":"cohort","age":1}})",
       "2025-03-01", K::NotExecutable, "Only measure-output saved metrics are executable locally today."},
      {doc("[" + event + R"(,{"kind":"audience","id":"q","audienceId":"a","aggregation":"count"}])"), "2025-03-01",
       K::NotExecutable,
       "Needs Audiences \u2014 Audiences are not set up in this workspace yet. Definition is preserved unchanged."},
      {doc(R"([{"kind":"entity","id":"m1","dataType":"groups","entityId":"g","aggregation":"count"}])"), "2025-03-01",
       K::NotExecutable,
       "Needs Groups \u2014 Groups are not set up in this workspace yet. Definition is preserved unchanged."},
      {doc(R"([{"kind":"entity","id":"m1","dataType":"search_console","entityId":"g","aggregation":"count"}])"),
       "2025-03-01", K::NotExecutable,
       "Needs Search Console data \u2014 not connected in this workspace yet. Definition is preserved unchanged."},
      {doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"x","aggregation":"running_total"}])"),
       "2025-03-01", K::Failed, "Unsupported event aggregation \"running_total\"."},
      {doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"x","aggregation":"count","filters":[{"id":"f","field":{"kind":"audience","audienceId":"a"},"operator":"eq"}]}])"),
       "2025-03-01", K::NotExecutable, "Needs Audiences \u2014 audience filters are not set up in this workspace yet."},
      {doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"x","aggregation":"count","filters":[{"id":"f","field":{"kind":"property","property":"a"},"operator":"starts_with"}]}])"),
       "2025-03-01", K::Failed, "Unsupported filter operator \"starts_with\"."},
      {doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"x","aggregation":"count","overTime":{"statistic":"median","period":"year"}}])"),
       "2025-03-01", K::Failed, "Unsupported overTime statistic \"median\"."},
      {doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"x","aggregation":"count","overTime":{"statistic":"avg","period":"year"}}])"),
       "2025-03-01", K::Failed, "Unsupported overTime period \"year\"."},
      {doc(R"([{"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum","property":"nope"}])"),
       "2025-03-01", K::Failed, "Ad property \"nope\" was not found on models.ads."},
      {doc(R"([{"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"mode","property":"clicks"}])"),
       "2025-03-01", K::Failed, "Unsupported Ads aggregation \"mode\"."},
      {doc(R"([{"kind":"entity","id":"m1","dataType":"ads","entityId":"a","aggregation":"sum","filters":[{"id":"f","field":{"kind":"property","property":"zz"},"operator":"eq","value":1}]}])"),
       "2025-03-01", K::Failed, "Column \"zz\" was not found on models.ads."},
      {doc(R"([{"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"sum"}])"), "2025-03-01",
       K::Failed, "Users sum requires a property."},
      {doc(R"([{"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"mode"}])"), "2025-03-01",
       K::Failed, "Unsupported Users aggregation \"mode\"."},
      {doc(R"([{"kind":"metric","id":"m1","metricId":"ghost"}])"), "2025-03-01", K::NotExecutable,
       "Referenced metric \"ghost\" was not found in this workspace."},
      {doc(R"([{"kind":"metric","id":"m1","metricId":"nodef"}])"), "2025-03-01", K::NotExecutable,
       "Referenced metric \"No Definition\" has no definition."},
      {doc(R"([{"kind":"metric","id":"m1","metricId":"funnel"}])"), "2025-03-01", K::NotExecutable,
       "Report type \"funnel\" metrics are preserved unchanged but not yet executable locally."},
      {doc(R"([{"kind":"metric","id":"m1","metricId":"nodef","calendarAverage":{}}])"), "2025-03-01", K::NotExecutable,
       "Needs Groups \u2014 calendar-average metrics depend on a Group eligibility property not set up in this "
       "workspace yet. Definition is preserved unchanged."},
  };
  for (const auto& c : cases) {
    auto r = compile(c.definition, c.from, "2025-03-31");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Missing tables.
  catalog_.tables.erase("models.customers");
  auto customers = compile(
      doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"x","aggregation":"count",)"
          R"("filters":[{"id":"f","field":{"kind":"property","property":"user.plan"},"operator":"eq","value":"a"}]}])"),
      "2025-03-01", "2025-03-31");
  EXPECT_EQ(customers.error().message,
            "This metric filters by Customer properties, but Customers have not been materialized yet.");
  auto users = compile(doc(R"([{"kind":"entity","id":"m1","dataType":"users","entityId":"u","aggregation":"count"}])"),
                       "2025-03-01", "2025-03-31");
  EXPECT_EQ(users.error().kind, K::NotExecutable);
  // With nothing in the catalog, even the plain purchase sum is refused, with a message that tells
  // the reader what to set up first.
  catalog_.tables.clear();
  auto events = compile(doc("[" + event + "]"), "2025-03-01", "2025-03-31");
  EXPECT_EQ(events.error().message, "No Events table is available yet. Sync or map an Events source first.");
  EXPECT_EQ(events.error().kind, K::NotExecutable);
}

TEST_F(MetricCompiler, MeasureTables) {
  // The later of two measures with one id wins; the output resolves to it.
  auto twice = compile(doc("[" + kPurchaseSum +
                           R"(,{"kind":"event","id":"m1","entityId":"e","eventName":"signup",)"
                           R"("aggregation":"count"}])"),
                       "2025-03-01", "2025-03-31");
  ASSERT_TRUE(twice);
  EXPECT_EQ(total(*twice), 3);
  // Canonical events stand in when there is no models.events.
  ASSERT_TRUE(
      conn_->query("CREATE SCHEMA tarvo; CREATE TABLE tarvo.canonical_events AS SELECT * FROM models.events "
                   "WHERE event_name = 'signup'; DROP TABLE models.events;"));
  // Needed here for both halves of the change: the catalog must lose models.events and gain the
  // canonical table before the compiler will choose the second.
  describe_catalog();
  auto canonical =
      compile(doc(R"([{"kind":"event","id":"m1","entityId":"e","eventName":"$all","aggregation":"count"}])"),
              "2025-03-01", "2025-03-31");
  ASSERT_TRUE(canonical);
  // Checks the table's name in the SQL as well as the count. The count of 3 says that only the
  // copied signups were read; the name says where they were read from.
  EXPECT_NE(canonical->series_sql.find("\"tarvo\".\"canonical_events\""), std::string::npos);
  EXPECT_EQ(total(*canonical), 3);
}

}  // namespace
}  // namespace tarvo_engine::metrics
