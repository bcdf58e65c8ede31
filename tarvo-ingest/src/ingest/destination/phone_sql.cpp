#include "ingest/destination/phone_sql.hpp"

#include <mutex>

#include <fmt/format.h>

#include "ingest/destination/normalise.hpp"

namespace tarvo_ingest::destination::normalise {
namespace {

// Whether the function is there: a call of it binds. Listing the catalog's
// functions costs tens of milliseconds a selection; binding a call, a
// fraction of one.
bool binds(duck::Connection& conn) {
  return conn.prepare(fmt::format("SELECT {}(NULL, NULL)", kPhoneFunction)).has_value();
}

// Whether the catalog lists the function.
std::expected<bool, errs::Error> listed(duck::Connection& conn) {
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
  if (binds(conn)) return {};
  // Registrations of this process go one at a time: one that raced another
  // connection's would fail while the other's was not yet in the catalog.
  static std::mutex registering;
  std::lock_guard lock(registering);
  auto there = listed(conn);
  if (!there) return std::unexpected(std::move(there.error()));
  if (*there) return {};
  return conn.register_text_function(kPhoneFunction, 2, phone_row);
}

}  // namespace tarvo_ingest::destination::normalise
