#include "contracts/resource.hpp"

#include <nlohmann/json.hpp>

namespace tarvo_contracts::resource {

using json_reader::JsonError;
using json_reader::Node;
using Presence = json_reader::RecordReader::Presence;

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

std::expected<ChangeSummary, JsonError> read_change_summary(const Node& node) {
  ChangeSummary out;
  auto count = [](std::uint64_t& target) {
    return [&target](const Node& n) -> std::optional<JsonError> {
      auto v = json_reader::read_u64(n);
      if (!v) return v.error();
      target = *v;
      return std::nullopt;
    };
  };
  json_reader::RecordReader reader("ChangeSummary");
  reader.field("rows_inserted", Presence::Defaulted, count(out.rows_inserted))
      .field("rows_updated", Presence::Defaulted, count(out.rows_updated))
      .field("rows_deleted", Presence::Defaulted, count(out.rows_deleted))
      .field("schema_changed", Presence::Defaulted, [&out](const Node& n) -> std::optional<JsonError> {
        auto v = json_reader::read_bool(n);
        if (!v) return v.error();
        out.schema_changed = *v;
        return std::nullopt;
      });
  if (auto err = reader.finish(node)) return std::unexpected(*err);
  return out;
}

}  // namespace tarvo_contracts::resource
