// canonical/projections.hpp: the canonical-event projections, identity
// columns, settlement, macros and customer records the event model asks for
// (tarvo_canonical::Services).
//
//   tarvo_canonical::Projections services({{source_id, "woocommerce"}});   // owners' names
//   tarvo_model::events::keep(with_warehouse, sources, scope, services);
//
// Mapped tables and Mixpanel exports become canonical rows by the
// projections of events_mapped and events_mixpanel, identified by
// shape::with_identity; store orders settle against their payments;
// install_temp adds the bq_ macros and the phone function. Pure text but for
// install_temp; safe from any thread.
#pragma once
#include <map>
#include <string>

#include "canonical/services.hpp"

namespace tarvo_canonical {

class Projections final : public Services {
 public:
  // Source id → the name its ID systems are scoped by (the connector's name).
  explicit Projections(std::map<std::string, std::string> owner_names = {}) : owner_names_(std::move(owner_names)) {}

  std::expected<void, errs::Error> install_temp(duck::Connection& conn) const override;
  std::expected<std::string, errs::Error> mapped_select_sql(const events::config::Producer& producer,
                                                            std::string_view relation) const override;
  std::expected<std::string, errs::Error> mixpanel_select_sql(const events::config::Producer& producer,
                                                              std::string_view relation,
                                                              const std::optional<std::string>& reporting_currency,
                                                              const std::optional<std::string>& since) const override;
  std::expected<std::string, errs::Error> with_identity(std::string_view select,
                                                        const events::config::Producer& producer) const override;
  std::string settle_sql(std::string_view events_table, std::string_view settled_table,
                         const std::vector<std::string>& role_models,
                         const std::vector<std::string>& rebuilt_models) const override;

  IdSystem device_system(const Owner& owner) const override;
  IdSystem email_system() const override;
  IdSystem key_system(const Owner& owner, std::string_view user_key_column) const override;
  std::string scope(const IdSystem& system, const Owner& owner) const override;
  std::string every_attribute() const override;
  std::string identifier_column(std::size_t index) const override;
  std::expected<std::string, errs::Error> source_records_sql(const CustomerMapping& mapping,
                                                             std::string_view select) const override;

  // The name the owner's ID systems are scoped by: "model" for a model, the
  // source's connector name when known, else "source".
  std::string owner_name(const Owner& owner) const;

 private:
  std::map<std::string, std::string> owner_names_;
};

}  // namespace tarvo_canonical
