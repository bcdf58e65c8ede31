/*
 * Reads and changes the rows of the apps table. Both reads, of one app or of all, first run
 * sync_apps_from_connections, so a read can write, and a failed sync fails the read. update_app
 * finds its row through app, settles both new values, writes them and reads the row back, all
 * under a single hold. Database errors become AppError of kind Storage, with SQLite's own error
 * moved along.
 */
#include "engine/control/apps.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<AppError>;

// The order matters: app_from_row reads these columns by position, and both SELECT lists in
// sync_apps_from_connections supply their values in it. A column added here needs a place in all
// three.
constexpr std::string_view kColumns =
    "id, connector, name, agent_access, source_id, destination_id, config_json, created_at, updated_at";

AppError storage(errs::Error e) { return AppError{AppErrorKind::Storage, std::move(e)}; }

// A NULL in a required column reads as empty text, while the two links stay optional, so that no
// link can be told from one.
AppRow app_from_row(sqlite::Statement& st) {
  AppRow a;
  a.id = st.column_text(0).value_or("");
  a.connector = st.column_text(1).value_or("");
  a.name = st.column_text(2).value_or("");
  a.agent_access = st.column_text(3).value_or("");
  a.source_id = st.column_text(4);
  a.destination_id = st.column_text(5);
  a.config = json_object_or_empty(st.column_text(6).value_or(""));
  a.created_at = st.column_text(7).value_or("");
  a.updated_at = st.column_text(8).value_or("");
  return a;
}

// Works on the caller's connection and does not sync, so update_app can read its row back in the
// same db.with as the write.
std::expected<std::optional<AppRow>, errs::Error> find_by_id(sqlite::Connection& c, std::string_view id) {
  auto st = c.cached(fmt::format("SELECT {} FROM apps WHERE id = ?1", kColumns));
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
  return first_row(**st, app_from_row);
}

// The statement must take the app id as ?1, the new link as ?2 and the time as ?3. The number of
// rows changed is not looked at, which is why an unknown id succeeds.
std::expected<void, AppError> set_link(ControlDb& db, std::string_view sql, std::string_view app_id,
                                       std::string_view link) {
  std::string now = full_timestamp(db.now());
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, app_id, link, now); !b) return b;
    return (*st)->run();
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return {};
}

}  // namespace

std::string_view access_text(AgentAccess access) {
  switch (access) {
    case AgentAccess::Off:
      return "off";
    case AgentAccess::Read:
      return "read";
    case AgentAccess::ReadWrite:
      return "read_write";
  }
  // Reached only by a value outside the enumerators, which then counts as no access.
  return "off";
}

std::expected<AgentAccess, AppError> parse_agent_access(std::string_view text) {
  std::string t = text::ascii_lower(text::trim_unicode(text));
  if (t == "off" || t == "none" || t == "disabled") return AgentAccess::Off;
  if (t == "read" || t == "read_only") return AgentAccess::Read;
  if (t == "read_write" || t == "readwrite" || t == "write") return AgentAccess::ReadWrite;
  // The sentence quotes the trimmed and lowered text: " Admin " is reported as `admin`.
  return Unexpected(
      AppError{AppErrorKind::InvalidAccess,
               errs::Error(fmt::format("Invalid agentAccess `{}`. Expected `off`, `read`, or `read_write`.", t))});
}

std::expected<void, AppError> sync_apps_from_connections(ControlDb& db) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    // NOT EXISTS goes by the link, so a source tied to an app of another id gets no second one. OR
    // IGNORE covers the id: if app-src-s1 was relinked to source s2, s1 has no app, yet its id is
    // taken and the insert passes over it. Name and config are copied at this moment only; a later
    // change of the source does not reach the app from here.
    if (auto s = c.exec("INSERT OR IGNORE INTO apps (" + std::string(kColumns) +
                        ") SELECT 'app-src-' || s.id, s.connector, s.name, 'read', s.id, NULL, s.config, "
                        "s.created_at, s.updated_at FROM sources s "
                        "WHERE NOT EXISTS (SELECT 1 FROM apps a WHERE a.source_id = s.id)");
        !s) {
      return s;
    }
    // The same for destinations, with NULL now in the place of source_id. It runs only when the
    // first insert succeeded.
    return c.exec("INSERT OR IGNORE INTO apps (" + std::string(kColumns) +
                  ") SELECT 'app-dst-' || d.id, d.connector, d.name, 'read', NULL, d.id, d.config, "
                  "d.created_at, d.updated_at FROM destinations d "
                  "WHERE NOT EXISTS (SELECT 1 FROM apps a WHERE a.destination_id = d.id)");
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return {};
}

std::expected<std::vector<AppRow>, AppError> apps(ControlDb& db) {
  if (auto s = sync_apps_from_connections(db); !s) return Unexpected(std::move(s.error()));
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<AppRow>, errs::Error> {
    // NOCASE folds ASCII letters only. Names that compare equal have no further sort key, so their
    // order is not fixed.
    auto st = c.cached(fmt::format("SELECT {} FROM apps ORDER BY name COLLATE NOCASE ASC", kColumns));
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, app_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::optional<AppRow>, AppError> app(ControlDb& db, std::string_view key) {
  if (auto s = sync_apps_from_connections(db); !s) return Unexpected(std::move(s.error()));
  std::string_view k = text::trim_unicode(key);
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::optional<AppRow>, errs::Error> {
    auto st = c.cached(
        fmt::format("SELECT {} FROM apps WHERE id = ?1 OR source_id = ?1 OR destination_id = ?1 LIMIT 1", kColumns));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, k); !b) return std::unexpected(std::move(b.error()));
    return first_row(**st, app_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::optional<AppRow>, AppError> update_app(ControlDb& db, std::string_view key,
                                                          std::optional<std::string_view> name,
                                                          std::optional<std::string_view> access) {
  // The read and the write share one hold: a change of the other field made
  // meanwhile is kept, where the row read before it was written back over it.
  ControlDb::Hold hold(db);
  auto found = app(db, key);
  if (!found) return Unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  // A reference into `found`, which has to stay alive and unmoved until the last use of current.id
  // below.
  const AppRow& current = **found;
  std::string new_name = current.name;
  if (name) {
    if (auto trimmed = text::trim_unicode(*name); !trimmed.empty()) new_name = std::string(trimmed);
  }
  // The stored text is carried over unparsed, so a rename works even where parse_agent_access
  // would refuse what is stored.
  std::string new_access = current.agent_access;
  if (access) {
    auto parsed = parse_agent_access(*access);
    if (!parsed) return Unexpected(std::move(parsed.error()));
    // Aliases end here: "write" parses to ReadWrite and is stored as "read_write". A refused
    // access has returned before any write, so a name given with it is not saved either.
    new_access = std::string(access_text(*parsed));
  }
  std::string now = full_timestamp(db.now());
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::optional<AppRow>, errs::Error> {
    // Both fields are written each time, an unchanged one with the value just read. updated_at
    // moves even when neither was given.
    auto st = c.cached("UPDATE apps SET name = ?2, agent_access = ?3, updated_at = ?4 WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, current.id, new_name, new_access, now); !b)
      return std::unexpected(std::move(b.error()));
    if (auto run = (*st)->run(); !run) return std::unexpected(std::move(run.error()));
    // Asks by the app's own id, since the key may have been the id of a connection.
    return find_by_id(c, current.id);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

// Only source_id and the time change; a destination link stays, so one app can carry both.
std::expected<void, AppError> link_app_source(ControlDb& db, std::string_view app_id, std::string_view source_id) {
  return set_link(db, "UPDATE apps SET source_id = ?2, updated_at = ?3 WHERE id = ?1", app_id, source_id);
}

std::expected<void, AppError> link_app_destination(ControlDb& db, std::string_view app_id,
                                                   std::string_view destination_id) {
  return set_link(db, "UPDATE apps SET destination_id = ?2, updated_at = ?3 WHERE id = ?1", app_id, destination_id);
}

}  // namespace tarvo_engine::control
