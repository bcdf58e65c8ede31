// jinja/value.hpp: the values that templates read and compute.
//
//   jinja::Map m;
//   m.set("id", 42);
//   m.set("tags", jinja::Value::list({"a", "b"}));
//   jinja::Value ctx = jinja::Value::map(std::move(m));
//   ctx.find("id")->as_int();   // 42
//
// A Value is undefined, none, a boolean, a 64-bit integer, a double, a text
// (UTF-8), a list (or tuple), a map with insertion order, or an object of the
// engine (macros, loops, namespaces, functions). Texts, lists and maps are
// immutable once wrapped, shared by reference counting, so copying a Value is
// cheap and values may be read from several threads at once.
#pragma once
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "jinja/error.hpp"

namespace jinja {

class Value;

namespace detail {
// The shared payload of texts, lists, maps and objects.
struct Heap {
  mutable std::atomic<std::uint32_t> refs{1};
  virtual ~Heap();
};
struct ObjectBase;
Value make_group(Value grouper, Value list);
bool is_group(const Value& v);
}  // namespace detail

// A map with insertion order and text keys. Lookups past a few entries go
// through a hash index so large JSON objects stay fast.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  Map();
  Map(const Map&);
  Map(Map&&) noexcept;
  Map& operator=(const Map&);
  Map& operator=(Map&&) noexcept;
  ~Map();

  // Inserts, or replaces the value in place (the key keeps its position).
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n);
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  struct Index;
  void index_all();
  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, String, List, Map, Object };

  Value() noexcept { u_.i = 0; }
  Value(bool b) noexcept : kind_(Kind::Bool) {
    u_.i = 0;
    u_.b = b;
  }
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
  noexcept : kind_(Kind::Int) { u_.i = static_cast<std::int64_t>(i); }
  Value(double f) noexcept : kind_(Kind::Float) { u_.f = f; }
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);

  static Value none() noexcept;
  static Value list(std::vector<Value> items);
  static Value tuple(std::vector<Value> items);
  static Value map(Map m);
  // Takes over one reference to an engine object.
  static Value object(detail::ObjectBase* obj) noexcept;
  // JSON null becomes none; numbers that fit stay integers.
  static Value from_json(const nlohmann::json& j);
  // The same, keeping the document's key order.
  static Value from_json(const nlohmann::ordered_json& j);

  Value(const Value& o) noexcept : kind_(o.kind_), u_(o.u_) {
    if (o.on_heap()) u_.p->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Value(Value&& o) noexcept : kind_(o.kind_), u_(o.u_) { o.kind_ = Kind::Undefined; }
  Value& operator=(const Value& o) noexcept {
    Value tmp(o);
    swap(tmp);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Value() {
    if (on_heap()) release();
  }
  void swap(Value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(u_, o.u_);
  }

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  // Integers, floats and booleans (which count as 0 and 1, as in Python).
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_tuple() const;
  bool is_map() const { return kind_ == Kind::Map; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors: each requires the matching kind (as_int also takes booleans,
  // as_float also integers and booleans).
  bool as_bool() const { return u_.b; }
  std::int64_t as_int() const { return kind_ == Kind::Bool ? (u_.b ? 1 : 0) : u_.i; }
  double as_float() const;
  std::string_view as_string() const;
  std::span<const Value> as_list() const;
  const Map& as_map() const;
  detail::ObjectBase* as_object() const;

  // The map's entry under `key`, or nullptr (also for values that are not maps).
  const Value* find(std::string_view key) const;

  // Truth by the template language's rules: false, none, undefined, zero,
  // the empty text, list and map are false.
  bool truthy() const;
  // The text a template prints: texts as they are, none as "None", floats
  // like Python ("1.0", "1e+20"), lists and maps in Python's literal form,
  // undefined as "".
  std::string to_string() const;
  void append_to(std::string& out) const;
  // Python's repr: texts quoted.
  std::string repr() const;
  void append_repr(std::string& out) const;
  // The same, stopping soon after `out` grows past `limit` bytes (the
  // text is then cut short; callers that cap sizes check and fail).
  void append_to(std::string& out, std::size_t limit) const;
  void append_repr(std::string& out, std::size_t limit) const;
  // Lists and maps: the number of values reached walking everything inside
  // (shared parts counted each time) and the nesting depth; 1 and 0 for
  // other values.
  std::uint64_t weight() const;
  std::uint32_t depth() const;
  // Python's type name ("int", "str", "list", "dict", "NoneType" …).
  std::string_view type_name() const;
  // JSON for the value, keeping the order of map entries; undefined and
  // engine objects cannot be written.
  std::expected<nlohmann::ordered_json, Error> to_json() const;

  // Python equality: 1 == 1.0 == true; texts, lists, maps by content;
  // undefined equals only undefined.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend Value detail::make_group(Value, Value);
  friend bool detail::is_group(const Value&);
  static Value object_of_list(detail::Heap* list) noexcept;
  bool on_heap() const { return kind_ >= Kind::String; }
  void release() noexcept;
  static Value from_heap(Kind kind, detail::Heap* p) noexcept;

  Kind kind_ = Kind::Undefined;
  union {
    bool b;
    std::int64_t i;
    double f;
    detail::Heap* p;
  } u_;
};

}  // namespace jinja
