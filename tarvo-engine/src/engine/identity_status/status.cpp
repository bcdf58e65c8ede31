#include "engine/identity_status/status.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "canonical/customers.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/models.hpp"
#include "engine/control/settings.hpp"
#include "engine/identity/runner.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/identity_graph/mappings.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::identity {

namespace {

constexpr const char* kRecordsModel = "customer_source_records";

// The sources whose customer ids count a person as identified.
constexpr const char* kContactSources = "'shopify', 'hubspot', 'stripe', 'klaviyo', 'customerio', 'salesforce'";

std::optional<IdentityLastRun> last_run(duck::Connection& reader) {
  auto r = reader.query(
      "SELECT strftime(run_at, '%Y-%m-%dT%H:%M:%S.%gZ'), records, identifiers, profiles, changes, seconds "
      "FROM identity.runs ORDER BY run_at DESC LIMIT 1");
  if (!r || r->row_count() == 0) return std::nullopt;
  IdentityLastRun out;
  auto at = r->text(0, 0);
  if (!at || !*at) return std::nullopt;
  out.run_at = **at;
  std::int64_t* counts[] = {&out.records, &out.identifiers, &out.profiles, &out.changes};
  for (std::size_t i = 0; i < 4; ++i) {
    auto v = r->int64(0, i + 1);
    if (!v) return std::nullopt;
    *counts[i] = v->value_or(0);
  }
  auto seconds = r->float64(0, 5);
  if (!seconds) return std::nullopt;
  out.seconds = seconds->value_or(0);
  return out;
}

std::expected<IdentityStats, errs::Error> stats(duck::Connection& reader) {
  // A run publishes and clears these tables one by one: in the moment
  // between two of a clear's statements one of them may be gone while the
  // profiles stand, and it counts as empty then.
  std::string counts[2];
  const char* tables[2] = {"customer_identifiers", "customer_identity_evidence"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto kind = warehouse::relation_kind(reader, "identity", tables[i]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    counts[i] = *kind == warehouse::RelationKind::None ? std::string("0")
                                                       : fmt::format("(SELECT count(*) FROM identity.{})", tables[i]);
  }
  auto r = reader.query(fmt::format(
      "SELECT (SELECT count(*) FROM identity.customer_profiles), {}, {}, "
      "(SELECT CAST(COALESCE(avg(identifier_count), 0) AS DOUBLE) FROM identity.customer_profiles), "
      "(SELECT count(*) FROM identity.customer_profiles WHERE source_count > 1), "
      "(SELECT count(*) FROM identity.customer_profiles WHERE primary_email IS NOT NULL OR len(emails) > 0 OR "
      "primary_phone IS NOT NULL OR len(phones) > 0 OR len(list_filter(customer_ids, c -> c.source IN ({}))) > 0)",
      counts[0], counts[1], kContactSources));
  if (!r) return std::unexpected(std::move(r.error()));
  std::int64_t values[5] = {};
  const std::size_t columns[5] = {0, 1, 2, 4, 5};
  for (std::size_t i = 0; i < 5; ++i) {
    auto v = r->int64(0, columns[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    values[i] = v->value_or(0);
  }
  auto avg = r->float64(0, 3);
  if (!avg) return std::unexpected(std::move(avg.error()));
  IdentityStats s;
  s.total_profiles = values[0];
  s.total_identifiers = values[1];
  s.total_records = values[2];
  s.avg_identifiers_per_profile = std::round(avg->value_or(0) * 100) / 100;
  s.cross_source_profiles = values[3];
  s.cross_source_match_rate = match_rate(values[3], values[0]);
  s.identified = values[4];
  s.anonymous = s.total_profiles - s.identified;
  return s;
}

}  // namespace

std::expected<bool, errs::Error> enabled(api::EngineState& state) {
  auto stored = control::setting(state.control(), kEnabledSetting);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return !(*stored && **stored == "false");
}

std::expected<bool, errs::Error> has_identity_inputs(api::EngineState& state) {
  auto model = control::tarvo_model(state.control(), kRecordsModel);
  if (!model) return std::unexpected(std::move(model.error()));
  if (*model) return true;
  auto mappings = control::identity_mappings(state.control());
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  return !mappings->empty();
}

std::expected<Registry, errs::Error> registry(api::EngineState& state) {
  auto& db = state.control();
  Registry out;
  auto put = [&out](const std::string& key, const std::string& kind, const std::string& normalisation) {
    out[key] = {kind, normalisation};
  };
  for (const auto& s : {tarvo_canonical::customers::email_system(), tarvo_canonical::customers::phone_system()}) {
    put(s.key, s.kind, s.normalisation);
  }
  auto users = control::user_mappings(db);
  if (!users) return std::unexpected(std::move(users.error()));
  std::sort(users->begin(), users->end(), [](const auto& a, const auto& b) { return a.model_id < b.model_id; });
  if (users->empty()) return out;
  auto systems = identity_graph::id_systems(db);
  if (!systems) return std::unexpected(std::move(systems.error()));
  auto mappings = control::identity_mappings(db);
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  for (const auto& user : *users) {
    auto model = control::model(db, user.model_id);
    if (!model) return std::unexpected(std::move(model.error()));
    if (!*model) continue;
    auto offered = *systems;
    for (auto& s : identity_graph::model_systems(**model)) offered.push_back(std::move(s));
    auto add = [&](std::string_view key) {
      if (auto s = identity_graph::system_for_key(offered, key)) put(s->key, s->kind, s->normalisation);
    };
    add(user.key_system);
    for (const auto& row : identity_graph::rows_of(*mappings, **model, user.source_id)) add(row.id_system);
  }
  return out;
}

double match_rate(std::int64_t part, std::int64_t whole) {
  if (whole == 0) return 0;
  return std::round(static_cast<double>(part) / static_cast<double>(whole) * 1000) / 10;
}

std::expected<IdentityStatus, errs::Error> status(api::EngineState& state) {
  IdentityStatus out;
  // What has been published, read in one transaction. A run swaps the
  // tables in or drops them while this reads, and DuckDB does not always
  // keep a reader's catalog still across another connection's DROP and
  // RENAME: a read that fails is made again on a new connection.
  auto published = [&]() -> std::expected<void, errs::Error> {
    out.stats.reset();
    out.last_run.reset();
    auto reader = state.workspace().reader();
    if (!reader) return std::unexpected(std::move(reader.error()));
    if (auto begun = reader->query("BEGIN TRANSACTION"); !begun) return std::unexpected(std::move(begun.error()));
    auto profiles = warehouse::relation_kind(*reader, "identity", "customer_profiles");
    if (!profiles) return std::unexpected(std::move(profiles.error()));
    if (*profiles == warehouse::RelationKind::None) return {};
    auto counted = stats(*reader);
    if (!counted) return std::unexpected(std::move(counted.error()));
    out.stats = *counted;
    // Last: without a runs table this read fails, and a failed read ends
    // the transaction.
    out.last_run = last_run(*reader);
    return {};
  };
  auto read = published();
  for (int again = 0; !read && again < 8; ++again) read = published();
  if (!read) return std::unexpected(std::move(read.error()));
  auto on = enabled(state);
  if (!on) return std::unexpected(std::move(on.error()));
  out.enabled = *on;
  auto inputs = has_identity_inputs(state);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  out.has_sources = *inputs;
  out.running = state.identity().is_running();
  auto listed = registry(state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  out.id_systems = std::move(*listed);
  return out;
}

}  // namespace tarvo_engine::identity
