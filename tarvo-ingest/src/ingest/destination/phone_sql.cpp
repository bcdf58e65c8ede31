#include "ingest/destination/phone_sql.hpp"

#include <fmt/format.h>

#include "ingest/destination/normalise.hpp"

namespace tarvo_ingest::destination::normalise {
namespace {

// Whether the function is there: a call of it binds. Listing the catalog's
// functions costs tens of milliseconds a selection; binding a call, a
// fraction of one.
bool registered(duck::Connection& conn) {
  return conn.prepare(fmt::format("SELECT {}(NULL, NULL)", kPhoneFunction)).has_value();
}

std::optional<std::string> phone_row(std::span<const std::optional<std::string_view>> args) {
  if (!args[0]) return std::nullopt;
  return phone_e164(*args[0], args[1].value_or(std::string_view()));
}

}  // namespace

std::expected<void, errs::Error> register_phone_function(duck::Connection& conn) {
  if (registered(conn)) return {};
  auto added = conn.register_text_function(kPhoneFunction, 2, phone_row);
  if (added) return {};
  // Another connection of the database may have registered it meanwhile.
  if (registered(conn)) return {};
  return added;
}

}  // namespace tarvo_ingest::destination::normalise
