// engine/control/identity_mappings.hpp: the identity column mappings of one
// warehouse table (table `identity_mappings`), as far as the models need them.
//
//   delete_identity_mappings_on(db, "models", "shop_orders");   // the view went
#pragma once
#include <expected>
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

// Deletes the identity mappings of every column of the table.
std::expected<void, errs::Error> delete_identity_mappings_on(ControlDb& db, std::string_view schema,
                                                             std::string_view table);

}  // namespace tarvo_engine::control
