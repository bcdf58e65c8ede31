/*
 * Tells whether a change summary is empty, writes it as JSON and describes how it is read back.
 * Writer and reader shape are separate lists of the same four names, so a renamed or added field
 * has to be changed in both.
 */
#include "contracts/resource.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"

namespace tarvo_contracts::resource {

bool ChangeSummary::is_empty() const {
  return rows_inserted == 0 && rows_updated == 0 && rows_deleted == 0 && !schema_changed;
}

nlohmann::ordered_json to_json_value(const ChangeSummary& changes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rows_inserted"] = changes.rows_inserted;
  out["rows_updated"] = changes.rows_updated;
  out["rows_deleted"] = changes.rows_deleted;
  out["schema_changed"] = changes.schema_changed;
  return out;
}

const decode::Struct<ChangeSummary>& decode_shape(decode::Tag<ChangeSummary>) {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const auto shape = decode::Struct<ChangeSummary>("ChangeSummary")
                                .defaulted("rows_inserted", &ChangeSummary::rows_inserted)
                                .defaulted("rows_updated", &ChangeSummary::rows_updated)
                                .defaulted("rows_deleted", &ChangeSummary::rows_deleted)
                                .defaulted("schema_changed", &ChangeSummary::schema_changed);
  return shape;
}

}  // namespace tarvo_contracts::resource
