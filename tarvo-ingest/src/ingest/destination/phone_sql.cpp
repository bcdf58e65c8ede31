#include "ingest/destination/phone_sql.hpp"

#include "ingest/destination/normalise.hpp"

namespace tarvo_ingest::destination::normalise {
namespace {

std::expected<bool, errs::Error> registered(duck::Connection& conn) {
  auto query = conn.prepare("SELECT count(*) > 0 FROM duckdb_functions() WHERE function_name = ?");
  if (!query) return std::unexpected(std::move(query.error()));
  auto result = query->bind_text(1, kPhoneFunction).execute();
  if (!result) return std::unexpected(std::move(result.error()));
  auto found = result->boolean(0, 0);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->value_or(false);
}

std::optional<std::string> phone_row(std::span<const std::optional<std::string_view>> args) {
  if (!args[0]) return std::nullopt;
  return phone_e164(*args[0], args[1].value_or(std::string_view()));
}

}  // namespace

std::expected<void, errs::Error> register_phone_function(duck::Connection& conn) {
  auto before = registered(conn);
  if (!before) return std::unexpected(std::move(before.error()));
  if (*before) return {};
  auto added = conn.register_text_function(kPhoneFunction, 2, phone_row);
  if (added) return {};
  // Another connection of the database may have registered it meanwhile.
  auto after = registered(conn);
  if (!after) return std::unexpected(std::move(after.error()));
  if (*after) return {};
  return added;
}

}  // namespace tarvo_ingest::destination::normalise
