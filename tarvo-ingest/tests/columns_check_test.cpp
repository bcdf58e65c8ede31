#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/columns/check.hpp"
#include "ingest/manifest/sections/transforms.hpp"
#include "support/manifest_decoding.hpp"

namespace {

namespace col = tarvo_ingest::columns;
using tarvo_ingest::manifest::TransformSpec;
using Texts = std::vector<std::string>;

// The column set under a stream of a manifest, read as the manifest reader
// reads it, and checked with the path the manifest check gives it.
struct Stream {
  TransformSpec transform;
};
using Doc = manifest_test::Streams<Stream>;

const decode::Struct<Stream>& decode_shape(decode::Tag<Stream>) {
  static const auto s =
      decode::Struct<Stream>("StreamSpec", decode::Unknown::Refuse).required("transform", &Stream::transform);
  return s;
}

constexpr const char* kSet = "streams.s.transform.columns";

col::ColumnSet read(std::string_view columns_yaml) {
  return manifest_test::stream_of<Stream>(fmt::format("{{transform: {{columns: {}}}}}", columns_yaml))
      .transform.columns;
}

Texts problems(std::string_view columns_yaml) { return col::check(read(columns_yaml), kSet); }

// The problem of column c of the set.
std::string of_c(std::string_view text) { return fmt::format("{}.c{}", kSet, text); }

}  // namespace

TEST(ColumnsCheck, ASoundSetHasNoProblems) {
  EXPECT_EQ(problems("{}"), Texts{});
  EXPECT_EQ(problems(R"({
      id: {from: [id, legacy_id], trim: true, lower: true},
      flag: {value: false},
      zone: {config: zone, null_unless: zone, null_unless_is: [UTC, 11]},
      job: {run: job_id, map: {"1": first, "*": later}},
      up: {parent: id, divide: 1000, multiply: 2.5, to: integer},
      raw: {record: true, columns: {a: {from: a}, b: {from: b, otherwise: {value: ''}}}},
      reach: {pick: {from: insights.data, where: name, is: reach, value: values.0.value}, map: {"0": none}},
      at: {now: rfc3339},
      today: {now: python_iso, as: date_text},
      day: {from: created, as: unix_ms, date_in_zone: "{{ config.zone }}", wall_clock_zone: UTC},
      seen: {from: seen, as: wall_clock, format: python_iso},
      pics: {from: attachments, items: {src: {from: media.image.src}}, falsy_as_null: true, empty_as_null: true},
      tags: {from: tags, pluck: [name], join: ",", after_last: "/"},
      key: {md5: [id, day], md5_text: {prefix: leads, separator: ":"}, otherwise: {md5: [job]}}
    })"),
            Texts{});
}

TEST(ColumnsCheck, EachRuleHasItsProblem) {
  struct Case {
    const char* column;
    std::string problem;
  } cases[] = {
      {"{from: x, null_unless_is: [1]}", of_c(".null_unless_is: needs null_unless")},
      // A source not given, or given twice.
      {"{from: x, value: 1}", of_c(": give exactly one of from, value, config, run, now, md5, parent, record or pick")},
      {"{value: null}", of_c(": give exactly one of from, value, config, run, now, md5, parent, record or pick")},
      {"{record: false}", of_c(": give exactly one of from, value, config, run, now, md5, parent, record or pick")},
      {"{record: true, from: x}",
       of_c(": give exactly one of from, value, config, run, now, md5, parent, record or pick")},
      {"{trim: true}", of_c(": give exactly one of from, value, config, run, now, md5, parent, record or pick")},
      {"{md5: [nowhere]}", of_c(".md5: no column named nowhere")},
      {"{from: x, md5_text: {prefix: p}}", of_c(".md5_text: needs md5")},
      {"{from: x, as: date_text, date_in_zone: UTC}",
       of_c(": date_in_zone needs as: unix_time, unix_ms or wall_clock")},
      {"{from: x, as: unix_time, format: rfc3339, date_in_zone: UTC}", of_c(": give format or date_in_zone, not both")},
      {"{from: x, format: rfc3339}", of_c(": format applies to as: unix_time, unix_ms or now")},
      {"{from: x, as: date_text, format: rfc3339}", of_c(": format applies to as: unix_time, unix_ms or now")},
      {"{from: x, as: unix_ms}", of_c(": as: unix_time, unix_ms and wall_clock need a format")},
      {"{from: x, as: date_text, wall_clock_zone: UTC}",
       of_c(": wall_clock_zone needs as: unix_time, unix_ms or wall_clock")},
      // A constant, and `now` read as anything but a date text.
      {"{value: 1, as: date_text}", of_c(": as needs from, parent, or now with as: date_text")},
      {"{now: rfc3339, as: unix_time, format: rfc3339}", of_c(": as needs from, parent, or now with as: date_text")},
      {"{value: x, map: {a: b}}", of_c(".map: needs from, run, parent or pick")},
      {"{from: x, map: {}}", of_c(".map: needs at least one entry")},
      {"{from: x, after_last: ''}", of_c(".after_last: needs a character")},
      {"{config: k, multiply: 2}", of_c(".multiply: needs from, parent or pick")},
      {"{from: x, multiply: .inf}", of_c(".multiply: must be a number")},
      {"{from: x, multiply: .nan}", of_c(".multiply: must be a number")},
      {"{record: true, divide: 2}", of_c(".divide: needs from, parent or pick")},
      {"{from: x, divide: 0}", of_c(".divide: must be a number other than 0")},
      {"{from: x, divide: -.inf}", of_c(".divide: must be a number other than 0")},
      {"{value: {}, columns: {a: {from: a}}}", of_c(".columns: needs from, parent or record")},
      {"{run: partition, items: {a: {from: a}}}", of_c(".items: needs from, parent or record")},
      {"{from: x, columns: {}}", of_c(".columns: needs at least one column")},
      {"{parent: x, items: {}}", of_c(".items: needs at least one column")},
      {"{from: x, columns: {a: {from: a}}, items: {b: {from: b}}}", of_c(": give columns or items, not both")},
      {"{from: x, columns: {a: {from: a}}, lower: true}",
       of_c(": columns and items make an object or a list; convert values in their own columns")},
      {"{from: x, items: {a: {from: a}}, keys: {strip_prefix: $}}",
       of_c(": columns and items make an object or a list; convert values in their own columns")},
      {"{from: x, join: ',', lower: true}", of_c(".join: makes text; give it without to or lower")},
      {"{from: x, join: ',', to: float}", of_c(".join: makes text; give it without to or lower")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problems(fmt::format("{{c: {}}}", c.column)), Texts{c.problem}) << c.column;
  }
}

TEST(ColumnsCheck, ReportsEveryBrokenRuleOfAColumnInRuleOrder) {
  EXPECT_EQ(problems("{ok: {from: x}, c: {value: 1, from: x, null_unless_is: [a], map: {}, after_last: '', "
                     "md5_text: {prefix: p}}}"),
            (Texts{of_c(".null_unless_is: needs null_unless"),
                   of_c(": give exactly one of from, value, config, run, now, md5, parent, record or pick"),
                   of_c(".md5_text: needs md5"), of_c(".map: needs at least one entry"),
                   of_c(".after_last: needs a character")}));
  // Every name that is not a column, and each column's problems in written order.
  EXPECT_EQ(problems("{c: {md5: [a, b]}, a: {from: x, format: rfc3339}}"),
            (Texts{of_c(".md5: no column named b"),
                   fmt::format("{}.a: format applies to as: unix_time, unix_ms or now", kSet)}));
  // A time read with nowhere to write it breaks both rules on the time.
  EXPECT_EQ(problems("{c: {value: 1, as: unix_time, wall_clock_zone: UTC}}"),
            (Texts{of_c(": as: unix_time, unix_ms and wall_clock need a format"),
                   of_c(": as needs from, parent, or now with as: date_text")}));
}

TEST(ColumnsCheck, ChecksNestedProgramsUnderTheirOwnPaths) {
  EXPECT_EQ(problems("{c: {from: x, items: {i: {from: y, format: rfc3339}}, "
                     "otherwise: {value: 1, as: date_text, otherwise: {from: z, divide: 0}}}}"),
            (Texts{of_c(".items.i: format applies to as: unix_time, unix_ms or now"),
                   of_c(".otherwise: as needs from, parent, or now with as: date_text"),
                   of_c(".otherwise.otherwise.divide: must be a number other than 0")}));
  EXPECT_EQ(problems("{c: {record: true, columns: {n: {from: a, columns: {m: {value: 1, from: b}}}}}}"),
            (Texts{of_c(".columns.n.columns.m: give exactly one of from, value, config, run, now, md5, parent, "
                        "record or pick")}));
}

TEST(ColumnsCheck, ANestedSetsProblemsComeBeforeTheHoldersLaterRules) {
  const std::string twice = "give exactly one of from, value, config, run, now, md5, parent, record or pick";
  const std::string convert = ": columns and items make an object or a list; convert values in their own columns";
  struct Case {
    const char* column;
    Texts problems;
  } cases[] = {
      // The nested problems belong to the rule of `columns` or `items` itself.
      {"{from: x, columns: {n: {value: 1, from: b}}, join: ',', lower: true}",
       {of_c(".columns.n: " + twice), of_c(convert), of_c(".join: makes text; give it without to or lower")}},
      {"{value: 1, items: {n: {from: b, divide: 0}}, to: float}",
       {of_c(".items: needs from, parent or record"), of_c(".items.n.divide: must be a number other than 0"),
        of_c(convert)}},
      // Both given: that alone is said of them, each set's problems after its own rule.
      {"{from: x, columns: {a: {value: 1, from: a}}, items: {b: {md5: [z]}}, lower: true}",
       {of_c(".columns.a: " + twice), of_c(".items.b.md5: no column named z"),
        of_c(": give columns or items, not both")}},
      {"{from: x, columns: {}, items: {b: {from: b}}, to: integer}",
       {of_c(".columns: needs at least one column"), of_c(": give columns or items, not both")}},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(fmt::format("{{c: {}}}", c.column)), c.problems) << c.column;
}

TEST(ColumnsCheck, Md5NamesColumnsOfTheSetThatHoldsTheProgram) {
  // A fallback computes from the holder's row; a nested program only sees its own set.
  EXPECT_EQ(problems("{a: {from: a}, c: {from: x, otherwise: {md5: [a, n]}, columns: {n: {md5: [a]}}}}"),
            (Texts{of_c(".columns.n.md5: no column named a"), of_c(".otherwise.md5: no column named n")}));
  EXPECT_EQ(problems("{c: {from: x, columns: {n: {from: y}, m: {md5: [n]}}}}"), Texts{});
}

TEST(ColumnsCheck, ReportsTheFirstCycleOfUses) {
  const std::string cycle = fmt::format("{}: columns use each other in a cycle: ", kSet);
  struct Case {
    const char* columns;
    Texts problems;
  } cases[] = {
      {"{a: {md5: [b]}, b: {md5: [a]}}", {cycle + "a → b → a"}},
      {"{a: {md5: [a]}}", {cycle + "a → a"}},
      {"{a: {md5: [b]}, b: {md5: [c]}, c: {md5: [a]}}", {cycle + "a → b → c → a"}},
      // Uses through a fallback count; names outside the set are no uses.
      {"{a: {from: x, otherwise: {md5: [zz, b]}}, b: {md5: [a]}}",
       {fmt::format("{}.a.otherwise.md5: no column named zz", kSet), cycle + "a → b → a"}},
      // Only the first cycle found, in written order and md5 order.
      {"{a: {md5: [b]}, b: {md5: [a]}, c: {md5: [d]}, d: {md5: [c]}}", {cycle + "a → b → a"}},
      {"{a: {md5: [d, b]}, b: {md5: [a]}, d: {md5: [e]}, e: {md5: [d]}}", {cycle + "a → d → e → d"}},
      // The names run from the column where the walk began.
      {"{x: {md5: [a]}, a: {md5: [b]}, b: {md5: [a]}}", {cycle + "x → a → b → a"}},
      // Columns used twice, without a loop.
      {"{a: {md5: [b, c]}, b: {md5: [d]}, c: {md5: [d, b]}, d: {from: x}}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(c.columns), c.problems) << c.columns;

  // A nested set is walked on its own, under its own path.
  EXPECT_EQ(problems("{c: {from: x, columns: {n: {md5: [m]}, m: {md5: [n]}}}}"),
            Texts{of_c(".columns: columns use each other in a cycle: n → m → n")});
}
