#include "engine/models/enable.hpp"

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/destination_reads.hpp"
#include "engine/control/neighbours.hpp"
#include "engine/control/sources.hpp"
#include "engine/models/builtin.hpp"
#include "engine/models/readers.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/studio/analyze.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/manifest/manifest.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::models {

namespace {

constexpr const char* kTarget = "tarvo_engine::models";
using studio::StudioError;

struct RoleKind {
  const char* role;
  const char* key;
  const char* name;
};
constexpr RoleKind kRoles[] = {{"ad_data", "ads", "Ads"},
                               {"seo_data", "seo", "SEO"},
                               {"social_data", "social", "Social"},
                               {"event", "events", "Events"},
                               {"user", "customer_source_records", "Customer source records"}};

const RoleKind& role_kind(const std::string& role) {
  for (const auto& r : kRoles) {
    if (role == r.role) return r;
  }
  return kRoles[4];
}

std::string role_name(tarvo_ingest::manifest::ModelRole role) {
  using tarvo_ingest::manifest::ModelRole;
  switch (role) {
    case ModelRole::AdData:
      return "ad_data";
    case ModelRole::SeoData:
      return "seo_data";
    case ModelRole::SocialData:
      return "social_data";
    case ModelRole::Event:
      return "event";
    case ModelRole::User:
      return "user";
  }
  return "user";
}

// The enabled readers and active syncs of `slug`/`id`, written by `reader`
// and `sync`.
std::expected<void, errs::Error> readers_of(api::EngineState& state, const std::string& id, const std::string& slug,
                                            const std::function<std::string(const control::Model&)>& reader,
                                            const std::function<std::string(const std::string&)>& sync,
                                            std::vector<std::string>& out) {
  auto ids = control::model_readers(state.control(), "models", slug);
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const auto& r : *ids) {
    auto m = control::model(state.control(), r);
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m && (*m)->enabled && !(*m)->tarvo_model) out.push_back(reader(**m));
  }
  auto syncing = control::destinations_syncing(state.control(), id);
  if (!syncing) return std::unexpected(std::move(syncing.error()));
  for (const auto& d : *syncing) {
    auto dest = control::destination(state.control(), d);
    if (!dest) return std::unexpected(std::move(dest.error()));
    out.push_back(sync(*dest ? (*dest)->name : d));
  }
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, errs::Error> connector_model_role(api::EngineState& state,
                                                                            const control::Model& model) {
  if (!model.source_id || !model.source_model) return std::optional<std::string>();
  auto source = control::sources::source(state.control(), *model.source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::optional<std::string>();
  auto connector = connectors::Connector::resolve(state.control(), (*source)->connector);
  if (!connector) return std::optional<std::string>();
  for (const auto& spec : connector->manifest().models) {
    if (spec.key == *model.source_model && spec.role) return std::optional<std::string>(role_name(*spec.role));
  }
  return std::optional<std::string>();
}

std::expected<bool, errs::Error> role_taken_elsewhere(api::EngineState& state, const std::string& model_id,
                                                      const std::string& role) {
  auto sources = control::sources::sources(state.control());
  if (!sources) return std::unexpected(std::move(sources.error()));
  for (const auto& source : *sources) {
    auto own = control::source_models(state.control(), source.id);
    if (!own) return std::unexpected(std::move(own.error()));
    for (const auto& m : *own) {
      if (m.id == model_id || !m.enabled) continue;
      auto r = connector_model_role(state, m);
      if (!r) return std::unexpected(std::move(r.error()));
      if (*r == role) return true;
    }
  }
  return false;
}

std::expected<control::Model, StudioError> set_enabled(api::EngineState& state, const std::string& model_id,
                                                       bool enabled) {
  auto found = control::model(state.control(), model_id);
  if (!found) return std::unexpected(StudioError::engine(found.error()));
  if (!*found) return std::unexpected(StudioError::not_found("No model with this id."));
  const auto m = std::move(**found);
  if (m.tarvo_model) {
    return std::unexpected(
        StudioError::conflict("qel keeps this model in step with your sources, so it is always enabled."));
  }
  if (m.enabled == enabled) return m;
  const auto view = TableRef::make("models", m.slug);

  if (!enabled) {
    auto idle = not_running(state, m.id, "Disable");
    if (!idle) return std::unexpected(std::move(idle.error()));
    std::vector<std::string> blockers;
    auto direct = readers_of(
        state, m.id, m.slug, [](const control::Model& r) { return fmt::format("the model \u201c{}\u201d", r.name); },
        [](const std::string& d) { return fmt::format("a sync of {}", d); }, blockers);
    if (!direct) return std::unexpected(StudioError::engine(direct.error()));
    auto role = connector_model_role(state, m);
    if (!role) return std::unexpected(StudioError::engine(role.error()));
    if (*role) {
      auto elsewhere = role_taken_elsewhere(state, m.id, **role);
      if (!elsewhere) return std::unexpected(StudioError::engine(elsewhere.error()));
      if (!*elsewhere) {
        const auto& kind = role_kind(**role);
        auto builtin = control::tarvo_model(state.control(), kind.key);
        if (!builtin) return std::unexpected(StudioError::engine(builtin.error()));
        if (*builtin) {
          auto through = readers_of(
              state, (*builtin)->id, (*builtin)->slug,
              [&](const control::Model& r) {
                return fmt::format("the model \u201c{}\u201d (it reads {})", r.name, kind.name);
              },
              [&](const std::string& d) { return fmt::format("a sync of {} (it sends {})", d, kind.name); }, blockers);
          if (!through) return std::unexpected(StudioError::engine(through.error()));
        }
      }
    }
    if (!blockers.empty()) {
      std::string list;
      for (std::size_t i = 0; i < blockers.size() && i < 3; ++i) list += (i ? ", " : "") + blockers[i];
      if (blockers.size() > 3) list += fmt::format(" and {} more", blockers.size() - 3);
      return std::unexpected(
          StudioError::conflict(fmt::format("Disable or reconnect what reads this model first: {}.", list)));
    }
    auto writer = state.workspace().warehouse();
    if (auto dropped = drop_output(*writer, m.slug); !dropped) {
      return std::unexpected(StudioError::engine(dropped.error()));
    }
    if (auto stored = control::set_model_enabled(state.control(), m.id, false); !stored) {
      return std::unexpected(StudioError::engine(stored.error()));
    }
  } else {
    std::vector<std::string> off;
    for (const auto& input : m.inputs) {
      if (input.schema != "models") continue;
      auto id = control::model_id_by_slug(state.control(), input.table);
      if (!id) return std::unexpected(StudioError::engine(id.error()));
      if (!*id) continue;
      auto read = control::model(state.control(), **id);
      if (read && *read && !(*read)->enabled) off.push_back((*read)->name);
    }
    if (!off.empty()) {
      return std::unexpected(
          StudioError::conflict(fmt::format("Enable the models it reads first: {}.", fmt::join(off, ", "))));
    }
    auto stored_table = is_stored_table(state, m.id);
    if (!stored_table) return std::unexpected(StudioError::engine(stored_table.error()));
    SqlAnalysis analysis;
    {
      auto reader = state.workspace().reader();
      if (!reader) return std::unexpected(StudioError::engine(reader.error()));
      auto a = studio::analyze_with(*reader, *stored_table ? checkable_stored_sql(m.sql) : m.sql);
      if (!a) return std::unexpected(std::move(a.error()));
      analysis = {std::move(a->tables), std::move(a->sql)};
    }
    bool queue = false;
    {
      auto writer = state.workspace().warehouse();
      if (!*stored_table) {
        if (auto made = writer->query(fmt::format("CREATE OR REPLACE VIEW {} AS {};", view.qualified(), analysis.sql));
            !made) {
          return std::unexpected(StudioError::from_duck(made.error()));
        }
      }
      if (auto stored = control::set_model_enabled(state.control(), m.id, true); !stored) {
        return std::unexpected(StudioError::engine(stored.error()));
      }
      queue = *stored_table;
      // A stored table has nothing to check until its run has made it; the
      // run records its status.
      if (!*stored_table) {
        if (auto checked = record_status(state, *writer, m.id); !checked) {
          return std::unexpected(StudioError::engine(checked.error()));
        }
      }
      if (auto checked = revalidate_locked(state, *writer, view); !checked) {
        return std::unexpected(StudioError::engine(checked.error()));
      }
    }
    if (queue) {
      if (auto queued = queue_stored_run(state, m.id, "manual"); !queued) {
        return std::unexpected(StudioError::engine(queued.error()));
      }
    }
  }

  slog::info(kTarget, "model availability changed", {slog::str("model", m.id), slog::flag("enabled", enabled)});
  const auto was = mapped(state, m.id);
  if (was.mapped || m.source_model) {
    auto kept = ensure_tarvo_models_for(state, was.mapped ? ModelScope::everything() : ModelScope::nothing());
    if (!kept) {
      slog::warn(kTarget, "could not bring qel's models in step: " + kept.error().chain(), {slog::str("model", m.id)});
    }
  }
  if (was.user_feature) {
    if (auto refreshed = state.revalidate_users(); !refreshed) {
      slog::warn(kTarget, "could not refresh Customers after User Feature toggle: " + refreshed.error().chain(),
                 {slog::str("model", m.id)});
    }
  }
  auto after = control::model(state.control(), m.id);
  if (!after) return std::unexpected(StudioError::engine(after.error()));
  if (!*after) return std::unexpected(StudioError::not_found("No model with this id."));
  return std::move(**after);
}

}  // namespace tarvo_engine::models
