// The row-matching conditions of the MERGE with which a push takes staged
// rows into a BigQuery table.
#include <gtest/gtest.h>

#include "engine/destinations/push_sql.hpp"

namespace tarvo_engine::destinations::push {
namespace {

TEST(DestinationMergeKeys, OneNullSafeConditionPerKeyInOrder) {
  EXPECT_TRUE(merge_conditions({}).empty());
  EXPECT_EQ(merge_on({}), "");
  EXPECT_EQ(merge_on({"id"}), "T.`id` IS NOT DISTINCT FROM S.`id`");
  EXPECT_EQ(merge_on({"b", "a"}), "T.`b` IS NOT DISTINCT FROM S.`b` AND T.`a` IS NOT DISTINCT FROM S.`a`");
  EXPECT_EQ(merge_conditions({"we`ird\\name"}),
            std::vector<std::string>{"T.`we\\`ird\\\\name` IS NOT DISTINCT FROM S.`we\\`ird\\\\name`"});
}

}  // namespace
}  // namespace tarvo_engine::destinations::push
