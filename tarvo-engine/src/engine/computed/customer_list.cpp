#include "engine/computed/customer_list.hpp"

#include <algorithm>
#include <mutex>

#include "duck/duck.hpp"
#include "engine/computed/computed.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/models.hpp"
#include "engine/customer_properties/view.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::computed {

namespace {

constexpr std::string_view kTarget = "tarvo_engine::computed";

enum class Keep { Present, Absent, OnlyIfThere };

std::expected<void, errs::Error> keep(api::EngineState& state, Keep how) {
  std::lock_guard lock(state.kept_models_lock());
  auto& db = state.control();
  auto found = control::tarvo_model(db, kCustomersKey);
  if (!found) return std::unexpected(std::move(found.error()));
  if (how == Keep::OnlyIfThere && !*found) return {};
  if (how == Keep::Absent) {
    if (!*found) return {};
    auto stored = control::model(db, (*found)->id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return {};
    auto gone = models::remove_model(state, **stored);
    if (!gone) return std::unexpected(gone.error().into_error());
    slog::info(kTarget, "qel's customers model removed");
    return {};
  }

  auto pieces = customer_columns(state);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto view = customer_properties::customers_view_sql(db, *reader, *pieces, true);
  if (!view) return std::unexpected(std::move(view.error()));

  std::vector<control::ModelInput> inputs{studio::TableRef::make("models", "customer_source_records")};
  for (const auto& r : view->relations) {
    auto ref = studio::TableRef::make(r.schema, r.table);
    if (std::find(inputs.begin(), inputs.end(), ref) == inputs.end()) inputs.push_back(std::move(ref));
  }
  models::SqlAnalysis analysis{inputs, view->sql};

  if (!*found) {
    auto made = models::insert_model_view(state, "Customers", std::nullopt, view->sql,
                                          models::ModelOwner::built_in(kCustomersKey), analysis);
    if (!made) return std::unexpected(made.error().into_error());
    slog::info(kTarget, "qel's customers model added");
    return {};
  }
  auto stored = control::model(db, (*found)->id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto sorted = inputs;
    std::sort(sorted.begin(), sorted.end());
    auto had = (*stored)->inputs;
    std::sort(had.begin(), had.end());
    if ((*stored)->sql == view->sql && had == sorted) return {};
  }
  auto changed = models::apply_definition(state, (*found)->id, std::nullopt, std::nullopt, view->sql, analysis);
  if (!changed) return std::unexpected(changed.error().into_error());
  slog::info(kTarget, "qel's customers model kept in step");
  return {};
}

}  // namespace

std::expected<void, errs::Error> keep_customer_list(api::EngineState& state, bool present) {
  return keep(state, present ? Keep::Present : Keep::Absent);
}

std::expected<void, errs::Error> refresh_customer_list(api::EngineState& state) {
  return keep(state, Keep::OnlyIfThere);
}

}  // namespace tarvo_engine::computed
