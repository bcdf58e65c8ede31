// canonical/settlement.cpp: the settlement batch.
#include "canonical/settlement.hpp"

#include <fmt/format.h>

#include "canonical/names.hpp"

namespace tarvo_canonical::events::settlement {

namespace {

std::string listed(const std::vector<std::string>& ids) {
  if (ids.empty()) return "NULL";
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + names::literal(id);
  return out;
}

constexpr const char* kId = "json_extract_string(properties, '$.settlement_id')";
constexpr const char* kRole = "json_extract_string(properties, '$.settlement_role')";

}  // namespace

std::string settle_sql(std::string_view events_table, std::string_view settled_table,
                       const std::vector<std::string>& settling_models,
                       const std::vector<std::string>& rewritten_models) {
  const auto s = listed(settling_models);
  const auto r = listed(rewritten_models);
  // A blank id names no order, so it links no payment to one.
  const auto processors = fmt::format(
      "SELECT DISTINCT model_id, event_name, {0} AS settlement_id FROM {1} WHERE model_id IN ({2}) AND {3} = "
      "'processor' AND {0} IS NOT NULL AND trim({0}) <> ''",
      kId, events_table, s, kRole);
  // A store row x matches a processor row p of another model.
  const auto matched = fmt::format(
      "EXISTS (SELECT 1 FROM ({}) AS p WHERE p.event_name = x.event_name AND p.settlement_id = "
      "json_extract_string(x.properties, '$.settlement_id') AND p.model_id <> x.model_id)",
      processors);
  const auto gone = settling_models.empty() ? std::string("true") : fmt::format("model_id NOT IN ({})", s);
  return fmt::format(
      "-- Store rows of producers that are gone or written again.\n"
      "DELETE FROM {X} WHERE {gone} OR model_id IN ({R});\n"
      "-- Store rows whose processor's row is gone come back.\n"
      "INSERT INTO {E} SELECT * FROM {X} AS x WHERE NOT EXISTS (SELECT 1 FROM {E} AS e WHERE e.event_key = "
      "x.event_key AND e.model_id = x.model_id) AND NOT {matched};\n"
      "DELETE FROM {X} AS x WHERE EXISTS (SELECT 1 FROM {E} AS e WHERE e.event_key = x.event_key AND e.model_id = "
      "x.model_id);\n"
      "-- Store rows a processor settled move aside.\n"
      "CREATE OR REPLACE TEMP TABLE settled_store AS SELECT * FROM {E} AS x WHERE x.model_id IN ({S}) AND "
      "json_extract_string(x.properties, '$.settlement_role') = 'store' AND {matched};\n"
      "DELETE FROM {X} AS x WHERE EXISTS (SELECT 1 FROM temp.settled_store AS t WHERE t.event_key = x.event_key AND "
      "t.model_id = x.model_id);\n"
      "INSERT INTO {X} SELECT * FROM temp.settled_store;\n"
      "DELETE FROM {E} AS e WHERE e.model_id IN ({S}) AND EXISTS (SELECT 1 FROM temp.settled_store AS t WHERE "
      "t.event_key = e.event_key AND t.model_id = e.model_id);\n"
      "DROP TABLE temp.settled_store;\n"
      "-- The processor's row gains the store order's details.\n"
      "UPDATE {E} AS e SET properties = json_merge_patch(json_merge_patch(e.properties, json_object('order_number', "
      "d.order_number, 'coupon_code', d.coupon_code)), CASE WHEN COALESCE(json_array_length(json_extract(e.properties, "
      "'$.products')), 0) = 0 AND COALESCE(json_array_length(d.products), 0) > 0 THEN json_object('products', "
      "d.products) ELSE '{{}}'::JSON END)\n"
      "FROM (SELECT model_id, event_name, {id} AS settlement_id, any_value(json_extract(properties, "
      "'$.order_number')) AS order_number, any_value(json_extract(properties, '$.coupon_code')) AS coupon_code, "
      "any_value(json_extract(properties, '$.products')) AS products FROM {X} GROUP BY ALL) AS d\n"
      "WHERE e.model_id IN ({S}) AND json_extract_string(e.properties, '$.settlement_role') = 'processor' AND "
      "d.event_name = e.event_name AND d.settlement_id = json_extract_string(e.properties, '$.settlement_id') AND "
      "d.model_id <> e.model_id;",
      fmt::arg("X", settled_table), fmt::arg("E", events_table), fmt::arg("S", s), fmt::arg("R", r),
      fmt::arg("gone", gone), fmt::arg("matched", matched), fmt::arg("id", kId));
}

}  // namespace tarvo_canonical::events::settlement
