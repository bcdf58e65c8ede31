#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_rows_fixture.hpp"
#include "ingest/destination/destination_file.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace destination_test;
using rows::Kept;
using rows::SentChange;

class Bookkeeping : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rows::ensure_state(conn)); }
  // A pending table whose rows carry these cursors, in __n order.
  void pending_cursors(std::string_view values) {
    exec(conn, fmt::format("CREATE OR REPLACE TEMP TABLE __tarvo_pending AS SELECT row_number() OVER () AS __n, "
                           "c AS __cursor FROM (VALUES {}) t(c)",
                           values));
  }
  std::optional<std::string> after(std::int64_t settled) {
    auto c = rows::cursor_after(conn, "s1", "BIGINT", settled);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : std::optional<std::string>("error");
  }
  duck::Connection conn = memory_warehouse();
};

}  // namespace

TEST_F(Bookkeeping, CursorAfterNeverPassesAnUnsettledValue) {
  pending_cursors("(1), (2), (2), (2)");
  EXPECT_EQ(after(0), std::nullopt);
  EXPECT_EQ(after(3), "1");
  EXPECT_EQ(after(4), "2");
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {}, {}, std::string("5")));
  EXPECT_EQ(after(4), "5");
}

TEST_F(Bookkeeping, CursorsOneTwoTwoTwoWithTheFourthUnsettledKeepOne) {
  pending_cursors("(1), (2), (2), (2)");
  // Rows 1 to 3 settled, the fourth refused by a sign-in failure: the saved
  // cursor stays where no row of value 2 is lost.
  auto c = after(3);
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {}, {}, c));
  EXPECT_EQ(rows::saved_cursor(conn, "s1").value(), "1");
}

TEST_F(Bookkeeping, RecordReplacesTheHashAndClearsThePayload) {
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::RecordWithPayload, {{"k", "h1", R"({"f":{}})"}}, {}, {}));
  EXPECT_EQ(scalar(conn, "SELECT payload FROM _tarvo_destinations.sent"), R"({"f":{}})");
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Record, {{"k", "h2", R"({"f":{}})"}}, {}, {}));
  EXPECT_EQ(scalar(conn, "SELECT hash FROM _tarvo_destinations.sent"), "h2");
  EXPECT_EQ(scalar(conn, "SELECT payload FROM _tarvo_destinations.sent"), std::nullopt);
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Remove, {{"k", "h2", ""}}, {}, {}));
  EXPECT_EQ(rows::sent_count(conn, "s1"), 0);
}

TEST_F(Bookkeeping, OneCommitRecordsEveryKeyOnceItsLastRowWinning) {
  // Keys given once each, then a key given twice in one set: the record of
  // each key is its last row, as row by row statements would leave it.
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::RecordWithPayload,
                           {{"a", "h1", "1"}, {"b", "h1", "2"}, {"c", "h1", "3"}}, {}, {}));
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::RecordWithPayload,
                           {{"b", "h2", "4"}, {"d", "h1", "5"}, {"b", "h3", "6"}}, {}, {}));
  EXPECT_EQ(scalar(conn,
                   "SELECT string_agg(key || '=' || hash || ':' || payload, ',' ORDER BY key) FROM "
                   "_tarvo_destinations.sent WHERE sync_id = 's1'"),
            "a=h1:1,b=h3:6,c=h1:3,d=h1:5");
}

TEST_F(Bookkeeping, FailedCommitRecordsNothing) {
  exec(conn, "DROP TABLE _tarvo_destinations.cursors");
  auto done = rows::commit(conn, "s1", "run", SentChange::Record, {{"k", "h", ""}},
                           {{.key = "r", .hash = "h", .kind = "data", .message = "no"}}, std::string("7"));
  ASSERT_FALSE(done);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM _tarvo_destinations.sent"), "0");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM _tarvo_destinations.rejected"), "0");
}

TEST_F(Bookkeeping, RejectedRowsNewestFirstThenByKey) {
  ASSERT_TRUE(rows::commit(conn, "s1", "run1", SentChange::Leave, {},
                           {{.key = "b", .hash = "h", .kind = "data", .message = "no", .code = "400"},
                            {.key = "a", .hash = "h", .kind = "unknown", .message = "May have arrived: x"}},
                           {}));
  auto rows = rows::rejected(conn, "s1", 10);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].key, "a");
  EXPECT_EQ((*rows)[0].kind, "unknown");
  EXPECT_EQ((*rows)[0].code, std::nullopt);
  EXPECT_EQ((*rows)[1].code, "400");
  EXPECT_EQ((*rows)[1].attempts, 1);
  EXPECT_EQ((*rows)[1].run_id, "run1");
  EXPECT_EQ((*rows)[1].rejected_at.size(), 20u);
}

TEST_F(Bookkeeping, ChangedKeepsWhatItMay) {
  auto fill = [&] {
    ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Record, {{"k", "h", ""}},
                             {{.key = "r", .hash = "h", .kind = "data", .message = "no"}}, std::string("9")));
  };
  auto count = [&](std::string_view t) {
    return *scalar(conn, fmt::format("SELECT count(*) FROM _tarvo_destinations.{}", t));
  };
  const auto& audience = find_bundled("meta_ads")->objects[0].second;
  auto list = [](std::string_view id, std::string_view extra = "") {
    return settings(fmt::format(
        R"({{"object":"audience_members","mode":"hash_diff","target":{{"id":"{}"}},"mapping":{{"email":{{"column":"e"}}{}}}}})",
        id, extra));
  };
  fill();
  EXPECT_EQ(rows::changed(conn, "s1", audience, list("1"), list("1", R"(,"phone":{"column":"p"})")), Kept::SentRows);
  EXPECT_EQ(count("sent"), "1");
  EXPECT_EQ(count("rejected"), "0");
  EXPECT_EQ(count("cursors"), "0");
  fill();
  EXPECT_EQ(rows::changed(conn, "s1", audience, list("1"), list("2")), Kept::Nothing);
  EXPECT_EQ(count("sent"), "0");

  // Events sent once keep their cursor across a mapping edit, and the rows
  // refused stay to be sent again.
  const auto& events = find_bundled("google_analytics_4")->objects[0].second;
  auto ga = [](std::string_view column) {
    return settings(fmt::format(
        R"({{"object":"events","mode":"incremental","cursor":"at","mapping":{{"name":{{"column":"{}"}}}}}})", column));
  };
  fill();
  EXPECT_EQ(rows::changed(conn, "s1", events, ga("event"), ga("event_name")), Kept::Cursor);
  EXPECT_EQ(rows::saved_cursor(conn, "s1").value(), "9");
  EXPECT_EQ(count("sent"), "0");
  EXPECT_EQ(count("rejected"), "1");
  auto other_cursor = settings(R"({"object":"events","mode":"incremental","cursor":"ts"})");
  EXPECT_EQ(rows::changed(conn, "s1", events, ga("event"), other_cursor), Kept::Nothing);
  EXPECT_EQ(rows::saved_cursor(conn, "s1").value(), std::nullopt);

  // An object without row_is_key forgets, even for a setting's value.
  const auto& contacts = find_bundled("hubspot")->objects[0].second;
  fill();
  auto c = [](std::string_view op) {
    return settings(fmt::format(R"({{"object":"contacts","mode":"hash_diff","operation":"{}"}})", op));
  };
  EXPECT_EQ(rows::changed(conn, "s1", contacts, c("upsert"), c("upsert")), Kept::Nothing);
  EXPECT_EQ(count("sent"), "0");
}

TEST_F(Bookkeeping, ForgetClearsEveryTable) {
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Record, {{"k", "h", ""}}, {}, std::string("1")));
  ASSERT_TRUE(rows::commit(conn, "s2", "run", SentChange::Record, {{"k", "h", ""}}, {}, std::string("1")));
  ASSERT_TRUE(rows::forget(conn, "s1"));
  EXPECT_EQ(rows::sent_count(conn, "s1"), 0);
  EXPECT_EQ(rows::sent_count(conn, "s2"), 1);
  EXPECT_EQ(rows::saved_cursor(conn, "s1").value(), std::nullopt);
}
