#include "text/json_string.hpp"

namespace text {

namespace {

// The characters JSON writes as a backslash and a letter, and their letters.
constexpr std::string_view kShort = "\"\\/\b\f\n\r\t";
constexpr std::string_view kLetters = "\"\\/bfnrt";
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_json_escaped(std::string& out, std::string_view value, Slash slash) {
  const bool slashes = slash == Slash::Escaped;
  std::size_t run = 0;  // start of the characters not yet written
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && (c != '/' || !slashes)) continue;
    out.append(value.data() + run, i - run);
    run = i + 1;
    if (auto at = kShort.find(static_cast<char>(c)); at != std::string_view::npos) {
      const char escape[] = {'\\', kLetters[at]};
      out.append(escape, sizeof escape);
    } else {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, sizeof escape);
    }
  }
  out.append(value.data() + run, value.size() - run);
}

std::string json_escaped(std::string_view value, Slash slash) {
  std::string out;
  out.reserve(value.size());
  append_json_escaped(out, value, slash);
  return out;
}

}  // namespace text
