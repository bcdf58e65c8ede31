/*
 * Decodes the `sync` and `incremental` sections of a stream and checks defaults, nulls, nested
 * windows and seeds, list forms and refusal lines. The sections sit in a cut-down stream named
 * `contacts`; one helper returns the decoded stream, the other the problem line for a fragment of
 * the same kind. Reading judges shape and type but not whether a value makes sense: a step of 0
 * days decodes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/sections/incremental.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;
namespace sec = tarvo_ingest::manifest::sections;

// The sections under a stream of a manifest, so paths read as in its problems.
struct Stream {
  std::optional<sec::SyncSpec> sync;
  std::optional<sec::IncrementalSpec> incremental;
};
using Doc = manifest_test::Streams<Stream>;

// Both rows are optional, so a fragment can hold one section without the other.
const decode::Struct<Stream>& decode_shape(decode::Tag<Stream>) {
  static const auto s = decode::Struct<Stream>("StreamSpec", decode::Unknown::Refuse)
                            .optional("sync", &Stream::sync)
                            .optional("incremental", &Stream::incremental);
  return s;
}

Stream read(std::string_view stream_yaml) { return manifest_test::stream_of<Stream>(stream_yaml, "contacts"); }
// For fragments expected not to decode; the paths in the result start with `streams.contacts`,
// after the name passed here.
std::string refusal(std::string_view stream_yaml) {
  return manifest_test::stream_problem<Stream>(stream_yaml, "contacts");
}

using Modes = std::vector<SyncMode>;

}  // namespace

TEST(IncrementalSections, TablesFollowTheDeclaredKeys) {
  // The decoder's tables and the declared key lists are kept apart, so a key changed on one side
  // alone shows up as a failure here. For the two enumerations the variant names are compared.
  EXPECT_EQ(decode_shape(decode::Tag<sec::SyncSpec>{}).keys(), section_keys(Section::SyncSpec));
  EXPECT_EQ(decode_shape(decode::Tag<sec::IncrementalSpec>{}).keys(), section_keys(Section::IncrementalSpec));
  EXPECT_EQ(decode_shape(decode::Tag<sec::SeedSpec>{}).keys(), section_keys(Section::SeedSpec));
  EXPECT_EQ(decode_shape(decode::Tag<sec::WindowSpec>{}).keys(), section_keys(Section::WindowSpec));
  EXPECT_EQ(decode_shape(decode::Tag<sec::SplitSpec>{}).keys(), section_keys(Section::SplitSpec));
  EXPECT_EQ(decode_shape(decode::Tag<sec::SliceSpec>{}).keys(), section_keys(Section::SliceSpec));
  EXPECT_EQ(decode_shape(decode::Tag<SyncMode>{}).variants(), enumeration_names(Enumeration::SyncMode));
  EXPECT_EQ(decode_shape(decode::Tag<CommitPolicy>{}).variants(), enumeration_names(Enumeration::CommitPolicy));
}

TEST(IncrementalSections, ReadsSyncModes) {
  // `read` returns a temporary Stream; taking the spec out by value lets it outlive this
  // statement.
  sec::SyncSpec both = *read("{sync: {modes: [full_refresh, incremental]}}").sync;
  EXPECT_EQ(both.modes, (Modes{SyncMode::FullRefresh, SyncMode::Incremental}));
  EXPECT_EQ(both.every_hours, std::nullopt);
  EXPECT_FALSE(both.keep_unlisted);

  // Empty lists and intervals out of range read: the check refuses them.
  EXPECT_TRUE(read("{sync: {modes: []}}").sync->modes.empty());
  EXPECT_EQ(read("{sync: {modes: [incremental], every_hours: 169}}").sync->every_hours, 169u);
  EXPECT_EQ(read("{sync: {modes: [incremental], every_hours: null, keep_unlisted: true}}").sync->every_hours,
            std::nullopt);

  // Position gives the meaning: modes, then hours. `keep_unlisted` at the end may be left off, but
  // `every_hours` may not, even though the map form can omit it: `[[incremental]]` is refused
  // below with length 1.
  sec::SyncSpec listed = *read("{sync: [[incremental], 24]}").sync;
  EXPECT_EQ(listed.modes, Modes{SyncMode::Incremental});
  EXPECT_EQ(listed.every_hours, 24u);
  EXPECT_FALSE(listed.keep_unlisted);
  // A single-key map with null names the same mode as the bare word.
  EXPECT_EQ(read("{sync: {modes: [{full_refresh: null}]}}").sync->modes, Modes{SyncMode::FullRefresh});
}

TEST(IncrementalSections, ReadsIncrementalDefaultsAndNulls) {
  // No key is required, and the empty map still gives a spec that is present. `start` is then an
  // empty string and not an absent value, while the cursor field, window and seed are unset.
  sec::IncrementalSpec empty = *read("{incremental: {}}").incremental;
  EXPECT_EQ(empty.start, "");
  EXPECT_EQ(empty.cursor_field, std::nullopt);
  EXPECT_EQ(empty.commit, CommitPolicy::WindowEnd);
  EXPECT_FALSE(empty.window);
  EXPECT_EQ(empty.lookback_days, 0u);
  EXPECT_EQ(empty.max_lookback_days, std::nullopt);
  EXPECT_FALSE(empty.seed);

  // Null equals absence for these four optional keys. `lookback_days` is not one of them: null
  // there is refused in the cases below.
  sec::IncrementalSpec nulls =
      *read(
           "{incremental: {commit: window_end, cursor_field: null, window: null, max_lookback_days: null, "
           "seed: null}}")
           .incremental;
  EXPECT_FALSE(nulls.cursor_field || nulls.window || nulls.max_lookback_days || nulls.seed);

  // Seven positions in key order: start, cursor field, commit, window, lookback, maximum lookback,
  // seed. The window is itself a list of five, so `UTC` at its index 3 is the zone. The nulls hold
  // optional places open; `[1, null, null, UTC]` without the last one is refused.
  sec::IncrementalSpec listed = *read(
                                     "{incremental: ['{{ config.start_date }}', updated, window_end, "
                                     "[1, null, null, UTC, null], 3, 37, null]}")
                                     .incremental;
  EXPECT_EQ(listed.start, "{{ config.start_date }}");
  EXPECT_EQ(listed.cursor_field, "updated");
  ASSERT_TRUE(listed.window);
  EXPECT_EQ(listed.window->step_days, 1u);
  EXPECT_EQ(listed.window->zone, "UTC");
  EXPECT_FALSE(listed.window->backfill_step_days || listed.window->split);
  EXPECT_EQ(listed.lookback_days, 3u);
  EXPECT_EQ(listed.max_lookback_days, 37u);
}

TEST(IncrementalSections, ReadsWindowsSplitsSlicesAndSeeds) {
  sec::IncrementalSpec inc =
      *read(
           "{incremental: {cursor_field: updated_at, window: {step_days: 0, backfill_step_days: 30, "
           "reread_step_days: 1, zone: '{{ vars.zone }}', split: {when: 'response.total > 10000', "
           "on_status: [400, 500], slices: {key: '{{ record.id }}', rows: 0}}}, "
           "seed: {request: {url: /v1/objects}, paginator: cursor}}}")
           .incremental;
  // Guards the dereferences below; && stops at the first empty link, so the split of an absent
  // window is not touched.
  ASSERT_TRUE(inc.window && inc.window->split && inc.window->split->slices && inc.seed);
  EXPECT_EQ(inc.window->step_days, 0u);  // the check refuses it
  EXPECT_EQ(inc.window->backfill_step_days, 30u);
  EXPECT_EQ(inc.window->reread_step_days, 1u);
  EXPECT_EQ(inc.window->zone, "{{ vars.zone }}");
  const auto& split = *inc.window->split;
  EXPECT_EQ(split.when, "response.total > 10000");
  EXPECT_EQ(split.on_status, (std::vector<std::uint16_t>{400, 500}));
  // The YAML above does not set it, so 60 is the default; the read with `min_minutes: 1` further
  // down shows a written value replacing it.
  EXPECT_EQ(split.min_minutes, 60u);
  EXPECT_EQ(split.slices->key, "{{ record.id }}");
  EXPECT_EQ(split.slices->rows, 0u);
  EXPECT_EQ(inc.seed->request.url, "/v1/objects");
  // The seed leaves `records` out and gets a default with an empty path; `request`, by contrast,
  // is reported as missing in the cases below.
  EXPECT_EQ(inc.seed->records.path, "");
  // A bare word is kept as a name. The fragment defines no paginator called `cursor`, so decoding
  // does not need the name to exist.
  ASSERT_TRUE(inc.seed->paginator && inc.seed->paginator->name());
  EXPECT_EQ(*inc.seed->paginator->name(), "cursor");

  // One key is enough for a split: `when` stays unset and the status list empty.
  auto split_only = read("{incremental: {window: {step_days: 1, split: {min_minutes: 1}}}}");
  EXPECT_EQ(split_only.incremental->window->split->min_minutes, 1u);
  EXPECT_TRUE(split_only.incremental->window->split->on_status.empty());
  EXPECT_FALSE(split_only.incremental->window->split->when);
}

TEST(IncrementalSections, RefusesWithTheKeyPath) {
  // A short list is refused at the first place without a fallback: `[1, null, null, UTC]` fills 0
  // to 3 and lacks `split` at 4, and a seed of two lacks its third element, at 2.
  struct Case {
    const char* stream;
    const char* error;
  } cases[] = {
      {"{sync: {}}", "streams.contacts.sync: missing field `modes`"},
      {"{sync: {modes: [Incremental]}}",
       "streams.contacts.sync.modes[0]: unknown variant `Incremental`, expected `incremental` or `full_refresh`"},
      {"{sync: {modes: [incremental], every_hours: -1}}",
       "streams.contacts.sync.every_hours: invalid value: integer `-1`, expected u32"},
      {"{sync: {modes: [incremental], keep_unlisted: null}}",
       "streams.contacts.sync.keep_unlisted: invalid type: unit value, expected a boolean"},
      {"{sync: [[incremental]]}", "streams.contacts.sync: invalid length 1, expected struct SyncSpec with 3 elements"},
      {"{incremental: {lookback_days: null}}",
       "streams.contacts.incremental.lookback_days: invalid type: unit value, expected u32"},
      {"{incremental: {commit: cursor}}",
       "streams.contacts.incremental.commit: unknown variant `cursor`, expected `window_end`"},
      {"{incremental: {lookback: 3}}",
       "streams.contacts.incremental.lookback: unknown field `lookback`, expected one of `start`, `cursor_field`, "
       "`commit`, `window`, `lookback_days`, `max_lookback_days`, `seed`"},
      {"{incremental: ['', null, window_end, null, 0, null]}",
       "streams.contacts.incremental: invalid length 6, expected struct IncrementalSpec with 7 elements"},
      {"{incremental: {window: {backfill_step_days: 30}}}",
       "streams.contacts.incremental.window: missing field `step_days`"},
      {"{incremental: {window: {step: 1}}}",
       "streams.contacts.incremental.window.step: unknown field `step`, expected one of `step_days`, "
       "`backfill_step_days`, `reread_step_days`, `zone`, `split`"},
      {"{incremental: {window: [1, null, null, UTC]}}",
       "streams.contacts.incremental.window: invalid length 4, expected struct WindowSpec with 5 elements"},
      {"{incremental: {window: {step_days: 1, split: {on_status: [70000]}}}}",
       "streams.contacts.incremental.window.split.on_status[0]: invalid value: integer `70000`, expected u16"},
      {"{incremental: {window: {step_days: 1, split: {min_minutes: -5}}}}",
       "streams.contacts.incremental.window.split.min_minutes: invalid value: integer `-5`, expected u32"},
      {"{incremental: {window: {step_days: 1, split: [w, [], 60]}}}",
       "streams.contacts.incremental.window.split: invalid length 3, expected struct SplitSpec with 4 elements"},
      {"{incremental: {window: {step_days: 1, split: {slices: {key: k}}}}}",
       "streams.contacts.incremental.window.split.slices: missing field `rows`"},
      {"{incremental: {window: {step_days: 1, split: {slices: [k]}}}}",
       "streams.contacts.incremental.window.split.slices: invalid length 1, expected struct SliceSpec with 2 "
       "elements"},
      {"{incremental: {seed: {records: {path: data}}}}", "streams.contacts.incremental.seed: missing field `request`"},
      {"{incremental: {seed: [{url: /a}, {path: data}]}}",
       "streams.contacts.incremental.seed: invalid length 2, expected struct SeedSpec with 3 elements"},
      {"{incremental: {seed: {request: {url: /a}, paginator: 3}}}",
       "streams.contacts.incremental.seed.paginator: data did not match any variant of untagged enum PaginatorRef"},
  };
  // An unknown key is reported ahead of a missing one: `{step: 1}` also lacks `step_days`, yet the
  // line names `step`. Variant names are case-sensitive, so `Incremental` is not `incremental`.
  // Bounds come from the integer type: 70000 is over the u16 limit of 65535, and -1 and -5 do not
  // fit a u32.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.stream), c.error) << c.stream;
}
