#include "ingest/oauth/pkce.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/sha.h>
#include <unistd.h>

#include "text/base64.hpp"

namespace tarvo_ingest::oauth {

std::expected<std::string, std::string> random_text() {
  std::array<unsigned char, 32> bytes{};
  if (getentropy(bytes.data(), bytes.size()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return text::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string challenge_of(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return text::base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace tarvo_ingest::oauth
