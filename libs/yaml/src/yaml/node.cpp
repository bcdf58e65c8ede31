#include "yaml/node.hpp"

#include <limits>

namespace yaml {

std::optional<std::int64_t> Node::as_i64() const {
  if (kind != Kind::Int) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max + 1) return std::nullopt;
  // -(max + 1) cannot be negated in int64, so go through the unsigned value.
  return static_cast<std::int64_t>(~magnitude + 1);
}

std::optional<std::uint64_t> Node::as_u64() const {
  if (kind != Kind::Int || negative) return std::nullopt;
  return magnitude;
}

const Node* Node::find(std::string_view key) const {
  if (kind != Kind::Mapping) return nullptr;
  for (const Entry& e : entries) {
    if (e.key.text == key) return &e.value;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) { return const_cast<Node*>(static_cast<const Node*>(this)->find(key)); }

}  // namespace yaml
