// The event model's canonical events through the canonical-events library's
// own services: a shop's mapped orders and a Mixpanel export, kept and
// identified.
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "canonical/projections.hpp"
#include "duck/duck.hpp"
#include "model/events/keep.hpp"
#include "support/sources.hpp"
#include "support/warehouse.hpp"

namespace tarvo_model {
namespace {

TEST(CanonicalServices, KeepAShopsOrdersAndAMixpanelExport) {
  model_test::FileWarehouse file("model_canonical_services");
  duck::Connection& conn = file.conn();
  // A Mixpanel row whose distinct id is its device's, and the shop's orders.
  model_test::run(
      conn,
      "CREATE TABLE mp_raw AS SELECT * FROM (VALUES "
      "('m1', 'page_view', TIMESTAMP '2025-01-04 09:00:00', '$device:d7', '{\"referrer\": \"https://x.test/\"}', "
      "TIMESTAMP '2025-01-05', NULL, NULL)) AS t(insert_id, event, event_time, distinct_id, properties, "
      "extracted_at, device_id, user_id);");
  model_test::run(conn, model_test::shop_orders_table(
                            "('o1', 'purchase', TIMESTAMP '2025-01-05 10:00:00', chr(9) || 'U1' || chr(160), '{}', "
                            "TIMESTAMP '2025-01-06'), (NULL, 'purchase', TIMESTAMP '2025-02-05 10:00:00', 'u2', '{}', "
                            "TIMESTAMP '2025-02-06')"));

  std::mutex mutex;
  events::WithWarehouse with = [&](const std::function<void(duck::Connection&)>& body) {
    std::lock_guard lock(mutex);
    body(conn);
  };
  const tarvo_canonical::Projections services({{"shop", "Shop"}, {"mp", "Mixpanel"}});
  auto report = events::keep(with, {model_test::shop_orders(), model_test::mixpanel_export("event_time")},
                             events::KeepScope::all(), services);
  ASSERT_TRUE(report) << report.error().chain();
  ASSERT_TRUE(report->failed.empty()) << report->failed[0].message;
  // A tab and a no-break space around the shop's user key are no part of it;
  // a "$device:" key is the device's identifier.
  EXPECT_EQ(model_test::cell(conn,
                             "SELECT string_agg(concat_ws(' ', CASE WHEN event_key LIKE 'mp2:%' THEN 'mp2:' || "
                             "length(event_key) ELSE left(event_key, 14) END, event_name, id_system, identifier_value, "
                             "marketing.referrer_url), ' / ' ORDER BY event_time) FROM tarvo.canonical_events"),
            "mp2:68 page_view mixpanel_mp_device_id d7 https://x.test/ / "
            "shop_orders:o1 purchase shop_shop_user_id U1 / "
            "shop_orders:h: purchase shop_shop_user_id u2");
}

}  // namespace
}  // namespace tarvo_model
