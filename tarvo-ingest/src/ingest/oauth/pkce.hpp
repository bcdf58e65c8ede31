// ingest/oauth/pkce.hpp: random texts and the PKCE code challenge.
//
//   auto verifier = oauth::random_text();          // 43 characters of base64url
//   if (!verifier) fail(verifier.error());         // the random source's own words
//   oauth::challenge_of(*verifier);                // SHA-256 of it, base64url ("S256")
//
// Every random text is 32 fresh bytes from the operating system (getentropy),
// so a state or verifier is never guessable and never reused.
// Pure functions apart from the random source; safe from any thread.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace tarvo_ingest::oauth {

// 32 bytes from the system's random source in base64url: 43 characters.
// The error is the random source's description of its failure.
std::expected<std::string, std::string> random_text();

// The "S256" code challenge of RFC 7636: base64url of SHA-256 of the text.
std::string challenge_of(std::string_view verifier);

}  // namespace tarvo_ingest::oauth
