// spec/measure_fields.hpp: which field of a metric or entity measure a JSON
// key names. Keys match exactly (case-sensitive); any other key is skipped.
#pragma once
#include <string_view>

namespace tarvo_query::spec {

enum class MetricMeasureField {
  Id, Label, DisplayName, Color, Format, MetricId, MetricCopy, Aggregation, CalendarAverage, OverTime,
  OutputCalculation,
  Skipped,  // a key the measure does not have
};

enum class EntityMeasureField {
  Id, Label, DisplayName, Color, Format, DataType, ReportId, PageGroup, EntityId, GroupType, Aggregation, Property,
  StartField, EndField, DateField, Filters, SourceId, OverTime,
  Skipped,  // a key the measure does not have
};

MetricMeasureField visit_metric_measure_field(std::string_view key);
EntityMeasureField visit_entity_measure_field(std::string_view key);

}  // namespace tarvo_query::spec
