#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "ingest/http/json_body.hpp"
#include "ingest/manifest/columns/program.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/manifest/sections/transforms.hpp"
#include "support/manifest_decoding.hpp"

namespace {

namespace col = tarvo_ingest::columns;
using J = nlohmann::ordered_json;
using tarvo_ingest::manifest::TransformSpec;

struct Stream {
  TransformSpec transform;
};

const decode::Struct<Stream>& decode_shape(decode::Tag<Stream>) {
  static const auto s =
      decode::Struct<Stream>("StreamSpec", decode::Unknown::Refuse).required("transform", &Stream::transform);
  return s;
}

TransformSpec transform(std::string_view yaml) {
  auto doc = manifest_test::decode_yaml<Stream>(fmt::format("transform: {}", yaml));
  EXPECT_TRUE(doc) << yaml << ": " << doc.error();
  return doc ? doc->transform : TransformSpec{};
}

col::ColumnSet columns(std::string_view yaml) { return transform(fmt::format("{{columns: {}}}", yaml)).columns; }

std::expected<std::string, tarvo_ingest::error::IngestError> as_written(std::string_view text) {
  return std::string(text);
}

// A render callback standing for the run's templates: {{ zone }} is the
// source's zone setting.
std::expected<std::string, tarvo_ingest::error::IngestError> settings(std::string_view text) {
  if (text == "{{ zone }}") return std::string("America/New_York");
  if (text == "{{ broken }}")
    return std::unexpected(tarvo_ingest::error::IngestError{.kind = tarvo_ingest::error::ErrorKind::Config,
                                                            .message = "template broken does not render"});
  return std::string(text);
}

col::Program compile(std::string_view yaml) {
  auto p = col::Program::compile(columns(yaml), settings);
  EXPECT_TRUE(p) << yaml << ": " << (p ? "" : p.error().message);
  return p ? *p : *col::Program::compile({}, as_written);
}

J parent_record = J::parse(R"({"id": "p1", "n": {"k": 5}})");
J config = J::parse(R"({"zone": "UTC", "empty": "", "none": null, "n": 3})");
J partition = J("2024-05");

col::RowContext context() {
  col::RowContext c;
  c.config = &config;
  c.source_id = "src-1";
  c.job_id = "job-9";
  c.parent = &parent_record;
  c.partition = &partition;
  c.window_first = "2024-05-01";
  c.now = std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + std::chrono::hours(7) +
          std::chrono::nanoseconds(250'000'000);
  return c;
}

std::string row_of(std::string_view yaml, std::string_view record) {
  return compile(yaml).row(J::parse(record), context()).dump();
}

// The row of the record as a page's answer holds it: in its parsed document.
std::string document_row_of(std::string_view yaml, std::string_view record) {
  auto doc = tarvo_ingest::run::JsonDocument::parse(record);
  if (!doc) return "<not JSON>";
  return compile(yaml).row_from(doc->root(), context()).dump();
}

std::string line_row_of(std::string_view yaml, std::string_view record) {
  auto row = compile(yaml).row_text(record, context());
  return row ? row->dump() : "<not JSON>";
}

struct Case {
  const char* name;
  const char* columns;
  const char* record;
  const char* row;
  // The row of the record read as a line, when it differs: a `keys` step on
  // an object that the line left unparsed gives that object's text.
  const char* line_row = nullptr;
};

// Every case holds in both ways of reading a record: as a value and as a line.
const Case kSteps[] = {
    {"from", "{a: {from: x.y}}", R"({"x": {"y": [1, 2]}})", R"({"a":[1,2]})"},
    {"from_missing", "{a: {from: x.y}}", R"({"x": 1})", R"({"a":null})"},
    {"from_list", "{a: {from: [p, q, r]}}", R"({"p": null, "q": "", "r": 3})", R"({"a":3})"},
    {"from_list_one_empty_text", "{a: {from: q}}", R"({"q": ""})", R"({"a":""})"},
    {"index", "{a: {from: l.01}, b: {from: l.+1}, c: {from: l.-1}, d: {from: l.9}}", R"({"l": [7, 8]})",
     R"({"a":8,"b":8,"c":null,"d":null})"},
    {"value", "{a: {value: {k: [1]}}}", "{}", R"({"a":{"k":[1]}})"},
    {"config", "{a: {config: zone}, b: {config: empty}, c: {config: none}, d: {config: gone}}", "{}",
     R"({"a":"UTC","b":null,"c":null,"d":null})"},
    {"run", "{s: {run: source_id}, j: {run: job_id}, p: {run: partition}, w: {run: window_first}}", "{}",
     R"({"s":"src-1","j":"job-9","p":"2024-05","w":"2024-05-01"})"},
    {"now", "{a: {now: rfc3339}, b: {now: python_iso}}", "{}",
     R"({"a":"2024-05-06T07:00:00.250Z","b":"2024-05-06T07:00:00.250000+00:00"})"},
    {"parent", "{a: {parent: n.k}, b: {parent: gone}}", "{}", R"({"a":5,"b":null})"},
    {"record", "{a: {record: true}}", R"({"x": 1, "y": [2]})", R"({"a":{"x":1,"y":[2]}})"},
    {"not_an_object", "{a: {from: x}, b: {value: 1}}", "[1, 2]", R"({"a":null,"b":1})"},
    {"repeated_key_last_wins", "{a: {from: k}}", R"({"k": 1, "k": 2})", R"({"a":2})"},
    {"md5_separator", "{x: {value: x}, y: {from: gone}, h: {md5: [x, y], md5_text: {separator: ':'}}}", "{}",
     R"({"x":"x","y":null,"h":"89c090488479a41cad9954347908e91c"})"},
    {"md5_skip_empty",
     "{x: {value: x}, y: {from: gone}, h: {md5: [x, y], md5_text: {separator: ':', skip_empty: true}}}", "{}",
     R"({"x":"x","y":null,"h":"9dd4e461268c8034f5c8564e155c67a6"})"},
    {"md5_prefix", "{h: {md5: [x], md5_text: {prefix: p}}, x: {from: x}}", R"({"x": 5})",
     R"({"h":"ed92eff813a02a31a2677be0563a0739","x":5})"},
    {"null_unless_truthy", "{a: {value: 1, null_unless: f}, b: {value: 1, null_unless: t}}", R"({"f": 0, "t": "0"})",
     R"({"a":null,"b":1})"},
    {"null_unless_is",
     "{a: {value: 1, null_unless: s, null_unless_is: [ACTIVE, 11]}, b: {value: 1, null_unless: n, null_unless_is: "
     "[ACTIVE, 11]}, c: {value: 1, null_unless: gone, null_unless_is: ['null']}}",
     R"({"s": "PAUSED", "n": 11})", R"({"a":null,"b":1,"c":null})"},
    {"null_test_goes_to_otherwise", "{a: {value: 1, null_unless: f, otherwise: {value: 2}}}", R"({"f": false})",
     R"({"a":2})"},
    {"otherwise_only_when_null", "{a: {from: x, otherwise: {value: 2}}, b: {from: y, otherwise: {value: 2}}}",
     R"({"x": 0})", R"({"a":0,"b":2})"},
    {"keys", R"({a: {from: o, keys: {strip_prefix: $, drop: [b]}}})", R"({"o": {"$$a": 1, "$b": 2, "a": 3, "c": 4}})",
     R"({"a":{"a":3,"c":4}})", R"({"a":"{\"a\":3,\"c\":4}"})"},
    {"keys_not_object", "{a: {from: o, keys: {}}}", R"({"o": 5})", R"({"a":{}})"},
    {"trim", "{a: {from: t, trim: true}}", "{\"t\": \" \\u00a0x y\\t\"}", R"({"a":"x y"})"},
    {"falsy_as_null",
     "{a: {from: [f], falsy_as_null: true}, b: {from: e, falsy_as_null: true}, c: {from: l, falsy_as_null: true}, d: "
     "{from: o, falsy_as_null: true}, z: {from: z, falsy_as_null: true}}",
     R"({"f": 0.0, "e": "", "l": [], "o": {}, "z": "0"})", R"({"a":null,"b":null,"c":null,"d":null,"z":"0"})"},
    {"columns", "{a: {from: o, columns: {x: {from: k}, s: {run: source_id}}}}", R"({"o": {"k": 1}})",
     R"({"a":{"x":1,"s":"src-1"}})"},
    {"columns_of_non_object", "{a: {from: o, columns: {x: {from: k}}}}", R"({"o": 3})", R"({"a":{"x":null}})"},
    {"columns_falsy_null", "{a: {from: o, falsy_as_null: true, columns: {x: {from: k}}}}", R"({"o": {}})",
     R"({"a":null})"},
    {"items", "{a: {from: l, items: {x: {from: k}}}, b: {from: n, items: {x: {from: k}}}}",
     R"({"l": [{"k": 1}, 2], "n": 3})", R"({"a":[{"x":1},{"x":null}],"b":[]})"},
    {"empty_as_null", "{a: {from: o, empty_as_null: true}, b: {from: l, empty_as_null: true}}", R"({"o": {}, "l": []})",
     R"({"a":null,"b":[]})"},
    {"after_last",
     "{a: {from: r, after_last: /}, b: {from: c, after_last: '/:'}, c: {from: w, after_last: /}, d: {from: u, "
     "after_last: →}}",
     R"({"r": "customers/123/campaigns/456", "c": "a/b:c", "w": "whole", "u": "a→b↑c"})",
     R"({"a":"456","b":"c","c":"whole","d":"b↑c"})"},
    {"map",
     "{a: {from: n, map: {'1': one, '*': other}}, b: {from: m, map: {'1': one, '*': other}}, c: {from: m, map: {'1': "
     "one}}}",
     R"({"n": 1, "m": 2})", R"({"a":"one","b":"other","c":null})"},
    {"divide", "{a: {from: t, divide: 100}, b: {from: b, divide: 100}, c: {from: big, divide: 1e-300}}",
     R"({"t": "250", "b": true, "big": 1e300})", R"({"a":2.5,"b":null,"c":null})"},
    {"multiply", "{a: {from: n, multiply: 2.5}}", R"({"n": 4})", R"({"a":10.0})"},
    {"to_integer",
     "{a: {from: a, to: integer}, b: {from: b, to: integer}, c: {from: c, to: integer}, d: {from: d, to: integer}, e: "
     "{from: e, to: integer}, f: {from: f, to: integer}, g: {from: g, to: integer}, h: {from: h, to: integer}}",
     R"({"a": 12.0, "b": 12.5, "c": "12", "d": " -7 ", "e": "+", "f": "1e3", "g": 9e15, "h": 18446744073709551615})",
     R"({"a":12,"b":null,"c":12,"d":-7,"e":null,"f":null,"g":null,"h":null})"},
    {"to_truncate", "{a: {from: a, to: truncate}, b: {from: b, to: truncate}}", R"({"a": -2.7, "b": "3.99"})",
     R"({"a":-2,"b":3})"},
    {"to_float", "{a: {from: a, to: float}, b: {from: b, to: float}, c: {from: c, to: float}}",
     R"({"a": 2, "b": " 1.5 ", "c": "inf"})", R"({"a":2.0,"b":1.5,"c":null})"},
    {"lower", "{a: {from: t, lower: true}}", "{\"t\": \"ÀB\\u0130c\"}", R"({"a":"àbic"})"},
    {"pluck", "{a: {from: l, pluck: [id or name]}}", R"({"l": [{"id": 1}, {"name": "x"}, {"id": 1}]})",
     R"({"a":["1","x"]})"},
    {"pluck_star", "{a: {from: o, pluck: [tags.*.name, .]}}", R"({"o": {"tags": [{"name": "a"}, {"name": "b"}]}})",
     R"({"a":["a","b"]})"},
    {"join", "{a: {from: l, join: ','}, b: {from: n, join: ','}}", R"({"l": ["a", null, 2], "n": 5})",
     R"({"a":"a,null,2","b":"5"})"},
    {"pick_one", "{a: {pick: {from: l, where: k, is: x, value: v}}}",
     R"({"l": [{"k": "x", "v": 1}, {"k": "x", "v": 1}, {"k": "y", "v": 2}]})", R"({"a":1})"},
    {"pick_two", "{a: {pick: {from: l, where: k, is: x, value: v}}}",
     R"({"l": [{"k": "x", "v": 1}, {"k": "x", "v": 2}]})", R"({"a":null})"},
    {"pick_kinds_differ", "{a: {pick: {from: l, where: k, is: x, value: v}}}",
     R"({"l": [{"k": "x", "v": 5}, {"k": "x", "v": "5"}]})", R"({"a":null})"},
    {"pick_trims", "{a: {pick: {from: l, where: k, is: x, value: v}}}", R"({"l": [{"k": "x", "v": " t "}]})",
     R"({"a":"t"})"},
    {"same_path_twice", "{a: {from: x}, b: {from: x}}", R"({"x": [1]})", R"({"a":[1],"b":[1]})"},
    {"path_then_pick", "{a: {from: l}, b: {pick: {from: l, where: k, is: x, value: v}}}",
     R"({"l": [{"k": "x", "v": 3}]})", R"({"a":[{"k":"x","v":3}],"b":3})"},
    {"md5_names_later", "{h: {md5: [x]}, x: {from: x}}", R"({"x": "a"})",
     R"({"h":"0cc175b9c0f1b6a831c399e269772661","x":"a"})"},
};

class ColumnSteps : public testing::TestWithParam<Case> {};

TEST_P(ColumnSteps, AsAValue) { EXPECT_EQ(row_of(GetParam().columns, GetParam().record), GetParam().row); }
TEST_P(ColumnSteps, InItsDocument) {
  EXPECT_EQ(document_row_of(GetParam().columns, GetParam().record), GetParam().row);
}
TEST_P(ColumnSteps, AsALine) {
  const auto& c = GetParam();
  EXPECT_EQ(line_row_of(c.columns, c.record), c.line_row != nullptr ? c.line_row : c.row);
}

INSTANTIATE_TEST_SUITE_P(Programs, ColumnSteps, testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.name); });

struct TimeCase {
  const char* name;
  const char* spec;
  const char* input;  // JSON
  const char* value;  // JSON
};

const TimeCase kTimes[] = {
    {"unix_iso", "as: unix_time, format: python_iso", "0", R"("1970-01-01T00:00:00+00:00")"},
    {"unix_rfc", "as: unix_time, format: rfc3339", "0", R"("1970-01-01T00:00:00Z")"},
    {"unix_half_iso", "as: unix_time, format: python_iso", "0.5", R"("1970-01-01T00:00:00.500000+00:00")"},
    {"unix_half_rfc", "as: unix_time, format: rfc3339", "0.5", R"("1970-01-01T00:00:00.500Z")"},
    {"unix_micros_rfc", "as: unix_time, format: rfc3339", "0.000123", R"("1970-01-01T00:00:00.000123Z")"},
    {"unix_text", "as: unix_time, format: rfc3339", R"("1700000000")", R"("2023-11-14T22:13:20Z")"},
    {"unix_text_space", "as: unix_time, format: rfc3339", R"(" 1")", "null"},
    {"unix_negative", "as: unix_time, format: rfc3339", "-1.5", R"("1969-12-31T23:59:58.500Z")"},
    {"unix_not_number", "as: unix_time, format: rfc3339", "true", "null"},
    {"unix_leap", "as: unix_time, format: rfc3339", "59.9999996", R"("1970-01-01T00:00:60Z")"},
    {"unix_round_up_elsewhere", "as: unix_time, format: rfc3339", "58.9999996", "null"},
    {"unix_ms", "as: unix_ms, format: rfc3339", "1500", R"("1970-01-01T00:00:01.500Z")"},
    {"unix_ms_same_as_seconds", "as: unix_time, format: rfc3339", "1.5", R"("1970-01-01T00:00:01.500Z")"},
    // Xero's times: milliseconds in a Microsoft JSON date, whose offset does
    // not move the instant.
    {"unix_ms_json_date", "as: unix_ms, format: rfc3339", R"("/Date(1573755038314+0000)/")",
     R"("2019-11-14T18:10:38.314Z")"},
    {"unix_ms_json_date_offset", "as: unix_ms, format: rfc3339", R"("/Date(1573755038314+1300)/")",
     R"("2019-11-14T18:10:38.314Z")"},
    {"unix_ms_json_date_bare", "as: unix_ms, format: rfc3339", R"("/Date(1500)/")", R"("1970-01-01T00:00:01.500Z")"},
    {"unix_ms_json_date_negative", "as: unix_ms, format: rfc3339", R"("/Date(-1500)/")",
     R"("1969-12-31T23:59:58.500Z")"},
    {"unix_ms_json_date_bad_zone", "as: unix_ms, format: rfc3339", R"("/Date(1500+00)/")", "null"},
    {"unix_ms_json_date_empty", "as: unix_ms, format: rfc3339", R"("/Date()/")", "null"},
    {"unix_ms_json_date_unclosed", "as: unix_ms, format: rfc3339", R"("/Date(1500")", "null"},
    // Only milliseconds are read from a JSON date.
    {"unix_time_json_date", "as: unix_time, format: rfc3339", R"("/Date(1500)/")", "null"},
    {"zone_clock", "as: unix_time, format: rfc3339, wall_clock_zone: America/New_York", "0",
     R"("1970-01-01T05:00:00Z")"},
    {"zone_template", "as: unix_time, format: rfc3339, wall_clock_zone: '{{ zone }}'", "0",
     R"("1970-01-01T05:00:00Z")"},
    // 2024-03-10 02:30 does not occur in New York; 2024-11-03 01:30 occurs twice.
    {"zone_gap", "as: unix_time, format: rfc3339, wall_clock_zone: America/New_York", "1710037800", "null"},
    {"zone_overlap_earlier", "as: unix_time, format: rfc3339, wall_clock_zone: America/New_York", "1730597400",
     R"("2024-11-03T05:30:00Z")"},
    {"date_new_york", "as: unix_time, date_in_zone: America/New_York", "0", R"("1969-12-31")"},
    {"date_auckland", "as: unix_time, date_in_zone: Pacific/Auckland", "0", R"("1970-01-01")"},
    {"date_text_ten", "as: date_text", R"("not a date")", R"("not a date")"},
    {"date_text_ten_bytes", "as: date_text", R"("abcdefghij")", R"("abcdefghij")"},
    {"date_text_digits", "as: date_text", R"("20240229")", R"("2024-02-29")"},
    {"date_text_month_13", "as: date_text", R"("20241301")", "null"},
    {"date_text_offset", "as: date_text", R"("2024-05-06T23:30:00-05:00")", R"("2024-05-06")"},
    {"date_text_longer", "as: date_text", R"("2024-05-06 garbage")", R"("2024-05-06")"},
    {"date_text_shorter", "as: date_text", R"("2024-5-6")", "null"},
    {"date_text_not_text", "as: date_text", "20240506", "null"},
    {"wall_clock", "as: wall_clock, format: rfc3339", R"("2024-05-06 07:08:09")", R"("2024-05-06T07:08:09Z")"},
    {"wall_clock_fraction", "as: wall_clock, format: python_iso", R"(" 2024-05-06 07:08:09.123456789 ")",
     R"("2024-05-06T07:08:09.123456+00:00")"},
    {"wall_clock_t", "as: wall_clock, format: rfc3339", R"("2024-05-06T07:08:09")", "null"},
    {"wall_clock_zone", "as: wall_clock, format: rfc3339, wall_clock_zone: Europe/Paris", R"("2024-05-06 07:08:09")",
     R"("2024-05-06T05:08:09Z")"},
    // A clock time with its UTC offset (Google Ads' lead submissions) is
    // that instant, whatever zone the column reads bare times in.
    {"offset_west", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45-08:00")", R"("2019-01-01T20:32:45Z")"},
    {"offset_east_half_hour", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45+05:30")",
     R"("2019-01-01T07:02:45Z")"},
    {"offset_z", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45Z")", R"("2019-01-01T12:32:45Z")"},
    {"offset_none", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45")", R"("2019-01-01T12:32:45Z")"},
    {"offset_fraction", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45.123456-08:00")",
     R"("2019-01-01T20:32:45.123456Z")"},
    {"offset_no_colon", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45+0530")",
     R"("2019-01-01T07:02:45Z")"},
    {"offset_over_zone", "as: wall_clock, format: rfc3339, wall_clock_zone: Europe/Paris",
     R"("2019-01-01 12:32:45-08:00")", R"("2019-01-01T20:32:45Z")"},
    {"offset_next_day", "as: wall_clock, date_in_zone: UTC", R"("2019-01-01 23:30:00-08:00")", R"("2019-01-02")"},
    {"offset_short_hour", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45+5:30")", "null"},
    {"offset_hour_24", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45+24:00")", "null"},
    {"offset_minute_60", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45-08:60")", "null"},
    {"offset_hours_only", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45+08")", "null"},
    {"offset_after_space", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45 -08:00")", "null"},
    {"offset_lower_z", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45z")", "null"},
    {"fraction_then_text", "as: wall_clock, format: rfc3339", R"("2019-01-01 12:32:45.5x")", "null"},
};

class ColumnTimes : public testing::TestWithParam<TimeCase> {};

TEST_P(ColumnTimes, ReadAndWritten) {
  auto record = fmt::format(R"({{"t": {}}})", GetParam().input);
  EXPECT_EQ(row_of(fmt::format("{{v: {{from: t, {}}}}}", GetParam().spec), record),
            fmt::format(R"({{"v":{}}})", GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(Programs, ColumnTimes, testing::ValuesIn(kTimes),
                         [](const auto& info) { return std::string(info.param.name); });

struct CompileCase {
  const char* name;
  const char* columns;
  const char* error;
};

const CompileCase kCompileErrors[] = {
    {"no_source", "{a: {trim: true}}", "a column has no source"},
    {"md5_name", "{a: {md5: [b]}}", "no column named b"},
    {"md5_name_in_otherwise", "{a: {from: a, otherwise: {md5: [zz]}}}", "no column named zz"},
    {"zone", "{a: {from: t, as: unix_time, format: rfc3339, wall_clock_zone: Mars/Olympus}}",
     "\"Mars/Olympus\" is not a time zone name."},
    {"date_zone", "{a: {from: t, as: unix_time, date_in_zone: utc}}", "\"utc\" is not a time zone name."},
    {"nested", "{a: {from: o, columns: {b: {from: t, as: unix_time, date_in_zone: Nowhere}}}}",
     "\"Nowhere\" is not a time zone name."},
    {"render", "{a: {from: t, as: unix_time, date_in_zone: '{{ broken }}'}}", "template broken does not render"},
    {"first_in_order", "{a: {md5: [x]}, b: {trim: true}}", "no column named x"},
};

class ColumnCompile : public testing::TestWithParam<CompileCase> {};

TEST_P(ColumnCompile, FirstErrorEndsCompiling) {
  auto p = col::Program::compile(columns(GetParam().columns), settings);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, GetParam().error);
  EXPECT_EQ(p.error().kind, tarvo_ingest::error::ErrorKind::Config);
}

INSTANTIATE_TEST_SUITE_P(Programs, ColumnCompile, testing::ValuesIn(kCompileErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnRows, KeptRecordKeepsKeyPlacesAndDropsExcludedKeys) {
  auto t = transform("{record: true, exclude: [raw, id], columns: {b: {value: 2}, id: {from: id}, c: {value: 3}}}");
  auto p = col::Program::excluding(*col::Program::compile(t.columns, as_written), t.exclude).keeping_record(true);
  EXPECT_EQ(p.row(J::parse(R"({"id": 1, "b": 1, "raw": 0, "z": 9})"), context()).dump(),
            R"({"b":2,"z":9,"id":1,"c":3})");
  EXPECT_EQ(p.row(J::parse("[1]"), context()).dump(), R"({"b":2,"id":null,"c":3})");
  EXPECT_EQ(p.row_text(R"({"id": 1, "b": 1})", context())->dump(), R"({"b":2,"id":1,"c":3})");
}

TEST(ColumnRows, LineThatIsNotJsonGivesNothing) {
  auto p = compile("{a: {from: x}}");
  EXPECT_FALSE(p.row_text(R"({"x": 1)", context()));
  EXPECT_FALSE(p.row_text(R"({"x": 1} x)", context()));
  EXPECT_FALSE(p.row_text(R"({"x": 1, "y": [1,]})", context()));
  EXPECT_FALSE(p.row_text("nope", context()));
  EXPECT_EQ(p.row_text("7", context())->dump(), R"({"a":null})");
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_FALSE(p.row_text(fmt::format(R"({{"y": {}}})", deep), context()));
  EXPECT_FALSE(p.row_text(deep, context()));
  std::string fine = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(p.row_text(fmt::format(R"({{"x": 1, "y": {}}})", fine), context())->dump(), R"({"a":1})");
}

// A kept record reads the whole line: the same grammar and nesting limit as
// the lazy reading, and numbers past 64 bits still read.
TEST(ColumnRows, KeptRecordLineFollowsTheJsonGrammar) {
  auto p = compile("{a: {from: x}}").keeping_record(true);
  const std::string nest128 = std::string(128, '[') + std::string(128, ']');
  const std::string nest129 = std::string(129, '[') + std::string(129, ']');
  struct Case {
    std::string line;
    std::optional<std::string> row;
  } cases[] = {
      {R"({"x": 18446744073709551616})", R"({"x":1.8446744073709552e+19,"a":1.8446744073709552e+19})"},
      {R"({"x": -7, "y": "\u00e9"})", R"({"x":-7,"y":"é","a":-7})"},
      {nest128, R"({"a":null})"},
      {fmt::format(R"({{"x": 1, "y": {}}})", nest128), std::nullopt},
      {nest129, std::nullopt},
      {R"({"x": 01})", std::nullopt},
      {R"({"x": 1.})", std::nullopt},
      {"{\"x\": \"a\x01\"}", std::nullopt},
      {"{\"x\": \"\xff\"}", std::nullopt},
      {R"({"x": tru})", std::nullopt},
      {R"({"x": 1} 2)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = p.row_text(c.line, context());
    if (!c.row) {
      EXPECT_FALSE(row) << c.line;
    } else {
      ASSERT_TRUE(row) << c.line;
      EXPECT_EQ(row->dump(), *c.row) << c.line;
    }
  }
}

TEST(ColumnMoves, ColumnsMoveOnlyWhatNoLaterColumnReads) {
  struct MoveCase {
    const char* columns;
    std::vector<bool> moves;
  };
  const MoveCase cases[] = {
      {"{a: {from: x}, b: {from: x}}", {false, true}},
      {"{a: {from: x.y}, b: {from: x}}", {false, true}},
      {"{a: {from: x}, b: {from: xy}}", {true, true}},
      {"{a: {from: l}, b: {pick: {from: l, where: k, is: v, value: v}}}", {false, false}},
      {"{a: {from: x}, b: {value: 1, null_unless: x.k}}", {false, false}},
      {"{a: {from: x, otherwise: {from: x}}}", {false}},
      {"{a: {from: x}, b: {from: [y, x]}}", {false, false}},
      {"{a: {from: x}, b: {from: y, otherwise: {record: true}}}", {false, false}},
      // The md5 column runs its hashed column first, so y is read after x.
      {"{h: {md5: [y]}, x: {from: x}, y: {from: x}}", {false, true, false}},
      // The empty text is one empty segment, not the empty path.
      {"{a: {from: ''}, b: {from: x}}", {true, true}},
      // 01 and +1 are both element 1 of a list.
      {"{a: {from: l.01}, b: {from: l.+1}}", {false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.columns).moves(), c.moves) << c.columns;
}

TEST(ColumnMoves, MovingLeavesRowsAsCopyingWould) {
  auto p = compile("{h: {md5: [y]}, x: {from: x}, y: {from: x}, z: {from: x.k}}");
  EXPECT_EQ(p.row(J::parse(R"({"x": {"k": 1}})"), context()).dump(),
            R"({"h":"e59138f35192e320088b83d28388d6bb","x":{"k":1},"y":{"k":1},"z":1})");
}

TEST(ColumnMoves, ColumnsHashedOnSomeRecordsOnlyLeaveRowsAsCopyingWould) {
  struct RowCase {
    const char* columns;
    const char* record;
    const char* row;
  };
  const RowCase cases[] = {
      // The null test fails: y is not hashed first, so x reads p before y does.
      {"{h: {md5: [y], null_unless: flag}, x: {from: p}, y: {from: p}}", R"({"p": 5})", R"({"h":null,"x":5,"y":5})"},
      {"{h: {md5: [y], null_unless: flag}, x: {from: p}, y: {from: p}}", R"({"p": 5, "flag": true})",
       R"({"h":"e4da3b7fbbce2345d7772b0674a318d5","x":5,"y":5})"},
      // The fallback hashes y before x is reached.
      {"{a: {from: q, otherwise: {md5: [y]}}, x: {from: p}, y: {from: p}}", R"({"p": 5})",
       R"({"a":"e4da3b7fbbce2345d7772b0674a318d5","x":5,"y":5})"},
      {"{a: {from: q, otherwise: {md5: [y]}}, x: {from: p}, y: {from: p}}", R"({"p": 5, "q": 1})",
       R"({"a":1,"x":5,"y":5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row_of(c.columns, c.record), c.row) << c.columns << " " << c.record;
    EXPECT_EQ(document_row_of(c.columns, c.record), c.row) << c.columns << " " << c.record;
    EXPECT_EQ(line_row_of(c.columns, c.record), c.row) << c.columns << " " << c.record;
  }
  // Columns that no other column reads still move.
  EXPECT_EQ(compile("{h: {md5: [y], null_unless: flag}, x: {from: p}, y: {from: r}}").moves(),
            (std::vector<bool>{false, true, true}));
}

// A record read in its document gives the row of the record built as a page
// is built, value kinds and all: the sink types its columns by them.
TEST(ColumnDocumentRows, SameRowsAsTheBuiltRecord) {
  struct DocumentCase {
    const char* columns;
    const char* record;
  };
  const DocumentCase cases[] = {
      {"{a: {from: n}, b: {from: m}, c: {from: u}, d: {from: f}}",
       R"({"n": 5, "m": -5, "u": 18446744073709551615, "f": 1.0})"},
      {"{a: {from: k.j}, b: {from: k}}", R"({"k": {"j": 1}, "k": {"j": 2, "i": 3}})"},
      {"{a: {from: k.j}, b: {from: k.0}}", R"({"k": {"j": 1}, "k": 5})"},
      {"{a: {from: k.j}, b: {from: k.0}}", R"({"k": [7], "k": {"j": 1, "0": 2}})"},
      {"{a: {from: l.1.x}, b: {from: l.+0}, c: {from: l.2}}", R"({"l": [{"x": 1}, {"x": [true, null]}]})"},
      {"{a: {from: x, to: integer}, b: {from: x}}", R"({"x": "7"})"},
      {"{a: {record: true}, b: {from: [p, q]}}", R"({"q": {"r": [1, {"s": -2}]}, "p": ""})"},
      {"{a: {from: o, columns: {b: {from: v}}}}", R"({"o": {"v": 3}})"},
      {"{a: {from: x}}", "[1, 2]"},
      {"{a: {from: x}}", R"("text")"},
      // More objects than a record's reading keeps open.
      {"{a: {from: o1.v}, b: {from: o2.v}, c: {from: o3.v}, d: {from: o4.v}, e: {from: o5.v}, f: {from: o6.v}, g: "
       "{from: o7.v}, h: {from: o8.v}, i: {from: o9.v}, j: {from: o9.v}, k: {from: o1.v}}",
       R"({"o1": {"v": 1}, "o2": {"v": 2}, "o3": {"v": 3}, "o4": {"v": 4}, "o5": {"v": 5}, "o6": {"v": 6},)"
       R"( "o7": {"v": 7}, "o8": {"v": 8}, "o9": {"v": 9, "v": 10}})"},
      {"{a: {from: o.v, trim: true}, b: {from: o.w}}", R"({"o": {"v": " x "}, "o": {"w": 1}})"},
      // An object read whole and inside, repeated; its entries repeated too.
      {"{a: {from: o}, b: {from: o.v}, c: {from: o.w.x}, d: {from: o.w}}",
       R"({"o": {"v": 1}, "x": 2, "o": {"v": 3, "w": {"x": 4}, "v": 5}})"},
      {"{a: {from: ''}, b: {from: l.0.k}, c: {from: l.0}, d: {from: l.+1.0}, e: {from: l.x}}",
       R"({"": "empty key", "l": [{"k": "v"}, [9]]})"},
      {"{a: {from: t}, b: {from: b}, c: {from: z}, d: {from: e}}",
       R"({"t": "caf\u00e9 \"q\"", "b": false, "z": null, "e": ""})"},
      // Keys of every length a key is compared in, beside keys that differ
      // from them only at their first, middle or last byte.
      {"{a: {from: k}, b: {from: ab}, c: {from: abc}, d: {from: abcdefg}, e: {from: abcdefgh}, f: {from: "
       "abcdefghi}, g: {from: abcdefghijklmnop}, h: {from: abcdefghijklmnopq}}",
       R"({"k": 1, "K": 0, "ab": 2, "aB": 0, "abc": 3, "abC": 0, "abcdefg": 4, "Xbcdefg": 0, "abcXefg": 0,)"
       R"( "abcdefX": 0, "abcdefgh": 5, "abcdefgX": 0, "abcdefghi": 6, "abcdefghX": 0, "abcdXfghi": 0,)"
       R"( "abcdefghijklmnop": 7, "abcdefghijklmnoX": 0, "abcdefghijklmnopq": 8, "abcdefghijklmnoXq": 0, "abcdefghijklmnopX": 0,)"
       R"( "abcdefghijklmnopqr": 0})"},
      // A repeated key whose last entry is null, or comes after the entry of
      // another column; list indices in another spelling, and as object keys.
      {"{a: {from: x}, b: {from: y}, c: {from: o.01}, d: {from: l.01}, e: {from: o.+1}}",
       R"({"x": "a", "y": null, "x": null, "o": {"1": 1, "01": 2, "+1": 3}, "y": 2, "l": [4, 5]})"},
      // More columns than a row keeps in place, more objects than it goes into in place.
      {"{c1: {from: a.v}, c2: {from: b.v}, c3: {from: c.v}, c4: {from: d.v}, c5: {from: e.v}, c6: {from: f.v}, c7: "
       "{from: x1}, c8: {from: x2}, c9: {from: x3}, c10: {from: x4}, c11: {from: x5}, c12: {from: x6}, c13: {from: "
       "x7}, c14: {from: x8}, c15: {from: x9}, c16: {from: x10}, c17: {from: x11}, c18: {from: x12}, c19: {from: "
       "x13}, c20: {from: x14}, c21: {from: x15}, c22: {from: x16}, c23: {from: x17}, c24: {from: x18}, c25: {from: "
       "x19}, c26: {from: f.v}}",
       R"({"f": {"v": 6}, "e": {"v": 5}, "d": {"v": 4}, "c": {"v": 3}, "b": {"v": 2}, "a": {"v": 1}, "x19": 19,)"
       R"( "x1": 1, "x18": [18], "x2": "2"})"},
  };
  // dump() writes 5 alike whether it is signed or not.
  const auto kinds = [](const J& row) {
    std::vector<J::value_t> out;
    for (const auto& [k, v] : row.items()) out.push_back(v.type());
    return out;
  };
  for (const auto& c : cases) {
    auto doc = tarvo_ingest::run::JsonDocument::parse(c.record);
    ASSERT_TRUE(doc) << c.record;
    J built;
    tarvo_ingest::run::build_json(doc->root(), built);
    for (bool keep : {false, true}) {
      auto p = compile(c.columns).keeping_record(keep);
      J expected = p.row(built, context());
      J got = p.row_from(doc->root(), context());
      EXPECT_EQ(got.dump(), expected.dump()) << c.columns << " " << c.record;
      EXPECT_EQ(kinds(got), kinds(expected)) << c.columns << " " << c.record;
      // Rows appended to a batch, made JSON objects again, are the same.
      EXPECT_EQ(p.batches(), !keep) << c.columns;
      if (!p.batches()) continue;
      col::RowBatch batch;
      p.append_row(doc->root(), context(), batch);
      p.append_row(doc->root(), context(), batch);
      EXPECT_EQ(batch.size(), 2u);
      std::vector<J> rows;
      batch.take_rows(rows);
      EXPECT_TRUE(batch.empty());
      ASSERT_EQ(rows.size(), 2u);
      for (const auto& row : rows) {
        EXPECT_EQ(row.dump(), expected.dump()) << c.columns << " " << c.record;
        EXPECT_EQ(kinds(row), kinds(expected)) << c.columns << " " << c.record;
      }
    }
  }
}

// A batch keeps its rows' cells in order and, once cleared, takes rows of
// other names.
TEST(ColumnDocumentRows, ABatchHoldsRowsOfOneSetOfNames) {
  const std::vector<std::string> names{"a", "b"};
  col::RowBatch batch;
  EXPECT_TRUE(batch.takes(names));
  batch.start_row(names);
  batch.put_text("x");
  batch.put(J::parse(R"({"k": [1]})"));
  batch.end_row();
  batch.start_row(names);
  batch.put_int(-3);
  batch.put_text(std::string(100, 'y'));
  batch.end_row();
  EXPECT_TRUE(batch.takes(names));
  EXPECT_FALSE(batch.takes({"a"}));
  EXPECT_EQ(batch.text(batch.cell(1, 1)), std::string(100, 'y'));
  EXPECT_EQ(batch.json(batch.cell(0, 1)).dump(), R"({"k":[1]})");
  std::vector<J> rows{J::parse(R"({"before": true})")};
  batch.take_rows(rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].dump(), R"({"a":"x","b":{"k":[1]}})");
  EXPECT_EQ(rows[2].dump(), R"({"a":-3,"b":")" + std::string(100, 'y') + R"("})");
  EXPECT_TRUE(batch.takes({"a"}));
  batch.start_row({"a"});
  batch.put_null();
  batch.end_row();
  EXPECT_EQ(batch.names(), std::vector<std::string>{"a"});
  batch.clear();
  EXPECT_TRUE(batch.empty());
}

// A batch keeps its rows through growth past the room it keeps and through a
// move; the batch moved from is empty and takes rows again.
TEST(ColumnDocumentRows, ABatchKeepsItsRowsAsItGrowsAndMoves) {
  const std::vector<std::string> names{"n", "t"};
  col::RowBatch batch;
  constexpr int kRows = 70'000;  // more cells than the room a cleared batch keeps
  for (int pass = 0; pass < 2; ++pass) {
    for (int r = 0; r < kRows; ++r) {
      auto cells = batch.add_row(names);
      cells[0].set_int(r);
      if (r % 3 != 0) batch.set_text(cells[1], std::to_string(r));
    }
    col::RowBatch moved(std::move(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(moved.size(), std::size_t(kRows));
    EXPECT_EQ(moved.cell(kRows - 1, 0).int64(), kRows - 1);
    EXPECT_EQ(moved.text(moved.cell(kRows - 2, 1)), std::to_string(kRows - 2));
    EXPECT_EQ(moved.cell(kRows - 1, 1).kind, col::Cell::Kind::Null);
    batch.start_row(names);
    batch.put_int(-1);
    batch.put_text("after");
    batch.end_row();
    std::vector<J> rows;
    batch.take_rows(rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dump(), R"({"n":-1,"t":"after"})");
    batch = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(batch.size(), std::size_t(kRows));
    batch.take_rows(rows);
    ASSERT_EQ(rows.size(), std::size_t(kRows) + 1);
    EXPECT_EQ(rows[5].dump(), R"({"n":4,"t":"4"})");
    EXPECT_EQ(rows[4].dump(), R"({"n":3,"t":null})");
    EXPECT_TRUE(batch.empty());
  }
}

TEST(ColumnPaths, SegmentsSelectKeysAndIndexes) {
  auto v = J::parse(R"({"a": [{"b": 1}, {"": 2}], "": {"": 3}, "a.b": 4})");
  struct PathCase {
    const char* path;
    const char* value;  // "" for nothing
  };
  const PathCase cases[] = {
      {"a.0.b", "1"}, {"a.+1.", "2"}, {"a.1", R"({"":2})"}, {".", "3"},   {"a.b", ""},
      {"a.-0", ""},   {"a.+", ""},    {"a.2", ""},          {"a.0x", ""}, {"a.18446744073709551616", ""}};
  for (const auto& c : cases) {
    const J* at = col::value_at_path(v, std::string_view(c.path));
    EXPECT_EQ(at ? at->dump() : "", c.value) << c.path;
  }
  EXPECT_EQ(col::value_at_path(v, std::span<const std::string>())->dump(), v.dump());
}

TEST(ColumnNow, TextsFollowTheRowsTime) {
  auto p = compile("{a: {now: rfc3339}}");
  auto c = context();
  EXPECT_EQ(p.row(J::object(), c).dump(), R"({"a":"2024-05-06T07:00:00.250Z"})");
  c.now += std::chrono::nanoseconds(1);
  EXPECT_EQ(p.row(J::object(), c).dump(), R"({"a":"2024-05-06T07:00:00.250000001Z"})");
  c.now -= std::chrono::nanoseconds(250'000'001);
  EXPECT_EQ(p.row(J::object(), c).dump(), R"({"a":"2024-05-06T07:00:00Z"})");
}

}  // namespace

namespace {

struct FieldsCase {
  const char* name;
  const char* record;
  const char* gathered;  // the record afterwards
};

// Lists a and b are mapped, list c is not; email and work email both fill
// the column email.
constexpr const char* kFields = R"({
  lists: [{from: a, name: n, value: v.0, mapped: true}, {from: b, name: q, value: v, mapped: true},
          {from: c, name: n, value: v}],
  map: {email: email, work_email: email, phone: phone, rest: custom},
  other: custom, into: lead})";

const FieldsCase kGathering[] = {
    {"first_fills_column", R"({"a": [{"n": "email", "v": ["x@a"]}, {"n": "email", "v": ["y@a"]}]})",
     R"({"a":[{"n":"email","v":["x@a"]},{"n":"email","v":["y@a"]}],"lead":{"email":"x@a","custom":{"email":"y@a"}}})"},
    {"two_names_one_column", R"({"a": [{"n": "work_email", "v": ["w@a"]}], "b": [{"q": "email", "v": "e@a"}]})",
     R"({"a":[{"n":"work_email","v":["w@a"]}],"b":[{"q":"email","v":"e@a"}],"lead":{"email":"w@a","custom":{"email":"e@a"}}})"},
    {"unmapped_list", R"({"c": [{"n": "phone", "v": "1"}, {"n": "phone", "v": "2"}]})",
     R"({"c":[{"n":"phone","v":"1"},{"n":"phone","v":"2"}],"lead":{"custom":{"phone":"2"}}})"},
    {"dropped_answers",
     R"({"b": [{"v": "1"}, {"q": null, "v": "1"}, {"q": "", "v": "1"}, {"q": "x"}, {"q": "y", "v": null}, {"q": "z", "v": ""}]})",
     R"({"b":[{"v":"1"},{"q":null,"v":"1"},{"q":"","v":"1"},{"q":"x"},{"q":"y","v":null},{"q":"z","v":""}],"lead":{"custom":{}}})"},
    {"json_texts", R"({"b": [{"q": "n", "v": 5}, {"q": "l", "v": [1, "a"]}, {"q": 7, "v": "s"}]})",
     R"({"b":[{"q":"n","v":5},{"q":"l","v":[1,"a"]},{"q":7,"v":"s"}],"lead":{"custom":{"n":"5","l":"[1,\"a\"]","7":"s"}}})"},
    {"no_lists", R"({"x": 1})", R"({"x":1,"lead":{"custom":{}}})"},
    {"existing_key_keeps_place", R"({"lead": 1, "x": 2})", R"({"lead":{"custom":{}},"x":2})"},
    {"not_an_object", "[1]", "[1]"},
    {"column_named_other", R"({"b": [{"q": "rest", "v": "r"}, {"q": "o", "v": "p"}]})",
     R"({"b":[{"q":"rest","v":"r"},{"q":"o","v":"p"}],"lead":{"custom":{"o":"p"}}})"},
};

class ColumnFields : public testing::TestWithParam<FieldsCase> {};

TEST_P(ColumnFields, AnswersGatherIntoOneObject) {
  auto fields = transform(fmt::format("{{fields: {}, columns: {{a: {{value: 1}}}}}}", kFields)).fields;
  ASSERT_TRUE(fields);
  auto record = J::parse(GetParam().record);
  col::apply_fields(*fields, record);
  EXPECT_EQ(record.dump(), GetParam().gathered);
}

INSTANTIATE_TEST_SUITE_P(Programs, ColumnFields, testing::ValuesIn(kGathering),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ColumnFieldsRows, ColumnsReadTheGatheredObject) {
  auto t =
      transform(fmt::format("{{fields: {}, columns: {{email: {{from: lead.email}}, custom: {{from: lead.custom, "
                            "empty_as_null: true}}}}}}",
                            kFields));
  auto p = col::Program::with_fields(*col::Program::compile(t.columns, as_written), *t.fields);
  EXPECT_EQ(p.row(J::parse(R"({"a": [{"n": "email", "v": ["x@a"]}]})"), context()).dump(),
            R"({"email":"x@a","custom":null})");
  // A line goes through the same gathering.
  EXPECT_EQ(p.row_text(R"({"b": [{"q": "k", "v": "1"}]})", context())->dump(), R"({"email":null,"custom":{"k":"1"}})");
}

}  // namespace

namespace {

TEST(ColumnLines, KeysOfAnObjectLeftUnparsedGiveItsText) {
  const char* columns = R"({k: {from: o, keys: {strip_prefix: $, drop: [b]}}, n: {from: o, keys: {drop: [a]}}})";
  const char* line = R"({"o": {"$a": [1, 2], "b": 0, "a\"q": "x", "$$a": {"z": 1}}, "p": 1})";
  // A line keeps each kept entry's own text, a value record makes an object.
  EXPECT_EQ(
      line_row_of(columns, line),
      R"({"k":"{\"a\":{\"z\": 1},\"a\\\"q\":\"x\"}","n":"{\"$a\":[1, 2],\"b\":0,\"a\\\"q\":\"x\",\"$$a\":{\"z\": 1}}"})");
  EXPECT_EQ(row_of(columns, line), R"({"k":{"a":{"z":1},"a\"q":"x"},"n":{"$a":[1,2],"b":0,"a\"q":"x","$$a":{"z":1}}})");
  // Nothing kept gives the empty object, whichever way.
  EXPECT_EQ(line_row_of("{k: {from: o, keys: {drop: [b]}}}", R"({"o": {"b": 1}})"), R"({"k":{}})");
  // An object reached through a list was parsed on the way, and stays an object.
  EXPECT_EQ(line_row_of("{k: {from: l.0, keys: {drop: [b]}}}", R"({"l": [{"a": 1, "b": 2}]})"), R"({"k":{"a":1}})");
}

}  // namespace

namespace {

// A line read lazily is JSON exactly when a full parse says so, whatever
// part of it the columns read.
TEST(ColumnLines, LazyReadingRefusesWhatAFullParseRefuses) {
  const std::string lines[] = {
      R"({"x": 1, "y": 01})",
      R"({"x": 1, "y": 1.})",
      R"({"x": 1, "y": -})",
      R"({"x": 1, "y": .5})",
      R"({"x": 1, "y": 1e})",
      R"({"x": 1, "y": tru})",
      R"({"x": 1, "y": "\u12"})",
      R"({"x": 1, "y": "\q"})",
      "{\"x\": 1, \"y\": \"a\tb\"}",
      R"({"x": 1, "y": [1 2]})",
      R"({"x": 1, "y": {"a" 1}})",
      R"({"x": 1, "y": {"a": 1,}})",
      R"({"x": 1,})",
      R"({"x": 1 "y": 2})",
      R"({x: 1})",
      R"({"x": 1, "y": -0.5e+3})",
      R"({"x": 1, "y": "\u00e9\n"})",
      R"({"x": 1, "y": [[], {}, null]})",
      "{\"x\": 1, \"y\": \"\xff\"}",
      "{\"x\": 1, \"y\": \"\xc3\xa9\"}",
      R"( {"x": 1} )",
      "{\"x\": 1}\n",
      R"({"x": 1}{})",
      R"({"x": 1, "y": 1e400})",
      R"({"x": 1, "y": [-1.5E+309]})",
      R"({"x": 1, "y": {"z": 1e-400}})",
      R"({"x": 1, "y": 0.1e309})",
      R"({"x": 1, "y": 1000e306})",
      "{\"x\": 1, \"y\": 1" + std::string(400, '0') + "}",
  };
  auto p = compile("{a: {from: x}}");
  for (const std::string& line : lines) {
    bool json = nlohmann::ordered_json::accept(line);
    auto row = p.row_text(line, context());
    EXPECT_EQ(row.has_value(), json) << line;
    if (row) {
      EXPECT_EQ(row->dump(), R"({"a":1})") << line;
    }
  }
  // A number past the range of a float is refused, not read as null.
  EXPECT_FALSE(compile("{a: {from: y}}").row_text(R"({"y": 1e400})", context()));
}

}  // namespace

namespace {

TEST(ColumnPaths, PathsListTheirTextsInOrder) {
  EXPECT_EQ((col::Paths{std::string("a.b")}.list()), std::vector<std::string>{"a.b"});
  EXPECT_EQ((col::Paths{std::vector<std::string>{"b", "", "a"}}.list()), (std::vector<std::string>{"b", "", "a"}));
}

}  // namespace

namespace {

TEST(ColumnNow, ThreadsSharingAProgramEachGetTheirRowsTime) {
  auto p = compile("{a: {now: rfc3339}, b: {now: python_iso}}");
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto c = context();
      c.now = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::seconds(t);
      auto expected = fmt::format(R"({{"a":"2024-01-01T00:00:0{}Z","b":"2024-01-01T00:00:0{}+00:00"}})", t, t);
      for (int i = 0; i < 300; ++i) {
        auto row = p.row(J::object(), c).dump();
        if (row != expected && failures[std::size_t(t)].empty()) failures[std::size_t(t)] = row;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>(4));
}

}  // namespace

namespace {

// The manifest check refuses such a set; compiled anyway, it still ends.
TEST(ColumnRows, ColumnsHashingEachOtherReadTheRepeatAsNull) {
  EXPECT_EQ(row_of("{a: {md5: [b]}, b: {md5: [a]}}", "{}"),
            R"({"a":"74be16979710d4c4e7c6647856088456","b":"d41d8cd98f00b204e9800998ecf8427e"})");
}

}  // namespace

namespace {

TEST(ColumnRowsRelease, FreesRowsOfAnyDepthAndEmptiesTheList) {
  std::string deep = std::string(100, '[') + "{\"k\": \"a long text past the short form\"}" + std::string(100, ']');
  std::vector<col::Row> rows;
  rows.push_back(J::parse(R"({"a": 1, "b": {"c": [1, {"d": "text of some length here"}]}, "e": []})"));
  rows.push_back(J::parse(fmt::format(R"({{"deep": {}}})", deep)));
  rows.push_back(J());
  rows.push_back(J::parse("[1, 2]"));
  col::release_rows(rows);
  EXPECT_TRUE(rows.empty());
  rows.push_back(J::parse(R"({"again": true})"));
  EXPECT_EQ(rows.front().dump(), R"({"again":true})");
}

}  // namespace

namespace {

// Rows are made on several threads at once from one program: every step
// (hashes, lower case, time zones, nested programs, the current time's texts,
// the per-thread parser buffers) gives each thread the rows one thread gets.
TEST(ColumnThreads, OneProgramOnSeveralThreadsMakesOneThreadsRows) {
  struct Made {
    col::Program program;
    std::string record;
    std::string row;       // as a value
    std::string line_row;  // as a line
    std::string kept_row;  // as a line with the record kept
  };
  std::vector<Made> made;
  auto add = [&](std::string_view yaml, std::string record) {
    auto program = compile(yaml);
    auto kept = program.keeping_record(true);
    auto line = program.row_text(record, context());
    auto kept_line = kept.row_text(record, context());
    made.push_back({std::move(program), record, compile(yaml).row(J::parse(record), context()).dump(),
                    line ? line->dump() : "", kept_line ? kept_line->dump() : ""});
  };
  for (const auto& c : kSteps) add(c.columns, c.record);
  for (const auto& c : kTimes) {
    add(fmt::format("{{v: {{from: t, {}}}}}", c.spec), fmt::format(R"({{"t": {}, "u": "\u00e9"}})", c.input));
  }
  constexpr int kThreads = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& failure = failures[std::size_t(t)];
      // Each thread starts elsewhere in the list, so different steps run at
      // the same moment.
      for (std::size_t round = 0; round < 40 && failure.empty(); ++round) {
        for (std::size_t k = 0; k < made.size(); ++k) {
          const auto& m = made[(k + std::size_t(t) * 7) % made.size()];
          auto row = m.program.row(J::parse(m.record), context()).dump();
          auto line = m.program.row_text(m.record, context());
          auto kept = m.program.keeping_record(true).row_text(m.record, context());
          if (row != m.row || (line ? line->dump() : "") != m.line_row || (kept ? kept->dump() : "") != m.kept_row) {
            failure = m.record + ": " + row;
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>(kThreads));
}

}  // namespace
