#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_file_fixture.hpp"
#include "ingest/destination/file/fields.hpp"
#include "ingest/manifest/identifiers.hpp"

namespace {

using namespace tarvo_ingest::destination;
using destination_test::object_problem;
using destination_test::read_object;
using manifest_test::decode_yaml;
using manifest_test::problem;
using tarvo_ingest::manifest::Enumeration;
using tarvo_ingest::manifest::enumeration_names;
using tarvo_ingest::manifest::Section;
using tarvo_ingest::manifest::section_keys;

}  // namespace

TEST(DestinationFields, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<ObjectField>{}).keys(), section_keys(Section::ObjectField));
  EXPECT_EQ(decode_shape(decode::Tag<ObjectSettingSpec>{}).keys(), section_keys(Section::ObjectSettingSpec));
  EXPECT_EQ(decode_shape(decode::Tag<SettingOption>{}).keys(), section_keys(Section::SettingOption));
  EXPECT_EQ(decode_shape(decode::Tag<BodySpec>{}).keys(), section_keys(Section::BodySpec));
  EXPECT_EQ(decode_shape(decode::Tag<ColumnsSpec>{}).keys(), section_keys(Section::ColumnsSpec));
  EXPECT_EQ(decode_shape(decode::Tag<FieldKind>{}).variants(), enumeration_names(Enumeration::DestinationFieldKind));
  EXPECT_EQ(decode_shape(decode::Tag<TimeFormat>{}).variants(), enumeration_names(Enumeration::DestinationTimeFormat));
  EXPECT_EQ(decode_shape(decode::Tag<Transform>{}).variants(), enumeration_names(Enumeration::Transform));
  EXPECT_EQ(decode_shape(decode::Tag<Otherwise>{}).variants(), enumeration_names(Enumeration::Otherwise));
  EXPECT_EQ(decode_shape(decode::Tag<SettingKind>{}).variants(), enumeration_names(Enumeration::SettingKind));
}

TEST(DestinationFields, FieldWithOnlyALabelTakesTheDefaults) {
  for (const char* yaml : {"{label: Email}", "{label: Email, format: null, otherwise: null}", "[Email]"}) {
    auto f = decode_yaml<ObjectField>(yaml);
    ASSERT_TRUE(f) << yaml << ": " << f.error();
    EXPECT_EQ(f->label, "Email");
    EXPECT_EQ(f->description, "");
    EXPECT_FALSE(f->required);
    EXPECT_EQ(f->kind, FieldKind::String);
    EXPECT_EQ(f->format, std::nullopt);
    EXPECT_TRUE(f->transforms.empty());
    EXPECT_EQ(f->otherwise, std::nullopt);
    EXPECT_TRUE(f->suggest.empty());
  }
}

TEST(DestinationFields, FieldKeepsItsValuesInOrder) {
  auto f = decode_yaml<ObjectField>(
      "{label: Time, description: When, required: true, kind: time, format: epoch_us,"
      " transforms: [trim, lower, sha256], otherwise: row_hash, suggest: [created_at, ts]}");
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->required);
  EXPECT_EQ(f->kind, FieldKind::Time);
  EXPECT_EQ(f->format, TimeFormat::EpochUs);
  EXPECT_EQ(f->transforms, (std::vector{Transform::Trim, Transform::Lower, Transform::Sha256}));
  EXPECT_EQ(f->otherwise, Otherwise::RowHash);
  EXPECT_EQ(f->suggest, (std::vector<std::string>{"created_at", "ts"}));
}

TEST(DestinationFields, RefusesBadFieldsWithTheirPath) {
  struct Case {
    const char* field;
    const char* error;
  } cases[] = {
      {"{}", "objects.o.fields.email: missing field `label`"},
      {"[]", "objects.o.fields.email: invalid length 0, expected struct ObjectField with 8 elements"},
      {"{label: E, kind: date}",
       "objects.o.fields.email.kind: unknown variant `date`, expected one of `string`, `number`, "
       "`integer`, `boolean`, `time`, `json`"},
      {"{label: E, kind: String}",
       "objects.o.fields.email.kind: unknown variant `String`, expected one of `string`, `number`, "
       "`integer`, `boolean`, `time`, `json`"},
      {"{label: E, format: epoch}",
       "objects.o.fields.email.format: unknown variant `epoch`, expected one of `epoch_ms`, "
       "`epoch_s`, `epoch_us`, `iso`"},
      {"{label: E, transforms: [trim, hash]}",
       "objects.o.fields.email.transforms[1]: unknown variant `hash`, expected one of `trim`, "
       "`lower`, `sha256`, `uuid`, `domain`, `email_canonical`, `phone_e164`, `upper`, `digits`, "
       "`name`, `letters`, `gender`, `year`, `consent`, `email`, `postal`"},
      {"{label: E, otherwise: hash}", "objects.o.fields.email.otherwise: unknown variant `hash`, expected `row_hash`"},
      {"{label: E, required: \"yes\"}",
       "objects.o.fields.email.required: invalid type: string \"yes\", expected a boolean"},
      {"{label: 5}", "objects.o.fields.email.label: invalid type: integer `5`, expected a string"},
      {"{label: E, suggest: null}", "objects.o.fields.email.suggest: invalid type: unit value, expected a sequence"},
      {"{label: E, colour: red}",
       "objects.o.fields.email.colour: unknown field `colour`, expected one of `label`, "
       "`description`, `required`, `kind`, `format`, `transforms`, `otherwise`, `suggest`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(problem<ObjectsPart>(fmt::format("objects: {{o: {{fields: {{email: {}}}}}}}", c.field)), c.error)
        << c.field;
}

TEST(DestinationFields, SettingsReadWithDefaultsAndKeepTheirValues) {
  auto s = decode_yaml<ObjectSettingSpec>("{key: pixel_id, label: Pixel}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->kind, SettingKind::Text);
  EXPECT_FALSE(s->required);
  EXPECT_EQ(s->default_value, nullptr);
  EXPECT_TRUE(s->options.empty());

  struct Case {
    const char* value;
    nlohmann::ordered_json expected;
  } defaults[] = {{"website", "website"}, {"3", 3}, {"2.5", 2.5}, {"true", true}, {"[a]", {"a"}}};
  for (const auto& c : defaults) {
    auto d = decode_yaml<ObjectSettingSpec>(fmt::format("{{key: k, label: K, default: {}}}", c.value));
    ASSERT_TRUE(d) << c.value << ": " << d.error();
    ASSERT_NE(d->default_value, nullptr) << c.value;
    EXPECT_EQ(*d->default_value, c.expected) << c.value;
  }
  auto none = decode_yaml<ObjectSettingSpec>("{key: k, label: K, default: null}");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->default_value, nullptr);

  auto choice = decode_yaml<ObjectSettingSpec>(
      "[src, Source, Where, choice, true, web, [{value: web, label: Website}, [app, App]]]");
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->kind, SettingKind::Choice);
  ASSERT_EQ(choice->options.size(), 2u);
  EXPECT_EQ(choice->options[1].value, "app");
  EXPECT_EQ(choice->options[1].label, "App");
}

TEST(DestinationFields, RefusesBadSettings) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"[k]", ".: invalid length 1, expected struct ObjectSettingSpec with 7 elements"},
      {"[]", ".: invalid length 0, expected struct ObjectSettingSpec with 7 elements"},
      {"{key: k}", ".: missing field `label`"},
      {"{key: k, label: K, kind: toggle}",
       "kind: unknown variant `toggle`, expected one of `text`, `boolean`, `number`, `choice`"},
      {"{key: k, label: K, options: [{value: a}]}", "options[0]: missing field `label`"},
      {"{key: k, label: K, options: [[a]]}",
       "options[0]: invalid length 1, expected struct SettingOption with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem<ObjectSettingSpec>(c.yaml), c.error) << c.yaml;
}

TEST(DestinationFields, BodiesReadWithTheirLeftOutValues) {
  for (const char* yaml : {"{}", "{rows_at: null, null_as: null, row: null, columns: null}", "{row: null}",
                           "[null, false, {}, null, null, null]"}) {
    auto b = decode_yaml<BodySpec>(yaml);
    ASSERT_TRUE(b) << yaml << ": " << b.error();
    EXPECT_EQ(b->rows_at, std::nullopt);
    EXPECT_FALSE(b->single);
    EXPECT_TRUE(b->with == nullptr || b->with->empty());
    EXPECT_EQ(b->null_as, nullptr);
    EXPECT_EQ(b->row, nullptr);
    EXPECT_EQ(b->columns, std::nullopt);
  }

  auto b = decode_yaml<BodySpec>(
      "{rows_at: data.attributes.profiles.data, with: {z: \"{{ config.customer_id }}\", a: 1},"
      " null_as: \"\", row: {all_of: {fields: [email], properties: true}},"
      " columns: {schema_at: payload.schema, names: {email: EMAIL, phone: PHONE}}}");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->rows_at, "data.attributes.profiles.data");
  ASSERT_NE(b->with, nullptr);
  EXPECT_EQ(b->with->dump(), R"({"z":"{{ config.customer_id }}","a":1})");
  ASSERT_NE(b->null_as, nullptr);
  EXPECT_EQ(*b->null_as, "");
  ASSERT_NE(b->row, nullptr);
  EXPECT_EQ(b->row->dump(), R"({"all_of":{"fields":["email"],"properties":true}})");
  ASSERT_TRUE(b->columns);
  EXPECT_EQ(b->columns->schema_at, "payload.schema");
  EXPECT_EQ(b->columns->names, (Ordered<std::string>{{"email", "EMAIL"}, {"phone", "PHONE"}}));
}

TEST(DestinationFields, RefusesBadBodies) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"[]", ".: invalid length 0, expected struct BodySpec with 6 elements"},
      {"[rows, false, {}, null, {field: email}]", ".: invalid length 5, expected struct BodySpec with 6 elements"},
      {"{columns: {schema_at: payload.schema}}", "columns: missing field `names`"},
      {"{columns: [payload.schema]}", "columns: invalid length 1, expected struct ColumnsSpec with 2 elements"},
      {"{with: [a]}", "with: invalid type: sequence, expected a map"},
      {"{with: null}", "with: invalid type: unit value, expected a map"},
      {"{single: null}", "single: invalid type: unit value, expected a boolean"},
      {"{rows: data}",
       "rows: unknown field `rows`, expected one of `rows_at`, `single`, `with`, `null_as`, `row`, "
       "`columns`"},
  };
  for (const auto& c : cases) EXPECT_EQ(problem<BodySpec>(c.yaml), c.error) << c.yaml;
}

TEST(DestinationFields, ObjectFieldsAndSettingsKeepTheFileOrder) {
  auto o = read_object("    settings: [{key: b, label: B}, {key: a, label: A}]\n");
  ASSERT_EQ(o.settings.size(), 2u);
  EXPECT_EQ(o.settings[0].key, "b");
  auto part = decode_yaml<ObjectsPart>(
      "objects: {o: [O, '', [incremental], unsafe, {zeta: [Z], alpha: [A], mid: [M]}, null, null,"
      " false, null, null, [], [1, null], {url: /x}, {}]}");
  ASSERT_TRUE(part) << part.error();
  std::vector<std::string> names;
  for (const auto& [name, field] : part->objects[0].second.fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(object_problem("    settings: [{key: k}]\n"), "objects.o.settings[0]: missing field `label`");
}
