#include "engine/attribution/inputs.hpp"

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::attribution::inputs {

std::string table_name(std::string_view input_id) {
  std::string name(kTablePrefix);
  for (char c : input_id) {
    if (c != '-') name.push_back(c);
  }
  return name;
}

std::string table_sql(std::string_view input_id) {
  return fmt::format("models.{}", sqltext::identifier(table_name(input_id)));
}

std::expected<void, errs::Error> drop_table(api::EngineState& state, std::string_view input_id) {
  auto writer = state.workspace().warehouse();
  if (auto dropped = writer->query(fmt::format("DROP TABLE IF EXISTS {}", table_sql(input_id))); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  return {};
}

std::expected<bool, errs::Error> ensure(api::EngineState&, const control::AttributionInput&) {
  return std::unexpected(errs::Error(std::string(kNotCalculated)));
}

std::expected<void, errs::Error> ensure_for_model(api::EngineState& state, const std::string& model_id) {
  auto declared = control::attribution_inputs(state.control(), model_id);
  if (!declared) return std::unexpected(std::move(declared.error()));
  for (const auto& input : *declared) {
    if (auto built = ensure(state, input); !built) {
      return std::unexpected(
          std::move(built.error())
              .context(fmt::format("Attribution input {} could not be calculated", table_name(input.id))));
    }
  }
  return {};
}

}  // namespace tarvo_engine::attribution::inputs
