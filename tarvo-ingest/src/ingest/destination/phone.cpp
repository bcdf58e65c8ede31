#include "ingest/destination/phone.hpp"

namespace tarvo_ingest::destination::normalise {

std::optional<std::string> e164_number(std::string_view text, std::optional<std::string_view> region) {
  (void)region;
  if (!text.starts_with('+')) return std::nullopt;
  std::string out = "+";
  for (char c : text.substr(1)) {
    if (c >= '0' && c <= '9')
      out += c;
    else if (c != ' ' && c != '-' && c != '.' && c != '(' && c != ')')
      return std::nullopt;
  }
  std::size_t digits = out.size() - 1;
  if (digits < 8 || digits > 15) return std::nullopt;
  return out;
}

}  // namespace tarvo_ingest::destination::normalise
