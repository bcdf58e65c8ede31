/*
 * Runs real SQL on an in-memory DuckDB database and checks what the runtime fetch functions make
 * of the streamed columns: row maps, funnel events, cohort people and activity, retention rows and
 * attribution rows. The fixture opens the connection, and its stream helper turns a statement into
 * the stream that a fetch function then reads under a memory budget. Text keys become small
 * integer ids on the way, and bad types, NULLs, a spent budget and an interrupt come back as
 * errors with a fixed kind and text. The last two tests pass the fetched rows on to the retention
 * and attribution kernels and check the final tables.
 */
#include <atomic>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/runtime/fetch.hpp"

namespace tarvo_query {
namespace {

using error::QueryError;

// GoogleTest builds a new fixture for each test, so tables, the connection and the budget's
// charges do not carry over from one test to the next.
class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = duck::Database::open(":memory:");
    ASSERT_TRUE(db);
    auto c = duck::Connection::connect(*db);
    ASSERT_TRUE(c);
    // The connection is stored as a member because the local db object ends with SetUp, while the
    // tests go on using the connection.
    conn_.emplace(std::move(*c));
  }
  duck::Stream stream(std::string_view sql) {
    auto p = conn_->prepare(sql);
    // ADD_FAILURE is used because the ASSERT macros return without a value and so do not compile
    // in a function that returns a stream. It records the SQL and the message, and the value()
    // call after it then ends the test by throwing.
    if (!p) ADD_FAILURE() << sql << ": " << p.error().message();
    auto s = p.value().stream();  // a failure throws, and the test reports it
    if (!s) ADD_FAILURE() << sql << ": " << s.error().message();
    return std::move(s.value());
  }
  std::optional<duck::Connection> conn_;
  execute::MemoryBudget budget_{execute::kDefaultMemoryBudgetBytes};
};

TEST_F(Fetch, RowMapsTypeTheirColumnsFromTheData) {
  auto s = stream(
      "SELECT * FROM (VALUES (DATE '2024-01-01', 'web', 1.5, NULL::INTEGER, TIMESTAMP '2024-01-01 00:00:00'), "
      "(DATE '2024-01-02', NULL, 2, NULL, NULL)) t(date, channel, revenue, nothing, seen_at)");
  auto t = runtime::fetch_row_maps(s);
  ASSERT_TRUE(t) << t.error().display();
  std::vector<result::ColumnDataType> types;
  for (const auto& c : t->columns) types.push_back(c.data_type);
  using result::ColumnDataType;
  // A column that holds nothing but NULL is typed Number. So is the timestamp column, even though
  // its value is written into the row as ISO text ending in Z.
  EXPECT_EQ(types, (std::vector<ColumnDataType>{ColumnDataType::Date, ColumnDataType::String, ColumnDataType::Number,
                                                ColumnDataType::Number, ColumnDataType::Number}));
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(result::compact_json(t->rows[0]),
            R"({"date":"2024-01-01","channel":"web","revenue":1.5,"nothing":null,"seen_at":"2024-01-01T00:00:00Z"})");
  // The first row is NULL and must not settle the type; the text in the second row makes the
  // column String.
  auto mixed = stream("SELECT * FROM (VALUES (NULL), ('x')) t(v)");
  auto m = runtime::fetch_row_maps(mixed);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->columns[0].data_type, ColumnDataType::String);
}

TEST_F(Fetch, FunnelEventsInternKeysAndLabels) {
  auto s = stream(
      "SELECT * FROM (VALUES ('u1', 10, 1, 'web'), ('u2', 20, 2, NULL), ('u1', 30, 3, 'app'), ('u3', 40, 1, 'web')) "
      "t(entity_key, time_ms, step_mask, breakdown_val)");
  // The two flags say whether a constant key column and a breakdown column follow the first three.
  // Here only the breakdown is present, as the fourth column.
  auto f = runtime::fetch_funnel_events(s, false, true, budget_);
  ASSERT_TRUE(f) << f.error().display();
  // Labels are kept in the order they first appear, and a NULL breakdown gets the label "(none)".
  // Event indexes count from 1, so index 2 means labels[1]; index 0 is left for events without a
  // breakdown.
  EXPECT_EQ(f->labels, (std::vector<std::string>{"web", "(none)", "app"}));
  std::vector<std::int64_t> keys;
  std::vector<std::int32_t> indexes;
  for (const auto& e : f->events) keys.push_back(e.entity_key), indexes.push_back(e.breakdown_index);
  // Text keys get ids from 0 in order of first appearance, so the second u1 event gets 0 again and
  // u3 gets 2.
  EXPECT_EQ(keys, (std::vector<std::int64_t>{0, 1, 0, 2}));
  EXPECT_EQ(indexes, (std::vector<std::int32_t>{1, 2, 3, 1}));
  EXPECT_EQ(f->events[2].time_ms, 30);
  EXPECT_EQ(f->events[2].step_mask, 3u);

  // With both flags set the order is entity key, time, step mask, constant key, breakdown. An
  // integer entity key is used as it is, 7 here, while the text 'k' becomes id 0. The integer
  // breakdown 5 turns into the label "5".
  auto numbers = stream("SELECT 7::BIGINT, 1::BIGINT, 1::UINTEGER, 'k', 5::INTEGER");
  auto n = runtime::fetch_funnel_events(numbers, true, true, budget_);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(n->events[0].entity_key, 7);
  EXPECT_EQ(n->events[0].constant_key, 0);  // its own interner
  EXPECT_EQ(n->labels, (std::vector<std::string>{"5"}));
}

TEST_F(Fetch, EntityKeyAndBucketRefusals) {
  // Column numbers in these messages count from 0, so "Column 1" is the time column. The UBIGINT
  // key is 2^63, the first value that no longer fits a signed 64-bit integer.
  struct Case {
    const char* sql;
    const char* display;
  } cases[] = {
      {"SELECT 1.5::DOUBLE, 1, 1", "Query execution failed: Unsupported entity key type: DOUBLE(1.5)"},
      {"SELECT NULL::BIGINT, 1, 1", "Query execution failed: Unsupported entity key type: NULL"},
      {"SELECT 9223372036854775808::UBIGINT, 1, 1",
       "Query execution failed: Entity key 9223372036854775808 overflows i64"},
      {"SELECT 1, NULL::BIGINT, 1",
       "Query execution failed: Column 1 holds NULL, which does not read as a 64-bit integer"},
      {"SELECT 1, 1", "Query execution failed: The statement returns 2 columns where 3 are read"},
  };
  for (const auto& c : cases) {
    auto s = stream(c.sql);
    auto f = runtime::fetch_funnel_events(s, false, false, budget_);
    ASSERT_FALSE(f) << c.sql;
    EXPECT_EQ(f.error().kind(), QueryError::Kind::Execution);
    EXPECT_EQ(f.error().display(), c.display);
  }
  // One less than the refused key is the largest signed 64-bit value, and it is accepted.
  auto max = stream("SELECT 9223372036854775807::UBIGINT, 1, 1");
  EXPECT_TRUE(runtime::fetch_funnel_events(max, false, false, budget_));
  runtime::KeyInterner interner(budget_);
  // A cohort bucket may be a date or a whole number, as the cohort test below shows, but not a
  // timestamp. The message prints the raw value in microseconds since 1970.
  auto ts = stream("SELECT 'u1', TIMESTAMP '2024-03-01 00:00:00'");
  auto bad = runtime::fetch_cohort_people(ts, interner, budget_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Query execution failed: Unsupported cohort bucket type: TIMESTAMP(1709251200000000)");
  // Activity rows put the bucket first and the person key second, the reverse of people rows. The
  // bucket is refused for its UBIGINT type, although the value 1 would fit a signed integer.
  auto big = stream("SELECT 1::UBIGINT, 'u1'");
  EXPECT_FALSE(runtime::fetch_cohort_activity(big, interner, budget_));
}

TEST_F(Fetch, FunnelChunksOfBigintsAndUintegersReadAsTheirRows) {
  // BIGINT keys and times and UINTEGER masks over several chunks.
  auto s = stream("SELECT range % 7, range * 10, CAST(1 << (range % 3) AS UINTEGER) FROM range(5000)");
  auto f = runtime::fetch_funnel_events(s, false, false, budget_);
  ASSERT_TRUE(f) << f.error().display();
  ASSERT_EQ(f->events.size(), 5000u);
  // DuckDB hands out rows in vectors of 2048, so 2047 and 2048 sit on either side of a boundary,
  // and 4999 is the last row. For that row the key is 4999 % 7 = 1 and the mask is 1 << 1 = 2.
  for (std::size_t i : {std::size_t{0}, std::size_t{2047}, std::size_t{2048}, std::size_t{4999}}) {
    const auto& e = f->events[i];
    EXPECT_EQ(e.entity_key, static_cast<std::int64_t>(i % 7));
    EXPECT_EQ(e.time_ms, static_cast<std::int64_t>(i * 10));
    EXPECT_EQ(e.step_mask, 1u << (i % 3));
    // With both flags off, constant_key and breakdown_index stay 0 and no labels are collected.
    EXPECT_EQ(e.constant_key, 0);
    EXPECT_EQ(e.breakdown_index, 0);
  }
  EXPECT_TRUE(f->labels.empty());

  // A NULL in a later chunk is refused as a row by row reading refuses it.
  auto nulls =
      stream("SELECT range, CASE WHEN range = 3000 THEN NULL ELSE range END, CAST(1 AS UINTEGER) FROM range(5000)");
  // Row 3000 lies in the second vector, so the first one has been read without error before the
  // NULL turns up.
  auto refused = runtime::fetch_funnel_events(nulls, false, false, budget_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Query execution failed: Column 1 holds NULL, which does not read as a 64-bit integer");

  // 1 MiB spread over 200000 events leaves about 5 bytes for each, less than the 64-bit entity key
  // alone, so the read has to stop early. The peak must still be within the limit.
  execute::MemoryBudget small(std::uint64_t{1} << 20);
  auto many = stream("SELECT range, range, CAST(1 AS UINTEGER) FROM range(200000)");
  auto stopped = runtime::fetch_funnel_events(many, false, false, small);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), QueryError::Kind::Unsupported);
  EXPECT_LE(small.peak(), small.limit());
}

TEST_F(Fetch, FunnelIntegerMasksReadAsTheRowsReadThem) {
  // INTEGER masks (as a CASE of whole numbers gives them) take the column
  // reading; INTEGER keys take the row by row one. Both give the same rows.
  const char* masks = "CASE range % 3 WHEN 0 THEN 1 WHEN 1 THEN 2 ELSE 4 END";
  // One stream at a time on the connection.
  auto read = [&](const std::string& sql, bool integer_masks) {
    auto s = stream(sql);
    // Checks that DuckDB really typed the mask column as INTEGER. With another type the test could
    // pass without touching the reading it is meant to cover.
    EXPECT_EQ(s.type(2) == duck::Type::Integer, integer_masks);
    return runtime::fetch_funnel_events(s, false, false, budget_);
  };
  // The statements differ only in the key type: a has BIGINT keys and b casts the same keys to
  // INTEGER. The five fields of each event are then compared pair by pair.
  auto a = read(fmt::format("SELECT range % 7, range * 10, {} FROM range(5000)", masks), true);
  auto b = read(fmt::format("SELECT CAST(range % 7 AS INTEGER), range * 10, {} FROM range(5000)", masks), true);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  ASSERT_EQ(a->events.size(), 5000u);
  ASSERT_EQ(b->events.size(), 5000u);
  for (std::size_t i = 0; i < 5000; ++i) {
    const auto &x = a->events[i], &y = b->events[i];
    ASSERT_EQ(std::tie(x.entity_key, x.constant_key, x.time_ms, x.step_mask, x.breakdown_index),
              std::tie(y.entity_key, y.constant_key, y.time_ms, y.step_mask, y.breakdown_index))
        << "row " << i;
  }
  EXPECT_EQ(a->events[4999].step_mask, 2u);

  // A negative mask in a later chunk is refused as the row by row reading refuses it.
  const char* negative = "SELECT {}, range, CASE WHEN range = 3000 THEN -1 ELSE 1 END FROM range(5000)";
  auto refused = read(fmt::format(fmt::runtime(negative), "range"), true);
  auto refused_by_row = read(fmt::format(fmt::runtime(negative), "CAST(range AS INTEGER)"), true);
  ASSERT_FALSE(refused);
  ASSERT_FALSE(refused_by_row);
  // The two readings must agree on the full error text as well, so the reading that was chosen
  // does not show in what the caller gets.
  EXPECT_EQ(refused.error().display(), refused_by_row.error().display());
  EXPECT_NE(refused.error().display().find("Column 2 holds"), std::string::npos) << refused.error().display();
}

TEST_F(Fetch, CohortPeopleShareTheInternerAndKeepTheLowestBucket) {
  runtime::KeyInterner interner(budget_);
  // u1 comes twice, its later row with the higher bucket: the first cohort counts.
  auto people = stream(
      "SELECT * FROM (VALUES ('u1', DATE '2024-03-01'), ('u2', DATE '2024-03-15'), ('u1', DATE '2024-03-08')) "
      "t(person_key, cohort_bucket)");
  // People are read before activity with the same interner, which gives u1 the id 0 and u2 the id
  // 1. The map has two entries because u1's rows merge into one, with 2024-03-01 kept over
  // 2024-03-08.
  auto p = runtime::fetch_cohort_people(people, interner, budget_);
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ(p->at(0), kernels::CohortBucket(std::string("2024-03-01")));
  EXPECT_EQ(p->at(1), kernels::CohortBucket(std::string("2024-03-15")));
  auto activity = stream("SELECT * FROM (VALUES (3, 'u2'), (1, 'u3')) t(activity_bucket, person_key)");
  auto a = runtime::fetch_cohort_activity(activity, interner, budget_);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(a->at(0).second, 1);  // the id the people lookup gave u2
  // u3 is not among the people, yet it is kept and gets the next free id, 2.
  EXPECT_EQ(a->at(1).second, 2);
  EXPECT_EQ(a->at(0).first, kernels::CohortBucket(std::int64_t{3}));
}

TEST_F(Fetch, TheBudgetStopsReadingAsUnsupported) {
  execute::MemoryBudget small(std::uint64_t{1} << 20);
  // The keys are distinct texts, so the interner gains an entry with each row read and its memory
  // counts toward the limit along with the events.
  auto s = stream("SELECT CAST(range AS VARCHAR), range, 1 FROM range(200000)");
  auto f = runtime::fetch_funnel_events(s, false, false, small);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), QueryError::Kind::Unsupported);
  EXPECT_EQ(f.error().display(),
            "This report needs more than 1 MiB to count its events; shorten the date range or add filters.");
  EXPECT_LE(small.peak(), small.limit());
}

TEST_F(Fetch, AnInterruptedPlanStatementIsTimeout) {
  // Twenty billion rows cannot finish before the interrupt comes. An md5 text is never empty, so
  // the filter drops nothing but makes each row cost work.
  auto s = stream("SELECT range, range, 1 FROM range(20000000000) WHERE md5(CAST(range AS VARCHAR)) <> ''");
  auto interrupter = conn_->interrupter();
  std::atomic<bool> done{false};
  // The interrupt is repeated until the fetch has returned, since a single early call might come
  // before there is any work to stop.
  std::thread stopper([&] {
    while (!done.load()) {
      interrupter.interrupt();
      std::this_thread::yield();
    }
  });
  // At 8 GiB the limit is far off, so the read ends by the interrupt and not by an Unsupported
  // refusal from the budget.
  execute::MemoryBudget budget(std::uint64_t{8} << 30);
  auto f = runtime::fetch_funnel_events(s, false, false, budget);
  // done must be set before join, or the thread would loop forever. The join comes before the
  // ASSERT lines because an early return with the thread still joinable would end the whole
  // program.
  done = true;
  stopper.join();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), QueryError::Kind::Timeout);
  // The interrupt alone yields the timeout text; no 30-second timer is set in this test.
  EXPECT_EQ(f.error().display(), "The query took longer than 30 seconds and was stopped.");
}

}  // namespace
}  // namespace tarvo_query

namespace tarvo_query {
namespace {

// The seven events of four people as the retention and attribution statements
// return them: p1 signs up on day 0 and buys on day 1, p2 signs up on day 0 and
// buys on day 2, p3 signs up on day 2, p4 buys twice and never signs up.
constexpr const char* kSevenEvents =
    "CREATE TABLE ev AS SELECT * FROM (VALUES "
    "('p1', 'signup', TIMESTAMP '2024-03-01 00:00:00', NULL, 'google'), "
    "('p1', 'purchase', TIMESTAMP '2024-03-02 00:00:00', 30.0, NULL), "
    "('p2', 'signup', TIMESTAMP '2024-03-01 10:00:00', NULL, 'email'), "
    "('p2', 'purchase', TIMESTAMP '2024-03-03 10:00:00', 10.0, '   '), "
    "('p3', 'signup', TIMESTAMP '2024-03-03 08:00:00', NULL, 'google'), "
    "('p4', 'purchase', TIMESTAMP '2024-03-04 08:00:00', 5.0, NULL), "
    "('p4', 'purchase', TIMESTAMP '2024-03-05 08:00:00', 5.0, NULL)) t(person, event, happened, amount, channel)";

TEST_F(Fetch, RetentionRowsIntoTheKernel) {
  auto made = conn_->query(kSevenEvents);
  ASSERT_TRUE(made) << made.error().message();
  const char* sql =
      "SELECT person AS entity_key, CAST(datediff('day', DATE '2024-03-01', CAST(happened AS DATE)) AS INTEGER) AS "
      "bucket_index, CAST((CASE WHEN event = 'signup' THEN 1 ELSE 0 END) | (CASE WHEN event = 'purchase' THEN 2 ELSE 0 "
      "END) AS UTINYINT) AS role_mask FROM ev";
  const std::vector<std::string> labels = {"2024-03-01", "2024-03-02", "2024-03-03"};
  // Six rows come out, periods 0 to 2 for the cohorts of 03-01 and 03-03. Nobody signed up on
  // 03-02, so it has none, and p4 never signed up and counts nowhere. In the first cohort p1 buys
  // on day 1 and p2 on day 2. Exact matching gives period 1 only p1, while on_or_after also counts
  // p2's later purchase, so 1 of 2 becomes 2 of 2.
  struct Case {
    bool on_or_after;
    std::vector<std::string> retained;
  } cases[] = {
      {false, {"2", "1", "1", "1", "0", "0"}},
      {true, {"2", "2", "1", "1", "0", "0"}},
  };
  for (const auto& c : cases) {
    // The stream is opened again for each case because reading it uses it up.
    auto s = stream(sql);
    auto rows = runtime::fetch_retention_rows(s, budget_);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 7u);
    auto t = kernels::evaluate_retention(*rows, labels, 2, c.on_or_after);
    std::vector<std::string> retained;
    for (const auto& r : t.rows) retained.push_back(result::compact_json(*r.find("retained_users")));
    EXPECT_EQ(retained, c.retained) << c.on_or_after;
    EXPECT_EQ(
        result::compact_json(t.rows[1]),
        c.on_or_after
            ? R"({"cohort_date":"2024-03-01","period":1,"cohort_size":2,"retained_users":2,"retention_pct":100.0})"
            : R"({"cohort_date":"2024-03-01","period":1,"cohort_size":2,"retained_users":1,"retention_pct":50.0})");
  }
}

TEST_F(Fetch, AttributionRowsIntoTheKernel) {
  auto made = conn_->query(kSevenEvents);
  ASSERT_TRUE(made) << made.error().message();
  auto s = stream(
      "SELECT person AS entity_key, epoch_us(happened) AS time_us, event = 'purchase' AS is_conversion, "
      "CASE WHEN event = 'purchase' THEN amount ELSE 0.0 END AS conversion_value, channel AS channel_val FROM ev");
  auto rows = runtime::fetch_attribution_rows(s, budget_);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->channels, (std::vector<std::string>{"google", "email"}));  // the blank text is no channel
  // The window of 7 days is given in microseconds to match epoch_us. p1's 30.0 goes to google and
  // p2's 10.0 to email, the channels of their signups. p4 has no channel at all, so both purchases
  // fall to (direct) with 5 + 5 = 10. Shares go by conversions: 2 of 4 is 50 percent.
  auto t =
      kernels::evaluate_attribution(rows->rows, rows->channels, {"last_touch"}, 0, 7 * 86'400'000'000LL, "channel");
  ASSERT_TRUE(t) << t.error().display();
  std::vector<std::string> out;
  // The expected (direct) line below needs the raw string delimiter j, because its text contains a
  // closing parenthesis followed by a quote, which would end a plain raw string.
  for (const auto& r : t->rows) out.push_back(result::compact_json(r));
  // Equal revenue: more conversions first.
  EXPECT_EQ(out,
            (std::vector<std::string>{
                R"({"channel":"google","model":"last_touch","conversions":1.0,"revenue":30.0,"share_pct":25.0})",
                R"j({"channel":"(direct)","model":"last_touch","conversions":2.0,"revenue":10.0,"share_pct":50.0})j",
                R"({"channel":"email","model":"last_touch","conversions":1.0,"revenue":10.0,"share_pct":25.0})",
            }));
  // A numeric channel is accepted and becomes the text "7".
  auto numeric = stream("SELECT 'p', 1::BIGINT, true, 2.5, 7");
  auto n = runtime::fetch_attribution_rows(numeric, budget_);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(n->channels, (std::vector<std::string>{"7"}));
}

}  // namespace
}  // namespace tarvo_query
