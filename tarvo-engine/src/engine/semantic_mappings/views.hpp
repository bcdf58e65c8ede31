// engine/semantic_mappings/views.hpp: how a semantic mapping is shown: the
// view every mapping operation answers with, a model's legacy People mapping
// shown the same way, and the mapping pages of a model and of a source.
//
//   auto page = model_page(state, model_id);     // mappings, columns, shapes, ID systems, sources
//   auto all = list_all(state);                  // every stored mapping, oldest first
//   auto json = to_json(*page);
//
// Computed on each call from the control database and the warehouse; the
// steps are separate reads, so a page is not a snapshot when others write
// meanwhile. Blocking: run on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/identity.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/identity_graph/columns.hpp"
#include "engine/identity_graph/id_systems.hpp"
#include "engine/semantic/shapes.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::semantic_mappings {

// A model's legacy People mapping is addressed as this prefix and the model id.
inline constexpr std::string_view kLegacyPrefix = "user:";
// Whether the id names a model's legacy People mapping: it begins with
// "user:" (case-sensitive).
bool legacy_id(std::string_view id);

// One identifier column of a People mapping's relation.
struct IdentityColumn {
  std::string id;
  std::string column;
  std::string id_system;

  bool operator==(const IdentityColumn&) const = default;
};

struct MappingView {
  std::string id;
  std::string input_type;
  std::optional<std::string> source_id;
  std::optional<std::string> model_id;
  std::string table_schema;
  std::string table_name;
  std::optional<std::string> name;
  std::string data_type;
  std::optional<std::string> aggregate_kind;
  std::vector<std::pair<std::string, std::string>> column_mapping;
  std::optional<std::string> key_system;
  std::optional<std::string> user_system;
  std::vector<IdentityColumn> identity;  // People only
  bool is_active = true;
  std::optional<std::string> drift_error;
  std::optional<std::string> drift_at;
  bool legacy_user_mapping = false;
  std::optional<std::string> owner_name;

  bool operator==(const MappingView&) const = default;
};

struct SourceChoice {
  std::string id;
  std::string name;
};

struct ModelPage {
  std::vector<MappingView> mappings;
  std::vector<identity_graph::Property> columns;
  std::vector<semantic::shapes::SemanticSchema> schemas;
  std::vector<identity_graph::IdSystemOption> id_systems;
  std::vector<SourceChoice> sources;
  std::optional<std::string> fixed_source_id;
};

// One raw table of a source.
struct TableColumns {
  std::string schema;  // "raw"
  std::string name;
  std::string stream;  // the name without the source's raw-table prefix
  std::vector<identity_graph::Property> columns;
};

struct SourcePage {
  std::vector<MappingView> mappings;
  std::vector<TableColumns> tables;
  std::vector<semantic::shapes::SemanticSchema> schemas;
  std::vector<identity_graph::IdSystemOption> id_systems;
};

// The record shown with the owner name given. `identity` lists, for a People
// mapping only, the identity mappings of the same owner on the same relation.
MappingView mapping_view(const control::SemanticMapping& record, const std::vector<control::IdentityMapping>& identity,
                         std::optional<std::string> owner_name);

// A model's People mapping kept as its User mapping.
MappingView legacy_view(const control::Model& model, const control::UserMapping& user,
                        const std::vector<control::IdentityMapping>& identity);

// The name of the mapped model or source; none when it cannot be read.
std::optional<std::string> owner_name(api::EngineState& state, const control::SemanticMapping& record);

// The workspace's ID systems, the Tarvo ID and the model's own systems, each
// key once.
std::expected<std::vector<identity_graph::IdSystemOption>, errs::Error> model_id_systems(api::EngineState& state,
                                                                                         const control::Model& model);

std::expected<ModelPage, errs::Error> model_page(api::EngineState& state, std::string_view model_id);
std::expected<SourcePage, errs::Error> source_page(api::EngineState& state, std::string_view source_id);
std::expected<std::vector<MappingView>, errs::Error> list_all(api::EngineState& state);

nlohmann::ordered_json to_json(const MappingView& view);
nlohmann::ordered_json to_json(const ModelPage& page);
nlohmann::ordered_json to_json(const SourcePage& page);
nlohmann::ordered_json to_json(const identity_graph::IdSystemOption& option);
nlohmann::ordered_json to_json(const identity_graph::Property& property);

}  // namespace tarvo_engine::semantic_mappings
