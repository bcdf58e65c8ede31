// yaml/node.hpp: the document tree a YAML text is composed into.
//
//   const yaml::Node& doc = *yaml::read(text);
//   if (const yaml::Node* name = doc.find("name")) use(name->text);
//   for (const yaml::Entry& e : doc.entries) use(e.key.text, e.value);
//
// The tree has the shape of JSON: null, boolean, integer, floating-point
// number, string, sequence and mapping. Aliases and merge keys are already
// resolved, so the tree holds no references; it is a plain value that can be
// copied and changed freely. Mappings keep their entries in written order and
// hold each key text once. Every node carries the line and column (both from
// 1) where it starts in the text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yaml {

enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping };

// Position of a node's first character; columns count characters, not bytes.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

struct Entry;

struct Node {
  Kind kind = Kind::Null;
  Mark mark;
  // Scalars: the text as written, after unquoting and unescaping (so the
  // integer 0x1F keeps "0x1F"). Empty for sequences and mappings.
  std::string text;
  // Bool: the value.
  bool boolean = false;
  // Int: the value as a sign and a magnitude, so every integer from
  // -2^63 to 2^64-1 is exact. Integers outside that range are read as Float.
  bool negative = false;
  std::uint64_t magnitude = 0;
  // Float: the value (infinities and NaN included).
  double real = 0.0;
  // Scalars: written plain and without a tag, so the core schema chose the
  // kind (a reader with looser rules for plain words can tell them apart).
  bool plain = false;
  std::vector<Node> items;     // Sequence
  std::vector<Entry> entries;  // Mapping, in written order

  bool is_scalar() const { return kind != Kind::Sequence && kind != Kind::Mapping; }
  // Int only: the value when it fits the type.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Mapping only: the value under `key`, or nullptr (also for other kinds).
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);
};

// A mapping entry. Keys are scalars; `key.text` is the key as the tree's
// users compare it, and `key.kind` says how it would read as a value.
struct Entry {
  Node key;
  Node value;
};

}  // namespace yaml
