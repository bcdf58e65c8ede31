#include "ingest/manifest/sections/incremental.hpp"

#include "decode/decoder.hpp"

namespace tarvo_ingest::manifest {

const decode::Enum<SyncMode>& decode_shape(decode::Tag<SyncMode>) {
  static const decode::Enum<SyncMode> e(
      "SyncMode", {{"incremental", SyncMode::Incremental}, {"full_refresh", SyncMode::FullRefresh}});
  return e;
}

const decode::Enum<CommitPolicy>& decode_shape(decode::Tag<CommitPolicy>) {
  static const decode::Enum<CommitPolicy> e("CommitPolicy", {{"window_end", CommitPolicy::WindowEnd}});
  return e;
}

namespace sections {

const decode::Struct<SyncSpec>& decode_shape(decode::Tag<SyncSpec>) {
  static const auto s = decode::Struct<SyncSpec>("SyncSpec", decode::Unknown::Refuse)
                            .required("modes", &SyncSpec::modes)
                            .optional("every_hours", &SyncSpec::every_hours)
                            .defaulted("keep_unlisted", &SyncSpec::keep_unlisted);
  return s;
}

const decode::Struct<SliceSpec>& decode_shape(decode::Tag<SliceSpec>) {
  static const auto s = decode::Struct<SliceSpec>("SliceSpec", decode::Unknown::Refuse)
                            .required("key", &SliceSpec::key)
                            .required("rows", &SliceSpec::rows);
  return s;
}

// A list form needs every element up to the last key that is absent when
// left out, defaults included: only what follows it may be left off.
const decode::Struct<SplitSpec>& decode_shape(decode::Tag<SplitSpec>) {
  static const auto s = decode::Struct<SplitSpec>("SplitSpec", decode::Unknown::Refuse)
                            .optional("when", &SplitSpec::when)
                            .defaulted("on_status", &SplitSpec::on_status)
                            .defaulted("min_minutes", &SplitSpec::min_minutes)
                            .optional("slices", &SplitSpec::slices);
  return s;
}

const decode::Struct<WindowSpec>& decode_shape(decode::Tag<WindowSpec>) {
  static const auto s = decode::Struct<WindowSpec>("WindowSpec", decode::Unknown::Refuse)
                            .required("step_days", &WindowSpec::step_days)
                            .optional("backfill_step_days", &WindowSpec::backfill_step_days)
                            .optional("reread_step_days", &WindowSpec::reread_step_days)
                            .optional("zone", &WindowSpec::zone)
                            .optional("split", &WindowSpec::split);
  return s;
}

const decode::Struct<SeedSpec>& decode_shape(decode::Tag<SeedSpec>) {
  static const auto s = decode::Struct<SeedSpec>("SeedSpec", decode::Unknown::Refuse)
                            .required("request", &SeedSpec::request)
                            .defaulted("records", &SeedSpec::records)
                            .optional("paginator", &SeedSpec::paginator);
  return s;
}

const decode::Struct<IncrementalSpec>& decode_shape(decode::Tag<IncrementalSpec>) {
  static const auto s = decode::Struct<IncrementalSpec>("IncrementalSpec", decode::Unknown::Refuse)
                            .defaulted("start", &IncrementalSpec::start)
                            .optional("cursor_field", &IncrementalSpec::cursor_field)
                            .defaulted("commit", &IncrementalSpec::commit)
                            .optional("window", &IncrementalSpec::window)
                            .defaulted("lookback_days", &IncrementalSpec::lookback_days)
                            .optional("max_lookback_days", &IncrementalSpec::max_lookback_days)
                            .optional("seed", &IncrementalSpec::seed);
  return s;
}

}  // namespace sections
}  // namespace tarvo_ingest::manifest
