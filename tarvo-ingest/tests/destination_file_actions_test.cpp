#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_file_fixture.hpp"
#include "ingest/destination/file/actions.hpp"
#include "ingest/manifest/identifiers.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace tarvo_ingest::destination::actions;
using manifest_test::decode_yaml;
using manifest_test::problem;
using tarvo_ingest::manifest::Enumeration;
using tarvo_ingest::manifest::enumeration_names;
using tarvo_ingest::manifest::Section;
using tarvo_ingest::manifest::section_keys;

}  // namespace

TEST(DestinationActions, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<ActionSpec>{}).keys(), section_keys(Section::ActionSpec));
  EXPECT_EQ(decode_shape(decode::Tag<ActionInputSpec>{}).keys(), section_keys(Section::ActionInputSpec));
  EXPECT_EQ(decode_shape(decode::Tag<ActionSafety>{}).variants(), enumeration_names(Enumeration::ActionSafety));
  EXPECT_EQ(decode_shape(decode::Tag<ActionInputKind>{}).variants(), enumeration_names(Enumeration::ActionInputKind));
}

TEST(DestinationActions, ActionWithLabelAndRequestTakesTheDefaults) {
  auto part = decode_yaml<ObjectsPart>("actions: {send: {label: Send, request: {method: POST, url: /send}}}");
  ASSERT_TRUE(part) << part.error();
  const ActionSpec& a = part->actions.at(0).second;
  EXPECT_EQ(a.label, "Send");
  EXPECT_EQ(a.description, "");
  EXPECT_EQ(a.safety, ActionSafety::Mutating);
  EXPECT_FALSE(a.idempotent);
  EXPECT_TRUE(a.inputs.empty());
  EXPECT_TRUE(a.outputs.empty());
}

TEST(DestinationActions, InputsAndOutputsKeepTheirOrderAndValues) {
  auto a = decode_yaml<ActionSpec>(
      "{label: Test, safety: read_only, idempotent: true,"
      " inputs: {port: {label: Port, kind: integer, required: true, default: 8900},"
      " name: {label: Name}, tier: {label: Tier, kind: choice, default: null,"
      " options: [{value: gold, label: Gold}]}},"
      " request: {url: /t}, outputs: {list_id: id, event_id: data.id}}");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->safety, ActionSafety::ReadOnly);
  ASSERT_EQ(a->inputs.size(), 3u);
  EXPECT_EQ(a->inputs[0].first, "port");
  const ActionInputSpec& port = a->inputs[0].second;
  EXPECT_EQ(port.kind, ActionInputKind::Integer);
  EXPECT_TRUE(port.required);
  ASSERT_NE(port.default_value, nullptr);
  EXPECT_EQ(*port.default_value, 8900);
  const ActionInputSpec& name = a->inputs[1].second;
  EXPECT_EQ(name.kind, ActionInputKind::String);
  EXPECT_FALSE(name.required);
  EXPECT_EQ(name.default_value, nullptr);
  EXPECT_TRUE(name.options.empty());
  EXPECT_EQ(a->inputs[2].second.default_value, nullptr);
  EXPECT_EQ(a->inputs[2].second.options.at(0).value, "gold");
  EXPECT_EQ(a->outputs, (Ordered<std::string>{{"list_id", "id"}, {"event_id", "data.id"}}));
}

TEST(DestinationActions, RefusesBadActions) {
  const char* safeties = "one of `read_only`, `draft`, `mutating`, `destructive`";
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"{request: {url: /x}}", "actions.a: missing field `label`"},
      {"{label: A}", "actions.a: missing field `request`"},
      {"[]", "actions.a: invalid length 0, expected struct ActionSpec with 7 elements"},
      {"[A, '', mutating, false, {}]", "actions.a: invalid length 5, expected struct ActionSpec with 7 elements"},
      {"{label: A, safety: safe, request: {url: /x}}",
       fmt::format("actions.a.safety: unknown variant `safe`, expected {}", safeties)},
      {"{label: A, safety: Mutating, request: {url: /x}}",
       fmt::format("actions.a.safety: unknown variant `Mutating`, expected {}", safeties)},
      {"{label: A, safety: 3, request: {url: /x}}",
       "actions.a.safety: invalid type: integer `3`, expected string or map"},
      {"{label: A, safety: {}, request: {url: /x}}",
       "actions.a.safety: invalid value: map, expected map with a single key"},
      {"{label: A, request: {url: /x}, outputs: {id: 5}}",
       "actions.a.outputs.id: invalid type: integer `5`, expected a string"},
      {"{label: A, request: {url: /x}, inputs: {n: {}}}", "actions.a.inputs.n: missing field `label`"},
      {"{label: A, request: {url: /x}, inputs: {n: []}}",
       "actions.a.inputs.n: invalid length 0, expected struct ActionInputSpec with 6 elements"},
      {"{label: A, request: {url: /x}, inputs: {n: {label: N, kind: text}}}",
       "actions.a.inputs.n.kind: unknown variant `text`, expected one of `string`, `number`, "
       "`integer`, `boolean`, `json`, `choice`"},
      {"{label: A, request: {url: /x}, inputs: {n: {label: N, type: string}}}",
       "actions.a.inputs.n.type: unknown field `type`, expected one of `label`, `description`, "
       "`kind`, `required`, `default`, `options`"},
      {"{label: A, run: x, request: {url: /x}}",
       "actions.a.run: unknown field `run`, expected one of `label`, `description`, `safety`, "
       "`idempotent`, `inputs`, `request`, `outputs`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(problem<ObjectsPart>(fmt::format("actions: {{a: {}}}", c.yaml)), c.error) << c.yaml;
  // A one-key mapping with a null value names the variant too.
  auto a = decode_yaml<ActionSpec>("{label: A, safety: {destructive: null}, request: {url: /x}}");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->safety, ActionSafety::Destructive);
}
