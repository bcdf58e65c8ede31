// ingest/destination/phone_sql.hpp: the SQL function through which row
// selection normalises phone numbers inside DuckDB.
//
//   register_phone_function(conn);   // once before SQL that calls it
//   SELECT tarvo_phone_e164(phone, 'GB') FROM input
//
// The function runs phone_e164 (normalise.hpp) on each row: a NULL number
// gives NULL, a NULL country counts as none. It lives in the database's
// catalog, so a second connection of the same database finds it; two
// registrations that race both succeed.
#pragma once
#include <expected>
#include <string_view>

#include "duck/duck.hpp"

namespace tarvo_ingest::destination::normalise {

inline constexpr std::string_view kPhoneFunction = "tarvo_phone_e164";

std::expected<void, errs::Error> register_phone_function(duck::Connection& conn);

}  // namespace tarvo_ingest::destination::normalise
