// testkit/reading.hpp: how the kit's YAML files are read into its record types.
//
//   const Record<Match>& decode_shape(decode::Tag<Match>) {
//     static const Record<Match> shape(Fields<Match>("Match").defaulted("endpoint", &Match::endpoint));
//     return shape;
//   }
//   auto rules = read_document<RulesFile>(text);   // expected<T, std::string>
//   // "expect[0]: missing field `on` at line 2 column 3"
//
// One set of rules for every file: one document, 64 levels of nesting, a
// repeated key refused ("duplicate mapping key: k"), merge keys applied; keys
// matched whole, an unlisted one refused with the record's key list; a null
// where a record stands reads as that record with no keys, a null list or map
// as an empty one, a null optional as none, and a null where a text, number,
// flag or enumeration is required is refused. A plain scalar in a text field
// is its text as written (42 gives "42"). Whole numbers are read from their
// text: a leading plus sign, 0x, 0o and 0b prefixes are taken; a minus sign,
// a leading zero, a fraction or a value past the field's width are refused.
//
// Every error names the key path and the line and column of the offending
// node; a missing key points at the last key read in its mapping, at an
// empty mapping itself, or, for a null record, at the key it stands under.
//
// The field tables are libs/decode's Struct; this header adds the kit's
// values and the entry steps around each record. Meant for .cpp files: it
// pulls in the decoder's templates. A reading keeps its positions per
// thread, so readings on several threads do not meet.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "decode/decoder.hpp"

namespace tarvo_testkit {

template <class V>
using Ordered = std::vector<std::pair<std::string, V>>;
using JsonPtr = std::shared_ptr<const nlohmann::ordered_json>;

namespace detail {

// The entry steps of every record: a null node reads as a mapping without
// keys, anything else must be a mapping; the positions of errors raised
// inside are worked out on the way out.
bool enter_record(decode::Context& c, const decode::Node& n, const std::function<bool(const decode::Node&)>& keys);

bool read_text(decode::Context& c, const decode::Node& n, std::string& out);
bool read_flag(decode::Context& c, const decode::Node& n, bool& out);
bool read_unsigned(decode::Context& c, const decode::Node& n, std::uint64_t max, std::string_view name,
                   std::uint64_t& out);
bool read_signed(decode::Context& c, const decode::Node& n, std::int64_t& out);
bool read_json(decode::Context& c, const decode::Node& n, JsonPtr& out);
// The word of an enumeration: its index among `names`, or "unknown variant".
bool read_word(decode::Context& c, const decode::Node& n, const std::vector<std::string>& names, std::size_t& out);

}  // namespace detail

// Enumerations name their words in declaration order through
// `kit_words(decode::Tag<E>)`, found next to the type.
template <class T, class = void>
struct Value {
  static bool read(decode::Context& c, const decode::Node& n, T& out) {
    return decode_shape(decode::Tag<T>{}).decode(c, n, out);
  }
};

template <>
struct Value<std::string> {
  static bool read(decode::Context& c, const decode::Node& n, std::string& out) { return detail::read_text(c, n, out); }
};

template <>
struct Value<bool> {
  static bool read(decode::Context& c, const decode::Node& n, bool& out) { return detail::read_flag(c, n, out); }
};

template <class U>
struct Value<U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>>> {
  static bool read(decode::Context& c, const decode::Node& n, U& out) {
    std::uint64_t v = 0;
    if (!detail::read_unsigned(c, n, std::numeric_limits<U>::max(), decode::integer_name<U>(), v)) return false;
    out = static_cast<U>(v);
    return true;
  }
};

template <>
struct Value<std::int64_t> {
  static bool read(decode::Context& c, const decode::Node& n, std::int64_t& out) {
    return detail::read_signed(c, n, out);
  }
};

template <>
struct Value<JsonPtr> {
  static bool read(decode::Context& c, const decode::Node& n, JsonPtr& out) { return detail::read_json(c, n, out); }
};

template <class E>
struct Value<E, std::enable_if_t<std::is_enum_v<E>>> {
  static bool read(decode::Context& c, const decode::Node& n, E& out) {
    const std::vector<std::string>& names = kit_words(decode::Tag<E>{});
    std::size_t i = 0;
    if (!detail::read_word(c, n, names, i)) return false;
    out = static_cast<E>(i);
    return true;
  }
};

template <class T>
struct Value<std::optional<T>> {
  static bool read(decode::Context& c, const decode::Node& n, std::optional<T>& out) {
    if (n.kind == decode::Kind::Null) {
      out.reset();
      return true;
    }
    return Value<T>::read(c, n, out.emplace());
  }
};

template <class T>
struct Value<std::vector<T>> {
  static bool read(decode::Context& c, const decode::Node& n, std::vector<T>& out) {
    out.clear();
    if (n.kind == decode::Kind::Null) return true;
    if (!decode::expect_sequence(c, n)) return false;
    out.reserve(n.items().size());
    for (std::size_t i = 0; i < n.items().size(); ++i) {
      if (!decode::enter_item(c, n, i)) return false;
      T v{};
      bool ok = Value<T>::read(c, n.items()[i], v);
      decode::leave_item(c, n, i, ok);
      if (!ok) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
};

template <class T>
struct Value<std::vector<std::pair<std::string, T>>> {
  static bool read(decode::Context& c, const decode::Node& n, Ordered<T>& out) {
    out.clear();
    if (n.kind == decode::Kind::Null) return true;
    if (!decode::expect_mapping(c, n)) return false;
    out.reserve(n.entries().size());
    for (std::size_t i = 0; i < n.entries().size(); ++i) {
      if (!decode::enter_entry(c, n, i)) return false;
      T v{};
      bool ok = Value<T>::read(c, n.entries()[i].value, v);
      decode::leave_entry(c, n, i, ok);
      if (!ok) return false;
      out.emplace_back(n.entries()[i].key.str(), std::move(v));
    }
    return true;
  }
};

// A record's key table: libs/decode's Struct, with the kit's values and the
// kit's form of the unknown-key refusal.
template <class T>
class Fields {
 public:
  explicit Fields(std::string name) : shape_(std::move(name), decode::Unknown::Refuse) { shape_.plain_key_list(); }

  template <class M>
  Fields& required(std::string key, M T::*member) {
    shape_.custom(std::move(key), decode::Presence::Required, fn(member));
    return *this;
  }
  // Left out, the member keeps its initial value; what a null gives is the
  // value's own business (none, an empty list or map, or a refusal).
  template <class M>
  Fields& defaulted(std::string key, M T::*member) {
    shape_.custom(std::move(key), decode::Presence::Defaulted, fn(member));
    return *this;
  }
  // Keeps every key it does not list, in file order, as a JSON object.
  Fields& rest(JsonPtr T::*member);

  const decode::Struct<T>& shape() const { return shape_; }

 private:
  template <class M>
  static typename decode::Struct<T>::FieldFn fn(M T::*member) {
    return [member](decode::Context& c, const decode::Node& n, T& out) { return Value<M>::read(c, n, out.*member); };
  }
  decode::Struct<T> shape_;
};

// A record type's entry reader: the entry steps around its key table.
template <class T>
class Record {
 public:
  // `finish` completes a record that has read (a rest that stayed empty).
  explicit Record(Fields<T> fields, std::function<void(T&)> finish = {})
      : fields_(std::move(fields)), finish_(std::move(finish)) {}
  bool decode(decode::Context& c, const decode::Node& n, T& out) const {
    bool ok = detail::enter_record(c, n, [&](const decode::Node& m) { return fields_.shape().decode(c, m, out); });
    if (ok && finish_) finish_(out);
    return ok;
  }

 private:
  Fields<T> fields_;
  std::function<void(T&)> finish_;
};

namespace detail {
bool keep_rest(decode::Context& c, const decode::Entry& e, JsonPtr& out);
}

template <class T>
Fields<T>& Fields<T>::rest(JsonPtr T::*member) {
  shape_.keep_with(
      [member](decode::Context& c, const decode::Entry& e, T& out) { return detail::keep_rest(c, e, out.*member); });
  return *this;
}

namespace detail {
// Reads `text` as one document and runs `top` on it, with positions; the
// error is the reader's message: the key path, the problem, where.
std::expected<void, std::string> read_document(std::string_view text,
                                               const std::function<bool(decode::Context&, const decode::Node&)>& top);
}  // namespace detail

template <class T>
std::expected<T, std::string> read_document(std::string_view text) {
  T out{};
  auto r =
      detail::read_document(text, [&](decode::Context& c, const decode::Node& n) { return Value<T>::read(c, n, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace tarvo_testkit
