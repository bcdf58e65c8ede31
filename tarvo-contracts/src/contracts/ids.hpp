// contracts/ids.hpp: random record ids.
//
//   tarvo_contracts::ids::new_uuid();       // "3f2c…-…", 36 characters
//   tarvo_contracts::ids::new_uuid_hex();   // the same kind, 32 hex digits
//
// Safe from any thread.
#pragma once
#include <string>

namespace tarvo_contracts::ids {

// A random UUID v4, hyphenated, lower case (36 characters).
std::string new_uuid();
// The same UUID kind as 32 lower-case hexadecimal digits, no hyphens.
std::string new_uuid_hex();

}  // namespace tarvo_contracts::ids
