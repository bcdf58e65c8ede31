#include "engine/semantic_mappings/contract.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "canonical/services.hpp"
#include "duck/duck.hpp"
#include "engine/computed/computed.hpp"
#include "engine/identity_graph/key_part.hpp"
#include "engine/models/builtin.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/warehouse/error_text.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "model/events/source.hpp"
#include "model/kept/kept.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::semantic_mappings {
namespace {

bool has(const std::vector<std::pair<std::string, std::string>>& mapping, std::string_view field) {
  return std::any_of(mapping.begin(), mapping.end(), [&](const auto& e) { return e.first == field; });
}

// The part SQL of Events and Aggregate Data, and the column projection of a
// People part, read nothing of identity resolution; the proof hands
// `part_sql` this stand-in, which nothing calls.
class NoIdentity final : public tarvo_canonical::Services {
 public:
  std::expected<void, errs::Error> install_temp(duck::Connection&) const override { return refused(); }
  std::expected<std::string, errs::Error> mapped_select_sql(const tarvo_canonical::events::config::Producer&,
                                                            std::string_view) const override {
    return refused();
  }
  std::expected<std::string, errs::Error> mixpanel_select_sql(const tarvo_canonical::events::config::Producer&,
                                                              std::string_view, const std::optional<std::string>&,
                                                              const std::optional<std::string>&) const override {
    return refused();
  }
  std::expected<std::string, errs::Error> with_identity(
      std::string_view, const tarvo_canonical::events::config::Producer&) const override {
    return refused();
  }
  std::string settle_sql(std::string_view, std::string_view, const std::vector<std::string>&,
                         const std::vector<std::string>&) const override {
    return "SELECT 1";
  }
  tarvo_canonical::IdSystem device_system(const tarvo_canonical::Owner&) const override { return {}; }
  tarvo_canonical::IdSystem email_system() const override { return {}; }
  tarvo_canonical::IdSystem key_system(const tarvo_canonical::Owner&, std::string_view) const override { return {}; }
  std::string scope(const tarvo_canonical::IdSystem&, const tarvo_canonical::Owner&) const override { return ""; }
  std::string every_attribute() const override { return "to_json(struct_pack(*COLUMNS(*)))"; }
  std::string identifier_column(std::size_t index) const override { return fmt::format("identifier_{}", index); }
  std::expected<std::string, errs::Error> source_records_sql(const tarvo_canonical::CustomerMapping&,
                                                             std::string_view) const override {
    return refused();
  }

 private:
  static std::unexpected<errs::Error> refused() {
    return std::unexpected(errs::Error("identity resolution is not part of this engine"));
  }
};

}  // namespace

std::expected<void, errs::Error> validate_contract(std::string_view data_type,
                                                   const std::vector<std::pair<std::string, std::string>>& mapping) {
  if (data_type == "user") {
    if (!has(mapping, "user_id"))
      return std::unexpected(errs::Error("People mapping requires: user_id (Customer key)."));
  } else if (data_type == "event") {
    std::string missing;
    for (std::string_view field : {"event_name", "timestamp"}) {
      if (!has(mapping, field)) missing += (missing.empty() ? "" : ", ") + std::string(field);
    }
    if (!missing.empty()) return std::unexpected(errs::Error(fmt::format("Events mapping requires: {}.", missing)));
  } else if (data_type == "ad_data") {
    if (!has(mapping, "v_date")) return std::unexpected(errs::Error("Aggregate Data (Ads) mapping requires: v_date."));
  }
  return {};
}

std::expected<std::string, errs::Error> proof_sql(const control::SemanticMapping& record, const ProofContext& context,
                                                  const tarvo_canonical::Services* services) {
  auto role = tarvo_ingest::schema::embedded(fmt::format("local/roles/{}", record.data_type));
  if (!role) return std::unexpected(std::move(role.error()));
  tarvo_model::kept::KeptPart part{.relation = sqltext::qualified(record.table_schema, record.table_name),
                                   .mapping = record.column_mapping,
                                   .source_id = record.source_id.value_or(""),
                                   .source_name = context.owner_name.value_or(""),
                                   .customer_mapping = std::nullopt};
  using tarvo_model::kept::PartKind;
  auto kind = record.data_type == "event" ? PartKind::Event : PartKind::Other;
  if (record.data_type == "user" && services) {
    kind = PartKind::User;
    if (auto key = identity_graph::mapping_for_table(record, context.systems, context.identity)) {
      tarvo_canonical::CustomerMapping customers;
      for (const auto& column : key->identifiers) {
        customers.identifiers.push_back({column.column, {column.system.key, column.system.normalisation}});
      }
      customers.key_system = {key->key_system.key, key->key_system.normalisation};
      customers.owner = record.source_id
                            ? tarvo_canonical::Owner{tarvo_canonical::Owner::Kind::Source, *record.source_id}
                            : tarvo_canonical::Owner{tarvo_canonical::Owner::Kind::Model, record.model_id.value_or("")};
      part.customer_mapping = std::move(customers);
    }
  }
  NoIdentity none;
  return tarvo_model::kept::part_sql(kind, record.data_type == "ad_data", role->columns, part,
                                     services ? *services : none);
}

std::expected<std::string, errs::Error> event_rows_sql(const control::SemanticMapping& record,
                                                       const ProofContext& context, std::string_view part,
                                                       const tarvo_canonical::Services& services) {
  tarvo_model::events::EventSource source{
      .kind = record.input_type == "model" ? "model" : "source",
      .source_id = record.input_type == "model" ? record.model_id.value_or("") : record.source_id.value_or(""),
      .source_name = context.owner_name.value_or(""),
      .model_id = fmt::format("mapping:{}", record.id),
      .label = context.connector,
      .view = record.table_name,
      .fields = record.column_mapping,
      .part = std::string(part)};
  if (record.user_system) {
    if (auto system = identity_graph::system_for_key(context.systems, *record.user_system)) {
      source.user_key = tarvo_canonical::IdSystem{system->key, system->normalisation, system->kind};
    }
  }
  if (auto refused = source.unwritable()) return std::unexpected(errs::Error(*refused));
  return source.rows_sql(services, fmt::format("(\n{}\n)", part), std::nullopt);
}

std::expected<void, errs::Error> check_view(api::EngineState& state, const control::SemanticMapping& record,
                                            const ProofContext& context, const tarvo_canonical::Services* services) {
  auto broken = [](const errs::Error& e) {
    return std::unexpected(
        errs::Error(fmt::format("This mapping would break its view: {}", warehouse::duckdb_error_text(e.message()))));
  };
  auto sql = proof_sql(record, context, services);
  if (!sql) return std::unexpected(std::move(sql.error()));
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (auto prepared = reader->prepare(*sql); !prepared) return broken(prepared.error());
  if (record.data_type != "event" || !services) return {};
  if (auto installed = services->install_temp(*reader); !installed) return std::unexpected(installed.error());
  auto rows = event_rows_sql(record, context, *sql, *services);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto prepared = reader->prepare(*rows); !prepared) return broken(prepared.error());
  return {};
}

std::expected<void, errs::Error> refresh_models(api::EngineState& state, std::string_view data_type) {
  if (data_type != "event" && data_type != "ad_data" && data_type != "user") return {};
  // Events and ads feed the parts of every source; a People change only
  // the customer records, which every run rebuilds.
  auto scope = data_type == "user" ? models::ModelScope::nothing() : models::ModelScope::everything();
  auto kept = models::ensure_tarvo_models_for(state, scope);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // The computed properties over the events, such as the customers' order
  // totals, are counted again from the events as they are now.
  if (data_type == "event") {
    if (auto checked = computed::revalidate(state); !checked) {
      slog::warn("tarvo_engine::semantic_mappings",
                 "could not check the computed properties: " + checked.error().chain());
    }
  }
  return {};
}

}  // namespace tarvo_engine::semantic_mappings
