// engine/control/attribution_inputs.hpp: the attribution inputs declared on
// SQL models (table `model_attribution_inputs`): their declarations and the
// receipts of their builds.
//
//   auto inputs = attribution_inputs(db, model_id);   // oldest first
//   add_attribution_input(db, id, model_id, declaration);
//   set_attribution_receipt(db, id, receipt);
//
// The JSON columns read leniently: a declaration that does not parse is
// null, a receipt that does not parse is none; every other column of the
// wrong type fails the read.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

struct AttributionInput {
  std::string id;
  std::string model_id;
  nlohmann::ordered_json declaration;
  std::optional<nlohmann::ordered_json> receipt;
  std::string created_at;
  std::string updated_at;

  bool operator==(const AttributionInput&) const = default;
};

// The inputs declared on the model, oldest first (ties by id).
std::expected<std::vector<AttributionInput>, errs::Error> attribution_inputs(ControlDb& db, std::string_view model_id);
// One input, whichever model it belongs to; none for an unknown id.
std::expected<std::optional<AttributionInput>, errs::Error> attribution_input(ControlDb& db, std::string_view id);
// A new row without a receipt; a repeated id or an unknown model fails on
// the table's constraints.
std::expected<void, errs::Error> add_attribution_input(ControlDb& db, std::string_view id, std::string_view model_id,
                                                       const nlohmann::ordered_json& declaration);
// Stores the receipt and the time; an unknown id changes nothing.
std::expected<void, errs::Error> set_attribution_receipt(ControlDb& db, std::string_view id,
                                                         const nlohmann::ordered_json& receipt);
// Whether a row went.
std::expected<bool, errs::Error> delete_attribution_input(ControlDb& db, std::string_view id);

}  // namespace tarvo_engine::control
