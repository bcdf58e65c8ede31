// The paged Customers preview over a hand-seeded table shaped like the
// customer list, held against the same questions asked by hand.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/customer_properties/preview.hpp"
#include "support/memory_warehouse.hpp"

namespace tarvo_engine::customer_properties {
namespace {

class CustomerPreview : public ::testing::Test {
 protected:
  void SetUp() override { warehouse_.open(); }
  void run(const std::string& sql) { warehouse_.run(sql); }
  // identity.customer_list's columns, and models.customers over it.
  void seed() {
    run("CREATE SCHEMA identity");
    run("CREATE SCHEMA models");
    run("CREATE TABLE identity.customer_list (vuid VARCHAR, primary_email VARCHAR, primary_phone VARCHAR, full_name "
        "VARCHAR, first_name VARCHAR, last_name VARCHAR, country VARCHAR, region VARCHAR, city VARCHAR, postal_code "
        "VARCHAR, emails VARCHAR[], phones VARCHAR[], device_ids VARCHAR[], customer_ids VARCHAR[], sources "
        "VARCHAR[], source_count BIGINT, identifier_count BIGINT, first_seen_at TIMESTAMP, last_seen_at TIMESTAMP, "
        "properties JSON, updated_at TIMESTAMP, resolved_at TIMESTAMP)");
    person("v-a", "'a@x.com'", "'Ann Lee'", "NULL", "'2026-01-03 00:00:00'");
    person("v-b", "'b@x.com'", "'o''brien'", "'+15550100'", "'2026-01-04 00:00:00'");
    person("v-c", "NULL", "'Plan 500'", "NULL", "NULL");
    person("v-d", "'d@y.org'", "NULL", "NULL", "'2026-01-03 00:00:00'");
    run("CREATE VIEW models.customers AS SELECT * FROM identity.customer_list");
  }
  // One person of the list, each value as SQL.
  void person(const std::string& vuid, const std::string& email, const std::string& name, const std::string& phone,
              const std::string& updated) {
    run("INSERT INTO identity.customer_list (vuid, primary_email, full_name, primary_phone, emails, source_count, "
        "properties, updated_at) VALUES ('" +
        vuid + "', " + email + ", " + name + ", " + phone + ", [" + email + "], 1, '{\"plan\": \"pro\"}', " + updated +
        ")");
  }
  std::vector<std::string> vuids(const CustomerRecordsPage& page) {
    std::vector<std::string> out;
    for (const auto& r : page.rows) out.push_back(r.front().value_or("NULL"));
    return out;
  }
  std::int64_t by_hand(const std::string& where) {
    auto r = warehouse_.conn().query("SELECT count(*) FROM models.customers " + where);
    EXPECT_TRUE(r);
    return r ? r->int64(0, 0).value().value_or(-1) : -1;
  }
  test::MemoryWarehouse warehouse_;
};

TEST_F(CustomerPreview, BeforeTheCustomersViewThePageIsEmpty) {
  auto page = customer_records_preview(warehouse_.conn(), std::nullopt, 50, 0);
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_EQ(page->total, 0);
  EXPECT_TRUE(page->columns.empty());
  EXPECT_TRUE(page->rows.empty());
}

TEST_F(CustomerPreview, RowsComeNewestFirstWithTypedColumnsAndNoProperties) {
  seed();
  auto page = customer_records_preview(warehouse_.conn(), "   ", 50, 0).value();
  EXPECT_EQ(page.total, 4);
  EXPECT_EQ(vuids(page), (std::vector<std::string>{"v-b", "v-a", "v-d", "v-c"}));
  ASSERT_EQ(page.columns.size(), 21u);
  EXPECT_EQ(page.columns[0], (PreviewColumn{"vuid", "string"}));
  EXPECT_EQ(page.columns[10], (PreviewColumn{"emails", "array"}));
  EXPECT_EQ(page.columns[15], (PreviewColumn{"source_count", "integer"}));
  EXPECT_EQ(page.columns[19], (PreviewColumn{"updated_at", "timestamp"}));
  ASSERT_EQ(page.rows[0].size(), 21u);
  EXPECT_EQ(page.rows[0][1], "b@x.com");
  EXPECT_EQ(page.rows[0][4], std::nullopt);
}

// The text is found as it is written: "%" and "_" in it matched any text
// and any one character, so "%" found every customer.
TEST_F(CustomerPreview, TheSearchLooksInFourColumnsForTheTextAsWritten) {
  seed();
  person("v-e", "'e@x.com'", "'Deal 50% a_b'", "NULL", "'2026-01-01 00:00:00'");
  struct Case {
    const char* search;
    std::vector<std::string> vuids;
    const char* by_hand;  // the same question in SQL
  } cases[] = {
      {" A@X ", {"v-a"}, "WHERE lower(primary_email) LIKE '%a@x%'"},
      {"O'Brien", {"v-b"}, "WHERE lower(full_name) LIKE '%o''brien%'"},
      {"50", {"v-b", "v-e", "v-c"}, "WHERE full_name LIKE '%50%' OR primary_phone LIKE '%50%'"},
      {"50%", {"v-e"}, "WHERE strpos(full_name, '50%') > 0"},
      {"%", {"v-e"}, "WHERE strpos(full_name, '%') > 0"},
      {"a_b", {"v-e"}, "WHERE strpos(full_name, 'a_b') > 0"},
      {"5_0", {}, "WHERE false"},
      {"+1555", {"v-b"}, "WHERE primary_phone LIKE '%+1555%'"},
      {"V-D", {"v-d"}, "WHERE vuid = 'v-d'"},
      {"x.com", {"v-b", "v-a", "v-e"}, "WHERE primary_email LIKE '%x.com'"},
      {"nobody", {}, "WHERE false"},
  };
  for (const auto& c : cases) {
    auto page = customer_records_preview(warehouse_.conn(), std::string(c.search), 50, 0);
    ASSERT_TRUE(page) << c.search << ": " << page.error().chain();
    EXPECT_EQ(vuids(*page), c.vuids) << c.search;
    EXPECT_EQ(page->total, by_hand(c.by_hand)) << c.search;
  }
}

// The search text is lower-cased as the columns are, by the warehouse: a
// capital dotted I lower-cased on its own ("i" and a combining dot) found
// nothing that DuckDB lower-cases to a plain "i".
TEST_F(CustomerPreview, TheSearchTextIsLowerCasedAsTheColumnsAre) {
  seed();
  person("v-i", "'istanbul@x.com'", "'İzmir Öz'", "NULL", "'2026-01-01 00:00:00'");
  struct Case {
    const char* search;
    std::vector<std::string> vuids;
    const char* by_hand;
  } cases[] = {
      {"İSTANBUL", {"v-i"}, "WHERE contains(lower(primary_email), lower('İSTANBUL'))"},
      {"izmir", {"v-i"}, "WHERE contains(lower(full_name), 'izmir')"},
      {"İZMİR ÖZ", {"v-i"}, "WHERE contains(lower(full_name), lower('İZMİR ÖZ'))"},
  };
  for (const auto& c : cases) {
    auto page = customer_records_preview(warehouse_.conn(), std::string(c.search), 50, 0);
    ASSERT_TRUE(page) << c.search << ": " << page.error().chain();
    EXPECT_EQ(vuids(*page), c.vuids) << c.search;
    EXPECT_EQ(page->total, by_hand(c.by_hand)) << c.search;
  }
}

TEST_F(CustomerPreview, ThePageSizeIsHeldToOneToTwoHundred) {
  seed();
  run("INSERT INTO identity.customer_list (vuid) SELECT 'bulk-' || lpad(i::VARCHAR, 4, '0') FROM range(300) t(i)");
  struct Case {
    std::uint64_t limit;
    std::uint64_t offset;
    std::size_t rows;
  } cases[] = {{0, 0, 1},
               {1, 0, 1},
               {1000, 0, 200},
               {200, 0, 200},
               {50, 300, 4},
               {50, 10000, 0},
               // past what DuckDB takes as an offset
               {50, std::uint64_t{1} << 63, 0},
               {50, ~std::uint64_t{0}, 0}};
  for (const auto& c : cases) {
    auto got = customer_records_preview(warehouse_.conn(), std::nullopt, c.limit, c.offset);
    ASSERT_TRUE(got) << got.error().chain();
    const auto& page = *got;
    EXPECT_EQ(page.rows.size(), c.rows) << c.limit << "/" << c.offset;
    EXPECT_EQ(page.total, 304);
  }
  auto search = customer_records_preview(warehouse_.conn(), std::string("A@X"), 0, 0).value();
  EXPECT_EQ(search.total, 1);
  EXPECT_EQ(search.rows.size(), 1u);
}

}  // namespace
}  // namespace tarvo_engine::customer_properties
