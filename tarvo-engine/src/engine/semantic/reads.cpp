#include "engine/semantic/reads.hpp"

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/row_reads.hpp"

namespace tarvo_engine::semantic::reads {
namespace {

using control::bind_all;
using control::collect_rows;
using control::Columns;
using control::first_row;
using Json = nlohmann::ordered_json;

Json lenient_or_null(const std::string& text) {
  Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? Json(nullptr) : v;
}

}  // namespace

std::expected<std::vector<AttributionModel>, errs::Error> attribution_models(control::ControlDb& db) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<AttributionModel>, errs::Error> {
    auto st = c.cached(
        "SELECT id, name, is_default, current_version_id FROM attribution_models "
        "WHERE current_version_id IS NOT NULL ORDER BY updated_at DESC, name ASC");
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, [](sqlite::Statement& row) -> std::expected<AttributionModel, errs::Error> {
      AttributionModel m;
      std::int64_t is_default = 0;
      Columns cols(row);
      cols.text(0, m.id);
      cols.text(1, m.name);
      cols.integer(2, is_default);
      cols.optional_text(3, m.current_version_id);
      if (cols.failure()) return std::unexpected(*cols.failure());
      m.is_default = is_default != 0;
      return m;
    });
  });
}

std::expected<std::optional<AttributionSettings>, errs::Error> attribution_settings(control::ControlDb& db) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<AttributionSettings>, errs::Error> {
    auto st = c.cached("SELECT id, definition FROM attribution_settings_versions ORDER BY version_number DESC LIMIT 1");
    if (!st) return std::unexpected(std::move(st.error()));
    return first_row(**st, [](sqlite::Statement& row) -> std::expected<AttributionSettings, errs::Error> {
      AttributionSettings s;
      std::string definition;
      Columns cols(row);
      cols.text(0, s.id);
      cols.text(1, definition);
      if (cols.failure()) return std::unexpected(*cols.failure());
      s.definition = lenient_or_null(definition);
      return s;
    });
  });
}

std::expected<std::optional<AttributionModelVersion>, errs::Error> attribution_model_version(control::ControlDb& db,
                                                                                             std::string_view id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<AttributionModelVersion>, errs::Error> {
    auto st =
        c.cached("SELECT id, model_id, channel_grouping_id, definition FROM attribution_model_versions WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    return first_row(**st, [](sqlite::Statement& row) -> std::expected<AttributionModelVersion, errs::Error> {
      AttributionModelVersion v;
      std::string definition;
      Columns cols(row);
      cols.text(0, v.id);
      cols.text(1, v.model_id);
      cols.text(2, v.channel_grouping_id);
      cols.text(3, definition);
      if (cols.failure()) return std::unexpected(*cols.failure());
      v.definition = lenient_or_null(definition);
      return v;
    });
  });
}

}  // namespace tarvo_engine::semantic::reads
