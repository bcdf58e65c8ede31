/*
 * Checks how the manifest's `verification` list decodes: defaults, both written forms, and the
 * exact error for bad input. `check` appends extra keys to a minimal valid entry and returns the
 * decoded result, while `refusal` takes a whole entry and returns its error text. Both put the
 * entry alone in the list, so error paths start at `verification[0]`. Decoding is kept apart from
 * judging the values: a zero `settling_days`, for instance, must read here without an error.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/sections/verification.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;

// A list of checks under the manifest's key, so paths read as in its problems.
struct Doc {
  std::vector<VerificationSpec> verification;
};
const decode::Struct<Doc>& decode_shape(decode::Tag<Doc>) {
  static const auto s =
      decode::Struct<Doc>("Manifest", decode::Unknown::Refuse).required("verification", &Doc::verification);
  return s;
}

// The six required keys and nothing else, without the enclosing braces so that callers can append
// more. To try another value for one of these keys, write the entry out in full; appending would
// put the key in the map twice.
constexpr const char* kCheck =
    "name: spend, label: Spend, streams: [stats], metrics: {spend: {from: spend}}, "
    "local: 'SELECT 1', tolerance: 0.02";

// `extra` must be empty or start with a comma: `, zone: workspace` gives `verification: [{name:
// spend, ..., tolerance: 0.02, zone: workspace}]`.
VerificationSpec check(std::string_view extra) {
  auto doc = decode_yaml<Doc>(fmt::format("verification: [{{{}{}}}]", kCheck, extra));
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful decode.
  EXPECT_TRUE(doc) << doc.error();
  // After a failed decode or an empty list the caller gets a default entry, and its own
  // expectations then report the difference.
  return doc && !doc->verification.empty() ? doc->verification.front() : VerificationSpec{};
}
std::string refusal(std::string_view check_yaml) { return problem<Doc>(fmt::format("verification: [{}]", check_yaml)); }

}  // namespace

// A key or variant changed in the decoder's table but not in the declared names, or the other way
// round, fails here.
TEST(VerificationSection, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<VerificationSpec>{}).keys(), section_keys(Section::VerificationSpec));
  EXPECT_EQ(decode_shape(decode::Tag<VerifyMetricSpec>{}).keys(), section_keys(Section::VerifyMetricSpec));
  EXPECT_EQ(decode_shape(decode::Tag<PartsSpec>{}).keys(), section_keys(Section::PartsSpec));
  EXPECT_EQ(decode_shape(decode::Tag<PartSpec>{}).keys(), section_keys(Section::PartSpec));
  EXPECT_EQ(decode_shape(decode::Tag<VerifyZone>{}).variants(), enumeration_names(Enumeration::VerifyZone));
}

TEST(VerificationSection, TheRequiredKeysLeaveTheRestAtTheirDefaults) {
  VerificationSpec v = check("");
  EXPECT_EQ(v.name, "spend");
  EXPECT_EQ(v.label, "Spend");
  EXPECT_EQ(v.streams, (std::vector<std::string>{"stats"}));
  EXPECT_EQ(v.local, "SELECT 1");
  EXPECT_DOUBLE_EQ(v.tolerance, 0.02);
  EXPECT_EQ(v.settling_days, 1u);  // today alone
  // The joined condition is false only if every flag or optional in it is unset, so a failure does
  // not tell which one was set.
  EXPECT_FALSE(v.day_unix_time || v.latest_settled_day);
  EXPECT_FALSE(v.request || v.paginator || v.day || v.zone || v.last_days || v.parts);
  EXPECT_EQ(v.records.path, "");
  // Stops the test before metrics[0] is read from a list of another size.
  ASSERT_EQ(v.metrics.size(), 1u);
  const VerifyMetricSpec& m = v.metrics[0].second;
  EXPECT_EQ(m.from, "spend");
  EXPECT_FALSE(m.request || m.count);
  EXPECT_TRUE(m.streams.empty());
  EXPECT_DOUBLE_EQ(m.scale, 1.0);
}

TEST(VerificationSection, ReadsEveryKey) {
  // Passed straight to decode_yaml, not through fmt, so braces are written once and `{{ tables.a
  // }}` stays as it is. `clicks` uses the list form, binding to `from`, `request`, `streams`,
  // `count` and `scale` in turn; the second part does the same with `provider`, `local`, `label`
  // and `streams`.
  auto doc = decode_yaml<Doc>(R"(verification: [{name: n, label: L, streams: [a, b], request: {url: /report},
    records: {path: rows}, paginator: pages, day: date, day_unix_time: true, settling_days: 3,
    metrics: {spend: {from: cost, streams: [a], scale: 0.000001}, clicks: [null, {url: /c}, [], true, 2]},
    local: "SELECT day FROM {{ tables.a }}", tolerance: 0, zone: workspace, last_days: 7,
    latest_settled_day: true,
    parts: {from: device, values: [{provider: MOBILE, local: mobile, label: Mobile, streams: [a]},
                                   [DESKTOP, desktop, Desktop, []]]}}])");
  ASSERT_TRUE(doc) << doc.error();
  // Refers into `doc`, which has to outlive it.
  const VerificationSpec& all = doc->verification.at(0);
  EXPECT_EQ(all.request->url, "/report");
  EXPECT_EQ(all.records.path, "rows");
  EXPECT_EQ(*all.paginator->name(), "pages");
  EXPECT_EQ(all.day, "date");
  EXPECT_TRUE(all.day_unix_time && all.latest_settled_day);
  EXPECT_EQ(all.settling_days, 3u);
  EXPECT_EQ(all.zone, VerifyZone::Workspace);
  EXPECT_EQ(all.last_days, 7u);
  // The bare integer 0 is accepted for a floating-point key; a quoted number is refused, as the
  // last test shows.
  EXPECT_DOUBLE_EQ(all.tolerance, 0.0);
  ASSERT_EQ(all.metrics.size(), 2u);
  EXPECT_EQ(all.metrics[0].first, "spend");
  EXPECT_DOUBLE_EQ(all.metrics[0].second.scale, 0.000001);
  EXPECT_EQ(all.metrics[0].second.streams, (std::vector<std::string>{"a"}));
  const VerifyMetricSpec& clicks = all.metrics[1].second;
  EXPECT_EQ(clicks.from, std::nullopt);
  EXPECT_EQ(clicks.request->url, "/c");
  EXPECT_TRUE(clicks.count);  // the check says a metric with a request reads `from`
  EXPECT_DOUBLE_EQ(clicks.scale, 2.0);
  ASSERT_TRUE(all.parts);
  EXPECT_EQ(all.parts->from, "device");
  ASSERT_EQ(all.parts->values.size(), 2u);
  EXPECT_EQ(all.parts->values[0].provider, "MOBILE");
  EXPECT_EQ(all.parts->values[1].label, "Desktop");
  EXPECT_TRUE(all.parts->values[1].streams.empty());

  // Read, and left to the check: a zero settling_days, a tolerance of 1.
  EXPECT_EQ(check(", settling_days: 0").settling_days, 0u);
  // Written out in full because kCheck already sets `tolerance`. It also shows that empty
  // `streams` and `metrics` decode.
  auto whole =
      decode_yaml<Doc>("verification: [{name: n, label: L, streams: [], metrics: {}, local: q, tolerance: 1}]");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_DOUBLE_EQ(whole->verification.at(0).tolerance, 1.0);
  // Null stands for the keys that may be left out.
  VerificationSpec nulls =
      check(", request: null, paginator: null, day: null, zone: null, last_days: null, parts: null");
  // This holds for the optional keys only. Keys with a default, such as `settling_days` and
  // `day_unix_time`, refuse an explicit null.
  EXPECT_FALSE(nulls.request || nulls.paginator || nulls.day || nulls.zone || nulls.last_days || nulls.parts);
  // The list form takes all sixteen.
  VerificationSpec listed = [] {
    // The 9th value, 2, is `settling_days`, and the 12th, 0.5, is `tolerance`. Inside, `[x, null]`
    // gives a metric its `from` and `request` and leaves the other three at their defaults; `[x]`
    // alone would be refused.
    auto d = decode_yaml<Doc>(
        "verification: [[n, L, [a], null, {}, null, null, false, 2, {m: [x, null]}, q, 0.5, "
        "null, null, false, null]]");
    EXPECT_TRUE(d) << d.error();
    return d ? d->verification.at(0) : VerificationSpec{};
  }();
  EXPECT_EQ(listed.settling_days, 2u);
  EXPECT_EQ(listed.metrics.at(0).second.from, "x");
  EXPECT_DOUBLE_EQ(listed.tolerance, 0.5);
}

TEST(VerificationSection, RefusesWithTheKeyPath) {
  // Starts with `one of` because the message does so when there are several names; `zone`, with a
  // single variant, reads just "expected `workspace`".
  constexpr const char* kKeys =
      "one of `name`, `label`, `streams`, `request`, `records`, `paginator`, `day`, `day_unix_time`, "
      "`settling_days`, `metrics`, `local`, `tolerance`, `zone`, `last_days`, `latest_settled_day`, `parts`";
  // The opening brace is left unclosed, so a case built on it must end with `}`.
  const std::string base = fmt::format("{{{}", kCheck);
  // Integers outside the u32 range are an invalid value: -1, and 4294967296, which is one past the
  // largest. A fraction such as 1.5 is an invalid type instead. The last case holds 15 values:
  // `parts` may be missing from a map, but a list must still give it, as null if need be.
  struct Case {
    std::string check;
    std::string error;
  } cases[] = {
      {"{label: L, streams: [], metrics: {}, local: q, tolerance: 0}", "verification[0]: missing field `name`"},
      {"{name: n, streams: [], metrics: {}, local: q, tolerance: 0}", "verification[0]: missing field `label`"},
      {"{name: n, label: L, metrics: {}, local: q, tolerance: 0}", "verification[0]: missing field `streams`"},
      {"{name: n, label: L, streams: [], local: q, tolerance: 0}", "verification[0]: missing field `metrics`"},
      {"{name: n, label: L, streams: [], metrics: {}, tolerance: 0}", "verification[0]: missing field `local`"},
      {"{name: n, label: L, streams: [], metrics: {}, local: q}", "verification[0]: missing field `tolerance`"},
      {base + ", metric: {}}", fmt::format("verification[0].metric: unknown field `metric`, expected {}", kKeys)},
      {base + ", zone: utc}", "verification[0].zone: unknown variant `utc`, expected `workspace`"},
      {base + ", settling_days: -1}", "verification[0].settling_days: invalid value: integer `-1`, expected u32"},
      {base + ", settling_days: 1.5}",
       "verification[0].settling_days: invalid type: floating point `1.5`, expected u32"},
      {base + ", last_days: 4294967296}",
       "verification[0].last_days: invalid value: integer `4294967296`, expected u32"},
      {base + ", settling_days: null}", "verification[0].settling_days: invalid type: unit value, expected u32"},
      {base + ", day_unix_time: null}", "verification[0].day_unix_time: invalid type: unit value, expected a boolean"},
      {"{name: n, label: L, streams: [], metrics: {}, local: q, tolerance: '0.02'}",
       "verification[0].tolerance: invalid type: string \"0.02\", expected f64"},
      {"{name: n, label: L, streams: s, metrics: {}, local: q, tolerance: 0}",
       "verification[0].streams: invalid type: string \"s\", expected a sequence"},
      {"{name: n, label: L, streams: [], metrics: {m: {form: x}}, local: q, tolerance: 0}",
       "verification[0].metrics.m.form: unknown field `form`, expected one of `from`, `request`, `streams`, `count`, "
       "`scale`"},
      {"{name: n, label: L, streams: [], metrics: {m: [x]}, local: q, tolerance: 0}",
       "verification[0].metrics.m: invalid length 1, expected struct VerifyMetricSpec with 5 elements"},
      {"{name: n, label: L, streams: [], metrics: {m: {count: 1}}, local: q, tolerance: 0}",
       "verification[0].metrics.m.count: invalid type: integer `1`, expected a boolean"},
      {base + ", parts: {from: device}}", "verification[0].parts: missing field `values`"},
      {base + ", parts: [device]}",
       "verification[0].parts: invalid length 1, expected struct PartsSpec with 2 elements"},
      {base + ", parts: {from: d, values: [{provider: P, local: p, label: L}]}}",
       "verification[0].parts.values[0]: missing field `streams`"},
      {base + ", parts: {from: d, values: [[P, p, L]]}}",
       "verification[0].parts.values[0]: invalid length 3, expected struct PartSpec with 4 elements"},
      {"[n, L, [a], null, {}, null, null, false, 2, {}, q, 0.5, null, null, false]",
       "verification[0]: invalid length 15, expected struct VerificationSpec with 16 elements"},
  };
  // The whole message is compared, so a change of wording in the decoder shows up here as well as
  // a change of path.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.check), c.error) << c.check;
}
