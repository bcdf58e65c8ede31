// engine/control/apps.hpp: apps, the user's view of each source and destination
// with the access AI agents have to it.
//
//   auto all = apps(db);                         // first gives every new connection its app
//   auto one = app(db, source_id);               // by the app's id or its connection's id
//   update_app(db, one->id, std::nullopt, "read_write");
//
// Apps are never created on their own: reading them first adds an app with
// read access for every source and destination that has none. An app stays
// when its connection is deleted (the link is cleared). A key that matches
// no app is not an error: it gives nothing.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "errs/failure.hpp"

namespace tarvo_engine::control {

class ControlDb;

enum class AgentAccess { Off, Read, ReadWrite };

// "off", "read" or "read_write".
std::string_view access_text(AgentAccess access);

enum class AppErrorKind {
  InvalidAccess,  // "Invalid agentAccess `{}`. Expected `off`, `read`, or `read_write`."
  Storage,        // SQLite's own error
};

// The kind to branch on and the sentence with its causes; message(e) is the
// sentence a person reads.
using AppError = errs::Failure<AppErrorKind>;

// Trimmed and ASCII-lowered, then "off"/"none"/"disabled", "read"/"read_only"
// or "read_write"/"readwrite"/"write"; anything else is refused.
std::expected<AgentAccess, AppError> parse_agent_access(std::string_view text);

struct AppRow {
  std::string id;  // "app-src-<source id>" or "app-dst-<destination id>" when made from a connection
  std::string connector;
  std::string name;
  std::string agent_access;  // the stored text, unchanged
  std::optional<std::string> source_id;
  std::optional<std::string> destination_id;
  tarvo_contracts::JsonValue config;  // always an object; unreadable text reads as {}
  std::string created_at;
  std::string updated_at;

  bool operator==(const AppRow&) const = default;
};

// Adds an app with read access for every source, then every destination,
// that no app links. An app id that is taken already is skipped.
std::expected<void, AppError> sync_apps_from_connections(ControlDb& db);
// Every app by name, ASCII case ignored.
std::expected<std::vector<AppRow>, AppError> apps(ControlDb& db);
// The app whose id, source id or destination id equals the trimmed key.
std::expected<std::optional<AppRow>, AppError> app(ControlDb& db, std::string_view key);
// A blank or absent name keeps the current one; an absent access keeps the
// stored text. Gives the row as stored afterwards.
std::expected<std::optional<AppRow>, AppError> update_app(ControlDb& db, std::string_view key,
                                                          std::optional<std::string_view> name,
                                                          std::optional<std::string_view> access);
// Ties the app to a connection; an app id that matches no app is no error.
std::expected<void, AppError> link_app_source(ControlDb& db, std::string_view app_id, std::string_view source_id);
std::expected<void, AppError> link_app_destination(ControlDb& db, std::string_view app_id,
                                                   std::string_view destination_id);

}  // namespace tarvo_engine::control
