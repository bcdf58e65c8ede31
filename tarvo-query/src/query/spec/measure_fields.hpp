// query/spec/measure_fields.hpp: which field of a metric or entity measure a JSON
// key names. Keys match exactly (case-sensitive); any other key is skipped.
#pragma once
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

MetricMeasureField visit_metric_measure_field(std::string_view key);
EntityMeasureField visit_entity_measure_field(std::string_view key);

// The keys of one entity measure object as written (a JSON object may
// repeat a key). A field named twice gives the data error "duplicate field
// `{}`" at its second mention; without `dataType` the measure gives "missing
// field `dataType`". Skipped keys may repeat.
std::expected<void, decode::Error> check_entity_measure_keys(std::span<const std::string_view> keys);

}  // namespace tarvo_query::spec
