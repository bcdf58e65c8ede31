#include "engine/control/attribution_inputs.hpp"

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/row_reads.hpp"

namespace tarvo_engine::control {
namespace {

std::expected<AttributionInput, errs::Error> input_from_row(sqlite::Statement& st) {
  AttributionInput in;
  std::string declaration;
  std::optional<std::string> receipt;
  Columns c(st);
  c.text(0, in.id);
  c.text(1, in.model_id);
  c.text(2, declaration);
  c.optional_text(3, receipt);
  c.text(4, in.created_at);
  c.text(5, in.updated_at);
  if (c.failure()) return std::unexpected(*c.failure());
  in.declaration = nlohmann::ordered_json::parse(declaration, nullptr, /*allow_exceptions=*/false);
  if (in.declaration.is_discarded()) in.declaration = nullptr;
  if (receipt) {
    auto parsed = nlohmann::ordered_json::parse(*receipt, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) in.receipt = std::move(parsed);
  }
  return in;
}

}  // namespace

std::expected<std::vector<AttributionInput>, errs::Error> attribution_inputs(ControlDb& db, std::string_view model_id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<AttributionInput>, errs::Error> {
    auto st = c.cached(
        "SELECT id, model_id, declaration, receipt, created_at, updated_at FROM model_attribution_inputs "
        "WHERE model_id = ?1 ORDER BY created_at, id");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, model_id); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, input_from_row);
  });
}

}  // namespace tarvo_engine::control
