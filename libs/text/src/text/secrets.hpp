// text/secrets.hpp: hiding secret values inside a text, in every form a
// request or a provider's echo of it may carry them.
//
//   text::hide_secrets("Basic " + text::base64("client-id:s3cret"), {"s3cret"});
//   // "Basic Y2xpZW50LWlkOn[redacted]"
//   text::hide_secrets("key=ab%2Fcd", {"ab/cd"}, "…");   // "key=…"
//
// A secret is found as written, percent-encoded (upper- and lower-case hex,
// "+" for a space), escaped inside a JSON string, and in base64 (standard and
// URL-safe, each also percent-encoded) at each of the three byte alignments
// it can take inside a longer encoded text, as in "id:secret" of a Basic
// authorisation. Secrets shorter than `kShortestSecret` bytes stay visible:
// hiding every "a" would ruin the text and hide nothing worth hiding. The
// longest forms are hidden first, so a secret holding another is hidden whole.
//
// Many texts masked against the same secrets (every header of a request, the
// parts of one error) share one SecretHider: the forms are made once, and a
// text that holds none of them is told by one pass over it.
//
//   const text::SecretHider hider(secrets);
//   for (auto& [name, value] : headers) value = hider.hide(value, "…");
//
// Pure functions; a SecretHider is read-only once made, safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace text {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::size_t kShortestSecret = 4;

// The texts that show the secret: itself first, then its encoded forms, each
// at least kShortestSecret bytes long and none twice. Empty for a secret
// shorter than that.
std::vector<std::string> secret_forms(std::string_view secret);

// The forms of a list of secrets, made once for any number of texts.
class SecretHider {
 public:
  explicit SecretHider(std::span<const std::string> secrets);

  // The text with every form of every secret replaced by `replacement`.
  std::string hide(std::string_view text, std::string_view replacement = kRedacted) const;

 private:
  bool holds_a_form(std::string_view text) const;

  // Every form of every secret, longest first (ties in the secrets' order).
  std::vector<std::string> forms_;
  // The forms' first kShortestSecret bytes, sorted, each with the index of
  // its form; and a bit per hash of those bytes, to pass over most offsets
  // of a text without a search.
  std::vector<std::pair<std::uint32_t, std::size_t>> heads_;
  std::vector<std::uint64_t> head_bits_;
};

// The text with every form of every secret replaced by `replacement`.
std::string hide_secrets(std::string_view text, std::span<const std::string> secrets,
                         std::string_view replacement = kRedacted);

}  // namespace text
