#include "decode/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "decode/number_text.hpp"
#include "text/utf8.hpp"

namespace decode {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// The length of the UTF-8 sequence at p, or 0 when none starts there.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  return text::utf8_sequence_length(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
}

// What each byte adds when written inside a JSON string: 0 for a byte kept
// as it is, 1 for a backslash and a letter, 5 for \u00xx; 0xFF marks the
// first byte of a character past ASCII, which is kept once it checks out.
constexpr std::array<std::uint8_t, 256> kGrowth = [] {
  std::array<std::uint8_t, 256> growth{};
  for (int c = 0; c < 0x20; ++c) growth[c] = 5;
  for (int c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) growth[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) growth[c] = 0xFF;
  return growth;
}();

// The letter of each character written as a backslash and a letter.
constexpr std::array<char, 128> kLetter = [] {
  std::array<char, 128> letter{};
  letter['\b'] = 'b';
  letter['\f'] = 'f';
  letter['\n'] = 'n';
  letter['\r'] = 'r';
  letter['\t'] = 't';
  letter['"'] = '"';
  letter['\\'] = '\\';
  return letter;
}();

// The bytes a JSON string holds as they are: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// How many bytes from `p` on a JSON string holds as they are and are ASCII,
// the run most text is made of: measured a word at a time, each word's
// first byte that is a control character, the quote, the backslash or past
// ASCII found by the usual bit tricks (a borrow only ever runs on past such
// a byte, so the lowest flag is exact).
inline std::size_t plain_ascii_run(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
  // Runs between escapes are often empty: one look settles those.
  if (p == end || !kPlainInString[*p]) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (end - p >= 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, p, sizeof x);
      std::uint64_t special = ((x - kOnes * 0x20) & ~x & kHighs) | zero_bytes(x ^ (kOnes * '"')) |
                              zero_bytes(x ^ (kOnes * '\\')) | (x & kHighs);
      if (special != 0) return static_cast<std::size_t>(p - start) + std::countr_zero(special) / 8;
      p += sizeof x;
    }
  }
  while (p < end && kPlainInString[*p]) ++p;
  return static_cast<std::size_t>(p - start);
}

// Appends the inside of the JSON string of `s`; false, with `out` as it was
// given, when `s` is not UTF-8. One pass writes into room made ahead, half
// as much again as the text, which an indented document's escapes fit; the
// room grows when escapes need more.
bool append_escaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const std::size_t at = out.size();
  // The most one step writes: a \u00xx escape or a character of 4 bytes.
  constexpr std::size_t kStep = 6;
  std::size_t room = s.size() + s.size() / 2 + kStep;
  bool valid = true;
  while (p < end && valid) {
    const std::size_t from = out.size();
    out.resize_and_overwrite(from + room, [&](char* buffer, std::size_t size) {
      char* w = buffer + from;
      char* const stop = buffer + size - kStep;
      while (p < end && w < stop) {
        std::size_t run = std::min(plain_ascii_run(p, end), static_cast<std::size_t>(stop - w));
        std::memcpy(w, p, run);
        w += run;
        p += run;
        if (p == end || w >= stop) break;
        unsigned char c = *p;
        std::uint8_t growth = kGrowth[c];
        if (growth == 0) {
          *w++ = static_cast<char>(c);
          ++p;
        } else if (growth == 0xFF) {
          std::size_t n = sequence_length(p, end);
          if (n == 0) {
            valid = false;
            break;
          }
          std::memcpy(w, p, n);
          w += n;
          p += n;
        } else if (growth == 1) {
          w[0] = '\\';
          w[1] = kLetter[c];
          w += 2;
          ++p;
        } else {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          std::memcpy(w, escape, sizeof escape);
          w += sizeof escape;
          ++p;
        }
      }
      return static_cast<std::size_t>(w - buffer);
    });
    room = room * 2;
  }
  if (!valid) {
    out.resize(at);
    return false;
  }
  return true;
}

void append(std::string& out, const Json& v, int indent, unsigned level) {
  const bool pretty = indent >= 0;
  const unsigned inner = pretty ? level + static_cast<unsigned>(indent) : 0;
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      const auto& object = v.get_ref<const Json::object_t&>();
      if (object.empty()) {
        out.append("{}", 2);
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : object) {
        if (!first) out += ',';
        first = false;
        if (pretty) append_newline(out, inner);
        append_json_string(out, key);
        if (pretty) {
          out.append(": ", 2);
        } else {
          out += ':';
        }
        append(out, value, indent, inner);
      }
      if (pretty) append_newline(out, level);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      const auto& array = v.get_ref<const Json::array_t&>();
      if (array.empty()) {
        out.append("[]", 2);
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : array) {
        if (!first) out += ',';
        first = false;
        if (pretty) append_newline(out, inner);
        append(out, element, indent, inner);
      }
      if (pretty) append_newline(out, level);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      char digits[24];
      auto written = v.is_number_unsigned() ? std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>())
                                            : std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>());
      out.append(digits, written.ptr);
      return;
    }
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        out.append("null", 4);
        return;
      }
      // The library's own shortest form: 1.0, 0.1, 1e+21.
      char digits[64];
      char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, d);
      out.append(digits, end);
      return;
    }
    case nlohmann::json::value_t::null:
      out.append("null", 4);
      return;
    default:
      // Binary and discarded values, which no parsed document holds.
      out += v.dump(indent, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

template <class J>
void write_value(JsonWriter& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.null();
      break;
    case nlohmann::json::value_t::boolean:
      w.value(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.value(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.value(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      w.value(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.value(v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& item : v) write_value(w, item);
      w.end_array();
      break;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_value(w, it.value());
      }
      w.end_object();
      break;
    case nlohmann::json::value_t::binary:
      w.begin_array();
      for (auto b : v.get_binary()) w.value(static_cast<std::uint64_t>(b));
      w.end_array();
      break;
  }
}

}  // namespace

void append_newline(std::string& out, unsigned spaces) {
  static constexpr std::string_view kBreak = "\n                                                                ";
  if (spaces < kBreak.size()) {
    out.append(kBreak.data(), spaces + 1);
    return;
  }
  out += '\n';
  out.append(spaces, ' ');
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  if (!append_escaped(out, s)) {
    // Bytes that are not UTF-8: each bad sequence made U+FFFD first, as the
    // JSON library's replacement makes it.
    std::string clean;
    text::append_utf8_lossy(clean, s);
    append_escaped(out, clean);
  }
  out += '"';
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value, int indent, unsigned level) {
  append(out, value, indent, level);
}

std::string json_text(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  append(out, value, indent, 0);
  return out;
}

std::size_t json_plain_run(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return plain_ascii_run(p, p + s.size());
}

void JsonWriter::separate() {
  if (need_comma_) out_ += ',';
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  append_json_string(out_, k);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::signed_value(std::int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::unsigned_value(std::uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  if (!std::isfinite(v)) return null();
  separate();
  append_f64(out_, v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view v) {
  separate();
  append_json_string(out_, v);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  write_value(*this, v);
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& v) {
  write_value(*this, v);
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  need_comma_ = true;
  return *this;
}

std::string write_json(const nlohmann::ordered_json& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

std::string write_json(const nlohmann::json& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

}  // namespace decode
