#include "engine/control/workspace_connectors.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "ingest/catalog/builtin_names.hpp"

namespace tarvo_engine::control {
namespace {

using Unexpected = std::unexpected<WorkspaceConnectorError>;
using Kind = WorkspaceConnectorErrorKind;

constexpr std::string_view kColumns =
    "id, version, status, yaml, schemas_json, fixtures_json, sha256, created_by, created_at, updated_at, "
    "published_at";

WorkspaceConnectorError fail(Kind kind, std::string text) {
  return WorkspaceConnectorError{kind, errs::Error(std::move(text))};
}
WorkspaceConnectorError storage(errs::Error e) { return WorkspaceConnectorError{Kind::Storage, std::move(e)}; }
WorkspaceConnectorError storage(errs::Error e, std::string context) {
  return WorkspaceConnectorError{Kind::Storage, std::move(e).context(std::move(context))};
}

std::expected<WorkspaceConnectorRow, errs::Error> workspace_connector_from_row(sqlite::Statement& st) {
  WorkspaceConnectorRow r;
  // The status first, so that a damaged row fails before anything is read.
  std::string status = st.column_text(2).value_or("");
  if (status == "draft") {
    r.status = WorkspaceConnectorStatus::Draft;
  } else if (status == "published") {
    r.status = WorkspaceConnectorStatus::Published;
  } else if (status == "retired") {
    r.status = WorkspaceConnectorStatus::Retired;
  } else {
    return std::unexpected(errs::Error(fmt::format("unknown workspace_connectors.status: {}", status)));
  }
  r.id = st.column_text(0).value_or("");
  r.version = st.column_int64(1).value_or(0);
  r.yaml = st.column_text(3).value_or("");
  r.schemas_json = st.column_text(4).value_or("");
  r.fixtures_json = st.column_text(5);
  r.sha256 = st.column_text(6).value_or("");
  r.created_by = st.column_text(7).value_or("");
  r.created_at = st.column_text(8).value_or("");
  r.updated_at = st.column_text(9).value_or("");
  r.published_at = st.column_text(10);
  return r;
}

template <typename... Params>
std::expected<std::optional<WorkspaceConnectorRow>, errs::Error> one_row(sqlite::Connection& c, std::string_view sql,
                                                                         const Params&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return std::unexpected(std::move(b.error()));
  return first_row(**st, workspace_connector_from_row);
}

template <typename... Params>
std::expected<std::vector<WorkspaceConnectorRow>, WorkspaceConnectorError> rows(ControlDb& db, std::string_view sql,
                                                                                const Params&... params) {
  auto r =
      db.with_uncounted([&](sqlite::Connection& c) -> std::expected<std::vector<WorkspaceConnectorRow>, errs::Error> {
        auto st = c.cached(sql);
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto b = bind_all(**st, params...); !b) return std::unexpected(std::move(b.error()));
        return collect_rows(**st, workspace_connector_from_row);
      });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::string problem_list(const std::vector<std::string>& problems) {
  return fmt::format("{}", fmt::join(problems, "\n- "));
}

template <typename... Params>
std::expected<void, errs::Error> run(sqlite::Connection& c, std::string_view sql, const Params&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

// Publishes the draft inside one transaction of the caller's hold; with
// checks, they run on the very draft being published.
std::expected<std::int64_t, WorkspaceConnectorError> publish_in(sqlite::Connection& c, std::string_view id,
                                                                const std::string& now,
                                                                const WorkspaceConnectorChecks* checks) {
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return Unexpected(storage(std::move(tx.error())));
  auto draft = one_row(c,
                       fmt::format("SELECT {} FROM workspace_connectors WHERE id = ?1 AND version = 0 "
                                   "AND status = 'draft'",
                                   kColumns),
                       id);
  if (!draft) return Unexpected(storage(std::move(draft.error())));
  if (!*draft) return Unexpected(fail(Kind::NoDraft, fmt::format("No draft exists for workspace connector '{}'.", id)));
  const WorkspaceConnectorRow& d = **draft;
  if (checks && checks->draft_sha256 && *checks->draft_sha256 != d.sha256) {
    return Unexpected(fail(Kind::DraftChanged,
                           fmt::format("The draft of workspace connector '{}' is not the one this publication was "
                                       "asked for, so nothing was published. Ask again to publish the draft as it is "
                                       "now.",
                                       id)));
  }
  if (checks) {
    auto schemas = parse_schema_set(d.schemas_json);
    if (!schemas) {
      return Unexpected(WorkspaceConnectorError{
          Kind::BadSchemas, std::move(schemas.error()).context("parsing workspace connector draft schemas_json")});
    }
    if (auto problems = checks->validate(d.yaml, *schemas); !problems.empty()) {
      return Unexpected(fail(Kind::FailedValidation, fmt::format("Workspace connector '{}' failed validation:\n- {}",
                                                                 id, problem_list(problems))));
    }
    // Every version still published, newest first: its sources' tables keep
    // each column it ever loaded with that type, so a column dropped and
    // brought back may not change one either. Retired versions are out of
    // it: a connector whose versions were all retired starts again, and a
    // source kept from before says at its sync which column no longer fits.
    auto previous = c.cached(
        fmt::format("SELECT {} FROM workspace_connectors WHERE id = ?1 AND version > 0 AND status = 'published' "
                    "ORDER BY version DESC",
                    kColumns));
    if (!previous) {
      return Unexpected(storage(std::move(previous.error()), "reading the published workspace connectors"));
    }
    if (auto b = bind_all(**previous, id); !b) return Unexpected(storage(std::move(b.error())));
    auto earlier = collect_rows(**previous, workspace_connector_from_row);
    if (!earlier) return Unexpected(storage(std::move(earlier.error()), "reading the published workspace connectors"));
    std::vector<std::string> problems;
    for (const auto& version : *earlier) {
      auto old = parse_schema_set(version.schemas_json);
      if (!old) {
        return Unexpected(WorkspaceConnectorError{
            Kind::BadSchemas, std::move(old.error()).context("parsing previous published schemas_json")});
      }
      for (auto& problem : checks->compatibility(version.yaml, *old, d.yaml, *schemas))
        if (std::find(problems.begin(), problems.end(), problem) == problems.end()) problems.push_back(problem);
    }
    if (!problems.empty()) {
      return Unexpected(
          fail(Kind::BreakingChanges,
               fmt::format("Workspace connector '{}' has breaking schema changes:\n- {}", id, problem_list(problems))));
    }
  }
  std::int64_t next = 0;
  {
    auto st = c.cached("SELECT COALESCE(MAX(version), 0) + 1 FROM workspace_connectors WHERE id = ?1 AND version > 0");
    if (!st) return Unexpected(storage(std::move(st.error())));
    if (auto b = bind_all(**st, id); !b) return Unexpected(storage(std::move(b.error())));
    auto v = first_row(**st, [](sqlite::Statement& s) { return s.column_int64(0).value_or(1); });
    if (!v) return Unexpected(storage(std::move(v.error())));
    next = v->value_or(1);
  }
  if (auto w = run(c,
                   "INSERT INTO workspace_connectors (id, version, status, yaml, schemas_json, fixtures_json, sha256, "
                   "created_by, created_at, updated_at, published_at) "
                   "VALUES (?1, ?2, 'published', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
                   id, next, d.yaml, d.schemas_json, d.fixtures_json, d.sha256, d.created_by, d.created_at, now);
      !w) {
    return Unexpected(storage(std::move(w.error())));
  }
  if (auto w = run(c, "DELETE FROM workspace_connectors WHERE id = ?1 AND version = 0", id); !w) {
    return Unexpected(storage(std::move(w.error())));
  }
  if (auto w = tx->commit(); !w) return Unexpected(storage(std::move(w.error())));
  return next;
}

std::expected<WorkspaceConnectorRow, WorkspaceConnectorError> publish(ControlDb& db, std::string_view id,
                                                                      const WorkspaceConnectorChecks* checks) {
  std::string now = full_timestamp(db.now());
  auto version = db.with_uncounted([&](sqlite::Connection& c) { return publish_in(c, id, now, checks); });
  if (!version) return Unexpected(std::move(version.error()));
  auto row = get_workspace_connector(db, id, *version);
  if (!row) return Unexpected(std::move(row.error()));
  if (!*row) return Unexpected(fail(Kind::Storage, "reading published workspace connector"));
  return std::move(**row);
}

}  // namespace

std::string_view status_text(WorkspaceConnectorStatus status) {
  switch (status) {
    case WorkspaceConnectorStatus::Draft:
      return "draft";
    case WorkspaceConnectorStatus::Published:
      return "published";
    case WorkspaceConnectorStatus::Retired:
      return "retired";
  }
  return "draft";
}

std::expected<SchemaSet, errs::Error> parse_schema_set(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(errs::Error(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(errs::Error("expected a JSON object of schema texts"));
  SchemaSet out;
  for (auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      return std::unexpected(errs::Error(fmt::format("schema '{}' is not a JSON string", name)));
    }
    out[name] = value.get<std::string>();
  }
  return out;
}

std::expected<std::optional<WorkspaceConnectorRow>, WorkspaceConnectorError> get_workspace_connector(
    ControlDb& db, std::string_view id, std::int64_t version) {
  auto r = db.with_uncounted([&](sqlite::Connection& c) {
    return one_row(c, fmt::format("SELECT {} FROM workspace_connectors WHERE id = ?1 AND version = ?2", kColumns), id,
                   version);
  });
  if (!r) return Unexpected(storage(std::move(r.error()), "reading workspace connector version"));
  return std::move(*r);
}

std::expected<std::vector<WorkspaceConnectorRow>, WorkspaceConnectorError> list_workspace_connector_versions(
    ControlDb& db, std::string_view id) {
  return rows(db,
              fmt::format("SELECT {} FROM workspace_connectors WHERE id = ?1 "
                          "ORDER BY CASE WHEN version = 0 THEN 1 ELSE 0 END DESC, version DESC",
                          kColumns),
              id);
}

std::expected<std::vector<std::string>, WorkspaceConnectorError> list_all_workspace_connector_ids(ControlDb& db) {
  auto r = db.with_uncounted([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
    auto st = c.cached("SELECT DISTINCT id FROM workspace_connectors ORDER BY id ASC");
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return std::move(*r);
}

std::expected<std::vector<WorkspaceConnectorRow>, WorkspaceConnectorError> list_published_workspace_connectors(
    ControlDb& db) {
  std::string columns;
  for (std::string_view rest = kColumns; !rest.empty();) {
    auto comma = rest.find(", ");
    columns += (columns.empty() ? "w." : ", w.") + std::string(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return rows(db, fmt::format("SELECT {} FROM workspace_connectors w JOIN (SELECT id, MAX(version) AS max_ver "
                              "FROM workspace_connectors WHERE status = 'published' GROUP BY id) p "
                              "ON w.id = p.id AND w.version = p.max_ver ORDER BY w.id ASC",
                              columns));
}

std::expected<std::optional<WorkspaceConnectorRow>, WorkspaceConnectorError> latest_published_workspace_connector(
    ControlDb& db, std::string_view id) {
  auto r = db.with_uncounted([&](sqlite::Connection& c) {
    return one_row(c,
                   fmt::format("SELECT {} FROM workspace_connectors WHERE id = ?1 AND status = 'published' "
                               "ORDER BY version DESC LIMIT 1",
                               kColumns),
                   id);
  });
  if (!r) return Unexpected(storage(std::move(r.error()), "reading latest published workspace connector"));
  return std::move(*r);
}

std::expected<WorkspaceConnectorRow, WorkspaceConnectorError> save_workspace_connector_draft(
    ControlDb& db, const WorkspaceConnectorDraft& draft) {
  if (tarvo_ingest::catalog::is_builtin(draft.id)) {
    return Unexpected(fail(Kind::BuiltinConflict,
                           fmt::format("Workspace connector id '{}' conflicts with a built-in connector.", draft.id)));
  }
  std::string now = full_timestamp(db.now());
  // The save and its read-back share one hold: a publish in between moved
  // the saved draft away, and the save answered as failed though it was done.
  ControlDb::Hold hold(db, false);
  auto w = db.with_uncounted([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO workspace_connectors (id, version, status, yaml, schemas_json, fixtures_json, sha256, "
               "created_by, created_at, updated_at, published_at) "
               "VALUES (?1, 0, 'draft', ?2, ?3, ?4, ?5, ?6, ?7, ?7, NULL) "
               "ON CONFLICT(id, version) DO UPDATE SET status = 'draft', yaml = excluded.yaml, "
               "schemas_json = excluded.schemas_json, fixtures_json = excluded.fixtures_json, "
               "sha256 = excluded.sha256, created_by = excluded.created_by, updated_at = excluded.updated_at",
               draft.id, draft.yaml, draft.schemas_json, draft.fixtures_json, draft.sha256, draft.created_by, now);
  });
  if (!w) return Unexpected(storage(std::move(w.error()), "saving workspace connector draft"));
  auto row = get_workspace_connector(db, draft.id, 0);
  if (!row) return Unexpected(std::move(row.error()));
  if (!*row) return Unexpected(fail(Kind::Storage, "reading saved workspace connector draft"));
  return std::move(**row);
}

std::expected<WorkspaceConnectorRow, WorkspaceConnectorError> save_workspace_connector_draft_over(
    ControlDb& db, const WorkspaceConnectorDraft& draft, std::int64_t version, std::string_view sha256) {
  // The check and the save share one hold, so nothing is saved between them.
  ControlDb::Hold hold(db, false);
  auto current = get_workspace_connector(db, draft.id, 0);
  if (!current) return Unexpected(std::move(current.error()));
  bool same = false;
  if (version == 0) {
    same = *current && (*current)->sha256 == sha256;
  } else if (!*current) {
    auto latest = latest_published_workspace_connector(db, draft.id);
    if (!latest) return Unexpected(std::move(latest.error()));
    same = *latest && (*latest)->version == version;
  }
  if (!same) {
    return Unexpected(fail(Kind::DraftChanged,
                           fmt::format("Workspace connector '{}' changed while its schemas were inferred, so they "
                                       "were not saved over it. Infer again to add them to the connector as it is "
                                       "now.",
                                       draft.id)));
  }
  // Fixtures are not in the hash: ones saved in between are kept.
  WorkspaceConnectorDraft saved = draft;
  if (*current) saved.fixtures_json = (*current)->fixtures_json;
  return save_workspace_connector_draft(db, saved);
}

std::expected<WorkspaceConnectorRow, WorkspaceConnectorError> publish_workspace_connector_draft(ControlDb& db,
                                                                                                std::string_view id) {
  return publish(db, id, nullptr);
}

std::expected<WorkspaceConnectorRow, WorkspaceConnectorError> publish_validated_workspace_connector(
    ControlDb& db, std::string_view id, const WorkspaceConnectorChecks& checks) {
  return publish(db, id, &checks);
}

std::expected<std::uint64_t, WorkspaceConnectorError> retire_workspace_connector(ControlDb& db, std::string_view id) {
  std::string now = full_timestamp(db.now());
  auto r = db.with_uncounted([&](sqlite::Connection& c) -> std::expected<std::uint64_t, errs::Error> {
    if (auto w = run(c,
                     "UPDATE workspace_connectors SET status = 'retired', updated_at = ?2 "
                     "WHERE id = ?1 AND status = 'published'",
                     id, now);
        !w) {
      return std::unexpected(std::move(w.error()));
    }
    return static_cast<std::uint64_t>(c.changes());
  });
  if (!r) return Unexpected(storage(std::move(r.error())));
  return *r;
}

}  // namespace tarvo_engine::control
