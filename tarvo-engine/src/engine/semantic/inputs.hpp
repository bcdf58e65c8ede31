// engine/semantic/inputs.hpp: what one registry build reads, behind one
// interface, so the build runs the same over the engine's state and over the
// small workspaces of tests and benchmarks.
//
//   StateInputs in(state, metrics_check);   // the engine's control database and warehouse
//   auto registry = builder::build(in);
//
// Call order: the builder calls each read at most once per build, in the
// order of its steps (user_mapping and attribution_model_version once per
// model), all on the calling thread. A read's error fails the build unless
// the builder says it passes it over. Implementations hold no lock between
// two reads.
#pragma once
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/catalog/catalog.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/definitions.hpp"
#include "engine/control/identity.hpp"
#include "engine/control/metrics.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::semantic {

// An active User Feature: the People mapping keyed by Tarvo ID and its relation.
struct UserFeature {
  std::string mapping_id;
  std::string schema;
  std::string table;
  std::string key_column;
};

// One entry of the customer property catalog.
struct CustomerProperty {
  std::string subject_id;
  std::string key;
  std::string kind;
  std::string type;
  std::vector<std::string> sources;
  std::string status;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> model_id;
};

struct AttributionModel {
  std::string id;
  std::string name;
  bool is_default = false;
  std::optional<std::string> current_version_id;
};

struct AttributionSettings {
  std::string id;
  nlohmann::ordered_json definition;
};

struct AttributionModelVersion {
  std::string id;
  std::string model_id;
  std::string channel_grouping_id;
  nlohmann::ordered_json definition;
};

class Inputs {
 public:
  virtual ~Inputs() = default;

  // The build's one warehouse connection; every relation lookup runs on it.
  virtual std::expected<duck::Connection, errs::Error> reader() = 0;
  virtual std::string workspace_id() = 0;
  virtual std::expected<std::optional<std::string>, errs::Error> setting(std::string_view key) = 0;
  // The zone the system runs in, when it names one.
  virtual std::optional<std::string> system_time_zone() = 0;
  // Newest first.
  virtual std::expected<std::vector<control::sources::Source>, errs::Error> sources() = 0;
  // Most recently updated first, then by name.
  virtual std::expected<std::vector<control::Model>, errs::Error> models() = 0;
  // Oldest first.
  virtual std::expected<std::vector<control::SemanticMapping>, errs::Error> semantic_mappings() = 0;
  // In the catalog's order, the user's definitions applied.
  virtual std::expected<std::vector<catalog::CatalogEvent>, errs::Error> catalog_events() = 0;
  virtual std::expected<std::vector<catalog::CatalogProperty>, errs::Error> catalog_properties() = 0;
  virtual std::expected<control::Definitions, errs::Error> definitions() = 0;
  virtual std::expected<std::vector<UserFeature>, errs::Error> active_user_features() = 0;
  virtual std::expected<std::vector<CustomerProperty>, errs::Error> customer_properties() = 0;
  virtual std::expected<std::optional<control::UserMapping>, errs::Error> user_mapping(std::string_view model_id) = 0;
  // Most recently updated first, then by name.
  virtual std::expected<std::vector<control::ComputedProperty>, errs::Error> computed_properties() = 0;
  // Those with a current version, most recently updated first, then by name.
  virtual std::expected<std::vector<AttributionModel>, errs::Error> attribution_models() = 0;
  virtual std::expected<std::optional<AttributionSettings>, errs::Error> attribution_settings() = 0;
  virtual std::expected<std::optional<AttributionModelVersion>, errs::Error> attribution_model_version(
      std::string_view version_id) = 0;
  // Most recently updated first, then by name.
  virtual std::expected<std::vector<control::metrics::SavedMetric>, errs::Error> saved_metrics() = 0;
  // Whether a stored definition (compact JSON text) is a valid metric definition.
  virtual bool valid_metric_definition(std::string_view definition) = 0;
};

// Whether a saved metric's definition reads as a metric definition: the
// metric layer's reader, handed in because that layer builds on this one.
using MetricDefinitionCheck = std::function<bool(std::string_view definition)>;

// The engine's own inputs: its control database, a new warehouse reader,
// the event catalog through the engine's cache, the machine's zone as the
// state reads it. Customer identity is not part of this engine yet, so
// there are no User Features and no customer properties.
class StateInputs : public Inputs {
 public:
  StateInputs(api::EngineState& state, MetricDefinitionCheck check);

  std::expected<duck::Connection, errs::Error> reader() override;
  std::string workspace_id() override;
  std::expected<std::optional<std::string>, errs::Error> setting(std::string_view key) override;
  std::optional<std::string> system_time_zone() override;
  std::expected<std::vector<control::sources::Source>, errs::Error> sources() override;
  std::expected<std::vector<control::Model>, errs::Error> models() override;
  std::expected<std::vector<control::SemanticMapping>, errs::Error> semantic_mappings() override;
  std::expected<std::vector<catalog::CatalogEvent>, errs::Error> catalog_events() override;
  std::expected<std::vector<catalog::CatalogProperty>, errs::Error> catalog_properties() override;
  std::expected<control::Definitions, errs::Error> definitions() override;
  std::expected<std::vector<UserFeature>, errs::Error> active_user_features() override;
  std::expected<std::vector<CustomerProperty>, errs::Error> customer_properties() override;
  std::expected<std::optional<control::UserMapping>, errs::Error> user_mapping(std::string_view model_id) override;
  std::expected<std::vector<control::ComputedProperty>, errs::Error> computed_properties() override;
  std::expected<std::vector<AttributionModel>, errs::Error> attribution_models() override;
  std::expected<std::optional<AttributionSettings>, errs::Error> attribution_settings() override;
  std::expected<std::optional<AttributionModelVersion>, errs::Error> attribution_model_version(
      std::string_view version_id) override;
  std::expected<std::vector<control::metrics::SavedMetric>, errs::Error> saved_metrics() override;
  bool valid_metric_definition(std::string_view definition) override;

 private:
  api::EngineState& state_;
  MetricDefinitionCheck check_;
};

}  // namespace tarvo_engine::semantic
