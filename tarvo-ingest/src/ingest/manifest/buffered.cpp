#include "ingest/manifest/buffered.hpp"

#include <fmt/format.h>

namespace tarvo_ingest::manifest::buffered {

std::string in_sequence(std::size_t count) {
  return fmt::format("{} {} in sequence", count, count == 1 ? "element" : "elements");
}

bool at_own_place(decode::Context& c, const std::function<bool(decode::Context&)>& fn) {
  decode::Context trial = c.trial();
  if (fn(trial)) return true;
  return c.fail(trial.error().message);
}

bool decode_record(decode::Context& c, const decode::Node& n, std::size_t key_count,
                   const std::function<bool(decode::Context&, const decode::Node&)>& fn) {
  if (n.kind != decode::Kind::Sequence || n.items().size() <= key_count) return fn(c, n);
  // The items are read before the length is checked, so a wrong item among
  // the first ones is reported first.
  decode::Node head = decode::Node::sequence({n.items().begin(), n.items().begin() + key_count});
  head.start = n.start;
  head.end = n.end;
  if (!fn(c, head)) return false;
  return c.fail(fmt::format("invalid length {}, expected {}", n.items().size(), in_sequence(key_count)));
}

namespace {

bool identify_kind(decode::Context& c, const decode::Node& v, const TagRules& rules, std::size_t& kind) {
  const auto& names = *rules.names;
  if (v.kind == decode::Kind::String) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == v.text()) {
        kind = i;
        return true;
      }
    }
    return c.fail(fmt::format("unknown variant `{}`, expected {}", v.text(), decode::name_list(names)));
  }
  if (rules.index_allowed && v.kind == decode::Kind::Integer && !v.negative) {
    if (v.unsigned_value() < names.size()) {
      kind = static_cast<std::size_t>(v.unsigned_value());
      return true;
    }
    return c.invalid_value(v, fmt::format("variant index 0 <= i < {}", names.size()));
  }
  return c.invalid_type(v, "variant identifier");
}

}  // namespace

bool split_tag(decode::Context& c, const decode::Node& n, const TagRules& rules, Tagged& out) {
  if (n.kind == decode::Kind::Mapping) {
    out.rest = decode::Node::mapping();
    bool found = false;
    for (const auto& e : n.entries()) {
      if (e.key != "type" || found) {
        out.rest.add(e);
        continue;
      }
      found = true;
      c.push_key("type");
      bool ok = identify_kind(c, e.value, rules, out.kind);
      c.pop();
      if (!ok) return false;
    }
    if (!found) return c.fail("missing field `type`");
    return true;
  }
  if (n.kind == decode::Kind::Sequence) {
    if (n.items().empty()) return c.fail("missing field `type`");
    c.push_index(0);
    bool ok = identify_kind(c, n.items()[0], rules, out.kind);
    c.pop();
    if (!ok) return false;
    out.rest = decode::Node::sequence({n.items().begin() + 1, n.items().end()});
    return true;
  }
  return c.invalid_type(n, fmt::format("internally tagged enum {}", rules.kind_name));
}

bool decode_unit_kind(decode::Context& c, const decode::Node& rest) {
  if (rest.kind == decode::Kind::Sequence && !rest.items().empty())
    return c.fail(fmt::format("invalid length {}, expected {}", rest.items().size(), in_sequence(0)));
  return true;
}

}  // namespace tarvo_ingest::manifest::buffered
