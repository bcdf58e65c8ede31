#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/destination/sync.hpp"

namespace {

using namespace tarvo_ingest::destination::sync;
using Json = nlohmann::ordered_json;

// The decoding message of a stored document, or "" when it reads.
std::string message(std::string_view json) {
  auto r = read_settings(Json::parse(json));
  return r ? std::string() : r.error();
}

}  // namespace

TEST(SyncSettingsReading, ObjectAndModeAloneTakeTheDefaults) {
  auto s = read_settings(Json::parse(R"({"object":"contacts","mode":"hash_diff"})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->object, "contacts");
  EXPECT_EQ(s->mode, Mode::HashDiff);
  EXPECT_TRUE(s->mapping.empty() && s->properties.empty() && s->settings.empty());
  EXPECT_FALSE(s->send_nulls);
  EXPECT_FALSE(s->cursor || s->key || s->operation || s->phone_country || s->target || s->max_removal_percent);
}

TEST(SyncSettingsReading, MessagesOfTheJsonReader) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::string base = R"("object":"o","mode":"full_refresh")";
  const std::vector<Case> cases = {
      {"{}", "missing field `object`"},
      {R"({"mode":"full_refresh"})", "missing field `object`"},
      {R"({"object":null,"mode":"full_refresh"})", "invalid type: null, expected a string"},
      {R"({"object":"o","mode":"Incremental"})",
       "unknown variant `Incremental`, expected one of `full_refresh`, `incremental`, `hash_diff`"},
      {R"({"object":"o","mode":{"hash_diff":null}})", ""},
      {R"({"object":"o","mode":{"a":null,"b":null}})", "invalid value: map, expected map with a single key"},
      {R"({"object":"o","mode":5})", "invalid type: integer `5`, expected string or map"},
      {"{" + base + R"(,"cursor":null})", ""},
      {"{" + base + R"(,"sendNulls":null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"mapping":[]})", "invalid type: sequence, expected a map"},
      {"{" + base + R"(,"properties":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"maxRemovalPercent":300})", "invalid value: integer `300`, expected u8"},
      {"{" + base + R"(,"maxRemovalPercent":-1})", "invalid value: integer `-1`, expected u8"},
      {"{" + base + R"(,"maxRemovalPercent":50.0})", "invalid type: floating point `50.0`, expected u8"},
      {"{" + base + R"(,"maxRemovalPercent":150})", ""},
      {"{" + base + R"(,"Object":"x"})",
       "unknown field `Object`, expected one of `object`, `mode`, `mapping`, `properties`, `cursor`, `key`, "
       "`sendNulls`, `operation`, `phoneCountry`, `target`, `settings`, `maxRemovalPercent`"},
      {"{" + base + R"(,"target":{}})", ""},
      {"{" + base + R"(,"target":{"title":"x"}})", "unknown field `title`, expected `id` or `name`"},
      {"{" + base + R"(,"target":"x"})", "invalid type: string \"x\", expected struct SyncTarget"},
      {R"(["o","full_refresh"])", ""},
      {R"(["o"])", "invalid length 1, expected struct SyncSettings with 12 elements"},
      {R"(["o","full_refresh",{},[],null,null,false,null,null,null,{},null,1])",
       "invalid length 13, expected fewer elements in array"},
      {"{" + base + R"(,"mapping":{"a":{"label":"x"}}})",
       "unknown field `label`, expected one of `column`, `value`, `nullPolicy`, `transforms`"},
      {"{" + base + R"(,"mapping":{"a":{}}})", ""},
      {"{" + base + R"(,"mapping":{"a":{"transforms":null}}})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"mapping":{"a":"x"}})", "invalid type: string \"x\", expected struct MappedValue"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.json), c.message) << c.json;
}

TEST(SyncSettingsReading, NullPolicyKeyedAndListForms) {
  struct Case {
    std::string policy;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"default"})", "missing field `value`"},
      {R"({"value":"n/a","kind":"default"})", ""},
      {R"({"kind":"default","value":"n/a"})", ""},
      {R"({"kind":"skip","value":"x"})", "invalid type: string \"x\", expected unit variant NullPolicy::Skip"},
      {R"({"kind":"skip","note":"x"})", ""},
      {R"({"kind":"Skip"})", "unknown variant `Skip`, expected one of `skip`, `send_null`, `default`"},
      {R"({"value":"x"})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"(["send_null",null])", ""},
      {R"(["skip"])", "invalid length 1, expected adjacently tagged enum NullPolicy"},
      {R"([])", "invalid length 0, expected adjacently tagged enum NullPolicy"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum NullPolicy"},
      // In the keyed form the kind is read as a sync mode is: its name, or a
      // map of that one name to null.
      {R"({"kind":{"skip":null}})", ""},
      {R"({"kind":{"default":null},"value":"n/a"})", ""},
      {R"({"value":0,"kind":{"send_null":null}})",
       "invalid type: integer `0`, expected unit variant NullPolicy::SendNull"},
      {R"({"kind":{"Skip":null}})", "unknown variant `Skip`, expected one of `skip`, `send_null`, `default`"},
      {R"({"kind":{"skip":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"kind":{}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"skip":null,"default":null}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":["skip"]})", "invalid type: sequence, expected string or map"},
      // The list form names its kind by a string alone.
      {R"([{"skip":null},null])", "invalid type: map, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto json = R"({"object":"o","mode":"full_refresh","mapping":{"a":{"column":"a","nullPolicy":)" + c.policy + "}}}";
    EXPECT_EQ(message(json), c.message) << c.policy;
  }
  auto s = read_settings(Json::parse(
      R"({"object":"o","mode":"full_refresh","mapping":{"a":{"nullPolicy":{"value":"n/a","kind":"default"}}}})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mapping[0].second.null_policy->kind, NullPolicyKind::Default);
  EXPECT_EQ(s->mapping[0].second.null_policy->value, "n/a");
}

// A request's text may name a key twice; its keys are read in the order they
// stand, so the first fault met is the one told.
TEST(SyncSettingsReading, NullPolicyKeysReadInTheirOrder) {
  struct Case {
    std::string policy;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"Bogus","kind":"skip"})", "unknown variant `Bogus`, expected one of `skip`, `send_null`, `default`"},
      {R"({"kind":"skip","value":5,"value":null})",
       "invalid type: integer `5`, expected unit variant NullPolicy::Skip"},
      {R"({"kind":"skip","kind":"Bogus"})", "duplicate field `kind`"},
      {R"({"value":1,"value":2,"kind":"Bogus"})", "duplicate field `value`"},
      {R"({"value":"a","kind":"default","value":"b"})", "duplicate field `value`"},
      {R"({"value":"a","kind":"default"})", ""},
  };
  for (const auto& c : cases) {
    auto r =
        read_settings_text(R"({"object":"o","mode":"full_refresh","mapping":{"a":{"nullPolicy":)" + c.policy + "}}}");
    EXPECT_EQ(r ? std::string() : r.error().message, c.message) << c.policy;
  }
}

TEST(SyncSettingsReading, TransformMessages) {
  struct Case {
    std::string transform;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"op":"trim"})", ""},
      {R"({"op":"trim","to":"x"})", ""},
      {R"(["trim"])", ""},
      {R"(["trim",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"("trim")", "invalid type: string \"trim\", expected internally tagged enum UserTransform"},
      {R"({"op":"Trim"})",
       "unknown variant `Trim`, expected one of `trim`, `lower`, `upper`, `sha256`, `uuid`, `domain`, "
       "`email_canonical`, `phone_e164`, `digits`, `name`, `letters`, `gender`, `year`, `consent`, `cast`, "
       "`date_format`, `split`, `join`, `default_if_null`, `map_values`"},
      {R"({"op":"cast"})", "missing field `to`"},
      {R"({"op":"cast","to":"float"})",
       "unknown variant `float`, expected one of `string`, `number`, `integer`, `boolean`"},
      {R"({"op":"cast","to":"number","note":1})", ""},
      {R"({"to":"number"})", "missing field `op`"},
      {R"({"op":"default_if_null","value":null})", ""},
      {R"({"op":"default_if_null"})", "missing field `value`"},
      {R"({"op":"map_values","map":{"1":"yes"},"default":null})", ""},
      {R"({"op":"map_values","map":[]})", "invalid type: sequence, expected a map"},
      {R"({"op":"split","delimiter":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"date_format","format":"iso8601"})", ""},
      {R"({"op":"date_format","format":"ISO8601"})",
       "unknown variant `ISO8601`, expected one of `epoch_s`, `epoch_ms`, `iso8601`, `date`"},
      {R"(["split",","])", ""},
      {R"(["cast"])", "invalid length 0, expected struct variant UserTransform::Cast with 1 element"},
      {R"(["cast","number","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `op`"},
      {R"(["map_values",{"1":"yes"}])", ""},
      {R"(["map_values",{"1":"yes"},"no"])", ""},
      {R"({"op":"cast","to":"Integer"})",
       "unknown variant `Integer`, expected one of `string`, `number`, `integer`, `boolean`"},
  };
  for (const auto& c : cases) {
    auto json =
        R"({"object":"o","mode":"full_refresh","mapping":{"a":{"column":"a","transforms":[)" + c.transform + "]}}}";
    EXPECT_EQ(message(json), c.message) << c.transform;
  }
}

TEST(SyncSettingsReading, RequestTextKeepsTheFirstPlaceOfARepeatedField) {
  auto s = read_settings_text(
      R"({"object":"o","mode":"full_refresh","mapping":{"a":{"column":"x"},"b":{"column":"b"},"a":{"column":"y"}}})");
  ASSERT_TRUE(s) << s.error().detail();
  ASSERT_EQ(s->mapping.size(), 2u);
  EXPECT_EQ(s->mapping[0].first, "a");
  EXPECT_EQ(s->mapping[0].second.column, "y");
  auto twice = read_settings_text(R"({"object":"o","object":"p","mode":"full_refresh"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `object`");
}
