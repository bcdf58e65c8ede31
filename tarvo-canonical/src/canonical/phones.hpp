// canonical/phones.hpp: the SQL function through which identifier SQL reads
// a phone number written with its country code.
//
//   if (auto made = phones::install(conn); !made) return made.error();
//   // SELECT tarvo_phone_international('0044 7911 123456')  -> '+447911123456'
//
// The numbering rules live in the phone library, not in SQL, so the
// normalised phone of `customers::normalize` calls this function: it must be
// installed on a database before identifier SQL with phones runs there. It
// lives in the database's catalog (every connection of the database sees
// it); installing again does nothing. Safe from the thread that holds the
// connection.
#pragma once
#include <expected>
#include <string_view>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_canonical::phones {

// The E.164 form of a valid number written after "+" or "00" and its
// country code, NULL for any other text.
inline constexpr std::string_view kFunction = "tarvo_phone_international";

std::expected<void, errs::Error> install(duck::Connection& conn);

}  // namespace tarvo_canonical::phones
