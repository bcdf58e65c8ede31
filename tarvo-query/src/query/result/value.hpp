// query/result/value.hpp: the JSON values of result rows, and the rows.
//
//   result::Row row;
//   row.set("channel", result::Value("web"));
//   row.set("revenue", result::Value(12.5));
//   row.find("revenue")->number();   // 12.5
//   result::compact_json(*row.find("channel"));   // "\"web\""
//
// Every cell a query produces is a scalar: SQL values arrive through
// `result_value` (nested kinds become diagnostic text) and the kernels write
// numbers, texts and nulls. A Value is therefore null, a boolean, a signed
// or unsigned 64-bit integer, a double or a text; an unsigned integer that
// fits a signed one is kept signed, so that equal numbers are equal values.
//
// A Row is an ordered map from column key to value; its order is the order
// in which keys were first set. Plain values, safe to use from one thread.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace decode {
class JsonWriter;
}

namespace tarvo_query::result {

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

  Value() = default;  // null
  explicit Value(bool v) : v_(v) {}
  explicit Value(std::int64_t v) : v_(v) {}
  explicit Value(std::int32_t v) : v_(static_cast<std::int64_t>(v)) {}
  explicit Value(std::uint64_t v);
  explicit Value(std::uint32_t v) : v_(static_cast<std::int64_t>(v)) {}
  explicit Value(double v) : v_(v) {}
  explicit Value(std::string v) : v_(std::move(v)) {}
  explicit Value(std::string_view v) : v_(std::string(v)) {}
  explicit Value(const char* v) : v_(std::string(v)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }
  // A signed or unsigned integer (not a double, even a whole one).
  bool is_integer() const { return v_.index() == 2 || v_.index() == 3; }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }

  // The number read as a double (integers converted); none for other values.
  std::optional<double> number() const;
  // The text of a string value, else nullptr.
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Storage& storage() const { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

// The value as compact JSON text: 1, 1.0, "a", true, null (a double that is
// not finite is null).
std::string compact_json(const Value& v);
void write_value(decode::JsonWriter& w, const Value& v);

// The order of optional values that result sorting uses: absent and null
// lowest (and equal), numbers by value (as 64-bit integers when both are,
// else as doubles), texts bytewise, any other pair by their compact JSON.
std::strong_ordering compare_json_values(const Value* a, const Value* b);

class Row {
 public:
  using Member = std::pair<std::string, Value>;

  Row();
  Row(std::initializer_list<Member> members);
  Row(const Row& other);
  Row& operator=(const Row& other);
  Row(Row&&) noexcept;
  Row& operator=(Row&&) noexcept;
  ~Row();

  // Replaces the value of a key the row has, in its place; else appends.
  void set(std::string_view key, Value v);
  // Appends without looking: the caller knows the key is new.
  void append(std::string key, Value v);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void reserve(std::size_t n) { members_.reserve(n); }

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const Member& operator[](std::size_t i) const { return members_[i]; }
  // The value at a position (its key stays as it is).
  Value& value_at(std::size_t i) { return members_[i].second; }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

  friend bool operator==(const Row& a, const Row& b) { return a.members_ == b.members_; }

 private:
  struct Index;  // key hash to position, kept for wide rows only
  std::optional<std::size_t> position(std::string_view key) const;
  void index_last();

  std::vector<Member> members_;
  std::unique_ptr<Index> index_;
};

void write_row(decode::JsonWriter& w, const Row& row);
// The row as compact JSON, as the result writes it.
std::string compact_json(const Row& row);
// For test failures: the compact JSON.
void PrintTo(const Value& v, std::ostream* out);
void PrintTo(const Row& row, std::ostream* out);

}  // namespace tarvo_query::result
