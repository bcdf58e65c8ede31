#include "decode/node.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace decode {

static_assert(sizeof(Text) == 16);
static_assert(sizeof(Node) == 40);
static_assert(sizeof(Entry) == 96);

namespace {

constexpr std::size_t kMostChildren = std::numeric_limits<std::uint32_t>::max();

char* new_bytes(std::string_view v) {
  char* block = static_cast<char*>(::operator new(v.size()));
  std::memcpy(block, v.data(), v.size());
  return block;
}

std::uint32_t checked_size(std::size_t n) {
  if (n > kMostChildren) throw std::length_error("a text or list longer than 4 GiB");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// Text

Text::Text(std::string_view s) : size_(checked_size(s.size())) {
  if (heap()) {
    char* block = new_bytes(s);
    std::memcpy(bytes_ + 4, &block, sizeof block);
  } else if (!s.empty()) {
    std::memcpy(bytes_, s.data(), s.size());
  }
}

Text::Text(Text&& other) noexcept : size_(other.size_) {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  other.size_ = 0;
}

Text& Text::operator=(const Text& other) {
  if (this != &other) *this = Text(other.view());
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    release();
    size_ = other.size_;
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.size_ = 0;
  }
  return *this;
}

Text::~Text() { release(); }

char* Text::pointer() const {
  char* block = nullptr;
  std::memcpy(&block, bytes_ + 4, sizeof block);
  return block;
}

const char* Text::data() const { return heap() ? pointer() : bytes_; }

void Text::release() noexcept {
  if (heap()) ::operator delete(pointer());
  size_ = 0;
}

// Node

Node::Node(const Node& other) { copy_from(other); }

Node::Node(Node&& other) noexcept { take(other); }

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    Node copy(other);
    release();
    take(copy);
  }
  return *this;
}

Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

Node::~Node() { release(); }

void Node::take(Node& other) noexcept {
  kind = other.kind;
  boolean = other.boolean;
  negative = other.negative;
  between = other.between;
  count_ = other.count_;
  start = other.start;
  end = other.end;
  payload_ = other.payload_;
  // What other held is this node's now.
  other.kind = Kind::Null;
  other.count_ = 0;
  other.payload_ = {};
}

void Node::copy_from(const Node& other) {
  kind = other.kind;
  boolean = other.boolean;
  negative = other.negative;
  between = other.between;
  start = other.start;
  end = other.end;
  if (other.has_text()) {
    set_text(other.text());
  } else if (other.kind == Kind::Sequence) {
    kind = Kind::Null;  // nothing to free should a copy below fail
    Node copy;
    copy.kind = Kind::Sequence;
    copy.reserve(other.count_);
    for (const Node& item : other.items()) copy.push_back(item);
    copy.start = start;
    copy.end = end;
    take(copy);
  } else if (other.kind == Kind::Mapping) {
    kind = Kind::Null;
    Node copy;
    copy.kind = Kind::Mapping;
    copy.reserve(other.count_);
    for (const Entry& e : other.entries()) copy.add(e);
    copy.start = start;
    copy.end = end;
    take(copy);
  } else {
    count_ = 0;
    payload_ = other.payload_;
  }
}

void Node::release() noexcept {
  if (has_text()) {
    if (count_ > kInPlace) ::operator delete(payload_.heap.block);
  } else if (kind == Kind::Sequence) {
    Node* items = static_cast<Node*>(payload_.heap.block);
    for (std::uint32_t i = 0; i < count_; ++i) items[i].~Node();
    ::operator delete(items);
  } else if (kind == Kind::Mapping) {
    Entry* entries = static_cast<Entry*>(payload_.heap.block);
    for (std::uint32_t i = 0; i < count_; ++i) entries[i].~Entry();
    ::operator delete(entries);
  }
  kind = Kind::Null;
  count_ = 0;
  payload_ = {};
}

void Node::set_text(std::string_view v) {
  count_ = checked_size(v.size());
  if (v.size() > kInPlace) {
    payload_.heap.block = new_bytes(v);
  } else if (!v.empty()) {
    std::memcpy(payload_.bytes, v.data(), v.size());
  }
}

std::string_view Node::text() const {
  if (!has_text()) return {};
  if (count_ > kInPlace) return {static_cast<const char*>(payload_.heap.block), count_};
  return {payload_.bytes, count_};
}

std::span<const Node> Node::items() const {
  if (kind != Kind::Sequence || count_ == 0) return {};
  return {static_cast<const Node*>(payload_.heap.block), count_};
}

std::span<Node> Node::items() {
  if (kind != Kind::Sequence || count_ == 0) return {};
  return {static_cast<Node*>(payload_.heap.block), count_};
}

std::span<const Entry> Node::entries() const {
  if (kind != Kind::Mapping || count_ == 0) return {};
  return {static_cast<const Entry*>(payload_.heap.block), count_};
}

std::span<Entry> Node::entries() {
  if (kind != Kind::Mapping || count_ == 0) return {};
  return {static_cast<Entry*>(payload_.heap.block), count_};
}

void Node::grow(std::size_t capacity) {
  if (capacity <= payload_.heap.capacity) return;
  std::uint32_t cap = checked_size(capacity);
  // Moving a node or an entry cannot fail, so the old block is emptied into
  // the new one and freed.
  if (kind == Kind::Sequence) {
    Node* old = static_cast<Node*>(payload_.heap.block);
    Node* block = static_cast<Node*>(::operator new(sizeof(Node) * cap));
    for (std::uint32_t i = 0; i < count_; ++i) {
      new (block + i) Node(std::move(old[i]));
      old[i].~Node();
    }
    ::operator delete(old);
    payload_.heap.block = block;
  } else {
    Entry* old = static_cast<Entry*>(payload_.heap.block);
    Entry* block = static_cast<Entry*>(::operator new(sizeof(Entry) * cap));
    for (std::uint32_t i = 0; i < count_; ++i) {
      new (block + i) Entry(std::move(old[i]));
      old[i].~Entry();
    }
    ::operator delete(old);
    payload_.heap.block = block;
  }
  payload_.heap.capacity = cap;
}

void Node::reserve(std::size_t n) {
  if (!has_children()) throw std::logic_error("only a sequence or a mapping has children");
  grow(n);
}

Node& Node::push_back(Node item) {
  if (kind != Kind::Sequence) throw std::logic_error("only a sequence has items");
  if (count_ == payload_.heap.capacity) grow(count_ < 4 ? 4 : std::size_t{count_} * 2);
  Node* slot = static_cast<Node*>(payload_.heap.block) + count_;
  new (slot) Node(std::move(item));
  ++count_;
  return *slot;
}

Entry& Node::add(Entry entry) {
  if (kind != Kind::Mapping) throw std::logic_error("only a mapping has entries");
  if (count_ == payload_.heap.capacity) grow(count_ < 4 ? 4 : std::size_t{count_} * 2);
  Entry* slot = static_cast<Entry*>(payload_.heap.block) + count_;
  new (slot) Entry(std::move(entry));
  ++count_;
  return *slot;
}

std::vector<Entry> Node::take_entries() {
  std::vector<Entry> out;
  if (kind != Kind::Mapping) return out;
  out.reserve(count_);
  for (Entry& e : entries()) out.push_back(std::move(e));
  Mark s = start, e = end;
  release();
  kind = Kind::Mapping;
  start = s;
  end = e;
  return out;
}

void Node::set_entries(std::vector<Entry> list) {
  Mark s = start, e = end;
  *this = mapping(std::move(list));
  start = s;
  end = e;
}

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
  n.payload_.s = v;
  return n;
}

Node Node::unsigned_integer(std::uint64_t v) {
  Node n;
  n.kind = Kind::Integer;
  n.payload_.u = v;
  return n;
}

Node Node::floating(double v) {
  Node n;
  n.kind = Kind::Float;
  n.payload_.d = v;
  return n;
}

Node Node::string(std::string_view v) {
  Node n;
  n.kind = Kind::String;
  n.set_text(v);
  return n;
}

Node Node::broken(std::string_view message) {
  Node n;
  n.kind = Kind::Broken;
  n.set_text(message);
  return n;
}

Node Node::sequence(std::vector<Node> items) {
  Node n;
  n.kind = Kind::Sequence;
  if (!items.empty()) n.reserve(items.size());
  for (auto& item : items) n.push_back(std::move(item));
  return n;
}

Node Node::mapping(std::vector<Entry> entries) {
  Node n;
  n.kind = Kind::Mapping;
  if (!entries.empty()) n.reserve(entries.size());
  for (auto& e : entries) n.add(std::move(e));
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
        if (n->count_ == 0) return true;
        n = &n->items().back();
        break;
      case Kind::Mapping:
        if (n->count_ == 0) return true;
        n = &n->entries().back().value;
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
