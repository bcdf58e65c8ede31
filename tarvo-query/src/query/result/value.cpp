#include "query/result/value.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "decode/json_writer.hpp"

namespace tarvo_query::result {

namespace {

// Rows up to this width are searched from the front; wider ones keep a hash
// index, so that merging wide rows costs no more per member than narrow ones.
constexpr std::size_t kIndexFrom = 16;

std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

Value::Value(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    v_ = static_cast<std::int64_t>(v);
  else
    v_ = v;
}

std::optional<double> Value::number() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

void write_value(decode::JsonWriter& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          w.null();
        else
          w.value(x);
      },
      v.storage());
}

std::string compact_json(const Value& v) {
  decode::JsonWriter w;
  write_value(w, v);
  return w.take();
}

std::strong_ordering compare_json_values(const Value* a, const Value* b) {
  const bool a_null = a == nullptr || a->is_null();
  const bool b_null = b == nullptr || b->is_null();
  if (a_null || b_null) {
    if (a_null && b_null) return std::strong_ordering::equal;
    return a_null ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a->is_number() && b->is_number()) {
    const auto* ai = std::get_if<std::int64_t>(&a->storage());
    const auto* bi = std::get_if<std::int64_t>(&b->storage());
    if (ai && bi) return *ai <=> *bi;
    const double x = *a->number();
    const double y = *b->number();
    // A NaN cannot be stored (it is written as null), but keep the order total.
    if (x < y) return std::strong_ordering::less;
    if (y < x) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  if (a->is_string() && b->is_string()) {
    const int c = a->string()->compare(*b->string());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  const int c = compact_json(*a).compare(compact_json(*b));
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// --- Row ---------------------------------------------------------------------

struct Row::Index {
  std::unordered_multimap<std::size_t, std::size_t> positions;
};

Row::Row(std::initializer_list<Member> members) {
  for (const auto& m : members) set(m.first, m.second);
}

Row::Row(const Row& other) : members_(other.members_) {
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

Row& Row::operator=(const Row& other) {
  if (this != &other) {
    members_ = other.members_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}

Row::Row() = default;
Row::Row(Row&&) noexcept = default;
Row& Row::operator=(Row&&) noexcept = default;
Row::~Row() = default;

std::optional<std::size_t> Row::position(std::string_view key) const {
  if (index_) {
    auto [from, to] = index_->positions.equal_range(hash_of(key));
    for (auto it = from; it != to; ++it)
      if (members_[it->second].first == key) return it->second;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].first == key) return i;
  return std::nullopt;
}

void Row::index_last() {
  if (index_) {
    index_->positions.emplace(hash_of(members_.back().first), members_.size() - 1);
  } else if (members_.size() >= kIndexFrom) {
    index_ = std::make_unique<Index>();
    for (std::size_t i = 0; i < members_.size(); ++i) index_->positions.emplace(hash_of(members_[i].first), i);
  }
}

void Row::set(std::string_view key, Value v) {
  if (auto at = position(key)) {
    members_[*at].second = std::move(v);
    return;
  }
  append(std::string(key), std::move(v));
}

void Row::append(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
  index_last();
}

const Value* Row::find(std::string_view key) const {
  auto at = position(key);
  return at ? &members_[*at].second : nullptr;
}

Value* Row::find(std::string_view key) {
  auto at = position(key);
  return at ? &members_[*at].second : nullptr;
}

void write_row(decode::JsonWriter& w, const Row& row) {
  w.begin_object();
  for (const auto& [key, value] : row) {
    w.key(key);
    write_value(w, value);
  }
  w.end_object();
}

std::string compact_json(const Row& row) {
  decode::JsonWriter w;
  write_row(w, row);
  return w.take();
}

void PrintTo(const Value& v, std::ostream* out) { *out << compact_json(v); }
void PrintTo(const Row& row, std::ostream* out) { *out << compact_json(row); }

}  // namespace tarvo_query::result
