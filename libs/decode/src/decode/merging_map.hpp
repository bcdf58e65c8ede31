// decode/merging_map.hpp: a free map whose repeated key is merged, not refused.
//
// The decoder refuses a key given twice in any mapping. A few bodies instead
// hold a map where a repeated key keeps the place it was first given at and
// takes the value given last, as a JSON object read key by key would:
//
//   .custom("columnMapping", decode::Presence::Required, decode::merging(&SaveMapping::column_mapping))
//
// Every value is still read with its own type, the overwritten ones too, so a
// wrong value anywhere in the map is refused with its key path.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "decode/decoder.hpp"

namespace decode {

template <class V>
bool decode_merging(Context& c, const Node& n, OrderedMap<V>& out) {
  if (!expect_mapping(c, n)) return false;
  out.clear();
  out.reserve(n.entries().size());
  std::unordered_map<std::string_view, std::size_t> place;
  for (std::size_t i = 0; i < n.entries().size(); ++i) {
    if (!enter_entry(c, n, i)) return false;
    V v{};
    bool ok = Codec<V>::decode(c, n.entries()[i].value, v);
    leave_entry(c, n, i, ok);
    if (!ok) return false;
    std::string_view key = n.entries()[i].key.view();
    auto [it, fresh] = place.try_emplace(key, out.size());
    if (fresh)
      out.emplace_back(std::string(key), std::move(v));
    else
      out[it->second].second = std::move(v);
  }
  return true;
}

// The field reader of a merging map member, for `Struct::custom`.
template <class T, class V>
std::function<bool(Context&, const Node&, T&)> merging(OrderedMap<V> T::*member) {
  return [member](Context& c, const Node& n, T& out) { return decode_merging(c, n, out.*member); };
}

}  // namespace decode
