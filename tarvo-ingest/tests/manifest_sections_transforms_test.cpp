/*
 * Checks how a stream's transform and its column programs decode from YAML. `read` wraps a
 * fragment as `{transform: ...}` and returns the decoded struct, `column` goes through `read` for
 * a single column, and `refusal` wraps the same way but returns the error text. The wrapping sends
 * the fragment through a local one-key stream type, so errors carry the path from
 * `streams.s.transform` down. Key order matters as well as key names, because the list forms bind
 * values by position.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/sections/transforms.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
namespace col = tarvo_ingest::columns;
using manifest_test::decode_yaml;
using manifest_test::problem;

// The transform under a stream of a manifest, so paths read as in its problems.
struct Stream {
  std::optional<TransformSpec> transform;
};
using Doc = manifest_test::Streams<Stream>;

const decode::Struct<Stream>& decode_shape(decode::Tag<Stream>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto s =
      decode::Struct<Stream>("StreamSpec", decode::Unknown::Refuse).optional("transform", &Stream::transform);
  return s;
}

// In the format text `{{` and `}}` print as single braces, so `{columns: {}}` becomes `{transform:
// {columns: {}}}`. Braces inside the argument are copied unchanged.
TransformSpec read(std::string_view transform_yaml) {
  auto transform = manifest_test::stream_of<Stream>(fmt::format("{{transform: {}}}", transform_yaml)).transform;
  // A missing transform becomes a default one, so the caller's own expectations fail instead of an
  // empty optional being dereferenced.
  return transform ? *transform : TransformSpec{};
}
// The one column `c` of a transform.
col::ColumnSpec column(std::string_view column_yaml) {
  auto t = read(fmt::format("{{columns: {{c: {}}}}}", column_yaml));
  // EXPECT, not ASSERT: the ASSERT macros return without a value, which does not compile in a
  // function that returns one.
  EXPECT_EQ(t.columns.size(), 1u);
  // The count check above does not stop the function, and front() on an empty vector is undefined.
  return t.columns.empty() ? col::ColumnSpec{} : t.columns.front().second;
}
// For input that must fail: gives the error text with its key path, to be compared whole.
std::string refusal(std::string_view transform_yaml) {
  return manifest_test::stream_problem<Stream>(fmt::format("{{transform: {}}}", transform_yaml));
}

using Texts = std::vector<std::string>;

}  // namespace

// Compares the decoder's tables with the separately declared names, so a key or variant added on
// one side alone fails here.
TEST(TransformSections, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<TransformSpec>{}).keys(), section_keys(Section::TransformSpec));
  EXPECT_EQ(decode_shape(decode::Tag<col::ColumnSpec>{}).keys(), section_keys(Section::ColumnSpec));
  EXPECT_EQ(decode_shape(decode::Tag<col::PickSpec>{}).keys(), section_keys(Section::PickSpec));
  EXPECT_EQ(decode_shape(decode::Tag<col::Md5Text>{}).keys(), section_keys(Section::Md5Text));
  EXPECT_EQ(decode_shape(decode::Tag<col::KeysSpec>{}).keys(), section_keys(Section::KeysSpec));
  EXPECT_EQ(decode_shape(decode::Tag<col::FieldsSpec>{}).keys(), section_keys(Section::FieldsSpec));
  EXPECT_EQ(decode_shape(decode::Tag<col::FieldListSpec>{}).keys(), section_keys(Section::FieldListSpec));
  EXPECT_EQ(decode_shape(decode::Tag<col::RunValue>{}).variants(), enumeration_names(Enumeration::RunValue));
  EXPECT_EQ(decode_shape(decode::Tag<col::TimeFormat>{}).variants(), enumeration_names(Enumeration::ColumnTimeFormat));
  EXPECT_EQ(decode_shape(decode::Tag<col::ReadAs>{}).variants(), enumeration_names(Enumeration::ReadAs));
  EXPECT_EQ(decode_shape(decode::Tag<col::Convert>{}).variants(), enumeration_names(Enumeration::Convert));
}

TEST(TransformSections, ReadsTheTransformAndItsGathering) {
  // `columns` must be present but may be empty; the other three keys fall back to their defaults.
  TransformSpec empty = read("{columns: {}}");
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_FALSE(empty.fields);
  EXPECT_FALSE(empty.record);
  EXPECT_TRUE(empty.exclude.empty());

  // The two field lists are written in both forms. `[extra, n, v]` binds by position to `from`,
  // `name` and `value`, and the left-off fourth value leaves `mapped` false.
  TransformSpec t = read(
      "{columns: {b: {from: x}, a: {from: y}}, record: true, exclude: [raw], "
      "fields: {lists: [{from: field_data, name: name, value: values.0, mapped: true}, "
      "[extra, n, v]], map: {email: email, full_name: name}, other: custom, into: lead}}");
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(t.columns[0].first, "b");  // written order
  EXPECT_EQ(t.columns[1].first, "a");
  EXPECT_TRUE(t.record);
  EXPECT_EQ(t.exclude, Texts{"raw"});
  ASSERT_TRUE(t.fields);
  ASSERT_EQ(t.fields->lists.size(), 2u);
  EXPECT_EQ(t.fields->lists[0].from, "field_data");
  EXPECT_EQ(t.fields->lists[0].value, "values.0");
  EXPECT_TRUE(t.fields->lists[0].mapped);
  EXPECT_EQ(t.fields->lists[1].name, "n");
  EXPECT_FALSE(t.fields->lists[1].mapped);
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside would split the macro's arguments.
  EXPECT_EQ(t.fields->map, (col::Ordered<std::string>{{"email", "email"}, {"full_name", "name"}}));
  EXPECT_EQ(t.fields->other, "custom");
  EXPECT_EQ(t.fields->into, "lead");

  // Two of the four positions are enough in the list form, null standing for an optional one. A
  // list of one is refused, as RefusesWithTheKeyPath shows.
  TransformSpec listed = read("[{c: {value: 1}}, null]");
  EXPECT_EQ(listed.columns.size(), 1u);
  EXPECT_FALSE(listed.record);
}

TEST(TransformSections, ReadsSourcesAsWritten) {
  // `id` and `[id]` stay distinct after decoding: the first holds a string, the second a list of
  // one.
  EXPECT_EQ(column("{from: id}").from, col::Paths{std::string("id")});
  EXPECT_EQ(column("{from: [id]}").from, (col::Paths{Texts{"id"}}));
  EXPECT_FALSE(column("{from: null}").from);

  // A null value is no source; the empty text, false, 0 and [] are.
  EXPECT_EQ(column("{value: null}").value, nullptr);
  // Pairs a YAML constant with the compact JSON it must dump to. In the last pair 1 stays an
  // integer beside 2.5; as floating point it would print as 1.0.
  struct Constant {
    const char* yaml;
    const char* json;
  } constants[] = {
      {"''", R"("")"}, {"false", "false"}, {"0", "0"}, {"[]", "[]"}, {"{k: [1, 2.5]}", R"({"k":[1,2.5]})"}};
  for (const auto& k : constants) {
    auto c = column(fmt::format("{{value: {}}}", k.yaml));
    // Must stop the test on null, since the next line dereferences the pointer.
    ASSERT_NE(c.value, nullptr) << k.yaml;
    EXPECT_EQ(c.value->dump(), k.json) << k.yaml;
  }
  EXPECT_EQ(column("{value: 0}").value->dump(), "0");
  // A signed and an unsigned zero both dump as `0`, so the number's type needs its own check.
  EXPECT_TRUE(column("{value: 0}").value->is_number_unsigned());

  EXPECT_EQ(column("{run: partition}").run, col::RunValue::Partition);
  // A variant without content can be written as plain text, like `partition` above, or as a map
  // whose single key is the variant and whose value is null.
  EXPECT_EQ(column("{now: {rfc3339: null}}").now, col::TimeFormat::Rfc3339);
  EXPECT_TRUE(column("{record: true}").record);

  auto pick = column("{pick: {from: insights.data, where: name, is: reach, value: values.0.value}}").pick;
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->from, "insights.data");
  EXPECT_EQ(pick->where, "name");
  EXPECT_EQ(pick->is, "reach");
  EXPECT_EQ(pick->value, "values.0.value");

  auto md5 = column("{md5: [lead_id, form_id], md5_text: {prefix: meta_ads, separator: ':'}}");
  EXPECT_EQ(md5.md5, (Texts{"lead_id", "form_id"}));
  ASSERT_TRUE(md5.md5_text);
  EXPECT_EQ(md5.md5_text->prefix, "meta_ads");
  EXPECT_EQ(md5.md5_text->separator, ":");
  EXPECT_FALSE(md5.md5_text->skip_empty);
  // `[null]` fills the first of three positions. An absent prefix is nullopt, while a left-off
  // separator is the empty text.
  auto md5_listed = column("{md5: [a], md5_text: [null]}").md5_text;
  ASSERT_TRUE(md5_listed);
  EXPECT_EQ(md5_listed->prefix, std::nullopt);
  EXPECT_EQ(md5_listed->separator, "");
}

TEST(TransformSections, ReadsStepsAndNestedPrograms) {
  // The single quotes matter to YAML: a bare `*` starts an alias, and a bare `{` or `,` is flow
  // syntax. The text reaches fmt as an argument, so `{{ vars.zone }}` keeps its double braces and
  // is expected back unrendered.
  auto c = column(
      "{from: ts, as: unix_ms, wall_clock_zone: '{{ vars.zone }}', format: python_iso, "
      "keys: {strip_prefix: '$', drop: [insert_id]}, map: {ACTIVE: active, '*': paused}, "
      "after_last: '/:', divide: 2, multiply: 1.5, to: integer, join: ',', "
      "pluck: ['thumbnail_url or media_url', '.'], trim: true, lower: true, empty_as_null: true, "
      "falsy_as_null: true, null_unless: kind, null_unless_is: ['11', 11], "
      "otherwise: {value: '', otherwise: {config: fallback}}}");
  EXPECT_EQ(c.as, col::ReadAs::UnixMs);
  EXPECT_EQ(c.wall_clock_zone, "{{ vars.zone }}");
  EXPECT_EQ(c.format, col::TimeFormat::PythonIso);
  ASSERT_TRUE(c.keys);
  EXPECT_EQ(c.keys->strip_prefix, "$");
  EXPECT_EQ(c.keys->drop, Texts{"insert_id"});
  ASSERT_NE(c.map, nullptr);
  // Written order survives. Sorted keys would put `*` before `ACTIVE`, as its character code is
  // lower.
  EXPECT_EQ(c.map->dump(), R"({"ACTIVE":"active","*":"paused"})");
  EXPECT_EQ(c.after_last, "/:");
  EXPECT_EQ(c.divide, 2.0);  // a whole number reads as floating point
  EXPECT_EQ(c.multiply, 1.5);
  EXPECT_EQ(c.to, col::Convert::Integer);
  EXPECT_EQ(c.join, ",");
  EXPECT_EQ(c.pluck, (Texts{"thumbnail_url or media_url", "."}));
  EXPECT_TRUE(c.trim && c.lower && c.empty_as_null && c.falsy_as_null);
  EXPECT_EQ(c.null_unless, "kind");
  ASSERT_NE(c.null_unless_is, nullptr);
  // The quoted '11' stays text and the bare 11 stays a number, so the two entries remain different
  // values.
  EXPECT_EQ(c.null_unless_is->dump(), R"(["11",11])");
  ASSERT_NE(c.otherwise, nullptr);
  // `otherwise` holds another column program, which may have its own `otherwise`. Here the chain
  // goes from `ts` to the empty text and then to the config key.
  EXPECT_EQ(c.otherwise->value->dump(), R"("")");
  ASSERT_NE(c.otherwise->otherwise, nullptr);
  EXPECT_EQ(c.otherwise->otherwise->config, "fallback");

  // A divide of 0 reads: the column-program check refuses it.
  EXPECT_EQ(column("{from: x, divide: 0}").divide, 0.0);

  // `items` and `columns` each hold named column programs of the same shape as the outer one, and
  // `items` is checked for written order.
  auto nested = column(
      "{from: attachments, items: {src: {from: media.image.src}, kind: {value: image}}, "
      "columns: {id: {from: id}}}");
  ASSERT_NE(nested.items, nullptr);
  ASSERT_EQ(nested.items->size(), 2u);
  EXPECT_EQ((*nested.items)[0].first, "src");
  EXPECT_EQ((*nested.items)[1].first, "kind");
  ASSERT_NE(nested.columns, nullptr);
  EXPECT_EQ(nested.columns->front().first, "id");

  // An explicit null reads like an absent key for these three. `null_unless_is` is left out here
  // instead, because null is refused for it.
  auto bare = column("{from: x, map: null, columns: null, otherwise: null}");
  EXPECT_EQ(bare.map, nullptr);
  EXPECT_EQ(bare.columns, nullptr);
  EXPECT_EQ(bare.otherwise, nullptr);
  EXPECT_EQ(bare.null_unless_is, nullptr);

  // The list form: all 31 values, or the first six with `record` and what
  // may follow left off.
  auto all = column(
      "[x, null, null, null, null, false, null, null, null, null, null, null, null, null, null, "
      "null, false, null, null, null, null, null, null, false, truncate, false, null, "
      "[], true, null, []]");
  // Values bind in the order of the key list in RefusesWithTheKeyPath: `truncate` is the 25th,
  // `to`, and `true` the 29th, `trim`. Boolean positions hold `false` because null is not a
  // boolean.
  EXPECT_EQ(all.from, col::Paths{std::string("x")});
  EXPECT_EQ(all.to, col::Convert::Truncate);
  EXPECT_TRUE(all.trim);
  // An empty list is still a value, so the pointer is set; in the shorter list below, where the
  // position is left off, it is null.
  ASSERT_NE(all.null_unless_is, nullptr);
  EXPECT_TRUE(all.null_unless_is->empty());
  // null_unless is the last key that is absent when left out: only
  // null_unless_is may be left off after it.
  auto short_list = column(
      "[null, null, null, job_id, null, false, null, null, null, null, null, null, null, null, null, null, "
      "false, null, null, null, null, null, null, false, null, false, null, [], false, kind]");
  // `job_id` is the 4th value and `kind` the 30th. A list of 29, ending before `null_unless`, is
  // refused in the next test.
  EXPECT_EQ(short_list.run, col::RunValue::JobId);
  EXPECT_EQ(short_list.null_unless, "kind");
  EXPECT_EQ(short_list.null_unless_is, nullptr);
}

TEST(TransformSections, RefusesWithTheKeyPath) {
  // In declared order, as the message prints it. A misspelled key under `otherwise` gets the same
  // list, because the nested program is a column too. A new column key must be added here at its
  // declared position.
  std::string keys =
      "`from`, `value`, `config`, `run`, `parent`, `record`, `pick`, `now`, `md5`, `md5_text`, `otherwise`, "
      "`as`, `wall_clock_zone`, `format`, `date_in_zone`, `keys`, `empty_as_null`, `map`, `after_last`, "
      "`divide`, `multiply`, `columns`, `items`, `falsy_as_null`, `to`, `lower`, `join`, `pluck`, `trim`, "
      "`null_unless`, `null_unless_is`";
  // Misspellings such as `form` and `valeu` are the input under test. An unknown key ends the
  // path, while a missing one is named after its parent's path. An untagged value reports at its
  // own key: `[a, {b: 1}]` fails at `from`, not at `from[1]`. For a list of five column values the
  // message says 6, because the sixth, `record`, may be left off and the gap is at the seventh,
  // `pick`.
  struct Case {
    std::string transform;
    std::string error;
  } cases[] = {
      {"{}", "streams.s.transform: missing field `columns`"},
      {"{record: true}", "streams.s.transform: missing field `columns`"},
      {"[{}]", "streams.s.transform: invalid length 1, expected struct TransformSpec with 4 elements"},
      {"{columns: {c: {from: 5}}}",
       "streams.s.transform.columns.c.from: data did not match any variant of untagged enum Paths"},
      {"{columns: {c: {from: [a, {b: 1}]}}}",
       "streams.s.transform.columns.c.from: data did not match any variant of untagged enum Paths"},
      {"{columns: {c: {form: x}}}",
       "streams.s.transform.columns.c.form: unknown field `form`, expected one of " + keys},
      {"{columns: {c: {from: x, to: Integer}}}",
       "streams.s.transform.columns.c.to: unknown variant `Integer`, expected one of `integer`, `float`, "
       "`truncate`"},
      {"{columns: {c: {from: x, as: 1}}}",
       "streams.s.transform.columns.c.as: invalid type: integer `1`, expected string or map"},
      {"{columns: {c: {from: x, as: [unix_ms]}}}",
       "streams.s.transform.columns.c.as: invalid type: sequence, expected string or map"},
      {"{columns: {c: {from: x, as: {unix_ms: null, unix_time: null}}}}",
       "streams.s.transform.columns.c.as: invalid value: map, expected map with a single key"},
      {"{columns: {c: {from: x, divide: '2'}}}",
       "streams.s.transform.columns.c.divide: invalid type: string \"2\", expected f64"},
      {"{columns: {c: {from: x, map: [a]}}}",
       "streams.s.transform.columns.c.map: invalid type: sequence, expected a map"},
      {"{columns: {c: {from: x, null_unless_is: null}}}",
       "streams.s.transform.columns.c.null_unless_is: invalid type: unit value, expected a sequence"},
      {"{columns: {c: {from: x, trim: null}}}",
       "streams.s.transform.columns.c.trim: invalid type: unit value, expected a boolean"},
      {"{columns: {c: {from: x, otherwise: {valeu: 1}}}}",
       "streams.s.transform.columns.c.otherwise.valeu: unknown field `valeu`, expected one of " + keys},
      {"{columns: {c: {from: x, items: {i: {from: 1}}}}}",
       "streams.s.transform.columns.c.items.i.from: data did not match any variant of untagged enum Paths"},
      {"{columns: {c: [x, null, null, null, null]}}",
       "streams.s.transform.columns.c: invalid length 6, expected struct ColumnSpec with 31 elements"},
      {"{columns: {c: [null, null, null, job_id, null, false, null, null, null, null, null, null, null, null, null, "
       "null, false, null, null, null, null, null, null, false, null, false, null, [], false]}}",
       "streams.s.transform.columns.c: invalid length 29, expected struct ColumnSpec with 31 elements"},
      {"{columns: {c: {pick: {from: a, where: b, is: c}}}}",
       "streams.s.transform.columns.c.pick: missing field `value`"},
      {"{columns: {c: {md5: [a], md5_text: []}}}",
       "streams.s.transform.columns.c.md5_text: invalid length 0, expected struct Md5Text with 3 elements"},
      {"{columns: {c: {from: x, keys: []}}}",
       "streams.s.transform.columns.c.keys: invalid length 0, expected struct KeysSpec with 2 elements"},
      {"{columns: {}, fields: {lists: [], map: {}, other: o}}", "streams.s.transform.fields: missing field `into`"},
      {"{columns: {}, fields: {lists: [[a, b]], map: {}, other: o, into: i}}",
       "streams.s.transform.fields.lists[0]: invalid length 2, expected struct FieldListSpec with 4 elements"},
      {"{columns: {}, fields: [[], {}, o]}",
       "streams.s.transform.fields: invalid length 3, expected struct FieldsSpec with 4 elements"},
      {"{columns: {}, fields: {lists: [], map: {a: 1}, other: o, into: i}}",
       "streams.s.transform.fields.map.a: invalid type: integer `1`, expected a string"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed YAML tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.transform), c.error) << c.transform;
}
