// ingest/destination/phone.hpp: the one place where a destination's phone
// numbers meet the phone-number library.
//
//   e164_number("+44 20 7946 0958", "GB");   // "+442079460958"
//
// Every phone value a sync sends, in process and in SQL, is formatted
// through e164_number. Pure; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarvo_ingest::destination::normalise {

// The number in E.164 (a plus sign, the country calling code and the
// national significant number), or none when it is not a valid number.
// `region` is the two-letter region of numbers written without their
// international prefix (none: such numbers are not read). `text` is already
// trimmed and not empty.
// Read by the phone-number library's numbering metadata (libs/phone).
std::optional<std::string> e164_number(std::string_view text, std::optional<std::string_view> region);

}  // namespace tarvo_ingest::destination::normalise
