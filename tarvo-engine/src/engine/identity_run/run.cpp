#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "canonical/customers.hpp"
#include "duck/duck.hpp"
#include "engine/admission/admission.hpp"
#include "engine/computed/computed.hpp"
#include "engine/computed/customer_list.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/models.hpp"
#include "engine/control/settings.hpp"
#include "engine/identity/job.hpp"
#include "engine/identity/runner.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/mappings.hpp"
#include "engine/identity_graph/records.hpp"
#include "engine/identity_graph/trust.hpp"
#include "engine/identity_run/identity.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "identity/config.hpp"
#include "identity/incremental.hpp"
#include "identity/publish.hpp"
#include "identity/store.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::identity {

namespace {

constexpr std::string_view kTarget = "tarvo_engine::identity";
constexpr std::string_view kSchema = "identity";
constexpr const char* kRecordsModel = "customer_source_records";

using Clock = std::chrono::steady_clock;
using RunResult = std::expected<std::optional<IdentityRunSummary>, errs::Error>;

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Forgets both fingerprints, so that the next run resolves fully; a
// fingerprint that cannot be cleared only costs that run its shortcut.
void forget_fingerprints(api::EngineState& state) {
  state.identity().remember(std::nullopt);
  (void)control::set_setting(state.control(), kConfigFingerprintSetting, "");
}

std::expected<std::uint64_t, errs::Error> count(duck::Connection& conn, std::string_view table) {
  auto r = conn.query(fmt::format("SELECT count(*) FROM {}.{}", kSchema, table));
  if (!r) return std::unexpected(std::move(r.error()));
  auto n = r->int64(0, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint64_t>(n->value_or(0));
}

bool published_tables_exist(duck::Connection& reader) {
  for (const char* table :
       {"customer_identifiers", "customer_identity_evidence", "customer_profiles", "customer_list"}) {
    if (!reader.query(fmt::format("SELECT 1 FROM {}.{} LIMIT 0;", kSchema, table))) return false;
  }
  return true;
}

// The Customers model and the Users properties after a run published.
std::expected<void, errs::Error> follow_up(api::EngineState& state) {
  if (auto kept = computed::keep_customer_list(state, true); !kept) return kept;
  return state.revalidate_users();
}

void log_outcome(const RunResult& result) {
  if (!result) {
    slog::error(kTarget, fmt::format("identity run failed: {}", result.error().chain()));
  } else if (*result) {
    const auto& s = **result;
    std::vector<slog::Field> fields{slog::num("records", s.records), slog::num("profiles", s.profiles),
                                    slog::num("identifiers", s.identifiers), slog::num("seconds", s.seconds)};
    if (s.graph_bytes > 0) fields.push_back(slog::num("graph_bytes", s.graph_bytes));
    slog::log(slog::Level::Info, kTarget, "identity resolved", fields);
  }
}

// Held while a request is asked and kept, and while a run that ends finds
// none left and forgets it: a request made meanwhile stays kept.
std::mutex& asked_lock() {
  static std::mutex lock;
  return lock;
}

void start(api::EngineState& state, std::function<RunResult(api::EngineState&)> run_once) {
  {
    // Kept in the control database too, so that a run the process did not
    // live to end runs at the next start.
    std::lock_guard lock(asked_lock());
    state.identity().ask();
    if (auto kept = control::set_setting(state.control(), kAskedSetting, "1"); !kept) {
      slog::warn(kTarget, "could not keep the request for an identity run: " + kept.error().chain());
    }
  }
  auto keep = state.shared_from_this();
  auto watched = keep;
  start_job(
      state.runtime(), state.admission(), state.identity(),
      [keep = std::move(keep), run_once = std::move(run_once)] {
        log_outcome(run_once(*keep));
        std::lock_guard lock(asked_lock());
        if (keep->identity().requested()) return;
        if (auto done = control::clear_setting(keep->control(), kAskedSetting); !done) {
          slog::warn(kTarget, "could not forget the identity run's request: " + done.error().chain());
        }
      },
      kAdmissionRetry, [watched = std::move(watched)] { return watched->stopping(); });
}

}  // namespace

void request(api::EngineState& state) {
  start(state, [](api::EngineState& s) { return run(s); });
}

void request_with(api::EngineState& state, std::function<RunResult(api::EngineState&)> run_once) {
  start(state, std::move(run_once));
}

bool resume_asked(api::EngineState& state) {
  auto asked = control::setting(state.control(), kAskedSetting);
  if (!asked) {
    slog::warn(kTarget, "could not read whether an identity run was asked for: " + asked.error().chain());
    return false;
  }
  if (!*asked) return false;
  slog::info(kTarget, "an identity run asked for before the last stop runs now");
  request(state);
  return true;
}

std::expected<tarvo_identity::config::IdentityConfig, errs::Error> config(api::EngineState& state) {
  auto& db = state.control();
  auto listed = registry(state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto extra = identity_graph::extra_systems(db);
  if (!extra) return std::unexpected(std::move(extra.error()));
  auto trust = identity_graph::trust(db);
  if (!trust) return std::unexpected(std::move(trust.error()));
  auto cap = identity_graph::cap(db);
  if (!cap) return std::unexpected(std::move(cap.error()));
  auto me = control::workspace_identity(db);
  if (!me) return std::unexpected(std::move(me.error()));

  Registry all = std::move(*listed);
  for (const auto& s : *extra) all[s.key] = {s.kind, s.normalisation};
  tarvo_identity::config::IdentityConfig c;
  c.account_id = me->id;
  for (const auto& [key, system] : all) c.registry.push_back({key, system.first, system.second});
  c.pointer_systems = {"tarvo_id"};
  c.inputs = {kRecordsModel};
  for (const auto& [source, weight] : *trust) c.source_trust.emplace(source, weight);
  c.max_identifier_degree = *cap;
  c.trust_by_source = true;
  c.scoped = true;
  return c;
}

namespace {

// Staging the outputs fills the warehouse's cache with every block it
// writes, which the warehouse keeps up to its whole budget (a quarter of the
// machine) beside the run's own memory. While they are staged and swapped in,
// its limit is what it holds when publishing starts and kStagingHeadroom
// more; the budget it was opened with is given back after. The limit and
// that budget (DuckDB's texts); none when the limit would not be below it.
constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kStagingHeadroom = 256 * kMiB;

std::optional<std::pair<std::string, std::string>> staging_limit(api::EngineState& state, duck::Connection& warehouse) {
  const auto budget =
      tarvo_ingest::duckdb::Limits::for_this_machine(state.workspace().paths().warehouse_tmp()).memory_bytes;
  auto used = warehouse.query("SELECT CAST(COALESCE(sum(memory_usage_bytes), 0) AS BIGINT) FROM duckdb_memory()");
  if (!used) return std::nullopt;
  auto bytes = used->int64(0, 0);
  if (!bytes || !*bytes) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(0, **bytes)) + kStagingHeadroom;
  if (limit >= budget) return std::nullopt;
  return std::pair{fmt::format("{}MiB", limit / kMiB), fmt::format("{}MiB", budget / kMiB)};
}

}  // namespace

std::expected<std::optional<IdentityRunSummary>, errs::Error> run(api::EngineState& state) {
  auto& db = state.control();
  auto on = enabled(state);
  if (!on) return std::unexpected(std::move(on.error()));
  if (!*on) {
    forget_fingerprints(state);
    return std::nullopt;
  }
  auto inputs = has_identity_inputs(state);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  if (!*inputs) {
    {
      // Nothing was ever published when the schema holds no identifiers.
      auto writer = state.workspace().warehouse();
      auto published = writer->query(
          "SELECT count(*) FROM duckdb_tables() WHERE schema_name = 'identity' AND table_name = "
          "'customer_identifiers'");
      if (!published) return std::unexpected(std::move(published.error()));
      auto found = published->int64(0, 0);
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->value_or(0) > 0) {
        if (auto cleared = tarvo_identity::publish::clear(*writer); !cleared) {
          return std::unexpected(std::move(cleared.error()));
        }
      }
    }
    forget_fingerprints(state);
    if (auto kept = computed::keep_customer_list(state, false); !kept) return std::unexpected(std::move(kept.error()));
    // The Users properties built over the cleared tables are checked again:
    // the event aggregates of people no longer there go with them.
    if (auto rechecked = state.revalidate_users(); !rechecked) return std::unexpected(std::move(rechecked.error()));
    return std::nullopt;
  }

  const auto started = Clock::now();
  auto c = config(state);
  if (!c) return std::unexpected(std::move(c.error()));
  std::optional<tarvo_identity::publish::WorkDb> work;
  auto open_work = [&]() -> std::expected<void, errs::Error> {
    work.reset();
    auto opened = tarvo_identity::publish::WorkDb::open(state.workspace().paths().root, kRunMemory);
    if (!opened) return std::unexpected(std::move(opened.error()));
    work.emplace(std::move(*opened));
    return {};
  };
  if (auto opened = open_work(); !opened) return std::unexpected(std::move(opened.error()));
  auto base = control::tarvo_model(db, kRecordsModel);
  if (!base) return std::unexpected(std::move(base.error()));
  std::optional<duck::Connection> reader;
  auto open_reader = [&]() -> std::expected<void, errs::Error> {
    auto opened = state.workspace().reader();
    if (!opened) return std::unexpected(std::move(opened.error()));
    reader.emplace(std::move(*opened));
    return {};
  };
  if (auto opened = open_reader(); !opened) return std::unexpected(std::move(opened.error()));
  // The configuration and the records query are read from the control
  // database one after the other: a mapping saved or removed between them
  // would have its identifiers resolved under systems read without it, a
  // device's values linking persons as any other value does. The
  // configuration is read again after the query, and both once more while
  // it changed meanwhile; a change that outruns them asks for a run of its own.
  std::string sql;
  for (int attempt = 0;; ++attempt) {
    auto records = identity_graph::records_sql(db, *reader, base->has_value());
    if (!records) return std::unexpected(std::move(records.error()));
    if (!*records) return std::unexpected(errs::Error(kNoRecords));
    sql = std::move(**records);
    auto again = config(state);
    if (!again) return std::unexpected(std::move(again.error()));
    const bool steady = tarvo_identity::config::text(*again) == tarvo_identity::config::text(*c);
    c = std::move(again);
    if (steady || attempt == 2) break;
  }
  const bool forced = state.identity().take_full();

  const auto config_fp = fmt::format("{}|{}", tarvo_identity::incremental::config_fingerprint(*c), sql);
  auto stored_fp = control::setting(db, kConfigFingerprintSetting);
  if (!stored_fp) return std::unexpected(std::move(stored_fp.error()));
  const bool same_config = *stored_fp && !(*stored_fp)->empty() && **stored_fp == config_fp;

  if (!forced && published_tables_exist(*reader) && same_config) {
    auto prepared = tarvo_identity::incremental::prepare(*reader, kSchema, sql, work->conn(), *c, false);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (std::holds_alternative<tarvo_identity::incremental::Unchanged>(*prepared)) {
      slog::info(kTarget, "identity record hashes unchanged: nothing to resolve",
                 {slog::num("seconds", seconds_since(started))});
      return std::nullopt;
    }
    if (const auto* ready = std::get_if<tarvo_identity::incremental::Ready>(&*prepared)) {
      reader.reset();
      auto resolved = tarvo_identity::incremental::resolve_patch(work->conn(), *c, now_ms());
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      if (const auto* summary = std::get_if<tarvo_identity::publish::RunSummary>(&*resolved)) {
        IdentityRunSummary out;
        out.changes = static_cast<std::uint64_t>(summary->changes);
        {
          auto writer = state.workspace().warehouse();
          if (auto done =
                  tarvo_identity::publish::publish_incremental(*writer, work->conn(), *summary, started, ready->patch);
              !done) {
            return std::unexpected(std::move(done.error()));
          }
          // What is published is no longer what the last full run made of
          // its inputs: those inputs coming back must be resolved again.
          state.identity().remember(std::nullopt);
          auto evidence = count(*writer, "customer_identity_evidence");
          if (!evidence) return std::unexpected(std::move(evidence.error()));
          auto identifiers = count(*writer, "customer_identifiers");
          if (!identifiers) return std::unexpected(std::move(identifiers.error()));
          auto profiles = count(*writer, "customer_profiles");
          if (!profiles) return std::unexpected(std::move(profiles.error()));
          out.records = *evidence;
          out.identifiers = *identifiers;
          out.profiles = *profiles;
        }
        work.reset();
        if (auto done = follow_up(state); !done) return std::unexpected(std::move(done.error()));
        out.seconds = seconds_since(started);
        return out;
      }
      slog::info(kTarget, "identity falling back to full rebuild",
                 {slog::str("reason", std::get<tarvo_identity::incremental::Fallback>(*resolved).reason)});
      // The patch's work database holds only the affected records: the full
      // road starts from a fresh one.
      if (auto opened = open_work(); !opened) return std::unexpected(std::move(opened.error()));
      if (auto opened = open_reader(); !opened) return std::unexpected(std::move(opened.error()));
    } else {
      slog::info(kTarget, "identity falling back to full rebuild",
                 {slog::str("reason", std::get<tarvo_identity::incremental::Fallback>(*prepared).reason)});
      if (auto opened = open_work(); !opened) return std::unexpected(std::move(opened.error()));
    }
  }

  auto previous = tarvo_identity::publish::load_inputs(*reader, sql, work->conn());
  if (!previous) return std::unexpected(std::move(previous.error()));
  reader.reset();
  auto inputs_fp = tarvo_identity::publish::fingerprint(work->conn(), *c, *previous);
  if (!inputs_fp) return std::unexpected(std::move(inputs_fp.error()));
  if (!forced && state.identity().remembered() == *inputs_fp) {
    slog::info(kTarget, "identity's inputs have not changed since its last run: nothing to resolve",
               {slog::num("seconds", seconds_since(started))});
    return std::nullopt;
  }
  tarvo_identity::store::RunReport report;
  auto summary = tarvo_identity::publish::resolve(work->conn(), *c, *previous, now_ms(), &report);
  if (!summary) return std::unexpected(std::move(summary.error()));
  {
    auto writer = state.workspace().warehouse();
    std::optional<tarvo_identity::store::CacheReleased> bounded;
    if (auto limit = staging_limit(state, *writer)) bounded.emplace(*writer, limit->first, std::move(limit->second));
    if (auto done = tarvo_identity::publish::publish(*writer, work->conn(), *summary, started); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // The work database's cache is not needed by the Customers model.
  work.reset();
  if (auto done = follow_up(state); !done) return std::unexpected(std::move(done.error()));
  state.identity().remember(*inputs_fp);
  if (auto stored = control::set_setting(db, kConfigFingerprintSetting, config_fp); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  IdentityRunSummary out;
  out.records = static_cast<std::uint64_t>(summary->records);
  out.identifiers = static_cast<std::uint64_t>(summary->identifiers);
  out.profiles = static_cast<std::uint64_t>(summary->profiles);
  out.changes = static_cast<std::uint64_t>(summary->changes);
  out.seconds = seconds_since(started);
  out.graph_bytes = report.graph_bytes;
  return out;
}

}  // namespace tarvo_engine::identity
