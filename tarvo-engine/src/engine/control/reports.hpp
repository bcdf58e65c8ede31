// engine/control/reports.hpp: saved reports in the control database.
//
//   auto r = create_saved_report(db, {.name = "Q3 review", .config = cfg});
//   auto copy = duplicate_saved_report(db, r->id, std::nullopt);  // "Q3 review (Copy)"
//   update_saved_report(db, r->id, {.description = "for the board"});
//
// Ids are used exactly as given. An unknown id is not an error: a read, a
// change or a duplicate gives nothing, a delete gives false. Times are full
// RFC 3339 texts in UTC with "+00:00" and the fraction the clock needs. The
// configuration is kept as the caller gives it; nothing here looks inside.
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

struct SavedReport {
  std::string id;  // UUID v4
  std::string name;
  std::string kind;
  std::string description;
  tarvo_contracts::JsonValue config;  // any JSON value; an unreadable stored text reads as {}
  std::string created_at;
  std::string updated_at;

  bool operator==(const SavedReport&) const = default;
};

struct SavedReportInput {
  std::string name{};
  std::string kind = "marketing";  // blank after trimming also means "marketing"
  std::string description{};
  std::optional<tarvo_contracts::JsonValue> config{};  // none: an empty object
};

// The kind cannot be changed; an absent field keeps the stored value.
struct SavedReportPatch {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<tarvo_contracts::JsonValue> config{};
  // The `updated_at` of the report the change was made on, when the caller
  // built it from a read: a report changed since is left as it is (Changed).
  std::optional<std::string> expected_updated_at{};
};

enum class ReportErrorKind {
  NameEmpty,          // "Report name cannot be empty."
  ConfigNotWritable,  // "serializing saved report config", the JSON writer's error as its cause
  Changed,            // "This report changed since it was read. Read it again and try again."
  Storage,            // SQLite's own error
};

// The kind to branch on and the sentence with its causes; message(e) is the
// sentence a person reads.
using ReportError = errs::Failure<ReportErrorKind>;

std::expected<std::optional<SavedReport>, ReportError> saved_report(ControlDb& db, std::string_view id);
// Most recently updated first, then by name (byte order).
std::expected<std::vector<SavedReport>, ReportError> saved_reports(ControlDb& db);
std::expected<SavedReport, ReportError> create_saved_report(ControlDb& db, const SavedReportInput& input);
// Reads, checks and writes under one hold of the lock, so the answer is the
// stored report and never one that a concurrent delete removed.
std::expected<std::optional<SavedReport>, ReportError> update_saved_report(ControlDb& db, std::string_view id,
                                                                           const SavedReportPatch& patch);
std::expected<bool, ReportError> delete_saved_report(ControlDb& db, std::string_view id);
// A new, independent report with the stored kind, description and
// configuration; named `name` when it is not blank, else "<name> (Copy)".
std::expected<std::optional<SavedReport>, ReportError> duplicate_saved_report(ControlDb& db, std::string_view id,
                                                                              std::optional<std::string_view> name);

// {"id", "name", "kind", "description", "config", "createdAt", "updatedAt"}.
nlohmann::ordered_json to_json(const SavedReport& report);

}  // namespace tarvo_engine::control
