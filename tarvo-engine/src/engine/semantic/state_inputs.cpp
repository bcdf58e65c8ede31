#include "engine/control/settings.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/customer_properties/catalogue.hpp"
#include "engine/customer_properties/features.hpp"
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

// Read as the catalogue shows them, recording no drift.
std::expected<std::vector<UserFeature>, errs::Error> StateInputs::active_user_features() {
  auto reader = state_.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto active = ::tarvo_engine::customer_properties::active_user_features(state_.control(), *reader, false);
  if (!active) return std::unexpected(std::move(active.error()));
  std::vector<UserFeature> out;
  out.reserve(active->size());
  for (auto& f : *active) {
    out.push_back(UserFeature{.mapping_id = std::move(f.mapping_id),
                              .schema = std::move(f.table_schema),
                              .table = std::move(f.table_name),
                              .key_column = std::move(f.tarvo_id_column)});
  }
  return out;
}

std::expected<std::vector<CustomerProperty>, errs::Error> StateInputs::customer_properties() {
  auto reader = state_.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto listed = ::tarvo_engine::customer_properties::listed_customer_properties(state_.control(), *reader);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<CustomerProperty> out;
  out.reserve(listed->size());
  for (auto& p : *listed) {
    out.push_back(CustomerProperty{.subject_id = std::move(p.subject_id),
                                   .key = std::move(p.property),
                                   .kind = std::move(p.kind),
                                   .type = std::move(p.data_type),
                                   .sources = std::move(p.sources),
                                   .status = std::move(p.status),
                                   .label = std::move(p.display_name),
                                   .description = std::move(p.description),
                                   .model_id = std::move(p.model_id)});
  }
  return out;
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
