#include "testkit/reading.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/yaml_node.hpp"
#include "yaml/node.hpp"
#include "yaml/reader.hpp"

namespace tarvo_testkit {
namespace {

// One record being read: its mapping, how deep the key path stood when it
// was entered, and whether it stands for a null node.
struct Frame {
  const decode::Node* node = nullptr;
  std::size_t path_len = 0;
  bool null = false;
};

// The positions of one reading on this thread.
struct Session {
  std::vector<Frame> frames;
  bool located = false;
  std::optional<decode::Mark> where;
  // The written text of the tree's scalars that are not strings (a plain
  // 42, 0x1F or True), which the decoder's tree keeps only as values.
  std::unordered_map<const decode::Node*, std::string_view> written;
};

thread_local Session session;

void place(decode::Mark m) {
  session.located = true;
  if (m.line != 0) session.where = m;
}

const decode::Entry* entry_named(const decode::Node& map, const std::string& key) {
  for (const decode::Entry& e : map.entries())
    if (e.key == key) return &e;
  return nullptr;
}

// The scalar's text as the file wrote it.
std::string written_text(const decode::Node& n) {
  if (n.kind == decode::Kind::String) return std::string(n.text());
  auto it = session.written.find(&n);
  if (it != session.written.end()) return std::string(it->second);
  switch (n.kind) {
    case decode::Kind::Bool:
      return n.boolean ? "true" : "false";
    case decode::Kind::Integer:
      return n.negative ? std::to_string(n.signed_value()) : std::to_string(n.unsigned_value());
    case decode::Kind::Float:
      return fmt::format("{}", n.number());
    default:
      return {};
  }
}

// Both trees have one shape: the decoder's was converted from the reader's.
void note_written(const yaml::Node& y, const decode::Node& d) {
  if (y.is_scalar()) {
    if (d.kind != decode::Kind::String && d.kind != decode::Kind::Null) session.written.emplace(&d, y.text);
    return;
  }
  auto items = d.items();
  for (std::size_t i = 0; i < y.items.size() && i < items.size(); ++i) note_written(y.items[i], items[i]);
  auto entries = d.entries();
  for (std::size_t i = 0; i < y.entries.size() && i < entries.size(); ++i)
    note_written(y.entries[i].value, entries[i].value);
}

// Where the error recorded in `c`, raised while `f` was being read, points.
void locate(const decode::Context& c, std::size_t frame_index) {
  if (session.located) return;
  const Frame& f = session.frames[frame_index];
  const decode::Error& err = c.error();
  const auto& path = err.path;
  std::size_t from = std::min(f.path_len, path.size());
  if (from == path.size() && err.message.starts_with("missing field")) {
    if (!f.null) {
      place(f.node->entries().empty() ? f.node->start : f.node->entries().back().key_start);
      return;
    }
    // A null record points at the key it stands under in the nearest
    // enclosing record; lists and maps of records do not move it.
    if (frame_index == 0) {
      place({});
      return;
    }
    const Frame& g = session.frames[frame_index - 1];
    if (g.path_len < path.size() && path[g.path_len].kind == decode::Segment::Kind::Key) {
      if (const decode::Entry* e = entry_named(*g.node, path[g.path_len].name)) {
        place(e->key_start);
        return;
      }
    }
    place(g.node->start);
    return;
  }
  const decode::Node* node = f.node;
  decode::Mark mark = node->start;
  bool unknown_key = err.message.starts_with("unknown field");
  for (std::size_t i = from; i < path.size(); ++i) {
    const decode::Segment& s = path[i];
    if (s.kind == decode::Segment::Kind::Key && node->kind == decode::Kind::Mapping) {
      const decode::Entry* e = entry_named(*node, s.name);
      if (!e) break;
      if (unknown_key && i + 1 == path.size()) {
        mark = e->key_start;
        break;
      }
      node = &e->value;
      mark = node->start;
    } else if (s.kind == decode::Segment::Kind::Index && node->kind == decode::Kind::Sequence &&
               s.index < node->items().size()) {
      node = &node->items()[s.index];
      mark = node->start;
    } else {
      break;
    }
  }
  place(mark);
}

// How a value met is named in the kit's refusals.
std::string describe(const decode::Node& n) {
  switch (n.kind) {
    case decode::Kind::Null:
      return "null";
    case decode::Kind::Bool:
      return fmt::format("boolean `{}`", written_text(n));
    case decode::Kind::Integer:
      return fmt::format("integer `{}`", written_text(n));
    case decode::Kind::Float:
      return fmt::format("floating point `{}`", written_text(n));
    default:
      return decode::describe(n, decode::Dialect::Tree);
  }
}

bool wrong_type(decode::Context& c, const decode::Node& n, std::string_view expected) {
  return c.fail(fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// The column, counted in characters from 1, of a byte column on a line.
std::uint32_t char_column(std::string_view text, decode::Mark m) {
  std::size_t pos = 0;
  for (std::uint32_t line = 1; line < m.line && pos < text.size(); ++line) {
    while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') ++pos;
    if (pos < text.size() && text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
    if (pos < text.size()) ++pos;
  }
  std::uint32_t chars = 1;
  for (std::size_t i = 0; i < m.column && pos + i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) ++chars;
  }
  return chars;
}

// True when the text holds nothing but blanks and comments.
bool holds_no_document(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] != '#') return false;
    pos = end + 1;
  }
  return true;
}

// A plain, untagged word null in any mix of letter case is null in the
// kit's files, where the core schema knows only null, Null and NULL.
void loosen_nulls(yaml::Node& n) {
  if (n.kind == yaml::Kind::String && n.plain && n.text.size() == 4) {
    std::string lower = n.text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "null") n.kind = yaml::Kind::Null;
    return;
  }
  for (yaml::Node& item : n.items) loosen_nulls(item);
  for (yaml::Entry& e : n.entries) loosen_nulls(e.value);
}

}  // namespace

namespace detail {

bool enter_record(decode::Context& c, const decode::Node& n, const std::function<bool(const decode::Node&)>& keys) {
  if (n.kind != decode::Kind::Null && n.kind != decode::Kind::Mapping) {
    wrong_type(c, n, "a mapping");
    if (!session.located) place(n.start);
    return false;
  }
  decode::Node empty;
  const decode::Node* m = &n;
  if (n.kind == decode::Kind::Null) {
    empty = decode::Node::mapping();
    empty.start = n.start;
    m = &empty;
  }
  session.frames.push_back(Frame{m, c.path().size(), n.kind == decode::Kind::Null});
  bool ok = keys(*m);
  if (!ok) locate(c, session.frames.size() - 1);
  session.frames.pop_back();
  return ok;
}

bool read_text(decode::Context& c, const decode::Node& n, std::string& out) {
  switch (n.kind) {
    case decode::Kind::Bool:
    case decode::Kind::Integer:
    case decode::Kind::Float:
    case decode::Kind::String:
      out = written_text(n);
      return true;
    default:
      return wrong_type(c, n, "a string");
  }
}

bool read_flag(decode::Context& c, const decode::Node& n, bool& out) {
  if (n.kind != decode::Kind::Bool) return wrong_type(c, n, "a boolean");
  out = n.boolean;
  return true;
}

bool read_unsigned(decode::Context& c, const decode::Node& n, std::uint64_t max, std::string_view name,
                   std::uint64_t& out) {
  if (n.kind != decode::Kind::Integer && n.kind != decode::Kind::Float && n.kind != decode::Kind::String)
    return wrong_type(c, n, name);
  std::string text = written_text(n);
  std::string_view t = text;
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  auto invalid = [&](std::string_view why) {
    return c.fail(fmt::format("invalid value: {}, expected {}{}", describe(n), name, why));
  };
  if (t.starts_with('-')) return invalid("");
  if (t.starts_with('+')) t.remove_prefix(1);
  int base = 10;
  if (t.size() > 1 && t[0] == '0') {
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      t.remove_prefix(2);
    } else if (t[1] >= '0' && t[1] <= '9') {
      return invalid(" (a decimal number has no leading zero)");
    }
  }
  if (t.empty()) return wrong_type(c, n, name);
  std::uint64_t v = 0;
  for (char ch : t) {
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : 99;
    if (d >= base) return wrong_type(c, n, name);
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return invalid("");
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

bool read_signed(decode::Context& c, const decode::Node& n, std::int64_t& out) {
  if (n.kind != decode::Kind::Integer) return wrong_type(c, n, "i64");
  if (n.negative) {
    out = n.signed_value();
    return true;
  }
  if (n.unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return c.fail(fmt::format("invalid value: {}, expected i64", describe(n)));
  out = static_cast<std::int64_t>(n.unsigned_value());
  return true;
}

bool read_json(decode::Context& c, const decode::Node& n, JsonPtr& out) {
  auto v = std::make_shared<nlohmann::ordered_json>();
  if (!decode::decode_json(c, n, *v)) return false;
  out = std::move(v);
  return true;
}

bool read_word(decode::Context& c, const decode::Node& n, const std::vector<std::string>& names, std::size_t& out) {
  std::string list = fmt::format("one of {}", fmt::join(names, ", "));
  if (n.kind == decode::Kind::Null || n.kind == decode::Kind::Sequence || n.kind == decode::Kind::Mapping)
    return wrong_type(c, n, list);
  std::string word = written_text(n);
  auto it = std::find(names.begin(), names.end(), word);
  if (it == names.end()) return c.fail(fmt::format("unknown variant `{}`, expected {}", word, list));
  out = static_cast<std::size_t>(it - names.begin());
  return true;
}

bool keep_rest(decode::Context& c, const decode::Entry& e, JsonPtr& out) {
  nlohmann::ordered_json v;
  if (!decode::decode_json(c, e.value, v)) return false;
  // The object is this record's own until the reading ends, so it grows in
  // place rather than being copied per key.
  if (!out) out = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::object());
  const_cast<nlohmann::ordered_json&>(*out)[e.key.str()] = std::move(v);
  return true;
}

std::expected<void, std::string> read_document(std::string_view text,
                                               const std::function<bool(decode::Context&, const decode::Node&)>& top) {
  auto doc = yaml::read(text);
  if (!doc) {
    if (const auto* dup = doc.error().find<yaml::DuplicateKey>())
      return std::unexpected(
          fmt::format("duplicate mapping key: {} at line {} column {}", dup->key, dup->mark.line, dup->mark.column));
    return std::unexpected(doc.error().message());
  }
  loosen_nulls(*doc);
  decode::Node root = tarvo_ingest::manifest::to_decode_node(*doc, text);
  bool empty_input = root.kind == decode::Kind::Null && holds_no_document(text);
  Session saved = std::move(session);
  session = Session{};
  note_written(*doc, root);
  decode::Context c(decode::Dialect::Tree);
  bool ok = top(c, root);
  std::optional<decode::Mark> where = session.where;
  session = std::move(saved);
  if (ok) return {};
  const decode::Error& err = c.error();
  if (empty_input) return std::unexpected(fmt::format("the file ends before any document: {}", err.message));
  std::string out;
  if (!err.path.empty()) out = err.path_text() + ": ";
  out += err.message;
  if (where) out += fmt::format(" at line {} column {}", where->line, char_column(text, *where));
  return std::unexpected(std::move(out));
}

}  // namespace detail
}  // namespace tarvo_testkit
