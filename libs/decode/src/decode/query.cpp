#include "decode/query.hpp"

#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace decode {
namespace {

// "+" is a blank and %XX a byte; a "%" not followed by two hex digits stays
// as written. Bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) { return text::utf8_lossy(text::percent_decode(s, text::Plus::Blank)); }

}  // namespace

Node read_query(std::string_view query) {
  Node map = Node::mapping();
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    Entry e;
    e.key = form_decode(pair.substr(0, eq));
    e.value = Node::string(eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    map.add(std::move(e));
  }
  return map;
}

}  // namespace decode
