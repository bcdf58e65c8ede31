// Tests of the canonical events table: windows, scopes, writes and their
// tie-break, failures, the fingerprint and the events view.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/events/keep.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "support/stand_in.hpp"
#include "support/warehouse.hpp"

namespace tarvo_model::events {
namespace {

using model_test::cell;
using model_test::run;

std::vector<MonthCount> months(std::initializer_list<std::uint64_t> counts, bool undated = false) {
  std::vector<MonthCount> out;
  int m = 1;
  for (auto n : counts) {
    out.push_back({fmt::format("2025-{:02}-01 00:00:00", m), fmt::format("2025-{:02}-01 00:00:00", m + 1), n});
    ++m;
  }
  if (undated) out.push_back({std::nullopt, std::nullopt, 7});
  return out;
}

TEST(MonthWindows, CutWholeMonthsAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<MonthCount> months;
    std::vector<std::uint64_t> want;  // rows per window
  };
  const std::vector<Case> cases = {
      {"two months fit, the third does not", months({300000, 150000, 100000}), {450000, 100000}},
      {"a month above the limit stands alone", months({600000}), {600000}},
      {"a large month between small ones", months({10, 600000, 10}), {10, 600000, 10}},
      {"exactly the limit is one window", months({250000, 250000}), {500000}},
      {"one row above it is two", months({250000, 250001}), {250000, 250001}},
      {"rows without time come last, alone", months({100, 200}, true), {300, 7}},
      {"only rows without time", months({}, true), {7}},
      {"no rows", months({}), {}},
  };
  for (const auto& c : cases) {
    auto windows = month_windows(c.months);
    std::vector<std::uint64_t> rows;
    for (const auto& w : windows) rows.push_back(w.rows);
    EXPECT_EQ(rows, c.want) << c.name;
  }
  auto two = month_windows(months({300000, 150000, 100000}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].start, "2025-01-01 00:00:00");
  EXPECT_EQ(two[0].end, "2025-03-01 00:00:00");  // the window ends where its last month does
  EXPECT_EQ(two[1].start, "2025-03-01 00:00:00");
  auto undated = month_windows(months({1}, true));
  EXPECT_FALSE(undated.back().start);
  EXPECT_FALSE(undated.back().end);
}

// Days of January to March 2025 with the given rows (in day order), then
// the rows without time; and their months.
struct Days {
  std::vector<MonthCount> days;
  std::vector<MonthCount> months;
};
Days days_of(const std::vector<std::uint64_t>& counts, std::uint64_t undated = 0) {
  Days out;
  const int lengths[] = {31, 28, 31};
  std::size_t at = 0;
  for (int m = 0; m < 3 && at < counts.size(); ++m) {
    MonthCount month{fmt::format("2025-{:02}-01 00:00:00", m + 1), fmt::format("2025-{:02}-01 00:00:00", m + 2), 0};
    for (int d = 1; d <= lengths[m] && at < counts.size(); ++d, ++at) {
      auto next = d == lengths[m] ? *month.end : fmt::format("2025-{:02}-{:02} 00:00:00", m + 1, d + 1);
      out.days.push_back({fmt::format("2025-{:02}-{:02} 00:00:00", m + 1, d), next, counts[at]});
      month.rows += counts[at];
    }
    out.months.push_back(month);
  }
  if (undated) {
    out.days.push_back({std::nullopt, std::nullopt, undated});
    out.months.push_back({std::nullopt, std::nullopt, undated});
  }
  return out;
}

TEST(BuildWindows, CutLargeMonthsIntoEqualSharesOfWholeDays) {
  struct Case {
    const char* name;
    Days days;
    std::vector<std::uint64_t> want;  // rows per window
  };
  std::vector<std::uint64_t> even(59, 20000);  // January and February: 620,000 and 560,000
  std::vector<std::uint64_t> growing;          // January to March, each day 1,000 more: 496,000 to 2,325,000
  for (int d = 0; d < 90; ++d) growing.push_back(1000 * (d + 1));
  const std::vector<Case> cases = {
      {"months within the limit stay whole", days_of(std::vector<std::uint64_t>(59, 8000)), {472000}},
      {"two large months become halves, a tie to the first", days_of(even), {600000, 580000}},
      {"rows without time stay last and alone", days_of(even, 9), {600000, 580000, 9}},
      {"unequal months, shares to the nearest day", days_of(growing), {1378000, 1323000, 1394000}},
      {"one large month stays one window", days_of({1, 2, 900000, 3, 4}), {900010}},
      {"many rows without time leave the months whole",
       days_of(std::vector<std::uint64_t>(40, 10000), 600000),
       {400000, 600000}},
      {"only rows without time", days_of({}, 600000), {600000}},
  };
  for (const auto& c : cases) {
    auto windows = build_windows(c.days.months, c.days.days);
    std::vector<std::uint64_t> rows;
    for (const auto& w : windows) rows.push_back(w.rows);
    EXPECT_EQ(rows, c.want) << c.name;
    std::uint64_t total = 0;
    for (const auto& d : c.days.days) total += d.rows;
    std::uint64_t in_windows = 0;
    for (auto n : rows) in_windows += n;
    EXPECT_EQ(in_windows, total) << c.name;  // every row in one window
  }
  // The windows meet at whole days, from the first day to the end of the last.
  auto halves = build_windows(days_of(even).months, days_of(even).days);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0].start, "2025-01-01 00:00:00");
  EXPECT_EQ(halves[0].end, "2025-01-31 00:00:00");
  EXPECT_EQ(halves[1].start, "2025-01-31 00:00:00");
  EXPECT_EQ(halves[1].end, "2025-03-01 00:00:00");
}

class KeepTest : public ::testing::Test {
 protected:
  KeepTest() : file_(::testing::UnitTest::GetInstance()->current_test_info()->name()), conn_(file_.conn()) {
    with_ = [this](const std::function<void(duck::Connection&)>& body) {
      std::lock_guard lock(mutex_);
      ++holds_;
      body(conn_);
    };
    run(conn_,
        "CREATE TABLE src_a (insert_id VARCHAR, event_name VARCHAR, \"timestamp\" TIMESTAMP, user_id VARCHAR, "
        "properties VARCHAR, ingested_at TIMESTAMP);"
        "CREATE TABLE src_b AS SELECT * FROM src_a;"
        "CREATE TABLE mp_raw (insert_id VARCHAR, event VARCHAR, \"time\" TIMESTAMP, distinct_id VARCHAR, "
        "properties VARCHAR, extracted_at TIMESTAMP);");
  }

  static EventSource mapped(std::string id, std::string table) {
    EventSource s;
    s.kind = "source";
    s.source_id = id;
    s.source_name = "Shop " + id;
    s.model_id = "model_" + id;
    s.label = table;
    s.view = sqltext::qualified("main", table);
    s.fields = {
        {"event_name", "event_name"}, {"timestamp", "timestamp"}, {"user_id", "user_id"}, {"properties", "properties"}};
    s.part = "SELECT * FROM main." + table;
    return s;
  }
  static EventSource mixpanel() {
    EventSource s;
    s.kind = "source";
    s.source_id = "mp";
    s.source_name = "Mixpanel";
    s.label = "export";
    s.view = "main.mp_raw";
    s.fields = {{"event_name", "event"}, {"timestamp", "time"}, {"user_id", "distinct_id"}, {"insert_id", "insert_id"}};
    s.mixpanel = true;
    return s;
  }

  KeepReport keep_ok(const std::vector<EventSource>& sources, const KeepScope& scope = KeepScope::all()) {
    auto report = keep(with_, sources, scope, services_);
    EXPECT_TRUE(report) << report.error().chain();
    return report ? *report : KeepReport{};
  }
  std::string text(const std::string& sql) { return cell(conn_, sql).value_or("<null>"); }
  std::string modes(const KeepReport& r) {
    std::string out;
    for (const auto& k : r.kept) out += (out.empty() ? "" : ",") + k.model_id + ":" + k.mode;
    return out;
  }

  model_test::FileWarehouse file_;
  duck::Connection& conn_;
  std::mutex mutex_;
  int holds_ = 0;
  WithWarehouse with_;
  model_test::StandIn services_;
};

TEST_F(KeepTest, ScopesChooseWhatIsWritten) {
  run(conn_,
      "INSERT INTO src_a VALUES ('a1', 'order', TIMESTAMP '2025-01-05', 'u1', '{}', TIMESTAMP '2025-01-06');"
      "INSERT INTO src_b VALUES ('b1', 'order', TIMESTAMP '2025-01-05', 'u2', '{}', TIMESTAMP '2025-01-06');"
      "INSERT INTO mp_raw VALUES ('m1', 'view', TIMESTAMP '2025-01-05', 'u3', '{}', TIMESTAMP '2025-01-06');");
  std::vector<EventSource> sources = {mapped("a", "src_a"), mapped("b", "src_b"), mixpanel()};
  EXPECT_EQ(modes(keep_ok(sources)), "model_a:build,model_b:build,mixpanel:mp:build");  // no recipe stored yet

  struct Case {
    const char* name;
    KeepScope scope;
    std::string want;
    std::uint64_t untouched;
  };
  const std::vector<Case> cases = {
      {"all", KeepScope::all(), "model_a:build,model_b:build,mixpanel:mp:incremental", 0},
      {"one source", KeepScope::source("a"), "model_a:build", 0},
      {"the export's source", KeepScope::source("mp"), "mixpanel:mp:incremental", 0},
      {"a sync that wrote the model", KeepScope::sync("b", {"model_b"}), "model_b:build", 0},
      {"a sync that wrote other models", KeepScope::sync("b", {"model_x"}), "", 1},
      {"a sync of another source", KeepScope::sync("zz", {"model_x"}), "", 0},
      {"a sync of another source that wrote what the model reads", KeepScope::sync("zz", {"model_a"}), "model_a:build",
       0},
  };
  for (const auto& c : cases) {
    slog::Capture capture(slog::Level::Info);
    auto report = keep_ok(sources, c.scope);
    EXPECT_EQ(modes(report), c.want) << c.name;
    EXPECT_EQ(report.untouched, c.untouched) << c.name;
    EXPECT_EQ(capture.count("canonical events left as they were: the sync wrote nothing they read"),
              c.untouched > 0 ? 1u : 0u)
        << c.name;
    EXPECT_TRUE(report.failed.empty()) << c.name;
  }
  // A changed recipe builds the producer whatever the scope.
  sources[1].view = "main.src_b_v2";
  EXPECT_EQ(modes(keep_ok(sources, KeepScope::source("a"))), "model_a:build,model_b:build");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events"), "3");
}

TEST_F(KeepTest, AProducerBehindItsSourcesDataIsBuiltWhateverTheScope) {
  run(conn_,
      "INSERT INTO src_a VALUES ('a1', 'order', TIMESTAMP '2025-01-05', 'u1', '{}', TIMESTAMP '2025-01-06');"
      "INSERT INTO src_b VALUES ('b1', 'order', TIMESTAMP '2025-01-05', 'u2', '{}', TIMESTAMP '2025-01-06');");
  std::vector<EventSource> sources = {mapped("a", "src_a"), mapped("b", "src_b")};
  sources[0].data_version = "a-1";
  sources[1].data_version = "b-1";
  const auto nothing = KeepScope::source("");
  EXPECT_EQ(modes(keep_ok(sources)), "model_a:build,model_b:build");
  EXPECT_EQ(modes(keep_ok(sources, nothing)), "");

  // Written by a sync whose own keep never ran.
  run(conn_, "INSERT INTO src_a VALUES ('a2', 'order', TIMESTAMP '2025-01-07', 'u1', '{}', TIMESTAMP '2025-01-08');");
  sources[0].data_version = "a-2";
  EXPECT_EQ(modes(keep_ok(sources, nothing)), "model_a:build");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events WHERE model_id = 'model_a'"), "2");
  EXPECT_EQ(modes(keep_ok(sources, nothing)), "");

  // A sync that wrote nothing the producer reads moves its version on.
  sources[1].data_version = "b-2";
  auto untouched = keep_ok(sources, KeepScope::sync("b", {"model_x"}));
  EXPECT_EQ(modes(untouched), "");
  EXPECT_EQ(untouched.untouched, 1u);
  EXPECT_EQ(modes(keep_ok(sources, nothing)), "");
  EXPECT_EQ(text("SELECT data_version FROM tarvo.canonical_event_producers WHERE model_id = 'model_b'"), "b-2");

  // Nothing tells a source without a version behind.
  sources[0].data_version.reset();
  EXPECT_EQ(modes(keep_ok(sources, nothing)), "");

  // Producers recorded before versions were are built once.
  sources[0].data_version = "a-2";
  run(conn_, "ALTER TABLE tarvo.canonical_event_producers DROP COLUMN data_version;");
  EXPECT_EQ(modes(keep_ok(sources, nothing)), "model_a:build,model_b:build");
  EXPECT_EQ(modes(keep_ok(sources, nothing)), "");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events"), "3");
}

TEST_F(KeepTest, OneRowPerKeyByTheOneTieBreak) {
  // Newest ingested_at wins; among equal times the properties text that sorts first.
  run(conn_,
      "INSERT INTO src_a VALUES "
      "('k1', 'order', TIMESTAMP '2025-01-05', 'u1', '{\"v\":\"old\"}', TIMESTAMP '2025-01-06'),"
      "('k1', 'order', TIMESTAMP '2025-01-05', 'u1', '{\"v\":\"new\"}', TIMESTAMP '2025-01-07'),"
      "('k2', 'order', TIMESTAMP '2025-01-05', 'u1', '{\"v\":\"b\"}', TIMESTAMP '2025-01-06'),"
      "('k2', 'order', TIMESTAMP '2025-01-05', 'u1', '{\"v\":\"a\"}', TIMESTAMP '2025-01-06');"
      "INSERT INTO mp_raw VALUES "
      "('k1', 'view', TIMESTAMP '2025-01-05', 'u3', '{\"v\":\"b\"}', TIMESTAMP '2025-01-06'),"
      "('k1', 'view', TIMESTAMP '2025-01-05', 'u3', '{\"v\":\"a\"}', TIMESTAMP '2025-01-06');");
  std::vector<EventSource> sources = {mapped("a", "src_a"), mixpanel()};
  auto first = keep_ok(sources);
  ASSERT_EQ(first.kept.size(), 2u);
  EXPECT_EQ(first.kept[0].rows, 2u);  // rows written, one per key
  auto kept = [&] {
    return text(
        "SELECT string_agg(model_id || '/' || event_key || '=' || json_extract_string(properties, '$.v'), ' ' "
        "ORDER BY model_id, event_key) FROM tarvo.canonical_events");
  };
  EXPECT_EQ(kept(), "mixpanel:mp/k1=a model_a/k1=new model_a/k2=a");

  // The incremental write takes the same rule among the rows sent again.
  run(conn_,
      "INSERT INTO mp_raw VALUES "
      "('k1', 'view', TIMESTAMP '2025-01-05', 'u3', '{\"v\":\"d\"}', TIMESTAMP '2025-02-01'),"
      "('k1', 'view', TIMESTAMP '2025-01-05', 'u3', '{\"v\":\"c\"}', TIMESTAMP '2025-02-01'),"
      "('k9', 'view', NULL, 'u3', '{\"v\":\"no time\"}', TIMESTAMP '2025-02-01');");
  auto second = keep_ok(sources, KeepScope::source("mp"));
  EXPECT_EQ(modes(second), "mixpanel:mp:incremental");
  EXPECT_EQ(second.kept[0].rows, 1u);
  EXPECT_EQ(kept(), "mixpanel:mp/k1=c model_a/k1=new model_a/k2=a");
  // Nothing newer: nothing written.
  EXPECT_EQ(keep_ok(sources, KeepScope::source("mp")).kept[0].rows, 0u);
}

TEST_F(KeepTest, SelectListFollowsTheTablesOwnColumns) {
  run(conn_, "INSERT INTO src_a VALUES ('k1', 'order', TIMESTAMP '2025-01-05', 'u1', '{}', TIMESTAMP '2025-01-06');");
  std::vector<EventSource> sources = {mapped("a", "src_a")};
  keep_ok(sources);
  // The projection yields source_metadata; the table keeps it NULL.
  EXPECT_EQ(text("SELECT coalesce(source_metadata, 'null') FROM tarvo.canonical_events"), "null");
  EXPECT_EQ(text("SELECT id_system || ' ' || \"scope\" || ' ' || identifier_value FROM tarvo.canonical_events"),
            "user/a source/a u1");
  // A column the table gained later is written NULL.
  run(conn_, "ALTER TABLE tarvo.canonical_events ADD COLUMN later VARCHAR;");
  auto report = keep_ok(sources);
  ASSERT_EQ(report.failed.size(), 0u) << report.failed[0].message;
  EXPECT_EQ(text("SELECT count(*) FILTER (WHERE later IS NULL) || '/' || count(*) FROM tarvo.canonical_events"), "1/1");
}

TEST_F(KeepTest, EmptyListEmptiesTheTables) {
  auto stamp = fingerprint(conn_);
  ASSERT_TRUE(stamp);
  EXPECT_FALSE(*stamp);  // before the first keep
  run(conn_, "INSERT INTO src_a VALUES ('k1', 'order', TIMESTAMP '2025-01-05', 'u1', '{}', TIMESTAMP '2025-01-06');");
  keep_ok({mapped("a", "src_a")});
  stamp = fingerprint(conn_);
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_TRUE((*stamp)->starts_with("model_a@")) << **stamp;
  auto report = keep_ok({});
  EXPECT_TRUE(report.kept.empty());
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_event_producers"), "0");
  stamp = fingerprint(conn_);
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ(**stamp, "");
}

TEST_F(KeepTest, AFailedProducerIsReportedAndTheOthersKept) {
  run(conn_,
      "INSERT INTO src_a VALUES ('a1', 'order', TIMESTAMP '2025-01-05', 'u1', '{}', TIMESTAMP '2025-01-06');"
      "INSERT INTO src_b VALUES ('b1', 'order', TIMESTAMP '2025-01-05', 'u2', '{}', TIMESTAMP '2025-01-06');");
  std::vector<EventSource> sources = {mapped("a", "src_a"), mapped("b", "src_b")};
  keep_ok(sources);
  auto before = text("SELECT built_at FROM tarvo.canonical_event_producers WHERE model_id = 'model_a'");
  services_.unmapped_label = "src_a";
  slog::Capture capture(slog::Level::Warn);
  auto report = keep_ok(sources);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].source_id, "a");
  EXPECT_EQ(report.failed[0].model_id, "model_a");
  EXPECT_EQ(report.failed[0].message, "src_a: the mapping has neither user_id nor email");
  EXPECT_EQ(modes(report), "model_b:build");
  EXPECT_EQ(capture.count("could not keep the canonical events of a source's model: src_a: the mapping has neither "
                          "user_id nor email"),
            1u);
  EXPECT_EQ(text("SELECT built_at FROM tarvo.canonical_event_producers WHERE model_id = 'model_a'"), before);
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events WHERE model_id = 'model_a'"), "1");
}

TEST_F(KeepTest, ASourceWithANulByteIsRefusedBeforeAnythingChanges) {
  run(conn_, "INSERT INTO src_a VALUES ('a1', 'order', TIMESTAMP '2025-01-05', 'u1', '{}', TIMESTAMP '2025-01-06');");
  keep_ok({mapped("a", "src_a")});
  auto bad = mapped("b", "src_b");
  bad.fields.push_back({"utm_source", std::string("sr\0c", 4)});
  auto report = keep(with_, {mapped("a", "src_a"), bad}, KeepScope::all(), services_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "The event source \"src_b\" has a field mapping that holds a NUL byte, which SQL text cannot carry.");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events"), "1");
}

// Months of 250,001 rows: no two fit one window.
void fill_months(duck::Connection& conn, const char* table, int months, int per_month) {
  run(conn, fmt::format("INSERT INTO {} SELECT 'k' || m || '_' || i, 'order', "
                        "TIMESTAMP '2025-01-01' + to_months(m) + to_hours(CAST(i % 600 AS INTEGER)), 'u' || (i % 50), "
                        "'{{}}', TIMESTAMP '2025-09-01' FROM range({}) AS a(m), range({}) AS b(i)",
                        table, months, per_month));
}

TEST_F(KeepTest, AFailureInWindowThreeOfSevenKeepsWindowsOneAndTwo) {
  fill_months(conn_, "src_a", 7, 250001);
  std::vector<EventSource> sources = {mapped("a", "src_a")};
  services_.fail_mapped_call = 3;
  auto report = keep_ok(sources);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_TRUE(report.failed[0].message.starts_with("part 3 of 7: writing the events: ")) << report.failed[0].message;
  EXPECT_NE(report.failed[0].message.find("the stand-in refuses this window"), std::string::npos);
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events"), "500002");
  EXPECT_EQ(text("SELECT CAST(max(event_time) < TIMESTAMP '2025-03-01' AS VARCHAR) FROM tarvo.canonical_events"),
            "true");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_event_producers"), "0");  // the producer row is not written
  EXPECT_EQ(text("SELECT count(*) FROM duckdb_tables() WHERE temporary"), "0");
}

// A build in windows writes undated rows only through a window of their
// own, which there is only while the input has some: the events of undated
// rows the input no longer holds were kept for good.
TEST_F(KeepTest, ABuildInWindowsDropsTheUndatedEventsTheInputNoLongerHolds) {
  fill_months(conn_, "src_a", 2, 250001);
  run(conn_,
      "INSERT INTO src_a VALUES ('n0', 'order', NULL, 'u1', '{}', TIMESTAMP '2025-09-01'), ('n1', 'order', NULL, "
      "'u2', '{}', TIMESTAMP '2025-09-01')");
  const std::vector<EventSource> sources = {mapped("a", "src_a")};
  const std::string undated = "SELECT count(*) FROM tarvo.canonical_events WHERE event_time IS NULL";
  keep_ok(sources);
  ASSERT_EQ(text("SELECT count(*) FROM tarvo.canonical_events"), "500004");
  ASSERT_EQ(text(undated), "2");
  run(conn_, "DELETE FROM src_a WHERE insert_id = 'n0'");
  keep_ok(sources);
  EXPECT_EQ(text(undated), "1");  // the undated window replaced them
  run(conn_, "DELETE FROM src_a WHERE insert_id = 'n1'");
  keep_ok(sources);
  EXPECT_EQ(text(undated), "0");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events"), "500002");
}

TEST_F(KeepTest, AFailedWindowKeepsTheWindowsBeforeItAndNoneAfter) {
  // Four windows of one month each, written side by side (four threads: one
  // each) and committed in their order, whichever finishes first. A month of
  // 230,001 rows among months of 280,001 is read on its own thread while the
  // others are written, one of 260,001 checks its keys there. A table whose
  // model's rows of a month cannot be read fails that window as a view's
  // does, though its windows are first written in one statement.
  run(conn_, "SET GLOBAL threads = 4");
  enum class How { Fails, Refused, Unreadable, UnreadableRows };
  struct Case {
    const char* name;
    int window;
    How how;
    const char* message;
    int small = 0;      // the month of fewer rows, if any
    int rows = 230001;  // and its rows
  };
  const Case cases[] = {
      {"the first window fails", 1, How::Fails, "part 1 of 4: writing the events: "},
      {"the last window fails", 4, How::Fails, "part 4 of 4: writing the events: "},
      {"the third projection is refused", 3, How::Refused, "part 3 of 4: the stand-in refuses to project this window"},
      {"the third window cannot be read", 3, How::Unreadable,
       "part 3 of 4: reading the model's rows: Invalid Input Error: a row of this month cannot be read"},
      {"the first window cannot be read", 1, How::Unreadable,
       "part 1 of 4: reading the model's rows: Invalid Input Error: a row of this month cannot be read"},
      {"the third window's rows of the table cannot be read", 3, How::UnreadableRows,
       "part 3 of 4: reading the model's rows: Invalid Input Error: a row of this month cannot be read"},
      {"the first window's rows of the table cannot be read", 1, How::UnreadableRows,
       "part 1 of 4: reading the model's rows: Invalid Input Error: a row of this month cannot be read"},
      {"the small third window cannot be read", 3, How::Unreadable,
       "part 3 of 4: reading the model's rows: Invalid Input Error: a row of this month cannot be read", 3},
      {"the window after a small one cannot be read", 4, How::Unreadable,
       "part 4 of 4: reading the model's rows: Invalid Input Error: a row of this month cannot be read", 3},
      {"a window after a small first one fails", 3, How::Fails, "part 3 of 4: writing the events: ", 1},
      {"a window after a small first one cannot be read", 2, How::Unreadable,
       "part 2 of 4: reading the model's rows: Invalid Input Error: a row of this month cannot be read", 1},
      {"the slightly smaller second window fails", 2, How::Fails, "part 2 of 4: writing the events: ", 2, 260001},
      {"the slightly smaller second window cannot be read", 2, How::Unreadable,
       "part 2 of 4: reading the model's rows: Invalid Input Error: a row of this month cannot be read", 2, 260001},
      {"the window after a slightly smaller one fails", 3, How::Fails, "part 3 of 4: writing the events: ", 2, 260001},
  };
  std::optional<std::pair<int, int>> filled;
  for (const auto& c : cases) {
    if (filled != std::pair(c.small, c.rows)) {
      run(conn_, "DELETE FROM src_a");
      fill_months(conn_, "src_a", 4, 280001);
      if (c.small)
        run(conn_, fmt::format("DELETE FROM src_a WHERE date_trunc('month', \"timestamp\") = TIMESTAMP '2025-01-01' "
                               "+ to_months({}) AND CAST(split_part(insert_id, '_', 2) AS INTEGER) >= {}",
                               c.small - 1, c.rows));
      filled = std::pair(c.small, c.rows);
    }
    auto before_window = [&](int window) {
      long rows = 0;
      for (int m = 1; m < window; ++m) rows += m == c.small ? c.rows : 280001;
      return rows;
    };
    keep_ok({});  // an empty events table
    int before = services_.mapped_calls;
    // The same rows, but those of the window's month cannot be read.
    run(conn_, fmt::format("CREATE OR REPLACE VIEW src_unreadable AS SELECT * REPLACE (CASE WHEN date_trunc('month', "
                           "\"timestamp\") = TIMESTAMP '2025-01-01' + to_months({}) THEN error('a row of this month "
                           "cannot be read') ELSE properties END AS properties) FROM src_a",
                           c.window - 1));
    if (c.how == How::Fails || c.how == How::Refused)
      (c.how == How::Refused ? services_.refuse_mapped_call : services_.fail_mapped_call) = before + c.window;
    auto source = mapped("a", c.how == How::Unreadable ? "src_unreadable" : "src_a");
    if (c.how == How::UnreadableRows) source.part = "SELECT * FROM main.src_unreadable";
    auto report = keep_ok({source});
    services_.fail_mapped_call.reset();
    services_.refuse_mapped_call.reset();
    ASSERT_EQ(report.failed.size(), 1u) << c.name;
    EXPECT_TRUE(report.failed[0].message.starts_with(c.message)) << c.name << ": " << report.failed[0].message;
    EXPECT_EQ(services_.mapped_calls - before, c.how == How::Refused ? c.window : 4) << c.name;
    EXPECT_EQ(text("SELECT count(*) || ' rows in ' || count(DISTINCT date_trunc('month', event_time)) || ' months, "
                   "the last before ' || coalesce(CAST(max(event_time) < TIMESTAMP '2025-01-01' + to_months(" +
                   std::to_string(c.window - 1) + ") AS VARCHAR), 'none') FROM tarvo.canonical_events"),
              fmt::format("{} rows in {} months, the last before {}", before_window(c.window), c.window - 1,
                          c.window == 1 ? "none" : "true"))
        << c.name;
    EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_event_producers"), "0") << c.name;
    EXPECT_EQ(text("SELECT count(*) FROM duckdb_tables() WHERE temporary"), "0") << c.name;
  }
  // The next build writes every window.
  keep_ok({mapped("a", "src_a")});
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events"), std::to_string(3 * 280001 + 260001));
}

TEST_F(KeepTest, AWindowedBuildKeepsEachKeyOnce) {
  // 500,001 rows in two windows; every key of January is sent again in February, newer.
  run(conn_,
      "INSERT INTO src_a SELECT 'k' || i, 'order', TIMESTAMP '2025-01-10', 'u1', '{\"v\":\"jan\"}', "
      "TIMESTAMP '2025-01-11' FROM range(250000) AS t(i);"
      "INSERT INTO src_a SELECT 'k' || i, 'order', TIMESTAMP '2025-02-10', 'u1', '{\"v\":\"feb\"}', "
      "TIMESTAMP '2025-02-11' FROM range(250001) AS t(i);");
  auto report = keep_ok({mapped("a", "src_a")});
  ASSERT_EQ(report.kept.size(), 1u);
  EXPECT_EQ(report.kept[0].rows, 500001u);
  EXPECT_EQ(text("SELECT count(*) || '/' || count(DISTINCT event_key) FROM tarvo.canonical_events"), "250001/250001");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events WHERE json_extract_string(properties, '$.v') = 'jan'"),
            "0");
}

TEST_F(KeepTest, ABuildOfLargeMonthsKeepsEveryRowOnce) {
  // A month above the limit and a small one (January and February, 520,000
  // and 100,000 rows), then a second build after a sync that adds February
  // rows and sends 1,000 of January's keys again in February, newer.
  run(conn_,
      "INSERT INTO src_a SELECT 'k' || i, 'order', TIMESTAMP '2025-01-06' + to_days(CAST(i // 20000 AS INTEGER)), "
      "'u' || (i % 70), "
      "'{\"v\":\"first\"}', TIMESTAMP '2025-03-01' FROM range(620000) AS t(i);");
  auto source = mapped("a", "src_a");
  auto whole = [&] {
    return text(
        "SELECT count(*) || ' rows, ' || count(DISTINCT e.event_key) || ' keys, ' || count(s.insert_id) || ' as "
        "sent' FROM tarvo.canonical_events AS e LEFT JOIN src_a AS s ON e.event_key = s.insert_id AND "
        "e.event_time = s.\"timestamp\"");
  };
  auto first = keep_ok({source});
  ASSERT_EQ(first.kept.size(), 1u);
  EXPECT_EQ(first.kept[0].rows, 620000u);
  EXPECT_EQ(whole(), "620000 rows, 620000 keys, 620000 as sent");
  run(conn_,
      "INSERT INTO src_a SELECT 'n' || i, 'order', TIMESTAMP '2025-02-10', 'u1', '{}', TIMESTAMP '2025-03-02' "
      "FROM range(5000) AS t(i);"
      "INSERT INTO src_a SELECT 'k' || i, 'order', TIMESTAMP '2025-02-27', 'u1', '{\"v\":\"again\"}', "
      "TIMESTAMP '2025-03-02' FROM range(1000) AS t(i);");
  auto second = keep_ok({source});
  ASSERT_EQ(second.kept.size(), 1u);
  EXPECT_EQ(whole(), "625000 rows, 625000 keys, 625000 as sent");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events WHERE json_extract_string(properties, '$.v') = 'again' "
                 "AND event_time = TIMESTAMP '2025-02-27'"),
            "1000");
}

TEST_F(KeepTest, ARowThatGainsATimeIsKeptOnce) {
  // Two windows of distinct keys and one row without time; then that row is
  // sent again dated, newer. The producer's old row without time stays by
  // itself (no window holds rows without time any more), so the dated one
  // beside it makes its key twice, which only the producer as a whole shows.
  run(conn_,
      "INSERT INTO src_a SELECT 'k' || i, 'order', TIMESTAMP '2025-01-10' + to_days(CAST(i % 50 AS INTEGER)), 'u1', "
      "'{}', TIMESTAMP '2025-03-01' FROM range(500001) AS t(i);"
      "INSERT INTO src_a VALUES ('late', 'order', NULL, 'u1', '{\"v\":\"old\"}', TIMESTAMP '2025-03-01');");
  auto source = mapped("a", "src_a");
  keep_ok({source});
  ASSERT_EQ(text("SELECT count(*) FROM tarvo.canonical_events WHERE event_time IS NULL"), "1");
  run(conn_,
      "UPDATE src_a SET \"timestamp\" = TIMESTAMP '2025-02-20', properties = '{\"v\":\"new\"}', ingested_at = "
      "TIMESTAMP '2025-03-02' WHERE insert_id = 'late'");
  auto report = keep_ok({source});
  ASSERT_EQ(report.kept.size(), 1u);
  EXPECT_EQ(text("SELECT count(*) || ' ' || string_agg(json_extract_string(properties, '$.v'), ',') FROM "
                 "tarvo.canonical_events WHERE event_key = 'late'"),
            "1 new");
  EXPECT_EQ(text("SELECT count(*) || '/' || count(DISTINCT event_key) FROM tarvo.canonical_events"), "500002/500002");
}

TEST_F(KeepTest, ExactlyTheLimitIsOneLoadAndGoneMonthsGo) {
  run(conn_,
      "INSERT INTO src_a SELECT 'k' || i, 'order', TIMESTAMP '2025-01-10' + to_days(CAST(i % 40 AS INTEGER)), "
      "'u1', '{}', TIMESTAMP '2025-03-01' FROM range(500000) AS t(i);");
  auto source = mapped("a", "src_a");
  int before = services_.mapped_calls;
  keep_ok({source});
  EXPECT_EQ(services_.mapped_calls - before, 1);
  run(conn_, "INSERT INTO src_a VALUES ('late', 'order', NULL, 'u1', '{}', TIMESTAMP '2025-03-01')");
  before = services_.mapped_calls;
  keep_ok({source});
  EXPECT_EQ(services_.mapped_calls - before, 2);  // January with February, then the rows without time
  // January's rows leave the input: its month goes from the table too.
  run(conn_, "DELETE FROM src_a WHERE \"timestamp\" < TIMESTAMP '2025-02-01'");
  run(conn_,
      "INSERT INTO src_a SELECT 'x' || i, 'order', TIMESTAMP '2025-04-10', 'u1', '{}', TIMESTAMP '2025-03-01' "
      "FROM range(400000) AS t(i)");
  keep_ok({source});
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events WHERE event_time < TIMESTAMP '2025-02-01'"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events WHERE event_time IS NULL"), "1");
  EXPECT_EQ(text("SELECT count(*) = (SELECT count(*) FROM src_a) FROM tarvo.canonical_events"), "true");
}

TEST_F(KeepTest, ALoadLeavesDuckDbsSettingsAsItFoundThem) {
  // Windows of 250,001 rows, written with fewer threads than the database
  // has and an unbuffered writer (two windows on three threads), or one on
  // each thread with no DuckDB workers (four on four); the database's own
  // values come back after each build, failed or not.
  struct Case {
    int threads;
    int windows;
  };
  const std::string settings =
      "SELECT current_setting('write_buffer_row_group_count') || '/' || current_setting('threads') || '/' || "
      "current_setting('external_threads') || '/' || current_setting('preserve_insertion_order')";
  for (const auto& c : {Case{3, 2}, Case{4, 4}}) {
    run(conn_, fmt::format("SET GLOBAL write_buffer_row_group_count = 3; SET GLOBAL threads = {}", c.threads));
    run(conn_, "DELETE FROM src_a");
    fill_months(conn_, "src_a", c.windows, 250001);
    const auto found = fmt::format("3/{}/1/true", c.threads);
    keep_ok({mapped("a", "src_a")});
    EXPECT_EQ(text(settings), found) << c.threads;
    services_.fail_mapped_call = services_.mapped_calls + 2;  // the second window of the next build
    auto report = keep_ok({mapped("a", "src_a")});
    EXPECT_EQ(report.failed.size(), 1u) << c.threads;
    EXPECT_EQ(text(settings), found) << c.threads;
    EXPECT_EQ(text("SELECT count(*) FROM tarvo.canonical_events"), std::to_string(250001 * c.windows)) << c.threads;
  }
}

TEST_F(KeepTest, AMappedTableWithAKeyTwiceIsWrittenByWindowsAsFound) {
  // Two windows of a mapped table, one key of January sent again in
  // February, newer: the windows keep the newer row, and the database is
  // left with its settings, no transaction open and no work table.
  run(conn_, "SET GLOBAL write_buffer_row_group_count = 3; SET GLOBAL threads = 3");
  fill_months(conn_, "src_a", 2, 250001);
  run(conn_,
      "INSERT INTO src_a VALUES ('k0_7', 'order', TIMESTAMP '2025-02-03', 'u1', '{\"v\":\"again\"}', "
      "TIMESTAMP '2025-09-02')");
  auto report = keep_ok({mapped("a", "src_a")});
  ASSERT_EQ(report.kept.size(), 1u);
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(text("SELECT count(*) || '/' || count(DISTINCT event_key) FROM tarvo.canonical_events"), "500002/500002");
  EXPECT_EQ(text("SELECT json_extract_string(properties, '$.v') || ' ' || CAST(event_time AS VARCHAR) FROM "
                 "tarvo.canonical_events WHERE event_key = 'k0_7'"),
            "again 2025-02-03 00:00:00");
  EXPECT_EQ(text("SELECT current_setting('write_buffer_row_group_count') || '/' || current_setting('threads') || '/' "
                 "|| current_setting('preserve_insertion_order')"),
            "3/3/true");
  EXPECT_EQ(text("SELECT count(*) FROM duckdb_tables() WHERE temporary"), "0");
  EXPECT_TRUE(conn_.query("BEGIN; COMMIT;"));  // no transaction left open
}

TEST_F(KeepTest, AWindowedBuildLeavesTheCheckpointThresholdAsItFoundIt) {
  run(conn_, "SET GLOBAL checkpoint_threshold = '20MiB'");
  fill_months(conn_, "src_a", 2, 250001);  // two windows
  const std::string setting = "SELECT current_setting('checkpoint_threshold')::VARCHAR";
  keep_ok({mapped("a", "src_a")});
  EXPECT_EQ(text(setting), "20.0 MiB");
  services_.fail_mapped_call = services_.mapped_calls + 2;  // the second window of the next build
  auto report = keep_ok({mapped("a", "src_a")});
  EXPECT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(text(setting), "20.0 MiB");
}

TEST_F(KeepTest, EachTransactionInOneHold) {
  run(conn_, "INSERT INTO src_a VALUES ('a1', 'order', TIMESTAMP '2025-01-05', 'u1', '{}', TIMESTAMP '2025-01-06');");
  keep_ok({mapped("a", "src_a"), mixpanel()});
  // set-up; per producer: recipe, month query or newest time, load, producer row
  EXPECT_GE(holds_, 9);
  EXPECT_TRUE(conn_.query("BEGIN; COMMIT;"));  // no transaction left open
}

class SettleTest : public KeepTest {
 protected:
  SettleTest() {
    run(conn_,
        "INSERT INTO src_a VALUES ('o1', 'purchase', TIMESTAMP '2025-01-05', 'u1', "
        "'{\"settlement_role\":\"store\",\"settlement_id\":\"S1\",\"order_number\":\"#1001\"}', "
        "TIMESTAMP '2025-01-06');"
        "INSERT INTO src_b VALUES ('p1', 'purchase', TIMESTAMP '2025-01-05', 'u1', "
        "'{\"settlement_role\":\"processor\",\"settlement_id\":\"S1\"}', TIMESTAMP '2025-01-06');");
  }
  std::string where() {
    return text(
        "SELECT 'events:' || (SELECT coalesce(string_agg(event_key, ',' ORDER BY event_key), '') FROM "
        "tarvo.canonical_events) || ' settled:' || (SELECT coalesce(string_agg(event_key, ',' ORDER BY "
        "event_key), '') FROM tarvo.canonical_events_settled)");
  }
  std::vector<EventSource> sources_ = {mapped("shop", "src_a"), mapped("pay", "src_b"), mixpanel()};
};

TEST_F(SettleTest, StoreRowsParkWhileTheirPaymentExists) {
  auto report = keep_ok(sources_);
  EXPECT_FALSE(report.settlement_failed);
  EXPECT_EQ(where(), "events:p1 settled:o1");
  EXPECT_EQ(text("SELECT json_extract_string(properties, '$.order_number') FROM tarvo.canonical_events"), "#1001");
  // The payment goes: the store row comes back.
  run(conn_, "DELETE FROM src_b");
  keep_ok(sources_);
  EXPECT_EQ(where(), "events:o1 settled:");
  // Only an incremental export write and nothing forced: no settlement runs.
  int before = services_.settlements;
  keep_ok(sources_, KeepScope::source("mp"));
  EXPECT_EQ(services_.settlements, before);
  // No producer left: the forced settlement empties the settled table.
  run(conn_,
      "INSERT INTO src_b VALUES ('p1', 'purchase', TIMESTAMP '2025-01-05', 'u1', "
      "'{\"settlement_role\":\"processor\",\"settlement_id\":\"S1\"}', TIMESTAMP '2025-01-06');");
  keep_ok(sources_);
  EXPECT_EQ(where(), "events:p1 settled:o1");
  keep_ok({});
  EXPECT_EQ(where(), "events: settled:");
}

// A role whose member name is escaped in the row's text still counts.
TEST_F(SettleTest, ARoleNamedWithAnEscapeIsFound) {
  run(conn_,
      "DELETE FROM src_a; DELETE FROM src_b;"
      "INSERT INTO src_a VALUES ('o1', 'purchase', TIMESTAMP '2025-01-05', 'u1', "
      "'{\"settlement\\u005frole\":\"store\",\"settlement_id\":\"S1\"}', TIMESTAMP '2025-01-06');"
      "INSERT INTO src_b VALUES ('p1', 'purchase', TIMESTAMP '2025-01-05', 'u1', "
      "'{\"settlement\\u005frole\":\"processor\",\"settlement_id\":\"S1\"}', TIMESTAMP '2025-01-06');");
  keep_ok(sources_);
  EXPECT_EQ(where(), "events:p1 settled:o1");
}

TEST_F(SettleTest, AWidenedEventsTableRemakesTheSettledTable) {
  keep_ok(sources_);
  ASSERT_EQ(where(), "events:p1 settled:o1");
  run(conn_, "ALTER TABLE tarvo.canonical_events ADD COLUMN extra VARCHAR");
  {
    auto created = ensure_settled(conn_);
    ASSERT_TRUE(created) << created.error().chain();
    EXPECT_TRUE(*created);
  }
  EXPECT_EQ(where(), "events:o1,p1 settled:");  // the parked row went back by name
  auto same = ensure_settled(conn_);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // Widened again with a row parked: the next keep, writing nothing, is forced and parks it again.
  keep_ok(sources_);
  run(conn_, "ALTER TABLE tarvo.canonical_events ADD COLUMN extra2 VARCHAR");
  auto report = keep_ok(sources_, KeepScope::sync("shop", {}));
  EXPECT_TRUE(report.kept.empty());
  EXPECT_EQ(where(), "events:p1 settled:o1");
  auto signature = column_signature(conn_, "canonical_events_settled");
  ASSERT_TRUE(signature);
  EXPECT_EQ(*signature, *column_signature(conn_, "canonical_events"));
  EXPECT_TRUE(signature->ends_with(",extra VARCHAR,extra2 VARCHAR")) << *signature;
}

TEST_F(SettleTest, AFailedSettlementIsReportedAndTheNextKeepSettles) {
  services_.failing_settlements = 1;
  slog::Capture capture(slog::Level::Warn);
  auto report = keep_ok(sources_);
  ASSERT_TRUE(report.settlement_failed);
  EXPECT_NE(report.settlement_failed->find("the settlement stand-in fails"), std::string::npos);
  EXPECT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("could not settle store orders against their payments: "));
  EXPECT_EQ(where(), "events:o1,p1 settled:");  // both rows count for now
  EXPECT_EQ(report.kept.size(), 3u);
  // The next keep writes nothing, yet settles what is owed.
  auto next = keep_ok(sources_, KeepScope::sync("shop", {}));
  EXPECT_TRUE(next.kept.empty());
  EXPECT_FALSE(next.settlement_failed);
  EXPECT_EQ(where(), "events:p1 settled:o1");
  int before = services_.settlements;
  keep_ok(sources_, KeepScope::sync("shop", {}));
  EXPECT_EQ(services_.settlements, before);  // paid: nothing owed any more
}

TEST(ViewSql, NamesSourcesAndJoinsPeople) {
  auto conn = model_test::warehouse();
  EXPECT_NE(view_sql({}).find("CAST(NULL AS VARCHAR) AS source_name"), std::string::npos);
  EventSource a;
  a.source_id = "a";
  a.source_name = "Bob's shop";
  auto sql = view_sql({a});
  EXPECT_NE(sql.find("CASE e.source_id WHEN 'a' THEN 'Bob''s shop' END AS source_name"), std::string::npos) << sql;
}

}  // namespace
}  // namespace tarvo_model::events
