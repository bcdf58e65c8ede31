#include "contracts/json_reader.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo_contracts::json_reader {

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Node, JsonError> document() {
    auto value = parse_value(kMaxDepth);
    if (!value) return value;
    skip_whitespace();
    if (pos_ < text_.size()) return std::unexpected(error_at("trailing characters", pos_));
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;

  bool eof() const { return pos_ >= text_.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(text_[pos_]); }

  // The place of the byte at `offset`; at the end of the text, the place of
  // the last byte (column 0 when the line is empty).
  Position position(std::size_t offset) const {
    if (offset >= text_.size()) return {line_, text_.size() - line_start_};
    return {line_, offset - line_start_ + 1};
  }

  JsonError error_at(std::string message, std::size_t offset) const {
    return JsonError{std::move(message), position(offset)};
  }

  void skip_whitespace() {
    while (!eof()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  std::expected<Node, JsonError> parse_value(int depth) {
    skip_whitespace();
    if (eof()) return std::unexpected(error_at("EOF while parsing a value", pos_));
    Node node;
    node.start = position(pos_);
    char c = text_[pos_];
    switch (c) {
      case 'n':
        if (auto r = literal("null"); !r) return std::unexpected(r.error());
        node.kind = Node::Kind::Null;
        break;
      case 't':
        if (auto r = literal("true"); !r) return std::unexpected(r.error());
        node.kind = Node::Kind::Bool;
        node.boolean = true;
        break;
      case 'f':
        if (auto r = literal("false"); !r) return std::unexpected(r.error());
        node.kind = Node::Kind::Bool;
        break;
      case '"': {
        auto s = parse_string();
        if (!s) return std::unexpected(s.error());
        node.kind = Node::Kind::String;
        node.string = std::move(*s);
        break;
      }
      case '[':
        if (depth == 0) return std::unexpected(error_at("recursion limit exceeded", pos_));
        if (auto r = parse_array(node, depth - 1); !r) return std::unexpected(r.error());
        break;
      case '{':
        if (depth == 0) return std::unexpected(error_at("recursion limit exceeded", pos_));
        if (auto r = parse_object(node, depth - 1); !r) return std::unexpected(r.error());
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto r = parse_number(node); !r) return std::unexpected(r.error());
          break;
        }
        return std::unexpected(error_at("expected value", pos_));
    }
    node.end = position(pos_ - 1);
    return node;
  }

  std::expected<void, JsonError> literal(std::string_view word) {
    for (char w : word) {
      if (eof()) return std::unexpected(error_at("EOF while parsing a value", pos_));
      if (text_[pos_] != w) return std::unexpected(error_at("expected ident", pos_));
      ++pos_;
    }
    return {};
  }

  std::expected<void, JsonError> parse_array(Node& node, int depth) {
    node.kind = Node::Kind::Array;
    ++pos_;  // '['
    skip_whitespace();
    if (!eof() && text_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      auto item = parse_value(depth);
      if (!item) return std::unexpected(item.error());
      node.items.push_back(std::move(*item));
      skip_whitespace();
      if (eof()) return std::unexpected(error_at("EOF while parsing a list", pos_));
      char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return {};
      }
      if (c != ',') return std::unexpected(error_at("expected `,` or `]`", pos_));
      ++pos_;
      skip_whitespace();
      if (!eof() && text_[pos_] == ']') return std::unexpected(error_at("trailing comma", pos_));
    }
  }

  std::expected<void, JsonError> parse_object(Node& node, int depth) {
    node.kind = Node::Kind::Object;
    ++pos_;  // '{'
    skip_whitespace();
    if (!eof() && text_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_whitespace();
      if (eof()) return std::unexpected(error_at("EOF while parsing an object", pos_));
      if (text_[pos_] != '"') return std::unexpected(error_at("key must be a string", pos_));
      Member member;
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      member.key = std::move(*key);
      member.key_end = position(pos_ - 1);
      skip_whitespace();
      if (eof()) return std::unexpected(error_at("EOF while parsing an object", pos_));
      if (text_[pos_] != ':') return std::unexpected(error_at("expected `:`", pos_));
      ++pos_;
      auto value = parse_value(depth);
      if (!value) return std::unexpected(value.error());
      member.value = std::move(*value);
      node.members.push_back(std::move(member));
      skip_whitespace();
      if (eof()) return std::unexpected(error_at("EOF while parsing an object", pos_));
      char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        return {};
      }
      if (c != ',') return std::unexpected(error_at("expected `,` or `}`", pos_));
      ++pos_;
      skip_whitespace();
      if (!eof() && text_[pos_] == '}') return std::unexpected(error_at("trailing comma", pos_));
    }
  }

  std::expected<unsigned, JsonError> hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return std::unexpected(error_at("EOF while parsing a string", pos_));
      char c = text_[pos_];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::unexpected(error_at("invalid escape", pos_));
      }
      value = value * 16 + digit;
      ++pos_;
    }
    return value;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at pos_, or 0.
  std::size_t utf8_length() const {
    unsigned char b0 = cur();
    std::size_t len;
    unsigned cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return 0;
    }
    if (pos_ + len > text_.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
      auto b = static_cast<unsigned char>(text_[pos_ + i]);
      if ((b & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return 0;
    }
    return len;
  }

  std::expected<std::string, JsonError> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (eof()) return std::unexpected(error_at("EOF while parsing a string", pos_));
      unsigned char c = cur();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) {
        return std::unexpected(error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_));
      }
      if (c >= 0x80) {
        std::size_t len = utf8_length();
        if (len == 0) return std::unexpected(error_at("invalid unicode code point", pos_));
        out.append(text_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (eof()) return std::unexpected(error_at("EOF while parsing a string", pos_));
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          unsigned cp = *first;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::unexpected(error_at("lone leading surrogate in hex escape", pos_ - 1));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return std::unexpected(error_at("unexpected end of hex escape", pos_));
            }
            pos_ += 2;
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF) {
              return std::unexpected(error_at("lone leading surrogate in hex escape", pos_ - 1));
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::unexpected(error_at("invalid escape", pos_ - 1));
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::expected<void, JsonError> parse_number(Node& node) {
    std::size_t begin = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (eof()) return std::unexpected(error_at("EOF while parsing a value", pos_));
    std::size_t int_begin = pos_;
    if (text_[pos_] == '0') {
      ++pos_;
      if (!eof() && is_digit(text_[pos_])) return std::unexpected(error_at("invalid number", pos_));
    } else if (is_digit(text_[pos_])) {
      while (!eof() && is_digit(text_[pos_])) ++pos_;
    } else {
      return std::unexpected(error_at("invalid number", pos_));
    }
    std::size_t int_end = pos_;
    bool is_float = false;
    std::size_t frac_begin = pos_, frac_end = pos_;
    if (!eof() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      frac_begin = pos_;
      if (eof() || !is_digit(text_[pos_])) {
        return std::unexpected(error_at(eof() ? "EOF while parsing a value" : "invalid number", pos_));
      }
      while (!eof() && is_digit(text_[pos_])) ++pos_;
      frac_end = pos_;
    }
    long long exponent = 0;
    if (!eof() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool exp_negative = false;
      if (!eof() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        exp_negative = text_[pos_] == '-';
        ++pos_;
      }
      if (eof() || !is_digit(text_[pos_])) {
        return std::unexpected(error_at(eof() ? "EOF while parsing a value" : "invalid number", pos_));
      }
      while (!eof() && is_digit(text_[pos_])) {
        if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
        ++pos_;
      }
      if (exp_negative) exponent = -exponent;
    }
    std::string_view literal = text_.substr(begin, pos_ - begin);
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
        if (r.ec == std::errc{}) {
          if (v == 0) {
            // "-0" is zero: an integer like any other.
            node.kind = Node::Kind::Unsigned;
            node.unsigned_value = 0;
          } else {
            node.kind = Node::Kind::Signed;
            node.signed_value = v;
          }
          return {};
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
        if (r.ec == std::errc{}) {
          node.kind = Node::Kind::Unsigned;
          node.unsigned_value = v;
          return {};
        }
      }
      // Integers too large for 64 bits are read as floating point numbers.
    }
    double d = 0;
    auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range is an overflow when the number's magnitude is positive,
      // else an underflow to zero.
      long long magnitude;
      std::string_view digits = text_.substr(int_begin, int_end - int_begin);
      if (digits != "0") {
        magnitude = static_cast<long long>(digits.size()) + exponent;
      } else {
        std::string_view frac = text_.substr(frac_begin, frac_end - frac_begin);
        auto first = frac.find_first_not_of('0');
        magnitude = (first == std::string_view::npos ? -1000000 : -static_cast<long long>(first)) + exponent;
      }
      if (magnitude > 0) return std::unexpected(error_at("number out of range", begin));
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{}) {
      return std::unexpected(error_at("invalid number", begin));
    }
    node.kind = Node::Kind::Float;
    node.float_value = d;
    return {};
  }
};

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string JsonError::text() const { return fmt::format("{} at line {} column {}", message, at.line, at.column); }

std::expected<Node, JsonError> parse(std::string_view text) { return Parser(text).document(); }

nlohmann::ordered_json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Bool:
      return node.boolean;
    case Node::Kind::Signed:
      return node.signed_value;
    case Node::Kind::Unsigned:
      return node.unsigned_value;
    case Node::Kind::Float:
      return node.float_value;
    case Node::Kind::String:
      return node.string;
    case Node::Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::Object: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& m : node.members) out[m.key] = to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Signed:
      return fmt::format("integer `{}`", node.signed_value);
    case Node::Kind::Unsigned:
      return fmt::format("integer `{}`", node.unsigned_value);
    case Node::Kind::Float: {
      std::string text = fmt::format("{}", node.float_value);
      if (text.find_first_of(".eE") == std::string::npos && text.find_first_of("ni") == std::string::npos) {
        text += ".0";
      }
      return fmt::format("floating point `{}`", text);
    }
    case Node::Kind::String:
      return "string " + debug_quoted(node.string);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

JsonError invalid_type(const Node& node, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", describe(node), expected), node.start};
}

JsonError invalid_value(const Node& node, std::string_view expected) {
  return JsonError{fmt::format("invalid value: {}, expected {}", describe(node), expected), node.end};
}

std::expected<std::string, JsonError> read_string(const Node& node) {
  if (node.kind != Node::Kind::String) return std::unexpected(invalid_type(node, "a string"));
  return node.string;
}

std::expected<std::optional<std::string>, JsonError> read_optional_string(const Node& node) {
  if (node.kind == Node::Kind::Null) return std::optional<std::string>{};
  auto s = read_string(node);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}

std::expected<bool, JsonError> read_bool(const Node& node) {
  if (node.kind != Node::Kind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
  return node.boolean;
}

std::expected<std::uint64_t, JsonError> read_u64(const Node& node) {
  if (node.kind == Node::Kind::Unsigned) return node.unsigned_value;
  if (node.kind == Node::Kind::Signed) return std::unexpected(invalid_value(node, "u64"));
  return std::unexpected(invalid_type(node, "u64"));
}

std::expected<std::uint32_t, JsonError> read_u32(const Node& node) {
  if (node.kind == Node::Kind::Unsigned) {
    if (node.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(invalid_value(node, "u32"));
    }
    return static_cast<std::uint32_t>(node.unsigned_value);
  }
  if (node.kind == Node::Kind::Signed) return std::unexpected(invalid_value(node, "u32"));
  return std::unexpected(invalid_type(node, "u32"));
}

std::expected<std::vector<std::uint64_t>, JsonError> read_u64_list(const Node& node) {
  if (node.kind != Node::Kind::Array) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::uint64_t> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    auto v = read_u64(item);
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

RecordReader::RecordReader(std::string_view record_name) : record_name_(record_name) {}

RecordReader& RecordReader::field(std::string_view name, Presence presence, ReadFn read) {
  fields_.push_back(Field{std::string(name), presence, std::move(read)});
  return *this;
}

std::optional<JsonError> RecordReader::finish(const Node& node) const {
  if (node.kind == Node::Kind::Object) {
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& member : node.members) {
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].name != member.key) ++i;
      if (i == fields_.size()) continue;  // unknown keys are skipped with their value
      if (seen[i]) return JsonError{fmt::format("duplicate field `{}`", member.key), member.key_end};
      seen[i] = true;
      if (auto err = fields_[i].read(member.value)) return err;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].presence == Presence::Required) {
        return JsonError{fmt::format("missing field `{}`", fields_[i].name), node.end};
      }
    }
    return std::nullopt;
  }
  if (node.kind == Node::Kind::Array) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i < node.items.size()) {
        if (auto err = fields_[i].read(node.items[i])) return err;
      } else if (fields_[i].presence != Presence::Defaulted) {
        return JsonError{fmt::format("invalid length {}, expected struct {} with {} elements", node.items.size(),
                                     record_name_, fields_.size()),
                         node.end};
      }
    }
    if (node.items.size() > fields_.size()) {
      return JsonError{"trailing characters", node.items[fields_.size()].start};
    }
    return std::nullopt;
  }
  return invalid_type(node, fmt::format("struct {}", record_name_));
}

}  // namespace tarvo_contracts::json_reader
