/*
 * Holds the SQL text of the store's tables as four constants, which the store's start-up code
 * passes to sql::exec. A database with user_version below 1 gets all four in the order base,
 * workflow, alert, event; an older one gets the last three as upgrade steps 3 to 4, 5 to 6 and 7
 * to 8. Those steps already run inside a transaction, so a batch must not contain BEGIN or COMMIT.
 * IF NOT EXISTS leaves an existing table's columns as they are, so a column added here reaches
 * older databases only through an ALTER TABLE upgrade step as well.
 */
#include "brain/schema.hpp"

namespace tarvo_brain::schema {

// Things and links are keyed by workspace first, so two workspaces may use the same thing id,
// while a job id is unique across the whole database. With status fixed, idx_jobs_queue yields
// jobs by lane_priority, then created_at, then id, without a sort. planner_decisions has room for
// one row per thing, so a later decision has to replace the earlier one. No foreign keys are
// declared here: deleting a job leaves its job_events and outbox rows behind. Columns that
// upgrades add, such as write_lock_key and acked_at, are nullable, so rows written before them
// read as NULL.
const std::string_view kBaseBatch = R"sql(
CREATE TABLE IF NOT EXISTS things (
  workspace_id TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  trigger_mode TEXT NOT NULL,
  schedule_seconds INTEGER,
  due_at TEXT,
  event_at TEXT,
  hold_window_seconds INTEGER,
  provider_key TEXT,
  write_lock_key TEXT,
  spec_json TEXT NOT NULL,
  changed_at TEXT NOT NULL,
  last_good_run TEXT,
  last_attempt_at TEXT,
  last_attempt_outcome TEXT,
  last_error TEXT,
  same_failures INTEGER NOT NULL DEFAULT 0,
  run_requested INTEGER NOT NULL DEFAULT 0,
  last_peak_memory_bytes INTEGER,
  min_memory_budget_bytes INTEGER,
  PRIMARY KEY (workspace_id, id)
);
CREATE TABLE IF NOT EXISTS links (
  workspace_id TEXT NOT NULL,
  thing_id TEXT NOT NULL,
  input_id TEXT NOT NULL,
  wait_for_input INTEGER NOT NULL DEFAULT 0,
  optional INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (workspace_id, thing_id, input_id)
);
CREATE INDEX IF NOT EXISTS idx_links_ws_thing ON links (workspace_id, thing_id);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  thing_id TEXT NOT NULL,
  lane TEXT NOT NULL,
  lane_priority INTEGER NOT NULL,
  trigger_reason TEXT NOT NULL,
  status TEXT NOT NULL,
  provider_key TEXT,
  write_lock_key TEXT,
  memory_budget_bytes INTEGER NOT NULL,
  peak_memory_bytes INTEGER,
  rows_written INTEGER,
  created_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  last_heartbeat_at TEXT,
  deadline_at TEXT,
  worker_ref TEXT,
  error_class TEXT NOT NULL DEFAULT 'none',
  error_message TEXT,
  wait_reason TEXT,
  spec_override_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_jobs_queue ON jobs (status, lane_priority, created_at, id);
CREATE INDEX IF NOT EXISTS idx_jobs_ws_thing_status ON jobs (workspace_id, thing_id, status);
CREATE INDEX IF NOT EXISTS idx_jobs_created ON jobs (created_at DESC, id DESC);
CREATE TABLE IF NOT EXISTS job_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  at TEXT NOT NULL,
  level TEXT NOT NULL,
  event_type TEXT NOT NULL,
  message TEXT NOT NULL,
  fields_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_job_events_job_seq ON job_events (job_id, seq);
CREATE TABLE IF NOT EXISTS planner_decisions (
  workspace_id TEXT NOT NULL,
  thing_id TEXT NOT NULL,
  decided_at TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL,
  stale INTEGER NOT NULL,
  stopped_responding INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, thing_id)
);
CREATE TABLE IF NOT EXISTS limits (
  scope_key TEXT PRIMARY KEY,
  max_running INTEGER,
  max_memory_bytes INTEGER
);
CREATE TABLE IF NOT EXISTS commands (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  processed_at TEXT,
  result_message TEXT,
  acked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_commands_pending ON commands (processed_at, created_at);
CREATE TABLE IF NOT EXISTS outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  sent_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_outbox_unsent ON outbox (sent_at, seq);
)sql";

// Steps and events disappear with their run through ON DELETE CASCADE, which SQLite honours only
// on connections with foreign_keys switched on, as BrainStore::init does. parent_run_id and
// child_run_id carry no such reference, so deleting a parent leaves its child runs. The unique
// index allows one run per workspace, task and request_id: a second insert of ('w', 't', 'r1')
// fails, while runs with a NULL request_id are unlimited. Because that index is partial, an upsert
// aimed at it must repeat the WHERE condition. A step_id needs to be unique only within its run.
const std::string_view kWorkflowBatch = R"sql(
CREATE TABLE IF NOT EXISTS workflow_runs (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  name TEXT NOT NULL,
  request_id TEXT,
  parent_run_id TEXT,
  parent_step_id TEXT,
  definition_json TEXT NOT NULL,
  input_json TEXT NOT NULL DEFAULT '{}',
  output_json TEXT,
  status TEXT NOT NULL,
  error_message TEXT,
  created_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  updated_at TEXT NOT NULL,
  reported_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_ws_status ON workflow_runs (workspace_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_parent ON workflow_runs (parent_run_id, parent_step_id);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_reported ON workflow_runs (reported_at, updated_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_workflow_runs_idempotency
  ON workflow_runs (workspace_id, task_id, request_id) WHERE request_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS workflow_steps (
  run_id TEXT NOT NULL REFERENCES workflow_runs(id) ON DELETE CASCADE,
  step_id TEXT NOT NULL,
  step_order INTEGER NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  depends_on_json TEXT NOT NULL DEFAULT '[]',
  requires_approval INTEGER NOT NULL DEFAULT 0,
  spec_json TEXT NOT NULL DEFAULT '{}',
  write_lock_key TEXT,
  provider_key TEXT,
  memory_budget_bytes INTEGER NOT NULL,
  status TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 0,
  input_json TEXT,
  output_json TEXT,
  output_hash TEXT,
  job_id TEXT,
  worker_ref TEXT,
  deadline_at TEXT,
  child_run_id TEXT,
  decision_id TEXT,
  approved_by TEXT,
  approved_at TEXT,
  approval_note TEXT,
  wake_at TEXT,
  reminder_stage INTEGER NOT NULL DEFAULT 0,
  error_message TEXT,
  started_at TEXT,
  finished_at TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (run_id, step_id)
);
CREATE INDEX IF NOT EXISTS idx_workflow_steps_status ON workflow_steps (status, wake_at);
CREATE INDEX IF NOT EXISTS idx_workflow_steps_job ON workflow_steps (job_id) WHERE job_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS workflow_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL REFERENCES workflow_runs(id) ON DELETE CASCADE,
  step_id TEXT,
  attempt INTEGER,
  at TEXT NOT NULL,
  event_type TEXT NOT NULL,
  message TEXT NOT NULL,
  fields_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_workflow_events_run_seq ON workflow_events (run_id, seq);
)sql";

// alert_key is deliberately not unique in either table: one key may have many rows, and
// idx_alert_deliveries_key_created finds the newest of them first. A NULL next_retry_at never
// satisfies a comparison such as next_retry_at <= ?, so a row without a retry time is not picked
// up by one. The unsent index covers only rows whose sent_at is NULL, so it shrinks as rows are
// marked sent, and a query must state that condition to use it. Times are stored as text, so they
// sort correctly only if every writer uses the same format.
const std::string_view kAlertBatch = R"sql(
CREATE TABLE IF NOT EXISTS alert_deliveries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_key TEXT NOT NULL,
  severity TEXT NOT NULL,
  channel TEXT NOT NULL,
  message TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  http_status INTEGER,
  last_error TEXT,
  created_at TEXT NOT NULL,
  last_attempt_at TEXT,
  delivered_at TEXT,
  next_retry_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_alert_deliveries_status_retry ON alert_deliveries (status, next_retry_at);
CREATE INDEX IF NOT EXISTS idx_alert_deliveries_key_created ON alert_deliveries (alert_key, created_at DESC);
CREATE TABLE IF NOT EXISTS plane_alert_outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_key TEXT NOT NULL,
  severity TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at TEXT NOT NULL,
  sent_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_plane_alert_outbox_unsent ON plane_alert_outbox (seq) WHERE sent_at IS NULL;
)sql";

// The UNIQUE pair makes a repeated idempotency_key fail within one workspace, while another
// workspace may use the same key. An event is pending while routed_at is NULL; the pending index
// groups those rows together and orders them by occurred_at, with id settling ties, so paging has
// a stable order. The key of subscription_deliveries admits one outcome per subscription and
// event, which lets a later pass tell which subscriptions are already decided. It has no foreign
// keys, so outcomes outlive a deleted event or subscription.
const std::string_view kEventBatch = R"sql(
CREATE TABLE IF NOT EXISTS events_outbox (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  subject TEXT,
  idempotency_key TEXT NOT NULL,
  correlation_id TEXT NOT NULL,
  hop_count INTEGER NOT NULL DEFAULT 0,
  payload_json TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  routed_at TEXT,
  UNIQUE (workspace_id, idempotency_key)
);
CREATE INDEX IF NOT EXISTS idx_events_outbox_pending ON events_outbox (routed_at, occurred_at, id);
CREATE TABLE IF NOT EXISTS subscriptions (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  subject_filter TEXT,
  target_kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  policy_json TEXT NOT NULL,
  last_processed_version TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_subscriptions_match ON subscriptions (workspace_id, event_type, enabled);
CREATE TABLE IF NOT EXISTS subscription_deliveries (
  subscription_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  status TEXT NOT NULL,
  run_id TEXT,
  detail TEXT,
  delivered_at TEXT NOT NULL,
  PRIMARY KEY (subscription_id, event_id)
);
CREATE INDEX IF NOT EXISTS idx_subscription_deliveries_time ON subscription_deliveries (delivered_at);
)sql";

}  // namespace tarvo_brain::schema
