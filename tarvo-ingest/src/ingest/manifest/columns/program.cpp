#include "ingest/manifest/columns/program.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <locale.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <simdjson.h>

#include "ingest/manifest/columns/places.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/manifest/columns/times.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::columns {

using J = nlohmann::ordered_json;
using Path = std::vector<std::string>;

enum class SourceKind : std::uint8_t { One, Many, Constant, Setting, Run, Now, Md5, Parent, Record, Pick };

struct CompiledColumn {
  SourceKind kind = SourceKind::Constant;
  Path path;                // One, Parent, Pick (the list)
  std::vector<Path> paths;  // Many
  J constant;
  std::string setting;
  RunValue run = RunValue::SourceId;
  TimeFormat now = TimeFormat::Rfc3339;
  std::vector<std::size_t> md5;
  std::string pick_where;
  std::string pick_is;
  Path pick_value;
  std::optional<Path> null_unless;
  std::vector<std::string> accepted;
  std::optional<double> divide;
  std::optional<double> multiply;
  std::shared_ptr<const Program> nested;
  bool nested_items = false;
  std::vector<std::vector<Path>> pluck;
  std::optional<J> map;
  std::optional<std::string> after_last;
  Md5Text md5_text;
  std::optional<std::string> join;
  std::optional<KeysSpec> keys;
  std::optional<ReadAs> as;
  const date::time_zone* wall_zone = nullptr;
  const date::time_zone* date_zone = nullptr;
  std::optional<TimeFormat> format;
  std::optional<Convert> to;
  bool empty_as_null = false;
  bool falsy_as_null = false;
  bool lower = false;
  bool trim = false;
  std::shared_ptr<const CompiledColumn> otherwise;
};

struct NowCache {
  std::mutex lock;
  std::vector<std::tuple<std::chrono::sys_time<std::chrono::nanoseconds>, TimeFormat, std::string>> entries;
};

namespace {

error::IngestError config_error(std::string message) {
  return error::IngestError{.kind = error::ErrorKind::Config, .message = std::move(message)};
}

// ---- value helpers ----

std::string text_of(const J& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool falsy(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return true;
    case J::value_t::boolean:
      return !v.get<bool>();
    case J::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case J::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case J::value_t::number_float:
      return v.get<double>() == 0.0;
    case J::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case J::value_t::array:
    case J::value_t::object:
      return v.empty();
    default:
      return true;
  }
}

// Decodes one UTF-8 character at `i` (the text is valid UTF-8).
char32_t decode_at(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool unicode_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_text(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!unicode_space(decode_at(s, next))) break;
    start = next;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    std::size_t probe = back;
    if (!unicode_space(decode_at(s, probe))) break;
    end = back;
  }
  return s.substr(start, end - start);
}

std::string lower_text(std::string_view s) {
  // The C.UTF-8 locale carries the Unicode case table whatever the process's
  // own locale is.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = decode_at(s, i);
    if (cp < 0x80) {
      out += char(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      encode(utf8 ? char32_t(towlower_l(wint_t(cp), utf8)) : cp, out);
    }
  }
  return out;
}

// A decimal floating-point number filling the whole text.
std::optional<double> parse_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// Milliseconds since 1970 written as a Microsoft JSON date, "/Date(1573755038314+0000)/",
// as Xero writes its times. The offset only says which zone the writer was in:
// the milliseconds count from 1970 in UTC either way.
std::optional<double> json_date_ms(std::string_view s) {
  constexpr std::string_view open = "/Date(", close = ")/";
  if (!s.starts_with(open) || !s.ends_with(close) || s.size() <= open.size() + close.size()) return std::nullopt;
  s = s.substr(open.size(), s.size() - open.size() - close.size());
  std::size_t end = s.front() == '-' ? 1 : 0;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  std::string_view zone = s.substr(end);
  if (!zone.empty()) {
    bool offset = zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
                  std::all_of(zone.begin() + 1, zone.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!offset) return std::nullopt;
  }
  std::int64_t ms = 0;
  auto [at, ec] = std::from_chars(s.data(), s.data() + end, ms);
  if (ec != std::errc() || at != s.data() + end) return std::nullopt;
  return static_cast<double>(ms);
}

std::optional<double> as_number(const J& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_float(trim_text(v.get_ref<const std::string&>()));
  return std::nullopt;
}

J integer(std::int64_t n) { return n >= 0 ? J(std::uint64_t(n)) : J(n); }

constexpr double kIntegerLimit = 9e15;

std::optional<J> to_integer(const J& v, bool truncate) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return J(u);
  }
  if (v.is_number_integer()) return integer(v.get<std::int64_t>());
  std::optional<double> d;
  if (v.is_number_float()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    auto t = trim_text(v.get_ref<const std::string&>());
    auto digits = t;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::int64_t n = 0;
      auto from = t.front() == '+' ? t.data() + 1 : t.data();
      auto [end, ec] = std::from_chars(from, t.data() + t.size(), n);
      if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
      return integer(n);
    }
    if (!truncate) return std::nullopt;
    d = parse_float(t);
  }
  if (!d || !std::isfinite(*d) || std::abs(*d) >= kIntegerLimit) return std::nullopt;
  if (!truncate && std::trunc(*d) != *d) return std::nullopt;
  return integer(std::int64_t(std::trunc(*d)));
}

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Whether two segments may select the same place: the same key, or two
// spellings of one list index ("01" and "+1"), which a textual comparison
// would miss and a move would then empty for the later reader.
bool same_place(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto x = list_index(a);
  return x && x == list_index(b);
}

bool overlaps(const Path& a, const Path& b) {
  auto n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + std::ptrdiff_t(n), b.begin(), same_place);
}

// Frees a value that is done with, its nested values first. The JSON
// library's own destructor moves every entry of an object or list onto a
// stack it allocates, which costs a row a few allocations more; past a depth
// of 64 the rest is left to it.
void discard(J& value, int depth = 0) {
  if (value.is_object()) {
    auto& entries = value.get_ref<J::object_t&>();
    if (depth < 64) {
      for (auto& entry : entries) {
        if (entry.second.is_structured()) discard(entry.second, depth + 1);
      }
    }
    entries.clear();
  } else if (value.is_array()) {
    auto& items = value.get_ref<J::array_t&>();
    if (depth < 64) {
      for (auto& item : items) {
        if (item.is_structured()) discard(item, depth + 1);
      }
    }
    items.clear();
  }
  value = nullptr;
}

// The entry of `key` in an object, the last one when a key repeats.
const J* entry(const J& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

void release_rows(std::vector<Row>& rows) {
  for (auto& row : rows) discard(row);
  rows.clear();
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

const J* value_at_path(const J& value, std::span<const std::string> path) {
  const J* at = &value;
  for (const auto& segment : path) {
    if (at->is_object()) {
      at = entry(*at, segment);
    } else if (at->is_array()) {
      auto index = list_index(segment);
      at = index && *index < at->size() ? &(*at)[std::size_t(*index)] : nullptr;
    } else {
      at = nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

const J* value_at_path(const J& value, std::string_view path) {
  auto segments = split_path(path);
  return value_at_path(value, segments);
}

void apply_fields(const FieldsSpec& fields, J& record) {
  J gathered = J::object();
  J other = J::object();
  for (const auto& list : fields.lists) {
    const J* answers = value_at_path(record, split_path(list.from));
    if (answers == nullptr || !answers->is_array()) continue;
    auto name_path = split_path(list.name);
    auto value_path = split_path(list.value);
    for (const auto& answer : *answers) {
      const J* name_at = value_at_path(answer, name_path);
      std::string name = name_at == nullptr || name_at->is_null() ? std::string() : text_of(*name_at);
      const J* value_at = value_at_path(answer, value_path);
      if (value_at == nullptr || value_at->is_null()) continue;
      std::string value = text_of(*value_at);
      if (name.empty() || value.empty()) continue;
      if (list.mapped) {
        auto known = std::find_if(fields.map.begin(), fields.map.end(), [&](const auto& e) { return e.first == name; });
        if (known != fields.map.end() && !gathered.contains(known->second)) {
          gathered[known->second] = value;
          continue;
        }
      }
      other[name] = value;
    }
  }
  gathered[fields.other] = std::move(other);
  if (record.is_object()) record[fields.into] = std::move(gathered);
}

// ---- reading the record ----

namespace {

// A value read for a column: borrowed from the record or the context while
// no step needs its own copy, or owned; empty when the read found nothing.
class Held {
 public:
  Held() = default;
  Held(std::nullopt_t) {}
  Held(const J* borrowed) : borrowed_(borrowed) {}
  Held(J owned) : owned_(std::move(owned)) {}
  explicit operator bool() const { return borrowed_ != nullptr || owned_.has_value(); }
  const J& operator*() const { return owned_ ? *owned_ : *borrowed_; }
  const J* operator->() const { return &**this; }
  J take() && { return owned_ ? std::move(*owned_) : *borrowed_; }

 private:
  const J* borrowed_ = nullptr;
  std::optional<J> owned_;
};

// Where columns read from: a record value, or a line parsed only as far as
// the columns go.
class Source {
 public:
  virtual ~Source() = default;
  // The value at a path, copied, or taken out of the record when `take`.
  virtual Held read(const Path& path, bool take) = 0;
  virtual J whole() = 0;
  // The entries of an object at a path still unparsed in a line, or null.
  virtual const std::vector<std::pair<std::string, std::string_view>>* unparsed(const Path&) { return nullptr; }
};

class ValueSource final : public Source {
 public:
  explicit ValueSource(J& record) : record_(record) {}
  Held read(const Path& path, bool take) override {
    if (take) {
      if (path.empty()) return Held(std::exchange(record_, J()));
      auto* at = const_cast<J*>(value_at_path(record_, path));
      if (at == nullptr) return Held(J());
      return Held(std::exchange(*at, J()));
    }
    return Held(value_at_path(record_, path));
  }

  J whole() override { return record_; }

 private:
  J& record_;
};

// ---- a lazy reading of one line ----

constexpr int kDepthLimit = 128;

struct Scanner {
  std::string_view text;
  std::size_t at = 0;

  void space() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool string(std::string* out) {
    if (at >= text.size() || text[at] != '"') return false;
    auto start = at++;
    bool plain = true;
    bool ascii = true;
    while (at < text.size()) {
      auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        if (!ascii && !text::valid_utf8(text.substr(start + 1, at - start - 2))) return false;
        if (out != nullptr) {
          if (plain) {
            out->assign(text.substr(start + 1, at - start - 2));
          } else {
            try {
              *out = J::parse(text.substr(start, at - start)).get<std::string>();
            } catch (const std::exception&) {
              return false;
            }
          }
        }
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c == '\\') {
        plain = false;
        if (++at >= text.size()) return false;
        char e = text[at];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++at;
    }
    return false;
  }
  bool digits() {
    auto start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start;
  }
  bool number() {
    const auto start = at;
    if (at < text.size() && text[at] == '-') ++at;
    if (at < text.size() && text[at] == '0') {
      ++at;
    } else if (!digits()) {
      return false;
    }
    if (at < text.size() && text[at] == '.') {
      ++at;
      if (!digits()) return false;
    }
    bool exponent = false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      exponent = true;
      ++at;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
      if (!digits()) return false;
    }
    // A number past the range of a float is no value a full parse would
    // give: it refuses the text, and so does this. Only an exponent or more
    // digits than a float's largest value has can go past it.
    if (exponent || at - start > 300) {
      static locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
      const std::string written(text.substr(start, at - start));
      if (!std::isfinite(strtod_l(written.c_str(), nullptr, c_numbers))) return false;
    }
    return true;
  }
  bool word(std::string_view w) {
    if (text.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }
  // Skips one value, checking its grammar without building it.
  bool value(int depth) {
    space();
    if (at >= text.size()) return false;
    char c = text[at];
    if (c == '{' || c == '[') {
      if (depth >= kDepthLimit) return false;
      char close = c == '{' ? '}' : ']';
      ++at;
      space();
      if (at < text.size() && text[at] == close) {
        ++at;
        return true;
      }
      while (true) {
        if (c == '{') {
          space();
          if (!string(nullptr)) return false;
          space();
          if (at >= text.size() || text[at] != ':') return false;
          ++at;
        }
        if (!value(depth + 1)) return false;
        space();
        if (at >= text.size()) return false;
        if (text[at] == ',') {
          ++at;
          continue;
        }
        if (text[at] != close) return false;
        ++at;
        return true;
      }
    }
    if (c == '"') return string(nullptr);
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }
};

using Pairs = std::vector<std::pair<std::string, std::string_view>>;

// The top-level entries of an object text, each value as its raw text.
std::optional<Pairs> object_pairs(std::string_view text, int depth) {
  Scanner s{text};
  s.space();
  if (s.at >= text.size() || text[s.at] != '{' || depth >= kDepthLimit) return std::nullopt;
  ++s.at;
  Pairs pairs;
  s.space();
  if (s.at < text.size() && text[s.at] == '}') {
    ++s.at;
  } else {
    while (true) {
      s.space();
      std::string key;
      if (!s.string(&key)) return std::nullopt;
      s.space();
      if (s.at >= text.size() || text[s.at] != ':') return std::nullopt;
      ++s.at;
      s.space();
      auto start = s.at;
      if (!s.value(depth + 1)) return std::nullopt;
      pairs.emplace_back(std::move(key), text.substr(start, s.at - start));
      s.space();
      if (s.at >= text.size()) return std::nullopt;
      if (text[s.at] == ',') {
        ++s.at;
        continue;
      }
      if (text[s.at] != '}') return std::nullopt;
      ++s.at;
      break;
    }
  }
  s.space();
  if (s.at != text.size()) return std::nullopt;
  return pairs;
}

// Builds the value of a simdjson element as the JSON library's own reader
// would: non-negative integers unsigned (signed when `kSigned`, as a page's
// answer is built), a repeated key in its first place with the later value.
template <bool kSigned = false>
void build(simdjson::dom::element e, J& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      out = J::array();
      auto& items = out.get_ref<J::array_t&>();
      simdjson::dom::array list = e.get_array().value_unsafe();
      items.reserve(list.size());
      for (auto child : list) build<kSigned>(child, items.emplace_back());
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      out = J::object();
      auto& entries = out.get_ref<J::object_t&>();
      simdjson::dom::object fields = e.get_object().value_unsafe();
      entries.reserve(fields.size());
      for (auto field : fields) {
        build<kSigned>(field.value, entries.emplace(std::string(field.key), J()).first->second);
      }
      break;
    }
    case simdjson::dom::element_type::STRING:
      out = std::string(e.get_string().value_unsafe());
      break;
    case simdjson::dom::element_type::INT64: {
      const std::int64_t n = e.get_int64().value_unsafe();
      out = n >= 0 && !kSigned ? J(std::uint64_t(n)) : J(n);
      break;
    }
    case simdjson::dom::element_type::UINT64:
      out = e.get_uint64().value_unsafe();
      break;
    case simdjson::dom::element_type::DOUBLE:
      out = e.get_double().value_unsafe();
      break;
    case simdjson::dom::element_type::BOOL:
      out = e.get_bool().value_unsafe();
      break;
    case simdjson::dom::element_type::NULL_VALUE:
      out = nullptr;
      break;
  }
}

// Sets a null cell to a list or an object built whole as `build<true>`
// builds it: integers that fit 64 signed bits signed.
void set_whole(Cell& cell, simdjson::dom::element e, RowBatch& batch) {
  J built;
  build<true>(e, built);
  batch.set_value(cell, std::move(built));
}

// The whole text as one value within the nesting limit, white space only
// around it. simdjson reads it several times faster than the JSON library;
// what simdjson refuses (an integer past 64 bits) the library reads.
std::optional<J> parse_value(std::string_view text) {
  // simdjson checks the grammar as strictly as the scanner does (and its
  // nesting limit is set to the same depth), so the scanner's own pass over
  // the text runs only for what simdjson refuses.
  // simdjson reads past the end of its input: the text goes into a padded
  // buffer. Each thread keeps one buffer and parser for the usual small
  // records; a larger text gets its own, given back once it is read.
  constexpr std::size_t kKeptBytes = 1 << 20;
  constexpr std::size_t kFirstCapacity = 4096;
  thread_local simdjson::dom::parser kept_parser;
  thread_local simdjson::dom::document kept_document;
  thread_local std::string kept_padded;
  std::optional<simdjson::dom::parser> own_parser;
  std::optional<simdjson::dom::document> own_document;
  std::string own_padded;
  const bool small = text.size() <= kKeptBytes;
  simdjson::dom::parser& parser = small ? kept_parser : own_parser.emplace();
  simdjson::dom::document& document = small ? kept_document : own_document.emplace();
  std::string& padded = small ? kept_padded : own_padded;
  bool ready = true;
  if (parser.max_depth() != std::size_t(kDepthLimit) || parser.capacity() < text.size() ||
      document.capacity() < text.size()) {
    // The kept room at least doubles: lines that each run a little longer
    // than the last would otherwise make room anew for each, and a large
    // block costs the C allocator a sweep of its freed small blocks.
    const std::size_t room = small ? std::max({text.size(), 2 * document.capacity(), kFirstCapacity}) : text.size();
    ready = parser.allocate(room, std::size_t(kDepthLimit)) == simdjson::SUCCESS &&
            document.allocate(room) == simdjson::SUCCESS;
  }
  if (ready) {
    padded.assign(text);
    padded.resize(text.size() + simdjson::SIMDJSON_PADDING, '\0');
    simdjson::dom::element root;
    if (parser.parse_into_document(document, padded.data(), text.size(), false).get(root) == simdjson::SUCCESS) {
      J out;
      build(root, out);
      return out;
    }
  }
  Scanner s{text};
  if (!s.value(0)) return std::nullopt;
  s.space();
  if (s.at != text.size()) return std::nullopt;
  try {
    return J::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A record still in its parsed document: each read copies out only the
// value it finds, found as `value_at_path` finds it in the built record.
// Each object that paths go into by key is walked once per record: its
// entries are kept in the thread's scratch list while the record is read.
class DocumentSource final : public Source {
 public:
  using Entry = std::pair<std::string_view, simdjson::dom::element>;

  explicit DocumentSource(simdjson::dom::element record) : record_(record) {
    if (scratch_busy_) {
      entries_ = &own_;
    } else {
      scratch_busy_ = true;
      entries_ = &scratch_;
      entries_->clear();
    }
  }
  ~DocumentSource() override {
    if (entries_ == &scratch_) scratch_busy_ = false;
  }
  DocumentSource(const DocumentSource&) = delete;
  DocumentSource& operator=(const DocumentSource&) = delete;

  Held read(const Path& path, bool) override {
    auto at = find(path);
    if (!at) return std::nullopt;
    J out;
    build<true>(*at, out);
    return Held(std::move(out));
  }

  J whole() override {
    J out;
    build<true>(record_, out);
    return out;
  }

  // The element at a path, or none.
  std::optional<simdjson::dom::element> find(const Path& path) {
    simdjson::dom::element at = record_;
    // Where the current object was found: the record itself, the key it
    // stands under (keys are unique places of the document), or a list's
    // element (not kept).
    const char* place = nullptr;
    bool kept = true;
    for (const auto& segment : path) {
      if (at.type() == simdjson::dom::element_type::OBJECT) {
        const Entry* hit = nullptr;
        const Opened* o = kept ? open(at, place) : nullptr;
        if (o != nullptr) {
          // A repeated key's last entry is the one whose value a built object keeps.
          for (std::size_t k = o->first + o->count; k-- > o->first;) {
            if ((*entries_)[k].first == segment) {
              hit = &(*entries_)[k];
              break;
            }
          }
          if (hit == nullptr) return std::nullopt;
          at = hit->second;
          place = hit->first.data();
        } else {
          simdjson::dom::object fields = at.get_object().value_unsafe();
          bool found = false;
          for (auto field : fields) {
            if (field.key == segment) {
              at = field.value;
              found = true;
            }
          }
          if (!found) return std::nullopt;
        }
      } else if (at.type() == simdjson::dom::element_type::ARRAY) {
        auto index = list_index(segment);
        simdjson::dom::array items = at.get_array().value_unsafe();
        if (!index || *index >= items.size()) return std::nullopt;
        at = items.at(std::size_t(*index)).value_unsafe();
        kept = false;
      } else {
        return std::nullopt;
      }
    }
    return at;
  }

 private:
  struct Opened {
    const char* place;
    std::size_t first;
    std::size_t count;
  };

  // The object's entries, walked on its first read; none when more objects
  // than are kept were opened (the caller walks it itself).
  const Opened* open(simdjson::dom::element object, const char* place) {
    for (std::size_t i = 0; i < n_opened_; ++i) {
      if (opened_[i].place == place) return &opened_[i];
    }
    if (n_opened_ == opened_.size()) return nullptr;
    Opened& o = opened_[n_opened_++];
    o = Opened{place, entries_->size(), 0};
    simdjson::dom::object fields = object.get_object().value_unsafe();
    for (auto field : fields) entries_->emplace_back(field.key, field.value);
    o.count = entries_->size() - o.first;
    return &o;
  }

  simdjson::dom::element record_;
  std::vector<Entry>* entries_ = nullptr;
  std::vector<Entry> own_;
  // Few objects per record: most rows read the record and one or two
  // objects inside it.
  std::array<Opened, 8> opened_{};
  std::size_t n_opened_ = 0;
  static thread_local std::vector<Entry> scratch_;
  static thread_local bool scratch_busy_;
};

thread_local std::vector<DocumentSource::Entry> DocumentSource::scratch_;
thread_local bool DocumentSource::scratch_busy_ = false;

class LineSource final : public Source {
 public:
  LineSource(std::string_view line, Pairs top) : line_(line) { opened_.emplace(line.data(), std::move(top)); }
  Held read(const Path& path, bool) override {
    if (path.empty()) return Held(whole());
    auto raw = raw_at(path);
    if (!raw) return std::nullopt;
    if (raw->data() == nullptr) return Held(std::exchange(parsed_rest_, J()));
    auto parsed = parse_value(*raw);
    if (!parsed) return std::nullopt;
    return Held(std::move(*parsed));
  }

  J whole() override {
    if (!whole_) whole_ = parse_value(line_).value_or(J());
    return *whole_;
  }
  const Pairs* unparsed(const Path& path) override {
    auto raw = raw_at(path);
    return raw ? open(*raw, int(path.size())) : nullptr;
  }

 private:
  // The raw text at a path while the path stays inside objects; past them,
  // the value is parsed and the rest of the path followed in it (held in
  // parsed_rest_, signalled by an empty view without data).
  std::optional<std::string_view> raw_at(const Path& path) {
    std::string_view raw = line_;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const Pairs* pairs = open(raw, int(i));
      if (pairs == nullptr) {
        // Past the objects: the rest of the path goes through the parsed value.
        auto parsed = parse_value(raw);
        if (!parsed) return std::nullopt;
        const J* at = value_at_path(*parsed, std::span(path).subspan(i));
        if (at == nullptr) return std::nullopt;
        parsed_rest_ = *at;
        return std::string_view();
      }
      auto hit = std::find_if(pairs->rbegin(), pairs->rend(), [&](const auto& p) { return p.first == path[i]; });
      if (hit == pairs->rend()) return std::nullopt;
      raw = hit->second;
    }
    return raw;
  }
  // The entries of an object's raw text, opened once per object.
  const Pairs* open(std::string_view raw, int depth) {
    if (raw.empty() || raw.front() != '{') return nullptr;
    auto it = opened_.find(raw.data());
    if (it != opened_.end()) return &it->second;
    auto pairs = object_pairs(raw, depth);
    if (!pairs) return nullptr;
    return &opened_.emplace(raw.data(), std::move(*pairs)).first->second;
  }

  std::string_view line_;
  std::unordered_map<const char*, Pairs> opened_;
  std::optional<J> whole_;
  J parsed_rest_;
};

}  // namespace

// ---- evaluating ----

// One result slot and one busy flag per column. A row of up to 24 columns
// keeps them in the evaluation itself, so making it allocates nothing for
// them.
class Slots {
 public:
  explicit Slots(std::size_t n) : n_(n) {
    if (n > kInline) {
      heap_values_.resize(n);
      heap_busy_.resize(n, false);
    }
  }
  std::size_t size() const { return n_; }
  std::optional<J>& operator[](std::size_t i) { return n_ > kInline ? heap_values_[i] : values_[i]; }
  bool busy(std::size_t i) const { return n_ > kInline ? bool(heap_busy_[i]) : busy_[i]; }
  void set_busy(std::size_t i, bool b) {
    if (n_ > kInline) {
      heap_busy_[i] = b;
    } else {
      busy_[i] = b;
    }
  }

 private:
  static constexpr std::size_t kInline = 24;
  std::size_t n_;
  std::array<std::optional<J>, kInline> values_{};
  std::array<bool, kInline> busy_{};
  std::vector<std::optional<J>> heap_values_;
  std::vector<bool> heap_busy_;
};

struct Evaluation {
  const Program& program;
  Source& source;
  const RowContext& context;
  Slots slots;
  bool moving;  // whether columns may take values out of the record
  // With a kept record: the columns that may still take their value out of
  // it (no entry of the row shows the place they empty).
  const std::vector<bool>* kept = nullptr;

  // Borrowed from the slots, which never move: a column is copied only by
  // the md5 that reads it, never to fill the row.
  const J& column_at(std::size_t index) {
    static const J kNull;
    // Columns hashing each other in a cycle never pass the manifest check;
    // should such a set be compiled anyway, the repeat reads as null.
    if (slots.busy(index)) return kNull;
    if (!slots[index]) {
      slots.set_busy(index, true);
      bool take = moving && program.moves_[index] && (kept == nullptr || (*kept)[index]);
      slots[index] = value((*program.columns_)[index], take);
      slots.set_busy(index, false);
    }
    return *slots[index];
  }

  std::string now_text(TimeFormat format) {
    auto& cache = *program.now_cache_;
    std::lock_guard guard(cache.lock);
    for (const auto& [at, f, text] : cache.entries) {
      if (at == context.now && f == format) return text;
    }
    if (!cache.entries.empty() && std::get<0>(cache.entries.front()) != context.now) cache.entries.clear();
    auto seconds = std::chrono::floor<std::chrono::seconds>(context.now);
    auto instant = times::Instant{seconds, std::uint32_t((context.now - seconds).count())};
    auto text = times::write(instant, nullptr, format);
    cache.entries.emplace_back(context.now, format, text);
    return text;
  }

  Held from_source(const CompiledColumn& c, bool take) {
    switch (c.kind) {
      case SourceKind::One:
        return source.read(c.path, take);
      case SourceKind::Many:
        for (const auto& path : c.paths) {
          auto v = source.read(path, false);
          if (v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty())) return v;
        }
        return std::nullopt;
      case SourceKind::Constant:
        return Held(&c.constant);
      case SourceKind::Setting: {
        if (context.config == nullptr || !context.config->is_object()) return std::nullopt;
        const J* v = entry(*context.config, c.setting);
        if (v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()))
          return std::nullopt;
        return Held(v);
      }
      case SourceKind::Run:
        switch (c.run) {
          case RunValue::SourceId:
            return Held(J(std::string(context.source_id)));
          case RunValue::JobId:
            return Held(J(std::string(context.job_id)));
          case RunValue::Partition:
            return context.partition ? Held(context.partition) : Held();
          case RunValue::WindowFirst:
            return Held(context.window_first ? J(std::string(*context.window_first)) : J());
        }
        return std::nullopt;
      case SourceKind::Now:
        return Held(J(now_text(c.now)));
      case SourceKind::Md5:
        return Held(J(md5(c)));
      case SourceKind::Parent:
        if (context.parent == nullptr) return std::nullopt;
        return Held(value_at_path(*context.parent, c.path));
      case SourceKind::Record:
        return Held(source.whole());
      case SourceKind::Pick:
        return Held(pick(c));
    }
    return std::nullopt;
  }

  std::string md5(const CompiledColumn& c) {
    std::vector<std::string> parts;
    if (c.md5_text.prefix) parts.push_back(*c.md5_text.prefix);
    for (auto index : c.md5) {
      const J& v = column_at(index);
      parts.push_back(v.is_null() ? std::string() : text_of(v));
    }
    if (c.md5_text.skip_empty) std::erase_if(parts, [](const std::string& p) { return p.empty(); });
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += c.md5_text.separator;
      joined += parts[i];
    }
    return md5_hex(joined);
  }

  J pick(const CompiledColumn& c) {
    auto list = source.read(c.path, false);
    if (!list || !list->is_array()) return J();
    std::vector<std::pair<std::string, J>> candidates;
    for (const auto& element : *list) {
      if (!element.is_object()) continue;
      const J* key = entry(element, c.pick_where);
      if (key == nullptr || !key->is_string() || key->get_ref<const std::string&>() != c.pick_is) continue;
      const J* v = value_at_path(element, c.pick_value);
      if (v == nullptr) continue;
      if (v->is_number()) {
        candidates.emplace_back(v->dump(), *v);
      } else if (v->is_string()) {
        auto t = trim_text(v->get_ref<const std::string&>());
        if (!t.empty()) candidates.emplace_back(J(std::string(t)).dump(), J(std::string(t)));
      }
    }
    if (candidates.empty()) return J();
    // Two candidates are one value when they have the same kind and content:
    // 1 and 1.0 differ, and so do 5 and "5".
    auto same = [](const auto& a, const auto& b) {
      return a.first == b.first && a.second.is_number_float() == b.second.is_number_float();
    };
    for (const auto& other : candidates) {
      if (!same(other, candidates.front())) return J();
    }
    return candidates.front().second;
  }

  bool passes_null_test(const CompiledColumn& c) {
    auto v = source.read(*c.null_unless, false);
    if (c.accepted.empty()) return v && !falsy(*v);
    if (!v || v->is_null()) return false;
    auto text = text_of(*v);
    return std::find(c.accepted.begin(), c.accepted.end(), text) != c.accepted.end();
  }

  J otherwise_or_null(const CompiledColumn& c) { return c.otherwise ? value(*c.otherwise, false) : J(); }

  J value(const CompiledColumn& c, bool take) {
    if (c.null_unless && !passes_null_test(c)) return otherwise_or_null(c);
    auto read = from_source(c, take);
    J v;
    if (c.as) {
      v = read ? read_time(c, *read) : J();
    } else if (const Pairs* pairs = c.keys ? unparsed_source(c) : nullptr) {
      v = keys_text(*c.keys, *pairs);
    } else if (c.keys) {
      v = keys(*c.keys, read);
    } else if (read) {
      v = std::move(read).take();
    }
    if (c.trim && v.is_string()) v = std::string(trim_text(v.get_ref<const std::string&>()));
    if (c.falsy_as_null && falsy(v)) v = J();
    if (c.nested && !(v.is_null() && c.falsy_as_null)) v = nested(*c.nested, c.nested_items, std::move(v));
    if (c.empty_as_null && v.is_object() && v.empty()) v = J();
    if (c.after_last && v.is_string()) v = after_last(*c.after_last, v.get_ref<const std::string&>());
    if (c.map && !v.is_null()) {
      const J* hit = entry(*c.map, text_of(v));
      if (hit == nullptr) hit = entry(*c.map, "*");
      v = hit == nullptr ? J() : *hit;
    }
    if (c.divide) v = scaled(v, [&](double d) { return d / *c.divide; });
    if (c.multiply) v = scaled(v, [&](double d) { return d * *c.multiply; });
    if (c.to) {
      v = convert(*c.to, v);
    } else if (c.lower && v.is_string()) {
      v = lower_text(v.get_ref<const std::string&>());
    }
    if (!c.pluck.empty() && !v.is_null()) v = pluck(c.pluck, v);
    if (c.join && !v.is_null()) v = join(*c.join, v);
    if (v.is_null() && c.otherwise) return value(*c.otherwise, false);
    return v;
  }

  J read_time(const CompiledColumn& c, const J& v) {
    std::optional<times::Instant> at;
    switch (*c.as) {
      case ReadAs::DateText: {
        if (!v.is_string()) return J();
        auto day = times::date_text(v.get_ref<const std::string&>());
        return day ? J(*day) : J();
      }
      case ReadAs::UnixTime:
      case ReadAs::UnixMs: {
        std::optional<double> seconds;
        if (v.is_number()) seconds = v.get<double>();
        if (v.is_string()) seconds = parse_float(v.get_ref<const std::string&>());
        if (!seconds && *c.as == ReadAs::UnixMs && v.is_string())
          seconds = json_date_ms(v.get_ref<const std::string&>());
        if (!seconds) return J();
        if (*c.as == ReadAs::UnixMs) *seconds /= 1000.0;
        at = times::from_unix(*seconds, c.wall_zone);
        break;
      }
      case ReadAs::WallClock:
        if (!v.is_string()) return J();
        at = times::from_wall_clock(trim_text(v.get_ref<const std::string&>()), c.wall_zone);
        break;
    }
    if (!at) return J();
    return J(times::write(*at, c.date_zone, c.format));
  }

  // Compared character by character, so that a separator of several bytes
  // never matches part of another character.
  static J after_last(std::string_view separators, const std::string& text) {
    std::vector<char32_t> set;
    for (std::size_t i = 0; i < separators.size();) set.push_back(decode_at(separators, i));
    std::optional<std::size_t> cut;
    for (std::size_t i = 0; i < text.size();) {
      char32_t cp = decode_at(text, i);
      if (std::find(set.begin(), set.end(), cp) != set.end()) cut = i;
    }
    return cut ? J(text.substr(*cut)) : J(text);
  }

  // The object a path source reads, when a line left it unparsed.
  const Pairs* unparsed_source(const CompiledColumn& c) {
    if (c.kind == SourceKind::One) return source.unparsed(c.path);
    if (c.kind != SourceKind::Many) return nullptr;
    for (const auto& path : c.paths) {
      if (const Pairs* pairs = source.unparsed(path)) return pairs;
      auto v = source.read(path, false);
      if (v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty())) return nullptr;
    }
    return nullptr;
  }

  static std::string_view stripped(const KeysSpec& spec, std::string_view k) {
    if (spec.strip_prefix && !spec.strip_prefix->empty()) {
      while (k.starts_with(*spec.strip_prefix)) k.remove_prefix(spec.strip_prefix->size());
    }
    return k;
  }

  // The kept entries of an unparsed object as one JSON text, built from the
  // line's own value texts without parsing them.
  static J keys_text(const KeysSpec& spec, const Pairs& pairs) {
    std::vector<std::pair<std::string_view, std::string_view>> kept;
    for (const auto& [key, raw] : pairs) {
      auto k = stripped(spec, key);
      if (std::find(spec.drop.begin(), spec.drop.end(), k) != spec.drop.end()) continue;
      auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e.first == k; });
      if (same != kept.end()) {
        same->second = raw;
      } else {
        kept.emplace_back(k, raw);
      }
    }
    if (kept.empty()) return J::object();
    std::string out = "{";
    for (const auto& [k, raw] : kept) {
      if (out.size() > 1) out += ',';
      out += J(std::string(k)).dump();
      out += ':';
      out += raw;
    }
    out += '}';
    return J(out);
  }

  static J keys(const KeysSpec& spec, const Held& read) {
    J out = J::object();
    if (!read || !read->is_object()) return out;
    for (const auto& [key, value] : read->items()) {
      auto k = stripped(spec, key);
      if (std::find(spec.drop.begin(), spec.drop.end(), k) != spec.drop.end()) continue;
      out[std::string(k)] = value;
    }
    return out;
  }

  J nested(const Program& inner, bool items, J v) {
    if (!items) return inner.row(v.is_object() ? std::move(v) : J::object(), context);
    J out = J::array();
    if (v.is_array()) {
      for (auto& element : v) out.push_back(inner.row(std::move(element), context));
    }
    return out;
  }

  template <class F>
  static J scaled(const J& v, F f) {
    auto d = as_number(v);
    if (!d) return J();
    double r = f(*d);
    return std::isfinite(r) ? J(r) : J();
  }

  static J convert(Convert to, const J& v) {
    switch (to) {
      case Convert::Integer:
        return to_integer(v, false).value_or(J());
      case Convert::Truncate:
        return to_integer(v, true).value_or(J());
      case Convert::Float: {
        auto d = as_number(v);
        return d && std::isfinite(*d) ? J(*d) : J();
      }
    }
    return J();
  }

  static void collect(const J& at, std::span<const std::string> path, std::vector<const J*>& out) {
    if (path.empty()) {
      out.push_back(&at);
      return;
    }
    if (path.front() == "*") {
      if (at.is_array()) {
        for (const auto& element : at) collect(element, path.subspan(1), out);
      }
      return;
    }
    const J* next = value_at_path(at, path.first(1));
    if (next != nullptr) collect(*next, path.subspan(1), out);
  }

  static J pluck(const std::vector<std::vector<Path>>& entries, const J& v) {
    std::vector<std::string> texts;
    auto add = [&](const J& element) {
      for (const auto& alternatives : entries) {
        for (const auto& path : alternatives) {
          std::vector<const J*> found;
          collect(element, path, found);
          std::vector<std::string> kept;
          for (const J* f : found) {
            if (f->is_string() && !f->get_ref<const std::string&>().empty()) kept.push_back(f->get<std::string>());
            if (f->is_number()) kept.push_back(f->dump());
          }
          if (kept.empty()) continue;
          for (auto& t : kept) {
            if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(std::move(t));
          }
          break;
        }
      }
    };
    if (v.is_array()) {
      for (const auto& element : v) add(element);
    } else {
      add(v);
    }
    return J(texts);
  }

  static J join(const std::string& separator, const J& v) {
    if (v.is_string()) return v;
    if (!v.is_array()) return J(v.dump());
    std::string out;
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += separator;
      first = false;
      out += text_of(element);
    }
    return J(out);
  }

  void evaluate() {
    for (std::size_t i = 0; i < slots.size(); ++i) column_at(i);
  }

  // Puts the evaluated columns into the row: a column whose name is a key of
  // the row replaces its value where it stands, the others are added at the
  // end.
  Row columns_into(Row row) {
    auto& entries = row.get_ref<J::object_t&>();
    const std::size_t n = slots.size();
    if (!program.distinct_names_) {
      // A repeated name replaces what its first column added, so each column
      // looks the row up as it stands.
      entries.reserve(entries.size() + n);
      for (std::size_t i = 0; i < n; ++i) row[program.names_[i]] = std::move(*slots[i]);
      return row;
    }
    if (entries.empty()) {
      entries.reserve(n);
      for (std::size_t i = 0; i < n; ++i) entries.emplace_back(program.names_[i], std::move(*slots[i]));
      return row;
    }
    // The places are found before the row grows, so that it grows once and
    // only by the columns it lacks: a larger block than the row needs costs
    // the C allocator a sweep of its freed small blocks. A record usually
    // comes in column order, so the entry after the last place is tried
    // first; the row's keys are distinct, so the first match is the only one.
    constexpr std::size_t kAdded = std::numeric_limits<std::size_t>::max();
    std::array<std::size_t, 24> inline_places;
    std::vector<std::size_t> heap_places;
    std::size_t* places = inline_places.data();
    if (n > inline_places.size()) {
      heap_places.resize(n);
      places = heap_places.data();
    }
    std::size_t added = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& name = program.names_[i];
      std::size_t at = kAdded;
      if (next < entries.size() && (entries.begin() + next)->first == name) {
        at = next;
      } else {
        for (std::size_t k = 0; k < entries.size(); ++k) {
          if ((entries.begin() + k)->first == name) {
            at = k;
            break;
          }
        }
      }
      if (at == kAdded) {
        ++added;
      } else {
        next = at + 1;
      }
      places[i] = at;
    }
    entries.reserve(entries.size() + added);
    for (std::size_t i = 0; i < n; ++i) {
      if (places[i] == kAdded) {
        entries.emplace_back(program.names_[i], std::move(*slots[i]));
      } else {
        (entries.begin() + places[i])->second = std::move(*slots[i]);
      }
    }
    return row;
  }
};

// ---- compiling ----

namespace {

std::expected<const date::time_zone*, error::IngestError> zone(const std::string& text, const Render& render) {
  auto rendered = render(text);
  if (!rendered) return std::unexpected(rendered.error());
  const auto* z = times::find_zone(*rendered);
  if (z == nullptr) return std::unexpected(config_error(fmt::format("\"{}\" is not a time zone name.", *rendered)));
  return z;
}

using Names = std::map<std::string, std::size_t, std::less<>>;

std::expected<CompiledColumn, error::IngestError> compile_spec(const ColumnSpec& spec, const Names& names,
                                                               const Render& render) {
  CompiledColumn c;
  if (spec.from) {
    if (const auto* one = std::get_if<std::string>(&spec.from->value)) {
      c.kind = SourceKind::One;
      c.path = split_path(*one);
    } else {
      c.kind = SourceKind::Many;
      for (const auto& p : spec.from->list()) c.paths.push_back(split_path(p));
    }
  } else if (spec.value) {
    c.kind = SourceKind::Constant;
    c.constant = *spec.value;
  } else if (spec.config) {
    c.kind = SourceKind::Setting;
    c.setting = *spec.config;
  } else if (spec.run) {
    c.kind = SourceKind::Run;
    c.run = *spec.run;
  } else if (spec.now) {
    c.kind = SourceKind::Now;
    c.now = *spec.now;
  } else if (spec.parent) {
    c.kind = SourceKind::Parent;
    c.path = split_path(*spec.parent);
  } else if (spec.record) {
    c.kind = SourceKind::Record;
  } else if (spec.pick) {
    c.kind = SourceKind::Pick;
    c.path = split_path(spec.pick->from);
    c.pick_where = spec.pick->where;
    c.pick_is = spec.pick->is;
    c.pick_value = split_path(spec.pick->value);
  } else if (spec.md5) {
    c.kind = SourceKind::Md5;
    for (const auto& name : *spec.md5) {
      auto it = names.find(name);
      if (it == names.end()) return std::unexpected(config_error(fmt::format("no column named {}", name)));
      c.md5.push_back(it->second);
    }
  } else {
    return std::unexpected(config_error("a column has no source"));
  }
  if (spec.wall_clock_zone) {
    auto z = zone(*spec.wall_clock_zone, render);
    if (!z) return std::unexpected(z.error());
    c.wall_zone = *z;
  }
  if (spec.date_in_zone) {
    auto z = zone(*spec.date_in_zone, render);
    if (!z) return std::unexpected(z.error());
    c.date_zone = *z;
  }
  c.keys = spec.keys;
  if (spec.map) c.map = *spec.map;
  c.after_last = spec.after_last;
  if (spec.md5_text) c.md5_text = *spec.md5_text;
  for (const auto& entry : spec.pluck) {
    std::vector<Path> alternatives;
    std::string_view rest = entry;
    while (true) {
      auto cut = rest.find(" or ");
      auto alternative = trim_text(rest.substr(0, cut));
      alternatives.push_back(alternative == "." ? Path{} : split_path(alternative));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 4);
    }
    c.pluck.push_back(std::move(alternatives));
  }
  c.join = spec.join;
  if (spec.null_unless) {
    c.null_unless = split_path(*spec.null_unless);
    if (spec.null_unless_is) {
      for (const auto& accepted : *spec.null_unless_is) c.accepted.push_back(text_of(accepted));
    }
  }
  c.divide = spec.divide;
  c.multiply = spec.multiply;
  c.as = spec.as;
  c.format = spec.format;
  c.to = spec.to;
  c.empty_as_null = spec.empty_as_null;
  c.falsy_as_null = spec.falsy_as_null;
  c.lower = spec.lower;
  c.trim = spec.trim;
  if (spec.columns || spec.items) {
    auto inner = Program::compile(spec.columns ? *spec.columns : *spec.items, render);
    if (!inner) return std::unexpected(inner.error());
    c.nested = std::make_shared<const Program>(std::move(*inner));
    c.nested_items = !spec.columns;
  }
  if (spec.otherwise) {
    auto other = compile_spec(*spec.otherwise, names, render);
    if (!other) return std::unexpected(other.error());
    c.otherwise = std::make_shared<const CompiledColumn>(std::move(*other));
  }
  return c;
}

// A column that reads one path and has no step: its value is what it reads.
bool plain(const CompiledColumn& c) {
  return c.kind == SourceKind::One && !c.null_unless && !c.as && !c.keys && !c.trim && !c.falsy_as_null && !c.nested &&
         !c.empty_as_null && !c.after_last && !c.map && !c.divide && !c.multiply && !c.to && !c.lower &&
         c.pluck.empty() && !c.join && !c.otherwise;
}

bool reads_record(const CompiledColumn& c) {
  for (const auto* at = &c; at != nullptr; at = at->otherwise.get()) {
    if (at->kind == SourceKind::Record) return true;
  }
  return false;
}

// The record paths a column and its otherwise chain read.
void paths_read(const CompiledColumn& c, std::vector<const Path*>& out) {
  for (const auto* at = &c; at != nullptr; at = at->otherwise.get()) {
    if (at->kind == SourceKind::One || at->kind == SourceKind::Pick) out.push_back(&at->path);
    for (const auto& p : at->paths) out.push_back(&p);
    if (at->null_unless) out.push_back(&*at->null_unless);
  }
}

void order_of(const std::vector<CompiledColumn>& columns, std::size_t index, std::vector<bool>& seen,
              std::vector<std::size_t>& order) {
  if (seen[index]) return;
  seen[index] = true;
  for (auto hashed : columns[index].md5) order_of(columns, hashed, seen, order);
  order.push_back(index);
}

// Whether a column runs the columns it hashes on some records only: an md5
// column behind a null test that may fail, or an otherwise chain that hashes.
// The columns then read the record in an order that differs between records.
bool hashes_on_condition(const CompiledColumn& c) {
  if (!c.md5.empty() && c.null_unless) return true;
  for (const auto* at = c.otherwise.get(); at != nullptr; at = at->otherwise.get()) {
    if (!at->md5.empty()) return true;
  }
  return false;
}

std::vector<bool> move_flags(const std::vector<CompiledColumn>& columns) {
  std::vector<bool> flags(columns.size(), false);
  if (std::any_of(columns.begin(), columns.end(), reads_record)) return flags;
  std::vector<bool> seen(columns.size(), false);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < columns.size(); ++i) order_of(columns, i, seen, order);
  // Without one order for every record, any other column may read after this
  // one.
  const bool fixed_order = std::none_of(columns.begin(), columns.end(), hashes_on_condition);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto& c = columns[order[k]];
    if (c.kind != SourceKind::One) continue;
    std::vector<const Path*> later;
    if (c.otherwise) paths_read(*c.otherwise, later);
    for (auto j = fixed_order ? k + 1 : 0; j < order.size(); ++j) {
      if (j != k) paths_read(columns[order[j]], later);
    }
    flags[order[k]] = std::none_of(later.begin(), later.end(), [&](const Path* p) { return overlaps(*p, c.path); });
  }
  return flags;
}

// With the record kept, a column may still take its value out of the record
// when it reads one top-level key that the row never shows as it was: a key
// that a column's value replaces, or one left out of the row.
std::vector<bool> kept_moves(const std::vector<CompiledColumn>& columns, const std::vector<std::string>& names,
                             const std::vector<std::string>& excluded) {
  std::vector<bool> out(columns.size(), false);
  auto hidden = [&](const std::string& key) {
    return std::find(names.begin(), names.end(), key) != names.end() ||
           std::find(excluded.begin(), excluded.end(), key) != excluded.end();
  };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    out[i] = c.kind == SourceKind::One && c.path.size() == 1 && hidden(c.path.front());
  }
  return out;
}

}  // namespace

std::expected<Program, error::IngestError> Program::compile(const ColumnSet& set, const Render& render) {
  Names names;
  for (std::size_t i = 0; i < set.size(); ++i) names.emplace(set[i].first, i);
  auto columns = std::make_shared<std::vector<CompiledColumn>>();
  Program program;
  for (const auto& [name, spec] : set) {
    auto c = compile_spec(spec, names, render);
    if (!c) return std::unexpected(c.error());
    columns->push_back(std::move(*c));
    program.names_.push_back(name);
  }
  program.moves_ = move_flags(*columns);
  program.distinct_names_ = names.size() == set.size();
  program.plain_ = program.distinct_names_ && std::all_of(columns->begin(), columns->end(), plain);
  if (program.plain_) {
    std::vector<Path> paths;
    paths.reserve(columns->size());
    for (const auto& c : *columns) paths.push_back(c.path);
    program.places_ = Places::plan(paths);
  }
  program.kept_moves_ = kept_moves(*columns, program.names_, program.excluded_);
  program.columns_ = std::move(columns);
  program.now_cache_ = std::make_shared<NowCache>();
  return program;
}

Program Program::with_fields(Program program, FieldsSpec fields) {
  program.fields_ = std::make_shared<const FieldsSpec>(std::move(fields));
  return program;
}

Program Program::excluding(Program program, std::vector<std::string> names) {
  program.excluded_ = std::move(names);
  program.kept_moves_ = kept_moves(*program.columns_, program.names_, program.excluded_);
  return program;
}

Program Program::keeping_record(bool keep) const {
  Program out = *this;
  out.keep_record_ = keep;
  return out;
}

Row Program::row(J record, const RowContext& context) const {
  if (fields_) apply_fields(*fields_, record);
  const bool keep = keep_record_ && record.is_object();
  ValueSource source(record);
  Evaluation e{*this, source, context, Slots(names_.size()), true, keep ? &kept_moves_ : nullptr};
  // The columns read the record before its entries move into the row.
  e.evaluate();
  if (keep) {
    // The record becomes the row: its entries stay where they are, in the
    // block the reading made for them.
    Row start = std::move(record);
    for (const auto& name : excluded_) start.erase(name);
    return e.columns_into(std::move(start));
  }
  Row start = J::object();
  Row row = e.columns_into(std::move(start));
  discard(record);
  return row;
}

Row Program::row_from(simdjson::dom::element record, const RowContext& context) const {
  if (fields_ || keep_record_) {
    // The record itself is changed or kept: it is built whole.
    J built;
    build<true>(record, built);
    return row(std::move(built), context);
  }
  if (plain_) {
    FoundPlaces placed(names_.size());
    places_->find(record, placed);
    Row out = J::object();
    auto& entries = out.get_ref<J::object_t&>();
    entries.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      J& value = entries.emplace_back(names_[i], J()).second;
      if (const auto& at = placed[i]) build<true>(*at, value);
    }
    return out;
  }
  DocumentSource source(record);
  Evaluation e{*this, source, context, Slots(names_.size()), false};
  e.evaluate();
  return e.columns_into(J::object());
}

void Program::append_row(simdjson::dom::element record, const RowContext& context, RowBatch& batch) const {
  if (plain_) {
    FoundPlaces found(names_.size());
    places_->find(record, found);
    found.put_cells(batch.add_row(names_), batch, &set_whole);
    return;
  }
  batch.start_row(names_);
  {
    DocumentSource source(record);
    Evaluation e{*this, source, context, Slots(names_.size()), false};
    e.evaluate();
    for (std::size_t i = 0; i < names_.size(); ++i) batch.put(std::move(*e.slots[i]));
  }
  batch.end_row();
}

std::optional<Row> Program::row_text(std::string_view line, const RowContext& context) const {
  if (!fields_ && !keep_record_ && line.starts_with('{')) {
    if (auto pairs = object_pairs(line, 0)) {
      LineSource source(line, std::move(*pairs));
      Evaluation e{*this, source, context, Slots(names_.size()), false};
      e.evaluate();
      return e.columns_into(J::object());
    }
  }
  auto parsed = parse_value(line);
  if (!parsed) return std::nullopt;
  return row(std::move(*parsed), context);
}

}  // namespace tarvo_ingest::columns
