#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/sections/outputs.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;
using sections::OutputSpec;

// The places of these records in a manifest, so paths read as in its problems.
struct Stream {
  std::optional<OutputSpec> output;
};
struct Doc {
  decode::OrderedMap<Stream> streams;
  std::vector<ConnectorModelSpec> models;
};

const decode::Struct<Stream>& decode_shape(decode::Tag<Stream>) {
  static const auto s =
      decode::Struct<Stream>("StreamSpec", decode::Unknown::Refuse).optional("output", &Stream::output);
  return s;
}
const decode::Struct<Doc>& decode_shape(decode::Tag<Doc>) {
  static const auto s = decode::Struct<Doc>("Manifest", decode::Unknown::Refuse)
                            .defaulted("streams", &Doc::streams)
                            .defaulted("models", &Doc::models);
  return s;
}

OutputSpec output(std::string_view yaml) {
  auto doc = decode_yaml<Doc>(fmt::format("streams: {{s: {{output: {}}}}}", yaml));
  EXPECT_TRUE(doc) << doc.error();
  return doc && doc->streams.at(0).second.output ? *doc->streams.at(0).second.output : OutputSpec{};
}
ConnectorModelSpec model(std::string_view yaml) {
  auto doc = decode_yaml<Doc>(fmt::format("models: [{}]", yaml));
  EXPECT_TRUE(doc) << doc.error();
  return doc && !doc->models.empty() ? doc->models.front() : ConnectorModelSpec{};
}

}  // namespace

TEST(OutputSections, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<OutputSpec>{}).keys(), section_keys(Section::OutputSpec));
  EXPECT_EQ(decode_shape(decode::Tag<QualitySpec>{}).keys(), section_keys(Section::QualitySpec));
  EXPECT_EQ(decode_shape(decode::Tag<ConnectorModelSpec>{}).keys(), section_keys(Section::ConnectorModelSpec));
  EXPECT_EQ(decode_shape(decode::Tag<CustomerDefaults>{}).keys(), section_keys(Section::CustomerDefaults));
  EXPECT_EQ(decode_shape(decode::Tag<IdentityDefault>{}).keys(), section_keys(Section::IdentityDefault));
  EXPECT_EQ(decode_shape(decode::Tag<Load>{}).variants(), enumeration_names(Enumeration::Load));
  EXPECT_EQ(decode_shape(decode::Tag<FreshnessMode>{}).variants(), enumeration_names(Enumeration::FreshnessMode));
  EXPECT_EQ(decode_shape(decode::Tag<ModelRole>{}).variants(), enumeration_names(Enumeration::ModelRole));
  EXPECT_EQ(decode_shape(decode::Tag<EventProjection>{}).variants(), enumeration_names(Enumeration::EventProjection));
  EXPECT_EQ(decode_shape(decode::Tag<DefaultSystem>{}).variants(), enumeration_names(Enumeration::DefaultSystem));
}

TEST(OutputSections, SchemaAloneLeavesTheRestAtItsDefaults) {
  OutputSpec o = output("{schema: stripe/source/charges}");
  EXPECT_EQ(o.schema, "stripe/source/charges");
  EXPECT_EQ(o.load, Load::Merge);
  EXPECT_TRUE(o.unique_keys.empty());
  EXPECT_TRUE(o.keep_when_null.empty());
  EXPECT_FALSE(o.table_suffix || o.partition_field || o.latest_by || o.dated_by || o.quality);

  // Null stands for the keys that may be left out.
  OutputSpec nulls = output(
      "{schema: s, table_suffix: null, partition_field: null, latest_by: null, "
      "dated_by: null, quality: null}");
  EXPECT_FALSE(nulls.table_suffix || nulls.partition_field || nulls.latest_by || nulls.dated_by || nulls.quality);
}

TEST(OutputSections, ReadsEveryKey) {
  OutputSpec o = output(R"({table_suffix: daily, schema: local/x, load: partition_replace, unique_keys: [id, day],
    partition_field: day, latest_by: updated, keep_when_null: [creative], dated_by: day,
    quality: {freshness_column: insert_time, freshness: stream, max_age_hours: 48, required_columns: [id],
              key_columns: [id, day], not_empty: false}})");
  EXPECT_EQ(o.table_suffix, "daily");
  EXPECT_EQ(o.load, Load::PartitionReplace);
  EXPECT_EQ(o.unique_keys, (std::vector<std::string>{"id", "day"}));
  EXPECT_EQ(o.partition_field, "day");
  EXPECT_EQ(o.latest_by, "updated");
  EXPECT_EQ(o.keep_when_null, (std::vector<std::string>{"creative"}));
  EXPECT_EQ(o.dated_by, "day");
  ASSERT_TRUE(o.quality);
  EXPECT_EQ(o.quality->freshness_column, "insert_time");
  EXPECT_EQ(o.quality->freshness, FreshnessMode::Stream);
  EXPECT_EQ(o.quality->max_age_hours, 48u);
  EXPECT_EQ(o.quality->required_columns, (std::vector<std::string>{"id"}));
  EXPECT_EQ(o.quality->key_columns, (std::vector<std::string>{"id", "day"}));
  EXPECT_FALSE(o.quality->not_empty);

  // An empty quality mapping, and the list forms.
  QualitySpec empty = *output("{schema: s, quality: {}}").quality;
  EXPECT_EQ(empty.freshness_column, std::nullopt);
  EXPECT_EQ(empty.freshness, FreshnessMode::Column);
  EXPECT_EQ(empty.max_age_hours, 168u);
  EXPECT_TRUE(empty.not_empty);
  EXPECT_EQ(output("{schema: s, quality: [extracted_at]}").quality->freshness_column, "extracted_at");
  EXPECT_EQ(output("{schema: s, quality: {max_age_hours: 0}}").quality->max_age_hours, 0u);  // the check's
  OutputSpec listed = output("[null, s, full_replace, [], null, null, [], null, null]");
  EXPECT_EQ(listed.schema, "s");
  EXPECT_EQ(listed.load, Load::FullReplace);
}

TEST(OutputSections, ReadsModels) {
  ConnectorModelSpec bare = model("[orders, Orders, '', 'SELECT * FROM tables.orders']");
  EXPECT_EQ(bare.key, "orders");
  EXPECT_EQ(bare.description, "");
  EXPECT_FALSE(bare.role || bare.projection || bare.customer || bare.user_system);
  EXPECT_TRUE(bare.fields.empty());

  ConnectorModelSpec user = model(R"({key: people, name: "{{ source.name }} people", sql: "SELECT 1",
    role: user, fields: {user_id: id, email: email, traits: '*', plan: '=free'},
    customer: {key_system: email, identity: [{column: e-mail, system: email}, [device_id, device]]}})");
  EXPECT_EQ(user.role, ModelRole::User);
  EXPECT_EQ(user.fields,
            (Ordered<std::string>{{"user_id", "id"}, {"email", "email"}, {"traits", "*"}, {"plan", "=free"}}));
  ASSERT_TRUE(user.customer);
  EXPECT_EQ(user.customer->key_system, DefaultSystem::Email);
  ASSERT_EQ(user.customer->identity.size(), 2u);
  EXPECT_EQ(user.customer->identity[0].column, "e-mail");  // the check refuses it
  EXPECT_EQ(user.customer->identity[1].system, DefaultSystem::Device);

  ConnectorModelSpec event = model(
      "{key: e, name: E, sql: x, role: event, projection: mixpanel, "
      "user_system: email, customer: null}");
  EXPECT_EQ(event.projection, EventProjection::Mixpanel);
  EXPECT_EQ(event.user_system, DefaultSystem::Email);
  EXPECT_FALSE(event.customer);
  EXPECT_TRUE(model("{key: p, name: P, sql: x, customer: {key_system: phone}}").customer);  // the check's
}

TEST(OutputSections, ModelSqlNamesItsTablesAndModels) {
  struct Case {
    const char* sql;
    std::vector<std::string> streams;
    std::vector<std::string> models;
  } cases[] = {
      {"SELECT * FROM tables.orders JOIN tables.refunds USING (id) JOIN tables.orders o2", {"orders", "refunds"}, {}},
      {"SELECT * FROM models.base, models.base_2 WHERE x = tables.a_1.b", {"a_1"}, {"base", "base_2"}},
      {"SELECT 1", {}, {}},
      // Empty names are skipped; a prefix right after a prefix counts too.
      {"tables. tables.tables.x", {"tables", "x"}, {}},
      {"Tables.x models.m-1", {}, {"m"}},
  };
  for (const auto& c : cases) {
    ConnectorModelSpec m;
    m.sql = c.sql;
    EXPECT_EQ(m.streams(), c.streams) << c.sql;
    EXPECT_EQ(m.models(), c.models) << c.sql;
  }
}

TEST(OutputSections, RefusesWithTheKeyPath) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"streams: {s: {output: {}}}", "streams.s.output: missing field `schema`"},
      {"streams: {s: {output: {schema: s, table: t}}}",
       "streams.s.output.table: unknown field `table`, expected one of `table_suffix`, `schema`, `load`, "
       "`unique_keys`, `partition_field`, `latest_by`, `keep_when_null`, `dated_by`, `quality`"},
      {"streams: {s: {output: {schema: 5}}}", "streams.s.output.schema: invalid type: integer `5`, expected a string"},
      {"streams: {s: {output: {schema: s, unique_keys: null}}}",
       "streams.s.output.unique_keys: invalid type: unit value, expected a sequence"},
      {"streams: {s: {output: {schema: s, keep_when_null: null}}}",
       "streams.s.output.keep_when_null: invalid type: unit value, expected a sequence"},
      {"streams: {s: {output: {schema: s, unique_keys: [id, 2]}}}",
       "streams.s.output.unique_keys[1]: invalid type: integer `2`, expected a string"},
      {"streams: {s: {output: {schema: s, load: upsert}}}",
       "streams.s.output.load: unknown variant `upsert`, expected one of `merge`, `append`, `partition_replace`, "
       "`full_replace`"},
      {"streams: {s: {output: [null, s, merge, [], null, null, [], null]}}",
       "streams.s.output: invalid length 8, expected struct OutputSpec with 9 elements"},
      {"streams: {s: {output: {schema: s, quality: {max_age_hours: -1}}}}",
       "streams.s.output.quality.max_age_hours: invalid value: integer `-1`, expected u32"},
      {"streams: {s: {output: {schema: s, quality: {max_age_hours: 4294967296}}}}",
       "streams.s.output.quality.max_age_hours: invalid value: integer `4294967296`, expected u32"},
      {"streams: {s: {output: {schema: s, quality: {max_age_hours: 1.5}}}}",
       "streams.s.output.quality.max_age_hours: invalid type: floating point `1.5`, expected u32"},
      {"streams: {s: {output: {schema: s, quality: {not_empty: null}}}}",
       "streams.s.output.quality.not_empty: invalid type: unit value, expected a boolean"},
      {"streams: {s: {output: {schema: s, quality: {freshness: daily}}}}",
       "streams.s.output.quality.freshness: unknown variant `daily`, expected one of `column`, `stream`, `none`"},
      {"streams: {s: {output: {schema: s, quality: []}}}",
       "streams.s.output.quality: invalid length 0, expected struct QualitySpec with 6 elements"},
      {"models: [{name: N, sql: x}]", "models[0]: missing field `key`"},
      {"models: [{key: k, sql: x}]", "models[0]: missing field `name`"},
      {"models: [{key: k, name: N}]", "models[0]: missing field `sql`"},
      {"models: [[k, N, '']]", "models[0]: invalid length 3, expected struct ConnectorModelSpec with 9 elements"},
      {"models: [{key: k, name: N, sql: x, role: users}]",
       "models[0].role: unknown variant `users`, expected one of `ad_data`, `seo_data`, `social_data`, `event`, "
       "`user`"},
      {"models: [{key: k, name: N, sql: x, projection: segment}]",
       "models[0].projection: unknown variant `segment`, expected `mixpanel`"},
      {"models: [{key: k, name: N, sql: x, fields: {a: 1}}]",
       "models[0].fields.a: invalid type: integer `1`, expected a string"},
      {"models: [{key: k, name: N, sql: x, customer: {identity: []}}]",
       "models[0].customer: missing field `key_system`"},
      {"models: [{key: k, name: N, sql: x, customer: {key_system: record, identity: null}}]",
       "models[0].customer.identity: invalid type: unit value, expected a sequence"},
      {"models: [{key: k, name: N, sql: x, customer: {key_system: record, identity: [[id]]}}]",
       "models[0].customer.identity[0]: invalid length 1, expected struct IdentityDefault with 2 elements"},
      {"models: [{key: k, name: N, sql: x, customer: {key_system: record, identity: [{column: id}]}}]",
       "models[0].customer.identity[0]: missing field `system`"},
      {"models: [{key: k, name: N, sql: x, user_system: uid}]",
       "models[0].user_system: unknown variant `uid`, expected one of `record`, `device`, `email`, `phone`"},
      {"models: [{key: k, name: N, sql: x, customer: [email, [], x]}]",
       "models[0].customer: invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem<Doc>(c.yaml), c.error) << c.yaml;
}
