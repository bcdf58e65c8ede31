#include "spec/measure_fields.hpp"

#include <gtest/gtest.h>

namespace tarvo_query::spec {
namespace {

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
  } cases[] = {{"dataType", EntityMeasureField::DataType},
               {"sourceId", EntityMeasureField::SourceId},
               {"overTime", EntityMeasureField::OverTime},
               {"label", EntityMeasureField::Label},
               {"chart", EntityMeasureField::Skipped},
               {"DataType", EntityMeasureField::Skipped}};
  for (const auto& c : cases) EXPECT_EQ(visit_entity_measure_field(c.key), c.field) << c.key;
}

}  // namespace
}  // namespace tarvo_query::spec
