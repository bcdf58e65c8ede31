#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/sections/setup.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
namespace setup = tarvo_ingest::setup;
using manifest_test::decode_yaml;
using manifest_test::problem;

// The section under its manifest key, so paths read as in its problems.
struct Doc {
  SetupSpec setup;
};
const decode::Struct<Doc>& decode_shape(decode::Tag<Doc>) {
  static const auto s = decode::Struct<Doc>("Manifest", decode::Unknown::Refuse).required("setup", &Doc::setup);
  return s;
}

constexpr const char* kSection = "sections: [{key: auth, title: Sign-in}]";

SetupSpec read(std::string_view yaml) {
  auto doc = decode_yaml<Doc>(fmt::format("setup: {}", yaml));
  EXPECT_TRUE(doc) << doc.error();
  return doc ? doc->setup : SetupSpec{};
}
FieldSpec field(std::string_view yaml) {
  SetupSpec s = read(fmt::format("{{{}, fields: [{}]}}", kSection, yaml));
  return s.fields.empty() ? FieldSpec{} : s.fields.front();
}
std::string fields_refusal(std::string_view yaml) {
  return problem<Doc>(fmt::format("setup: {{{}, fields: [{}]}}", kSection, yaml));
}

}  // namespace

TEST(SetupSection, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<SetupSpec>{}).keys(), section_keys(Section::SetupSpec));
  EXPECT_EQ(setup::decode_shape(decode::Tag<setup::Section>{}).keys(), section_keys(Section::SetupSection));
  EXPECT_EQ(decode_shape(decode::Tag<FieldSpec>{}).keys(), section_keys(Section::FieldSpec));
  EXPECT_EQ(setup::decode_shape(decode::Tag<setup::FieldOption>{}).keys(), section_keys(Section::FieldOption));
  EXPECT_EQ(decode_shape(decode::Tag<RuleSpec>{}).keys(), section_keys(Section::RuleSpec));
  EXPECT_EQ(decode_shape(decode::Tag<OptionsSpec>{}).keys(), section_keys(Section::OptionsSpec));
  EXPECT_EQ(decode_shape(decode::Tag<OptionsParentSpec>{}).keys(), section_keys(Section::OptionsParentSpec));
  EXPECT_EQ(decode_shape(decode::Tag<AccountDetailSpec>{}).keys(), section_keys(Section::AccountDetailSpec));
  EXPECT_EQ(setup::decode_shape(decode::Tag<setup::FieldKind>{}).variants(), enumeration_names(Enumeration::FieldKind));
}

TEST(SetupSection, AFieldLeftAtItsDefaultsIsRequiredAndPlain) {
  FieldSpec f = field("{key: token, label: API token, kind: secret, section: auth}");
  EXPECT_EQ(f.key, "token");
  EXPECT_EQ(f.label, "API token");
  EXPECT_EQ(f.kind, setup::FieldKind::Secret);
  EXPECT_TRUE(f.required);
  EXPECT_FALSE(f.sensitive || f.allow_custom || f.run_only);
  EXPECT_EQ(f.section, "auth");
  EXPECT_FALSE(f.placeholder || f.help || f.options_from || f.rule);
  EXPECT_EQ(f.default_value, nullptr);
  EXPECT_TRUE(f.options.empty());

  SetupSpec s = read(fmt::format("{{{}, fields: []}}", kSection));
  ASSERT_EQ(s.sections.size(), 1u);
  EXPECT_EQ(s.sections[0].title, "Sign-in");
  EXPECT_EQ(s.sections[0].description, "");
  EXPECT_FALSE(s.name_field || s.currency);
  EXPECT_TRUE(s.options.empty());
  EXPECT_TRUE(s.account_details.empty());
}

TEST(SetupSection, ReadsEveryKey) {
  FieldSpec f = field(R"({key: region, label: Region, kind: choice, required: false, sensitive: true,
    section: auth, placeholder: eu, help: Where the account lives., default: [eu, {k: 1}],
    options: [{value: eu, label: Europe}, [us, United States]], options_from: regions, allow_custom: true,
    rule: {digits: true, length: 2, message: Two letters}, run_only: true})");
  EXPECT_EQ(f.kind, setup::FieldKind::Choice);
  EXPECT_FALSE(f.required);
  EXPECT_TRUE(f.sensitive && f.allow_custom && f.run_only);
  EXPECT_EQ(f.placeholder, "eu");
  EXPECT_EQ(f.help, "Where the account lives.");
  ASSERT_NE(f.default_value, nullptr);
  EXPECT_EQ(f.default_value->dump(), R"(["eu",{"k":1}])");
  ASSERT_EQ(f.options.size(), 2u);
  EXPECT_EQ(f.options[1].value, "us");
  EXPECT_EQ(f.options[1].label, "United States");
  EXPECT_EQ(f.options_from, "regions");
  ASSERT_TRUE(f.rule);
  EXPECT_TRUE(f.rule->digits);
  EXPECT_EQ(f.rule->length, 2u);
  EXPECT_EQ(f.rule->message, "Two letters");

  // A text default is kept as written (it is a template); null is no default.
  EXPECT_EQ(*field("{key: d, label: D, kind: date, section: a, default: '{{ now | date }}'}").default_value,
            "{{ now | date }}");
  EXPECT_EQ(field("{key: d, label: D, kind: date, section: a, default: null}").default_value, nullptr);
  // The list form may leave off `run_only` alone.
  FieldSpec listed = field("[k, K, text, true, false, a, null, null, null, [], null, false, null]");
  EXPECT_EQ(listed.key, "k");
  EXPECT_FALSE(listed.run_only);

  SetupSpec s = read(R"({sections: [[auth, Sign-in, Keys stay here.], {key: acct, title: Account, description: null}],
    fields: [], name_field: account, currency: USD,
    options: {accounts: {parent: {request: {url: /managers}, paginator: pages},
                         request: {url: "/managers/{{ parent.id }}/accounts"}, records: {path: data},
                         when: record.active, rank: "{{ record.level }}", value: "{{ record.id }}",
                         label: "{{ record.name }}", details: {Currency: "{{ record.currency }}"},
                         values: {account_name: "{{ record.name }}"}},
              sites: [null, {url: /sites}, {}, null, null, null, x, y]},
    account_details: [{key: account_name, label: Account, section: acct}, [email, E-mail, auth]]})");
  EXPECT_EQ(s.sections[0].description, "Keys stay here.");
  EXPECT_EQ(s.sections[1].description, "");
  EXPECT_EQ(s.name_field, "account");
  EXPECT_EQ(s.currency, "USD");
  ASSERT_EQ(s.options.size(), 2u);
  EXPECT_EQ(s.options[0].first, "accounts");
  const OptionsSpec& o = s.options[0].second;
  ASSERT_TRUE(o.parent);
  EXPECT_EQ(o.parent->request.url, "/managers");
  EXPECT_EQ(o.parent->records.path, "");
  ASSERT_TRUE(o.parent->paginator && o.parent->paginator->name());
  EXPECT_EQ(*o.parent->paginator->name(), "pages");
  EXPECT_EQ(o.request.url, "/managers/{{ parent.id }}/accounts");
  EXPECT_EQ(o.records.path, "data");
  EXPECT_EQ(o.when, "record.active");
  EXPECT_EQ(o.rank, "{{ record.level }}");
  EXPECT_EQ(o.value, "{{ record.id }}");
  EXPECT_EQ(o.label, "{{ record.name }}");
  EXPECT_EQ(o.details, (Ordered<std::string>{{"Currency", "{{ record.currency }}"}}));
  EXPECT_EQ(o.values, (Ordered<std::string>{{"account_name", "{{ record.name }}"}}));
  const OptionsSpec& sites = s.options[1].second;
  EXPECT_FALSE(sites.parent || sites.paginator || sites.when || sites.rank);
  EXPECT_EQ(sites.value, "x");
  EXPECT_TRUE(sites.details.empty() && sites.values.empty());
  ASSERT_EQ(s.account_details.size(), 2u);
  EXPECT_EQ(s.account_details[1].section, "auth");
}

TEST(SetupSection, RefusesWithTheKeyPath) {
  constexpr const char* kFieldKeys =
      "one of `key`, `label`, `kind`, `required`, `sensitive`, `section`, `placeholder`, `help`, `default`, "
      "`options`, `options_from`, `allow_custom`, `rule`, `run_only`";
  struct Case {
    const char* field;
    std::string error;
  } fields[] = {
      {"{label: L, kind: text, section: a}", "setup.fields[0]: missing field `key`"},
      {"{key: k, kind: text, section: a}", "setup.fields[0]: missing field `label`"},
      {"{key: k, label: L, section: a}", "setup.fields[0]: missing field `kind`"},
      {"{key: k, label: L, kind: text}", "setup.fields[0]: missing field `section`"},
      {"{key: k, label: L, kind: number, section: a}",
       "setup.fields[0].kind: unknown variant `number`, expected one of `text`, `secret`, `choice`, `date`, "
       "`toggle`, `timezone`, `json`, `list`"},
      {"{key: k, label: L, kind: text, section: a, requird: false}",
       fmt::format("setup.fields[0].requird: unknown field `requird`, expected {}", kFieldKeys)},
      {"{key: k, label: L, kind: text, section: a, required: null}",
       "setup.fields[0].required: invalid type: unit value, expected a boolean"},
      {"{key: k, label: L, kind: text, section: a, sensitive: 'no'}",
       "setup.fields[0].sensitive: invalid type: string \"no\", expected a boolean"},
      {"{key: 7, label: L, kind: text, section: a}",
       "setup.fields[0].key: invalid type: integer `7`, expected a string"},
      {"{key: k, label: L, kind: choice, section: a, options: {eu: Europe}}",
       "setup.fields[0].options: invalid type: map, expected a sequence"},
      {"{key: k, label: L, kind: choice, section: a, options: [{value: eu}]}",
       "setup.fields[0].options[0]: missing field `label`"},
      {"{key: k, label: L, kind: choice, section: a, options: [[eu]]}",
       "setup.fields[0].options[0]: invalid length 1, expected struct FieldOption with 2 elements"},
      {"{key: k, label: L, kind: text, section: a, rule: {length: 3}}",
       "setup.fields[0].rule: missing field `message`"},
      {"{key: k, label: L, kind: text, section: a, rule: {length: -3, message: m}}",
       "setup.fields[0].rule.length: invalid value: integer `-3`, expected u64"},
      {"{key: k, label: L, kind: text, section: a, rule: {length: 2.5, message: m}}",
       "setup.fields[0].rule.length: invalid type: floating point `2.5`, expected u64"},
      {"{key: k, label: L, kind: text, section: a, rule: [true, 2]}",
       "setup.fields[0].rule: invalid length 2, expected struct RuleSpec with 3 elements"},
      {"[k, K, text, true, false, a, null, null, null, [], null, false]",
       "setup.fields[0]: invalid length 12, expected struct FieldSpec with 14 elements"},
  };
  for (const auto& c : fields) EXPECT_EQ(fields_refusal(c.field), c.error) << c.field;

  struct Whole {
    const char* setup;
    const char* error;
  } wholes[] = {
      {"{fields: []}", "setup: missing field `sections`"},
      {"{sections: []}", "setup: missing field `fields`"},
      {"[[], [], null]", "setup: invalid length 3, expected struct SetupSpec with 6 elements"},
      {"{sections: [{key: a}], fields: []}", "setup.sections[0]: missing field `title`"},
      {"{sections: [[a]], fields: []}", "setup.sections[0]: invalid length 1, expected struct Section with 3 elements"},
      {"{sections: [{key: a, title: A, text: x}], fields: []}",
       "setup.sections[0].text: unknown field `text`, expected one of `key`, `title`, `description`"},
      {"{sections: [], fields: [], currency: 840}", "setup.currency: invalid type: integer `840`, expected a string"},
      {"{sections: [], fields: [], options: [x]}", "setup.options: invalid type: sequence, expected a map"},
      {"{sections: [], fields: [], options: {l: {value: v, label: l}}}", "setup.options.l: missing field `request`"},
      {"{sections: [], fields: [], options: {l: {request: {url: /x}, label: l}}}",
       "setup.options.l: missing field `value`"},
      {"{sections: [], fields: [], options: {l: {request: {url: /x}, value: v}}}",
       "setup.options.l: missing field `label`"},
      {"{sections: [], fields: [], options: {l: [null, {url: /x}, {}, null, null, null, v]}}",
       "setup.options.l: invalid length 7, expected struct OptionsSpec with 10 elements"},
      {"{sections: [], fields: [], options: {l: {parent: {}, request: {url: /x}, value: v, label: l}}}",
       "setup.options.l.parent: missing field `request`"},
      {"{sections: [], fields: [], options: {l: {parent: [{url: /p}, {}], request: {url: /x}, value: v, label: l}}}",
       "setup.options.l.parent: invalid length 2, expected struct OptionsParentSpec with 3 elements"},
      {"{sections: [], fields: [], options: {l: {request: {url: /x}, value: v, label: l, details: {a: 1}}}}",
       "setup.options.l.details.a: invalid type: integer `1`, expected a string"},
      {"{sections: [], fields: [], account_details: [{key: k, label: K}]}",
       "setup.account_details[0]: missing field `section`"},
      {"{sections: [], fields: [], account_details: [[k, K]]}",
       "setup.account_details[0]: invalid length 2, expected struct AccountDetailSpec with 3 elements"},
  };
  for (const auto& c : wholes) EXPECT_EQ(problem<Doc>(fmt::format("setup: {}", c.setup)), c.error) << c.setup;
}
