// Models as the user and the upkeep make them: slugs, names, the view and
// row kept together, edits and removals, loops, and the re-check of readers.
#include <barrier>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/models/readers.hpp"
#include "engine/models/store.hpp"
#include "engine/workspace/workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;
namespace models = tarvo_engine::models;
using models::ModelOwner;
using tarvo_engine::studio::StudioError;

TEST(ModelSlugs, FollowTheSlugRule) {
  struct Case {
    const char* text;
    const char* slug;
  } cases[] = {
      {"  Weekly ROAS (EU)  ", "weekly_roas_eu"},
      {"2024 Orders", "m_2024_orders"},
      {"Café", "caf"},
      {"!!!", ""},
      {"%%%", ""},
      {"ÄRGER über Straße", "rger_ber_stra_e"},
      {"WEEKLY roas!", "weekly_roas"},
      {"a -- b__c", "a_b_c"},
      {"\u00A0Orders\u3000", "orders"},
      {"_x_", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(models::slugify(c.text), c.slug) << c.text;
}

TEST(ModelSlugs, ASourcesModelNeverTakesABuiltInViewName) {
  const std::string id = "3f2a9c1e-77b0-4d21-9a3c-0b1c2d3e4f50";
  struct Case {
    const char* name;
    ModelOwner owner;
    const char* slug;
  } cases[] = {
      {"Ads", ModelOwner::source(id, "ads"), "ads_3f2a9c1e77b0"},
      {"events", ModelOwner::source(id, "ev"), "events_3f2a9c1e77b0"},
      {"Customer source records", ModelOwner::source(id, "c"), "customer_source_records_3f2a9c1e77b0"},
      {"Events", ModelOwner::user(), "events"},
      {"Shop orders", ModelOwner::source(id, "o"), "shop_orders"},
  };
  for (const auto& c : cases) EXPECT_EQ(models::model_slug(c.name, c.owner), c.slug) << c.name;
}

TEST(ModelNames, RefuseBlankLongNamesAndLongDescriptions) {
  struct Case {
    std::string name;
    std::optional<std::string> description;
    const char* refusal;  // nullptr: passes
  } cases[] = {
      {"   ", std::nullopt, "Name is required."},
      {std::string(101, 'a'), std::nullopt, "Name can be at most 100 characters."},
      {std::string(100, 'a'), std::nullopt, nullptr},
      {"é" + std::string(99, 'a'), std::nullopt, nullptr},
      {"ok", std::string(501, 'd'), "Description can be at most 500 characters."},
      {"ok", std::string(500, 'd'), nullptr},
  };
  for (const auto& c : cases) {
    auto r = models::check_name_and_description(c.name, c.description);
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.refusal);
    EXPECT_EQ(r.error().kind(), StudioError::Kind::Invalid);
  }
}

class ModelStore : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    warehouse("CREATE TABLE raw.orders (id INTEGER, amount DOUBLE); INSERT INTO raw.orders VALUES (1, 2.5)");
  }

  void warehouse(const std::string& sql) {
    auto conn = state_->workspace().warehouse();
    auto done = conn->query(sql);
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }

  control::Model make(const std::string& name, const std::string& sql, ModelOwner owner = ModelOwner::user()) {
    auto m = models::insert_model_view(*state_, name, std::nullopt, sql, owner);
    EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().text());
    return m ? *m : control::Model{};
  }

  control::Model read(const std::string& id) {
    auto m = control::model(state_->control(), id);
    EXPECT_TRUE(m && *m) << id;
    return (m && *m) ? **m : control::Model{};
  }

  bool view_exists(const std::string& slug) {
    auto taken = models::view_taken(*state_, slug);
    EXPECT_TRUE(taken);
    auto reader = state_->workspace().reader();
    auto r = reader->query(fmt::format(
        "SELECT count(*)::VARCHAR FROM duckdb_views() WHERE schema_name = 'models' AND view_name = '{}'", slug));
    return r && r->text(0, 0) && *r->text(0, 0) && **r->text(0, 0) == "1";
  }

  std::size_t model_count() {
    auto all = control::models(state_->control());
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
};

TEST_F(ModelStore, ANewModelIsAViewARowWithItsInputsAndAFirstCheck) {
  auto m = models::insert_model_view(*state_, "  Weekly ROAS  ", std::string("   "), "  SELECT id FROM orders  ",
                                     ModelOwner::user());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->name, "Weekly ROAS");
  EXPECT_EQ(m->slug, "weekly_roas");
  EXPECT_EQ(m->description, std::nullopt) << "a description of blanks is none";
  EXPECT_EQ(m->sql, "SELECT id FROM orders") << "the user's text, trimmed";
  EXPECT_EQ(m->status, "valid");
  EXPECT_TRUE(m->last_validated_at);
  EXPECT_EQ(m->inputs, (std::vector<models::TableRef>{{"raw", "orders"}}));
  EXPECT_TRUE(m->enabled);
  EXPECT_EQ(m->source_id, std::nullopt);
  EXPECT_EQ(m->tarvo_model, std::nullopt);
  EXPECT_TRUE(view_exists("weekly_roas"));

  auto shipped = models::insert_model_view(*state_, "Shop orders", std::nullopt, "SELECT * FROM raw.orders",
                                           ModelOwner::source("src-1", "orders"));
  ASSERT_TRUE(shipped) << shipped.error().text();
  EXPECT_EQ(shipped->source_id, "src-1");
  EXPECT_EQ(shipped->source_model, "orders");
  EXPECT_EQ(shipped->source_model_sql, "SELECT * FROM raw.orders");
  auto kept = models::insert_model_view(*state_, "Ads", std::nullopt, "SELECT 1 AS x", ModelOwner::built_in("ads"));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->tarvo_model, "ads");
}

TEST_F(ModelStore, RefusedCreationsLeaveNothingBehind) {
  make("weekly roas", "SELECT 1 AS x");
  // A computed property's view beside the models; a model of its name was
  // refused in DuckDB's words, "View with name … already exists!".
  ASSERT_TRUE(tarvo_engine::control::save_computed_property(
      state_->control(), {.id = "cp",
                          .name = "Clash channels",
                          .view_name = "clash",
                          .config = nlohmann::ordered_json{{"kind", "formula"}, {"propertySource", "events"}},
                          .status = "live",
                          .created_at = "2026-01-01T00:00:00Z",
                          .updated_at = "2026-01-01T00:00:00Z"}));
  struct Case {
    const char* name;
    const char* sql;
    StudioError::Kind kind;
    const char* refusal;
  } cases[] = {
      {"%%%", "SELECT 1", StudioError::Kind::Invalid, "The name needs a letter or a digit."},
      {"Weekly ROAS!", "SELECT 1", StudioError::Kind::Conflict,
       "A model saved as \u201cweekly_roas\u201d already exists. Choose another name."},
      {"  ", "SELECT 1", StudioError::Kind::Invalid, "Name is required."},
      {"Clash", "SELECT 1", StudioError::Kind::Conflict,
       "The computed property \u201cClash channels\u201d is saved as \u201cclash\u201d. Choose another name."},
      // qel's own models keep their views, made or not yet.
      {"Events", "SELECT 1", StudioError::Kind::Conflict,
       "\u201cevents\u201d is the name of one of qel\u2019s own models. Choose another name."},
      {"customers", "SELECT 1", StudioError::Kind::Conflict,
       "\u201ccustomers\u201d is the name of one of qel\u2019s own models. Choose another name."},
      {"Since", "SELECT 1 AS x WHERE now() > {INCREMENTAL_SINCE}", StudioError::Kind::Invalid,
       "{INCREMENTAL_SINCE} needs Incremental merge with an incremental column."},
      {"Deleter", "DELETE FROM raw.orders", StudioError::Kind::Invalid, "Only SELECT statements are allowed."},
      {"Two", "SELECT 1; SELECT 2", StudioError::Kind::Invalid, "Run one SELECT statement at a time."},
      {"Sneaky", "SELECT * FROM query('SELECT 1')", StudioError::Kind::Invalid,
       "Read warehouse tables by name; functions that run SQL text, name tables in text or read files are not "
       "allowed."},
  };
  for (const auto& c : cases) {
    auto m = models::insert_model_view(*state_, c.name, std::nullopt, c.sql, ModelOwner::user());
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind(), c.kind) << c.name;
    EXPECT_EQ(m.error().text(), c.refusal) << c.name;
  }
  EXPECT_EQ(model_count(), 1u);
  EXPECT_FALSE(view_exists("deleter"));
  EXPECT_FALSE(view_exists("sneaky"));
  // A warehouse error names the warehouse's own words.
  auto bad = models::insert_model_view(*state_, "Bad", std::nullopt, "SELECT nope FROM raw.orders", ModelOwner::user());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StudioError::Kind::Invalid);
  EXPECT_NE(bad.error().text().find("nope"), std::string::npos) << bad.error().text();
  EXPECT_EQ(model_count(), 1u);
  EXPECT_FALSE(view_exists("bad"));
}

// A model deleted while another reads it leaves that reader reading its
// name: a new model of the name that read the reader was saved, made a
// loop the edits refuse, and each run of the reader started itself again.
TEST_F(ModelStore, ANewModelUnderADeletedOnesNameMakesNoLoop) {
  auto x = make("x", "SELECT id FROM raw.orders");
  auto y = make("y", "SELECT * FROM models.x");
  ASSERT_TRUE(models::delete_model(*state_, x.id));
  auto loop = models::insert_model_view(*state_, "x", std::nullopt, "SELECT * FROM models.y", ModelOwner::user());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "This makes a loop: y already reads this model.");
  EXPECT_FALSE(view_exists("x"));
  auto again = models::insert_model_view(*state_, "x", std::nullopt, "SELECT id FROM raw.orders", ModelOwner::user());
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(ModelStore, EditsRefuseSelfReadsAndLoops) {
  auto a = make("a", "SELECT id FROM raw.orders");
  auto b = make("b", "SELECT * FROM models.a");
  auto c = make("c", "SELECT * FROM models.b");
  auto self = models::apply_definition(*state_, a.id, std::nullopt, std::nullopt, "SELECT * FROM models.a");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(), "A model cannot read itself.");
  auto loop = models::apply_definition(*state_, a.id, std::nullopt, std::nullopt, "SELECT * FROM models.c");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "This makes a loop: c already reads this model.");
  EXPECT_EQ(read(a.id).sql, "SELECT id FROM raw.orders") << "a refused edit changes nothing";
  EXPECT_EQ(read(a.id).updated_at, a.updated_at);

  // A definition change writes the view, then the row, and checks the readers.
  auto changed = models::apply_definition(*state_, a.id, std::string(" A2 "), std::string(" about "),
                                          "SELECT amount FROM raw.orders");
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->name, "A2");
  EXPECT_EQ(changed->slug, "a") << "renaming keeps the view name";
  EXPECT_EQ(changed->description, "about");
  EXPECT_EQ(changed->status, "valid");
  EXPECT_EQ(read(b.id).status, "valid");
  auto dropped_column = models::apply_definition(*state_, b.id, std::nullopt, std::nullopt, "SELECT id FROM models.a");
  ASSERT_FALSE(dropped_column) << "the warehouse refuses a column that is gone";
  EXPECT_EQ(dropped_column.error().kind(), StudioError::Kind::Invalid);
  auto cleared = models::apply_definition(*state_, a.id, std::nullopt, std::string(""), std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->description, std::nullopt);
  auto missing = models::apply_definition(*state_, "nope", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StudioError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(), "No model with this id.");
}

// ...and a model made again under the old name makes them read again: they
// once stayed "invalid" ("Table with name a does not exist!") though they
// answered.
TEST_F(ModelStore, DeletingAModelMarksItsReadersInvalidAndMakingItAgainValid) {
  auto a = make("a", "SELECT id FROM raw.orders");
  auto b = make("b", "SELECT * FROM models.a");
  auto c = make("c", "SELECT * FROM models.b");
  ASSERT_TRUE(models::delete_model(*state_, a.id));
  EXPECT_FALSE(control::model(state_->control(), a.id).value());
  EXPECT_FALSE(view_exists("a"));
  for (const auto& id : {b.id, c.id}) {
    auto m = read(id);
    EXPECT_EQ(m.status, "invalid") << m.name;
    EXPECT_TRUE(m.error && !m.error->empty()) << m.name;
  }
  // In the warehouse's first sentence alone: not its guess at a near name
  // (here the reader itself) nor the statement's echo.
  EXPECT_EQ(read(b.id).error, "Table with name a does not exist!");
  auto again = models::delete_model(*state_, a.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "No model with this id.");

  auto remade = make("a", "SELECT id, amount FROM raw.orders");
  ASSERT_EQ(remade.slug, "a");
  for (const auto& id : {b.id, c.id}) {
    auto m = read(id);
    EXPECT_EQ(m.status, "valid") << m.name;
    EXPECT_FALSE(m.error) << m.name << ": " << m.error.value_or("");
  }
}

// A stored table keeps its table when what it reads goes, so it is its SQL
// that is checked: it is invalid too, and valid again with its input.
TEST_F(ModelStore, AStoredTableWhoseInputGoesIsInvalidToo) {
  auto a = make("a", "SELECT id FROM raw.orders");
  auto b = make("b", "SELECT * FROM models.a WHERE id > 0");
  ASSERT_TRUE(control::set_model_table(state_->control(), b.id,
                                       nlohmann::ordered_json{{"materialization", "table"}, {"write_mode", "replace"}},
                                       std::nullopt, nlohmann::ordered_json{{"kind", "manual"}}));
  warehouse("DROP VIEW models.b; CREATE TABLE models.b AS SELECT 1 AS id");
  ASSERT_TRUE(models::delete_model(*state_, a.id));
  auto gone = read(b.id);
  EXPECT_EQ(gone.status, "invalid");
  EXPECT_EQ(gone.error, "Table models.a does not exist. Studio reads the raw and models tables.");
  make("a", "SELECT id, amount FROM raw.orders");
  auto back = read(b.id);
  EXPECT_EQ(back.status, "valid") << back.error.value_or("");
  EXPECT_FALSE(back.error);
}

// Until a run makes its table, a stored model is read as its view (its
// first run may fail): an edit of its SQL reaches that view.
TEST_F(ModelStore, AStoredModelNotYetRunReadsItsNewSql) {
  auto v = make("v", "SELECT id, amount FROM raw.orders");
  ASSERT_TRUE(control::set_model_table(state_->control(), v.id,
                                       nlohmann::ordered_json{{"materialization", "table"}, {"write_mode", "replace"}},
                                       std::nullopt, nlohmann::ordered_json{{"kind", "manual"}}));
  ASSERT_TRUE(models::update(*state_, v.id, std::nullopt, std::nullopt,
                             std::string("SELECT id, amount * 100 AS amount FROM raw.orders")));
  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader);
  auto r = reader->query("SELECT CAST(amount AS VARCHAR) FROM models.v");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->text(0, 0).value().value_or(""), "250.0");
}

// Two changes of one model at once both stay, and the row's SQL is the one
// its view runs: the change that wrote last wrote back the fields it had
// read before the other's write, so a rename could put the old SQL back in
// the row over the new view.
TEST_F(ModelStore, TwoChangesOfOneModelAtOnceBothStay) {
  struct Change {
    std::optional<std::string> name, description, sql;
  };
  struct Case {
    const char* what;
    Change first, second;
  } cases[] = {
      {"rename and new SQL", {.name = "renamed"}, {.sql = "SELECT id FROM raw.orders"}},
      {"new description and new SQL", {.description = "about"}, {.sql = "SELECT id FROM raw.orders"}},
      {"rename and new description", {.name = "renamed"}, {.description = "about"}},
  };
  int made = 0;
  for (int round = 0; round < 10; ++round) {
    for (const auto& c : cases) {
      auto m = make(fmt::format("m{}", made++), "SELECT id, amount FROM raw.orders");
      std::barrier start(2);
      auto change = [&](const Change& with) {
        start.arrive_and_wait();
        auto r = models::apply_definition(*state_, m.id, with.name, with.description, with.sql);
        EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().text());
      };
      std::thread first(change, std::cref(c.first)), second(change, std::cref(c.second));
      first.join();
      second.join();
      auto stored = read(m.id);
      const auto& named = c.first.name ? c.first : c.second;
      const auto& described = c.first.description ? c.first : c.second;
      const auto& rewritten = c.first.sql ? c.first : c.second;
      EXPECT_EQ(stored.name, named.name.value_or(m.name)) << c.what << ", round " << round;
      EXPECT_EQ(stored.description, described.description) << c.what << ", round " << round;
      EXPECT_EQ(stored.sql, rewritten.sql.value_or(m.sql)) << c.what << ", round " << round;
      auto reader = state_->workspace().reader();
      ASSERT_TRUE(reader);
      auto columns = reader->query(fmt::format("SELECT * FROM models.{} LIMIT 0", m.slug));
      ASSERT_TRUE(columns) << columns.error().chain();
      EXPECT_EQ(columns->column_count(), rewritten.sql ? 1u : 2u) << c.what << ", round " << round;
      if (HasFailure()) return;
    }
  }
}

// Creations at once of names that share a slug make one model; the others
// get the refusal a later one gets, where they got DuckDB's "View with name
// … already exists!".
TEST_F(ModelStore, CreationsOfOneSlugAtOnceMakeOneModel) {
  const char* const names[] = {"Twin {}", "twin {}", "TWIN-{}!"};
  constexpr std::size_t kAtOnce = std::size(names);
  for (int round = 0; round < 10; ++round) {
    const std::string slug = fmt::format("twin_{}", round);
    std::barrier start(kAtOnce);
    std::vector<models::ModelResult> results(kAtOnce);
    std::vector<std::thread> creators;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      creators.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = models::insert_model_view(*state_, fmt::format(fmt::runtime(names[i]), round), std::nullopt,
                                               "SELECT id FROM raw.orders", ModelOwner::user());
      });
    }
    for (auto& t : creators) t.join();
    std::size_t made = 0;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      if (results[i]) {
        ++made;
        EXPECT_EQ(results[i]->slug, slug);
        continue;
      }
      EXPECT_EQ(results[i].error().kind(), StudioError::Kind::Conflict) << names[i] << ", round " << round;
      EXPECT_EQ(results[i].error().text(),
                fmt::format("A model saved as \u201c{}\u201d already exists. Choose another name.", slug))
          << names[i] << ", round " << round;
    }
    EXPECT_EQ(made, 1u) << "round " << round;
    EXPECT_TRUE(view_exists(slug));
    if (HasFailure()) return;
  }
  EXPECT_EQ(model_count(), 10u);
}

TEST_F(ModelStore, ConnectorAndBuiltInModelsAreProtected) {
  ASSERT_TRUE(
      control::sources::insert_source(state_->control(), "src-1", "Shop", "shop", Json::object(), std::nullopt));
  auto shipped = models::insert_model_view(*state_, "Shop orders", std::string("Orders"), "SELECT * FROM raw.orders",
                                           ModelOwner::source("src-1", "orders"));
  ASSERT_TRUE(shipped);
  auto kept = make("Ads", "SELECT 1 AS x", ModelOwner::built_in("ads"));
  const std::string templates = "Templates are protected. Save as a new model to change its SQL or description.";
  const std::string builtin = "qel keeps this model. It changes with your sources, so it cannot be changed or deleted.";
  struct Case {
    std::string id;
    std::optional<std::string> name, description, sql;
    const char* refusal;  // nullptr: allowed
  } cases[] = {
      {shipped->id, std::string("My orders"), std::nullopt, std::nullopt, nullptr},
      {shipped->id, std::nullopt, std::string("  Orders "), std::nullopt, nullptr},
      {shipped->id, std::nullopt, std::nullopt, std::string(" SELECT * FROM raw.orders "), nullptr},
      {shipped->id, std::nullopt, std::nullopt, std::string("SELECT id FROM raw.orders"), templates.c_str()},
      {shipped->id, std::nullopt, std::string("Other"), std::nullopt, templates.c_str()},
      {kept.id, std::string("Mine"), std::nullopt, std::nullopt, builtin.c_str()},
  };
  for (const auto& c : cases) {
    auto r = models::update(*state_, c.id, c.name, c.description, c.sql);
    if (!c.refusal) {
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StudioError::Kind::Conflict);
    EXPECT_EQ(r.error().text(), c.refusal);
  }
  EXPECT_EQ(read(shipped->id).name, "My orders");
  EXPECT_EQ(read(shipped->id).sql, "SELECT * FROM raw.orders");

  auto del = models::delete_model(*state_, shipped->id);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "This model comes with Shop. Remove the source to remove it.");
  ASSERT_TRUE(control::sources::delete_source(state_->control(), "src-1"));
  del = models::delete_model(*state_, shipped->id);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text(), "This model comes with its source. Remove the source to remove it.");
  auto del_kept = models::delete_model(*state_, kept.id);
  ASSERT_FALSE(del_kept);
  EXPECT_EQ(del_kept.error().text(), builtin);
  EXPECT_TRUE(view_exists(shipped->slug));
}

TEST_F(ModelStore, ReadersAreCheckedOnAReaderAndConfirmedUnderTheLock) {
  auto a = make("a", "SELECT id, amount FROM raw.orders");
  auto b = make("b", "SELECT amount FROM models.a");
  auto off = make("off", "SELECT amount FROM raw.orders");
  ASSERT_TRUE(models::apply_definition(*state_, off.id, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(control::set_model_enabled(state_->control(), off.id, false));
  const auto off_before = read(off.id);
  // A sync rewrites the table without a column that a reads.
  warehouse("CREATE OR REPLACE TABLE raw.orders (id INTEGER)");
  ASSERT_TRUE(models::revalidate_readers(*state_, {{"raw", "orders"}}));
  for (const auto& id : {a.id, b.id}) {
    auto m = read(id);
    EXPECT_EQ(m.status, "invalid") << m.name;
    EXPECT_NE(m.error.value_or("").find("amount"), std::string::npos) << m.error.value_or("");
  }
  EXPECT_EQ(read(off.id).status, off_before.status) << "a disabled model keeps its status";
  EXPECT_EQ(read(off.id).last_validated_at, off_before.last_validated_at);
  warehouse("CREATE OR REPLACE TABLE raw.orders (id INTEGER, amount DOUBLE)");
  ASSERT_TRUE(models::revalidate_readers(*state_, {{"raw", "orders"}}));
  EXPECT_EQ(read(a.id).status, "valid");
  EXPECT_EQ(read(b.id).status, "valid");
  EXPECT_EQ(read(b.id).error, std::nullopt);
}

TEST_F(ModelStore, TheStoreReadsAndWritesRowsAsStored) {
  auto a = make("a", "SELECT id FROM raw.orders");
  auto same_slug = a;
  same_slug.id = "other-id";
  same_slug.inputs = {{"raw", "x"}};
  EXPECT_FALSE(control::insert_model(state_->control(), same_slug)) << "the slug is unique";
  EXPECT_FALSE(control::model(state_->control(), "other-id").value());
  auto readers = control::model_readers(state_->control(), "raw", "x");
  ASSERT_TRUE(readers);
  EXPECT_TRUE(readers->empty()) << "the failed insert left no inputs";

  ASSERT_TRUE(control::set_source_model(state_->control(), a.id, std::string("k"), std::string("SELECT 1")));
  EXPECT_EQ(read(a.id).updated_at, a.updated_at) << "binding a key leaves updated_at";
  EXPECT_EQ(read(a.id).source_model_sql, "SELECT 1");
  auto bound = control::source_models(state_->control(), "none");
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->empty());
  auto kept = control::tarvo_model(state_->control(), "ads");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);

  // A slug is taken by a model, or by a view of that name that no model has.
  warehouse("CREATE VIEW models.stray AS SELECT 1 AS x");
  for (const auto& [slug, taken] :
       std::vector<std::pair<std::string, bool>>{{"a", true}, {"stray", true}, {"free", false}}) {
    auto t = models::view_taken(*state_, slug);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, taken) << slug;
  }
}

}  // namespace
