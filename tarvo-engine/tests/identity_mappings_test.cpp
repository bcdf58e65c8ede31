// Identity column mappings of a source's tables: the tables offered, the
// checks of a save with their sentences (nothing stored on refusal), and
// changing and deleting a mapping, each followed by the models' upkeep.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "engine/identity_graph/mappings.hpp"
#include "engine/identity_graph/records.hpp"
#include "engine/identity_graph/refusal.hpp"
#include "engine/identity_graph/settings_page.hpp"
#include "engine/identity_graph/trust.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "support/clock_race.hpp"
#include "support/control_fixture.hpp"
#include "support/memory_warehouse.hpp"

namespace tarvo_engine::identity_graph {
namespace {

constexpr const char* kShop = "1a2b3c4d-9999-0000-0000-000000000000";
constexpr const char* kCrm = "2b3c4d5e-0000-0000-0000-000000000000";

class IdentityMappings : public control::test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    for (auto [id, name, connector] : {std::tuple{kShop, "Shop", "shopify"}, std::tuple{kCrm, "CRM", "hubspot"}}) {
      ASSERT_TRUE(
          control::sources::insert_source(db(), id, name, connector, nlohmann::ordered_json::object(), std::nullopt));
    }
    warehouse_.open();
    orders_ = tarvo_ingest::duckdb::raw_table_name("shopify", kShop, "orders");
    run("CREATE SCHEMA raw");
    run("CREATE TABLE raw." + orders_ + " (id VARCHAR, email VARCHAR, phone VARCHAR, props JSON)");
    run("INSERT INTO raw." + orders_ + " VALUES ('1', 'a@x.com', '+15550100', '{\"plan\": \"pro\", \"tier\": 2}')");
    run("CREATE TABLE raw." + tarvo_ingest::duckdb::raw_table_name("hubspot", kCrm, "contacts") + " (email VARCHAR)");
  }
  void run(const std::string& sql) { warehouse_.run(sql); }
  InStep counting() {
    return [this]() -> std::expected<void, errs::Error> {
      ++in_step_runs_;
      return {};
    };
  }
  SaveMappings body(std::vector<NewMapping> entries) {
    return {.source_id = kShop, .table_schema = "raw", .table_name = orders_, .mappings = std::move(entries)};
  }
  std::vector<control::IdentityMapping> stored() { return control::identity_mappings(db()).value(); }

  test::MemoryWarehouse warehouse_;
  std::string orders_;
  int in_step_runs_ = 0;
};

TEST_F(IdentityMappings, ASourceOffersOnlyItsOwnRawTables) {
  auto source = control::sources::source(db(), kShop).value().value();
  EXPECT_EQ(source_tables(db(), warehouse_.conn(), source).value(), (std::vector<SourceTable>{{"raw", orders_}}));
}

TEST_F(IdentityMappings, ColumnsOfAJsonColumnAreTyped) {
  auto props = columns(db(), warehouse_.conn(), kShop, "raw", orders_);
  ASSERT_TRUE(props) << props.error().chain();
  std::vector<std::string> seen;
  for (const auto& p : *props) seen.push_back(p.path + ":" + p.data_type + ":" + p.parent);
  EXPECT_EQ(seen, (std::vector<std::string>{"email:string:", "id:string:", "phone:string:", "props:object:",
                                            "props.plan:string:props", "props.tier:integer:props"}));
  EXPECT_EQ(columns(db(), warehouse_.conn(), "nope", "raw", orders_).error().message(), "No source with this id.");
  EXPECT_EQ(columns(db(), warehouse_.conn(), kCrm, "raw", orders_).error().message(),
            "The selected table changed or its columns are unavailable. Reload the columns before saving.");
}

TEST_F(IdentityMappings, ASaveIsRefusedWithItsSentenceAndStoresNothing) {
  ASSERT_TRUE(save_mappings(db(), warehouse_.conn(), body({{"email", "email"}}), counting()));
  const auto before = stored();
  const std::string changed =
      "The selected table changed or its columns are unavailable. Reload the columns before saving.";
  auto other = body({{"phone", "phone"}});
  other.source_id = "nope";
  auto empty_unknown = body({});
  empty_unknown.source_id = "nope";
  auto elsewhere = body({{"phone", "phone"}});
  elsewhere.table_name = "shopify_other_orders";
  struct Case {
    const char* label;
    SaveMappings body;
    std::string error;
  } cases[] = {
      {"unknown source", other, "No source with this id."},
      {"empty list of an unknown source", empty_unknown, "No source with this id."},
      {"empty list", body({}), "Add a field mapping first."},
      {"changed table", elsewhere, changed},
      {"missing column", body({{"fax", "phone"}}), changed},
      {"bad path", body({{"props.a-b", "email"}}), changed},
      {"column twice", body({{"phone", "phone"}, {"phone", "email"}}),
       "Column \"phone\" is mapped twice. Each column may map to only one identifier type."},
      {"already mapped", body({{"email", "phone"}}),
       "Column \"email\" is already mapped on this source. Remove the existing mapping first."},
      {"unknown system", body({{"phone", "loyalty"}}), "Unknown ID system for this workspace."},
      {"another source's system", body({{"phone", "hubspot_2b3c4d5e_user_id"}}),
       "That ID system belongs to another source. Pick a shared ID system or one of this source."},
  };
  for (const auto& c : cases) {
    auto r = save_mappings(db(), warehouse_.conn(), c.body, counting());
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.error) << c.label;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(in_step_runs_, 1);
}

// Two saves mapping one column at once: one is stored, the other is told
// the column is mapped, as a later save is, and stores none of its rows.
// The columns taken were read before the other save's insert, which then
// failed on SQLite's uniqueness, answered as a 500.
TEST_F(IdentityMappings, TwoSavesOfOneColumnAtOnceStoreOneAndTellTheOther) {
  struct Case {
    const char* label;
    std::vector<NewMapping> first;
    std::vector<NewMapping> other;
  } cases[] = {
      {"same system", {{"email", "email"}}, {{"email", "email"}}},
      {"another system", {{"email", "email"}}, {{"email", "shopify_1a2b3c4d_user_id"}}},
      {"with a free column", {{"email", "email"}}, {{"phone", "phone"}, {"email", "email"}}},
  };
  for (const auto& c : cases) {
    for (const auto& m : stored()) ASSERT_TRUE(control::delete_identity_mapping(db(), m.id));
    std::optional<std::expected<std::vector<control::IdentityMapping>, errs::Error>> other;
    ::test::AtFirstClockRead at_insert(
        db(), [&] { other = save_mappings(db(), warehouse_.conn(), body(c.other), counting()); });
    auto first = save_mappings(db(), warehouse_.conn(), body(c.first), counting());
    at_insert.join();
    ASSERT_TRUE(at_insert.fired() && other) << c.label;
    ASSERT_NE(first.has_value(), other->has_value()) << c.label;
    const auto& refused = first ? *other : first;
    EXPECT_TRUE(is_refusal(refused.error())) << refused.error().chain();
    EXPECT_EQ(refused.error().message(),
              "Column \"email\" is already mapped on this source. Remove the existing mapping first.")
        << c.label;
    EXPECT_EQ(stored(), first ? *first : **other) << c.label;
  }
}

TEST_F(IdentityMappings, SavedRowsCarryTheirOwnerAndAPathNotYetSeenIsAccepted) {
  auto rows = save_mappings(db(), warehouse_.conn(),
                            body({{"phone", "phone"}, {"props.email", "email"}, {"id", "shopify_1a2b3c4d_user_id"}}),
                            counting());
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].column_name, "props.email");
  EXPECT_EQ((*rows)[1].source_id, kShop);
  EXPECT_EQ((*rows)[1].model_id, std::nullopt);
  EXPECT_EQ((*rows)[1].id.size(), 36u);
  EXPECT_EQ(stored(), *rows);
  EXPECT_EQ(in_step_runs_, 1);
}

TEST_F(IdentityMappings, ChangingAndDeletingReportAnUnknownIdAndKeepTheModelsInStep) {
  auto rows = save_mappings(db(), warehouse_.conn(), body({{"email", "email"}}), counting()).value();
  const std::string id = rows.front().id;
  EXPECT_EQ(change_mapping(db(), "nope", "phone", counting()), false);
  EXPECT_EQ(delete_mapping(db(), "nope", counting()), false);
  EXPECT_EQ(in_step_runs_, 1);
  EXPECT_EQ(change_mapping(db(), id, "hubspot_2b3c4d5e_user_id", counting()).error().message(),
            "That ID system belongs to another source. Pick a shared ID system or one of this source.");
  EXPECT_EQ(stored().front().id_system, "email");
  EXPECT_EQ(change_mapping(db(), id, "phone", counting()), true);
  EXPECT_EQ(stored().front().id_system, "phone");
  EXPECT_EQ(in_step_runs_, 2);
  // A failing upkeep is reported, the change staying stored.
  auto failing = []() -> std::expected<void, errs::Error> { return std::unexpected(errs::Error("Models failed.")); };
  EXPECT_EQ(delete_mapping(db(), id, failing).error().message(), "Models failed.");
  EXPECT_TRUE(stored().empty());
}

TEST_F(IdentityMappings, TheSettingsPageListsSourcesInTrustOrderWithTheirOwnMappings) {
  ASSERT_TRUE(save_mappings(db(), warehouse_.conn(), body({{"email", "email"}}), counting()));
  ASSERT_TRUE(save_trust(db(), {kCrm}));
  ASSERT_TRUE(save_cap(db(), 250));
  auto page = settings(db(), warehouse_.conn());
  ASSERT_TRUE(page) << page.error().chain();
  ASSERT_EQ(page->sources.size(), 2u);
  const auto& crm = page->sources[0];
  EXPECT_EQ(crm.source_id, kCrm);
  EXPECT_EQ(crm.rank, 1u);
  EXPECT_TRUE(crm.mappings.empty());
  EXPECT_EQ(crm.tables,
            (std::vector<SourceTable>{{"raw", tarvo_ingest::duckdb::raw_table_name("hubspot", kCrm, "contacts")}}));
  const auto& shop = page->sources[1];
  EXPECT_EQ(shop.name, "Shop");
  EXPECT_EQ(shop.connector, "shopify");
  EXPECT_EQ(shop.rank, 2u);
  ASSERT_EQ(shop.mappings.size(), 1u);
  EXPECT_EQ(shop.mappings[0].column_name, "email");
  EXPECT_EQ(shop.mappings[0].table_name, orders_);
  EXPECT_EQ(page->id_systems, id_systems(db()).value());
  EXPECT_EQ(page->max_records_per_value, 250u);
}

TEST_F(IdentityMappings, TheRecordsQueryReadsEachMappedTableOfALiveOwnerAndSystem) {
  EXPECT_EQ(records_sql(db(), warehouse_.conn(), false).value(), std::nullopt);
  auto base_only = records_sql(db(), warehouse_.conn(), true).value();
  ASSERT_TRUE(base_only);
  run("CREATE SCHEMA models");
  run("CREATE TABLE models.customer_source_records AS SELECT 's' AS source_id, 'k' AS record_key");
  auto base_rows = warehouse_.conn().query(*base_only);
  ASSERT_TRUE(base_rows) << *base_only << ": " << base_rows.error().chain();
  EXPECT_EQ(base_rows->row_count(), 1u);

  ASSERT_TRUE(save_mappings(db(), warehouse_.conn(),
                            body({{"email", "email"}, {"props.plan", "shopify_1a2b3c4d_customer_id"}}), counting()));
  // A mapping whose system is gone is left out (a gone source takes its mappings with it).
  ASSERT_TRUE(control::insert_identity_mappings(
      db(), {{.id = "gone-system",
              .source_id = kCrm,
              .table_schema = "raw",
              .table_name = tarvo_ingest::duckdb::raw_table_name("hubspot", kCrm, "contacts"),
              .column_name = "email",
              .id_system = "vanished"}}));
  auto sql = records_sql(db(), warehouse_.conn(), false).value();
  ASSERT_TRUE(sql);
  auto rows = warehouse_.conn().query("SELECT source_id, model_id FROM (" + *sql + ")");
  ASSERT_TRUE(rows) << *sql << ": " << rows.error().chain();
  ASSERT_EQ(rows->row_count(), 1u);
  EXPECT_EQ(rows->text(0, 0).value(), kShop);
  EXPECT_EQ(rows->text(0, 1).value(), "shopify:mapping/raw." + orders_);
}

// A source's People mapping makes the customer records of its table: its
// plain identity columns are theirs already, and a path inside a column adds
// to the record of the same key, so a row is one record, deleted with it.
// A paused mapping makes none, and its table is read as any other.
TEST_F(IdentityMappings, APeopleMappingsTableIsReadThroughItsOwnRecords) {
  run("CREATE SCHEMA models");
  run("CREATE TABLE models.customer_source_records AS SELECT CAST('" + std::string(kShop) +
      "' AS VARCHAR) AS source_id, '1' AS record_key, 'shopify:people' AS model_id, [{'id_system': 'email', 'scope': "
      "'account', 'value': "
      "'a@x.com'}] AS identifiers, true AS is_deleted");
  ASSERT_TRUE(save_mappings(db(), warehouse_.conn(),
                            body({{"email", "email"}, {"props.plan", "shopify_1a2b3c4d_customer_id"}}), counting()));
  control::SemanticMapping people{.id = "people",
                                  .input_type = "source",
                                  .source_id = kShop,
                                  .table_schema = "raw",
                                  .table_name = orders_,
                                  .data_type = "user",
                                  .column_mapping = {{"user_id", "id"}, {"email", "email"}},
                                  .key_system = "shopify_1a2b3c4d_user_id"};
  struct Case {
    bool active;
    std::vector<std::string> rows;
  } cases[] = {
      {true, {"1|true|[email, shopify_1a2b3c4d_customer_id]"}},
      {false, {"1|true|[email]", "shopify:mapping/raw." + orders_ + "|false|[email, shopify_1a2b3c4d_customer_id]"}},
  };
  for (const auto& c : cases) {
    people.is_active = c.active;
    ASSERT_TRUE(control::upsert_semantic_mapping(db(), people, {}, {}));
    auto sql = records_sql(db(), warehouse_.conn(), true).value();
    ASSERT_TRUE(sql);
    auto rows = warehouse_.conn().query(
        "SELECT CASE WHEN model_id = 'shopify:people' THEN record_key ELSE model_id END, CAST(is_deleted AS VARCHAR), "
        "CAST(list_sort(list_transform(identifiers, i -> i.id_system)) AS VARCHAR) FROM (" +
        *sql + ") ORDER BY 1");
    ASSERT_TRUE(rows) << *sql << ": " << rows.error().chain();
    std::vector<std::string> got;
    for (std::size_t r = 0; r < rows->row_count(); ++r) {
      std::string line;
      for (std::size_t k = 0; k < 3; ++k) {
        auto v = rows->text(r, k).value();
        line += (k ? "|" : "") + v.value_or("NULL");
      }
      got.push_back(line);
    }
    EXPECT_EQ(got, c.rows) << "active " << c.active;
  }
}

}  // namespace
}  // namespace tarvo_engine::identity_graph
