#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/manifest/checks/frame.hpp"
#include "ingest/manifest/checks/model_checks.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/template/templates.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using Lines = std::vector<std::string>;

constexpr const char* kBase =
    "connector: shop\nversion: 1\ndisplay_name: Shop\n"
    "hosts: [api.example.test]\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields: [{key: api_key, label: Key, kind: secret, sensitive: true, section: main}]\n"
    "auth: {type: api_key, in: header, name: X-Key, value: '{{ secrets.api_key }}'}\n"
    "http: {base_url: 'https://api.example.test'}\n"
    "check: {request: {url: /me}}\n"
    "streams:\n"
    "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders},"
    " output: {schema: shop/orders}}\n"
    "  customers: {display_name: Customers, fetch_method: cursor_rest, request: {url: /v1/customers},"
    " output: {schema: shop/customers}}\n";

// Small stand-ins for the role tables, so the mapping rules are tested
// against known column types.
tarvo_ingest::schema::SchemaTexts role_schemas() {
  const std::string event = R"([{"name": "event_name", "type": "STRING"},
    {"name": "user_id", "type": "STRING"},
    {"name": "properties", "type": "JSON"},
    {"name": "tags", "type": "STRING", "mode": "REPEATED"},
    {"name": "blobs", "type": "JSON", "mode": "REPEATED"},
    {"name": "occurred_at", "type": "TIMESTAMP"}])";
  const std::string user = R"([{"name": "user_id", "type": "STRING"},
    {"name": "email", "type": "STRING"},
    {"name": "traits", "type": "JSON"}])";
  const std::string plain = R"([{"name": "day", "type": "DATE"}, {"name": "spend", "type": "FLOAT"}])";
  return {{"local/roles/event", event},
          {"local/roles/user", user},
          {"local/roles/ad_data", plain},
          {"local/roles/seo_data", plain},
          {"local/roles/social_data", plain}};
}

Manifest read(const std::string& models) {
  auto m = Manifest::parse(std::string(kBase) + "models:\n" + models);
  EXPECT_TRUE(m) << m.error().text();
  return m ? std::move(*m) : Manifest{};
}

Lines model_problems(const std::string& models) {
  tarvo_ingest::schema::ScopedInlineSchemas roles(role_schemas());
  return checks::check_models(read(models));
}

Ordered<std::string> fields(std::initializer_list<std::pair<std::string, std::string>> list) {
  return Ordered<std::string>(list.begin(), list.end());
}

}  // namespace

TEST(ModelChecks, SoundModelsHaveNoProblems) {
  const std::string models =
      "  - {key: orders, name: Orders, sql: 'SELECT * FROM {{ tables.orders }}'}\n"
      "  - {key: daily, name: Daily, sql: 'SELECT * FROM {{ models.orders }}'}\n"
      "  - {key: people, name: People, sql: 'SELECT * FROM {{ tables.customers }}', role: user,\n"
      "     fields: {user_id: id, email: mail_address, traits: '*'},\n"
      "     customer: {key_system: email, identity: [{column: email, system: email}, {column: email, system: "
      "record}]}}\n"
      "  - {key: events, name: Events, sql: 'SELECT * FROM {{ tables.orders }}', role: event, projection: mixpanel,\n"
      "     user_system: device, fields: {event_name: '=purchase', properties: '*', utm_source: source_col}}\n";
  EXPECT_EQ(model_problems(models), Lines{});
}

TEST(ModelChecks, EachRuleGivesItsLine) {
  struct Case {
    const char* what;
    std::string models;
    Lines expected;
  };
  const std::string ok0 = "  - {key: base, name: Base, sql: 'SELECT * FROM tables.orders'}\n";
  const std::vector<Case> cases = {
      {"empty key",
       "  - {key: '', name: N, sql: 'SELECT * FROM tables.orders'}\n",
       {"models.0.key: needs a key of its own"}},
      {"repeated key",
       ok0 + "  - {key: base, name: N, sql: 'SELECT * FROM tables.orders'}\n",
       {"models.1.key: needs a key of its own"}},
      {"empty name", "  - {key: a, name: '', sql: 'SELECT * FROM tables.orders'}\n", {"models.0.name: needs a name"}},
      {"reads nothing",
       "  - {key: a, name: A, sql: 'SELECT 1'}\n",
       {"models.0.sql: reads no `tables.<stream>` or `models.<key>`"}},
      {"unknown stream, each once",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.nope JOIN tables.nope'}\n",
       {"models.0.sql: no stream named nope"}},
      {"later model",
       ok0 + "  - {key: b, name: B, sql: 'SELECT * FROM models.daily JOIN models.base'}\n"
             "  - {key: daily, name: D, sql: 'SELECT * FROM tables.orders'}\n",
       {"models.1.sql: models.daily is not a model listed before this one"}},
      {"itself",
       "  - {key: a, name: A, sql: 'SELECT * FROM models.a'}\n",
       {"models.0.sql: models.a is not a model listed before this one"}},
      {"projection off an event model, nothing else",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', role: user, projection: mixpanel}\n",
       {"models.0.projection: only an event model has one"}},
      {"projection without a role",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', projection: mixpanel}\n",
       {"models.0.projection: only an event model has one"}},
      {"fields without a role",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', fields: {day: day}}\n",
       {"models.0.fields: needs a role"}},
      {"role without fields",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', role: ad_data}\n",
       {"models.0.fields: needs the role's fields"}},
      {"user model without customer",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', role: user, fields: {user_id: id}}\n",
       {"models.0.customer: a user model lists its default customer mapping"}},
      {"user model without user_id: its line first, the customer last",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', role: user, fields: {email: '2nd_col'}}\n",
       {"models.0.fields.user_id: a user model needs one", "models.0.fields.email: 2nd_col is not a column name",
        "models.0.customer: a user model lists its default customer mapping"}},
      {"customer mapping",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', role: user, fields: {user_id: id},\n"
       "     customer: {key_system: device, identity: [{column: 9x, system: email}, {column: mail, system: email},\n"
       "                {column: mail, system: phone}, {column: mail, system: email}]}}\n",
       {"models.0.customer.key_system: record or email", "models.0.customer.identity.0.column: 9x is not a column name",
        "models.0.customer.identity.3: listed twice"}},
      {"customer off a user model",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', role: event, fields: {event_name: e},\n"
       "     customer: {key_system: record}}\n",
       {"models.0.customer: only a user model has one"}},
      {"user_system off an event model",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', role: user, fields: {user_id: id},\n"
       "     customer: {key_system: record}, user_system: email}\n",
       {"models.0.user_system: only an event model has one"}},
      {"attribution field given a constant",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', role: event,\n"
       "     fields: {utm_source: '=google', utm_medium: '*', utm_term: term_col}}\n",
       {"models.0.fields.utm_source: needs a column", "models.0.fields.utm_medium: needs a column"}},
      {"attribution names are a column only on event models",
       "  - {key: a, name: A, sql: 'SELECT * FROM tables.orders', role: ad_data, fields: {utm_source: src}}\n",
       {"models.0.fields.utm_source: not a field of the role"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_problems(c.models), c.expected) << c.what;
  }
}

TEST(ModelChecks, RoleFieldValuesAgainstTheSchema) {
  struct Case {
    const char* field;
    const char* value;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"properties", "*", {}},
      {"event_name", "*", {"m.fields.event_name: * fits only a JSON field"}},
      {"blobs", "*", {"m.fields.blobs: * fits only a JSON field"}},
      {"event_name", "=", {"m.fields.event_name: = needs the text it gives"}},
      {"event_name", "=signup", {}},
      {"occurred_at", "=2024", {"m.fields.occurred_at: a constant fits only a text field"}},
      {"tags", "=a", {"m.fields.tags: a constant fits only a text field"}},
      {"event_name", "_col2", {}},
      {"event_name", "2nd_col", {"m.fields.event_name: 2nd_col is not a column name"}},
      {"event_name", "", {"m.fields.event_name:  is not a column name"}},
      {"event_name", "a-b", {"m.fields.event_name: a-b is not a column name"}},
      {"nothing", "x", {"m.fields.nothing: not a field of the role"}},
      {"referrer_url", "ref", {}},
      {"click_id", "=abc", {"m.fields.click_id: needs a column"}},
  };
  tarvo_ingest::schema::ScopedInlineSchemas roles(role_schemas());
  for (const auto& c : cases) {
    EXPECT_EQ(checks::role_fields_problems("m", ModelRole::Event, fields({{c.field, c.value}})), c.expected)
        << c.field << " <- " << c.value;
  }
}

TEST(ModelChecks, UnreadableRoleSchemaIsTheOnlyProblem) {
  tarvo_ingest::schema::ScopedInlineSchemas roles(
      tarvo_ingest::schema::SchemaTexts{{"local/roles/user", "not a schema"}});
  auto found = checks::role_fields_problems("models.2", ModelRole::User, fields({{"email", "2nd"}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].starts_with("models.2.role: schema local/roles/user")) << found[0];
}

TEST(ModelChecks, ColumnNames) {
  for (const char* good : {"a", "_", "_col2", "Col_9"}) EXPECT_TRUE(checks::is_column_name(good)) << good;
  for (const char* bad : {"", "2nd", "a b", "a.b", "é"}) EXPECT_FALSE(checks::is_column_name(bad)) << bad;
}

TEST(ModelChecks, RunBetweenSetupFieldsAndCurrency) {
  const std::string text = std::string(kBase) + "models:\n  - {key: a, name: A, sql: 'SELECT 1'}\n";
  auto m = Manifest::parse(text);
  ASSERT_TRUE(m) << m.error().text();
  m->setup.fields[0].section = "gone";
  m->setup.currency = "usd";
  tarvo_ingest::template_::Templates templates;
  EXPECT_EQ(checks::problems(*m, templates, {"shop/orders", "shop/customers"}),
            (Lines{"setup.fields.api_key: section gone is not declared",
                   "models.0.sql: reads no `tables.<stream>` or `models.<key>`",
                   "setup.currency: usd is not a three-letter ISO 4217 code, such as USD"}));
}
