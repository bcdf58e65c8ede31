#include "engine/control/computed.hpp"

#include <fmt/format.h>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<errs::Error>;

constexpr std::string_view kColumns = "id, name, view_name, config, status, error, created_at, updated_at";

ComputedProperty read_row(sqlite::Statement& st) {
  ComputedProperty p;
  p.id = st.column_text(0).value_or("");
  p.name = st.column_text(1).value_or("");
  p.view_name = st.column_text(2).value_or("");
  auto config = st.column_text(3);
  p.config = config ? nlohmann::ordered_json::parse(*config, nullptr, /*allow_exceptions=*/false) : nullptr;
  if (p.config.is_discarded()) p.config = nullptr;
  p.status = st.column_text(4).value_or("");
  p.error = st.column_text(5);
  p.created_at = st.column_text(6).value_or("");
  p.updated_at = st.column_text(7).value_or("");
  return p;
}

std::string member_text(const nlohmann::ordered_json& config, const char* key, const char* otherwise) {
  if (config.is_object()) {
    auto it = config.find(key);
    if (it != config.end() && it->is_string()) return it->get<std::string>();
  }
  return otherwise;
}

}  // namespace

nlohmann::ordered_json to_json(const ComputedProperty& property) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = property.id;
  out["name"] = property.name;
  out["viewName"] = property.view_name;
  out["config"] = property.config;
  out["status"] = property.status;
  out["error"] = property.error ? nlohmann::ordered_json(*property.error) : nullptr;
  out["createdAt"] = property.created_at;
  out["updatedAt"] = property.updated_at;
  return out;
}

std::string computed_kind(const nlohmann::ordered_json& config) { return member_text(config, "kind", "classifier"); }

std::string computed_level(const nlohmann::ordered_json& config) {
  return member_text(config, "propertySource", "events");
}

std::expected<std::optional<ComputedProperty>, errs::Error> computed_property(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<ComputedProperty>, errs::Error> {
    auto st = c.cached(fmt::format("SELECT {} FROM computed_properties WHERE id = ?1", kColumns));
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return Unexpected(std::move(b.error()));
    return first_row(**st, read_row);
  });
}

std::expected<std::vector<ComputedProperty>, errs::Error> computed_properties(ControlDb& db) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<ComputedProperty>, errs::Error> {
    auto st = c.cached(fmt::format("SELECT {} FROM computed_properties ORDER BY updated_at DESC, name", kColumns));
    if (!st) return Unexpected(std::move(st.error()));
    return collect_rows(**st, read_row);
  });
}

std::expected<void, errs::Error> save_computed_property(ControlDb& db, const ComputedProperty& property) {
  std::string now = timestamp(db.now());
  std::string config = property.config.dump();
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached(fmt::format(
        "INSERT INTO computed_properties ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (id) DO UPDATE SET "
        "name = ?2, config = ?4, status = ?5, error = ?6, updated_at = ?8",
        kColumns));
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, property.id, property.name, property.view_name, config, property.status, property.error,
                          property.created_at, now);
        !b) {
      return b;
    }
    auto done = (*st)->step();
    if (!done) return Unexpected(std::move(done.error()));
    return {};
  });
}

std::expected<bool, errs::Error> delete_computed_property(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached("DELETE FROM computed_properties WHERE id = ?1");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return Unexpected(std::move(b.error()));
    auto done = (*st)->step();
    if (!done) return Unexpected(std::move(done.error()));
    return c.changes() == 1;
  });
}

}  // namespace tarvo_engine::control
