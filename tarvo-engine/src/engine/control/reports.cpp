#include "engine/control/reports.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<ReportError>;

constexpr std::string_view kColumns = "id, name, kind, description, config_json, created_at, updated_at";

ReportError storage(errs::Error e) { return ReportError{ReportErrorKind::Storage, std::move(e)}; }

ReportError changed() {
  return ReportError{ReportErrorKind::Changed,
                     errs::Error("This report changed since it was read. Read it again and try again.")};
}

ReportError name_empty() {
  return ReportError{ReportErrorKind::NameEmpty, errs::Error("Report name cannot be empty.")};
}

SavedReport saved_report_from_row(sqlite::Statement& st) {
  SavedReport r;
  r.id = st.column_text(0).value_or("");
  r.name = st.column_text(1).value_or("");
  r.kind = st.column_text(2).value_or("");
  r.description = st.column_text(3).value_or("");
  auto config = nlohmann::ordered_json::parse(st.column_text(4).value_or(""), nullptr, /*allow_exceptions=*/false);
  r.config = config.is_discarded() ? nlohmann::ordered_json::object() : std::move(config);
  r.created_at = st.column_text(5).value_or("");
  r.updated_at = st.column_text(6).value_or("");
  return r;
}

// A string that is not valid UTF-8 cannot be written as JSON.
std::expected<std::string, ReportError> config_text(const tarvo_contracts::JsonValue& config) {
  try {
    return config.get().dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return Unexpected(ReportError{ReportErrorKind::ConfigNotWritable,
                                  errs::Error("serializing saved report config").caused_by(errs::Error(e.what()))});
  }
}

std::expected<std::optional<SavedReport>, errs::Error> read_one(sqlite::Connection& c, std::string_view id) {
  auto st = c.cached(fmt::format("SELECT {} FROM saved_reports WHERE id = ?1", kColumns));
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
  return first_row(**st, saved_report_from_row);
}

// Builds a new report from already chosen values and inserts it.
std::expected<SavedReport, ReportError> insert_new(ControlDb& db, std::string_view name, std::string_view kind,
                                                   std::string_view description,
                                                   const tarvo_contracts::JsonValue& config) {
  std::string trimmed_name(text::trim_unicode(name));
  if (trimmed_name.empty()) return Unexpected(name_empty());
  std::string trimmed_kind(text::trim_unicode(kind));
  if (trimmed_kind.empty()) trimmed_kind = "marketing";
  auto text = config_text(config);
  if (!text) return Unexpected(std::move(text.error()));
  std::string now = full_timestamp(db.now());
  SavedReport report{tarvo_contracts::ids::new_uuid(),
                     std::move(trimmed_name),
                     std::move(trimmed_kind),
                     std::string(text::trim_unicode(description)),
                     config,
                     now,
                     now};
  auto written = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached(fmt::format("INSERT INTO saved_reports ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", kColumns));
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, report.id, report.name, report.kind, report.description, *text, now, now); !b) {
      return b;
    }
    return (*st)->run();
  });
  if (!written) return Unexpected(storage(std::move(written.error())));
  return report;
}

}  // namespace

std::expected<std::optional<SavedReport>, ReportError> saved_report(ControlDb& db, std::string_view id) {
  auto r = db.with([&](sqlite::Connection& c) { return read_one(c, id); });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::vector<SavedReport>, ReportError> saved_reports(ControlDb& db) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<SavedReport>, errs::Error> {
    auto st = c.cached(fmt::format("SELECT {} FROM saved_reports ORDER BY updated_at DESC, name ASC", kColumns));
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, saved_report_from_row);
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<SavedReport, ReportError> create_saved_report(ControlDb& db, const SavedReportInput& input) {
  return insert_new(db, input.name, input.kind, input.description,
                    input.config ? *input.config : tarvo_contracts::JsonValue(nlohmann::ordered_json::object()));
}

std::expected<std::optional<SavedReport>, ReportError> update_saved_report(ControlDb& db, std::string_view id,
                                                                           const SavedReportPatch& patch) {
  // The read, the checks and the write share one hold: a report deleted or
  // changed by someone else meanwhile can neither be resurrected in the
  // answer nor have its other fields overwritten with stale values.
  ControlDb::Hold hold(db);
  auto& c = hold.connection();
  auto stored = read_one(c, id);
  if (!stored) return Unexpected(storage(std::move(stored.error())));
  if (!*stored) return std::nullopt;
  SavedReport report = std::move(**stored);
  // A change built on an older read would put that read's configuration
  // back over the changes made since.
  if (patch.expected_updated_at && *patch.expected_updated_at != report.updated_at) return Unexpected(changed());
  if (patch.name) {
    std::string name(text::trim_unicode(*patch.name));
    if (name.empty()) return Unexpected(name_empty());
    report.name = std::move(name);
  }
  if (patch.description) report.description = std::string(text::trim_unicode(*patch.description));
  if (patch.config) report.config = *patch.config;
  auto text = config_text(report.config);
  if (!text) return Unexpected(std::move(text.error()));
  report.updated_at = full_timestamp(db.now());
  auto st = c.cached(
      "UPDATE saved_reports SET name = ?2, description = ?3, config_json = ?4, updated_at = ?5 "
      "WHERE id = ?1");
  if (!st) return Unexpected(storage(std::move(st.error())));
  if (auto b = bind_all(**st, id, report.name, report.description, *text, report.updated_at); !b) {
    return Unexpected(storage(std::move(b.error())));
  }
  if (auto r = (*st)->run(); !r) return Unexpected(storage(std::move(r.error())));
  if (c.changes() != 1) return std::nullopt;
  return report;
}

std::expected<bool, ReportError> delete_saved_report(ControlDb& db, std::string_view id) {
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    auto st = c.cached("DELETE FROM saved_reports WHERE id = ?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    if (auto run = (*st)->run(); !run) return std::unexpected(std::move(run.error()));
    return c.changes() > 0;
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return *r;
}

std::expected<std::optional<SavedReport>, ReportError> duplicate_saved_report(ControlDb& db, std::string_view id,
                                                                              std::optional<std::string_view> name) {
  auto stored = saved_report(db, id);
  if (!stored) return Unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  const SavedReport& original = **stored;
  std::string copy_name = name ? std::string(text::trim_unicode(*name)) : std::string();
  if (copy_name.empty()) copy_name = fmt::format("{} (Copy)", original.name);
  auto copy = insert_new(db, copy_name, original.kind, original.description, original.config);
  if (!copy) return Unexpected(std::move(copy.error()));
  return std::move(*copy);
}

nlohmann::ordered_json to_json(const SavedReport& report) {
  return nlohmann::ordered_json{{"id", report.id},
                                {"name", report.name},
                                {"kind", report.kind},
                                {"description", report.description},
                                {"config", report.config.get()},
                                {"createdAt", report.created_at},
                                {"updatedAt", report.updated_at}};
}

}  // namespace tarvo_engine::control
