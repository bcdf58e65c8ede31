#include "engine/control/settings.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/semantic/inputs.hpp"
#include "engine/semantic/reads.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"

namespace tarvo_engine::semantic {
namespace {

template <class T, class Kind>
std::expected<T, errs::Error> plain(std::expected<T, errs::Failure<Kind>> r) {
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

}  // namespace

StateInputs::StateInputs(api::EngineState& state, MetricDefinitionCheck check)
    : state_(state), check_(std::move(check)) {}

std::expected<duck::Connection, errs::Error> StateInputs::reader() { return state_.workspace().reader(); }

std::string StateInputs::workspace_id() { return state_.workspace_info().id; }

std::expected<std::optional<std::string>, errs::Error> StateInputs::setting(std::string_view key) {
  return control::setting(state_.control(), key);
}

std::optional<std::string> StateInputs::system_time_zone() { return control::machine_zone(state_.machine_zone()); }

std::expected<std::vector<control::sources::Source>, errs::Error> StateInputs::sources() {
  return control::sources::sources(state_.control());
}

std::expected<std::vector<control::Model>, errs::Error> StateInputs::models() {
  return control::models(state_.control());
}

std::expected<std::vector<control::SemanticMapping>, errs::Error> StateInputs::semantic_mappings() {
  return control::semantic_mappings(state_.control());
}

std::expected<std::vector<catalog::CatalogEvent>, errs::Error> StateInputs::catalog_events() {
  auto reader = state_.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  return catalog::listed_events(state_.catalog(), *reader, state_.control());
}

std::expected<std::vector<catalog::CatalogProperty>, errs::Error> StateInputs::catalog_properties() {
  auto reader = state_.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  return catalog::listed_properties(state_.catalog(), *reader, state_.control(), std::nullopt);
}

std::expected<control::Definitions, errs::Error> StateInputs::definitions() {
  return plain(control::definitions(state_.control()));
}

std::expected<std::vector<UserFeature>, errs::Error> StateInputs::active_user_features() {
  return std::vector<UserFeature>{};
}

std::expected<std::vector<CustomerProperty>, errs::Error> StateInputs::customer_properties() {
  return std::vector<CustomerProperty>{};
}

std::expected<std::optional<control::UserMapping>, errs::Error> StateInputs::user_mapping(std::string_view model_id) {
  return control::user_mapping(state_.control(), model_id);
}

std::expected<std::vector<control::ComputedProperty>, errs::Error> StateInputs::computed_properties() {
  return control::computed_properties(state_.control());
}

std::expected<std::vector<AttributionModel>, errs::Error> StateInputs::attribution_models() {
  return reads::attribution_models(state_.control());
}

std::expected<std::optional<AttributionSettings>, errs::Error> StateInputs::attribution_settings() {
  return reads::attribution_settings(state_.control());
}

std::expected<std::optional<AttributionModelVersion>, errs::Error> StateInputs::attribution_model_version(
    std::string_view version_id) {
  return reads::attribution_model_version(state_.control(), version_id);
}

std::expected<std::vector<control::metrics::SavedMetric>, errs::Error> StateInputs::saved_metrics() {
  return plain(control::metrics::saved_metrics(state_.control()));
}

bool StateInputs::valid_metric_definition(std::string_view definition) { return check_ && check_(definition); }

}  // namespace tarvo_engine::semantic
