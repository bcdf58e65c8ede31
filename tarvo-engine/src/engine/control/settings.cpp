#include "engine/control/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<errs::Error>;

// Runs a statement that returns no rows, with text parameters bound in order.
template <typename... Params>
std::expected<void, errs::Error> run(sqlite::Connection& c, std::string_view sql, const Params&... params) {
  auto st = c.cached(sql);
  if (!st) return Unexpected(std::move(st.error()));
  int index = 0;
  std::expected<void, errs::Error> bound;
  ((bound = bound ? (*st)->bind(++index, params) : bound), ...);
  if (!bound) return bound;
  return (*st)->run();
}

}  // namespace

std::expected<std::optional<std::string>, errs::Error> setting(ControlDb& db, std::string_view key) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<std::string>, errs::Error> {
    auto st = c.cached("SELECT value FROM settings WHERE key = ?1");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = (*st)->bind(1, key); !b) return Unexpected(std::move(b.error()));
    auto row = (*st)->step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return (*st)->column_text(0);
  });
}

std::expected<void, errs::Error> set_setting(ControlDb& db, std::string_view key, std::string_view value) {
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
               key, value, std::string_view(now));
  });
}

std::expected<void, errs::Error> clear_setting(ControlDb& db, std::string_view key) {
  return db.with([&](sqlite::Connection& c) { return run(c, "DELETE FROM settings WHERE key = ?1", key); });
}

std::expected<std::optional<nlohmann::ordered_json>, errs::Error> provider_usage(ControlDb& db, std::string_view id) {
  auto text = db.with([&](sqlite::Connection& c) -> std::expected<std::optional<std::string>, errs::Error> {
    auto st = c.cached("SELECT state FROM provider_usage WHERE id = ?1");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = (*st)->bind(1, id); !b) return Unexpected(std::move(b.error()));
    auto row = (*st)->step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return (*st)->column_text(0);
  });
  if (!text) return Unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto value = nlohmann::ordered_json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::expected<void, errs::Error> set_provider_usage(ControlDb& db, std::string_view id,
                                                    const nlohmann::ordered_json& state) {
  std::string text;
  try {
    text = state.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    // A text that is not valid UTF-8 cannot be written as JSON.
    return Unexpected(errs::Error(fmt::format("writing the usage state of {} as JSON: {}", id, e.what())));
  }
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO provider_usage (id, state, updated_at) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (id) DO UPDATE SET state = excluded.state, updated_at = excluded.updated_at",
               id, std::string_view(text), std::string_view(now));
  });
}

std::expected<WorkspaceIdentity, errs::Error> workspace_identity(ControlDb& db) {
  return db.with([&](sqlite::Connection& c) -> std::expected<WorkspaceIdentity, errs::Error> {
    {
      auto st = c.cached("SELECT id, created_at FROM workspace LIMIT 1");
      if (!st) return Unexpected(std::move(st.error()));
      auto row = (*st)->step();
      if (!row) return Unexpected(std::move(row.error()));
      if (*row) {
        std::string id = (*st)->column_text(0).value_or("");
        auto parsed = tarvo_contracts::timestamp::parse_rfc3339((*st)->column_text(1).value_or(""));
        if (!parsed)
          return Unexpected(
              errs::Error("reading the workspace creation time")
                  .caused_by(errs::Error(std::string(tarvo_contracts::timestamp::message(parsed.error())))));
        return WorkspaceIdentity{std::move(id), std::chrono::floor<std::chrono::seconds>(parsed->utc)};
      }
    }
    auto created = std::chrono::floor<std::chrono::seconds>(db.now());
    WorkspaceIdentity identity{tarvo_contracts::ids::new_uuid(), created};
    std::string at = timestamp(created);
    if (auto r = run(c, "INSERT INTO workspace (id, created_at) VALUES (?1, ?2)", std::string_view(identity.id),
                     std::string_view(at));
        !r) {
      return Unexpected(std::move(r.error()));
    }
    return identity;
  });
}

}  // namespace tarvo_engine::control
