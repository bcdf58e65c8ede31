// engine/control/settings.hpp: the workspace's key-value settings, the providers'
// persisted usage state and the workspace's own identity.
//
//   auto zone = setting(db, "time_zone");        // nothing when the key has no row
//   set_setting(db, "keep_awake", "always");
//   auto me = workspace_identity(db);            // made on the first call, then always the same
//
// Each operation holds the control database's lock for its own statements
// only; SQLite errors pass upward unchanged. A missing key is not an error:
// each reader decides what it means.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

std::expected<std::optional<std::string>, errs::Error> setting(ControlDb& db, std::string_view key);
// Inserts the key or replaces its value; `updated_at` is now either way.
std::expected<void, errs::Error> set_setting(ControlDb& db, std::string_view key, std::string_view value);
// Clearing a key without a row succeeds and changes nothing.
std::expected<void, errs::Error> clear_setting(ControlDb& db, std::string_view key);

// The provider's stored state, or nothing when there is no row or its text
// is not valid JSON (the caller then starts from an empty record).
std::expected<std::optional<nlohmann::ordered_json>, errs::Error> provider_usage(ControlDb& db, std::string_view id);
// Stores the value's compact JSON text, inserting or replacing the row.
std::expected<void, errs::Error> set_provider_usage(ControlDb& db, std::string_view id,
                                                    const nlohmann::ordered_json& state);

struct WorkspaceIdentity {
  std::string id;  // UUID v4, lower case with hyphens
  std::chrono::sys_seconds created_at;

  bool operator==(const WorkspaceIdentity&) const = default;
};

// The workspace's id and creation time, made under one hold of the lock on
// the first call so that two callers never make two identities.
std::expected<WorkspaceIdentity, errs::Error> workspace_identity(ControlDb& db);

}  // namespace tarvo_engine::control
