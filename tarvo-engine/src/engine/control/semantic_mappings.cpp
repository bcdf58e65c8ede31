#include "engine/control/semantic_mappings.hpp"

#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/row_reads.hpp"

namespace tarvo_engine::control {
namespace {

constexpr std::string_view kColumns =
    "id, input_type, source_id, model_id, table_schema, table_name, name, data_type, aggregate_kind, "
    "column_mapping, key_system, user_system, is_active, drift_error, drift_at, created_at, updated_at";

std::vector<std::pair<std::string, std::string>> column_mapping(const std::string& text) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::pair<std::string, std::string>> out;
  if (!doc.is_object()) return out;
  for (const auto& [field, column] : doc.items()) {
    if (!column.is_string()) return {};
    out.emplace_back(field, column.get<std::string>());
  }
  return out;
}

std::expected<SemanticMapping, errs::Error> mapping_from_row(sqlite::Statement& st) {
  SemanticMapping m;
  std::string mapping;
  std::int64_t active = 1;
  Columns c(st);
  c.text(0, m.id);
  c.text(1, m.input_type);
  c.optional_text(2, m.source_id);
  c.optional_text(3, m.model_id);
  c.text(4, m.table_schema);
  c.text(5, m.table_name);
  c.optional_text(6, m.name);
  c.text(7, m.data_type);
  c.optional_text(8, m.aggregate_kind);
  c.text(9, mapping);
  c.optional_text(10, m.key_system);
  c.optional_text(11, m.user_system);
  c.integer(12, active);
  c.optional_text(13, m.drift_error);
  c.optional_text(14, m.drift_at);
  c.text(15, m.created_at);
  c.text(16, m.updated_at);
  if (c.failure()) return std::unexpected(*c.failure());
  m.column_mapping = column_mapping(mapping);
  m.is_active = active != 0;
  return m;
}

}  // namespace

std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings_for_source(ControlDb& db,
                                                                                      std::string_view source_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM semantic_mappings WHERE input_type = 'source' AND source_id = ?1 "
      "ORDER BY created_at ASC, id ASC",
      kColumns);
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<SemanticMapping>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, source_id); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, mapping_from_row);
  });
}

std::expected<std::vector<SemanticMapping>, errs::Error> semantic_mappings(ControlDb& db) {
  static const std::string sql =
      fmt::format("SELECT {} FROM semantic_mappings ORDER BY created_at ASC, id ASC", kColumns);
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<SemanticMapping>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, mapping_from_row);
  });
}

std::expected<std::set<std::string, std::less<>>, errs::Error> sources_with_broken_mappings(ControlDb& db) {
  using Result = std::expected<std::set<std::string, std::less<>>, errs::Error>;
  return db.with([&](sqlite::Connection& c) -> Result {
    auto st = c.cached(
        "SELECT DISTINCT source_id FROM semantic_mappings WHERE input_type = 'source' AND source_id IS NOT NULL "
        "AND is_active != 0 AND drift_error IS NOT NULL");
    if (!st) return std::unexpected(std::move(st.error()));
    auto ids = collect_rows(**st, [](sqlite::Statement& row) -> std::expected<std::string, errs::Error> {
      std::string id;
      Columns c(row);
      c.text(0, id);
      if (c.failure()) return std::unexpected(*c.failure());
      return id;
    });
    if (!ids) return std::unexpected(std::move(ids.error()));
    return Result(std::in_place, std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
  });
}

}  // namespace tarvo_engine::control
