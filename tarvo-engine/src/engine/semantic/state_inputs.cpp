#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/control/settings.hpp"
#include "engine/semantic/inputs.hpp"
#include "engine/semantic/reads.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::semantic {
namespace {

template <class T, class Kind>
std::expected<T, errs::Error> plain(std::expected<T, errs::Failure<Kind>> r) {
  if (!r) return std::unexpected(std::move(r.error().error));
  return std::move(*r);
}

// "Europe/Paris" of ".../zoneinfo/Europe/Paris"; none without that folder.
std::optional<std::string> zone_of_path(std::string_view path) {
  constexpr std::string_view kFolder = "zoneinfo/";
  auto at = path.rfind(kFolder);
  if (at == std::string_view::npos || at + kFolder.size() >= path.size()) return std::nullopt;
  return std::string(path.substr(at + kFolder.size()));
}

}  // namespace

std::optional<std::string> system_time_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view zone = text::trim_ascii(tz);
    if (zone.starts_with(':')) zone.remove_prefix(1);
    if (zone.starts_with('/')) return zone_of_path(zone);
    if (!zone.empty()) return std::string(zone);
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto zone = zone_of_path(target.string())) return zone;
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line) && !text::trim_ascii(line).empty()) return std::string(text::trim_ascii(line));
  return std::nullopt;
}

StateInputs::StateInputs(api::EngineState& state, MetricDefinitionCheck check)
    : state_(state), check_(std::move(check)) {}

std::expected<duck::Connection, errs::Error> StateInputs::reader() { return state_.workspace().reader(); }

std::string StateInputs::workspace_id() { return state_.workspace_info().id; }

std::expected<std::optional<std::string>, errs::Error> StateInputs::setting(std::string_view key) {
  return control::setting(state_.control(), key);
}

std::optional<std::string> StateInputs::system_time_zone() { return semantic::system_time_zone(); }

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
