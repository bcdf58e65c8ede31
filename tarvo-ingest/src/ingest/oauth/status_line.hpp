// ingest/oauth/status_line.hpp: the status line that a refusal names when its
// body says nothing readable.
//
//   oauth::status_line(503);   // "503 Service Unavailable"
//   oauth::status_line(599);   // "599 <unknown status code>"
//
// Pure function, safe from any thread.
#pragma once
#include <cstdint>
#include <string>

namespace tarvo_ingest::oauth {

// The three-digit code, a space and its standard reason phrase.
std::string status_line(std::uint16_t status);

}  // namespace tarvo_ingest::oauth
