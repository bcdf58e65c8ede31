#include "engine/control/definitions.hpp"

#include <fmt/format.h>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "text/percent.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<DefinitionError>;

DefinitionError storage(errs::Error e) { return DefinitionError{DefinitionErrorKind::Storage, std::move(e)}; }

// Reads every row of the table, or of one subject, into the map.
std::expected<void, errs::Error> read_into(sqlite::Connection& c, Definitions& out,
                                           std::optional<std::string_view> subject) {
  std::string sql = "SELECT subject_id, origin, display_name, description, data_type, status FROM data_definitions";
  if (subject) sql += " WHERE subject_id = ?1";
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (subject) {
    if (auto b = bind_all(**st, *subject); !b) return b;
  }
  // Gather the rows first so that a failing step leaves the map untouched.
  struct Row {
    std::string subject;
    std::string origin;
    std::optional<std::string> display_name, description, data_type, status;
  };
  auto rows = collect_rows(**st, [](sqlite::Statement& s) {
    return Row{s.column_text(0).value_or(""),
               s.column_text(1).value_or(""),
               s.column_text(2),
               s.column_text(3),
               s.column_text(4),
               s.column_text(5)};
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& row : *rows) {
    Definition& d = out[row.subject];
    if (row.origin == "manual") {
      d.display_name = std::move(row.display_name);
      d.description = std::move(row.description);
      d.status = std::move(row.status);
    } else {
      d.data_type = std::move(row.data_type);
    }
  }
  return {};
}

std::optional<std::string> trimmed_or_null(const std::string& text) {
  auto t = text::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// The characters JavaScript's encodeURIComponent keeps.
std::string encode_component(std::string_view name) { return text::percent_encode(name, "!*'()"); }

std::string event_subject(std::string_view event) { return "event:" + encode_component(event); }

std::string prop_subject(std::string_view event, std::string_view property) {
  return event_subject(event) + "/prop:" + encode_component(property);
}

std::string user_prop_subject(std::string_view property) { return "event:$user/prop:" + encode_component(property); }

std::expected<Definitions, DefinitionError> definitions(ControlDb& db) {
  Definitions out;
  auto r = db.with([&](sqlite::Connection& c) { return read_into(c, out, std::nullopt); });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return out;
}

std::expected<Definition, DefinitionError> change_definition(ControlDb& db, const DefinitionChange& change) {
  if (!change.subject_id.starts_with("event:")) {
    return Unexpected(DefinitionError{DefinitionErrorKind::NotAnEvent,
                                      errs::Error("Only events and their properties have definitions.")});
  }
  if (change.status && *change.status != "active" && *change.status != "hidden") {
    return Unexpected(DefinitionError{DefinitionErrorKind::BadStatus, errs::Error("A status is active or hidden.")});
  }
  std::string now = timestamp(db.now());
  auto written = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    Definitions stored;
    if (auto r = read_into(c, stored, change.subject_id); !r) return r;
    Definition d = stored[change.subject_id];
    if (change.display_name) d.display_name = trimmed_or_null(*change.display_name);
    if (change.description) d.description = trimmed_or_null(*change.description);
    if (change.status) d.status = change.status;
    auto st = c.cached(
        "INSERT INTO data_definitions (subject_id, origin, display_name, description, status, updated_at) "
        "VALUES (?1, 'manual', ?2, ?3, ?4, ?5) "
        "ON CONFLICT (subject_id, origin) DO UPDATE SET display_name = ?2, description = ?3, "
        "status = ?4, updated_at = ?5");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, change.subject_id, d.display_name, d.description, d.status, now); !b) return b;
    return (*st)->run();
  });
  if (!written) return Unexpected(storage(std::move(written.error())));
  // The answer carries the sampled type beside the manual values.
  Definitions after;
  auto r = db.with([&](sqlite::Connection& c) { return read_into(c, after, change.subject_id); });
  if (!r) return Unexpected(storage(std::move(r.error())));
  auto it = after.find(change.subject_id);
  return it == after.end() ? Definition{} : it->second;
}

std::expected<SampledTypes, DefinitionError> merge_sampled_types(
    ControlDb& db, const std::vector<std::pair<std::string, std::optional<std::string>>>& types) {
  SampledTypes merged_types;
  merged_types.reserve(types.size());
  auto r = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    Definitions stored;
    if (auto read = read_into(c, stored, std::nullopt); !read) return read;
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::string now = timestamp(db.now());
    for (const auto& [subject, given] : types) {
      std::optional<std::string> before;
      if (auto it = stored.find(subject); it != stored.end()) before = it->second.data_type;
      std::optional<std::string> merged;
      if (!given) {
        merged = before;
      } else if (!before || *before == *given) {
        merged = given;
      } else {
        merged = "mixed";
      }
      if (merged != before) {
        auto st = c.cached(
            "INSERT INTO data_definitions (subject_id, origin, data_type, updated_at) VALUES (?1, 'sampled', ?2, ?3) "
            "ON CONFLICT (subject_id, origin) DO UPDATE SET data_type = ?2, updated_at = ?3");
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto b = bind_all(**st, subject, merged, now); !b) return b;
        if (auto w = (*st)->run(); !w) return w;
        // A subject given twice in one call merges against what this call wrote.
        stored[subject].data_type = merged;
      }
      merged_types[subject] = merged;
    }
    return tx->commit();
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return merged_types;
}

}  // namespace tarvo_engine::control
