// engine/projections/projections.hpp: the engine's projections of mapped
// rows into canonical events and customer records, as the event model asks
// for them (tarvo_canonical::Services).
//
//   projections::Projections services({{source_id, "woocommerce"}});   // owners' names
//   tarvo_model::events::keep(with_warehouse, sources, scope, services);
//   const auto& plain = projections::services();   // owners named "source"
//
// Mapped events: one row per input row, keyed by the producer's label and
// the row's insert_id (or a hash of the whole row), the person the user_id
// (or email) under the producer's ID system. Customer records follow
// canonical/customers. Exports read as Mixpanel's are not projected here,
// and store orders are not parked against payments: the settlement only
// drops what earlier runs parked. Pure text; safe from any thread.
#pragma once
#include <map>
#include <string>

#include "canonical/services.hpp"

namespace tarvo_engine::projections {

class Projections final : public tarvo_canonical::Services {
 public:
  // Source id → the name its ID systems are scoped by (the connector's name).
  explicit Projections(std::map<std::string, std::string> owner_names = {}) : owner_names_(std::move(owner_names)) {}

  std::expected<void, errs::Error> install_temp(duck::Connection& conn) const override;
  std::expected<std::string, errs::Error> mapped_select_sql(const tarvo_canonical::events::config::Producer& producer,
                                                            std::string_view relation) const override;
  std::expected<std::string, errs::Error> mixpanel_select_sql(const tarvo_canonical::events::config::Producer& producer,
                                                              std::string_view relation,
                                                              const std::optional<std::string>& reporting_currency,
                                                              const std::optional<std::string>& since) const override;
  std::expected<std::string, errs::Error> with_identity(
      std::string_view select, const tarvo_canonical::events::config::Producer& producer) const override;
  std::string settle_sql(std::string_view events_table, std::string_view settled_table,
                         const std::vector<std::string>& role_models,
                         const std::vector<std::string>& rebuilt_models) const override;

  tarvo_canonical::IdSystem device_system(const tarvo_canonical::Owner& owner) const override;
  tarvo_canonical::IdSystem email_system() const override;
  tarvo_canonical::IdSystem key_system(const tarvo_canonical::Owner& owner,
                                       std::string_view user_key_column) const override;
  std::string scope(const tarvo_canonical::IdSystem& system, const tarvo_canonical::Owner& owner) const override;
  std::string every_attribute() const override;
  std::string identifier_column(std::size_t index) const override;
  std::expected<std::string, errs::Error> source_records_sql(const tarvo_canonical::CustomerMapping& mapping,
                                                             std::string_view select) const override;

  // The name the owner's ID systems are scoped by: "model" for a model, the
  // source's connector name when known, else "source".
  std::string owner_name(const tarvo_canonical::Owner& owner) const;

 private:
  std::map<std::string, std::string> owner_names_;
};

// One shared instance that knows no owners' names.
const Projections& services();

}  // namespace tarvo_engine::projections
