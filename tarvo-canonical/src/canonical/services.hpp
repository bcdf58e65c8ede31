// canonical/services.hpp: what the event model asks of identity resolution
// and the canonical-event projections, behind one interface.
//
//   class Projections final : public tarvo_canonical::Services { … };
//   auto rows = services.mapped_select_sql(producer, "canonical_events_input");
//
// The projections, the identity columns, the settlement script, the
// connection's BigQuery-like macros and the customer-record builders belong
// to identity resolution; the event model only calls them. Implementations
// must be safe to call from the thread that runs a canonical-events update.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/config.hpp"
#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_canonical {

// One identifier of a customer record: the relation's column and its system.
struct IdentifierMapping {
  std::string column;
  IdSystem system;
};

// What the customer records of one owner are built from.
struct CustomerMapping {
  std::vector<IdentifierMapping> identifiers;
  IdSystem key_system;
  Owner owner;
};

class Services {
 public:
  virtual ~Services() = default;

  // Creates the connection's temporary macros (bq_trim, bq_json_str, …).
  virtual std::expected<void, errs::Error> install_temp(duck::Connection& conn) const = 0;

  // The SELECT of canonical event rows over a relation of mapped rows named
  // by canonical field names ("mapped-event-projection:v3").
  virtual std::expected<std::string, errs::Error> mapped_select_sql(const events::config::Producer& producer,
                                                                    std::string_view relation) const = 0;
  // The SELECT of canonical event rows over raw Mixpanel export rows
  // ("mixpanel-event-projection:v7"); `since` is a TIMESTAMP literal that
  // keeps rows extracted after it.
  virtual std::expected<std::string, errs::Error> mixpanel_select_sql(
      const events::config::Producer& producer, std::string_view relation,
      const std::optional<std::string>& reporting_currency, const std::optional<std::string>& since) const = 0;
  // A SELECT over `select` that fills user_id, device_id, id_system, scope
  // and identifier_value from the producer's identifier specs.
  virtual std::expected<std::string, errs::Error> with_identity(std::string_view select,
                                                                const events::config::Producer& producer) const = 0;
  // The settlement script, run between BEGIN and COMMIT.
  virtual std::string settle_sql(std::string_view events_table, std::string_view settled_table,
                                 const std::vector<std::string>& role_models,
                                 const std::vector<std::string>& rebuilt_models) const = 0;

  // customers::*
  virtual IdSystem device_system(const Owner& owner) const = 0;
  virtual IdSystem email_system() const = 0;
  virtual IdSystem key_system(const Owner& owner, std::string_view user_key_column) const = 0;
  virtual std::string scope(const IdSystem& system, const Owner& owner) const = 0;
  virtual std::string every_attribute() const = 0;
  virtual std::string identifier_column(std::size_t index) const = 0;
  virtual std::expected<std::string, errs::Error> source_records_sql(const CustomerMapping& mapping,
                                                                     std::string_view select) const = 0;
};

}  // namespace tarvo_canonical
