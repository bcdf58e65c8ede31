// engine/customer_properties/catalogue.hpp: every column the Customers view
// offers, for the data catalogue: built-in columns, User Feature columns,
// computed properties on Users and source properties, each with its origin,
// display type, sources, freshness and the user's data definition.
//
//   auto reader = state.workspace().reader();
//   auto listed = listed_customer_properties(db, *reader);   // empty before the first identity run
//
// Read-only; records no drift.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::customer_properties {

struct CustomerProperty {
  std::string subject_id;  // of its data definition
  std::string property;    // the Customers column
  std::string kind;        // "identifier", "trait", "feature" or "passthrough"
  std::string data_type;   // a display type
  std::vector<std::string> sources;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string status;  // "active" or "hidden"
  bool projected = true;
  bool editable = true;
  std::optional<std::string> model_id;

  bool operator==(const CustomerProperty&) const = default;
};

// Built-in, then User Feature, computed and source properties; a name is
// listed once, by the first of these that offers it.
std::expected<std::vector<CustomerProperty>, errs::Error> listed_customer_properties(control::ControlDb& db,
                                                                                     duck::Connection& reader);

}  // namespace tarvo_engine::customer_properties
