/*
 * Stores and reads the attribution inputs of SQL models through cached SQLite statements run under
 * the control database's hold. Writers take the time and turn their JSON into text first, then
 * bind and run one statement through a shared helper. Both readers select the same six columns in
 * the same order, because one row reader picks them up by position. Errors from preparing, binding
 * or running a statement go back to the caller unchanged.
 */
#include "engine/control/attribution_inputs.hpp"

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/control/row_reads.hpp"

namespace tarvo_engine::control {
namespace {

// Column numbers follow the order of the SELECT lists below, so a column added there must be added
// here at the same place. One check after the six reads covers them all, and it comes before any
// JSON is parsed.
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
  // With exceptions off, a failed parse gives a discarded value rather than a throw. A text cut
  // short such as {"a": therefore ends as null here, the same as a stored null.
  in.declaration = nlohmann::ordered_json::parse(declaration, nullptr, /*allow_exceptions=*/false);
  if (in.declaration.is_discarded()) in.declaration = nullptr;
  if (receipt) {
    auto parsed = nlohmann::ordered_json::parse(*receipt, nullptr, /*allow_exceptions=*/false);
    // A stored text of null does parse, so it gives a receipt holding JSON null, which differs
    // from no receipt.
    if (!parsed.is_discarded()) in.receipt = std::move(parsed);
  }
  return in;
}

// The parameters bind in the order given, the first to ?1. A caller that needs the number of
// changed rows must ask the connection within the same hold.
std::expected<void, errs::Error> run_with(sqlite::Connection& c, std::string_view sql, const auto&... params) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

}  // namespace

std::expected<std::optional<AttributionInput>, errs::Error> attribution_input(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<AttributionInput>, errs::Error> {
    auto st = c.cached(
        "SELECT id, model_id, declaration, receipt, created_at, updated_at FROM model_attribution_inputs WHERE id = "
        "?1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return std::unexpected(std::move(b.error()));
    return first_row(**st, input_from_row);
  });
}

std::expected<void, errs::Error> add_attribution_input(ControlDb& db, std::string_view id, std::string_view model_id,
                                                       const nlohmann::ordered_json& declaration) {
  std::string now = timestamp(db.now());
  std::string text = declaration.dump();
  // ?4 is bound once and fills both times, so a new row starts with created_at equal to
  // updated_at.
  return db.with([&](sqlite::Connection& c) {
    return run_with(c,
                    "INSERT INTO model_attribution_inputs (id, model_id, declaration, created_at, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?4)",
                    id, model_id, text, now);
  });
}

std::expected<void, errs::Error> set_attribution_receipt(ControlDb& db, std::string_view id,
                                                         const nlohmann::ordered_json& receipt) {
  std::string now = timestamp(db.now());
  std::string text = receipt.dump();
  // A second receipt replaces the first; the declaration and created_at stay as they were.
  return db.with([&](sqlite::Connection& c) {
    return run_with(c, "UPDATE model_attribution_inputs SET receipt = ?2, updated_at = ?3 WHERE id = ?1", id, text,
                    now);
  });
}

std::expected<bool, errs::Error> delete_attribution_input(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<bool, errs::Error> {
    if (auto r = run_with(c, "DELETE FROM model_attribution_inputs WHERE id = ?1", id); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // The count belongs to the connection's latest change, so it is read before the hold ends and
    // another operation can replace it.
    return c.changes() == 1;
  });
}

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
