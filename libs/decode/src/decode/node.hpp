// decode/node.hpp: the document tree that decoding reads.
//
// A JSON body (decode/json_reader.hpp), a query string (decode/query.hpp) and
// a YAML document composed by its own reader all become this one tree, so a
// body type's field table decodes any of them:
//
//   decode::Node n = decode::Node::mapping();
//   n.entries.push_back({.key = "name", .value = decode::Node::string("a")});
//
// Every node carries where it stood in its text. Mapping entries keep their
// written order, repeated keys included: refusing a repeated key is the
// decoder's job, so that its message can name the key and its place.
//
// A node is a plain value: copy it, move it, build it by hand in tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace decode {

// A spot in a text. Lines count from 1. Columns count the bytes before the
// spot on its line, from 0, so the spot just after `{"a":1` is column 6; a
// zero line means the spot is not known.
struct Mark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Integer,
  Float,
  String,
  Sequence,
  Mapping,
  // Only the JSON reader makes this: the spot where the text stopped being
  // JSON. `text` holds the reader's message and `end` where it stopped. It is
  // always the last child of its container, so decoding meets everything
  // written before it (and reports those errors first, as a streaming reader
  // would) and reports the syntax error when it reaches it.
  Broken,
};

struct Entry;

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  // Integer: a value below zero is `signed_value` and `negative` is set;
  // otherwise the value is `unsigned_value` (so every u64 and i64 fits).
  bool negative = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double number = 0;           // Float
  std::string text;            // String: the value (for Broken: the message;
                               // a composed YAML tree keeps every scalar's text)
  std::vector<Node> items;     // Sequence
  std::vector<Entry> entries;  // Mapping, in written order
  Mark start;                  // the value's first byte
  Mark end;                    // just past the value
  // JSON, a value inside a mapping: where the reader stood after the value
  // and the blanks after it (the following `,` or `}`).
  Mark next;
  // Broken: the text broke between two members (a missing comma, a trailing
  // comma, the end of the text) rather than inside one.
  bool between = false;

  static Node null();
  static Node boolean_value(bool v);
  static Node integer(std::int64_t v);
  static Node unsigned_integer(std::uint64_t v);
  static Node floating(double v);
  static Node string(std::string v);
  static Node sequence(std::vector<Node> items = {});
  static Node mapping();

  bool is_null() const { return kind == Kind::Null; }
  // False when a Broken node sits anywhere in this value.
  bool intact() const;
};

struct Entry {
  std::string key;
  Mark key_start;  // the key's opening quote
  Mark key_end;    // just past the key's closing quote
  Mark colon;      // where the reader stood after the key and its blanks
  // JSON: the text broke before this key was read whole; `value` is the
  // Broken node and `key` is empty.
  bool key_broken = false;
  Node value;
};

// One line naming the kind as error texts do ("null", "map", ...), for logs
// and tests.
std::string_view kind_name(Kind k);

}  // namespace decode
