// engine/control/attribution_inputs.hpp: the attribution inputs declared on
// SQL models (table `model_attribution_inputs`), as far as the model upkeep
// reads them.
//
//   auto inputs = attribution_inputs(db, model_id);   // oldest first
//   for (const auto& i : *inputs) drop(i.id);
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

}  // namespace tarvo_engine::control
