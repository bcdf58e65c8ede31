// The Customers view over a customer list the test lays out: typed source
// properties (dates, timestamps across a clock change, numbers, mixed), the
// names that never become columns, the base plan, and the built-in
// Customers model kept in step; each read held against hand-written SQL.
#include <gtest/gtest.h>

#include "duck/duck.hpp"
#include "engine/computed/customer_list.hpp"
#include "engine/control/models.hpp"
#include "engine/customer_properties/view.hpp"
#include "engine/workspace/workspace.hpp"
#include "support/built_workspace.hpp"

namespace {

namespace customer_properties = tarvo_engine::customer_properties;
namespace control = tarvo_engine::control;

class CustomersView : public test::BuiltWorkspace {
 protected:
  void lay_out_customers() {
    auto writer = state_->workspace().warehouse();
    ASSERT_TRUE(writer->query(
        "CREATE SCHEMA IF NOT EXISTS identity; "
        "CREATE OR REPLACE TABLE identity.customer_list (vuid VARCHAR, primary_email VARCHAR, updated_at TIMESTAMP, "
        "properties JSON); "
        "INSERT INTO identity.customer_list VALUES "
        "('p1', 'a@x.com', TIMESTAMP '2024-03-10 01:30:00', "
        "'{\"plan\": \"pro\", \"Plan\": \"x\", \"joined\": \"2024-01-05\", \"seen\": \"2024-03-10 01:30:00\", "
        "\"n\": 1, \"mix\": 1, \"token\": \"t\", \"deep\": {\"a\": 1}}'), "
        "('p2', 'b@x.com', TIMESTAMP '2024-03-10 03:30:00', "
        "'{\"n\": 2.5, \"mix\": true, \"joined\": \"\", \"seen\": \"2024-11-03 01:30:00Z\"}'), "
        "('p3', NULL, NULL, '{}');"));
  }

  // The view's typed columns against the same casts written by hand.
  void check_typed_properties() {
    lay_out_customers();
    auto reader = state_->workspace().reader();
    ASSERT_TRUE(reader);
    auto view = customer_properties::customers_view_sql(state_->control(), *reader, std::nullopt, false);
    ASSERT_TRUE(view) << view.error().chain();
    EXPECT_TRUE(view->relations.empty());

    EXPECT_EQ(
        hand("SELECT column_name, column_type FROM (DESCRIBE " + view->sql + ")"),
        (std::vector<std::string>{"vuid|VARCHAR", "primary_email|VARCHAR", "updated_at|TIMESTAMP", "properties|JSON",
                                  "joined|DATE", "mix|VARCHAR", "n|DOUBLE", "plan|VARCHAR", "seen|TIMESTAMP"}))
        << "token never becomes a column, objects are no property, and plan is spelt as its key";
    EXPECT_EQ(hand("SELECT vuid, joined, mix, n, plan, seen FROM (" + view->sql + ") ORDER BY vuid"),
              hand("SELECT vuid, TRY_CAST(properties->>'joined' AS DATE), properties->>'mix', "
                   "TRY_CAST(properties->>'n' AS DOUBLE), properties->>'plan', "
                   "TRY_CAST(properties->>'seen' AS TIMESTAMP) FROM identity.customer_list ORDER BY vuid"));

    auto plan = customer_properties::customers_base_plan(state_->control(), *reader, std::nullopt, false);
    ASSERT_TRUE(plan) << plan.error().chain();
    EXPECT_TRUE(plan->columns.contains("plan"));
    EXPECT_TRUE(plan->columns.contains("vuid"));
    EXPECT_FALSE(plan->columns.contains("properties"));
    EXPECT_FALSE(plan->columns.contains("token"));
    EXPECT_EQ(hand("SELECT * FROM (" + plan->sql + ") ORDER BY vuid"),
              hand("SELECT * FROM (" + view->sql + ") ORDER BY vuid"))
        << "without formulas the base relation is the view";
  }
};

TEST_F(CustomersView, TypedPropertiesMatchTheHandWrittenCastsWithTheZoneUnset) {
  open();
  check_typed_properties();
}

TEST_F(CustomersView, TypedPropertiesMatchTheHandWrittenCastsAcrossNewYorksClockChanges) {
  open({{"time_zone", "America/New_York"}});
  check_typed_properties();
}

TEST_F(CustomersView, TheBuiltInModelFollowsIdentitysOutput) {
  open();
  lay_out_customers();
  ASSERT_TRUE(tarvo_engine::computed::keep_customer_list(*state_, true));
  auto model = control::tarvo_model(state_->control(), "customers");
  ASSERT_TRUE(model && *model);
  EXPECT_EQ((*model)->name, "Customers");
  EXPECT_EQ((*model)->slug, "customers");
  auto stored = control::model(state_->control(), (*model)->id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(
      (*stored)->inputs,
      (std::vector<control::ModelInput>{tarvo_engine::studio::TableRef::make("models", "customer_source_records")}));
  EXPECT_EQ(hand("SELECT vuid, plan FROM models.customers ORDER BY vuid"),
            hand("SELECT vuid, properties->>'plan' FROM identity.customer_list ORDER BY vuid"));

  // Unchanged: kept as it is.
  ASSERT_TRUE(tarvo_engine::computed::keep_customer_list(*state_, true));
  EXPECT_EQ(control::model(state_->control(), (*model)->id)->value().updated_at, (*stored)->updated_at);

  ASSERT_TRUE(tarvo_engine::computed::keep_customer_list(*state_, false));
  EXPECT_EQ(*control::tarvo_model(state_->control(), "customers"), std::nullopt);
  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->query("SELECT 1 FROM models.customers"));
}

}  // namespace
