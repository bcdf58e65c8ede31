/*
 * Times two engine paths on generated data, each against a plain SQL reference that must give the
 * same answer. The decision list is fetched over the socket and compared with its SELECT on a copy
 * of the control database; an alert pass is compared with one hand-written count per rule. Both
 * share one engine state and one fixed time, and the data must be written before the copy is taken
 * or the rules are evaluated. A set-up error ends the process, while a wrong answer only clears
 * the `ok` flag, so the figures still come back.
 */
#include "support/decision_figures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "duck/duck.hpp"
#include "engine/api/router.hpp"
#include "engine/control/alerts.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/metrics.hpp"
#include "engine/control/settings.hpp"
#include "engine/metrics/alerts.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/runtime.hpp"
#include "sqlite/sqlite.hpp"
#include "support/canonical_events.hpp"
#include "support/socket_client.hpp"

namespace bench_support {
namespace {

using namespace tarvo_engine;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kDecisions = 100'000;
constexpr int kRules = 50;
// The pass runs at noon on 15 December 2024: it evaluates 14 December.
const auto kNow = std::chrono::sys_days{std::chrono::year{2024} / 12 / 15} + std::chrono::hours(12);

// std::exit does not unwind the stack, so local objects in the callers are not destroyed on this
// path.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_tasks: %s\n", what.c_str());
  std::exit(1);
}

// Returns the upper of the two middle values for an even count, and 0 when there are no samples.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// 100,000 decisions ending now: one in 250 pending and made within the day,
// the rest in final states, spread back over 60 days.
void write_decisions(control::ControlDb& db, std::chrono::system_clock::time_point now) {
  auto done = db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    // All 100,000 inserts share one transaction, which spares a commit per row.
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto st = c.prepare(
        "INSERT INTO mcp_decisions (id, tool, arguments, title, status, created_at, decided_at, used_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?6)");
    if (!st) return std::unexpected(st.error());
    static const char* kFinal[] = {"used", "denied", "expired"};
    for (int i = 0; i < kDecisions; ++i) {
      bool pending = i % 250 == 0;
      // Pending rows are at most 79,750 seconds old, so they stay within the day. The others start
      // at one day, and the modulus of 5,097,600 seconds, which is 59 days, keeps them under 60.
      // Row 99,999 comes out 88,749 seconds old.
      auto age = pending ? std::chrono::seconds(i % 80'000) : std::chrono::seconds(86'400 + (i * 51LL) % 5'097'600);
      (void)st->bind(1, fmt::format("d{:06}", i));
      (void)st->bind(2, "sync_source");
      (void)st->bind(3, fmt::format(R"({{"source":"s{}"}})", i % 40));
      (void)st->bind(4, fmt::format("Sync source {}", i % 40));
      (void)st->bind(5, pending ? "pending" : kFinal[i % 3]);
      (void)st->bind(6, control::timestamp(now - age));
      if (auto r = st->run(); !r) return r;
      // The statement has to be reset before the next row can be bound.
      st->reset();
    }
    return tx->commit();
  });
  if (!done) fail("writing decisions: " + done.error().chain());
}

// The rowid tie-break decides real cases here: pending ages repeat after 80,000 rows, so decisions
// 0 and 80,000 have the same created_at and the later insert comes first. Without it the order of
// such pairs would not be fixed, and the comparison of ID lists depends on order.
constexpr const char* kPendingSql =
    "SELECT id, tool, arguments, title, status, created_at, decided_at, used_at, chat_id FROM mcp_decisions "
    "WHERE status = 'pending' ORDER BY created_at DESC, rowid DESC LIMIT 100";

std::vector<std::string> reference_ids(sqlite::Connection& c) {
  auto st = c.prepare(kPendingSql);
  if (!st) fail(st.error().chain());
  std::vector<std::string> ids;
  // A failed step ends the loop just as the last row does; the caller's check for 100 IDs catches
  // a list cut short in the first comparison.
  while (st->step().value_or(false)) {
    ids.push_back(st->column_text(0).value_or(""));
    // The other eight columns are read and dropped, so the reference also pays for fetching the
    // values and not just the IDs.
    for (int col = 1; col < 9; ++col) (void)st->column_text(col);
  }
  return ids;
}

std::vector<std::string> answered_ids(const std::string& body) {
  std::vector<std::string> ids;
  // Parsing runs with exceptions off, so a malformed body becomes a discarded value, fails the
  // object test and gives an empty list, which cannot equal the 100 expected IDs.
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return ids;
  for (const auto& d : j["data"]) ids.push_back(d["id"]);
  return ids;
}

// The event each rule's metric counts.
std::string event_of(int rule) { return fmt::format("event_{}", rule % 30 + 1); }

// Saves one metric and one daily threshold rule per index. The metric comes first because the rule
// is created against its ID. There are 30 event names for 50 rules, so rules 0 and 30 both count
// event_1.
void write_rules(control::ControlDb& db) {
  for (int i = 0; i < kRules; ++i) {
    control::metrics::SavedMetricInput m{
        .id = fmt::format("m{:02}", i), .name = fmt::format("Metric {}", i), .status = "active"};
    m.definition =
        decode::read_json(fmt::format(R"({{"version":2,"reportType":"segmentation","measures":[{{"kind":"event",)"
                                      R"("id":"m1","entityId":"e","eventName":"{}","aggregation":"count"}}],)"
                                      R"("metricOutput":{{"kind":"measure","measureId":"m1"}}}})",
                                      event_of(i)))
            .value();
    if (auto r = control::metrics::create_saved_metric(db, m); !r) fail(r.error().message());
    auto rule = control::alerts::create_alert_rule(db, *m.id,
                                                   {.id = fmt::format("r{:02}", i),
                                                    .name = "Busy",
                                                    .condition_kind = "threshold",
                                                    .op = "above",
                                                    .value = 1,
                                                    .period = "day"});
    if (!rule) fail(rule.error().message());
  }
}

// Every rule due again: no period checked, no check rows.
void reset_rules(control::ControlDb& db) {
  // Clearing last_value also protects the comparison: a rule the next pass skips reads as -1 in
  // evaluated() instead of repeating the value of the pass before.
  auto r = db.with([](sqlite::Connection& c) {
    return c.exec(
        "DELETE FROM alert_rule_checks; UPDATE alert_rules SET state = NULL, state_reason = NULL, "
        "last_period_start = NULL, last_checked_at = NULL, last_value = NULL");
  });
  if (!r) fail(r.error().chain());
}

// The 50 series the pass evaluates, by hand: each rule's event counted per
// UTC day over the two days of its grid.
std::vector<double> reference_series(duck::Connection& c) {
  std::vector<double> last_days;
  for (int i = 0; i < kRules; ++i) {
    // The range is half open, from the start of 13 December up to but not including 15 December,
    // so it yields at most two rows, one per day.
    auto r = c.query(fmt::format(
        "SELECT CAST(CAST(event_time AS DATE) AS VARCHAR) AS d, count(*) FROM models.events WHERE event_name = '{}' "
        "AND event_time >= "
        "TIMESTAMPTZ '2024-12-13 00:00:00+00' AND event_time < TIMESTAMPTZ '2024-12-15 00:00:00+00' GROUP BY 1 "
        "ORDER BY 1",
        event_of(i)));
    if (!r) fail(r.error().chain());
    // A day without events has no row in the grouped result, so the count stays 0.
    double last = 0;
    for (std::size_t row = 0; row < r->row_count(); ++row) {
      if (r->text(row, 0).value().value_or("") == "2024-12-14")
        last = static_cast<double>(r->int64(row, 1).value().value_or(0));
    }
    last_days.push_back(last);
  }
  return last_days;
}

// Lists the values in rule order, the order reference_series() uses, so the two vectors can be
// compared element by element. A missing rule or value becomes -1, which no event count can equal.
std::vector<double> evaluated(control::ControlDb& db) {
  std::vector<double> out;
  for (int i = 0; i < kRules; ++i) {
    auto rule = control::alerts::alert_rule(db, fmt::format("r{:02}", i));
    out.push_back(rule && *rule && (*rule)->last_value ? *(*rule)->last_value : -1);
  }
  return out;
}

}  // namespace

// `divisor` shrinks the event table, not the decisions or rules. `runs` is the number of timed
// samples per figure; with 0 the medians come out as 0. The directory must be fresh for each call.
DecisionFigures measure_decisions(rt::Runtime& runtime, const std::filesystem::path& dir, std::uint64_t divisor,
                                  int runs) {
  DecisionFigures figures{.decisions = kDecisions, .rules = kRules};
  auto ws = workspace::Workspace::open(workspace::WorkspacePaths{dir / "ws"});
  if (!ws) fail(ws.error().chain());
  {
    auto w = (*ws)->warehouse();
    if (auto made = support::write_mapped_events(*w, "main.bench_events", divisor); !made) fail(made.error().chain());
    // Events without a time are left out, and the generated table is dropped once models.events
    // has been made from it.
    auto events = w->query(
        "CREATE SCHEMA IF NOT EXISTS models; CREATE TABLE models.events AS SELECT event_name, user_id, user_id AS "
        "vuid, CAST(\"timestamp\" AS TIMESTAMPTZ) AS event_time, 's1' AS source_id, properties->>'utm_source' AS "
        "utm_source, properties FROM main.bench_events WHERE \"timestamp\" IS NOT NULL; DROP TABLE "
        "main.bench_events");
    if (!events) fail(events.error().chain());
  }
  api::StartOptions options;
  options.assertion = std::make_unique<NoSleep>();
  options.keychain = bench_support::own_keychain(dir);
  auto state = api::EngineState::create(std::move(*ws), std::move(options), false, runtime);
  auto& db = state->control();
  if (!control::set_setting(db, "time_zone", "UTC")) fail("cannot set the time zone");
  // Fixes the control database's clock at the same noon used for the decision ages and the alert
  // pass, so the results do not depend on the day the benchmark runs.
  db.set_clock([] { return std::chrono::system_clock::time_point(kNow); });
  write_decisions(db, kNow);
  write_rules(db);

  // Decisions: the route over the socket against its SELECT on a copy.
  std::vector<double> listed, by_hand, status_ms;
  {
    // VACUUM INTO writes a complete copy and fails if the target already holds data. It runs after
    // the decisions are written, so the copy contains them all.
    auto copy = dir / "control-copy.sqlite";
    auto vacuumed =
        db.with([&](sqlite::Connection& c) { return c.exec(fmt::format("VACUUM INTO '{}'", copy.string())); });
    if (!vacuumed) fail(vacuumed.error().chain());
    auto ref = sqlite::Connection::open(copy);
    if (!ref) fail(ref.error().chain());
    Served served(runtime, dir / "engine.sock", api::router(state), engine_options());
    KeepAliveClient client(dir / "engine.sock");
    std::string body;
    std::vector<std::string> want = reference_ids(*ref);
    if (client.get("/v1/decisions?status=pending", &body) != 200) fail("the decision list failed: " + body);
    // 400 decisions are pending and the SELECT stops at 100, so a full page is expected. The size
    // test keeps two equally empty lists from passing as a match.
    if (answered_ids(body) != want || want.size() != 100) {
      std::fprintf(stderr, "bench_tasks: the listed decisions differ from the reference\n");
      figures.ok = false;
    }
    for (int r = 0; r < runs; ++r) {
      // The request and the reference query take turns. Parsing the answer stays outside both
      // timed spans, and only the last answer is compared, after the loop.
      auto t0 = Clock::now();
      if (client.get("/v1/decisions?status=pending", &body) != 200) figures.ok = false;
      listed.push_back(ms_since(t0));
      t0 = Clock::now();
      want = reference_ids(*ref);
      by_hand.push_back(ms_since(t0));
    }
    if (answered_ids(body) != want) figures.ok = false;
    // The floor of any answer over the socket, for reading the figures.
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      if (client.get("/v1/status", &body) != 200) figures.ok = false;
      status_ms.push_back(ms_since(t0));
    }
  }

  // Alerts: one pass with every rule due against the 50 series by hand.
  std::vector<double> ticks, series;
  {
    auto reader = state->workspace().reader();
    if (!reader) fail(reader.error().chain());
    std::vector<double> want = reference_series(*reader);
    // Runs one pass more than asked for. Pass 0 is checked like the rest, but its times are left
    // out.
    for (int r = 0; r <= runs; ++r) {
      reset_rules(db);
      auto t0 = Clock::now();
      auto checked = metrics::alerts::tick(*state, kNow);
      double tick_ms = ms_since(t0);
      // After the reset every rule is due, so a pass that counts other than 50 did not do the work
      // being timed.
      if (checked != static_cast<std::uint64_t>(kRules)) {
        std::fprintf(stderr, "bench_tasks: the pass checked %llu rules\n", static_cast<unsigned long long>(checked));
        figures.ok = false;
      }
      // Exact comparison of doubles works here because both sides are whole event counts.
      if (evaluated(db) != want) {
        std::fprintf(stderr, "bench_tasks: the evaluated values differ from the reference\n");
        figures.ok = false;
      }
      t0 = Clock::now();
      // The reference is computed again to time it, and its result becomes the expected value of
      // the next pass.
      want = reference_series(*reader);
      double ref_ms = ms_since(t0);
      if (r == 0) continue;  // the warm-up
      ticks.push_back(tick_ms);
      series.push_back(ref_ms);
    }
  }
  figures.decisions_ms = median(listed);
  figures.decisions_ref_ms = median(by_hand);
  figures.tick_ms = median(ticks);
  figures.tick_ref_ms = median(series);
  figures.status_ms = median(status_ms);
  // Gives up this function's hold on the engine state before returning; the server given
  // router(state) and the reader have already left their scopes.
  state.reset();
  return figures;
}

}  // namespace bench_support
