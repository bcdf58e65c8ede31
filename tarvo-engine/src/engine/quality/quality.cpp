#include "engine/quality/quality.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/models/readers.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/streams/streams.hpp"
#include "engine/studio/deadline.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/quality/quality.hpp"

namespace tarvo_engine::quality {

namespace {

namespace iq = tarvo_ingest::quality;
using json = nlohmann::ordered_json;

constexpr const char* kActiveSourceChecks = "integration_id = ?1 AND is_active = 1";
constexpr const char* kActiveModelChecks = "model_id = ?1 AND is_active = 1";

// The engine's time limit on the statements of one check, or of one scan
// that several checks share.
class DeadlineWatch : public iq::Watch {
 public:
  DeadlineWatch(duck::Connection& conn, std::chrono::milliseconds limit) : conn_(conn), limit_(limit) {}
  void begin() override { deadline_.emplace(studio::Deadline::start(conn_, limit_)); }
  std::optional<std::string> end() override {
    const bool expired = deadline_ && deadline_->expired();
    deadline_.reset();
    if (!expired) return std::nullopt;
    return fmt::format("The check took longer than {:g} seconds and was stopped.",
                       static_cast<double>(limit_.count()) / 1000.0);
  }

 private:
  duck::Connection& conn_;
  std::chrono::milliseconds limit_;
  std::optional<studio::Deadline> deadline_;
};

struct Pending {
  control::StoredCheck check;
  iq::CheckContext context;
};

iq::CheckResult error_result(std::string message) {
  iq::CheckResult r;
  r.status = iq::CheckStatus::Error;
  r.message = std::move(message);
  return r;
}

void count(Summary& summary, const iq::CheckResult& result, const json& config) {
  switch (result.status) {
    case iq::CheckStatus::Passed:
      ++summary.passed;
      return;
    case iq::CheckStatus::Failed:
      ++summary.failed;
      return;
    case iq::CheckStatus::Warning: {
      // A failure under "warn" is told as a warning with the outcome failed.
      // A column rule that found no value to test warns too, under any
      // policy: it tested nothing, so it was not checked.
      auto policy = tarvo_ingest::quality::Policy::of(config);
      const json recorded = result.metadata.is_object() ? result.metadata.value("check_policy", json()) : json();
      const bool failed = recorded.is_object() && recorded.value("outcome", json()) == "failed";
      if (policy && *policy && (*policy)->kind == tarvo_ingest::quality::Policy::Warn && failed) {
        ++summary.warned;
      } else {
        ++summary.not_checked;
      }
      return;
    }
    default:
      ++summary.not_checked;
  }
}

// The checks evaluated in order on the reader, without recording anything:
// `ran[i]` belongs to `checks[i]`. A lookup error ends the list before the
// check it met and is kept in `stop`; the checks before it are evaluated.
struct Evaluated {
  std::vector<Trial> ran;
  std::optional<errs::Error> stop;
};

// Whether the warehouse holds the table or view; true when that cannot be
// read, which the check's own run then reports.
bool still_there(duck::Connection& reader, const TableRef& table) {
  auto kind = warehouse::relation_kind(reader, table.schema, table.table);
  return !kind || *kind != warehouse::RelationKind::None;
}

Evaluated evaluate_checks(api::EngineState& state, duck::Connection& reader, const std::vector<Pending>& checks) {
  struct Prepared {
    std::string started_at;
    std::optional<iq::CheckResult> ready;  // made here, not by evaluation
    std::size_t input = 0;
  };
  std::vector<Prepared> prepared;
  std::vector<iq::CheckInput> inputs;
  Evaluated out;
  for (const auto& pending : checks) {
    const auto& check = pending.check;
    Prepared p{control::timestamp(state.control().now()), std::nullopt, 0};
    auto table = subject(state, check);
    if (!table) {
      out.stop = std::move(table.error());
      break;
    }
    auto kind = iq::parse_kind(check.kind);
    json config = check.config;
    if (!*table || !kind) {
      p.ready = error_result("the table or model this check reads is gone");
    } else if (*kind == iq::Kind::CustomSql && !(config.is_object() && config.contains("column_rule"))) {
      const std::string sql = config.is_object() && config.contains("sql") && config["sql"].is_string()
                                  ? config["sql"].get<std::string>()
                                  : std::string();
      if (sql.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        p.ready = error_result("custom_sql requires `sql`");
      } else if (auto analysis = studio::analyze_with(reader, sql); !analysis) {
        p.ready = error_result(fmt::format("custom_sql rejected: {}", studio::message(analysis.error())));
      } else {
        // Its result shows what it reads: a table another failing blocking
        // check holds back is not read through it. Its own table it always
        // reads, or a check that blocks could never pass again.
        std::vector<TableRef> others;
        for (const auto& t : analysis->tables) {
          if (!(t == **table)) others.push_back(t);
        }
        auto block = others.empty() ? std::expected<std::optional<Block>, errs::Error>(std::optional<Block>())
                                    : read_block(state, others);
        if (!block) {
          out.stop = std::move(block.error());
          break;
        }
        if (*block) {
          p.ready = error_result(
              fmt::format("custom_sql reads {}, which is held back: {}", (*block)->table, (*block)->message()));
        } else {
          // The statement that runs is DuckDB's reading of it, for this run only.
          config["sql"] = analysis->sql;
        }
      }
    }
    std::optional<iq::Target> reference;
    if (!p.ready && config.is_object() && config.contains("ref_subject_id") && config["ref_subject_id"].is_string()) {
      if (auto ref = readable(config["ref_subject_id"].get<std::string>())) {
        // What it compares with may have gone with its source or model since.
        if (!still_there(reader, *ref)) {
          p.ready = error_result("the table or model this check compares with is gone");
        } else {
          reference = iq::Target{ref->schema, ref->table};
        }
      }
    }
    if (!p.ready) {
      p.input = inputs.size();
      inputs.push_back(iq::CheckInput{.target = iq::Target{(*table)->schema, (*table)->table},
                                      .reference = std::move(reference),
                                      .kind = *kind,
                                      .settings = std::move(config),
                                      .context = pending.context});
    }
    prepared.push_back(std::move(p));
  }
  DeadlineWatch watch(reader, state.check_time_limit());
  // Ages are measured on the clock that stamps the run and the streams'
  // last successes, so a result never reads its own start as stale.
  auto results = iq::evaluate_all(reader, inputs, state.control().now(), &watch);
  for (auto& p : prepared) {
    out.ran.push_back(Trial{std::move(p.started_at), p.ready ? std::move(*p.ready) : std::move(results[p.input])});
  }
  return out;
}

// Records one evaluated run of a stored check, counts it and keeps the
// alert it raised.
std::expected<void, errs::Error> record(api::EngineState& state, const control::StoredCheck& check,
                                        const std::optional<std::string>& job_id, const Trial& ran, Summary& summary) {
  auto alert = control::add_quality_result(
      state.control(), check.id, job_id,
      control::ResultRecord{std::string(iq::status_name(ran.result.status)), ran.result.stored(), &check.config},
      ran.started_at);
  if (!alert) {
    // A check removed or changed while it ran has nothing to record its
    // result on (the change ran it again); it is no failure of the checks
    // run beside it.
    if (alert.error().find<control::ChangedWhileRunning>()) return {};
    if (auto kept = control::quality_check(state.control(), check.id); kept && !*kept) return {};
    return std::unexpected(std::move(alert.error()));
  }
  count(summary, ran.result, check.config);
  if (*alert) summary.alerts.push_back(Alert{check.name, **alert, ran.result.message});
  return {};
}

// Runs the checks in order on the reader and records each result. A store
// or lookup error ends the run; the results evaluated before it are still
// recorded.
std::expected<void, errs::Error> run_checks(api::EngineState& state, duck::Connection& reader,
                                            const std::vector<Pending>& checks,
                                            const std::optional<std::string>& job_id, Summary& summary) {
  auto evaluated = evaluate_checks(state, reader, checks);
  for (std::size_t i = 0; i < evaluated.ran.size(); ++i) {
    if (auto done = record(state, checks[i].check, job_id, evaluated.ran[i], summary); !done) return done;
  }
  if (evaluated.stop) return std::unexpected(std::move(*evaluated.stop));
  return {};
}

// Which of the streams are on, from their stored settings.
std::set<std::string> streams_on(const tarvo_ingest::manifest::Manifest& manifest,
                                 const std::vector<control::StreamStateRow>& states) {
  std::set<std::string> on;
  for (const auto& [name, spec] : manifest.streams) {
    const control::StreamStateRow* row = nullptr;
    for (const auto& r : states) {
      if (r.stream == name) row = &r;
    }
    if (streams::settings(name, spec, row).enabled) on.insert(name);
  }
  return on;
}

// The stream whose sync a check's facts come from: the one a freshness
// check by stream names in its settings, which need not be the stream that
// writes the table it reads; for other checks, the check's own stream.
std::string counted_stream(const control::StoredCheck& check) {
  if (check.kind == iq::kind_name(iq::Kind::Freshness) && check.config.is_object()) {
    const json mode = check.config.value("mode", json());
    const json stream = check.config.value("stream", json());
    if (mode == "stream" && stream.is_string() && !stream.get_ref<const std::string&>().empty())
      return stream.get<std::string>();
  }
  return check.stream;
}

std::expected<iq::CheckContext, errs::Error> stream_context(api::EngineState& state, const std::string& source_id,
                                                            const std::string& stream,
                                                            const std::set<std::string>& on) {
  iq::CheckContext context;
  if (stream.empty()) return context;
  auto at = control::sources::stream_succeeded_at(state.control(), source_id, stream);
  if (!at) return std::unexpected(std::move(at.error()));
  if (*at) context.last_success = iq::parse_time(**at);
  context.stream_off = !on.contains(stream);
  return context;
}

}  // namespace

std::optional<std::string> Summary::line() const {
  if (passed == 0 && failed == 0 && warned == 0 && not_checked == 0) return std::nullopt;
  std::vector<std::string> parts{fmt::format("{} passed", passed)};
  if (failed) parts.push_back(fmt::format("{} failed", failed));
  if (warned) parts.push_back(fmt::format("{} warned", warned));
  if (not_checked) parts.push_back(fmt::format("{} not checked", not_checked));
  return fmt::format("Data quality: {}", fmt::join(parts, ", "));
}

std::string Block::message() const {
  const std::string who = model_name ? fmt::format("Model \"{}\"", *model_name) : std::string("This data");
  return fmt::format("{} is blocked by check \"{}\". A passing check restores access.", who, check_name);
}

std::optional<TableRef> readable(std::string_view text) {
  auto parts = iq::kinds::split_subject(text);
  if (!parts || (parts->first != "raw" && parts->first != "models")) return std::nullopt;
  return TableRef{parts->first, parts->second};
}

std::expected<std::optional<TableRef>, errs::Error> subject(api::EngineState& state,
                                                            const control::StoredCheck& check) {
  if (!check.model_id) return readable(check.subject_id);
  auto model = control::model(state.control(), *check.model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model) return std::optional<TableRef>();
  return std::optional<TableRef>(TableRef{"models", (*model)->slug});
}

std::expected<Summary, errs::Error> check_source(api::EngineState& state, const connectors::Connector& connector,
                                                 const std::string& source_id, const std::optional<std::string>& job_id,
                                                 const std::vector<std::string>& streams) {
  const std::string now = control::timestamp(state.control().now());
  if (!streams.empty()) {
    if (auto done = control::sources::set_streams_succeeded(state.control(), source_id, streams, now); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // The streams as the source syncs them: one per listed table for a
  // source that lists its tables.
  auto source = control::sources::source(state.control(), source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  const auto manifest =
      connectors::run_manifest(connector, *source ? (*source)->config_object() : nlohmann::ordered_json::object());
  auto states = control::sources::stream_states(state.control(), source_id);
  if (!states) return std::unexpected(std::move(states.error()));
  const auto on = streams_on(*manifest, *states);

  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto raw = warehouse::raw_tables(*reader, tarvo_ingest::duckdb::raw_table_name(connector.id(), source_id, ""));
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::set<std::string> existing;
  for (const auto& t : *raw) existing.insert(t.name);

  std::vector<control::DesiredCheck> desired;
  for (const auto& [name, spec] : manifest->streams) {
    if (!spec.output.quality || !on.contains(name)) continue;
    const std::string part = spec.output.table_suffix.value_or(name);
    const std::string table = tarvo_ingest::duckdb::raw_table_name(connector.id(), source_id, part);
    if (!existing.contains(table)) continue;
    for (auto& d : iq::defaults(part, name, *spec.output.quality)) {
      desired.push_back(control::DesiredCheck{.stream = name,
                                              .subject_id = fmt::format("{}.{}", "raw", table),
                                              .name = std::move(d.name),
                                              .config = std::move(d.settings),
                                              .kind = std::string(iq::kind_name(d.kind))});
    }
  }
  if (auto synced = control::sync_default_checks(state.control(), source_id, desired); !synced) {
    return std::unexpected(std::move(synced.error()));
  }

  std::vector<Pending> pending;
  auto checks = control::quality_checks_where(state.control(), kActiveSourceChecks, source_id);
  if (!checks) return std::unexpected(std::move(checks.error()));
  for (auto& check : *checks) {
    auto context = stream_context(state, source_id, counted_stream(check), on);
    if (!context) return std::unexpected(std::move(context.error()));
    pending.push_back(Pending{std::move(check), *context});
  }
  std::vector<models::TableRef> tables;
  for (const auto& name : existing) tables.push_back({"raw", name});
  if (!tables.empty()) {
    auto readers = models::readers_closure(state, tables);
    if (!readers) return std::unexpected(std::move(readers.error()));
    for (const auto& model_id : *readers) {
      auto model_checks = control::quality_checks_where(state.control(), kActiveModelChecks, model_id);
      if (!model_checks) return std::unexpected(std::move(model_checks.error()));
      for (auto& check : *model_checks) pending.push_back(Pending{std::move(check), {}});
    }
  }
  Summary summary;
  if (auto ran = run_checks(state, *reader, pending, job_id, summary); !ran)
    return std::unexpected(std::move(ran.error()));
  return summary;
}

std::expected<Summary, errs::Error> check_model(api::EngineState& state, const std::string& model_id,
                                                const std::optional<std::string>& job_id) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto checks = control::quality_checks_where(state.control(), kActiveModelChecks, model_id);
  if (!checks) return std::unexpected(std::move(checks.error()));
  std::vector<Pending> pending;
  for (auto& check : *checks) pending.push_back(Pending{std::move(check), {}});
  Summary summary;
  if (auto ran = run_checks(state, *reader, pending, job_id, summary); !ran)
    return std::unexpected(std::move(ran.error()));
  return summary;
}

std::expected<Trial, errs::Error> try_check(api::EngineState& state, const control::StoredCheck& check) {
  iq::CheckContext context;
  if (const std::string stream = counted_stream(check); check.source_id && !stream.empty()) {
    auto source = control::sources::source(state.control(), *check.source_id);
    if (!source) return std::unexpected(std::move(source.error()));
    std::set<std::string> on;
    if (*source) {
      if (auto connector = connectors::Connector::resolve(state.control(), (*source)->connector)) {
        auto states = control::sources::stream_states(state.control(), *check.source_id);
        on = streams_on(*connectors::run_manifest(*connector, (*source)->config_object()),
                        states ? *states : std::vector<control::StreamStateRow>{});
      }
    }
    auto built = stream_context(state, *check.source_id, stream, on);
    if (!built) return std::unexpected(std::move(built.error()));
    context = *built;
  }
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto evaluated = evaluate_checks(state, *reader, {Pending{check, context}});
  if (evaluated.stop) return std::unexpected(std::move(*evaluated.stop));
  return std::move(evaluated.ran.front());
}

std::expected<Summary, errs::Error> record_trial(api::EngineState& state, const control::StoredCheck& check,
                                                 const Trial& trial) {
  Summary summary;
  if (auto done = record(state, check, std::nullopt, trial, summary); !done) return std::unexpected(done.error());
  return summary;
}

std::expected<Summary, errs::Error> check_now(api::EngineState& state, const control::StoredCheck& check) {
  auto trial = try_check(state, check);
  if (!trial) return std::unexpected(std::move(trial.error()));
  return record_trial(state, check, *trial);
}

std::expected<std::optional<Block>, errs::Error> read_block(api::EngineState& state,
                                                            const std::vector<TableRef>& tables) {
  auto blocks = control::failing_blocks(state.control());
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  if (tables.empty() || blocks->empty()) return std::optional<Block>();
  // Every table the readers reach: the given ones and what their models read.
  // The canonical events are what the Events model reads of the sources, and
  // a computed property's view reads the Events or the Customers model.
  std::set<std::pair<std::string, std::string>> guarded;
  std::vector<TableRef> queue = tables;
  std::optional<std::vector<control::ComputedProperty>> computed;
  while (!queue.empty()) {
    TableRef t = std::move(queue.back());
    queue.pop_back();
    if (!guarded.insert({t.schema, t.table}).second) continue;
    if (t.schema == "tarvo" && t.table == "canonical_events") queue.push_back(TableRef{"models", "events"});
    if (t.schema != "models") continue;
    auto id = control::model_id_by_slug(state.control(), t.table);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) {
      if (!computed) {
        auto listed = control::computed_properties(state.control());
        if (!listed) return std::unexpected(std::move(listed.error()));
        computed = std::move(*listed);
      }
      for (const auto& property : *computed) {
        if (property.view_name != t.table) continue;
        // A property of the people reads the Customers, and may count
        // their events.
        queue.push_back(TableRef{"models", "events"});
        if (control::computed_level(property.config) == "user_profile")
          queue.push_back(TableRef{"models", "customers"});
      }
      continue;
    }
    auto model = control::model(state.control(), **id);
    if (!model) return std::unexpected(std::move(model.error()));
    if (!*model) continue;
    for (const auto& input : (*model)->inputs) queue.push_back(TableRef{input.schema, input.table});
  }
  for (const auto& [check, message] : *blocks) {
    auto table = subject(state, check);
    if (!table) return std::unexpected(std::move(table.error()));
    if (!*table || !guarded.contains({(*table)->schema, (*table)->table})) continue;
    Block block{check.id, check.name, fmt::format("{}.{}", (*table)->schema, (*table)->table), std::nullopt};
    if (check.model_id) {
      auto model = control::model(state.control(), *check.model_id);
      if (!model) return std::unexpected(std::move(model.error()));
      if (*model) block.model_name = (*model)->name;
    }
    return std::optional<Block>(std::move(block));
  }
  return std::optional<Block>();
}

}  // namespace tarvo_engine::quality
