// engine/control/record_ids.hpp: the random ids of control-database records.
#pragma once
#include <string>

namespace tarvo_engine::control {

// A random UUID v4, hyphenated, lower case (36 characters).
std::string new_uuid();
// The same UUID kind as 32 lower-case hexadecimal digits, no hyphens.
std::string new_uuid_hex();

}  // namespace tarvo_engine::control
