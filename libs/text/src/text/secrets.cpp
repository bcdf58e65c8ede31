#include "text/secrets.hpp"

#include <algorithm>
#include <cstdint>

#include "text/base64.hpp"
#include "text/json_string.hpp"
#include "text/percent.hpp"

namespace text {

namespace {

std::string percent_lower(std::string_view s) {
  std::string out = percent_encode(s);
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    if (out[i] != '%') continue;
    for (std::size_t k = i + 1; k <= i + 2; ++k) {
      if (out[k] >= 'A' && out[k] <= 'F') out[k] = static_cast<char>(out[k] - 'A' + 'a');
    }
    i += 2;
  }
  return out;
}

// The secret inside a JSON string written by an encoder that escapes
// characters as \u00XX: every ASCII character but letters, digits, "-", "_"
// and "." when `all`, else the ones escaped for HTML (.NET's default: "&",
// "'", "+", "<", ">", and the quote and backslash JSON escapes anyway).
std::string unicode_escaped(std::string_view secret, bool all, bool upper) {
  constexpr std::string_view kHtml = "&'+<>\"\\";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (char ch : secret) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c >= 0x80;
    const bool escaped = all ? !plain : kHtml.find(ch) != std::string_view::npos;
    if (!escaped) {
      out += ch;
      continue;
    }
    out += "\\u00";
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// The base64 characters that only the secret's bits decide when it starts
// `offset` bytes (0, 1 or 2) into a group of three: the characters that
// share bits with the bytes around it are left out, except at the end when
// `ends` (the secret closes the encoded text, its last bits padded with
// zeros).
std::string aligned_base64(std::string_view secret, std::size_t offset, bool url_safe, bool ends) {
  std::string padded(offset, '\0');
  padded.append(secret);
  std::string encoded = url_safe ? base64url(padded) : base64(padded);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  const std::size_t bits_before = offset * 8;
  const std::size_t bits_after = (offset + secret.size()) * 8;
  const std::size_t first = (bits_before + 5) / 6;
  const std::size_t last = ends ? (bits_after + 5) / 6 : bits_after / 6;
  if (last <= first || last > encoded.size()) return {};
  return encoded.substr(first, last - first);
}

void replace_all(std::string& text, std::string_view value, std::string_view replacement) {
  std::size_t at = text.find(value);
  if (at == std::string::npos) return;
  std::string out;
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(value, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + value.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::vector<std::string> secret_forms(std::string_view secret) {
  std::vector<std::string> out;
  if (secret.size() < kShortestSecret) return out;
  out.emplace_back(secret);
  auto add = [&](std::string form) {
    if (form.size() >= kShortestSecret && std::find(out.begin(), out.end(), form) == out.end()) {
      out.push_back(std::move(form));
    }
  };
  add(percent_encode(secret));
  add(percent_lower(secret));
  add(percent_encode(secret, {}, true));
  // A URL written with its "/" kept, as most URL quoting does by default.
  add(percent_encode(secret, "/"));
  add(json_escaped(secret));
  add(json_escaped(secret, Slash::Escaped));
  for (bool all : {true, false}) {
    for (bool upper : {false, true}) add(unicode_escaped(secret, all, upper));
  }
  for (bool url_safe : {false, true}) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      for (bool ends : {true, false}) {
        std::string form = aligned_base64(secret, offset, url_safe, ends);
        // "+" and "/" of the standard alphabet are escaped in a URL.
        if (form.find_first_of("+/") != std::string::npos) {
          add(percent_encode(form));
          add(percent_lower(form));
        }
        add(std::move(form));
      }
    }
  }
  return out;
}

namespace {

constexpr std::size_t kHeadBits = 4096;
static_assert(kShortestSecret <= sizeof(std::uint32_t), "a form's head is read as one 32-bit number");

std::uint32_t head_of(const char* p) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < kShortestSecret; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::size_t head_bit(std::uint32_t head) { return (head * 2654435761u) >> 20; }

}  // namespace

SecretHider::SecretHider(std::span<const std::string> secrets) : head_bits_(kHeadBits / 64) {
  for (const auto& s : secrets) {
    for (auto& f : secret_forms(s)) forms_.push_back(std::move(f));
  }
  std::stable_sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  heads_.reserve(forms_.size());
  for (std::size_t i = 0; i < forms_.size(); ++i) {
    const std::uint32_t head = head_of(forms_[i].data());
    heads_.emplace_back(head, i);
    const std::size_t bit = head_bit(head);
    head_bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  std::sort(heads_.begin(), heads_.end());
}

// Whether any form stands in the text, at any offset: one pass, each offset
// looked up by the bytes that begin there.
bool SecretHider::holds_a_form(std::string_view text) const {
  if (forms_.empty() || text.size() < kShortestSecret) return false;
  for (std::size_t at = 0; at + kShortestSecret <= text.size(); ++at) {
    const std::uint32_t head = head_of(text.data() + at);
    const std::size_t bit = head_bit(head);
    if (!(head_bits_[bit / 64] >> (bit % 64) & 1)) continue;
    auto it = std::lower_bound(heads_.begin(), heads_.end(), std::pair<std::uint32_t, std::size_t>{head, 0});
    for (; it != heads_.end() && it->first == head; ++it) {
      if (text.substr(at).starts_with(forms_[it->second])) return true;
    }
  }
  return false;
}

std::string SecretHider::hide(std::string_view text, std::string_view replacement) const {
  std::string out(text);
  // A text that holds no form is left as it is; one that does has each form
  // replaced in turn, longest first, so that a form holding another goes whole.
  if (!holds_a_form(text)) return out;
  for (const auto& f : forms_) replace_all(out, f, replacement);
  return out;
}

std::string hide_secrets(std::string_view text, std::span<const std::string> secrets, std::string_view replacement) {
  return SecretHider(secrets).hide(text, replacement);
}

}  // namespace text
