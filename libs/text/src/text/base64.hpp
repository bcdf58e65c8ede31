// text/base64.hpp: base64 in the two alphabets of RFC 4648.
//
//   text::base64("id:secret");        // "aWQ6c2VjcmV0" (standard alphabet, padded)
//   text::base64url(bytes);           // "-_" alphabet, no padding (JSON Web Tokens, PKCE)
//   text::from_base64("aWQ6c2VjcmV0");  // "id:secret"; none for anything else
//
// Pure functions, safe from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace text {

std::string base64(std::string_view bytes);
std::string base64url(std::string_view bytes);

// The standard alphabet only, with the padding its length needs and no stray
// bits in the last character; none otherwise.
std::optional<std::string> from_base64(std::string_view encoded);

}  // namespace text
