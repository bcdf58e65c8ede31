/*
 * Exercises catalog snapshots, table resolution and aggregate reports against tables created on a
 * test warehouse connection. Apart from the query text check and the empty warehouse case, tests
 * get their catalog from one helper that creates schemas and tables, then reads them into a
 * snapshot. Resolution is then checked through the returned table or the exact error message, so a
 * reworded message fails here too. No catalog is shared between tests.
 */
#include "query/catalog/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/catalog/aggregate.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query::catalog {
namespace {

using error::QueryError;

// A warehouse of the given schemas and tables ("gold.events(a INT, b VARCHAR)").
CatalogSnapshot snapshot_of(std::initializer_list<const char*> tables) {
  auto conn = test::warehouse();
  // "main" is not in this list, yet some tests create main.events, so the connection must already
  // provide that schema.
  for (const char* schema : {"gold", "models", "tarvo", "identity", "raw", "other"})
    EXPECT_TRUE(conn.query(fmt::format("CREATE SCHEMA IF NOT EXISTS {}", schema)));
  for (const char* table : tables) {
    // The checks here are EXPECT rather than ASSERT because gtest's fatal assertions need a
    // function returning void. A failed CREATE is reported and the loop goes on.
    auto made = conn.query(fmt::format("CREATE TABLE {}", table));
    EXPECT_TRUE(made) << made.error().message();
  }
  auto catalog = CatalogSnapshot::from_connection(conn);
  EXPECT_TRUE(catalog) << catalog.error().display();
  // The connection goes out of scope on return, so tests query the snapshot without it.
  return std::move(*catalog);
}

TEST(Catalog, QueryIsTheFixedText) {
  // Whitespace counts: the 17 spaces of indentation before FROM are part of the text, so
  // reindenting the query breaks both checks.
  EXPECT_EQ(catalog_query().size(), 259u);
  EXPECT_TRUE(catalog_query().starts_with("SELECT table_schema, table_name, column_name, data_type\n" +
                                          std::string(17, ' ') + "FROM information_schema.columns\n"));
}

TEST(Catalog, ReadsTheFiveSchemasInOrdinalOrder) {
  auto catalog = snapshot_of({"gold.events(zeta INT, alpha VARCHAR, \"Mixed\" TIMESTAMP)", "main.events(a INT)",
                              "other.events(a INT)", "raw.x(a DOUBLE)"});
  // Four tables are created and two remain, gold.events and raw.x; main and other are not read.
  ASSERT_EQ(catalog.tables().size(), 2u);
  const auto* events = catalog.get("gold", "events");
  ASSERT_NE(events, nullptr);
  // Declaration order, with zeta before alpha, so sorting the columns by name would fail.
  EXPECT_EQ(events->columns, (std::vector<std::string>{"zeta", "alpha", "Mixed"}));
  EXPECT_EQ(events->column_types.at("Mixed"), "TIMESTAMP");
  EXPECT_EQ(events->column_types.at("alpha"), "VARCHAR");
  EXPECT_TRUE(events->has_column("Mixed"));
  EXPECT_FALSE(events->has_column("mixed"));
  // Schema lookup is case-sensitive, as the column lookup above is.
  EXPECT_EQ(catalog.get("GOLD", "events"), nullptr);
  EXPECT_EQ(catalog.get("main", "events"), nullptr);
  EXPECT_EQ(catalog.resolve_first({}), nullptr);
  EXPECT_EQ(events->table_ref(), (TableRef{"gold", "events"}));
}

TEST(Catalog, EmptyWarehouseIsNoFailure) {
  auto conn = test::warehouse();
  auto catalog = CatalogSnapshot::from_connection(conn);
  // Reading zero tables succeeds; the error appears only once a table is resolved.
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->tables().empty());
  EXPECT_EQ(catalog->resolve_ads(std::nullopt).error().message(),
            "No ad data table found (expected gold.ad_data or models.ads).");
}

TEST(Catalog, ResolvesByPreferenceAndOverride) {
  struct Case {
    // Aggregate initialization keeps the backing arrays alive as long as cases. Giving Case a
    // constructor that takes the list would leave it dangling.
    std::initializer_list<const char*> tables;
    std::optional<TableRef> override_ref;
    const char* found;  // schema.table, or the error
  } cases[] = {
      {{"gold.events(a INT)", "models.events(a INT)"}, std::nullopt, "gold.events"},
      {{"models.events(a INT)", "tarvo.canonical_events(a INT)"}, std::nullopt, "models.events"},
      {{"tarvo.canonical_events(a INT)"}, std::nullopt, "tarvo.canonical_events"},
      {{"gold.events(a INT)", "raw.mine(a INT)"}, TableRef{"raw", "mine"}, "raw.mine"},
      {{"gold.events(a INT)"}, TableRef{"raw", "mine"}, "Missing table raw.mine."},
      {{"gold.events(a INT)"}, TableRef{"gold", "x\"; --"}, "Missing table gold.x\"; --."},
      {{"main.events(a INT)"},
       std::nullopt,
       "No events table found (expected gold.events, models.events, or tarvo.canonical_events)."},
  };
  // An override replaces the preference order entirely: raw.mine wins although gold.events exists,
  // and when raw.mine is absent there is no fallback to gold.events. The name with a quote in it
  // is simply not found and is echoed unescaped in the message.
  for (const auto& c : cases) {
    auto catalog = snapshot_of(c.tables);
    auto events = catalog.resolve_events(c.override_ref);
    if (events) {
      EXPECT_EQ(fmt::format("{}.{}", events->get().schema, events->get().table), c.found);
    } else {
      EXPECT_EQ(events.error().kind(), QueryError::Kind::MissingTable);
      EXPECT_EQ(events.error().message(), c.found);
    }
  }
  // With no gold tables present, each family falls back to its models table.
  auto marketing = snapshot_of({"models.ads(a INT)", "models.seo(a INT)", "models.social(a INT)"});
  EXPECT_EQ(marketing.resolve_ads(std::nullopt)->get().table, "ads");
  EXPECT_EQ(marketing.resolve_seo(std::nullopt)->get().table, "seo");
  EXPECT_EQ(marketing.resolve_social(std::nullopt)->get().table, "social");
  EXPECT_EQ(snapshot_of({}).resolve_social(std::nullopt).error().message(),
            "No social data table found (expected gold.social_data or models.social).");
  EXPECT_EQ(snapshot_of({}).resolve_seo(std::nullopt).error().message(),
            "No SEO data table found (expected gold.seo_data or models.seo).");
}

TEST(AggregateReports, BuiltInFamilies) {
  auto catalog = snapshot_of({"gold.ad_data(v_date DATE, v_spend DOUBLE, campaign_goal VARCHAR)",
                              "gold.seo_data(v_date DATE, extra VARCHAR)", "gold.social_data(v_date DATE)"});
  auto ads = catalog.resolve_aggregate("aggregate:ads:ad_data", std::nullopt, {});
  ASSERT_TRUE(ads);
  // The count comes from the ads family, not the table, which has only three columns.
  ASSERT_EQ(ads->fields.size(), 32u);
  EXPECT_EQ(ads->fields[21].label, "Spend (Local)");  // listed though the table lacks it
  EXPECT_EQ(ads->fields[27].numerator, "v_clicks");
  EXPECT_EQ(ads->fields[31],
            (AggregateFieldSpec{
                "campaign_goal", "campaign_goal", {}, {}, {}, false, AggregateValueKind::Text, std::nullopt}));
  EXPECT_EQ(ads->dataset, "ad_data");
  EXPECT_EQ(ads->table.table, "ad_data");

  auto seo = catalog.resolve_aggregate("aggregate:seo:search_console", std::nullopt, {});
  ASSERT_TRUE(seo);
  // The report keeps the requested id, while its dataset is seo_data rather than search_console.
  EXPECT_EQ(seo->id, "aggregate:seo:search_console");
  EXPECT_EQ(seo->dataset, "seo_data");
  EXPECT_EQ(seo->fields.size(), 12u);
  EXPECT_EQ(seo->fields[11].rollup, AggregateRollup::WeightedAverage);
  EXPECT_EQ(seo->fields[11].weight, "v_impressions");
  // Sixteen fields from a table with a single column.
  EXPECT_EQ(catalog.resolve_aggregate("aggregate:social:social_data", std::nullopt, {})->fields.size(), 16u);
}

TEST(AggregateReports, RegisteredFirstThenRefusals) {
  auto empty = snapshot_of({});
  RegisteredReports registered{
      {"aggregate:ads:ad_data", AggregateReportSpec{.id = "aggregate:ads:ad_data", .label = "Mine"}}};
  // The catalog has no tables, so success shows that a registered report is returned without
  // needing its table.
  EXPECT_EQ(empty.resolve_aggregate("aggregate:ads:ad_data", std::nullopt, registered)->label, "Mine");

  auto catalog = snapshot_of({"gold.social_data(v_date DATE)"});
  struct Case {
    const char* id;
    std::optional<TableRef> override_ref;
    QueryError error;
  } cases[] = {
      {"aggregate:ads:AD_DATA", std::nullopt,
       QueryError::unsupported("Aggregate Data report \"aggregate:ads:AD_DATA\" is not registered.")},
      {"aggregate:seo:seo_data", std::nullopt,
       QueryError::missing_table("No SEO data table found (expected gold.seo_data or models.seo).")},
      {"aggregate:social:social_data", TableRef{"gold", "nope"}, QueryError::missing_table("Missing table gold.nope.")},
  };
  // The first row expects "not registered" although no ad table exists either, so the id is
  // checked before the table is looked up, and with case significant. In the last row
  // gold.social_data exists, but the missing override still wins.
  for (const auto& c : cases) {
    auto report = catalog.resolve_aggregate(c.id, c.override_ref, {});
    // Fatal, because error() below may be read only when the result holds an error; the id tells
    // which row failed.
    ASSERT_FALSE(report) << c.id;
    EXPECT_EQ(report.error(), c.error);
  }
}

}  // namespace
}  // namespace tarvo_query::catalog
