// decode/node.hpp: the document tree that decoding reads.
//
// A JSON body (decode/json_reader.hpp), a query string (decode/query.hpp) and
// a YAML document composed by its own reader all become this one tree, so a
// body type's field table decodes any of them:
//
//   decode::Node n = decode::Node::mapping();
//   n.add({.key = "name", .value = decode::Node::string("a")});
//   n.entries()[0].value.text();   // "a"
//
// Every node carries where it stood in its text. Mapping entries keep their
// written order, repeated keys included: refusing a repeated key is the
// decoder's job, so that its message can name the key and its place.
//
// A node is a plain value: copy it, move it, build it by hand in tests. It is
// small (40 bytes) because a body's tree holds one per value: a node keeps
// its text or its children in one block of exactly their size, and a short
// text in place, so a tree never takes more than about 21 bytes per byte of
// the JSON it was read from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// A text in 16 bytes: up to 12 bytes in place, a longer one in a block of
// its own. It reads as a std::string_view.
class Text {
 public:
  Text() = default;
  Text(std::string_view s);  // NOLINT: implicit, a Text stands for its text
  Text(const std::string& s) : Text(std::string_view(s)) {}
  Text(const char* s) : Text(std::string_view(s)) {}
  Text(const Text& other) : Text(other.view()) {}
  Text(Text&& other) noexcept;
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept;
  ~Text();

  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: reads as its text
  std::string str() const { return std::string(view()); }
  const char* data() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == b; }

 private:
  static constexpr std::uint32_t kInPlace = 12;
  bool heap() const { return size_ > kInPlace; }
  char* pointer() const;
  void release() noexcept;

  std::uint32_t size_ = 0;
  // In place: the bytes themselves. In a block: 4 unused bytes, then the
  // block's address.
  alignas(4) char bytes_[kInPlace] = {};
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
  // JSON. `text()` holds the reader's message and `end` where it stopped. It
  // is always the last child of its container, so decoding meets everything
  // written before it (and reports those errors first, as a streaming reader
  // would) and reports the syntax error when it reaches it.
  Broken,
};

struct Entry;

class Node {
 public:
  Kind kind = Kind::Null;
  bool boolean = false;
  // Integer: a value below zero is `signed_value()` and `negative` is set;
  // otherwise the value is `unsigned_value()` (so every u64 and i64 fits).
  bool negative = false;
  // Broken: the text broke between two members (a missing comma, a trailing
  // comma, the end of the text) rather than inside one.
  bool between = false;

 private:
  // The length of the text, or the number of children.
  std::uint32_t count_ = 0;

 public:
  Mark start;  // the value's first byte
  Mark end;    // just past the value

  Node() = default;
  Node(const Node& other);
  Node(Node&& other) noexcept;
  Node& operator=(const Node& other);
  Node& operator=(Node&& other) noexcept;
  ~Node();

  static Node null();
  static Node boolean_value(bool v);
  static Node integer(std::int64_t v);
  static Node unsigned_integer(std::uint64_t v);
  static Node floating(double v);
  static Node string(std::string_view v);
  static Node sequence(std::vector<Node> items = {});
  static Node mapping(std::vector<Entry> entries = {});
  // The reader's mark of where a text stopped being JSON.
  static Node broken(std::string_view message);

  std::uint64_t unsigned_value() const { return kind == Kind::Integer && !negative ? payload_.u : 0; }
  std::int64_t signed_value() const { return kind == Kind::Integer && negative ? payload_.s : 0; }
  double number() const { return kind == Kind::Float ? payload_.d : 0; }
  // String: the value; Broken: the reader's message; otherwise empty.
  std::string_view text() const;

  // Sequence: the items; otherwise none.
  std::span<const Node> items() const;
  std::span<Node> items();
  // Mapping: the entries, in written order; otherwise none.
  std::span<const Entry> entries() const;
  std::span<Entry> entries();

  // Appends to a sequence or a mapping (the node must be one).
  Node& push_back(Node item);
  Entry& add(Entry entry);
  // Room for `n` children in all, so that appending them allocates nothing
  // more.
  void reserve(std::size_t n);
  // For reshaping a tree by hand: the entries moved out (the mapping is left
  // empty), and a mapping's entries replaced; the node keeps its marks.
  std::vector<Entry> take_entries();
  void set_entries(std::vector<Entry> entries);

  bool is_null() const { return kind == Kind::Null; }
  // False when a Broken node sits anywhere in this value.
  bool intact() const;

 private:
  bool has_text() const { return kind == Kind::String || kind == Kind::Broken; }
  bool has_children() const { return kind == Kind::Sequence || kind == Kind::Mapping; }
  void set_text(std::string_view v);
  void grow(std::size_t capacity);
  void release() noexcept;
  void copy_from(const Node& other);
  void take(Node& other) noexcept;

  static constexpr std::uint32_t kInPlace = 16;
  union Payload {
    std::uint64_t u;
    std::int64_t s;
    double d;
    char bytes[kInPlace];  // a text of at most 16 bytes
    struct {
      void* block;             // a longer text, or the children
      std::uint32_t capacity;  // children only
    } heap;
  } payload_{};
};

struct Entry {
  Text key;
  Mark key_start;  // the key's opening quote
  Mark key_end;    // just past the key's closing quote
  Mark colon;      // where the reader stood after the key and its blanks
  // JSON: where the reader stood after the value and the blanks after it
  // (the following `,` or `}`).
  Mark next;
  // JSON: the text broke before this key was read whole; `value` is the
  // Broken node and `key` is empty.
  bool key_broken = false;
  Node value;
};

// One line naming the kind as error texts do ("null", "map", ...), for logs
// and tests.
std::string_view kind_name(Kind k);

}  // namespace decode
