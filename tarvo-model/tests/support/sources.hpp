// support/sources.hpp: the event sources of the end-to-end tests, a shop's
// orders read through a mapping and a Mixpanel export.
#pragma once
#include <string>

#include "model/events/keep.hpp"

namespace model_test {

// The mapped source of main.shop_orders, whose columns carry the canonical names.
inline tarvo_model::events::EventSource shop_orders() {
  return {.kind = "source",
          .source_id = "shop",
          .source_name = "Shop",
          .model_id = "shop_orders_model",
          .label = "shop_orders",
          .view = "main.shop_orders",
          .fields = {{"event_name", "event_name"},
                     {"timestamp", "timestamp"},
                     {"user_id", "user_id"},
                     {"properties", "properties"}},
          .part = "SELECT * FROM main.shop_orders"};
}

// The table main.shop_orders of `values`, rows of (insert_id, event_name,
// timestamp, user_id, properties, ingested_at).
inline std::string shop_orders_table(const std::string& values) {
  return "CREATE TABLE shop_orders AS SELECT * FROM (VALUES " + values +
         ") AS t(insert_id, event_name, \"timestamp\", user_id, properties, ingested_at);";
}

// The Mixpanel export of main.mp_raw, its time in `time_column`.
inline tarvo_model::events::EventSource mixpanel_export(const std::string& time_column) {
  return {.kind = "source",
          .source_id = "mp",
          .source_name = "Mixpanel",
          .label = "export",
          .view = "main.mp_raw",
          .fields = {{"event_name", "event"}, {"timestamp", time_column}, {"user_id", "distinct_id"}},
          .mixpanel = true};
}

}  // namespace model_test
