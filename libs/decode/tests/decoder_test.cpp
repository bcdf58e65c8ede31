#include "decode/decoder.hpp"

#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/excerpt.hpp"
#include "decode/json_writer.hpp"
#include "decode/merging_map.hpp"
#include "errs/error.hpp"

namespace shapes {

enum class KeepAwake { Off, WhileRunning, Always };

const decode::Enum<KeepAwake>& decode_shape(decode::Tag<KeepAwake>) {
  static const decode::Enum<KeepAwake> e(
      "KeepAwake",
      {{"off", KeepAwake::Off}, {"while_running", KeepAwake::WhileRunning}, {"always", KeepAwake::Always}});
  return e;
}

struct SettingsChange {
  std::optional<KeepAwake> keep_awake;
  std::optional<std::string> time_zone;
  std::optional<bool> chat_enabled;
  std::optional<std::int64_t> task_agent_cap;
};

const decode::Struct<SettingsChange>& decode_shape(decode::Tag<SettingsChange>) {
  static const auto s = decode::Struct<SettingsChange>("SettingsChange")
                            .optional("keepAwake", &SettingsChange::keep_awake)
                            .optional("timeZone", &SettingsChange::time_zone)
                            .optional("chatEnabled", &SettingsChange::chat_enabled)
                            .optional("taskAgentCap", &SettingsChange::task_agent_cap);
  return s;
}

struct UsageChange {
  bool sharing = false;
};

const decode::Struct<UsageChange>& decode_shape(decode::Tag<UsageChange>) {
  static const auto s =
      decode::Struct<UsageChange>("UsageChange", decode::Unknown::Refuse).required("sharing", &UsageChange::sharing);
  return s;
}

struct NewMapping {
  std::string column;
  std::string id_system;
};

const decode::Struct<NewMapping>& decode_shape(decode::Tag<NewMapping>) {
  static const auto s = decode::Struct<NewMapping>("NewMapping", decode::Unknown::Refuse)
                            .required("column", &NewMapping::column)
                            .required("idSystem", &NewMapping::id_system);
  return s;
}

struct RevertTarget {
  std::string resource_name;
  std::vector<std::string> paths;
  std::optional<std::string> label;
};

const decode::Struct<RevertTarget>& decode_shape(decode::Tag<RevertTarget>) {
  static const auto s = decode::Struct<RevertTarget>("RevertTarget", decode::Unknown::Refuse)
                            .required("resourceName", &RevertTarget::resource_name)
                            .required("paths", &RevertTarget::paths)
                            .optional("label", &RevertTarget::label);
  return s;
}

struct Nothing {};

const decode::Struct<Nothing>& decode_shape(decode::Tag<Nothing>) {
  static const auto s = decode::Struct<Nothing>("Nothing", decode::Unknown::Refuse);
  return s;
}

struct Widths {
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::int8_t> i8;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<double> f64;
  std::optional<float> f32;
};

const decode::Struct<Widths>& decode_shape(decode::Tag<Widths>) {
  static const auto s = decode::Struct<Widths>("Widths")
                            .optional("u8", &Widths::u8)
                            .optional("u16", &Widths::u16)
                            .optional("u32", &Widths::u32)
                            .optional("u64", &Widths::u64)
                            .optional("i8", &Widths::i8)
                            .optional("i32", &Widths::i32)
                            .optional("i64", &Widths::i64)
                            .optional("f64", &Widths::f64)
                            .optional("f32", &Widths::f32);
  return s;
}

struct RepeatRule {
  std::vector<std::uint8_t> weekdays;
};

const decode::Struct<RepeatRule>& decode_shape(decode::Tag<RepeatRule>) {
  static const auto s = decode::Struct<RepeatRule>("RepeatRule").required("weekdays", &RepeatRule::weekdays);
  return s;
}

struct ChecklistInput {
  std::string text;
  bool done = false;
};

const decode::Struct<ChecklistInput>& decode_shape(decode::Tag<ChecklistInput>) {
  static const auto s = decode::Struct<ChecklistInput>("ChecklistInput")
                            .required("text", &ChecklistInput::text)
                            .defaulted("done", &ChecklistInput::done);
  return s;
}

struct TaskInput {
  std::string title;
  std::optional<RepeatRule> repeat;
  std::vector<ChecklistInput> checklist;
  std::map<std::string, std::string> labels;
  std::uint32_t priority = 3;
};

const decode::Struct<TaskInput>& decode_shape(decode::Tag<TaskInput>) {
  static const auto s = decode::Struct<TaskInput>("TaskInput")
                            .required("title", &TaskInput::title)
                            .optional("repeat", &TaskInput::repeat)
                            .defaulted("checklist", &TaskInput::checklist)
                            .defaulted("labels", &TaskInput::labels)
                            .defaulted("priority", &TaskInput::priority);
  return s;
}

struct AppEvent {
  std::string event;
  decode::OrderedMap<nlohmann::ordered_json> properties;
  std::optional<nlohmann::ordered_json> mac;
};

const decode::Struct<AppEvent>& decode_shape(decode::Tag<AppEvent>) {
  static const auto s = decode::Struct<AppEvent>("AppEvent", decode::Unknown::Refuse)
                            .required("event", &AppEvent::event)
                            .defaulted("properties", &AppEvent::properties)
                            .optional("mac", &AppEvent::mac);
  return s;
}

struct Note {
  std::optional<std::optional<std::string>> description;  // absent, null or a text
};

const decode::Struct<Note>& decode_shape(decode::Tag<Note>) {
  static const auto s = decode::Struct<Note>("Note").three_state("description", &Note::description);
  return s;
}

struct FilterScalar {
  std::variant<bool, double, std::string> value;
  FilterScalar() = default;
  template <class V>
  explicit FilterScalar(V v) : value(std::move(v)) {}
};
struct FilterValue {
  std::variant<bool, double, std::string, std::vector<FilterScalar>> value;
  FilterValue() = default;
  template <class V>
  explicit FilterValue(V v) : value(std::move(v)) {}
};

const decode::Untagged<FilterScalar>& decode_shape(decode::Tag<FilterScalar>) {
  static const auto u = decode::Untagged<FilterScalar>("FilterScalar").form<bool>().form<double>().form<std::string>();
  return u;
}

const decode::Untagged<FilterValue>& decode_shape(decode::Tag<FilterValue>) {
  static const auto u = decode::Untagged<FilterValue>("FilterValue")
                            .form<bool>()
                            .form<double>()
                            .form<std::string>()
                            .form<std::vector<FilterScalar>>();
  return u;
}

struct Filter {
  std::string id;
  FilterValue value;
};

const decode::Struct<Filter>& decode_shape(decode::Tag<Filter>) {
  static const auto s = decode::Struct<Filter>("Filter").required("id", &Filter::id).required("value", &Filter::value);
  return s;
}

struct Mapping {
  decode::OrderedMap<std::string> columns;
};

const decode::Struct<Mapping>& decode_shape(decode::Tag<Mapping>) {
  static const auto s = decode::Struct<Mapping>("Mapping").custom("columns", decode::Presence::Required,
                                                                  decode::merging(&Mapping::columns));
  return s;
}

}  // namespace shapes

namespace {

using namespace shapes;

// "ok", or the category and the detail of the error.
template <class T>
std::string outcome(std::string_view text) {
  auto r = decode::from_json<T>(text);
  if (r) return "ok";
  return std::string(r.error().category == decode::Category::Syntax ? "syntax: " : "data: ") + r.error().detail();
}

struct Case {
  std::string text;
  std::string want;
};

template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.text), c.want) << c.text;
}

TEST(Decoder, BodyEdgeCases) {
  check<SettingsChange>({
      {"", "syntax: EOF while parsing a value at line 1 column 0"},
      {"null", "data: invalid type: null, expected struct SettingsChange at line 1 column 4"},
      {"{} {}", "syntax: trailing characters at line 1 column 4"},
      {"{}", "ok"},
      {R"({"chatEnabled":"yes"})",
       "data: chatEnabled: invalid type: string \"yes\", expected a boolean at line 1 column 20"},
      {R"({"chatEnabled":true,"chatEnabled":true})", "data: duplicate field `chatEnabled` at line 1 column 33"},
      {R"({"chatEnabled":null,"timeZone":null,"other":{"deep":[1,{"x":2}]}})", "ok"},
      {R"({"keepAwake":"Always"})",
       "data: keepAwake: unknown variant `Always`, expected one of `off`, `while_running`, "
       "`always` at line 1 column 21"},
      {R"({"keepAwake":{"always":null}})", "ok"},
      {R"({"keepAwake":{"always":1}})",
       "data: keepAwake.always: invalid type: integer `1`, expected unit at line 1 column 24"},
      {R"({"keepAwake":5})", "syntax: keepAwake: expected value at line 1 column 14"},
      {R"({"keepAwake":{}})", "syntax: keepAwake: expected value at line 1 column 15"},
      {R"({"taskAgentCap":5.5})",
       "data: taskAgentCap: invalid type: floating point `5.5`, expected i64 at line 1 column 19"},
      {R"({"taskAgentCap":[1]})", "data: taskAgentCap: invalid type: sequence, expected i64 at line 1 column 16"},
      {R"({"chatEnabled":"yes", "timeZone": tru})",
       "data: chatEnabled: invalid type: string \"yes\", expected a boolean at line 1 column 20"},
      {R"({"timeZone": tru})", "syntax: timeZone: expected ident at line 1 column 17"},
      {R"({"other": [1, {"x": tru}]})", "syntax: other: expected ident at line 1 column 24"},
      {"{\"chatEnabled\":true,}", "syntax: trailing comma at line 1 column 21"},
      {"[null, null, true, null]", "ok"},
      {"[null, null, true]",
       "data: invalid length 3, expected struct SettingsChange with 4 elements at line 1 column "
       "18"},
      {"[null, null, true, null, 1]", "syntax: trailing characters at line 1 column 26"},
      {"[null, null, \"x\", null]", "data: [2]: invalid type: string \"x\", expected a boolean at line 1 column 16"},
      {"\"x\"", "data: invalid type: string \"x\", expected struct SettingsChange at line 1 column 3"},
  });
}

TEST(Decoder, QuotesAtMostTwoHundredCharactersOfAValue) {
  const std::string long_text(1'000'000, 'z');
  const std::string quoted = std::string(200, 'z') + "\u2026";
  // Characters, not bytes: a cut never splits one.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
    return s;
  }();
  std::string accents_quoted;
  for (int i = 0; i < 200; ++i) accents_quoted += "\xC3\xA9";
  accents_quoted += "\u2026";
  EXPECT_EQ(decode::excerpt(std::string(200, 'z')), std::string(200, 'z'));
  EXPECT_EQ(decode::excerpt(std::string(201, 'z')), quoted);
  EXPECT_EQ(decode::excerpt(accents), accents_quoted);
  const std::string col = "at line 1 column ";
  check<SettingsChange>({
      {R"({"chatEnabled":")" + long_text + R"("})", "data: chatEnabled: invalid type: string \"" + quoted +
                                                        "\", expected a boolean " + col +
                                                        std::to_string(long_text.size() + 17)},
      {R"({"keepAwake":")" + long_text + R"("})", "data: keepAwake: unknown variant `" + quoted +
                                                      "`, expected one of `off`, `while_running`, `always` " + col +
                                                      std::to_string(long_text.size() + 15)},
  });
  check<UsageChange>({
      {R"({")" + long_text + R"(":1})", "data: " + quoted + ": unknown field `" + quoted + "`, expected `sharing` " +
                                            col + std::to_string(long_text.size() + 3)},
  });
  check<TaskInput>({
      {R"({"title":"t","labels":{")" + long_text + R"(":1}})", "data: labels." + quoted +
                                                                   ": invalid type: integer `1`, expected a string " +
                                                                   col + std::to_string(long_text.size() + 27)},
      {R"({"title":"t","labels":{")" + long_text + R"(":"a",")" + long_text + R"(":"b"}})",
       "data: labels: duplicate field `" + quoted + "` " + col + std::to_string(2 * long_text.size() + 32)},
  });
}

TEST(Decoder, UnknownKeysByRule) {
  check<UsageChange>({
      {R"({"sharing":true})", "ok"},
      {R"({"sharing":true,"extra":1})", "data: extra: unknown field `extra`, expected `sharing` at line 1 column 23"},
      {"{}", "data: missing field `sharing` at line 1 column 2"},
      {"{ }", "data: missing field `sharing` at line 1 column 3"},
      {"[]", "data: invalid length 0, expected struct UsageChange with 1 element at line 1 column 2"},
      {"[true]", "ok"},
  });
  check<NewMapping>({
      {R"({"Column":"a","idSystem":"b"})",
       "data: Column: unknown field `Column`, expected `column` or `idSystem` at line 1 column 9"},
      {R"({"\u0063olumn":"a","idSystem":"b"})", "ok"},
      {R"({"column":"a"})", "data: missing field `idSystem` at line 1 column 14"},
      // An unknown key is refused before its broken value is looked at.
      {R"({"bad" 1})", "data: bad: unknown field `bad`, expected `column` or `idSystem` at line 1 column 7"},
  });
  check<RevertTarget>({
      {R"({"x":1})",
       "data: x: unknown field `x`, expected one of `resourceName`, `paths`, `label` at line 1 "
       "column 4"},
      {R"({"resourceName":"r","paths":["a",2]})",
       "data: paths[1]: invalid type: integer `2`, expected a string at line 1 column 34"},
      {R"(["r", ["a"], null])", "ok"},
      {R"(["r", ["a"]])", "data: invalid length 2, expected struct RevertTarget with 3 elements at line 1 column 12"},
  });
  check<Nothing>({
      {"{}", "ok"},
      {R"({"a":1})", "data: a: unknown field `a`, there are no fields at line 1 column 4"},
  });
}

TEST(Decoder, KeepsUnknownKeysInOrder) {
  struct Stats {
    std::optional<std::string> level;
    decode::OrderedMap<std::string> rest;
  };
  static const auto shape = decode::Struct<Stats>("Stats").optional("level", &Stats::level).keep(&Stats::rest);
  decode::Context c(decode::Dialect::Json);
  Stats s;
  auto doc = decode::read_json(R"({"z":"1","level":"ad","a":"2"})");
  ASSERT_TRUE(shape.decode(c, *doc, s)) << c.error().detail();
  EXPECT_EQ(s.level, "ad");
  ASSERT_EQ(s.rest.size(), 2u);
  EXPECT_EQ(s.rest[0], (std::pair<std::string, std::string>("z", "1")));
  EXPECT_EQ(s.rest[1], (std::pair<std::string, std::string>("a", "2")));
  auto bad = decode::read_json(R"({"z":1})");
  decode::Context c2(decode::Dialect::Json);
  EXPECT_FALSE(shape.decode(c2, *bad, s));
  EXPECT_EQ(c2.error().detail(), "z: invalid type: integer `1`, expected a string at line 1 column 6");
}

TEST(Decoder, PlainKeyListsAndKeptEntriesThroughAFunction) {
  struct Block {
    std::string name;
    std::vector<std::string> rest;
  };
  static const auto shape =
      decode::Struct<Block>("Block", decode::Unknown::Refuse).required("name", &Block::name).plain_key_list();
  decode::Context c(decode::Dialect::Json);
  Block b;
  auto doc = decode::read_json(R"({"nmae":"x"})");
  EXPECT_FALSE(shape.decode(c, *doc, b));
  EXPECT_EQ(c.error().message, "unknown field `nmae`, expected one of name");
  static const auto kept = decode::Struct<Block>("Block")
                               .required("name", &Block::name)
                               .keep_with([](decode::Context&, const decode::Entry& e, Block& out) {
                                 out.rest.push_back(e.key.str());
                                 return true;
                               });
  decode::Context c2(decode::Dialect::Json);
  auto two = decode::read_json(R"({"z":1,"name":"x","a":[2]})");
  ASSERT_TRUE(kept.decode(c2, *two, b)) << c2.error().detail();
  EXPECT_EQ(b.rest, (std::vector<std::string>{"z", "a"}));
}

// A struct that keeps its other keys without reading their values still
// refuses a text that breaks off or goes wrong inside one: what followed
// was never read, so the record is not what was sent.
TEST(Decoder, KeptEntriesMustBeWellFormed) {
  struct Block {
    std::string name;
    std::vector<std::string> rest;
  };
  static const auto kept = decode::Struct<Block>("Block")
                               .required("name", &Block::name)
                               .keep_with([](decode::Context&, const decode::Entry& e, Block& out) {
                                 out.rest.push_back(e.key.str());
                                 return true;
                               });
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"x","z":[1,)", "z: EOF while parsing a value at line 1 column 19"},
      {R"({"name":"x","z":tru)", "z: EOF while parsing a value at line 1 column 19"},
      {R"({"z":"a\q","name":"x"})", "z: invalid escape at line 1 column 9"},
      {R"({"z":)" + deep + R"(,"name":"x"})", "z: recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& [text, detail] : cases) {
    decode::Context c(decode::Dialect::Json);
    Block b;
    auto doc = decode::read_json_document(text);
    EXPECT_FALSE(kept.decode(c, doc.root, b)) << text;
    EXPECT_EQ(c.error().category, decode::Category::Syntax) << text;
    EXPECT_EQ(c.error().detail(), detail) << text;
  }
}

TEST(Decoder, IntegerWidthsAndFloats) {
  check<Widths>({
      {R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615})", "ok"},
      {R"({"u8":300})", "data: u8: invalid value: integer `300`, expected u8 at line 1 column 9"},
      {R"({"u8":-1})", "data: u8: invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {R"({"u16":65536})", "data: u16: invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"u32":-5})", "data: u32: invalid value: integer `-5`, expected u32 at line 1 column 9"},
      {R"({"u64":18446744073709551616})",
       "data: u64: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
       "column 27"},
      {R"({"u8":-0})", "data: u8: invalid type: floating point `-0.0`, expected u8 at line 1 column 8"},
      {R"({"i8":-128})", "ok"},
      {R"({"i8":200})", "data: i8: invalid value: integer `200`, expected i8 at line 1 column 9"},
      {R"({"i8":-129})", "data: i8: invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {R"({"i32":2147483648})", "data: i32: invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"i64":9223372036854775808})",
       "data: i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":-9223372036854775808})", "ok"},
      {R"({"i64":true})", "data: i64: invalid type: boolean `true`, expected i64 at line 1 column 11"},
      {R"({"u32":1.0})", "data: u32: invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {R"({"u32":1e21})", "data: u32: invalid type: floating point `1e21`, expected u32 at line 1 column 11"},
      {R"({"f64":1,"f32":2.5})", "ok"},
      {R"({"f64":"1"})", "data: f64: invalid type: string \"1\", expected f64 at line 1 column 10"},
      {R"({"f32":{}})", "data: f32: invalid type: map, expected f32 at line 1 column 7"},
  });
  auto w = decode::from_json<Widths>(R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f64":-7})");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->u64, UINT64_MAX);
  EXPECT_EQ(*w->i64, INT64_MIN);
  EXPECT_EQ(*w->f64, -7.0);
}

TEST(Decoder, NestedPathsAndDefaults) {
  check<TaskInput>({
      {R"({"title":"t","repeat":{"weekdays":[1,2,3,300]}})",
       "data: repeat.weekdays[3]: invalid value: integer `300`, expected u8 at line 1 column 44"},
      {R"({"title":"t","checklist":[{"text":"a"},{"text":"b","done":"no"}]})",
       "data: checklist[1].done: invalid type: string \"no\", expected a boolean at line 1 column "
       "62"},
      {R"({"title":"t","checklist":[{"text":"a"},{"done":true}]})",
       "data: checklist[1]: missing field `text` at line 1 column 52"},
      {R"({"title":"t","checklist":null})",
       "data: checklist: invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"title":"t","repeat":null,"labels":{"a":"x","a":"y"}})",
       "data: labels: duplicate field `a` at line 1 column 48"},
      {R"({"title":"t","labels":{"a":1}})",
       "data: labels.a: invalid type: integer `1`, expected a string at line 1 column 28"},
      {R"({"title":"t","repeat":"daily"})",
       "data: repeat: invalid type: string \"daily\", expected struct RepeatRule at line 1 column "
       "29"},
      {R"(["t"])", "data: invalid length 1, expected struct TaskInput with 5 elements at line 1 column 5"},
      {R"(["t", null, [["a", true]]])", "ok"},
  });
  auto t = decode::from_json<TaskInput>(R"({"title":"t","checklist":[{"text":"a"}]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->priority, 3u);
  EXPECT_FALSE(t->repeat);
  ASSERT_EQ(t->checklist.size(), 1u);
  EXPECT_FALSE(t->checklist[0].done);
  auto arr = decode::from_json<TaskInput>(R"(["t", {"weekdays":[5]}, [["a", true]], {"k":"v"}, 9])");
  ASSERT_TRUE(arr) << arr.error().detail();
  EXPECT_EQ(arr->repeat->weekdays, std::vector<std::uint8_t>{5});
  EXPECT_TRUE(arr->checklist[0].done);
  EXPECT_EQ(arr->labels.at("k"), "v");
  EXPECT_EQ(arr->priority, 9u);
}

TEST(Decoder, RawJsonValuesKeepOrderAndRefuseRepeats) {
  check<AppEvent>({
      {R"({"event":"App Opened","properties":null})",
       "data: properties: invalid type: null, expected a map at line 1 column 39"},
      {R"({"event":"x","properties":{"b":1,"b":2}})", "data: properties: duplicate field `b` at line 1 column 36"},
      {R"({"event":"x","mac":{"a":[1,{"b":tru}]}})", "syntax: mac.a[1].b: expected ident at line 1 column 36"},
  });
  auto e = decode::from_json<AppEvent>(
      R"({"event":"App Updated","properties":{"z":1.5,"a":"x","m":[true,null]},"mac":{"q":1,"b":2}})");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->properties.size(), 3u);
  EXPECT_EQ(e->properties[0].first, "z");
  EXPECT_EQ(decode::write_json(*e->mac), R"({"q":1,"b":2})");
  EXPECT_EQ(e->properties[2].second.dump(), "[true,null]");
}

TEST(Decoder, ThreeStateKeys) {
  auto absent = decode::from_json<Note>("{}");
  auto null = decode::from_json<Note>(R"({"description":null})");
  auto text = decode::from_json<Note>(R"({"description":"d"})");
  ASSERT_TRUE(absent && null && text);
  EXPECT_FALSE(absent->description.has_value());
  ASSERT_TRUE(null->description.has_value());
  EXPECT_FALSE(null->description->has_value());
  EXPECT_EQ(**text->description, "d");
}

TEST(Decoder, UntaggedFormsInOrder) {
  check<Filter>({
      {R"({"id":"a","value":true})", "ok"},
      {R"({"id":"a","value":[1,"x",false]})", "ok"},
      {R"({"id":"a","value":{"x":1}})",
       "data: value: data did not match any variant of untagged enum FilterValue at line 1 column "
       "26"},
      {R"({"value":{"x":1},"id":"a"})",
       "data: value: data did not match any variant of untagged enum FilterValue at line 1 column "
       "16"},
      {R"({"id":"a","value":[1,[2]]})",
       "data: value: data did not match any variant of untagged enum FilterValue at line 1 column "
       "26"},
      {R"({"id":"a","value":[1,tru]})", "syntax: value[1]: expected ident at line 1 column 25"},
  });
  auto f = decode::from_json<Filter>(R"({"id":"a","value":5})");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<double>(f->value.value), 5.0);
}

TEST(Decoder, TreeDialectUsesDocumentWording) {
  // A composed document: no positions, "unit value" for null, the list form
  // refused when too long, enumerations as strings or single-key maps.
  auto map = [](std::vector<std::pair<std::string, decode::Node>> kv) {
    decode::Node n = decode::Node::mapping();
    for (auto& [k, v] : kv) {
      decode::Entry e;
      e.key = k;
      e.value = std::move(v);
      n.add(std::move(e));
    }
    return n;
  };
  using decode::Node;
  struct TreeCase {
    Node doc;
    std::string want;
  } cases[] = {
      {map({{"sharing", Node::null()}}), "sharing: invalid type: unit value, expected a boolean"},
      {map({}), ".: missing field `sharing`"},
      {Node::sequence({Node::boolean_value(true), Node::null()}),
       ".: invalid length 2, expected fewer elements in array"},
      {map({{"Sharing", Node::boolean_value(true)}}), "Sharing: unknown field `Sharing`, expected `sharing`"},
      {Node::floating(1e21), ".: invalid type: floating point `1000000000000000000000.0`, expected struct UsageChange"},
  };
  for (auto& c : cases) {
    auto r = decode::from_node<UsageChange>(c.doc);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().problem_line(), c.want);
  }
  struct EnumCase {
    Node doc;
    std::string want;
  } enums[] = {
      {Node::string("always"), "ok"},
      {map({{"always", Node::null()}}), "ok"},
      {map({{"always", Node::integer(1)}}), "always: invalid type: integer `1`, expected unit"},
      {map({{"off", Node::null()}, {"always", Node::null()}}), ".: invalid value: map, expected map with a single key"},
      {Node::integer(3), ".: invalid type: integer `3`, expected string or map"},
      {Node::string("Off"), ".: unknown variant `Off`, expected one of `off`, `while_running`, `always`"},
  };
  for (auto& c : enums) {
    auto r = decode::from_node<KeepAwake>(c.doc);
    EXPECT_EQ(r ? std::string("ok") : r.error().problem_line(), c.want);
  }
}

TEST(Decoder, OwnChecksTakeTheEnclosingMembersPosition) {
  // A key read by its own function that refuses the value after reading it
  // whole: the error stands where a streaming reader would then be, at the
  // comma after the value or just past the container that closes.
  struct Day {
    std::string day;
    std::vector<std::string> days;
  };
  auto iso_day = [](decode::Context& c, const decode::Node& n, std::string& out) {
    if (!decode::decode_string(c, n, out)) return false;
    if (out.size() != 10) return c.fail(fmt::format("{} is not a day", out));
    return true;
  };
  static const auto shape =
      decode::Struct<Day>("Day")
          .custom("day", decode::Presence::Optional,
                  [iso_day](decode::Context& c, const decode::Node& n, Day& d) { return iso_day(c, n, d.day); })
          .custom("days", decode::Presence::Optional, [iso_day](decode::Context& c, const decode::Node& n, Day& d) {
            if (!decode::expect_sequence(c, n)) return false;
            for (std::size_t i = 0; i < n.items().size(); ++i) {
              if (!decode::enter_item(c, n, i)) return false;
              std::string v;
              bool ok = iso_day(c, n.items()[i], v);
              decode::leave_item(c, n, i, ok);
              if (!ok) return false;
              d.days.push_back(v);
            }
            return true;
          });
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"day":"2024-01-01"})", "ok"},
      {R"({"day":"x" , "days":[]})", "day: x is not a day at line 1 column 11"},
      {R"({"day":"x"})", "day: x is not a day at line 1 column 11"},
      {R"({"days":["2024-01-01", "y", "2024-01-02"]})", "days[1]: y is not a day at line 1 column 28"},
      {R"({"days":["y"]})", "days[0]: y is not a day at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto doc = decode::read_json_document(c.text);
    decode::Context ctx(decode::Dialect::Json);
    Day d;
    bool ok = shape.decode(ctx, doc.root, d);
    EXPECT_EQ(ok ? std::string("ok") : ctx.error().detail(), c.want) << c.text;
  }
}

TEST(Decoder, RecordsCanBeNamedAsVariants) {
  struct Bearer {
    std::string token;
  };
  static const auto shape =
      decode::Struct<Bearer>("Bearer").required("token", &Bearer::token).expecting("struct variant AuthSpec::Bearer");
  for (auto [doc, want] : {std::pair{decode::Node::sequence(),
                                     ".: invalid length 0, expected struct variant AuthSpec::Bearer "
                                     "with 1 element"},
                           std::pair{decode::Node::string("x"),
                                     ".: invalid type: string \"x\", expected struct variant "
                                     "AuthSpec::Bearer"}}) {
    decode::Context c(decode::Dialect::Tree);
    Bearer b;
    ASSERT_FALSE(shape.decode(c, doc, b));
    EXPECT_EQ(c.error().problem_line(), want);
  }
}

TEST(Decoder, ErrorsConvertToErrsChains) {
  auto r = decode::from_json<UsageChange>("{}");
  ASSERT_FALSE(r);
  errs::Error e = r.error().to_errs();
  EXPECT_EQ(e.message(), "missing field `sharing` at line 1 column 2");
  ASSERT_NE(e.find<decode::Error>(), nullptr);
  EXPECT_EQ(e.find<decode::Error>()->message, "missing field `sharing`");
}

// A merging map keeps a repeated key where it was first given, with the
// value given last; every value is still read with its own type.
TEST(Decoder, AMergingMapKeepsTheFirstPlaceAndTheLastValue) {
  check<Mapping>({
      {R"({"columns":{"a":"1","b":"2","a":"3"}})", "ok"},
      {R"({"columns":{}})", "ok"},
      {R"({"columns":{"a":"1","a":2}})",
       "data: columns.a: invalid type: integer `2`, expected a string at line 1 column 25"},
      {R"({"columns":["a"]})", "data: columns: invalid type: sequence, expected a map at line 1 column 11"},
      {R"({"columns":{},"columns":{}})", "data: duplicate field `columns` at line 1 column 23"},
  });
  auto read = decode::from_json<Mapping>(R"({"columns":{"a":"1","b":"2","a":"3","b":"4","c":"5"}})");
  ASSERT_TRUE(read) << read.error().detail();
  EXPECT_EQ(read->columns, (decode::OrderedMap<std::string>{{"a", "3"}, {"b", "4"}, {"c", "5"}}));
}

}  // namespace
