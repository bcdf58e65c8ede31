// engine/control/metrics.hpp: saved metrics and their targets in the
// control database (tables saved_metrics and metric_targets).
//
//   auto m = metrics::create_saved_metric(db, {.name = "Signups"});   // a draft, format "number"
//   auto t = metrics::save_metric_target(db, m->id, {.cadence = "monthly", .target_type = "cumulative",
//                                                    .target_value = 400});
//   metrics::delete_saved_metric(db, m->id);                          // its targets go with it
//
// Each operation takes the control database's lock for its own statements;
// create and update release it between the write and the read-back, while
// `save_metric_target` holds it across its check, write and read-back.
// Unknown ids are not errors: reads give nothing, deletes give false. A JSON
// column that does not parse reads as empty (or as no definition) and never
// fails a read. Times are UTC with the offset +00:00.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/node.hpp"
#include "errs/failure.hpp"

namespace decode {
class JsonWriter;
template <class T>
class Struct;
template <class T>
struct Tag;
}  // namespace decode

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::control::metrics {

// Invalid: a check on the input refused it (the sentence says which);
// Storage: the database failed, with its own message.
enum class MetricStoreErrorKind : std::uint8_t { Invalid, Storage };
using MetricStoreError = errs::Failure<MetricStoreErrorKind>;

struct SavedMetric {
  std::string id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::string status;
  std::string format;
  std::optional<std::string> unit;
  bool higher_is_better = true;
  std::optional<std::string> icon_name;
  std::optional<std::string> icon_color;
  std::vector<std::string> designated_breakdowns;
  // The stored definition document as compact JSON text (keys in stored
  // order); none when the column is NULL or does not read as JSON.
  std::optional<std::string> definition;
  std::optional<std::string> verified_at;
  std::string created_at;
  std::string updated_at;
};

struct TargetScheduleEntry {
  std::string date;  // as received; read as YYYY-MM-DD after trimming
  double value = 0;
  friend bool operator==(const TargetScheduleEntry&, const TargetScheduleEntry&) = default;
};

struct MetricTarget {
  std::string id;
  std::string metric_id;
  std::string cadence;
  std::string target_type;
  std::string source_type;
  std::optional<double> target_value;
  std::optional<std::string> source_model_id;
  std::optional<std::string> source_date_column;
  std::optional<std::string> source_value_column;
  std::vector<TargetScheduleEntry> schedule;
  std::string created_at;
  std::string updated_at;
};

struct SavedMetricInput {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> status;
  std::optional<std::string> format;
  std::optional<std::string> unit;
  std::optional<bool> higher_is_better;
  std::optional<std::string> icon_name;
  std::optional<std::string> icon_color;
  std::vector<std::string> designated_breakdowns;
  std::optional<decode::Node> definition;  // null reads as none
  std::optional<std::string> verified_at;
};

// The outer optional is "key given"; an inner empty one is a null that clears.
struct SavedMetricPatch {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> display_name;
  std::optional<std::optional<std::string>> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> status;
  std::optional<std::string> format;
  std::optional<std::optional<std::string>> unit;
  std::optional<bool> higher_is_better;
  std::optional<std::optional<std::string>> icon_name;
  std::optional<std::optional<std::string>> icon_color;
  std::optional<std::vector<std::string>> designated_breakdowns;
  std::optional<std::optional<decode::Node>> definition;
  std::optional<std::optional<std::string>> verified_at;
};

struct MetricTargetInput {
  std::optional<std::string> id;
  std::string cadence;
  std::string target_type;
  std::string source_type = "fixed";
  std::optional<double> target_value;
  std::optional<std::string> source_model_id;
  std::optional<std::string> source_date_column;
  std::optional<std::string> source_value_column;
  std::vector<TargetScheduleEntry> schedule;
};

// The request bodies' key tables ("struct SavedMetricInput", ...): include
// decode/decoder.hpp and read with decode::from_json<SavedMetricInput>(body).
const decode::Struct<TargetScheduleEntry>& decode_shape(decode::Tag<TargetScheduleEntry>);
const decode::Struct<SavedMetricInput>& decode_shape(decode::Tag<SavedMetricInput>);
const decode::Struct<SavedMetricPatch>& decode_shape(decode::Tag<SavedMetricPatch>);
const decode::Struct<MetricTargetInput>& decode_shape(decode::Tag<MetricTargetInput>);

// Trimmed of Unicode white space; a blank text is none.
std::optional<std::string> clean_optional_text(const std::optional<std::string>& text);

std::expected<std::optional<SavedMetric>, MetricStoreError> saved_metric(ControlDb& db, std::string_view id);
// Most recently updated first, then by name in byte order.
std::expected<std::vector<SavedMetric>, MetricStoreError> saved_metrics(ControlDb& db);
std::expected<SavedMetric, MetricStoreError> create_saved_metric(ControlDb& db, const SavedMetricInput& input);
std::expected<std::optional<SavedMetric>, MetricStoreError> update_saved_metric(ControlDb& db, std::string_view id,
                                                                                const SavedMetricPatch& patch);
std::expected<bool, MetricStoreError> delete_saved_metric(ControlDb& db, std::string_view id);
// Oldest first.
std::expected<std::vector<MetricTarget>, MetricStoreError> metric_targets(ControlDb& db, std::string_view metric_id);
std::expected<MetricTarget, MetricStoreError> save_metric_target(ControlDb& db, std::string_view metric_id,
                                                                 const MetricTargetInput& input);
std::expected<bool, MetricStoreError> delete_metric_target(ControlDb& db, std::string_view metric_id,
                                                           std::string_view target_id);

// The reads of the alert rules that the metric answers carry. Each rule is
// its row as a JSON object (camel-case keys in column order), in creation
// order.
std::expected<std::vector<std::string>, MetricStoreError> alert_rules_for_metric(ControlDb& db,
                                                                                 std::string_view metric_id);
struct MetricAlertCounts {
  std::int64_t total = 0;
  std::int64_t active = 0;
  std::int64_t firing = 0;
  std::int64_t cant_check = 0;
  std::int64_t out_of_sync = 0;
  friend bool operator==(const MetricAlertCounts&, const MetricAlertCounts&) = default;
};
// By metric id; a metric without rules has no entry.
std::expected<std::map<std::string, MetricAlertCounts>, MetricStoreError> alert_counts_by_metric(ControlDb& db);

// The JSON forms: every key in order, absent values as null.
void write_json(decode::JsonWriter& w, const SavedMetric& m);
// The members of a saved metric without the enclosing braces, for records
// that carry them at their own top level.
void write_members(decode::JsonWriter& w, const SavedMetric& m);
void write_json(decode::JsonWriter& w, const MetricTarget& t);
// A document tree as compact JSON text, keys in written order.
std::string compact_json(const decode::Node& n);

}  // namespace tarvo_engine::control::metrics
