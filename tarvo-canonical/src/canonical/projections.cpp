// canonical/projections.cpp: the event model's services over the
// projections, the settlement and the customer records.
#include "canonical/projections.hpp"

#include "canonical/bq.hpp"
#include "canonical/customers.hpp"
#include "canonical/events_mapped.hpp"
#include "canonical/events_mixpanel.hpp"
#include "canonical/phones.hpp"
#include "canonical/settlement.hpp"
#include "canonical/shape.hpp"

namespace tarvo_canonical {

namespace {

customers::SystemSpec spec_of(const IdSystem& system) {
  if (!system.kind.empty()) return {system.id, system.kind, system.match};
  const bool shared = system.id == "email" || system.id == "phone";
  return {system.id, shared ? "shared" : "record", system.match};
}

IdSystem system_of(const customers::SystemSpec& s) { return {s.key, s.normalisation, s.kind}; }

}  // namespace

std::string Projections::owner_name(const Owner& owner) const {
  if (owner.kind == Owner::Kind::Model) return "model";
  auto it = owner_names_.find(owner.id);
  return it == owner_names_.end() ? "source" : it->second;
}

std::expected<void, errs::Error> Projections::install_temp(duck::Connection& conn) const {
  if (auto made = bq::install_temp(conn); !made) return made;
  return phones::install(conn);
}

std::expected<std::string, errs::Error> Projections::mapped_select_sql(const events::config::Producer& producer,
                                                                       std::string_view relation) const {
  return events::mapped::select_sql(
      producer, [&](std::string_view) -> std::expected<std::string, errs::Error> { return std::string(relation); });
}

std::expected<std::string, errs::Error> Projections::mixpanel_select_sql(
    const events::config::Producer& producer, std::string_view relation,
    const std::optional<std::string>& reporting_currency, const std::optional<std::string>& since) const {
  return events::mixpanel::select_sql(producer, relation, reporting_currency.value_or(""), since);
}

std::expected<std::string, errs::Error> Projections::with_identity(std::string_view select,
                                                                   const events::config::Producer& producer) const {
  return events::shape::with_identity(select, producer);
}

std::string Projections::settle_sql(std::string_view events_table, std::string_view settled_table,
                                    const std::vector<std::string>& role_models,
                                    const std::vector<std::string>& rebuilt_models) const {
  return events::settlement::settle_sql(events_table, settled_table, role_models, rebuilt_models);
}

IdSystem Projections::device_system(const Owner& owner) const {
  return system_of(customers::device_system(owner_name(owner), owner.id));
}

IdSystem Projections::email_system() const { return system_of(customers::email_system()); }

IdSystem Projections::key_system(const Owner& owner, std::string_view column) const {
  return system_of(customers::key_system(owner_name(owner), owner.id, column));
}

std::string Projections::scope(const IdSystem& system, const Owner& owner) const {
  return customers::scope(spec_of(system), owner.kind == Owner::Kind::Model, owner.id);
}

std::string Projections::every_attribute() const { return customers::every_attribute(); }

std::string Projections::identifier_column(std::size_t index) const { return customers::identifier_column(index); }

std::expected<std::string, errs::Error> Projections::source_records_sql(const CustomerMapping& mapping,
                                                                        std::string_view select) const {
  customers::CustomerRecordsSpec spec;
  spec.system = spec_of(mapping.key_system);
  for (const auto& id : mapping.identifiers) spec.identifiers.push_back({id.column, spec_of(id.system)});
  spec.owner = {owner_name(mapping.owner), mapping.owner.id};
  spec.model_name = "customers";
  return customers::source_records_sql(spec, select);
}

}  // namespace tarvo_canonical
