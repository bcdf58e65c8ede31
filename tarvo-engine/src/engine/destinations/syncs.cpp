#include "engine/destinations/syncs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/quality/quality.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::destinations::syncs {

namespace {

using json = nlohmann::ordered_json;
namespace sync = tarvo_ingest::destination::sync;
namespace normalise = tarvo_ingest::destination::normalise;

constexpr const char* kTarget = "tarvo_engine::destinations::syncs";

json value_of(const tarvo_ingest::destination::JsonValue& v) { return v ? *v : json(nullptr); }

std::string_view mode_name(sync::Mode mode) {
  switch (mode) {
    case sync::Mode::FullRefresh:
      return "full_refresh";
    case sync::Mode::Incremental:
      return "incremental";
    case sync::Mode::HashDiff:
      return "hash_diff";
  }
  return "full_refresh";
}

std::string_view transform_name(tarvo_ingest::destination::Transform t) {
  using T = tarvo_ingest::destination::Transform;
  switch (t) {
    case T::Trim:
      return "trim";
    case T::Lower:
      return "lower";
    case T::Sha256:
      return "sha256";
    case T::Uuid:
      return "uuid";
    case T::Domain:
      return "domain";
    case T::EmailCanonical:
      return "email_canonical";
    case T::PhoneE164:
      return "phone_e164";
    case T::Upper:
      return "upper";
    case T::Digits:
      return "digits";
    case T::Name:
      return "name";
    case T::Letters:
      return "letters";
    case T::Gender:
      return "gender";
    case T::Year:
      return "year";
    case T::Consent:
      return "consent";
    case T::Email:
      return "email";
    case T::Postal:
      return "postal";
  }
  return "trim";
}

std::string_view cast_name(normalise::CastKind k) {
  switch (k) {
    case normalise::CastKind::String:
      return "string";
    case normalise::CastKind::Number:
      return "number";
    case normalise::CastKind::Integer:
      return "integer";
    case normalise::CastKind::Boolean:
      return "boolean";
  }
  return "string";
}

std::string_view date_format_name(normalise::DateFormatKind k) {
  switch (k) {
    case normalise::DateFormatKind::EpochS:
      return "epoch_s";
    case normalise::DateFormatKind::EpochMs:
      return "epoch_ms";
    case normalise::DateFormatKind::Iso8601:
      return "iso8601";
    case normalise::DateFormatKind::Date:
      return "date";
  }
  return "iso8601";
}

// The object form each step is read back from.
json to_json(const normalise::UserTransform& step) {
  struct Writer {
    json operator()(tarvo_ingest::destination::Transform t) const { return json{{"op", transform_name(t)}}; }
    json operator()(const normalise::Cast& c) const { return json{{"op", "cast"}, {"to", cast_name(c.to)}}; }
    json operator()(const normalise::DateFormat& d) const {
      return json{{"op", "date_format"}, {"format", date_format_name(d.format)}};
    }
    json operator()(const normalise::Split& s) const { return json{{"op", "split"}, {"delimiter", s.delimiter}}; }
    json operator()(const normalise::Join& j) const { return json{{"op", "join"}, {"delimiter", j.delimiter}}; }
    json operator()(const normalise::DefaultIfNull& d) const {
      return json{{"op", "default_if_null"}, {"value", value_of(d.value)}};
    }
    json operator()(const normalise::MapValues& m) const {
      json out{{"op", "map_values"}, {"map", m.map ? *m.map : json::object()}};
      if (m.default_value && !m.default_value->is_null()) out["default"] = *m.default_value;
      return out;
    }
  };
  return std::visit(Writer{}, step.kind);
}

}  // namespace

std::expected<studio::TableRef, std::string> readable_table(api::EngineState& state, std::string schema,
                                                            std::string table) {
  auto ref = studio::TableRef::make(std::move(schema), std::move(table));
  auto block = quality::read_block(state, {ref});
  if (!block) return std::unexpected(block.error().chain());
  if (*block) return std::unexpected((*block)->message());
  return ref;
}

std::expected<ResolvedInput, std::string> input(api::EngineState& state, const control::syncs::SyncInput& in) {
  auto& db = state.control();
  if (in.kind == "model") {
    // A model is read as its own table: a table named besides is no table of it.
    if (in.table) return std::unexpected(std::string("a model names no table; leave table out"));
    auto model = control::model(db, in.id);
    if (!model) return std::unexpected(model.error().chain());
    if (!*model) return std::unexpected(std::string("its model was removed"));
    auto table = readable_table(state, "models", (*model)->slug);
    if (!table) return std::unexpected(std::move(table.error()));
    return ResolvedInput{std::move(*table), (*model)->name};
  }
  if (in.kind == "source") {
    auto source = control::sources::source(db, in.id);
    if (!source) return std::unexpected(source.error().chain());
    if (!*source) return std::unexpected(std::string("its source was removed"));
    if (!in.table) return std::unexpected(std::string("it names no table"));
    auto prefix = tarvo_ingest::duckdb::raw_table_name((*source)->connector, (*source)->id, "");
    if (!in.table->starts_with(prefix)) {
      return std::unexpected(fmt::format("{} is not a table of {}", *in.table, (*source)->name));
    }
    auto table = readable_table(state, "raw", *in.table);
    if (!table) return std::unexpected(std::move(table.error()));
    return ResolvedInput{std::move(*table), *in.table};
  }
  return std::unexpected(fmt::format("unknown input kind {}; use source or model", in.kind));
}

void record(api::EngineState& state, std::string_view job_id, const control::syncs::DestinationSync& sync,
            std::string_view status, const json& counts, std::optional<std::string> error,
            std::optional<std::string> error_kind, std::optional<std::string> started_at) {
  auto& db = state.control();
  auto written = control::syncs::record_sync_run(db, {.job_id = std::string(job_id),
                                                      .sync_id = sync.id,
                                                      .status = std::string(status),
                                                      .counts = counts,
                                                      .error = std::move(error),
                                                      .error_kind = std::move(error_kind),
                                                      .started_at = started_at.value_or(control::timestamp(db.now()))});
  if (!written) {
    slog::error(kTarget, "could not record the sync run: " + written.error().chain(),
                {slog::str("job", job_id), slog::str("sync", sync.id)});
  }
}

void record_job_event(control::ControlDb& db, std::string_view job_id, std::string_view level,
                      std::string_view message) {
  if (auto added = control::add_job_event(db, job_id, level, message); !added) {
    slog::warn(kTarget, "could not record a job event: " + added.error().chain(), {slog::str("job", job_id)});
  }
}

std::vector<control::syncs::DestinationSync> active_syncs(const std::vector<control::syncs::DestinationSync>& all) {
  std::vector<control::syncs::DestinationSync> out;
  for (const auto& s : all) {
    if (s.state == "active") out.push_back(s);
  }
  return out;
}

json to_json(const sync::SyncTarget& target) {
  json out = json::object();
  if (target.id) out["id"] = *target.id;
  if (target.name) out["name"] = *target.name;
  return out;
}

json to_json(const sync::NullPolicy& policy) {
  switch (policy.kind) {
    case sync::NullPolicyKind::Skip:
      return json{{"kind", "skip"}};
    case sync::NullPolicyKind::SendNull:
      return json{{"kind", "send_null"}};
    case sync::NullPolicyKind::Default:
      return json{{"kind", "default"}, {"value", policy.value}};
  }
  return json{{"kind", "skip"}};
}

json to_json(const sync::MappedValue& value) {
  json out = json::object();
  if (value.column) out["column"] = *value.column;
  if (value.value) out["value"] = *value.value;
  if (value.null_policy) out["nullPolicy"] = to_json(*value.null_policy);
  if (!value.transforms.empty()) {
    json steps = json::array();
    for (const auto& step : value.transforms) steps.push_back(to_json(step));
    out["transforms"] = std::move(steps);
  }
  return out;
}

json to_json(const sync::SyncSettings& s) {
  json mapping = json::object();
  for (const auto& [field, value] : s.mapping) mapping[field] = to_json(value);
  auto optional = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json out{{"object", s.object},         {"mode", mode_name(s.mode)},    {"mapping", std::move(mapping)},
           {"properties", s.properties}, {"cursor", optional(s.cursor)}, {"key", optional(s.key)},
           {"sendNulls", s.send_nulls}};
  if (s.operation) out["operation"] = *s.operation;
  if (s.phone_country) out["phoneCountry"] = *s.phone_country;
  if (s.target) out["target"] = to_json(*s.target);
  if (!s.settings.empty()) {
    json own = json::object();
    for (const auto& [name, v] : s.settings) own[name] = value_of(v);
    out["settings"] = std::move(own);
  }
  if (s.max_removal_percent) out["maxRemovalPercent"] = static_cast<int>(*s.max_removal_percent);
  return out;
}

std::expected<bool, errs::Error> relation_exists(duck::Connection& conn, const studio::TableRef& table) {
  auto st = conn.prepare("SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?");
  if (!st) return std::unexpected(std::move(st.error()));
  auto result = st->bind_text(1, table.schema).bind_text(2, table.table).execute();
  if (!result) return std::unexpected(std::move(result.error()));
  auto n = result->int64(0, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->value_or(0) > 0;
}

}  // namespace tarvo_engine::destinations::syncs
