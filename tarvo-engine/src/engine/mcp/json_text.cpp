#include "engine/mcp/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::mcp {

namespace {

using Json = nlohmann::ordered_json;

// The length of the UTF-8 sequence at p, or 0 when none starts there.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  return text::utf8_sequence_length(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
}

// How many bytes from `p` on a JSON string holds as they are and are ASCII,
// the run most text is made of.
std::size_t plain_ascii_run(const unsigned char* p, const unsigned char* end) {
  return decode::json_plain_run(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
}

void skip_blanks(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
}

// After an element or a member: the container closes here (its closing
// character passed), goes on (the comma and the blanks after it passed), or
// the text is not JSON.
enum class Next { Closed, More, Bad };
Next after_item(const char*& p, const char* end, char close) {
  skip_blanks(p, end);
  if (p == end) return Next::Bad;
  if (*p == close) {
    ++p;
    return Next::Closed;
  }
  if (*p != ',') return Next::Bad;
  ++p;
  skip_blanks(p, end);
  return Next::More;
}

// A reader of the JSON most cells hold. It gives up (false) on anything it
// does not read exactly as the library does: \u escapes, a byte order mark,
// numbers out of range, deep nesting and any text that is not JSON, all of
// which the library then reads itself. Given no value to fill, it only
// checks, by the very same rules, and builds nothing.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json* out) {
    blanks();
    if (!value(out, 0)) return false;
    blanks();
    return p_ == end_;
  }

  // The members of the object the text is, each key with its value's text.
  bool members(std::vector<JsonMember>& out) {
    blanks();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      blanks();
      return p_ == end_;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      JsonMember member;
      if (!string(&member.key)) return false;
      blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      blanks();
      const char* at = p_;
      if (!value(nullptr, 1)) return false;
      member.value = std::string_view(at, static_cast<std::size_t>(p_ - at));
      out.push_back(std::move(member));
      const Next next = after_item(p_, end_, '}');
      if (next == Next::Bad) return false;
      if (next == Next::Closed) {
        blanks();
        return p_ == end_;
      }
    }
  }

  // One element of an array whose opening bracket is behind: its text, or
  // nothing at the closing bracket (which `done` then tells) or a fault.
  std::optional<std::string_view> element(bool& done, bool& first, int depth) {
    blanks();
    if (p_ == end_) return std::nullopt;
    if (*p_ == ']') {
      ++p_;
      done = true;
      return std::nullopt;
    }
    if (!first) {
      if (*p_ != ',') return std::nullopt;
      ++p_;
      blanks();
    }
    first = false;
    const char* at = p_;
    if (checked_) {
      skip_checked();
    } else if (!value(nullptr, depth)) {
      return std::nullopt;
    }
    return std::string_view(at, static_cast<std::size_t>(p_ - at));
  }

  // Text that this reader is known to read: values are passed over by their
  // brackets and quotes alone.
  void trust() { checked_ = true; }

  bool open_array() {
    blanks();
    if (p_ == end_ || *p_ != '[') return false;
    ++p_;
    return true;
  }

  bool quoted(std::string* out) { return p_ < end_ && *p_ == '"' && string(out) && p_ == end_; }

  // The steps of a cursor over one document (PlainJsonCursor).
  char peek() {
    blanks();
    return p_ < end_ ? *p_ : '\0';
  }
  bool open(char bracket) {
    if (peek() != bracket) return false;
    ++p_;
    ++depth_;
    first_ = true;
    return depth_ <= kDepth;
  }
  // Before the next member or element: false at the closing bracket (`done`
  // set) or a fault.
  bool more(char closing, bool& done) {
    blanks();
    if (p_ == end_) return false;
    if (*p_ == closing) {
      ++p_;
      --depth_;
      done = true;
      first_ = false;
      return false;
    }
    if (!first_) {
      if (*p_ != ',') return false;
      ++p_;
      blanks();
    }
    first_ = false;
    return true;
  }
  bool key(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    out.clear();
    if (!string(&out)) return false;
    blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    blanks();
    return true;
  }
  // A value whole, built into `out` or only checked, with its text.
  bool take(Json* out, std::string_view& text) {
    blanks();
    const char* at = p_;
    if (!value(out, depth_)) return false;
    text = std::string_view(at, static_cast<std::size_t>(p_ - at));
    // After a value inside a container, a separator comes next.
    first_ = false;
    return true;
  }
  bool finished() {
    blanks();
    return p_ == end_ && depth_ == 0;
  }

 private:
  static constexpr int kDepth = 64;

  // Past a string of checked text: to the first quote after an even
  // number of backslashes.
  void skip_string() {
    const char* q = p_ + 1;
    for (;;) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end_ - q)));
      if (q == nullptr) {
        p_ = end_;
        return;
      }
      const char* b = q;
      while (b > p_ + 1 && b[-1] == '\\') --b;
      if (((q - b) & 1) == 0) {
        p_ = q + 1;
        return;
      }
      ++q;
    }
  }

  void skip_checked() {
    if (p_ == end_) return;
    if (*p_ == '"') return skip_string();
    if (*p_ != '{' && *p_ != '[') {
      while (p_ < end_ && *p_ != ',' && *p_ != ']' && *p_ != '}' && *p_ != ' ' && *p_ != '\t' && *p_ != '\n' &&
             *p_ != '\r') {
        ++p_;
      }
      return;
    }
    int open = 0;
    while (p_ < end_) {
      char c = *p_;
      if (c == '"') {
        skip_string();
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') {
        ++open;
      } else if ((c == '}' || c == ']') && --open == 0) {
        return;
      }
    }
  }

  void blanks() { skip_blanks(p_, end_); }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value(Json* out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        if (!out) return string(nullptr);
        std::string s;
        if (!string(&s)) return false;
        *out = std::move(s);
        return true;
      }
      case 't':
        if (out) *out = true;
        return literal("true");
      case 'f':
        if (out) *out = false;
        return literal("false");
      case 'n':
        if (out) *out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Json* out, int depth) {
    if (depth > kDepth) return false;
    ++p_;
    Json::object_t* fields = nullptr;
    if (out) {
      *out = Json::object();
      fields = &out->get_ref<Json::object_t&>();
    }
    blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      key.clear();
      if (!string(fields ? &key : nullptr)) return false;
      blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      blanks();
      if (fields) {
        // A repeated key keeps its first place and takes the later value, as
        // the library's reader has it.
        auto placed = fields->emplace(std::move(key), Json());
        if (!value(&placed.first->second, depth)) return false;
      } else if (!value(nullptr, depth)) {
        return false;
      }
      const Next next = after_item(p_, end_, '}');
      if (next == Next::Bad) return false;
      if (next == Next::Closed) {
        return true;
      }
    }
  }

  bool array(Json* out, int depth) {
    if (depth > kDepth) return false;
    ++p_;
    Json::array_t* elements = nullptr;
    if (out) {
      *out = Json::array();
      elements = &out->get_ref<Json::array_t&>();
    }
    blanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Json* element = nullptr;
      if (elements) element = &elements->emplace_back();
      if (!value(element, depth)) return false;
      const Next next = after_item(p_, end_, ']');
      if (next == Next::Bad) return false;
      if (next == Next::Closed) {
        return true;
      }
    }
  }

  bool string(std::string* out) {
    ++p_;  // the opening quote
    const char* run = p_;
    while (p_ < end_) {
      // The run of printable ASCII, which is most text, a byte at a look.
      p_ += plain_ascii_run(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (p_ == end_) break;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n =
            sequence_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (out) out->append(run, p_);
      if (end_ - p_ < 2) return false;
      char escaped = 0;
      switch (p_[1]) {
        case '"':
          escaped = '"';
          break;
        case '\\':
          escaped = '\\';
          break;
        case '/':
          escaped = '/';
          break;
        case 'b':
          escaped = '\b';
          break;
        case 'f':
          escaped = '\f';
          break;
        case 'n':
          escaped = '\n';
          break;
        case 'r':
          escaped = '\r';
          break;
        case 't':
          escaped = '\t';
          break;
        default:
          return false;  // \u, with its surrogate rules, and anything invalid
      }
      if (out) *out += escaped;
      p_ += 2;
      run = p_;
    }
    return false;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Json* out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      fraction = true;
    }
    if (fraction) {
      double d = 0;
      auto [end, ec] = std::from_chars(start, p_, d);
      if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
      if (out) *out = d;
      return true;
    }
    if (negative) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(start, p_, n);
      if (ec != std::errc() || end != p_) return false;
      if (out) *out = n;
      return true;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(start, p_, n);
    if (ec != std::errc() || end != p_) return false;
    if (out) *out = n;
    return true;
  }

  const char* p_;
  const char* end_;
  bool checked_ = false;
  int depth_ = 0;
  bool first_ = true;
};

// The writer of a JSON text's value straight from the text, as append
// writes what the plain reader reads of it, without building the value. It
// gives up (false) wherever the plain reader would, and on an object that
// repeats a key (whose reading keeps the first place and the last value).
class Reindenter {
 public:
  Reindenter(std::string_view text, std::string& out, int indent)
      : p_(text.data()), end_(text.data() + text.size()), out_(out), indent_(indent) {}

  bool document(unsigned level) {
    blanks();
    if (!value(level, 0)) return false;
    blanks();
    return p_ == end_;
  }

 private:
  static constexpr int kDepth = 64;
  static constexpr std::size_t kKeys = 32;

  void blanks() { skip_blanks(p_, end_); }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    out_.append(word);
    return true;
  }

  void line(unsigned spaces) {
    if (indent_ >= 0) decode::append_newline(out_, spaces);
  }

  bool value(unsigned level, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(level, depth + 1);
      case '[':
        return array(level, depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(unsigned level, int depth) {
    if (depth > kDepth) return false;
    ++p_;
    blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out_.append("{}", 2);
      return true;
    }
    const unsigned inner = indent_ >= 0 ? level + static_cast<unsigned>(indent_) : 0;
    std::array<std::string, kKeys> keys;
    std::size_t count = 0;
    out_ += '{';
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      if (count == kKeys) return false;
      if (count > 0) out_ += ',';
      line(inner);
      std::string& key = keys[count];
      if (!string(&key)) return false;
      for (std::size_t k = 0; k < count; ++k) {
        if (keys[k] == key) return false;
      }
      ++count;
      blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      blanks();
      if (indent_ >= 0) {
        out_.append(": ", 2);
      } else {
        out_ += ':';
      }
      if (!value(inner, depth)) return false;
      const Next next = after_item(p_, end_, '}');
      if (next == Next::Bad) return false;
      if (next == Next::Closed) {
        line(level);
        out_ += '}';
        return true;
      }
    }
  }

  bool array(unsigned level, int depth) {
    if (depth > kDepth) return false;
    ++p_;
    blanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out_.append("[]", 2);
      return true;
    }
    const unsigned inner = indent_ >= 0 ? level + static_cast<unsigned>(indent_) : 0;
    out_ += '[';
    bool first = true;
    for (;;) {
      if (!first) out_ += ',';
      first = false;
      line(inner);
      if (!value(inner, depth)) return false;
      const Next next = after_item(p_, end_, ']');
      if (next == Next::Bad) return false;
      if (next == Next::Closed) {
        line(level);
        out_ += ']';
        return true;
      }
    }
  }

  // Writes the string at p_ as the writer writes what it holds; `key`, when
  // given, gets what it holds too.
  bool string(std::string* key) {
    const char* start = p_;
    ++p_;
    bool escapes = false;
    while (p_ < end_) {
      p_ += plain_ascii_run(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (p_ == end_) break;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        std::string_view whole(start, static_cast<std::size_t>(p_ - start));
        if (!escapes) {
          // Nothing in it that the writer escapes: written as it came.
          out_.append(whole);
          if (key) key->assign(whole.substr(1, whole.size() - 2));
          return true;
        }
        std::string held;
        std::string& inside = key ? *key : held;
        inside.clear();
        if (!Reader(whole).quoted(&inside)) return false;
        decode::append_json_string(out_, inside);
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n =
            sequence_length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      // A backslash: the escapes the plain reader takes.
      if (end_ - p_ < 2) return false;
      switch (p_[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        default:
          return false;
      }
      escapes = true;
      p_ += 2;
    }
    return false;
  }

  bool number() {
    Json n;
    const char* start = p_;
    // The number's extent, then the plain reader's own reading of it.
    if (*p_ == '-') ++p_;
    while (p_ < end_ &&
           ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-')) {
      ++p_;
    }
    if (!read_plain_json_text(std::string_view(start, static_cast<std::size_t>(p_ - start)), n) || !n.is_number()) {
      return false;
    }
    decode::append_json_text(out_, n, indent_, 0);
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& out_;
  int indent_;
};

}  // namespace

bool append_plain_json_text(std::string& out, std::string_view text, int indent, unsigned level) {
  const std::size_t at = out.size();
  if (Reindenter(text, out, indent).document(level)) return true;
  out.resize(at);
  return false;
}

bool read_plain_json_text(std::string_view text, Json& out) { return Reader(text).document(&out); }

bool plain_json_text(std::string_view text) { return Reader(text).document(nullptr); }

std::optional<std::vector<JsonMember>> plain_json_members(std::string_view text) {
  std::vector<JsonMember> members;
  if (!Reader(text).members(members)) return std::nullopt;
  return members;
}

bool read_plain_json_string(std::string_view text, std::string& out) {
  if (text.find('\\') == std::string_view::npos && text.size() >= 2) {
    // Without escapes the inside is the text itself, once it checks out.
    if (!Reader(text).quoted(nullptr)) return false;
    out.assign(text.substr(1, text.size() - 2));
    return true;
  }
  return Reader(text).quoted(&out);
}

struct PlainJsonElements::State {
  explicit State(std::string_view text) : reader(text) {}
  Reader reader;
  bool opened = false;
  bool done = false;
  bool first = true;
};

PlainJsonElements::PlainJsonElements(std::string_view array_text, Checked checked)
    : state_(std::make_unique<State>(array_text)) {
  reset(array_text, checked);
}

void PlainJsonElements::reset(std::string_view array_text, Checked checked) {
  *state_ = State(array_text);
  state_->opened = state_->reader.open_array();
  if (checked == Checked::yes) state_->reader.trust();
}

PlainJsonElements::~PlainJsonElements() = default;

std::optional<std::string_view> PlainJsonElements::next() {
  if (!state_->opened || state_->done) return std::nullopt;
  return state_->reader.element(state_->done, state_->first, 1);
}

bool PlainJsonElements::ended() const { return state_->done; }

struct PlainJsonCursor::State {
  explicit State(std::string_view text) : reader(text) {}
  Reader reader;
};

PlainJsonCursor::PlainJsonCursor(std::string_view text) : state_(std::make_unique<State>(text)) {}
PlainJsonCursor::~PlainJsonCursor() = default;

char PlainJsonCursor::peek() { return state_->reader.peek(); }

bool PlainJsonCursor::open(char bracket) { return state_->reader.open(bracket); }

bool PlainJsonCursor::next(char closing, bool& done) {
  done = false;
  bool more = state_->reader.more(closing, done);
  return more;
}

bool PlainJsonCursor::key(std::string& out) { return state_->reader.key(out); }

bool PlainJsonCursor::value(Json& out, std::string_view& text) { return state_->reader.take(&out, text); }

bool PlainJsonCursor::skip(std::string_view& text) { return state_->reader.take(nullptr, text); }

bool PlainJsonCursor::finished() { return state_->reader.finished(); }

Json read_json_text(std::string_view text) {
  Json out;
  if (read_plain_json_text(text, out)) return out;
  // The library's value would be copied and written recursively: a text
  // that nests deeper than the messages may is left unread.
  if (decode::nests_deeper_than(text, decode::kOutsideNesting)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

}  // namespace tarvo_engine::mcp
