#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_rows_fixture.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace destination_test;
using rows::Input;
using rows::RejectionRecord;
using rows::SentChange;
using rows::SentRecord;

const Input kInput{"main", "people"};

// An object keyed by email with a name field.
ObjectSpec people() {
  ObjectSpec o = read_object("    key: email\n");
  o.modes = {Mode::FullRefresh, Mode::Incremental, Mode::HashDiff};
  return o;
}

class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(conn, "CREATE TABLE people (email VARCHAR, updated BIGINT)");
    exec(conn,
         "INSERT INTO people VALUES ('a@x.com', 1), ('b@x.com', 2), ('b@x.com', NULL), ('c@x.com', 5), "
         "(NULL, 3)");
  }
  rows::SelectionCounts select(std::string_view json) {
    auto counts = rows::select(conn, "s1", object, settings(json), kInput);
    EXPECT_TRUE(counts) << counts.error().message();
    return counts ? *counts : rows::SelectionCounts{};
  }
  void reject(const std::string& key, const std::string& hash, std::string kind = "data") {
    ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {},
                             {RejectionRecord{.key = key, .hash = hash, .kind = std::move(kind), .message = "no"}},
                             std::nullopt));
  }
  std::string hash_of(std::string_view key) {
    return *scalar(conn, fmt::format("SELECT __hash FROM __tarvo_pending WHERE __rkey = '{}'", key));
  }
  duck::Connection conn = memory_warehouse();
  ObjectSpec object = people();
};

}  // namespace

TEST_F(Rows, FullRefreshSendsEveryRowButParkedOnes) {
  auto c = select(R"({"object":"o","mode":"full_refresh","mapping":{"email":{"column":"email"}}})");
  EXPECT_EQ(c.input, 5u);
  EXPECT_EQ(c.pending, 5u);
  EXPECT_EQ(c.no_key + c.duplicates + c.unchanged + c.removed + c.no_cursor, 0u);
  std::string b = hash_of("b@x.com");
  for (int i = 0; i < 3; ++i) reject("b@x.com", b);
  c = select(R"({"object":"o","mode":"full_refresh","mapping":{"email":{"column":"email"}}})");
  EXPECT_EQ(c.parked, 2u);  // both rows of b share the key and the payload
  EXPECT_EQ(c.pending, 3u);
}

TEST_F(Rows, IncrementalSendsPastTheCursorAndDataRejections) {
  const char* json = R"({"object":"o","mode":"incremental","cursor":"updated","mapping":{"email":{"column":"email"}}})";
  auto c = select(json);
  EXPECT_EQ(c.no_cursor, 1u);
  EXPECT_EQ(pending_keys(conn),
            (std::vector<std::string>{"a@x.com", "b@x.com", hash_of(pending_keys(conn)[2]), "c@x.com"}));
  std::string a = hash_of("a@x.com");
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {}, {}, std::string("3")));
  reject("a@x.com", a);
  select(json);
  EXPECT_EQ(pending_keys(conn), (std::vector<std::string>{"a@x.com", "c@x.com"}));
}

TEST_F(Rows, ChangedRowsKeepsTheNewestRowPerKey) {
  const char* json = R"({"object":"o","mode":"hash_diff","cursor":"updated","mapping":{"email":{"column":"email"}}})";
  auto c = select(json);
  EXPECT_EQ(c.input, 5u);
  EXPECT_EQ(c.no_key, 1u);
  EXPECT_EQ(c.duplicates, 1u);
  EXPECT_EQ(c.pending, 3u);
  auto page = rows::pending(conn, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 3u);
  std::vector<SentRecord> sent;
  for (const auto& r : *page) sent.push_back({r.key, r.hash, r.payload->dump()});
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::RecordWithPayload, sent, {}, std::nullopt));
  exec(conn, "UPDATE people SET email = 'd@x.com' WHERE email = 'c@x.com'");
  c = select(json);
  EXPECT_EQ(c.unchanged, 2u);
  EXPECT_EQ(c.removed, 1u);
  EXPECT_EQ(pending_keys(conn), std::vector<std::string>{"d@x.com"});
  auto removal = rows::select_removed(conn, "s1");
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->to_remove, 1);
  EXPECT_EQ(removal->forgotten, 0);
  EXPECT_EQ(removal->fields, std::vector<std::string>{"email"});
  EXPECT_EQ(pending_keys(conn), std::vector<std::string>{"c@x.com"});
  EXPECT_TRUE(rows::pending(conn, 1, 10)->empty());
}

TEST_F(Rows, RemovalForgetsRowsSentWithoutPayload) {
  ASSERT_TRUE(rows::ensure_state(conn));
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Record, {{"gone@x.com", "h", ""}}, {}, std::nullopt));
  auto c = select(R"({"object":"o","mode":"hash_diff","mapping":{"email":{"column":"email"}}})");
  EXPECT_EQ(c.removed, 1u);
  auto removal = rows::select_removed(conn, "s1");
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_EQ(removal->forgotten, 1);
  EXPECT_EQ(removal->to_remove, 0);
  EXPECT_EQ(rows::sent_count(conn, "s1"), 0);
}

TEST_F(Rows, ParkedAfterThreeRejectionsUntilThePayloadChanges) {
  const char* json = R"({"object":"o","mode":"hash_diff","mapping":{"email":{"column":"email"}}})";
  select(json);
  std::string a = hash_of("a@x.com");
  reject("a@x.com", a);
  reject("a@x.com", a);
  EXPECT_EQ(*scalar(conn, "SELECT attempts FROM _tarvo_destinations.rejected WHERE key = 'a@x.com'"), "2");
  reject("a@x.com", a);
  auto c = select(json);
  EXPECT_EQ(c.parked, 1u);
  EXPECT_EQ(pending_keys(conn), (std::vector<std::string>{"b@x.com", "c@x.com"}));
  reject("a@x.com", "changed");
  EXPECT_EQ(*scalar(conn, "SELECT attempts FROM _tarvo_destinations.rejected WHERE key = 'a@x.com'"), "1");
  c = select(json);
  EXPECT_EQ(c.parked, 0u);
  // Accepted again, the rejection goes even when nothing is recorded as sent.
  ASSERT_TRUE(rows::commit(conn, "s1", "run", SentChange::Leave, {{"a@x.com", a, ""}}, {}, std::nullopt));
  EXPECT_EQ(*scalar(conn, "SELECT count(*) FROM _tarvo_destinations.rejected"), "0");
}

TEST_F(Rows, MissingInputIsNamed) {
  auto c = rows::select(conn, "s1", object, settings(R"({"object":"o","mode":"full_refresh"})"), {"main", "nope"});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("nope"), std::string::npos) << c.error().message();
}

TEST_F(Rows, UnknownColumnIsABinderError) {
  auto c =
      rows::select(conn, "s1", object,
                   settings(R"({"object":"o","mode":"full_refresh","mapping":{"email":{"column":"mail"}}})"), kInput);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("Binder Error"), std::string::npos) << c.error().message();
}
