// query/spec/measure_fields.hpp: which field of a metric or entity measure a JSON
// key names. Keys match exactly (case-sensitive); any other key is skipped.
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "decode/decode_error.hpp"

namespace tarvo_query::spec {

enum class MetricMeasureField {
  Id,
  Label,
  DisplayName,
  Color,
  Format,
  MetricId,
  MetricCopy,
  Aggregation,
  CalendarAverage,
  OverTime,
  OutputCalculation,
  Skipped,  // a key the measure does not have
};

enum class EntityMeasureField {
  Id,
  Label,
  DisplayName,
  Color,
  Format,
  DataType,
  ReportId,
  PageGroup,
  EntityId,
  GroupType,
  Aggregation,
  Property,
  StartField,
  EndField,
  DateField,
  Filters,
  SourceId,
  OverTime,
  Skipped,  // a key the measure does not have
};

// The fields of an event measure, in field order.
enum class EventMeasureField {
  Id,
  Label,
  DisplayName,
  Color,
  Format,
  EntityId,
  SemanticId,
  EventName,
  Aggregation,
  Property,
  ValueField,
  Filters,
  FirstTimeOnly,
  MemberQualification,
  SourceAppType,
  SourceId,
  SourceIds,
  Attribution,
  OverTime,
  Skipped,  // a key the measure does not have
};

// The fields of a property reference, in field order.
enum class NamespacedRefField {
  EntityId,
  Property,
  PropertyKind,
  Namespace,
  Skipped,  // a key the reference does not have
};

MetricMeasureField visit_metric_measure_field(std::string_view key);
// A key given as text or as bytes names the same field.
EventMeasureField visit_measure_field(std::string_view key);
EventMeasureField visit_measure_field(std::span<const std::uint8_t> key);
NamespacedRefField visit_namespaced_ref_field(std::string_view key);
NamespacedRefField visit_namespaced_ref_field(std::span<const std::uint8_t> key);
EntityMeasureField visit_entity_measure_field(std::string_view key);

// The keys of one entity measure object as written (a JSON object may
// repeat a key). A field named twice gives the data error "duplicate field
// `{}`" at its second mention; without `dataType` the measure gives "missing
// field `dataType`". Skipped keys may repeat.
std::expected<void, decode::Error> check_entity_measure_keys(std::span<const std::string_view> keys);

}  // namespace tarvo_query::spec
