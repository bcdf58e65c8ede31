// Tests of the control database's migration steps: the layout they build,
// that an upgraded file ends with the same layout as a new one, and that the
// steps which move data keep every row they are meant to keep.
#include "engine/control/migrations.hpp"

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using tarvo_engine::control::kSchemaVersion;
using tarvo_engine::control::migration_steps;

constexpr std::string_view kNull = "<null>";

using Rows = std::vector<std::vector<std::string>>;

// One private in-memory database with foreign keys enforced, as the engine's
// connection has them while it migrates.
class Db {
 public:
  Db() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open a test database";
    exec("PRAGMA foreign_keys = ON");
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs a batch of statements; gives SQLite's message when one fails.
  std::optional<std::string> try_exec(std::string_view sql) {
    char* message = nullptr;
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
    std::string error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return error;
  }

  void exec(std::string_view sql) {
    if (auto error = try_exec(sql)) ADD_FAILURE() << *error << "\nin: " << sql;
  }

  Rows query(std::string_view sql) {
    Rows rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << "\nin: " << sql;
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : kNull);
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  std::string value(std::string_view sql) {
    auto rows = query(sql);
    return rows.empty() || rows[0].empty() ? std::string(kNull) : rows[0][0];
  }

  int version() { return std::stoi(value("PRAGMA user_version")); }

  // Applies the steps above the current version up to `to`, each in its own
  // transaction, the way the engine migrates; stops at the first failure.
  std::optional<std::string> migrate_to(int to) {
    for (int n = version() + 1; n <= to; ++n) {
      exec("BEGIN DEFERRED");
      auto error = try_exec(migration_steps()[static_cast<std::size_t>(n - 1)]);
      if (!error) error = try_exec("PRAGMA user_version = " + std::to_string(n));
      if (!error) error = try_exec("COMMIT");
      if (error) {
        try_exec("ROLLBACK");
        return "applying control migration " + std::to_string(n) + ": " + *error;
      }
    }
    return std::nullopt;
  }

  void migrate_ok(int to) {
    if (auto error = migrate_to(to)) ADD_FAILURE() << *error;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> names(Db& db, std::string_view type) {
  std::vector<std::string> out;
  for (auto& row : db.query("SELECT name FROM sqlite_master WHERE type = '" + std::string(type) +
                            "' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"))
    out.push_back(row[0]);
  return out;
}

std::vector<std::string> columns(Db& db, std::string_view table) {
  std::vector<std::string> out;
  for (auto& row : db.query("SELECT name FROM pragma_table_info('" + std::string(table) + "')")) out.push_back(row[0]);
  return out;
}

// Everything that makes up the layout, one line per object, column and
// foreign key, with runs of white space in the SQL texts folded to one space.
std::vector<std::string> layout(Db& db) {
  static const std::regex space("\\s+");
  std::vector<std::string> out;
  for (auto& row : db.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name"))
    out.push_back(row[0] + " " + row[1] + " on " + row[2] + ": " + std::regex_replace(row[3], space, " "));
  for (auto& table : names(db, "table")) {
    for (auto& c :
         db.query("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"))
      out.push_back(table + " column " + c[0] + " " + c[1] + " " + c[2] + " " + c[3] + " " + c[4] + " " + c[5]);
    for (auto& f : db.query("SELECT id, seq, \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('" +
                            table + "')"))
      out.push_back(table + " fk " + f[0] + "." + f[1] + " " + f[3] + " -> " + f[2] + "." + f[4] + " " + f[5]);
  }
  return out;
}

TEST(MigrationSteps, OneNonEmptyScriptPerSchemaVersion) {
  auto steps = migration_steps();
  ASSERT_EQ(steps.size(), static_cast<std::size_t>(kSchemaVersion));
  EXPECT_EQ(kSchemaVersion, 77);
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_NE(steps[i].find_first_not_of(" \n"), std::string_view::npos) << "step " << i + 1;
}

TEST(MigrationSteps, NewFileGetsTheWholeLayout) {
  Db db;
  db.migrate_ok(kSchemaVersion);
  EXPECT_EQ(db.version(), 77);
  const std::vector<std::string> tables = {"alert_rule_checks",
                                           "alert_rules",
                                           "apps",
                                           "attribution_model_versions",
                                           "attribution_models",
                                           "attribution_settings_versions",
                                           "chat_attachments",
                                           "chat_messages",
                                           "chat_presentations",
                                           "chats",
                                           "computed_properties",
                                           "data_definitions",
                                           "data_quality_checks",
                                           "data_quality_results",
                                           "destination_inputs",
                                           "destination_sync_runs",
                                           "destination_syncs",
                                           "destinations",
                                           "external_mcp_servers",
                                           "google_ads_change_sets",
                                           "google_ads_copies",
                                           "google_ads_fetched_objects",
                                           "google_ads_fetches",
                                           "google_ads_legacy_publish_batches",
                                           "google_ads_objects",
                                           "google_ads_operations",
                                           "google_ads_publish_batches",
                                           "google_ads_publish_payloads",
                                           "google_ads_pulls",
                                           "google_ads_retired_search_drafts",
                                           "google_ads_types",
                                           "identity_id_systems",
                                           "identity_mappings",
                                           "job_events",
                                           "jobs",
                                           "mcp_decisions",
                                           "metric_targets",
                                           "model_attribution_inputs",
                                           "model_inputs",
                                           "model_tables",
                                           "models",
                                           "provider_usage",
                                           "push_state",
                                           "saved_metrics",
                                           "saved_reports",
                                           "semantic_mappings",
                                           "session_settings_versions",
                                           "settings",
                                           "social_channels",
                                           "social_post_channels",
                                           "social_post_events",
                                           "social_post_media",
                                           "social_posts",
                                           "sources",
                                           "stream_state",
                                           "task_areas",
                                           "task_checklist_items",
                                           "task_events",
                                           "task_runs",
                                           "task_tag_links",
                                           "task_tags",
                                           "tasks",
                                           "user_mappings",
                                           "verifications",
                                           "workspace",
                                           "workspace_connectors",
                                           "workspace_memories"};
  EXPECT_EQ(tables.size(), 67u);
  EXPECT_EQ(names(db, "table"), tables);
  EXPECT_EQ(
      names(db, "trigger"),
      (std::vector<std::string>{"attribution_model_versions_never_change", "attribution_settings_versions_never_change",
                                "session_settings_versions_never_change", "social_post_events_never_change",
                                "task_events_never_change"}));
  EXPECT_EQ(names(db, "view"), std::vector<std::string>{});
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
  EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
  // No intermediate table of a rebuild may still be named anywhere.
  EXPECT_EQ(db.value("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%\\_old%' ESCAPE '\\' OR sql LIKE "
                     "'%\\_new%' ESCAPE '\\' OR sql LIKE '%\\_owned%' ESCAPE '\\' OR sql LIKE '%snapshots%'"),
            "0");
}

// Tables that grew over many steps end with their columns in the order the
// steps appended them.
TEST(MigrationSteps, ColumnsStandInTheOrderTheStepsAddedThem) {
  Db db;
  db.migrate_ok(kSchemaVersion);
  struct Case {
    const char* table;
    std::vector<std::string> columns;
  } cases[] = {
      {"sources",
       {"id", "name", "connector", "state", "created_at", "updated_at", "config", "schedule_minutes", "auth_failed_at",
        "access", "model_problem", "no_data_alerts_enabled"}},
      {"jobs",
       {"id", "source_id", "kind", "status", "trigger", "created_at", "started_at", "finished_at", "rows_written",
        "error", "stats", "destination_id", "metrics", "model_id", "health_alert"}},
      {"stream_state",
       {"source_id", "stream", "watermark", "updated_at", "enabled", "mode", "reread_days", "reconcile_days",
        "reconcile_every", "last_reconciled_at", "every_hours", "last_run_at", "last_succeeded_at",
        "import_window_days", "watermark_field"}},
      {"models",
       {"id", "name", "slug", "description", "sql", "materialization", "status", "error", "last_validated_at",
        "created_at", "updated_at", "source_id", "source_model", "source_model_sql", "tarvo_model", "enabled"}},
      {"chats",
       {"id", "title", "engine", "native_id", "status", "error", "cost_usd", "created_at", "updated_at", "model"}},
      {"mcp_decisions",
       {"id", "tool", "arguments", "title", "status", "created_at", "decided_at", "used_at", "chat_id", "plan_digest"}},
      {"data_quality_checks",
       {"id", "integration_id", "model_id", "stream", "subject_id", "check_name", "check_kind", "check_config",
        "is_active", "default_source", "alert_on_first_failure", "latest_result_id", "latest_status",
        "latest_finished_at", "created_at", "updated_at"}},
      {"identity_mappings",
       {"id", "source_id", "model_id", "table_schema", "table_name", "column_name", "id_system", "created_at"}},
      {"google_ads_objects",
       {"source_id", "resource", "resource_name", "parent", "google", "pulled_at", "local", "state",
        "removed_in_google"}},
      {"google_ads_publish_batches", {"id", "source_id", "state", "message", "confirmed_at_us", "dispatched_at_us"}},
      {"google_ads_publish_payloads", {"batch_id", "payload"}},
      {"google_ads_legacy_publish_batches",
       {"id", "source_id", "state", "payload", "message", "confirmed_at_us", "dispatched_at_us"}},
      {"google_ads_fetches", {"source_id", "customer_id", "api_version", "fetched_at", "fetched_at_us", "generation"}},
      {"google_ads_fetched_objects", {"source_id", "generation", "resource", "resource_name", "parent", "google"}},
      {"google_ads_copies", {"source_id", "last_generation", "building"}},
      {"google_ads_pulls", {"source_id", "pulled_at", "place_names", "currency"}},
      {"google_ads_retired_search_drafts",
       {"source_id", "campaign_id", "campaign_name", "ad_group_id", "ad_group_name", "keyword_id", "keyword_text",
        "ad_id", "ad_title", "location_key", "location_name", "field", "base_value", "proposed_value"}},
  };
  for (auto& c : cases) EXPECT_EQ(columns(db, c.table), c.columns) << c.table;
}

// Rows a database may hold at a given version, each statement valid from
// `since` to `until`, so that an upgrade runs its data steps over real rows.
struct Seed {
  int since;
  int until;
  const char* sql;
};

constexpr Seed kSeeds[] = {
    {1, 77, "INSERT INTO workspace (id, created_at) VALUES ('w1', '2025-01-01T00:00:00Z')"},
    {1, 77,
     "INSERT INTO sources (id, name, connector, state, created_at, updated_at) VALUES "
     "('s1', 'Mixpanel', 'mixpanel', 'active', 't1', 't2'), ('s2', 'Ads', 'google_ads', 'paused', 't1', 't2')"},
    {1, 77,
     "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at) VALUES "
     "('j1', 's1', 'source_sync', 'completed', 'schedule', 't1')"},
    {2, 77, "INSERT INTO stream_state (source_id, stream, watermark, updated_at) VALUES ('s1', 'users', 'w', 't1')"},
    {3, 77,
     "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('m1', 'Model', 'model', 'select 1', "
     "'t1', 't2')"},
    {3, 77, "INSERT INTO model_inputs (model_id, input_schema, input_table) VALUES ('m1', 'raw', 'users')"},
    {4, 77,
     "INSERT INTO destinations (id, name, connector, created_at, updated_at) VALUES ('d1', 'Sheet', 'sheets', 't1', "
     "'t2');"
     "INSERT INTO destination_inputs (destination_id, source_id) VALUES ('d1', 's1');"
     "INSERT INTO destination_inputs (destination_id, model_id) VALUES ('d1', 'm1');"
     "INSERT INTO push_state (destination_id, source_id, stream, watermark, updated_at) VALUES "
     "('d1', 's1', 'users', 'w', 't1')"},
    {5, 77, "INSERT INTO settings (key, value, updated_at) VALUES ('k', 'v', 't1')"},
    {7, 77, "INSERT INTO provider_usage (id, state, updated_at) VALUES ('p', '{}', 't1')"},
    {8, 77, "INSERT INTO job_events (job_id, seq, at, level, message) VALUES ('j1', 1, 't1', 'info', 'started')"},
    {11, 77,
     "INSERT INTO verifications (source_id, job_id, name, checked_at, status, result) VALUES "
     "('s1', 'j1', 'connection', 't1', 'passed', '{}')"},
    {16, 77,
     "INSERT INTO destination_syncs (id, destination_id, name, source_id, source_table, settings, created_at, "
     "updated_at) VALUES ('ds1', 'd1', 'Users', 's1', 'users', '{}', 't1', 't2');"
     "INSERT INTO destination_sync_runs (job_id, sync_id, status, counts, started_at, finished_at) VALUES "
     "('j1', 'ds1', 'completed', '{}', 't1', 't2')"},
    {17, 77,
     "INSERT INTO mcp_decisions (id, tool, arguments, title, status, created_at) VALUES "
     "('dec1', 'tool', '{}', 'Title', 'pending', 't1')"},
    {19, 77,
     "INSERT INTO data_definitions (subject_id, origin, display_name, updated_at) VALUES "
     "('event:signup', 'manual', 'Sign-up', 't1')"},
    {20, 77,
     "INSERT INTO computed_properties (id, name, view_name, config, status, created_at, updated_at) VALUES "
     "('cp1', 'Channel', 'channel_view', '{}', 'live', 't1', 't2')"},
    {21, 77,
     "INSERT INTO session_settings_versions (version, idle_gap_minutes, excluded_events, created_at) VALUES "
     "(1, 30, '[]', 't1');"
     "INSERT INTO attribution_models (id, name, is_default, created_at, updated_at) VALUES "
     "('am1', 'Last touch', 1, 't1', 't2');"
     "INSERT INTO attribution_model_versions (id, model_id, version_number, channel_grouping_id, definition, "
     "created_at) VALUES ('amv1', 'am1', 1, 'cg', '{}', 't1');"
     "INSERT INTO attribution_settings_versions (id, version_number, definition, created_at) VALUES "
     "('asv1', 1, '{}', 't1')"},
    {22, 77,
     "INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES "
     "('c1', 'First', 'claude', 'idle', 't1', 't2'), ('c2', 'Second', 'codex', 'error', 't1', 't2');"
     "INSERT INTO chat_messages (chat_id, role, text, created_at) VALUES "
     "('c1', 'user', 'hello', 't1'), ('c1', 'assistant', 'hi', 't2'), ('c2', 'note', 'n', 't3')"},
    {24, 77,
     "INSERT INTO identity_id_systems (key, name, kind, normalisation, source_id, created_at) VALUES "
     "('email', 'Email', 'shared', 'email', NULL, 't1'), ('mp', 'Mixpanel id', 'record', 'exact', 's1', 't1');"
     "INSERT INTO identity_mappings (id, source_id, table_schema, table_name, column_name, id_system, created_at) "
     "VALUES ('im1', 's1', 'raw', 'users', 'email', 'email', 't1')"},
    {24, 34, "INSERT INTO identity_removed_mappings (source_id, id_system) VALUES ('s1', 'mp')"},
    {25, 77,
     "INSERT INTO task_areas (id, title, created_at, updated_at) VALUES ('ar1', 'Work', 't1', 't2');"
     "INSERT INTO tasks (id, kind, title, created_at, updated_at) VALUES ('p1', 'project', 'Project', 't1', 't2');"
     "INSERT INTO tasks (id, title, project_id, created_at, updated_at) VALUES ('t1', 'To-do', 'p1', 't1', 't2');"
     "INSERT INTO task_checklist_items (id, task_id, title) VALUES ('ci1', 't1', 'Step');"
     "INSERT INTO task_tags (id, title, created_at) VALUES ('tag1', 'urgent', 't1');"
     "INSERT INTO task_tag_links (tag_id, task_id) VALUES ('tag1', 't1');"
     "INSERT INTO task_events (id, task_id, event_type, actor_type, created_at) VALUES "
     "('te1', 't1', 'created', 'user', 't1')"},
    {26, 77,
     "INSERT INTO task_runs (id, task_id, chat_id, trigger, created_at) VALUES ('tr1', 't1', 'c1', 'manual', 't1')"},
    {28, 77,
     "INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, check_name, check_kind, check_config, "
     "created_at, updated_at) VALUES ('q1', 's1', 'events', 'event:signup', 'not null', 'not_null', '{}', 't1', "
     "'t2');"
     "INSERT INTO data_quality_results (check_id, status, started_at, finished_at, result) VALUES "
     "('q1', 'passed', 't1', 't2', '{}')"},
    {29, 77,
     "INSERT INTO model_tables (model_id, output_config, trigger, created_at, updated_at) VALUES "
     "('m1', '{}', 'manual', 't1', 't2')"},
    {33, 77,
     "INSERT INTO model_attribution_inputs (id, model_id, declaration, created_at, updated_at) VALUES "
     "('mai1', 'm1', '{}', 't1', 't2')"},
    {34, 77,
     "INSERT INTO social_channels (id, network, name, handle, created_at, updated_at) VALUES "
     "('sc1', 'x', 'Brand', '@brand', 't1', 't2');"
     "INSERT INTO social_posts (id, created_at, updated_at) VALUES ('sp1', 't1', 't2');"
     "INSERT INTO social_post_channels (post_id, channel_id) VALUES ('sp1', 'sc1');"
     "INSERT INTO social_post_media (id, post_id, file_name, content_type, width, height, bytes, created_at) "
     "VALUES ('spm1', 'sp1', 'a.png', 'image/png', 1, 1, 10, 't1');"
     "INSERT INTO social_post_events (post_id, at, actor, kind) VALUES ('sp1', 't1', 'user', 'created')"},
    {35, 77,
     "INSERT INTO user_mappings (model_id, source_id, column_mapping, key_system, created_at, updated_at) VALUES "
     "('m1', 's1', '{}', 'email', 't1', 't2')"},
    {37, 77,
     "INSERT INTO workspace_connectors (id, version, status, yaml, schemas_json, sha256, created_by, created_at, "
     "updated_at) VALUES ('wc', 1, 'draft', 'y', '{}', 'h', 'user', 't1', 't2')"},
    {38, 77,
     "INSERT INTO chat_attachments (id, chat_id, message_id, filename, mime_type, size_bytes, storage_path, "
     "created_at) VALUES ('at1', 'c1', 1, 'a.png', 'image/png', 3, '/a', 't1')"},
    {40, 57,
     "INSERT INTO google_ads_drafts (source_id, campaign_id, campaign_name, field, base_value, proposed_value) "
     "VALUES ('s2', '100', 'Brand', 'name', 'Old', 'New')"},
    {41, 57,
     "INSERT INTO google_ads_snapshots (source_id, snapshot) VALUES ('s2', "
     "'{\"pulled_at\":\"t1\",\"campaigns\":[{\"currency\":\"EUR\",\"locations\":[{\"key\":\"1~a\",\"name\":\"X\"}]}]}'"
     ")"},
    {42, 72,
     "INSERT INTO google_ads_publish_batches (id, source_id, state, payload) VALUES "
     "('b1', 's2', 'dispatching', '{}'), ('b2', 's2', 'confirmed', '{\"changes\":[]}')"},
    {49, 77, "INSERT INTO google_ads_types (api_version, fetched_at, types) VALUES ('v1', 't1', '{}')"},
    {50, 77,
     "INSERT INTO google_ads_objects (source_id, resource, resource_name, google, pulled_at) VALUES "
     "('s2', 'campaign', 'customers/1/campaigns/100', '{}', 't1')"},
    {51, 77,
     "INSERT INTO google_ads_change_sets (source_id, created_at) VALUES ('s2', 't1');"
     "INSERT INTO google_ads_operations (change_set_id, position, resource_name, path) VALUES "
     "(1, 0, 'customers/1/campaigns/100', 'name')"},
    {54, 77,
     "INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us) VALUES "
     "('s2', '1', 'v1', 't1', 1);"
     "INSERT INTO google_ads_fetched_objects (source_id, resource, resource_name, google) VALUES "
     "('s2', 'campaign', 'customers/1/campaigns/100', '{}')"},
    {56, 77, "INSERT INTO google_ads_pulls (source_id, pulled_at) VALUES ('s1', 't1')"},
    {59, 77,
     "INSERT INTO saved_reports (id, name, config_json, created_at, updated_at) VALUES "
     "('r1', 'Report', '{}', 't1', 't2')"},
    {60, 77,
     "INSERT INTO workspace_memories (id, key, content, created_at, updated_at) VALUES "
     "('mem1', 'k', 'c', 't1', 't2')"},
    {61, 77,
     "INSERT INTO apps (id, connector, name, created_at, updated_at) VALUES ('app-own', 'x', 'Own', 't1', 't2')"},
    {62, 77,
     "INSERT INTO external_mcp_servers (id, name, endpoint, created_at, updated_at) VALUES "
     "('mcp-1', 'Server', 'https://example.test', 't1', 't2')"},
    {64, 77,
     "INSERT INTO chat_presentations (id, chat_id, title, created_at, updated_at) VALUES "
     "('cp1', 'c1', 'Deck', 't1', 't2')"},
    {66, 77,
     "INSERT INTO semantic_mappings (id, input_type, source_id, table_schema, table_name, data_type, "
     "column_mapping, created_at, updated_at) VALUES ('sm1', 'source', 's1', 'raw', 'users', 'user', '{}', 't1', "
     "'t2')"},
    {67, 77,
     "INSERT INTO saved_metrics (id, name, created_at, updated_at) VALUES ('met1', 'Revenue', 't1', 't2');"
     "INSERT INTO metric_targets (id, metric_id, cadence, target_type, source_model_id, created_at, updated_at) "
     "VALUES ('mt1', 'met1', 'monthly', 'cumulative', 'm1', 't1', 't2')"},
};

void seed(Db& db, int version) {
  for (auto& s : kSeeds)
    if (s.since <= version && version <= s.until) db.exec(s.sql);
}

// Tables whose rows the steps above a version add or move on purpose.
const std::set<std::string> kTablesWhoseRowsChange = {"stream_state", "apps", "google_ads_pulls",
                                                      "google_ads_publish_batches", "sqlite_sequence"};

TEST(MigrationSteps, UpgradedFileEndsWithTheLayoutOfANewOne) {
  Db fresh;
  fresh.migrate_ok(kSchemaVersion);
  const auto expected = layout(fresh);

  for (int k : {1, 10, 21, 30, 31, 35, 43, 47, 56, 57, 60, 62, 63, 67}) {
    SCOPED_TRACE("upgraded from version " + std::to_string(k));
    Db db;
    db.migrate_ok(k);
    seed(db, k);
    std::vector<std::pair<std::string, std::string>> counts;
    for (auto& table : names(db, "table"))
      if (!kTablesWhoseRowsChange.contains(table))
        counts.emplace_back(table, db.value("SELECT count(*) FROM " + table));

    db.migrate_ok(kSchemaVersion);
    EXPECT_EQ(db.version(), kSchemaVersion);
    EXPECT_EQ(layout(db), expected);
    EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
    EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
    for (auto& [table, count] : counts) {
      // Tables that a later step retires are gone; every other keeps its rows.
      if (columns(db, table).empty()) continue;
      EXPECT_EQ(db.value("SELECT count(*) FROM " + table), count) << table;
    }
  }
}

TEST(MigrationSteps, AFailingStepLeavesNoTraceAndStopsTheUpgrade) {
  // Two checks of different sources that share a subject and a name were
  // allowed before checks got one name per subject; the rebuild refuses them.
  Db db;
  db.migrate_ok(31);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s1', 'A', 'mixpanel', 't', 't'), "
      "('s2', 'B', 'mixpanel', 't', 't');"
      "INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, check_name, check_kind, check_config, "
      "created_at, updated_at) VALUES ('q1', 's1', 'events', 'event:signup', 'not null', 'not_null', '{}', 't', 't'), "
      "('q2', 's2', 'events', 'event:signup', 'not null', 'not_null', '{}', 't', 't')");
  const auto before = layout(db);

  auto error = db.migrate_to(kSchemaVersion);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("applying control migration 32: UNIQUE constraint failed", 0), 0u) << *error;
  EXPECT_EQ(db.version(), 31);
  EXPECT_EQ(layout(db), before);
  EXPECT_EQ(db.query("SELECT id FROM data_quality_checks ORDER BY id"), (Rows{{"q1"}, {"q2"}}));
}

TEST(MigrationSteps, MixpanelSourcesReconcileTheirEventsDaily) {
  Db db;
  db.migrate_ok(30);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES "
      "('fresh', 'A', 'mixpanel', 't', 't'), ('tuned', 'B', 'mixpanel', 't', 't'), "
      "('unset', 'C', 'mixpanel', 't', 't'), ('other', 'D', 'stripe', 't', 't');"
      "INSERT INTO stream_state (source_id, stream, watermark, updated_at, reconcile_every, reconcile_days) VALUES "
      "('tuned', 'events', 'w1', 'old', 'hourly', 3), ('unset', 'events', 'w2', 'old', NULL, 2), "
      "('unset', 'people', NULL, 'old', NULL, NULL), ('other', 'events', NULL, 'old', NULL, NULL)");
  db.migrate_ok(31);

  EXPECT_EQ(db.query("SELECT source_id, stream, watermark, updated_at, reconcile_every, reconcile_days "
                     "FROM stream_state WHERE source_id <> 'fresh' ORDER BY source_id, stream"),
            (Rows{{"other", "events", "<null>", "old", "<null>", "<null>"},
                  {"tuned", "events", "w1", "old", "hourly", "3"},
                  {"unset", "events", "w2", "old", "daily", "7"},
                  {"unset", "people", "<null>", "old", "<null>", "<null>"}}));
  auto added = db.query(
      "SELECT stream, watermark, reconcile_every, reconcile_days, updated_at FROM stream_state WHERE source_id = "
      "'fresh'");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0][0], "events");
  EXPECT_EQ(added[0][1], "<null>");
  EXPECT_EQ(added[0][2], "daily");
  EXPECT_EQ(added[0][3], "7");
  EXPECT_TRUE(std::regex_match(added[0][4], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << added[0][4];
}

// A heading moved to another project took none of its to-dos along, and
// each later change of them was refused: the upgrade moves them to the
// heading's project. To-dos in their heading's project stay as they were.
TEST(MigrationSteps, ToDosLeftUnderAMovedHeadingGoToItsProject) {
  Db db;
  db.migrate_ok(76);
  db.exec(
      "INSERT INTO tasks (id, kind, title, created_at, updated_at) VALUES ('pa', 'project', 'A', 't', 't'), "
      "('pb', 'project', 'B', 't', 't');"
      "INSERT INTO tasks (id, kind, title, project_id, created_at, updated_at) VALUES "
      "('moved', 'heading', 'Week 1', 'pb', 't', 't'), ('kept', 'heading', 'Week 2', 'pa', 't', 't');"
      "INSERT INTO tasks (id, title, project_id, heading_id, revision, created_at, updated_at) VALUES "
      "('left', 'Left behind', 'pa', 'moved', 3, 't', 't'), ('fine', 'In place', 'pa', 'kept', 2, 't', 't'), "
      "('loose', 'No heading', 'pa', NULL, 1, 't', 't')");
  db.migrate_ok(77);
  EXPECT_EQ(db.query("SELECT id, project_id, heading_id, revision FROM tasks WHERE kind = 'todo' ORDER BY id"),
            (Rows{{"fine", "pa", "kept", "2"}, {"left", "pb", "moved", "4"}, {"loose", "pa", "<null>", "1"}}));
}

TEST(MigrationSteps, DataQualityRebuildKeepsResultsAndTheirIds) {
  Db db;
  db.migrate_ok(31);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s1', 'A', 'x', 't', 't');"
      "INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, check_name, check_kind, check_config, "
      "is_active, default_source, alert_on_first_failure, latest_result_id, latest_status, latest_finished_at, "
      "created_at, updated_at) VALUES "
      "('q2', 's1', 'events', 'event:a', 'fresh', 'freshness', '{\"h\":1}', 0, 'connector', 1, 5, 'failed', 'f', "
      "'c', 'u'), ('q1', 's1', 'events', 'event:b', 'not null', 'not_null', '{}', 1, NULL, 0, NULL, NULL, NULL, "
      "'c', 'u');"
      "INSERT INTO data_quality_results (id, check_id, status, started_at, finished_at, result, "
      "observed_by_job_id, alert) VALUES (3, 'q1', 'passed', 's', 'f', '{}', NULL, NULL), "
      "(5, 'q2', 'failed', 's', 'f', '{\"n\":2}', 'j9', 'failed'), (6, 'q2', 'error', 's', 'f', '{}', NULL, NULL);"
      "DELETE FROM data_quality_results WHERE id = 6");
  db.migrate_ok(32);

  EXPECT_EQ(db.query("SELECT * FROM data_quality_checks ORDER BY rowid"),
            (Rows{{"q2", "s1", "<null>", "events", "event:a", "fresh", "freshness", "{\"h\":1}", "0", "connector", "1",
                   "5", "failed", "f", "c", "u"},
                  {"q1", "s1", "<null>", "events", "event:b", "not null", "not_null", "{}", "1", "<null>", "0",
                   "<null>", "<null>", "<null>", "c", "u"}}));
  EXPECT_EQ(db.query("SELECT * FROM data_quality_results ORDER BY id"),
            (Rows{{"3", "q1", "passed", "s", "f", "{}", "<null>", "<null>"},
                  {"5", "q2", "failed", "s", "f", "{\"n\":2}", "j9", "failed"}}));
  EXPECT_EQ(db.query("SELECT \"table\" FROM pragma_foreign_key_list('data_quality_results')"),
            (Rows{{"data_quality_checks"}}));
  // A result id once handed out is not handed out again.
  db.exec(
      "INSERT INTO data_quality_results (check_id, status, started_at, finished_at, result) VALUES "
      "('q1', 'passed', 's', 'f', '{}')");
  EXPECT_EQ(db.value("SELECT max(id) FROM data_quality_results"), "7");
  // Results still go with their check.
  db.exec("DELETE FROM data_quality_checks WHERE id = 'q2'");
  EXPECT_EQ(db.value("SELECT count(*) FROM data_quality_results WHERE check_id = 'q2'"), "0");
}

TEST(MigrationSteps, IdentityMappingsKeepTheirIdsAndOrder) {
  Db db;
  db.migrate_ok(35);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s1', 'A', 'x', 't', 't');"
      "INSERT INTO identity_mappings (id, source_id, table_schema, table_name, column_name, id_system, created_at) "
      "VALUES ('zz', 's1', 'raw', 'users', 'email', 'email', 't1'), ('aa', 's1', 'raw', 'users', 'phone', 'phone', "
      "'t2'), ('mm', 's1', 'raw', 'orders', 'email', 'email', 't3')");
  db.migrate_ok(36);

  EXPECT_EQ(db.query("SELECT * FROM identity_mappings ORDER BY rowid"),
            (Rows{{"zz", "s1", "<null>", "raw", "users", "email", "email", "t1"},
                  {"aa", "s1", "<null>", "raw", "users", "phone", "phone", "t2"},
                  {"mm", "s1", "<null>", "raw", "orders", "email", "email", "t3"}}));
  EXPECT_TRUE(
      db.try_exec("INSERT INTO identity_mappings (id, source_id, table_schema, table_name, column_name, "
                  "id_system, created_at) VALUES ('dup', 's1', 'raw', 'users', 'email', 'x', 't')"));
}

TEST(MigrationSteps, PullFactsComeOutOfTheSnapshots) {
  Db db;
  db.migrate_ok(56);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES "
      "('full', 'A', 'g', 't', 't'), ('broken', 'B', 'g', 't', 't'), ('undated', 'C', 'g', 't', 't'), "
      "('pulled', 'D', 'g', 't', 't'), ('bare', 'E', 'g', 't', 't'), ('nulldate', 'F', 'g', 't', 't');"
      "INSERT INTO google_ads_pulls (source_id, pulled_at, place_names) VALUES ('pulled', 'kept', '{\"k\":1}');"
      R"(INSERT INTO google_ads_snapshots (source_id, snapshot) VALUES
      ('full', '{"pulled_at":"2025-01-31T12:00:00Z","campaigns":["text",5,null,{"locations":"none"},
        {"locations":[{"key":"1023191~abc","name":"Berlin"},{"key":"~abc","name":"Leading"},
                      {"key":"nodelimiter","name":"Plain"},{"key":"2276~x"},"text",
                      {"key":"2276~x~y","name":"Germany"}]},
        {"currency":null},{"currency":"EUR"},{"currency":"USD"}]}'),
      ('broken', '{"pulled_at":'),
      ('undated', '{"campaigns":[{"currency":"EUR"}]}'),
      ('pulled', '{"pulled_at":"new","campaigns":[{"locations":[{"key":"1~a","name":"A"}]},{"currency":"GBP"}]}'),
      ('bare', '{"pulled_at":"p"}'),
      ('nulldate', '{"pulled_at":null,"campaigns":"none"}'))");
  db.migrate_ok(57);

  EXPECT_EQ(db.query("SELECT source_id, pulled_at, place_names, currency FROM google_ads_pulls ORDER BY source_id"),
            (Rows{{"bare", "p", "{}", "<null>"},
                  {"full", "2025-01-31T12:00:00Z",
                   R"({"geoTargetConstants/1023191":"Berlin","geoTargetConstants/2276":"Germany"})", "EUR"},
                  {"pulled", "kept", "{\"k\":1}", "GBP"}}));
}

TEST(MigrationSteps, LegacyPublishBatchesAreSetAside) {
  Db db;
  db.migrate_ok(57);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s1', 'A', 'g', 't', 't');"
      R"(INSERT INTO google_ads_publish_batches (id, source_id, state, payload, message, confirmed_at_us, dispatched_at_us) VALUES
      ('sent-bad-json', 's1', 'dispatching', 'not json', 'm', NULL, 10),
      ('lost-old-form', 's1', 'unknown', '{"old":1}', NULL, NULL, 11),
      ('validated-old', 's1', 'validated', '{}', NULL, NULL, NULL),
      ('confirmed-array', 's1', 'confirmed', '[{"changes":1}]', NULL, 5, 4),
      ('rejected-old', 's1', 'rejected', 'x', NULL, NULL, NULL),
      ('unchanged-old', 's1', 'unchanged', '{"change":[]}', NULL, NULL, NULL),
      ('sent-null-changes', 's1', 'dispatching', '{"changes":null}', NULL, NULL, 12),
      ('validated-new', 's1', 'validated', '{"changes":[]}', NULL, NULL, NULL);
      INSERT INTO google_ads_drafts (source_id, campaign_id, campaign_name, ad_group_id, keyword_id, field,
        base_value, proposed_value) VALUES ('s1', '100', 'Brand', '7', '', 'defaultCpc', '1', '2');
      INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us, snapshot)
        VALUES ('s1', '123', 'v1', 't', 1, '{}');)");
  db.migrate_ok(58);

  EXPECT_EQ(db.query("SELECT * FROM google_ads_legacy_publish_batches ORDER BY id"),
            (Rows{{"lost-old-form", "s1", "unknown", "{\"old\":1}", "<null>", "<null>", "11"},
                  {"sent-bad-json", "s1", "dispatching", "not json", "m", "<null>", "10"}}));
  EXPECT_EQ(db.query("SELECT id FROM google_ads_publish_batches ORDER BY id"),
            (Rows{{"sent-null-changes"}, {"validated-new"}}));
  EXPECT_EQ(db.query("SELECT source_id, campaign_id, ad_group_id, field, base_value, proposed_value "
                     "FROM google_ads_retired_search_drafts"),
            (Rows{{"s1", "100", "7", "defaultCpc", "1", "2"}}));
  EXPECT_EQ(db.query("SELECT * FROM google_ads_fetches"), (Rows{{"s1", "123", "v1", "t", "1"}}));
  EXPECT_TRUE(columns(db, "google_ads_snapshots").empty());
}

TEST(MigrationSteps, PublishPayloadsMoveBesideTheirBatchesLosingNothing) {
  Db db;
  db.migrate_ok(72);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s1', 'A', 'google_ads', 't', 't'), "
      "('s2', 'B', 'google_ads', 't', 't');"
      "INSERT INTO google_ads_publish_batches (id, source_id, state, payload, message, confirmed_at_us, "
      "dispatched_at_us) VALUES "
      "('z-first', 's1', 'confirmed', '{\"changes\":[],\"proof\":\"p\"}', NULL, 20, 10), "
      "('a-second', 's1', 'unknown', '{\"changes\":[1]}', 'Could not confirm.', NULL, 30), "
      "('m-third', 's2', 'validated', printf('{\"changes\":[],\"pad\":\"%.*c\"}', 300000, 'x'), NULL, NULL, NULL), "
      "('b-fourth', 's2', 'rejected', 'not json', 'no', NULL, 40), "
      "('c-fifth', 's2', 'unchanged', '', NULL, NULL, 50)");
  const std::string joined =
      "SELECT b.id, b.source_id, b.state, length(p.payload), substr(p.payload, 1, 40), b.message, "
      "b.confirmed_at_us, b.dispatched_at_us FROM google_ads_publish_batches b "
      "LEFT JOIN google_ads_publish_payloads p ON p.batch_id = b.id ORDER BY b.rowid";
  const Rows before = db.query(
      "SELECT id, source_id, state, length(payload), substr(payload, 1, 40), message, confirmed_at_us, "
      "dispatched_at_us FROM google_ads_publish_batches ORDER BY rowid");
  const std::string big = db.value("SELECT payload FROM google_ads_publish_batches WHERE id = 'm-third'");
  ASSERT_EQ(before.size(), 5u);
  db.migrate_ok(73);

  EXPECT_EQ(db.query(joined), before);
  EXPECT_EQ(db.value("SELECT payload FROM google_ads_publish_payloads WHERE batch_id = 'm-third'"), big);
  EXPECT_EQ(db.value("SELECT count(*) FROM google_ads_publish_payloads"), "5");
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
  // A source's batches and their payloads go together.
  db.exec("DELETE FROM sources WHERE id = 's2'");
  EXPECT_EQ(db.query("SELECT batch_id FROM google_ads_publish_payloads ORDER BY rowid"),
            (Rows{{"z-first"}, {"a-second"}}));
}

TEST(MigrationSteps, StagedGoogleAdsObjectsBecomeTheWaitingGenerationLosingNothing) {
  Db db;
  db.migrate_ok(73);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s1', 'A', 'google_ads', 't', 't'), "
      "('s2', 'B', 'google_ads', 't', 't');"
      "INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us) VALUES "
      "('s2', '2', 'v23', 't2', 2), ('s1', '1', 'v23', 't1', 1);"
      "INSERT INTO google_ads_fetched_objects (source_id, resource, resource_name, parent, google) VALUES "
      "('s2', 'campaign', 'c/9', NULL, '{}'), "
      "('s1', 'ad_group', 'g/2', 'c/1', printf('{\"pad\":\"%.*c\"}', 200000, 'x')), "
      "('s1', 'campaign', 'c/1', NULL, '{\"name\":\"Spring\"}'), "
      "('s1', 'ad_group_criterion', 'k/3', 'g/2', 'not json')");
  const std::string all =
      "SELECT source_id, resource, resource_name, coalesce(parent, '-'), length(google), substr(google, 1, 20) "
      "FROM google_ads_fetched_objects ORDER BY rowid";
  const Rows before = db.query(all);
  const std::string big = db.value("SELECT google FROM google_ads_fetched_objects WHERE resource_name = 'g/2'");
  ASSERT_EQ(before.size(), 4u);
  db.migrate_ok(74);

  EXPECT_EQ(db.query(all), before);
  EXPECT_EQ(db.value("SELECT google FROM google_ads_fetched_objects WHERE resource_name = 'g/2'"), big);
  // Every staged object belongs to the generation its fetch row names.
  EXPECT_EQ(db.query("SELECT source_id, fetched_at, generation FROM google_ads_fetches ORDER BY rowid"),
            (Rows{{"s2", "t2", "0"}, {"s1", "t1", "0"}}));
  EXPECT_EQ(db.value("SELECT count(*) FROM google_ads_fetched_objects WHERE generation = 0"), "4");
  EXPECT_EQ(db.value("SELECT count(*) FROM google_ads_copies"), "0");
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
  // The waiting row goes alone; the source takes what is left.
  db.exec("DELETE FROM google_ads_fetches WHERE source_id = 's1'");
  EXPECT_EQ(db.value("SELECT count(*) FROM google_ads_fetched_objects WHERE source_id = 's1'"), "3");
  db.exec("DELETE FROM sources WHERE id = 's1'");
  EXPECT_EQ(db.query("SELECT source_id, resource_name FROM google_ads_fetched_objects"), (Rows{{"s2", "c/9"}}));
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
}

TEST(MigrationSteps, EveryConnectionGetsAnApp) {
  Db db;
  db.migrate_ok(60);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at, config) VALUES "
      "('s1', 'Mixpanel', 'mixpanel', 'c1', 'u1', '{\"project\":1}'), ('s2', 'Stripe', 'stripe', 'c2', 'u2', '{}');"
      "INSERT INTO destinations (id, name, connector, created_at, updated_at, config) VALUES "
      "('d1', 'Sheet', 'sheets', 'c3', 'u3', '{\"sheet\":\"x\"}')");
  db.migrate_ok(61);

  const Rows made = {{"app-dst-d1", "sheets", "Sheet", "read", "<null>", "d1", "{\"sheet\":\"x\"}", "c3", "u3"},
                     {"app-src-s1", "mixpanel", "Mixpanel", "read", "s1", "<null>", "{\"project\":1}", "c1", "u1"},
                     {"app-src-s2", "stripe", "Stripe", "read", "s2", "<null>", "{}", "c2", "u2"}};
  EXPECT_EQ(db.query("SELECT id, connector, name, agent_access, source_id, destination_id, config_json, created_at, "
                     "updated_at FROM apps ORDER BY id"),
            made);

  // The inserts skip an id that is taken: run them again over an edited app
  // and a new source, and only the new source's app appears.
  db.exec(
      "UPDATE apps SET name = 'Renamed', agent_access = 'off' WHERE id = 'app-src-s1';"
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s3', 'New', 'x', 'c4', 'u4')");
  const std::string_view step = migration_steps()[60];
  const auto inserts = step.find("INSERT OR IGNORE INTO apps");
  ASSERT_NE(inserts, std::string_view::npos);
  db.exec(step.substr(inserts));
  EXPECT_EQ(db.query("SELECT id, name, agent_access FROM apps ORDER BY id"), (Rows{{"app-dst-d1", "Sheet", "read"},
                                                                                   {"app-src-s1", "Renamed", "off"},
                                                                                   {"app-src-s2", "Stripe", "read"},
                                                                                   {"app-src-s3", "New", "read"}}));

  // An app outlives its connection.
  db.exec("DELETE FROM sources WHERE id = 's2'");
  EXPECT_EQ(db.value("SELECT source_id FROM apps WHERE id = 'app-src-s2'"), "<null>");
}

TEST(MigrationSteps, ChatRebuildsKeepEveryRowAndPointAtTheNewTables) {
  Db db;
  db.migrate_ok(62);
  db.exec(
      "INSERT INTO chats (id, title, engine, native_id, status, error, cost_usd, created_at, updated_at, model) VALUES "
      "('c1', 'First', 'claude', 'n1', 'idle', NULL, 0.25, 't1', 't2', 'sonnet'), "
      "('c2', 'Second', 'codex', NULL, 'error', 'boom', 0, 't3', 't4', NULL);"
      "INSERT INTO chat_messages (id, chat_id, role, item, text, tool, detail, status, created_at) VALUES "
      "(4, 'c1', 'user', 'i1', 'hello', NULL, NULL, NULL, 't1'), "
      "(7, 'c1', 'tool', 'i2', '', 'sql', '{}', 'done', 't2'), "
      "(9, 'c2', 'note', NULL, 'n', NULL, NULL, NULL, 't3'), "
      "(12, 'c2', 'user', NULL, 'gone', NULL, NULL, NULL, 't4');"
      "DELETE FROM chat_messages WHERE id = 12;"
      "INSERT INTO chat_attachments (id, chat_id, message_id, filename, mime_type, size_bytes, storage_path, "
      "created_at) VALUES ('a1', 'c1', 7, 'a.png', 'image/png', 3, '/a', 't1'), "
      "('a2', 'c2', NULL, 'b.pdf', 'application/pdf', 9, '/b', 't2');"
      "INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('t1', 'To-do', 't', 't');"
      "INSERT INTO task_runs (id, task_id, chat_id, trigger, error, created_at) VALUES "
      "('r1', 't1', 'c1', 'manual', NULL, 't1'), ('r2', 't1', 'c2', 'schedule', 'failed', 't2'), "
      "('r3', 't1', NULL, 'manual', NULL, 't3')");
  const auto chats = db.query("SELECT * FROM chats ORDER BY rowid");
  const auto messages = db.query("SELECT * FROM chat_messages ORDER BY id");
  const auto attachments = db.query("SELECT * FROM chat_attachments ORDER BY rowid");
  const auto runs = db.query("SELECT * FROM task_runs ORDER BY rowid");
  db.migrate_ok(64);

  EXPECT_EQ(db.query("SELECT * FROM chats ORDER BY rowid"), chats);
  EXPECT_EQ(db.query("SELECT * FROM chat_messages ORDER BY id"), messages);
  EXPECT_EQ(db.query("SELECT * FROM chat_attachments ORDER BY rowid"), attachments);
  EXPECT_EQ(db.query("SELECT * FROM task_runs ORDER BY rowid"), runs);

  struct Case {
    const char* table;
    Rows keys;
  } cases[] = {
      {"chat_messages", {{"chats", "chat_id", "CASCADE"}}},
      {"chat_attachments", {{"chat_messages", "message_id", "CASCADE"}, {"chats", "chat_id", "CASCADE"}}},
      {"task_runs", {{"chats", "chat_id", "SET NULL"}, {"tasks", "task_id", "CASCADE"}}},
      {"chat_presentations", {{"chats", "chat_id", "CASCADE"}}},
  };
  for (auto& c : cases)
    EXPECT_EQ(db.query("SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list('" + std::string(c.table) +
                       "') ORDER BY \"table\""),
              c.keys)
        << c.table;

  // The wider engine and role lists, the carried-over message ids and the
  // cascades all work on the new tables.
  db.exec(
      "INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES "
      "('c3', 'Third', 'openrouter', 'idle', 't', 't');"
      "INSERT INTO chat_messages (chat_id, role, created_at) VALUES ('c3', 'presentation', 't')");
  EXPECT_EQ(db.value("SELECT max(id) FROM chat_messages"), "13");
  db.exec("DELETE FROM chat_messages WHERE id = 7");
  EXPECT_EQ(db.query("SELECT id FROM chat_attachments"), (Rows{{"a2"}}));
  db.exec("DELETE FROM chats WHERE id = 'c2'");
  EXPECT_EQ(db.query("SELECT id, chat_id FROM task_runs ORDER BY id"),
            (Rows{{"r1", "c1"}, {"r2", "<null>"}, {"r3", "<null>"}}));
  EXPECT_EQ(db.value("SELECT count(*) FROM chat_attachments"), "0");
  EXPECT_EQ(db.value("SELECT count(*) FROM chat_messages WHERE chat_id = 'c2'"), "0");
}

TEST(MigrationSteps, MessageRoleRuleRebuildKeepsEveryRowAndItsAttachments) {
  Db db;
  db.migrate_ok(74);
  db.exec(
      "INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES "
      "('c1', 'First', 'claude', 'running', 't1', 't2'), ('c2', 'Second', 'codex', 'idle', 't3', 't4');"
      "INSERT INTO chat_messages (id, chat_id, role, item, text, tool, detail, status, created_at) VALUES "
      "(3, 'c1', 'user', NULL, 'hello', NULL, NULL, NULL, 't1'), "
      "(5, 'c1', 'tool', 'i2', '', 'sql', '{}', 'running', 't2'), "
      "(6, 'c1', 'note', NULL, 'Approved: x', 'sql', 'dec1', 'pending', 't3'), "
      "(8, 'c2', 'presentation', 'pres_1', 'Deck', 'present_dashboard', 'pres_1', 'rev:1', 't4'), "
      "(11, 'c2', 'assistant', 'i9', 'gone', NULL, NULL, NULL, 't5');"
      "DELETE FROM chat_messages WHERE id = 11;"
      "INSERT INTO chat_attachments (id, chat_id, message_id, filename, mime_type, size_bytes, storage_path, "
      "created_at) VALUES ('a1', 'c1', 3, 'a.png', 'image/png', 3, '/a', 't1'), "
      "('a2', 'c2', NULL, 'b.pdf', 'application/pdf', 9, '/b', 't2')");
  const auto messages = db.query("SELECT * FROM chat_messages ORDER BY id");
  const auto attachments = db.query("SELECT * FROM chat_attachments ORDER BY rowid");
  db.migrate_ok(75);

  EXPECT_EQ(db.query("SELECT * FROM chat_messages ORDER BY id"), messages);
  EXPECT_EQ(db.query("SELECT * FROM chat_attachments ORDER BY rowid"), attachments);
  EXPECT_EQ(db.query("SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list('chat_attachments') "
                     "ORDER BY \"table\""),
            (Rows{{"chat_messages", "message_id", "CASCADE"}, {"chats", "chat_id", "CASCADE"}}));
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
  // The id counter goes on past the deleted row; the cascades still hold.
  db.exec("INSERT INTO chat_messages (chat_id, role, created_at) VALUES ('c2', 'decision', 't')");
  EXPECT_EQ(db.value("SELECT max(id) FROM chat_messages"), "12");
  db.exec("DELETE FROM chat_messages WHERE id = 3");
  EXPECT_EQ(db.query("SELECT id FROM chat_attachments"), (Rows{{"a2"}}));
  db.exec("DELETE FROM chats WHERE id = 'c2'");
  EXPECT_EQ(db.query("SELECT id FROM chat_messages ORDER BY id"), (Rows{{"5"}, {"6"}}));
  EXPECT_EQ(db.value("SELECT count(*) FROM chat_attachments"), "0");
}

// The rules the final layout enforces on every writer.
TEST(MigrationSteps, TheLayoutRefusesRowsThatBreakItsRules) {
  Db db;
  db.migrate_ok(kSchemaVersion);
  db.exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s1', 'A', 'x', 't', 't');"
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('m1', 'M', 'm', 'q', 't', 't');"
      "INSERT INTO destinations (id, name, connector, created_at, updated_at) VALUES ('d1', 'D', 'x', 't', 't');"
      "INSERT INTO tasks (id, kind, title, created_at, updated_at) VALUES ('p1', 'project', 'P', 't', 't');"
      "INSERT INTO task_areas (id, title, created_at, updated_at) VALUES ('a1', 'A', 't', 't');"
      "INSERT INTO task_tags (id, title, created_at) VALUES ('g1', 'tag', 't');"
      "INSERT INTO attribution_models (id, name, is_default, created_at, updated_at) VALUES ('am1', 'A', 1, 't', 't');"
      "INSERT INTO saved_metrics (id, name, created_at, updated_at) VALUES ('met1', 'M', 't', 't');"
      "INSERT INTO alert_rules (id, metric_id, name, condition_kind, operator, value, period, created_at, updated_at) "
      "VALUES ('ar1', 'met1', 'R', 'threshold', 'above', 1, 'day', 't', 't');"
      "INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, check_name, check_kind, check_config, "
      "created_at, updated_at) VALUES ('q1', 's1', 'e', 'event:a', 'own', 'k', '{}', 't', 't');"
      "INSERT INTO identity_mappings (id, model_id, table_schema, table_name, column_name, id_system, created_at) "
      "VALUES ('im1', 'm1', 'models', 'm', 'email', 'email', 't');"
      "INSERT INTO workspace_memories (id, key, content, created_at, updated_at) VALUES ('mem1', 'k', 'c', 't', 't');"
      "INSERT INTO chats (id, title, engine, status, created_at, updated_at) VALUES ('c1', 'C', 'claude', 'idle', 't', "
      "'t')");

  struct Case {
    const char* sql;
    bool accepted;
  } cases[] = {
      {"INSERT INTO sources (id, name, connector, created_at, updated_at, schedule_minutes) VALUES "
       "('s14', 'A', 'x', 't', 't', 14)",
       false},
      {"INSERT INTO sources (id, name, connector, created_at, updated_at, schedule_minutes) VALUES "
       "('s10081', 'A', 'x', 't', 't', 10081)",
       false},
      {"INSERT INTO sources (id, name, connector, created_at, updated_at, schedule_minutes) VALUES "
       "('s15', 'A', 'x', 't', 't', 15)",
       true},
      {"INSERT INTO sources (id, name, connector, created_at, updated_at, schedule_minutes) VALUES "
       "('snull', 'A', 'x', 't', 't', NULL)",
       true},
      {"INSERT INTO destination_inputs (destination_id, source_id, model_id) VALUES ('d1', 's1', 'm1')", false},
      {"INSERT INTO destination_inputs (destination_id) VALUES ('d1')", false},
      {"INSERT INTO destination_syncs (id, destination_id, name, source_id, settings, created_at, updated_at) VALUES "
       "('ds1', 'd1', 'S', 's1', '{}', 't', 't')",
       false},
      {"INSERT INTO destination_syncs (id, destination_id, name, model_id, settings, created_at, updated_at) VALUES "
       "('ds2', 'd1', 'S', 'm1', '{}', 't', 't')",
       true},
      {"INSERT INTO data_quality_checks (id, stream, subject_id, check_name, check_kind, check_config, created_at, "
       "updated_at) VALUES ('q2', 'e', 'event:b', 'n', 'k', '{}', 't', 't')",
       false},
      {"INSERT INTO data_quality_checks (id, model_id, stream, subject_id, check_name, check_kind, check_config, "
       "created_at, updated_at) VALUES ('q3', 'm1', 'e', 'event:a', 'own', 'other', '{}', 't', 't')",
       false},
      {"INSERT INTO data_quality_checks (id, integration_id, stream, subject_id, check_name, check_kind, "
       "check_config, default_source, created_at, updated_at) VALUES "
       "('q4', 's1', 'e', 'event:a', 'own', 'other', '{}', 'connector', 't', 't')",
       true},
      {"INSERT INTO session_settings_versions (version, idle_gap_minutes, excluded_events, created_at) VALUES "
       "(1, 0, '[]', 't')",
       false},
      {"INSERT INTO session_settings_versions (version, idle_gap_minutes, excluded_events, created_at) VALUES "
       "(2, 1441, '[]', 't')",
       false},
      {"INSERT INTO session_settings_versions (version, idle_gap_minutes, excluded_events, created_at) VALUES "
       "(3, 1440, '[]', 't')",
       true},
      {"INSERT INTO attribution_models (id, name, is_default, created_at, updated_at) VALUES "
       "('am2', 'B', 1, 't', 't')",
       false},
      {"INSERT INTO identity_id_systems (key, name, kind, normalisation, source_id, created_at) VALUES "
       "('k1', 'K', 'shared', 'exact', 's1', 't')",
       false},
      {"INSERT INTO identity_id_systems (key, name, kind, normalisation, created_at) VALUES "
       "('k2', 'K', 'device', 'exact', 't')",
       false},
      {"INSERT INTO identity_mappings (id, model_id, table_schema, table_name, column_name, id_system, created_at) "
       "VALUES ('im2', 'm1', 'models', 'm', 'email', 'other', 't')",
       false},
      {"INSERT INTO semantic_mappings (id, input_type, source_id, table_schema, table_name, data_type, "
       "column_mapping, created_at, updated_at) VALUES ('sm1', 'model', 's1', 'r', 't', 'user', '{}', 't', 't')",
       false},
      {"INSERT INTO tasks (id, title, project_id, area_id, created_at, updated_at) VALUES "
       "('t1', 'T', 'p1', 'a1', 't', 't')",
       false},
      {"INSERT INTO tasks (id, title, assignee_type, created_at, updated_at) VALUES ('t2', 'T', 'agent', 't', 't')",
       false},
      {"INSERT INTO task_tag_links (tag_id) VALUES ('g1')", false},
      {"INSERT INTO social_posts (id, status, created_at, updated_at) VALUES ('sp1', 'scheduled', 't', 't')", false},
      {"INSERT INTO mcp_decisions (id, tool, arguments, title, status, created_at) VALUES "
       "('dec1', 't', '{}', 'T', 'waiting', 't')",
       false},
      {"INSERT INTO workspace_memories (id, key, content, created_at, updated_at) VALUES "
       "('mem2', 'k', 'c', 't', 't')",
       false},
      {"INSERT INTO alert_rule_checks (id, rule_id, period_start, outcome, checked_at) VALUES "
       "('rc1', 'ar1', '2025-01-01', 'ok', 't'), ('rc2', 'ar1', '2025-01-01', 'ok', 't')",
       false},
      {"INSERT INTO chat_messages (chat_id, role, created_at) VALUES ('c1', 'user', 't'), ('c1', 'assistant', 't'), "
       "('c1', 'tool', 't'), ('c1', 'decision', 't'), ('c1', 'note', 't'), ('c1', 'presentation', 't')",
       true},
      {"INSERT INTO chat_messages (chat_id, role, created_at) VALUES ('c1', 'robot', 't')", false},
      {"INSERT INTO chat_messages (chat_id, role, created_at) VALUES ('c1', 'Tool', 't')", false},
      {"INSERT INTO chat_messages (chat_id, role, created_at) VALUES ('c1', 'tool ', 't')", false},
      {"INSERT INTO chat_messages (chat_id, role, created_at) VALUES ('c1', NULL, 't')", false},
      {"INSERT INTO chat_messages (chat_id, role, created_at) VALUES ('nobody', 'tool', 't')", false},
  };
  for (auto& c : cases) {
    auto error = db.try_exec(c.sql);
    EXPECT_EQ(!error, c.accepted) << c.sql << (error ? "\n" + *error : std::string());
  }
  EXPECT_EQ(db.value("SELECT schedule_minutes FROM sources WHERE id = 's1'"), "60");
  // A refused message role is told by the rule it breaks.
  EXPECT_EQ(db.try_exec("INSERT INTO chat_messages (chat_id, role, created_at) VALUES ('c1', 'robot', 't')"),
            "CHECK constraint failed: role IN ('user', 'assistant', 'tool', 'decision', 'note', 'presentation')");
}

TEST(MigrationSteps, AppendOnlyRowsRefuseEveryUpdate) {
  Db db;
  db.migrate_ok(kSchemaVersion);
  db.exec(
      "INSERT INTO session_settings_versions (version, idle_gap_minutes, excluded_events, created_at) VALUES "
      "(1, 30, '[]', 't');"
      "INSERT INTO attribution_models (id, name, created_at, updated_at) VALUES ('am1', 'A', 't', 't');"
      "INSERT INTO attribution_model_versions (id, model_id, version_number, channel_grouping_id, definition, "
      "created_at) VALUES ('v1', 'am1', 1, 'cg', '{}', 't');"
      "INSERT INTO attribution_settings_versions (id, version_number, definition, created_at) VALUES "
      "('s1', 1, '{}', 't');"
      "INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('t1', 'T', 't', 't');"
      "INSERT INTO task_events (id, task_id, event_type, actor_type, created_at) VALUES "
      "('e1', 't1', 'created', 'user', 't');"
      "INSERT INTO social_posts (id, created_at, updated_at) VALUES ('p1', 't', 't');"
      "INSERT INTO social_post_events (post_id, at, actor, kind) VALUES ('p1', 't', 'user', 'created')");
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"UPDATE session_settings_versions SET created_at = created_at", "a session settings version never changes"},
      {"UPDATE attribution_model_versions SET definition = '{}'", "an attribution model version never changes"},
      {"UPDATE attribution_settings_versions SET definition = 'x'", "an attribution settings version never changes"},
      {"UPDATE task_events SET payload = '{}'", "a task event never changes"},
      {"UPDATE social_post_events SET detail = '{}'", "a post event never changes"},
  };
  for (auto& c : cases) EXPECT_EQ(db.try_exec(c.sql).value_or("accepted"), c.error) << c.sql;
  // Deleting the owner still removes its history.
  db.exec("DELETE FROM tasks WHERE id = 't1'; DELETE FROM social_posts WHERE id = 'p1'");
  EXPECT_EQ(db.value("SELECT count(*) FROM task_events"), "0");
  EXPECT_EQ(db.value("SELECT count(*) FROM social_post_events"), "0");
}

TEST(MigrationSteps, DeletingAConnectionRemovesWhatHangsOffIt) {
  Db db;
  db.migrate_ok(kSchemaVersion);
  seed(db, kSchemaVersion);
  db.exec("DELETE FROM sources WHERE id = 's1'; DELETE FROM models WHERE id = 'm1'; DELETE FROM destinations");
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT count(*) FROM stream_state", "0"},
      {"SELECT count(*) FROM jobs", "0"},
      {"SELECT count(*) FROM job_events", "0"},
      {"SELECT count(*) FROM verifications", "0"},
      {"SELECT count(*) FROM destination_inputs", "0"},
      {"SELECT count(*) FROM destination_syncs", "0"},
      {"SELECT count(*) FROM destination_sync_runs", "0"},
      {"SELECT count(*) FROM push_state", "0"},
      {"SELECT count(*) FROM data_quality_checks", "0"},
      {"SELECT count(*) FROM data_quality_results", "0"},
      {"SELECT count(*) FROM identity_mappings", "0"},
      {"SELECT count(*) FROM identity_id_systems", "1"},  // the shared system has no source
      {"SELECT count(*) FROM semantic_mappings", "0"},
      {"SELECT count(*) FROM model_inputs", "0"},
      {"SELECT count(*) FROM model_tables", "0"},
      {"SELECT count(*) FROM user_mappings", "0"},
      {"SELECT count(*) FROM model_attribution_inputs", "0"},
      {"SELECT count(*) FROM google_ads_pulls", "0"},
      {"SELECT count(*) FROM metric_targets WHERE source_model_id IS NULL", "1"},
  };
  for (auto& c : cases) EXPECT_EQ(db.value(c.sql), c.expected) << c.sql;
}

}  // namespace
