/*
 * Reads JSON text in two passes: the first counts the members of each container, the second builds
 * the positioned tree by recursive descent. The passes stay in step because both meet containers
 * in the order they open. The first error plants a Broken node and sets a flag that makes each
 * enclosing array or object return at once, so the break ends up on the path of last members.
 * break_error relies on that to find it again, and read_json uses it to turn a broken tree into an
 * Error. nests_deeper_than is a separate scan that shares none of this state.
 */
#include "decode/json_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace decode {
namespace {

// serde_json allows 127 nested containers; one more fails. Decoding is
// recursive, so the limit also keeps a hostile body from exhausting the stack.
constexpr int kMaxDepth = 128;

// The number of members of every container of the text, in the order the
// containers open. The reader gives each container a block of exactly that
// size: blocks that grow as members come would hold up to twice the tree at
// the moment the last one is copied. The count stops being exact only where
// the text stops being JSON, which the reader then reports.
std::vector<std::uint32_t> member_counts(std::string_view s) {
  std::vector<std::uint32_t> counts;
  // One container not yet closed: its place in `counts`, and whether something has been seen since
  // its opening bracket or last comma.
  struct Open {
    std::size_t index;
    bool any;  // a member has begun
  };
  std::vector<Open> open;
  // Must run before a new container is pushed, so that the mark lands on the parent. Repeated
  // calls within one member, one for each digit of a number say, change nothing.
  auto begun = [&] {
    if (!open.empty()) open.back().any = true;
  };
  bool stop = false;
  for (std::size_t i = 0; i < s.size() && !stop; ++i) {
    switch (s[i]) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        begun();
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          // Steps over the escaped byte, so that \" does not end the string and brackets after it
          // are not counted.
          if (s[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        begun();
        // The reader stops at the nesting limit; nothing past it is read.
        if (open.size() + 1 >= kMaxDepth) {
          stop = true;
          break;
        }
        counts.push_back(0);
        open.push_back({counts.size() - 1, false});
        break;
      case ']':
      case '}':
        if (open.empty()) {
          stop = true;  // past the end of the first value
          break;
        }
        // Commas count the members before them, so the last one is added here: [1,2] gets 1 at the
        // comma and 1 at the bracket, [] stays at 0, and [1,] stays at 1.
        if (open.back().any) ++counts[open.back().index];
        open.pop_back();
        break;
      case ',':
        if (!open.empty()) {
          ++counts[open.back().index];
          open.back().any = false;
        }
        break;
      default:
        begun();
        break;
    }
  }
  // Containers the text left open: their members as far as they came.
  for (const Open& o : open) {
    if (o.any) ++counts[o.index];
  }
  // The counts live beside the tree while it is built: no spare room.
  counts.shrink_to_fit();
  return counts;
}

// A cursor over the text for a single read. Positions are taken as it advances, and once an error
// is recorded the cursor must not be used to read on.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s), counts_(member_counts(s)) {}

  // The one place that advances the line count. That is enough because a raw line break is legal
  // only between tokens; inside a string it is an error.
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }
  bool at_end() const { return i_ >= s_.size(); }
  std::size_t offset() const { return i_; }
  // Lines count from 1 and columns from 0, in bytes rather than characters.
  Mark here() const { return Mark{line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

  // The spot `offset` bytes into the text (never before the current line).
  Mark mark_of(std::size_t offset) const {
    if (offset > s_.size()) offset = s_.size();
    std::uint32_t line = line_;
    std::size_t start = line_start_;
    // Line breaks are counted again from the current line's start, because the offset may lie past
    // one that skip_ws has not seen, such as a raw line break that broke a string.
    for (std::size_t k = line_start_; k < offset; ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return Mark{line, static_cast<std::uint32_t>(offset - start)};
  }

  // A Broken node whose error stands `offset` bytes into the text. Nothing
  // is read after it.
  Node broken(std::string_view message, std::size_t offset, bool between = false) {
    Node b = Node::broken(message);
    b.start = here();
    b.end = mark_of(offset);
    b.between = between;
    // Never reset. Callers test it after each nested value to learn whether to return.
    stopped_ = true;
    return b;
  }
  // serde_json's two kinds of error spot: where the reader stands, or just
  // past the byte it peeked at.
  Node at_here(std::string_view m, bool between = false) { return broken(m, i_, between); }
  Node past_peek(std::string_view m, bool between = false) { return broken(m, i_ + 1, between); }
  bool stopped() const { return stopped_; }

  // `depth` is the number of containers already open around the value, 0 for the root. The cursor
  // is left just past the value, with following whitespace unread.
  Node value(int depth) {
    skip_ws();
    if (at_end()) return past_peek("EOF while parsing a value");
    Mark start = here();
    Node v;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (!ident("ull", v)) return v;
        v = Node::null();
        break;
      case 't':
        ++i_;
        if (!ident("rue", v)) return v;
        v = Node::boolean_value(true);
        break;
      case 'f':
        ++i_;
        if (!ident("alse", v)) return v;
        v = Node::boolean_value(false);
        break;
      case '-':
        ++i_;
        v = number(false);
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        v = number(true);
        break;
      case '"': {
        ++i_;
        scratch_.clear();
        if (!string(scratch_, v)) return v;
        v = Node::string(scratch_);
        break;
      }
      case '[':
        // With 126 containers open, the 127th passes (127 < 128); with 127 open, the next is
        // refused. member_counts stops at the same bracket.
        if (depth + 1 >= kMaxDepth) return past_peek("recursion limit exceeded");
        ++i_;
        v = array(depth + 1);
        break;
      case '{':
        if (depth + 1 >= kMaxDepth) return past_peek("recursion limit exceeded");
        ++i_;
        v = object(depth + 1);
        break;
      default:
        return past_peek("expected value");
    }
    v.start = start;
    // Containers set their own end at the closing bracket, and a Broken node's end is the error
    // spot, which must not be overwritten.
    if (!stopped_ && v.kind != Kind::Sequence && v.kind != Kind::Mapping) v.end = here();
    return v;
  }

 private:
  // Consumes the byte that differs, so the error stands just past it: "nulx" fails at column 4.
  // Bytes after a complete word are left for the caller to judge.
  bool ident(std::string_view rest, Node& err) {
    for (char want : rest) {
      if (at_end()) {
        err = at_here("EOF while parsing a value");
        return false;
      }
      if (s_[i_++] != want) {
        err = at_here("expected ident");
        return false;
      }
    }
    return true;
  }

  // False at the end of the text, so loops over digits need no bounds check of their own.
  bool digit() const { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; }

  Node number(bool positive) {
    // The caller has already consumed a minus sign; stepping back includes it in the text handed
    // to strtod.
    std::size_t begin = positive ? i_ : i_ - 1;
    if (at_end()) return at_here("EOF while parsing a value");
    char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      // A zero must stand alone before the point or exponent: "0.5" goes on, "01" is refused.
      if (digit()) return past_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (digit()) {
        auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests before multiplying, so nothing wraps. For 18446744073709551615 the last step
        // compares 1844674407370955161 with the same number and fits; a final 6 lowers the bound
        // by one and overflows. Further digits are still consumed, and the number becomes a float.
        if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + d;
        ++i_;
      }
    } else {
      return at_here("invalid number");
    }
    bool is_float = overflow;
    if (!at_end() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digit()) {
        // Both spots are one past the cursor, but at the end of the text mark_of clamps this to
        // the end itself.
        return at_end() ? past_peek("EOF while parsing a value") : past_peek("invalid number");
      }
      while (digit()) ++i_;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return at_here("EOF while parsing a value");
      char c = s_[i_++];
      if (c < '0' || c > '9') return at_here("invalid number");
      while (digit()) ++i_;
    }
    if (!is_float) {
      if (positive) return Node::unsigned_integer(significand);
      // "-0" is a float in serde_json, as is anything below i64's range.
      if (significand == 0) return Node::floating(-0.0);
      if (significand <= (std::uint64_t{1} << 63)) {
        // 2^63 has no positive int64_t to negate, so the lowest value is named directly. Larger
        // magnitudes fall through to a double.
        return Node::integer(significand == (std::uint64_t{1} << 63) ? INT64_MIN
                                                                     : -static_cast<std::int64_t>(significand));
      }
      return Node::floating(-static_cast<double>(significand));
    }
    // strtod needs a terminating NUL, which a string_view does not promise.
    std::string text(s_.substr(begin, i_ - begin));
    errno = 0;
    double v = std::strtod(text.c_str(), nullptr);
    // Only overflow is refused, as with 1e400. A number too small for a double, such as 1e-400, is
    // accepted as strtod rounds it.
    if (std::isinf(v)) return at_here("number out of range");
    return Node::floating(v);
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out, Node& err) {
    // The cursor never passes the end of the text, so this unsigned subtraction cannot wrap.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      err = at_here("EOF while parsing a string");
      return false;
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s_[i_ + static_cast<std::size_t>(k)]);
      if (h < 0) ok = false;
      v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    // All four bytes are consumed even when one is not a hex digit, so the error stands after the
    // whole group.
    i_ += 4;
    if (!ok) {
      err = at_here("invalid escape");
      return false;
    }
    out = v;
    return true;
  }

  // After the opening quote; leaves the reader past the closing one.
  bool string(std::string& out, Node& err) {
    for (;;) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        // Unsigned, because where char is signed the bytes of non-ASCII characters would be
        // negative and pass for control characters.
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (at_end()) {
        err = at_here("EOF while parsing a string");
        return false;
      }
      char c = s_[i_++];
      if (c == '"') {
        // Checked once over the whole decoded string, so `out` must be empty on entry, and bad
        // bytes are reported at the closing quote rather than where they stand.
        if (!text::valid_utf8(out)) {
          err = at_here("invalid unicode code point");
          return false;
        }
        return true;
      }
      if (c != '\\') {
        err = at_here("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (at_end()) {
        err = at_here("EOF while parsing a string");
        return false;
      }
      switch (s_[i_++]) {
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
          std::uint32_t n = 0;
          if (!hex4(n, err)) return false;
          if (n >= 0xDC00 && n <= 0xDFFF) {
            err = at_here("lone leading surrogate in hex escape");
            return false;
          }
          if (n >= 0xD800 && n <= 0xDBFF) {
            for (char want : {'\\', 'u'}) {
              if (at_end()) {
                err = at_here("EOF while parsing a string");
                return false;
              }
              if (s_[i_++] != want) {
                err = at_here("unexpected end of hex escape");
                return false;
              }
            }
            std::uint32_t n2 = 0;
            if (!hex4(n2, err)) return false;
            if (n2 < 0xDC00 || n2 > 0xDFFF) {
              err = at_here("lone leading surrogate in hex escape");
              return false;
            }
            n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
          }
          text::append_utf8(out, n);
          break;
        }
        default:
          err = at_here("invalid escape");
          return false;
      }
    }
  }

  // The block of a container opened here has room for the members the count
  // promised. A break that stands after them takes one more slot exactly,
  // never a doubled block.
  static void push_break(Node& list, Node b) {
    list.reserve(list.items().size() + 1);
    list.push_back(std::move(b));
  }
  void open(Node& container) {
    // Must run exactly once for each container, empty ones included, and before its members are
    // read; otherwise every later container takes another's count.
    std::size_t k = next_container_++;
    if (k < counts_.size() && counts_[k] > 0) container.reserve(counts_[k]);
  }

  Node array(int depth) {
    Node arr = Node::sequence();
    open(arr);
    bool first = true;
    for (;;) {
      skip_ws();
      if (at_end()) {
        push_break(arr, past_peek("EOF while parsing a list", true));
        return arr;
      }
      if (s_[i_] == ']') {
        ++i_;
        arr.end = here();
        return arr;
      }
      if (!first) {
        if (s_[i_] != ',') {
          push_break(arr, past_peek("expected `,` or `]`", true));
          return arr;
        }
        ++i_;
        skip_ws();
        if (at_end()) {
          push_break(arr, past_peek("EOF while parsing a value", true));
          return arr;
        }
        if (s_[i_] == ']') {
          push_break(arr, past_peek("trailing comma", true));
          return arr;
        }
      }
      first = false;
      // A broken member is added too, since the tree has to end in its break. It uses a slot that
      // was counted, unlike the breaks between members.
      arr.push_back(value(depth));
      if (stopped_) return arr;
    }
  }

  Node object(int depth) {
    Node obj = Node::mapping();
    open(obj);
    bool first = true;
    // Ends the object with an entry that has no usable key: its key and colon marks all take the
    // spot of the break. It moves `obj` out, so the caller must return the result at once.
    auto broken_key = [&](Node b) {
      Entry e;
      e.key_broken = true;
      e.key_start = e.key_end = e.colon = b.start;
      e.value = std::move(b);
      obj.reserve(obj.entries().size() + 1);
      obj.add(std::move(e));
      return std::move(obj);
    };
    for (;;) {
      skip_ws();
      if (at_end()) return broken_key(past_peek("EOF while parsing an object", true));
      if (s_[i_] == '}') {
        ++i_;
        obj.end = here();
        return obj;
      }
      if (!first) {
        if (s_[i_] != ',') return broken_key(past_peek("expected `,` or `}`", true));
        ++i_;
        skip_ws();
        if (at_end()) return broken_key(past_peek("EOF while parsing a value", true));
        if (s_[i_] == '}') return broken_key(past_peek("trailing comma", true));
      }
      first = false;
      if (s_[i_] != '"') return broken_key(past_peek("key must be a string"));
      Entry e;
      e.key_start = here();
      ++i_;
      Node err;
      scratch_.clear();
      if (!string(scratch_, err)) {
        // The break was stamped where the string failed; its start moves back to the opening
        // quote, while its end stays at the error.
        err.start = e.key_start;
        return broken_key(std::move(err));
      }
      // Taken before the value is read, because any string inside the value overwrites scratch_.
      e.key = scratch_;
      e.key_end = here();
      skip_ws();
      e.colon = here();
      // The key is already complete here, so a missing colon becomes a broken value under that
      // key, and the error's path can name it.
      if (at_end()) {
        e.value = past_peek("EOF while parsing an object");
      } else if (s_[i_] != ':') {
        e.value = past_peek("expected `:`");
      } else {
        ++i_;
        e.value = value(depth);
      }
      if (!stopped_) {
        skip_ws();
        // The spot of the comma or closing brace after the value, or of whatever stands there
        // instead.
        e.next = here();
      }
      obj.add(std::move(e));
      if (stopped_) return obj;
    }
  }

  // A view: the text must outlive the reader.
  std::string_view s_;
  std::vector<std::uint32_t> counts_;
  // Index into counts_ of the next container to open.
  std::size_t next_container_ = 0;
  bool stopped_ = false;
  // The text being read, reused from string to string.
  std::string scratch_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        // Returns at the first bracket past the limit: with limit 1, "[[1]]" is settled at its
        // second byte. Being a loop, the scan itself uses no stack for depth.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case '\0':
        return false;
      default:
        break;
    }
  }
  return false;
}

JsonDocument read_json_document(std::string_view text) {
  Reader r(text);
  JsonDocument doc;
  doc.root = r.value(0);
  if (!r.stopped()) {
    r.skip_ws();
    if (!r.at_end()) {
      Error e;
      e.category = Category::Syntax;
      e.message = "trailing characters";
      // Just past the first stray byte: "1 2" is reported at column 3.
      e.position = r.mark_of(r.offset() + 1);
      doc.trailing = std::move(e);
    }
  }
  return doc;
}

// Expects a tree that holds a break. Nothing is added after a break, so following the last member
// at each level leads to it: {"a": [1, x]} gives the steps "a" and index 1.
Error break_error(const Node& n, std::vector<Segment> path) {
  const Node* at = &n;
  for (;;) {
    if (at->kind == Kind::Sequence && !at->items().empty()) {
      const Node& last = at->items().back();
      // In {"a": [1 2]} the break sits after the first element and belongs to none, so the path
      // stops at "a".
      if (!(last.kind == Kind::Broken && last.between))
        path.push_back(Segment{Segment::Kind::Index, at->items().size() - 1, {}});
      at = &last;
    } else if (at->kind == Kind::Mapping && !at->entries().empty()) {
      const Entry& last = at->entries().back();
      if (last.key_broken)
        path.push_back(Segment{Segment::Kind::Unknown, 0, {}});
      else
        path.push_back(Segment{Segment::Kind::Key, 0, last.key.str()});
      at = &last.value;
    } else {
      break;
    }
  }
  Error e;
  e.category = Category::Syntax;
  e.path = std::move(path);
  e.message = at->kind == Kind::Broken ? std::string(at->text()) : "broken document";
  if (at->kind == Kind::Broken) e.position = at->end;
  return e;
}

std::expected<Node, Error> read_json(std::string_view text) {
  JsonDocument doc = read_json_document(text);
  // Comes first because a broken root was never checked for trailing data.
  if (!doc.root.intact()) return std::unexpected(break_error(doc.root, {}));
  if (doc.trailing) return std::unexpected(std::move(*doc.trailing));
  // A member of a local object is not moved implicitly on return; without the move the whole tree
  // would be copied.
  return std::move(doc.root);
}

}  // namespace decode
