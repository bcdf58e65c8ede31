#include "decode/json_writer.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "decode/number_text.hpp"
#include "text/utf8.hpp"

namespace decode {
namespace {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.substr(run, i - run));
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    run = i + 1;
  }
  out.append(s.substr(run));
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

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  if (text::valid_utf8(s)) {
    append_escaped(out, s);
  } else {
    std::string clean;
    text::append_utf8_lossy(clean, s);
    append_escaped(out, clean);
  }
  out += '"';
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
