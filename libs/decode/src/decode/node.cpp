#include "decode/node.hpp"

namespace decode {

Node Node::null() { return Node{}; }

Node Node::boolean_value(bool v) {
  Node n;
  n.kind = Kind::Bool;
  n.boolean = v;
  return n;
}

Node Node::integer(std::int64_t v) {
  if (v >= 0) return unsigned_integer(static_cast<std::uint64_t>(v));
  Node n;
  n.kind = Kind::Integer;
  n.negative = true;
  n.signed_value = v;
  return n;
}

Node Node::unsigned_integer(std::uint64_t v) {
  Node n;
  n.kind = Kind::Integer;
  n.unsigned_value = v;
  return n;
}

Node Node::floating(double v) {
  Node n;
  n.kind = Kind::Float;
  n.number = v;
  return n;
}

Node Node::string(std::string v) {
  Node n;
  n.kind = Kind::String;
  n.text = std::move(v);
  return n;
}

Node Node::sequence(std::vector<Node> items) {
  Node n;
  n.kind = Kind::Sequence;
  n.items = std::move(items);
  return n;
}

Node Node::mapping() {
  Node n;
  n.kind = Kind::Mapping;
  return n;
}

bool Node::intact() const {
  // A break is always the last child of its container, so only the last
  // child of each level needs looking at.
  const Node* n = this;
  for (;;) {
    switch (n->kind) {
      case Kind::Broken:
        return false;
      case Kind::Sequence:
        if (n->items.empty()) return true;
        n = &n->items.back();
        break;
      case Kind::Mapping:
        if (n->entries.empty()) return true;
        n = &n->entries.back().value;
        break;
      default:
        return true;
    }
  }
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Integer:
      return "integer";
    case Kind::Float:
      return "floating point";
    case Kind::String:
      return "string";
    case Kind::Sequence:
      return "sequence";
    case Kind::Mapping:
      return "map";
    case Kind::Broken:
      return "broken text";
  }
  return "?";
}

}  // namespace decode
