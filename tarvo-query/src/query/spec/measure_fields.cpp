#include "query/spec/measure_fields.hpp"

#include <array>
#include <bitset>
#include <utility>

namespace tarvo_query::spec {
namespace {

template <typename Field, std::size_t N>
Field find(const std::array<std::pair<std::string_view, Field>, N>& table, std::string_view key) {
  for (const auto& [name, field] : table) {
    if (name == key) return field;
  }
  return Field::Skipped;
}

}  // namespace

namespace {

std::string_view as_text(std::span<const std::uint8_t> key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

EventMeasureField visit_measure_field(std::string_view key) {
  using F = EventMeasureField;
  static constexpr std::array<std::pair<std::string_view, F>, 19> kKeys{{
      {"id", F::Id},
      {"label", F::Label},
      {"displayName", F::DisplayName},
      {"color", F::Color},
      {"format", F::Format},
      {"entityId", F::EntityId},
      {"semanticId", F::SemanticId},
      {"eventName", F::EventName},
      {"aggregation", F::Aggregation},
      {"property", F::Property},
      {"valueField", F::ValueField},
      {"filters", F::Filters},
      {"firstTimeOnly", F::FirstTimeOnly},
      {"memberQualification", F::MemberQualification},
      {"sourceAppType", F::SourceAppType},
      {"sourceId", F::SourceId},
      {"sourceIds", F::SourceIds},
      {"attribution", F::Attribution},
      {"overTime", F::OverTime},
  }};
  return find(kKeys, key);
}

EventMeasureField visit_measure_field(std::span<const std::uint8_t> key) { return visit_measure_field(as_text(key)); }

NamespacedRefField visit_namespaced_ref_field(std::string_view key) {
  using F = NamespacedRefField;
  static constexpr std::array<std::pair<std::string_view, F>, 4> kKeys{{
      {"entityId", F::EntityId},
      {"property", F::Property},
      {"propertyKind", F::PropertyKind},
      {"namespace", F::Namespace},
  }};
  return find(kKeys, key);
}

NamespacedRefField visit_namespaced_ref_field(std::span<const std::uint8_t> key) {
  return visit_namespaced_ref_field(as_text(key));
}

MetricMeasureField visit_metric_measure_field(std::string_view key) {
  using F = MetricMeasureField;
  static constexpr std::array<std::pair<std::string_view, F>, 11> kKeys{{
      {"id", F::Id},
      {"label", F::Label},
      {"displayName", F::DisplayName},
      {"color", F::Color},
      {"format", F::Format},
      {"metricId", F::MetricId},
      {"metricCopy", F::MetricCopy},
      {"aggregation", F::Aggregation},
      {"calendarAverage", F::CalendarAverage},
      {"overTime", F::OverTime},
      {"outputCalculation", F::OutputCalculation},
  }};
  return find(kKeys, key);
}

EntityMeasureField visit_entity_measure_field(std::string_view key) {
  using F = EntityMeasureField;
  static constexpr std::array<std::pair<std::string_view, F>, 18> kKeys{{
      {"id", F::Id},
      {"label", F::Label},
      {"displayName", F::DisplayName},
      {"color", F::Color},
      {"format", F::Format},
      {"dataType", F::DataType},
      {"reportId", F::ReportId},
      {"pageGroup", F::PageGroup},
      {"entityId", F::EntityId},
      {"groupType", F::GroupType},
      {"aggregation", F::Aggregation},
      {"property", F::Property},
      {"startField", F::StartField},
      {"endField", F::EndField},
      {"dateField", F::DateField},
      {"filters", F::Filters},
      {"sourceId", F::SourceId},
      {"overTime", F::OverTime},
  }};
  return find(kKeys, key);
}

std::expected<void, decode::Error> check_entity_measure_keys(std::span<const std::string_view> keys) {
  std::bitset<static_cast<std::size_t>(EntityMeasureField::Skipped)> seen;
  for (std::string_view key : keys) {
    auto field = visit_entity_measure_field(key);
    if (field == EntityMeasureField::Skipped) continue;
    auto index = static_cast<std::size_t>(field);
    if (seen.test(index))
      return std::unexpected(decode::Error{.message = "duplicate field `" + std::string(key) + "`"});
    seen.set(index);
  }
  if (!seen.test(static_cast<std::size_t>(EntityMeasureField::DataType))) {
    return std::unexpected(decode::Error{.message = "missing field `dataType`"});
  }
  return {};
}

}  // namespace tarvo_query::spec
