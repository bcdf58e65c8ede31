/*
 * Implements a template value as a small tagged union whose strings, lists, maps and objects live
 * in heap payloads shared by reference count. The factories wrap a finished payload and take over
 * its first reference; release() drops a reference and deletes the payload after the last one.
 * Lists and maps measure their size and nesting while they are built, which stays right only
 * because nothing here changes their contents afterwards. JSON enters through json_to_value and
 * leaves through to_json, while printing passes back and forth between append_to and append_repr
 * as values nest.
 */
#include "jinja/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "jinja/runtime.hpp"
#include "jinja/text.hpp"

namespace jinja {

namespace detail {
Heap::~Heap() = default;

namespace {
struct StringHeap : Heap {
  explicit StringHeap(std::string v) : s(std::move(v)) {}
  std::string s;
};
// Lists and maps know their size counted over everything they reach
// (shared parts counted as often as they are reached) and their nesting
// depth, so that walking one can be bounded before it starts.
struct Shape {
  // A container counts itself as 1. For [1, [2, 3]] the inner list has weight 1+1+1 = 3 and depth
  // 1, so the outer one has weight 1+1+3 = 5 and depth 2. An empty list has weight 1 and depth 1.
  std::uint64_t weight = 1;
  std::uint32_t depth = 1;
  void add(const Value& v) {
    std::uint64_t w = v.weight();
    // Unsigned addition wraps, so a sum below the old weight means overflow, and the weight then
    // sticks at the maximum. Sharing gets there with little memory: a list [x, x] repeated over 64
    // levels would weigh 2^65 - 1.
    weight = weight + w < weight ? UINT64_MAX : weight + w;
    depth = std::max<std::uint32_t>(depth, v.depth() + 1);
  }
};
struct ListHeap : Heap {
  ListHeap(std::vector<Value> v, bool t) : items(std::move(v)), tuple(t) {
    for (const auto& x : items) shape.add(x);
  }
  std::vector<Value> items;
  bool tuple;
  bool group = false;  // groupby's (grouper, list) pairs
  Shape shape;
};
struct MapHeap : Heap {
  explicit MapHeap(Map v) : map(std::move(v)) {
    // Only the values are measured; keys add neither weight nor depth.
    for (const auto& [k, x] : map) shape.add(x);
  }
  Map map;
  Shape shape;
};
}  // namespace

// Builds an ordinary two-element tuple and marks it, so it unpacks, prints and compares like any
// tuple while is_group can still tell it apart.
Value make_group(Value grouper, Value list) {
  auto* h = new ListHeap({std::move(grouper), std::move(list)}, true);
  h->group = true;
  return Value::object_of_list(h);
}

// The kind test must come first: the cast to ListHeap is valid only for Kind::List.
bool is_group(const Value& v) { return v.is_list() && static_cast<const ListHeap*>(v.u_.p)->group; }
}  // namespace detail

// ---- Map ------------------------------------------------------------------

namespace {
// The index is built when the 13th entry arrives; up to 12 entries, find scans the vector.
constexpr std::size_t kIndexFrom = 12;
// With is_transparent on both the hash and the comparison, the index can be searched by
// string_view without building a std::string for each lookup.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
}  // namespace

// Holds positions rather than pointers, so it stays correct when the entry vector reallocates. It
// relies on entries never being removed or reordered.
struct Map::Index {
  std::unordered_map<std::string, std::uint32_t, KeyHash, KeyEq> pos;
};

// The special members are defined here because the header only declares Index, and unique_ptr
// needs the complete type to destroy it.
Map::Map() = default;
Map::Map(const Map& o) : entries_(o.entries_) {
  // The copied entries have the same order, so the copied positions are valid for them too.
  if (o.index_) index_ = std::make_unique<Index>(*o.index_);
}
Map::Map(Map&&) noexcept = default;
Map& Map::operator=(const Map& o) {
  if (this != &o) {
    entries_ = o.entries_;
    index_ = o.index_ ? std::make_unique<Index>(*o.index_) : nullptr;
  }
  return *this;
}
Map& Map::operator=(Map&&) noexcept = default;
Map::~Map() = default;

void Map::reserve(std::size_t n) { entries_.reserve(n); }

void Map::index_all() {
  index_ = std::make_unique<Index>();
  index_->pos.reserve(entries_.size() * 2);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    index_->pos.emplace(entries_[i].first, static_cast<std::uint32_t>(i));
}

// The returned pointer points into the entry vector, so a later set that appends may invalidate
// it.
const Value* Map::find(std::string_view key) const {
  if (index_) {
    auto it = index_->pos.find(key);
    return it == index_->pos.end() ? nullptr : &entries_[it->second].second;
  }
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

void Map::set(std::string key, Value value) {
  // The const_cast only undoes the const that find adds, since set itself runs on a mutable map.
  // Replacing a value leaves the key and its position alone, so the index needs no update.
  if (const Value* v = find(key)) {
    *const_cast<Value*>(v) = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    // The key has been moved from by now, so it is read back from the stored entry.
    index_->pos.emplace(entries_.back().first, static_cast<std::uint32_t>(entries_.size() - 1));
  } else if (entries_.size() > kIndexFrom) {
    index_all();
  }
}

// ---- Value ----------------------------------------------------------------

Value::Value(std::string s) : kind_(Kind::String) { u_.p = new detail::StringHeap(std::move(s)); }
Value::Value(std::string_view s) : Value(std::string(s)) {}
// Without this overload a string literal would turn into a boolean, because pointer to bool is a
// built-in conversion and wins over building a string.
Value::Value(const char* s) : Value(std::string(s)) {}

Value Value::none() noexcept {
  Value v;
  v.kind_ = Kind::None;
  return v;
}

// Takes over the reference that a new payload starts with (refs is 1), so the count is not raised
// here.
Value Value::from_heap(Kind kind, detail::Heap* p) noexcept {
  Value v;
  v.kind_ = kind;
  v.u_.p = p;
  return v;
}

Value Value::list(std::vector<Value> items) {
  return from_heap(Kind::List, new detail::ListHeap(std::move(items), false));
}
Value Value::tuple(std::vector<Value> items) {
  return from_heap(Kind::List, new detail::ListHeap(std::move(items), true));
}
Value Value::map(Map m) { return from_heap(Kind::Map, new detail::MapHeap(std::move(m))); }
// The payload must be a ListHeap, since every list accessor casts to that type.
Value Value::object_of_list(detail::Heap* list) noexcept { return from_heap(Kind::List, list); }
Value Value::object(detail::ObjectBase* obj) noexcept { return from_heap(Kind::Object, obj); }

namespace {
// Deleting a payload releases its children; doing that recursively would
// overflow the stack on a long chain, so nested deletions are queued and
// run one after another. The queue is plain thread-local data with no
// destructor (a few slots, then a vector that lives only while a deletion
// runs), so a value freed at exit, after the thread's own thread-local
// objects are gone, still finds it intact.
constexpr std::size_t kInlinePending = 32;
struct PendingQueue {
  detail::Heap* slots[kInlinePending];
  std::size_t used;
  std::vector<detail::Heap*>* more;
  bool deleting;
};
thread_local constinit PendingQueue t_queue{{}, 0, nullptr, false};
}  // namespace

void Value::release() noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes other threads' earlier use of the payload happen before its
  // deletion.
  if (u_.p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  PendingQueue& q = t_queue;
  // Reached when a payload being deleted destroys its own child values: they are queued here and
  // the outermost call deletes them. A list that solely owns 40 strings puts 32 into the slots and
  // 8 into the vector.
  if (q.deleting) {
    if (q.used < kInlinePending) {
      q.slots[q.used++] = u_.p;
    } else {
      if (!q.more) q.more = new std::vector<detail::Heap*>();
      q.more->push_back(u_.p);
    }
    return;
  }
  q.deleting = true;
  delete u_.p;
  // Each entry is taken off the queue before it is deleted, because its destructor may push its
  // own children into the same place. A chain of nested lists therefore needs just one slot,
  // however long it is.
  for (;;) {
    detail::Heap* next;
    if (q.more && !q.more->empty()) {
      next = q.more->back();
      q.more->pop_back();
    } else if (q.used > 0) {
      next = q.slots[--q.used];
    } else {
      break;
    }
    delete next;
  }
  // The vector holds bare pointers and is empty by now, so deleting it releases no values.
  // Clearing the pointer lets the next deletion start afresh.
  delete q.more;
  q.more = nullptr;
  q.deleting = false;
}

std::uint64_t Value::weight() const {
  if (kind_ == Kind::List) return static_cast<const detail::ListHeap*>(u_.p)->shape.weight;
  if (kind_ == Kind::Map) return static_cast<const detail::MapHeap*>(u_.p)->shape.weight;
  return 1;
}

std::uint32_t Value::depth() const {
  if (kind_ == Kind::List) return static_cast<const detail::ListHeap*>(u_.p)->shape.depth;
  if (kind_ == Kind::Map) return static_cast<const detail::MapHeap*>(u_.p)->shape.depth;
  return 0;
}

bool Value::is_tuple() const { return kind_ == Kind::List && static_cast<const detail::ListHeap*>(u_.p)->tuple; }

// Integers and booleans go through as_int, so true becomes 1.0.
double Value::as_float() const {
  if (kind_ == Kind::Float) return u_.f;
  return static_cast<double>(as_int());
}
// Like the accessors below, this casts without checking the kind, and the result is valid only
// while some Value keeps the payload alive.
std::string_view Value::as_string() const { return static_cast<const detail::StringHeap*>(u_.p)->s; }
std::span<const Value> Value::as_list() const { return static_cast<const detail::ListHeap*>(u_.p)->items; }
const Map& Value::as_map() const { return static_cast<const detail::MapHeap*>(u_.p)->map; }
detail::ObjectBase* Value::as_object() const { return static_cast<detail::ObjectBase*>(u_.p); }

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  return as_map().find(key);
}

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None:
      return false;
    case Kind::Bool:
      return u_.b;
    case Kind::Int:
      return u_.i != 0;
    case Kind::Float:
      return u_.f != 0.0;
    case Kind::String:
      return !as_string().empty();
    case Kind::List:
      return !as_list().empty();
    case Kind::Map:
      return !as_map().empty();
    case Kind::Object:
      return true;
  }
  return false;
}

std::string_view Value::type_name() const {
  switch (kind_) {
    case Kind::Undefined:
      return "Undefined";
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "str";
    case Kind::List:
      return is_tuple() ? "tuple" : "list";
    case Kind::Map:
      return "dict";
    case Kind::Object:
      return as_object()->type_name();
  }
  return "object";
}

// No string can grow past SIZE_MAX, so this means no limit.
void Value::append_repr(std::string& out) const { append_repr(out, SIZE_MAX); }
void Value::append_to(std::string& out) const { append_to(out, SIZE_MAX); }

void Value::append_repr(std::string& out, std::size_t limit) const {
  if (out.size() > limit) return;
  switch (kind_) {
    case Kind::Undefined:
      out += "Undefined";
      return;
    case Kind::String:
      detail::append_string_repr(out, as_string());
      return;
    case Kind::List: {
      bool tup = is_tuple();
      out += tup ? '(' : '[';
      auto items = as_list();
      // The limit is tested between items, and closing brackets are still written. With limit 5,
      // [10, 20, 30] gives "[10, 20]", which is 8 bytes: it looks complete, so a caller has to
      // compare the size with the limit to notice the cut.
      for (std::size_t i = 0; i < items.size() && out.size() <= limit; ++i) {
        if (i) out += ", ";
        items[i].append_repr(out, limit);
      }
      // Python writes a one-element tuple as (1,), since (1) would be just a number.
      if (tup && items.size() == 1) out += ',';
      out += tup ? ')' : ']';
      return;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : as_map()) {
        if (out.size() > limit) break;
        if (!first) out += ", ";
        first = false;
        detail::append_string_repr(out, k);
        out += ": ";
        v.append_repr(out, limit);
      }
      out += '}';
      return;
    }
    default:
      // This cannot loop forever: append_to comes back here only for lists and maps, which are
      // handled above.
      append_to(out, limit);
      return;
  }
}

void Value::append_to(std::string& out, std::size_t limit) const {
  if (out.size() > limit) return;
  switch (kind_) {
    case Kind::Undefined:
      return;
    case Kind::None:
      out += "None";
      return;
    case Kind::Bool:
      out += u_.b ? "True" : "False";
      return;
    case Kind::Int: {
      // The longest 64-bit integer takes 20 characters with its sign, so the conversion always
      // fits.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, u_.i);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float:
      detail::append_float(out, u_.f);
      return;
    case Kind::String:
      out += as_string();
      return;
    case Kind::List:
    case Kind::Map:
      append_repr(out, limit);
      return;
    case Kind::Object:
      as_object()->repr(out, limit);
      return;
  }
}

std::string Value::to_string() const {
  if (kind_ == Kind::String) return std::string(as_string());
  std::string s;
  append_to(s);
  return s;
}

std::string Value::repr() const {
  std::string s;
  append_repr(s);
  return s;
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Numbers are compared before the kinds are, which is what makes 1, 1.0 and true equal.
  if (a.is_number() && b.is_number()) {
    if (a.kind_ == K::Float || b.kind_ == K::Float) return a.as_float() == b.as_float();
    return a.as_int() == b.as_int();
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case K::Undefined:
    case K::None:
      return true;
    case K::String:
      return a.as_string() == b.as_string();
    case K::List: {
      if (a.is_tuple() != b.is_tuple()) return false;
      auto x = a.as_list(), y = b.as_list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case K::Map: {
      const Map& x = a.as_map();
      const Map& y = b.as_map();
      // With equal sizes and unique keys, finding every entry of one map in the other is enough.
      // The order of entries does not matter.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* w = y.find(k);
        if (!w || !(v == *w)) return false;
      }
      return true;
    }
    case K::Object:
      // Objects are equal only if they are the same object.
      return a.u_.p == b.u_.p;
    default:
      return false;
  }
}

namespace {
// Declared ahead because both from_json overloads use the template before its body appears.
template <typename Json>
Value json_to_value(const Json& j);
}  // namespace

Value Value::from_json(const nlohmann::json& j) { return json_to_value(j); }
Value Value::from_json(const nlohmann::ordered_json& j) { return json_to_value(j); }

namespace {
template <typename Json>
Value json_to_value(const Json& j) {
  using Value = jinja::Value;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value::none();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<std::int64_t>());
    // The JSON parser stores non-negative integers as unsigned, so even 42 arrives here and
    // becomes an integer. From 9223372036854775808 upwards the value no longer fits and becomes a
    // double.
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(json_to_value(e));
      return Value::list(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Map m;
      m.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) m.set(it.key(), json_to_value(it.value()));
      return Value::map(std::move(m));
    }
    // Binary and discarded JSON values become undefined.
    default:
      return Value();
  }
}
}  // namespace

// Tuples are written as arrays. One undefined value or object anywhere inside makes the whole
// conversion fail, with the first error met passed up unchanged.
std::expected<nlohmann::ordered_json, Error> Value::to_json() const {
  switch (kind_) {
    case Kind::None:
      return nlohmann::ordered_json(nullptr);
    case Kind::Bool:
      return nlohmann::ordered_json(u_.b);
    case Kind::Int:
      return nlohmann::ordered_json(u_.i);
    case Kind::Float:
      return nlohmann::ordered_json(u_.f);
    case Kind::String:
      return nlohmann::ordered_json(std::string(as_string()));
    case Kind::List: {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& v : as_list()) {
        auto j = v.to_json();
        if (!j) return j;
        arr.push_back(std::move(*j));
      }
      return arr;
    }
    case Kind::Map: {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (const auto& [k, v] : as_map()) {
        auto j = v.to_json();
        if (!j) return j;
        obj[k] = std::move(*j);
      }
      return obj;
    }
    case Kind::Undefined:
      return std::unexpected(Error(ErrorKind::BadSerialization, "an undefined value cannot be written as JSON"));
    case Kind::Object:
      return std::unexpected(
          Error(ErrorKind::BadSerialization, std::string(type_name()) + " cannot be written as JSON"));
  }
  return std::unexpected(Error(ErrorKind::BadSerialization));
}

}  // namespace jinja
