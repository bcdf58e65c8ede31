#include "query/spec/measure_fields.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo_query::spec {
namespace {

TEST(MeasureFields, EventKeysMatchExactlyAsTextOrBytes) {
  struct Case {
    const char* key;
    EventMeasureField field;
  } cases[] = {{"id", EventMeasureField::Id},
               {"eventName", EventMeasureField::EventName},
               {"memberQualification", EventMeasureField::MemberQualification},
               {"sourceIds", EventMeasureField::SourceIds},
               {"overTime", EventMeasureField::OverTime},
               {"EventName", EventMeasureField::Skipped},
               {"event", EventMeasureField::Skipped},
               {"note", EventMeasureField::Skipped}};
  for (const auto& c : cases) {
    EXPECT_EQ(visit_measure_field(c.key), c.field) << c.key;
    std::string_view text(c.key);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(visit_measure_field(std::span<const std::uint8_t>(bytes)), c.field) << c.key;
  }
}

TEST(MeasureFields, PropertyReferenceKeys) {
  struct Case {
    const char* key;
    NamespacedRefField field;
  } cases[] = {{"entityId", NamespacedRefField::EntityId},         {"property", NamespacedRefField::Property},
               {"propertyKind", NamespacedRefField::PropertyKind}, {"namespace", NamespacedRefField::Namespace},
               {"Namespace", NamespacedRefField::Skipped},         {"prop", NamespacedRefField::Skipped}};
  for (const auto& c : cases) {
    EXPECT_EQ(visit_namespaced_ref_field(c.key), c.field) << c.key;
    std::string_view text(c.key);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(visit_namespaced_ref_field(std::span<const std::uint8_t>(bytes)), c.field) << c.key;
  }
}

TEST(MeasureFields, MetricKeysMatchExactly) {
  struct Case {
    const char* key;
    MetricMeasureField field;
  } cases[] = {{"id", MetricMeasureField::Id},
               {"metricId", MetricMeasureField::MetricId},
               {"outputCalculation", MetricMeasureField::OutputCalculation},
               {"metricid", MetricMeasureField::Skipped},
               {"note", MetricMeasureField::Skipped},
               {"dataType", MetricMeasureField::Skipped}};
  for (const auto& c : cases) EXPECT_EQ(visit_metric_measure_field(c.key), c.field) << c.key;
}

TEST(MeasureFields, EntityKeysMatchExactly) {
  struct Case {
    const char* key;
    EntityMeasureField field;
  } cases[] = {{"dataType", EntityMeasureField::DataType}, {"sourceId", EntityMeasureField::SourceId},
               {"overTime", EntityMeasureField::OverTime}, {"label", EntityMeasureField::Label},
               {"chart", EntityMeasureField::Skipped},     {"DataType", EntityMeasureField::Skipped}};
  for (const auto& c : cases) EXPECT_EQ(visit_entity_measure_field(c.key), c.field) << c.key;
}

TEST(MeasureFields, EntityKeysNeedDataTypeOnceEach) {
  struct Case {
    std::vector<std::string_view> keys;
    const char* error;  // nullptr: the keys are accepted
  } cases[] = {
      {{"dataType"}, nullptr},
      {{"id", "label", "dataType", "chart", "chart"}, nullptr},
      {{"id", "label"}, "missing field `dataType`"},
      {{}, "missing field `dataType`"},
      {{"datatype", "label"}, "missing field `dataType`"},
      {{"dataType", "label", "label"}, "duplicate field `label`"},
      {{"label", "label"}, "duplicate field `label`"},
      {{"dataType", "dataType"}, "duplicate field `dataType`"},
  };
  for (const auto& c : cases) {
    auto r = check_entity_measure_keys(c.keys);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace tarvo_query::spec
