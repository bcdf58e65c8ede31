// decode/json_writer.hpp: compact JSON, keys in the order they are written,
// and a held document's text as the JSON library writes it.
//
//   decode::JsonWriter w;
//   w.begin_object().member("id", "a1").member("size", 1.0).key("tags").begin_array()
//    .value("x").end_array().end_object();
//   w.str();   // {"id":"a1","size":1.0,"tags":["x"]}
//   decode::json_text(document, 2);           // == document.dump(2, ' ', false, replace)
//   decode::append_json_text(line, message);  // compact, onto the end of `line`
//
// No blanks, no line breaks. Floats take the shortest text that reads back
// to the same number (1.0, 0.1, 1e21); NaN and infinities are written as
// null. Strings escape only the quote, the backslash and the control
// characters (\n, \u001f, ...); other characters, non-ASCII included, are
// written as they are, and bytes that are not UTF-8 become U+FFFD so the
// output is always valid JSON.
//
// The writer does not check the shape: a key outside an object or an
// unclosed container is the caller's fault. The free functions are pure and
// safe from any thread.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace decode {

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& value(bool v);
  template <std::integral I>
  requires(!std::same_as<I, bool>) JsonWriter& value(I v) {
    if constexpr (std::is_signed_v<I>)
      return signed_value(static_cast<std::int64_t>(v));
    else
      return unsigned_value(static_cast<std::uint64_t>(v));
  }
  JsonWriter& value(double v);
  JsonWriter& value(std::string_view v);
  JsonWriter& value(const char* v) { return value(std::string_view(v)); }
  JsonWriter& value(const std::string& v) { return value(std::string_view(v)); }
  // An empty optional is null.
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  JsonWriter& value(const nlohmann::json& v);
  JsonWriter& value(const nlohmann::ordered_json& v);
  // Text that is already JSON, written as it is.
  JsonWriter& raw(std::string_view json);

  template <class V>
  JsonWriter& member(std::string_view k, const V& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JsonWriter& signed_value(std::int64_t v);
  JsonWriter& unsigned_value(std::uint64_t v);
  void separate();

  std::string out_;
  bool need_comma_ = false;
};

// A held document: an ordered_json keeps its insertion order; a json writes
// its object keys in ascending order.
std::string write_json(const nlohmann::ordered_json& v);
std::string write_json(const nlohmann::json& v);

// `s` as a JSON string, quotes included, as the writer above writes it.
void append_json_string(std::string& out, std::string_view s);

// A held document as the JSON library's own `dump(indent, ' ', false,
// replace)` writes it, byte for byte, in one pass rather than the library's
// character at a time: `indent` spaces a level (-1: compact), the library's
// float text (1e+21, where JsonWriter writes 1e21), strings as
// append_json_string writes them. `level` is the indent the value's own
// line has, for a value written inside a larger document.
void append_json_text(std::string& out, const nlohmann::ordered_json& value, int indent = -1, unsigned level = 0);
std::string json_text(const nlohmann::ordered_json& value, int indent = -1);

// A line break and `spaces` blanks of the next line's indent, in one append
// when the indent is of the depths answers have.
void append_newline(std::string& out, unsigned spaces);

// How many bytes from the start of `s` a JSON string holds as they are
// (printable ASCII but the quote and the backslash), measured a word at a
// time: the plain run of text a reader of JSON strings can pass over whole.
std::size_t json_plain_run(std::string_view s);

}  // namespace decode
