#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/identity.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control {
namespace {

using namespace std::chrono_literals;

class SemanticMappingStore : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(test::utc(2026, 1, 2, 3, 4, 5));
    ASSERT_TRUE(sources::insert_source(db(), "s1", "Shop", "shopify", nlohmann::ordered_json::object(), std::nullopt));
    ASSERT_TRUE(sources::insert_source(db(), "s2", "Other", "stripe", nlohmann::ordered_json::object(), std::nullopt));
    exec(
        "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
        "('m1', 'Orders', 'orders', 'SELECT 1', 'x', 'x')");
  }

  static SemanticMapping events(std::string id, std::string table = "shop_events") {
    return {.id = std::move(id),
            .input_type = "source",
            .source_id = "s1",
            .table_schema = "raw",
            .table_name = std::move(table),
            .data_type = "event",
            .column_mapping = {{"timestamp", "ts"}, {"event_name", "=purchase"}, {"a", "b"}}};
  }

  static IdentityMapping identity(std::string id, std::string source, std::string table, std::string column) {
    return {.id = std::move(id),
            .source_id = std::move(source),
            .table_schema = "raw",
            .table_name = std::move(table),
            .column_name = std::move(column),
            .id_system = "email"};
  }

  SemanticMapping read(const std::string& id) {
    auto r = semantic_mapping(db(), id);
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().chain());
    return r && *r ? **r : SemanticMapping{};
  }

  std::vector<std::string> identity_ids() {
    std::vector<std::string> out;
    auto all = identity_mappings(db()).value();
    for (const auto& m : all) out.push_back(m.id);
    return out;
  }
};

TEST_F(SemanticMappingStore, UpsertWritesEveryColumnAndKeepsOwnerOnReplace) {
  auto first = events("a");
  first.name = "Shop events";
  ASSERT_TRUE(upsert_semantic_mapping(db(), first, {}, {}));
  auto stored = read("a");
  EXPECT_EQ(stored.created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(stored.updated_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(stored.column_mapping, first.column_mapping);  // stored order kept
  EXPECT_EQ(text("SELECT column_mapping FROM semantic_mappings"),
            R"({"timestamp":"ts","event_name":"=purchase","a":"b"})");
  EXPECT_TRUE(stored.is_active);

  advance(60s);
  auto second = events("a", "shop_other");
  second.input_type = "model";  // owner, input type and creation time stay as first stored
  second.source_id = "s2";
  second.model_id = "m1";
  second.created_at = "1999-01-01T00:00:00Z";
  second.is_active = false;
  second.drift_error = "gone";
  ASSERT_TRUE(upsert_semantic_mapping(db(), second, {}, {}));
  stored = read("a");
  EXPECT_EQ(stored.input_type, "source");
  EXPECT_EQ(stored.source_id, "s1");
  EXPECT_EQ(stored.model_id, std::nullopt);
  EXPECT_EQ(stored.created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(stored.updated_at, "2026-01-02T03:05:05Z");
  EXPECT_EQ(stored.table_name, "shop_other");
  EXPECT_FALSE(stored.is_active);
  EXPECT_EQ(stored.drift_error, "gone");

  auto given = events("b");
  given.created_at = "2025-05-05T05:05:05Z";  // a new row keeps a given creation time
  ASSERT_TRUE(upsert_semantic_mapping(db(), given, {}, {}));
  EXPECT_EQ(read("b").created_at, "2025-05-05T05:05:05Z");
}

TEST_F(SemanticMappingStore, ListsInCreationOrderThenIdAndByOwner) {
  auto late = events("z");
  auto tie_b = events("b");
  auto tie_a = events("a");
  tie_a.created_at = tie_b.created_at = "2026-01-01T00:00:00Z";
  auto on_model = events("m");
  on_model.input_type = "model";
  on_model.model_id = "m1";  // names the source too, but maps a model
  for (const auto& m : {late, tie_b, tie_a, on_model}) ASSERT_TRUE(upsert_semantic_mapping(db(), m, {}, {}));

  auto ids = [](const std::vector<SemanticMapping>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids(semantic_mappings(db()).value()), (std::vector<std::string>{"a", "b", "m", "z"}));
  EXPECT_EQ(ids(semantic_mappings_for_source(db(), "s1").value()), (std::vector<std::string>{"a", "b", "z"}));
  EXPECT_EQ(ids(semantic_mappings_for_model(db(), "m1").value()), (std::vector<std::string>{"m"}));
  EXPECT_EQ(semantic_mapping(db(), "nope").value(), std::nullopt);
}

TEST_F(SemanticMappingStore, ColumnMappingThatIsNotAnObjectOfStringsReadsEmpty) {
  ASSERT_TRUE(upsert_semantic_mapping(db(), events("a"), {}, {}));
  for (const char* stored : {"[1,2]", "7", "{broken", R"({"a":1})"}) {
    exec(std::string("UPDATE semantic_mappings SET column_mapping = '") + stored + "'");
    auto m = read("a");
    EXPECT_TRUE(m.column_mapping.empty()) << stored;
    EXPECT_EQ(m.table_name, "shop_events") << stored;
  }
  exec("UPDATE semantic_mappings SET is_active = 'yes'");  // any other column of the wrong type fails the read
  EXPECT_FALSE(semantic_mapping(db(), "a"));
}

TEST_F(SemanticMappingStore, IdentityRowsGoFirstThenComeAndAConflictUndoesEverything) {
  ASSERT_TRUE(insert_identity_mappings(
      db(), {identity("i1", "s1", "shop_users", "email"), identity("i2", "s1", "shop_users", "phone")}));
  auto people = events("p", "shop_users");
  people.data_type = "user";
  people.column_mapping = {{"user_id", "id"}};
  // Replacing i1 by a row on the same column works because deletions run first.
  ASSERT_TRUE(upsert_semantic_mapping(db(), people, {"i1", "missing"}, {identity("i3", "s1", "shop_users", "email")}));
  EXPECT_EQ(identity_ids(), (std::vector<std::string>{"i2", "i3"}));

  // A new row on a column it does not free fails the whole upsert.
  auto changed = people;
  changed.table_name = "elsewhere";
  auto r = upsert_semantic_mapping(db(), changed, {"i3"}, {identity("i4", "s1", "shop_users", "phone")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("UNIQUE"), std::string::npos) << r.error().chain();
  EXPECT_EQ(read("p").table_name, "shop_users");
  EXPECT_EQ(identity_ids(), (std::vector<std::string>{"i2", "i3"}));
}

TEST_F(SemanticMappingStore, ConstraintsOfTheTableAreTheErrors) {
  auto no_source = events("a");
  no_source.source_id = "unknown";
  EXPECT_FALSE(upsert_semantic_mapping(db(), no_source, {}, {}));  // foreign key
  auto bad_type = events("b");
  bad_type.data_type = "seo_data";
  EXPECT_FALSE(upsert_semantic_mapping(db(), bad_type, {}, {}));
  auto model_without_model = events("c");
  model_without_model.input_type = "model";
  EXPECT_FALSE(upsert_semantic_mapping(db(), model_without_model, {}, {}));
  auto bad_text = events("d");
  bad_text.column_mapping = {{"a", "\xff"}};  // not UTF-8: cannot be written as JSON, nothing stored
  EXPECT_FALSE(upsert_semantic_mapping(db(), bad_text, {}, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_mappings"), 0);
}

TEST_F(SemanticMappingStore, UpdateWritesOverAStoredRowOnlyAndKeepsItsPauseUnlessGiven) {
  struct Case {
    bool stored_active;
    std::optional<bool> given;
    bool active;
  } cases[] = {
      {false, std::nullopt, false},
      {true, std::nullopt, true},
      {false, true, true},
      {true, false, false},
  };
  for (const auto& c : cases) {
    auto m = events("a");
    m.is_active = c.stored_active;
    ASSERT_TRUE(upsert_semantic_mapping(db(), m, {}, {}));
    const auto before = read("a");
    advance(10s);
    auto changed = events("a", "other_events");
    changed.input_type = "model";   // kept, as the upsert keeps it
    changed.is_active = !c.active;  // the record's own flag is not what is written
    changed.name = "Changed";
    changed.drift_error = "gone";
    auto r = update_semantic_mapping(db(), changed, c.given, {}, {identity("i1", "s1", "other_events", "email")});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(*r);
    auto stored = read("a");
    EXPECT_EQ(stored.is_active, c.active) << c.stored_active << " " << c.given.value_or(false);
    EXPECT_EQ(stored.table_name, "other_events");
    EXPECT_EQ(stored.name, "Changed");
    EXPECT_EQ(stored.drift_error, "gone");
    EXPECT_EQ(stored.input_type, "source");
    EXPECT_EQ(stored.created_at, before.created_at);
    EXPECT_NE(stored.updated_at, before.updated_at);
    EXPECT_EQ(identity_ids(), (std::vector<std::string>{"i1"}));
    ASSERT_EQ(delete_semantic_mapping(db(), "a", {"i1"}).value(), true);
  }
  // A mapping removed since it was read is not made again, nor its identity rows written.
  auto r = update_semantic_mapping(db(), events("a"), std::nullopt, {}, {identity("i2", "s1", "shop_events", "email")});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(*r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_mappings"), 0);
  EXPECT_TRUE(identity_ids().empty());
}

TEST_F(SemanticMappingStore, DeleteRemovesIdentityRowsEvenWhenTheMappingIsGone) {
  ASSERT_TRUE(upsert_semantic_mapping(db(), events("a"), {}, {}));
  ASSERT_TRUE(insert_identity_mappings(db(), {identity("i1", "s1", "t", "email"), identity("i2", "s1", "t", "x")}));
  EXPECT_EQ(delete_semantic_mapping(db(), "a", {"i1"}).value(), true);
  EXPECT_EQ(delete_semantic_mapping(db(), "a", {"i2"}).value(), false);
  EXPECT_TRUE(identity_ids().empty());
}

// The caller lists the identity rows it read; a replace stored after that
// read wrote the table's rows anew under other ids. A People mapping's
// delete takes its table's rows as they stand, so none is left to feed
// identity without the mapping; the rows of another table or source, and
// those of a table an Events mapping reads, stay.
TEST_F(SemanticMappingStore, DeleteOfAPeopleMappingTakesItsTablesIdentityRowsWrittenSinceTheCallersRead) {
  struct Case {
    const char* data_type;
    std::vector<std::string> left;
  } cases[] = {
      {"user", {"i3", "i4"}},
      {"event", {"i1", "i2", "i3", "i4"}},
  };
  for (const auto& c : cases) {
    auto m = events("p", "people");
    m.data_type = c.data_type;
    ASSERT_TRUE(upsert_semantic_mapping(db(), m, {}, {}));
    ASSERT_TRUE(insert_identity_mappings(
        db(), {identity("i1", "s1", "people", "email"), identity("i2", "s1", "people", "phone"),
               identity("i3", "s1", "orders", "email"), identity("i4", "s2", "people", "email")}));
    EXPECT_EQ(delete_semantic_mapping(db(), "p", {"i0"}).value(), true) << c.data_type;
    auto left = identity_ids();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.data_type;
    exec("DELETE FROM identity_mappings");
  }
}

TEST_F(SemanticMappingStore, StateChangesActiveFlagNameAndUpdateTime) {
  auto m = events("a");
  m.name = "Before";
  ASSERT_TRUE(upsert_semantic_mapping(db(), m, {}, {}));
  EXPECT_EQ(set_semantic_mapping_state(db(), "nope", false, std::nullopt).value(), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_mappings WHERE updated_at != created_at"), 0);

  advance(10s);
  EXPECT_EQ(set_semantic_mapping_state(db(), "a", std::nullopt, std::nullopt).value(), true);
  auto stored = read("a");
  EXPECT_EQ(stored.updated_at, "2026-01-02T03:04:15Z");
  EXPECT_EQ(stored.name, "Before");
  EXPECT_TRUE(stored.is_active);

  EXPECT_TRUE(set_semantic_mapping_state(db(), "a", false, NameChange(std::optional<std::string>("After"))).value());
  stored = read("a");
  EXPECT_FALSE(stored.is_active);
  EXPECT_EQ(stored.name, "After");
  EXPECT_TRUE(set_semantic_mapping_state(db(), "a", std::nullopt, NameChange(std::optional<std::string>())).value());
  EXPECT_EQ(read("a").name, std::nullopt);
  EXPECT_FALSE(read("a").is_active);
}

TEST_F(SemanticMappingStore, DriftKeepsItsFirstTimeAndClearsOnlyWhenSet) {
  ASSERT_TRUE(upsert_semantic_mapping(db(), events("a"), {}, {}));
  ASSERT_TRUE(set_semantic_mapping_drift(db(), "a", "column x is gone"));
  advance(30s);
  ASSERT_TRUE(set_semantic_mapping_drift(db(), "a", "column x is gone"));
  auto stored = read("a");
  EXPECT_EQ(stored.drift_error, "column x is gone");
  EXPECT_EQ(stored.drift_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(stored.updated_at, "2026-01-02T03:04:05Z");  // drift never touches the update time

  ASSERT_TRUE(set_semantic_mapping_drift(db(), "a", "another"));
  EXPECT_EQ(read("a").drift_at, "2026-01-02T03:04:35Z");

  auto before = db().changes();
  ASSERT_TRUE(set_semantic_mapping_drift(db(), "a", std::nullopt));
  EXPECT_EQ(read("a").drift_error, std::nullopt);
  EXPECT_EQ(read("a").drift_at, std::nullopt);
  auto after_clear = db().changes();
  EXPECT_GT(after_clear, before);
  ASSERT_TRUE(set_semantic_mapping_drift(db(), "a", std::nullopt));  // no drift: nothing written
  EXPECT_EQ(db().changes(), after_clear);
  ASSERT_TRUE(set_semantic_mapping_drift(db(), "missing", "x"));  // no row: no error
}

TEST_F(SemanticMappingStore, DeletingTheOwnerDeletesItsMappings) {
  ASSERT_TRUE(upsert_semantic_mapping(db(), events("a"), {}, {}));
  auto on_model = events("m");
  on_model.input_type = "model";
  on_model.source_id.reset();
  on_model.model_id = "m1";
  ASSERT_TRUE(upsert_semantic_mapping(db(), on_model, {}, {}));
  exec("DELETE FROM sources WHERE id = 's1'");
  exec("DELETE FROM models WHERE id = 'm1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_mappings"), 0);
}

}  // namespace
}  // namespace tarvo_engine::control
