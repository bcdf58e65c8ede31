/*
 * Maps a manifest's `verification` section onto its structs, from the section down to its metrics
 * and parts. Each function returns a reference to a table built on first use and kept until the
 * program ends, so callers may hold on to it. The tables meet only through member types: `metrics`
 * leads to the VerifyMetricSpec table, and `parts` leads through PartsSpec to the PartSpec one. No
 * rule that spans two keys is applied here.
 */
#include "ingest/manifest/sections/verification.hpp"

#include "decode/decoder.hpp"

namespace tarvo_ingest::manifest {

const decode::Enum<VerifyZone>& decode_shape(decode::Tag<VerifyZone>) {
  // `workspace` is the one text listed. A section without `zone` keeps an empty optional, which is
  // different from naming the workspace.
  static const auto e = decode::Enum<VerifyZone>("VerifyZone", {{"workspace", VerifyZone::Workspace}});
  return e;
}

const decode::Struct<VerifyMetricSpec>& decode_shape(decode::Tag<VerifyMetricSpec>) {
  // No key is required, so `{from: spend, scale: 0.000001}`, a metric with its own `request` and
  // one with `count: true` all fit this one table.
  static const auto s = decode::Struct<VerifyMetricSpec>("VerifyMetricSpec", decode::Unknown::Refuse)
                            .optional("from", &VerifyMetricSpec::from)
                            .optional("request", &VerifyMetricSpec::request)
                            .defaulted("streams", &VerifyMetricSpec::streams)
                            .defaulted("count", &VerifyMetricSpec::count)
                            .defaulted("scale", &VerifyMetricSpec::scale);
  return s;
}

const decode::Struct<PartSpec>& decode_shape(decode::Tag<PartSpec>) {
  static const auto s = decode::Struct<PartSpec>("PartSpec", decode::Unknown::Refuse)
                            .required("provider", &PartSpec::provider)
                            .required("local", &PartSpec::local)
                            .required("label", &PartSpec::label)
                            .required("streams", &PartSpec::streams);
  return s;
}

const decode::Struct<PartsSpec>& decode_shape(decode::Tag<PartsSpec>) {
  static const auto s = decode::Struct<PartsSpec>("PartsSpec", decode::Unknown::Refuse)
                            .required("from", &PartsSpec::from)
                            .required("values", &PartsSpec::values);
  return s;
}

const decode::Struct<VerificationSpec>& decode_shape(decode::Tag<VerificationSpec>) {
  // `tolerance` is required although the struct starts it at 0, so a manifest has to state it and
  // that 0 never stands in for a forgotten key. `last_days` is optional, which keeps a section
  // without it distinct from one that writes any number.
  static const auto s = decode::Struct<VerificationSpec>("VerificationSpec", decode::Unknown::Refuse)
                            .required("name", &VerificationSpec::name)
                            .required("label", &VerificationSpec::label)
                            .required("streams", &VerificationSpec::streams)
                            .optional("request", &VerificationSpec::request)
                            .defaulted("records", &VerificationSpec::records)
                            .optional("paginator", &VerificationSpec::paginator)
                            .optional("day", &VerificationSpec::day)
                            .defaulted("day_unix_time", &VerificationSpec::day_unix_time)
                            .defaulted("settling_days", &VerificationSpec::settling_days)
                            .required("metrics", &VerificationSpec::metrics)
                            .required("local", &VerificationSpec::local)
                            .required("tolerance", &VerificationSpec::tolerance)
                            .optional("zone", &VerificationSpec::zone)
                            .optional("last_days", &VerificationSpec::last_days)
                            .defaulted("latest_settled_day", &VerificationSpec::latest_settled_day)
                            .optional("parts", &VerificationSpec::parts);
  return s;
}

}  // namespace tarvo_ingest::manifest
