// Fuzz target: a body with maps whose repeated key is merged
// (`decode::merging`), of JSON values, numbers and texts. A map that reads
// holds each key once, at the place it was first given, with the value given
// last, as the JSON library reads the same object; and every value of the map
// given, the overwritten ones too, reads on its own.
#include "fuzz/target.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "decode/merging_map.hpp"

namespace fuzzmerge {

using Json = nlohmann::ordered_json;

struct Body {
  decode::OrderedMap<Json> values;
  decode::OrderedMap<std::int64_t> counts;
  decode::OrderedMap<std::string> names;
};

const decode::Struct<Body>& decode_shape(decode::Tag<Body>) {
  static const auto s = decode::Struct<Body>("Body", decode::Unknown::Refuse)
                            .custom("values", decode::Presence::Optional, decode::merging(&Body::values))
                            .custom("counts", decode::Presence::Optional, decode::merging(&Body::counts))
                            .custom("names", decode::Presence::Optional, decode::merging(&Body::names));
  return s;
}

template <class V>
bool same(const V& a, const V& b) {
  return a == b;
}

// The map read from the tree by hand: first places, last values, each value
// read alone.
template <class V>
void check(const decode::Node* given, const decode::OrderedMap<V>& merged) {
  if (given == nullptr) {
    if (!merged.empty()) __builtin_trap();  // nothing given reads as no entries
    return;
  }
  std::unordered_set<std::string_view> keys;
  for (const auto& [key, value] : merged)
    if (!keys.insert(key).second) __builtin_trap();  // a key is kept once
  decode::OrderedMap<V> expected;
  for (const decode::Entry& e : given->entries()) {
    auto alone = decode::from_node<V>(e.value, decode::Dialect::Json);
    if (!alone) __builtin_trap();  // a map that reads has every value readable
    bool found = false;
    for (auto& [key, value] : expected)
      if (key == e.key.view()) {
        value = std::move(*alone);
        found = true;
        break;
      }
    if (!found) expected.emplace_back(e.key.str(), std::move(*alone));
  }
  if (expected.size() != merged.size()) __builtin_trap();
  for (std::size_t i = 0; i < merged.size(); ++i)
    if (expected[i].first != merged[i].first || !same(expected[i].second, merged[i].second)) __builtin_trap();
}

}  // namespace fuzzmerge

void fuzz::run_one(std::string_view input) {
  using fuzzmerge::Json;
  auto body = decode::from_json<fuzzmerge::Body>(input);
  if (!body) {
    volatile std::size_t length = body.error().detail().size();
    (void)length;
    return;
  }
  auto doc = decode::read_json(input);
  if (!doc || doc->kind != decode::Kind::Mapping) __builtin_trap();  // what decoded is a JSON object
  const decode::Node* values = nullptr;
  const decode::Node* counts = nullptr;
  const decode::Node* names = nullptr;
  for (const decode::Entry& e : doc->entries()) {
    const decode::Node* v = e.value.is_null() ? nullptr : &e.value;
    if (e.key == "values") values = v;
    if (e.key == "counts") counts = v;
    if (e.key == "names") names = v;
  }
  fuzzmerge::check(values, body->values);
  fuzzmerge::check(counts, body->counts);
  fuzzmerge::check(names, body->names);
  // The JSON library keeps a repeated key at its first place with its last
  // value too.
  Json whole = Json::parse(input, nullptr, false);
  if (whole.is_discarded() || !whole.is_object()) return;
  auto it = whole.find("values");
  if (it == whole.end() || !it->is_object()) return;
  if (it->size() != body->values.size()) __builtin_trap();
  std::size_t i = 0;
  for (auto m = it->begin(); m != it->end(); ++m, ++i)
    if (m.key() != body->values[i].first) __builtin_trap();
}
