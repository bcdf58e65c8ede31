#include "model/computed/computed.hpp"

#include <string>

#include <gtest/gtest.h>

#include "decode/json_reader.hpp"
#include "model/grouping/sql.hpp"
#include "support/warehouse.hpp"

namespace computed = tarvo_model::computed;
namespace grouping = tarvo_model::grouping;

namespace {

decode::Node json(const std::string& text) {
  auto n = decode::read_json(text);
  EXPECT_TRUE(n) << text;
  return n ? std::move(*n) : decode::Node::null();
}

std::string formula_json(const std::string& dimension, const std::string& expression,
                         const std::string& level = "events", const std::string& extra = "") {
  return R"({"kind":"formula","dimension":)" + dimension + R"(,"propertySource":")" + level +
         R"(","formula":{"expression":)" + expression + extra + "}}";
}

computed::FormulaConfig checked(const std::string& text) {
  auto f = computed::formula_config(json(text));
  EXPECT_TRUE(f) << text << ": " << (f ? "" : f.error().message());
  return f ? std::move(*f) : computed::FormulaConfig{};
}

void make_customers(duck::Connection& conn) {
  model_test::run(conn, "CREATE SCHEMA identity");
  model_test::run(conn,
                  "CREATE TABLE identity.customer_list (vuid VARCHAR, primary_email VARCHAR, primary_phone VARCHAR, "
                  "full_name VARCHAR, first_name VARCHAR, last_name VARCHAR, country VARCHAR, region VARCHAR, city "
                  "VARCHAR, postal_code VARCHAR, emails VARCHAR[], phones VARCHAR[], device_ids VARCHAR[], "
                  "customer_ids VARCHAR[], sources VARCHAR[], source_count BIGINT, identifier_count BIGINT, "
                  "first_seen_at TIMESTAMP, last_seen_at TIMESTAMP, updated_at TIMESTAMP, resolved_at TIMESTAMP, "
                  "properties JSON)");
  model_test::run(conn,
                  "INSERT INTO identity.customer_list (vuid, first_name, first_seen_at, properties) VALUES "
                  "('v1', 'Ada', TIMESTAMP '2024-01-01 00:00:00', "
                  "'{\"plan\": \"pro\", \"ltv\": \"12.5\", \"a''b\": \"quote\", \"x'') OR (''1\": \"injection\", "
                  "\"ends\\\\\": \"backslash\", \"say \\\"hi\\\"\": \"dq\"}'), "
                  "('v2', 'Bo', NULL, '{\"plan\": \"free\", \"ltv\": \"x\"}')");
}

}  // namespace

TEST(ComputedKind, ReadsKindAndLevelWithDefaults) {
  struct Case {
    const char* config;
    const char* kind;
    const char* level;
  } cases[] = {
      {R"({})", "classifier", "events"},
      {R"({"kind":3,"propertySource":null})", "classifier", "events"},
      {R"({"kind":"formula","propertySource":"user_profile"})", "formula", "user_profile"},
      {R"({"kind":"event_aggregate"})", "event_aggregate", "events"},
      {R"([1,2])", "classifier", "events"},
      {R"("formula")", "classifier", "events"},
  };
  for (const auto& c : cases) {
    auto n = json(c.config);
    EXPECT_EQ(computed::kind(n), c.kind) << c.config;
    EXPECT_EQ(computed::level(n), c.level) << c.config;
  }
}

TEST(ComputedPropertyName, MakesAColumnName) {
  struct Case {
    std::string dimension;
    std::optional<std::string> name;
  } cases[] = {
      {"Device Class", "device_class"},
      {" Revenue / Order ", "revenue___order"},
      {"  _Price (EUR) ", "price__eur_"},
      {"!!!", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"\u00c9t\u00e9", "t_"},                          // non-ASCII letters become _, after lower-casing
      {"\u212a", "k"},                                  // the Kelvin sign lower-cases to k
      {"\u0130d", "i_d"},                               // capital I with dot lower-cases to two characters
      {"\u3000Plan\u00a0", "plan"},                     // Unicode white space is trimmed
      {std::string(63, 'a') + "\u0130", std::nullopt},  // 65 characters once lower-cased
  };
  for (const auto& c : cases) {
    auto n = computed::property_name(c.dimension);
    if (!c.name) {
      ASSERT_FALSE(n) << c.dimension;
      EXPECT_EQ(n.error().message(), "Dimension is required (e.g. channel, device_class)");
      continue;
    }
    ASSERT_TRUE(n) << c.dimension;
    EXPECT_EQ(*n, *c.name);
  }
}

TEST(ComputedFormulaConfig, ChecksAndNormalises) {
  auto f =
      checked(formula_json(R"(" Revenue / Order ")", R"("  price * 2 ")", "events", R"(,"eventName":"purchase")") + "");
  EXPECT_EQ(f.dimension, "revenue___order");
  EXPECT_EQ(f.formula.expression, "price * 2");
  EXPECT_EQ(f.formula.event_name, "purchase");
  EXPECT_EQ(
      computed::write(f),
      R"({"dimension":"revenue___order","kind":"formula","propertySource":"events","formula":{"expression":"price * 2","eventName":"purchase"},"channels":[]})");

  auto users = checked(formula_json(R"("Plan Kind")", R"("plan")", "user_profile", R"(,"eventName":"x")"));
  EXPECT_FALSE(users.formula.event_name);

  auto channels = checked(
      R"({"kind":"formula","dimension":"d","propertySource":"events","formula":{"expression":"1"},"channels":[1,"a"]})");
  EXPECT_TRUE(channels.channels.empty());
  auto arrays = checked(R"(["d","formula","events",["1 + 1",null]])");
  EXPECT_EQ(arrays.formula.expression, "1 + 1");
  // Events at the events level may be named like a customer column.
  EXPECT_EQ(checked(formula_json(R"("First Name")", R"("1")")).dimension, "first_name");

  struct Case {
    std::string config;
    const char* message;
  } cases[] = {
      {formula_json(R"("d")", R"("1")", "users"), "A formula describes Events or Users here."},
      {formula_json(R"("d")", R"("1")", "Events"), "A formula describes Events or Users here."},
      {formula_json(R"("First Name")", R"("1")", "user_profile"),
       "Customers already has a column first_name; choose another property name."},
      {formula_json(R"("Properties")", R"("1")", "user_profile"),
       "Customers already has a column properties; choose another property name."},
      // DuckDB would rename the property beside the events' own column, and
      // its readers would read that column.
      {formula_json(R"("Timestamp")", R"x("upper(event_name)")x"),
       "Events already has a column timestamp; choose another property name."},
      {formula_json(R"("user_id")", R"("1")"), "Events already has a column user_id; choose another property name."},
      {formula_json(R"("Event Name")", R"("1")"),
       "Events already has a column event_name; choose another property name."},
      {formula_json(R"("d")", R"("   ")"), "Formula: Write a formula."},
      {formula_json(R"("d")", R"("1 +")"), "Formula: The formula ends too early."},
      {formula_json(R"("!!!")", R"("1")"), "Dimension is required (e.g. channel, device_class)"},
      {R"({"kind":"formula","dimension":"d","propertySource":"events","formula":{"expression":"1"},"channels":{}})",
       "Formula: Write a formula."},
      {R"({"kind":"formula","dimension":"d","propertySource":"events"})", "Formula: Write a formula."},
      {R"({"kind":"formula","dimension":"d","dimension":"e","propertySource":"events","formula":{"expression":"1"}})",
       "Formula: Write a formula."},
      {R"({"dimension":"d","propertySource":"events","formula":{"expression":"1"}})", "Formula: Write a formula."},
      {R"(null)", "Formula: Write a formula."},
  };
  for (const auto& c : cases) {
    auto r = computed::formula_config(json(c.config));
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error().message(), c.message) << c.config;
  }
}

TEST(ComputedFormulaEvents, AddsOneColumnToTheEvents) {
  auto f = checked(formula_json(R"("revenue2")", R"("price * 2")"));
  auto select = computed::formula_events_select(f);
  ASSERT_TRUE(select);
  EXPECT_EQ(*select,
            "SELECT * EXCLUDE (__fp_0), ((TRY_CAST(__fp_0 AS DOUBLE) * 2e0)) AS \"revenue2\" FROM (SELECT *, "
            "CAST(" +
                grouping::property_sql("price") + " AS VARCHAR) AS __fp_0 FROM models.events)");

  auto none = checked(formula_json(R"("one")", R"("1")", "events", R"(,"eventName":"o'rder")"));
  EXPECT_EQ(*computed::formula_events_select(none),
            "SELECT *, (CASE WHEN event_name = 'o''rder' THEN 1 END) AS \"one\" FROM models.events");

  auto conn = model_test::warehouse();
  model_test::run(conn, "CREATE SCHEMA models");
  model_test::run(conn,
                  "CREATE TABLE models.events AS SELECT * FROM (VALUES "
                  "(1, 'purchase', '{\"price\": \"60\", \"qty\": 2, \"a''b\": \"7\", \"x'') OR (''1\": \"8\", "
                  "\"ends\\\\\": \"9\"}'::JSON), "
                  "(2, 'view', '{\"price\": \"abc\"}'::JSON), (3, 'purchase', '{}'::JSON)) AS t(n, event_name, "
                  "properties)");
  struct Case {
    std::string config;
    const char* values;
  } cases[] = {
      {formula_json(R"("revenue2")", R"("price * qty")"), "120.0|NULL|NULL"},
      {formula_json(R"("big")", R"j("if(price > 50, 'big', 'small')")j", "events", R"(,"eventName":"purchase")"),
       "big|NULL|small"},
      {formula_json(R"("v")", R"j("`a'b` + `x') OR ('1` + `ends\\`")j"), "24.0|NULL|NULL"},
      {formula_json(R"("p")", R"j("coalesce(price, 'none')")j"), "60|abc|none"},
  };
  for (const auto& c : cases) {
    auto config = checked(c.config);
    auto sql = computed::formula_events_select(config);
    ASSERT_TRUE(sql) << c.config;
    auto v = model_test::cell(conn, "SELECT string_agg(COALESCE(CAST(" + grouping::quote_identifier(config.dimension) +
                                        " AS VARCHAR), 'NULL'), '|' ORDER BY n) FROM (" + *sql + ")");
    EXPECT_EQ(v, c.values) << c.config << "\n" << *sql;
  }
  // The property columns are gone again: the events' columns and the new one.
  auto cols = model_test::cell(
      conn, "SELECT string_agg(column_name, ',') FROM (DESCRIBE " + *computed::formula_events_select(f) + ")");
  EXPECT_EQ(cols, "n,event_name,properties,revenue2");
}

TEST(ComputedFormulaUsers, ReadsColumnsOrProperties) {
  std::set<std::string> known(computed::standard_customer_columns().begin(),
                              computed::standard_customer_columns().end());
  struct Case {
    const char* expression;
    const char* sql;
  } cases[] = {
      // A bare property is of unknown kind, so the whole formula is cast once more.
      {"first_name", "CAST(CAST(base.\"first_name\" AS VARCHAR) AS VARCHAR)"},
      {"length(first_name)", "length(CAST(CAST(base.\"first_name\" AS VARCHAR) AS VARCHAR))"},
      {"plan", "CAST(json_extract_string(base.properties, '$.\"plan\"') AS VARCHAR)"},
      {"`a'b`", "CAST(json_extract_string(base.properties, '$.\"a''b\"') AS VARCHAR)"},
      {"`ends\\`", "CAST(json_extract_string(base.properties, '$.\"ends\\\\\"') AS VARCHAR)"},
      {"`say \"hi\"`", "CAST(json_extract_string(base.properties, '$.\"say \\\"hi\\\"\"') AS VARCHAR)"},
  };
  for (const auto& c : cases) {
    computed::FormulaConfig f{.dimension = "d",
                              .kind = "formula",
                              .property_source = "user_profile",
                              .formula = {.expression = c.expression}};
    auto sql = computed::formula_users_sql_over(f, "base", known);
    ASSERT_TRUE(sql) << c.expression;
    EXPECT_EQ(*sql, c.sql) << c.expression;
  }
  computed::FormulaConfig bad{.formula = {.expression = "1 +"}};
  auto err = computed::formula_users_sql_over(bad, "base", known);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Formula: The formula ends too early.");
}

TEST(ComputedCustomers, BuildsTheBaseWithItsParts) {
  EXPECT_EQ(computed::customers_base_sql({}, std::nullopt, {}), "SELECT c.* FROM identity.customer_list AS c");
  auto sql = computed::customers_base_sql(
      {{"ltv", "ltv", "DOUBLE"}, {"a\"b'c\\", "odd\"name", "VARCHAR"}},
      computed::AggregatePart{", ea.\"orders\"", " LEFT JOIN identity.event_aggregates AS ea ON ea.vuid = c.vuid"},
      {{"models.scores", "customer", {{"score", "score"}}}, {"models.tiers", "id", {{"t", "tier"}, {"u", "x\"y"}}}});
  EXPECT_EQ(sql,
            "SELECT c.*, TRY_CAST(json_extract_string(c.properties, '$.\"ltv\"') AS DOUBLE) AS \"ltv\", "
            "TRY_CAST(json_extract_string(c.properties, '$.\"a\\\"b''c\\\\\"') AS VARCHAR) AS \"odd\"\"name\", "
            "ea.\"orders\", __uf_0.\"__col_score\" AS \"score\", __uf_1.\"__col_tier\" AS \"tier\", "
            "__uf_1.\"__col_x\"\"y\" AS \"x\"\"y\" FROM identity.customer_list AS c LEFT JOIN "
            "identity.event_aggregates AS ea ON ea.vuid = c.vuid LEFT JOIN (SELECT CAST(\"customer\" AS VARCHAR) AS "
            "\"__tarvo_vuid\", \"score\" AS \"__col_score\" FROM models.scores) AS __uf_0 ON c.vuid = "
            "__uf_0.\"__tarvo_vuid\" LEFT JOIN (SELECT CAST(\"id\" AS VARCHAR) AS \"__tarvo_vuid\", \"t\" AS "
            "\"__col_tier\", \"u\" AS \"__col_x\"\"y\" FROM models.tiers) AS __uf_1 ON c.vuid = "
            "__uf_1.\"__tarvo_vuid\"");
}

TEST(ComputedCustomers, AddsFormulasOverKnownColumnsAndRunsThem) {
  auto conn = model_test::warehouse();
  make_customers(conn);
  model_test::run(conn, "CREATE SCHEMA models");
  model_test::run(conn, "CREATE TABLE models.scores AS SELECT 'v1' AS customer, 9 AS score");
  const std::vector<computed::SourceProperty> props = {
      {"ltv", "ltv", "DOUBLE"},       {"a'b", "quoted", "VARCHAR"},    {"x') OR ('1", "injected", "VARCHAR"},
      {"ends\\", "slash", "VARCHAR"}, {"say \"hi\"", "dq", "VARCHAR"}, {"*", "starred", "VARCHAR"}};
  const std::vector<computed::UserFeature> features = {{"models.scores", "customer", {{"score", "score"}}}};
  // A key named * is that one key, not the warehouse's wildcard over all of them.
  model_test::run(conn,
                  "UPDATE identity.customer_list SET properties = json_merge_patch(properties, '{\"*\": \"star\"}') "
                  "WHERE vuid = 'v1'");
  EXPECT_EQ(*computed::customers_sql_with(props, std::nullopt, {"orders"}, features, {}),
            computed::customers_base_sql(props, std::nullopt, features));

  std::vector<computed::FormulaConfig> formulas = {
      checked(formula_json(R"("Greeting")", R"j("concat('hi ', first_name)")j", "user_profile")),
      checked(formula_json(R"("Double LTV")", R"("ltv * 2")", "user_profile")),
      checked(formula_json(R"("Plan Name")", R"j("upper(plan)")j", "user_profile")),
      checked(formula_json(R"("Boost")", R"("score + 1")", "user_profile")),
      checked(formula_json(R"("Odd")", R"j("concat(`a'b`, `x') OR ('1`, `ends\\`, `say \"hi\"`)")j", "user_profile")),
      checked(formula_json(R"("Age")", R"j("days_between(first_seen_at, '2024-01-31')")j", "user_profile")),
      checked(formula_json(R"("Star")", R"j("concat(`*`, '!')")j", "user_profile")),
  };
  auto sql = computed::customers_sql_with(props, std::nullopt, {}, features, formulas);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_TRUE(sql->starts_with(
      "SELECT base.*, (('hi ' || CAST(CAST(base.\"first_name\" AS VARCHAR) AS VARCHAR))) AS \"greeting\", "
      "((TRY_CAST(CAST(base.\"ltv\" AS VARCHAR) AS DOUBLE) * 2e0)) AS \"double_ltv\", "
      "(UPPER(CAST(json_extract_string(base.properties, '$.\"plan\"') AS VARCHAR))) AS \"plan_name\""))
      << *sql;
  auto row = model_test::cell(conn,
                              "SELECT concat_ws('|', greeting, double_ltv, plan_name, boost, odd, age, quoted, "
                              "injected, slash, dq) FROM (" +
                                  *sql + ") WHERE vuid = 'v1'");
  EXPECT_EQ(row, "hi Ada|25.0|PRO|10.0|quoteinjectionbackslashdq|30|quote|injection|backslash|dq") << *sql;
  auto other = model_test::cell(conn, "SELECT concat_ws('|', double_ltv IS NULL, plan_name, boost IS NULL) FROM (" +
                                          *sql + ") WHERE vuid = 'v2'");
  EXPECT_EQ(other, "true|FREE|true");
  auto stars = model_test::cell(
      conn, "SELECT string_agg(concat_ws(':', vuid, starred, star), ',' ORDER BY vuid) FROM (" + *sql + ")");
  EXPECT_EQ(stars, "v1:star:star!,v2") << *sql;

  std::vector<computed::FormulaConfig> broken = {
      formulas[0], computed::FormulaConfig{.dimension = "b", .formula = {.expression = "'a' * 2"}}};
  auto err = computed::customers_sql_with(props, std::nullopt, {}, features, broken);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Formula: Expected a number here, not text.");
}
