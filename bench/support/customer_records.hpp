// support/customer_records.hpp: generated customer source records, as the
// identity benchmarks resolve them: five sources, five records a person (so
// `records` / 5 people), 2 to 4 identifiers each, e-mails written with case
// and white-space variants, phones with and without country codes, shared
// devices, values over the degree cap and Tarvo ID pointers.
//
//   generate_customer_records(conn, 1'000'000);                       // models.customer_source_records
//   generate_customer_records(conn, 1'000'000, kMixedProperties);     // with other properties
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace bench_support {

// The records' `properties`: an SQL text expression over r (the record's
// number), p (its person) and s (its source) that gives a JSON object.
inline constexpr std::string_view kPlanAndOrders =
    "'{\"plan\": \"p' || (r % 7) || '\", \"orders\": ' || (r % 13) || '}'";

std::expected<void, errs::Error> generate_customer_records(duck::Connection& conn, std::int64_t records,
                                                           std::string_view properties = kPlanAndOrders);

}  // namespace bench_support
