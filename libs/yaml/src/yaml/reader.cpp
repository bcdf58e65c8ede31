#include "yaml/reader.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "yaml/core_schema.hpp"

namespace yaml {
namespace {

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

// Thrown inside the composer only, to unwind from any depth of the event
// loop to `read`, which turns it into the returned error.
struct Failure {
  std::string message;
  std::optional<DuplicateKey> duplicate;
};

class Parser {
 public:
  Parser(std::string_view text) {
    if (!yaml_parser_initialize(&p_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
  }
  ~Parser() { yaml_parser_delete(&p_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&e_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &e_; }
  const yaml_event_t& operator*() const { return e_; }
  const yaml_event_t* operator->() const { return &e_; }

 private:
  yaml_event_t e_{};
};

// What an anchored node costs when an alias copies it.
struct Metrics {
  std::uint64_t events = 0;
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t height = 0;   // nesting levels of collections inside, itself included
  std::uint64_t nesting = 0;  // aliases within aliases inside
  void add(const Metrics& child) {
    events += child.events;
    nodes += child.nodes;
    bytes += child.bytes;
    nesting = std::max(nesting, child.nesting);
  }
};

struct Anchor {
  std::string name;
  Node node;
  Metrics metrics;
  bool complete = false;
};

// A mapping repeats no key: a scan for short mappings, a hash set once the
// mapping grows, so a long mapping does not cost quadratic time.
class KeySet {
 public:
  bool insert(std::string_view key, const std::vector<Entry>& entries) {
    if (set_.empty()) {
      for (const Entry& e : entries) {
        if (e.key.text == key) return false;
      }
      if (entries.size() < 16) return true;
      for (const Entry& e : entries) set_.emplace(e.key.text);
    }
    return set_.emplace(key).second;
  }

 private:
  std::unordered_set<std::string> set_;
};

struct Frame {
  Node node;
  std::optional<std::size_t> anchor;  // slot in the anchor table
  Metrics metrics;
  // Mappings: the key waiting for its value.
  bool have_key = false;
  bool key_is_merge = false;
  Node key;
  KeySet keys;
  std::vector<std::size_t> merge_at;  // entries that hold a merge source
};

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Messages travel on as UTF-8 text (JSON answers, log lines), so bytes that
// are not well-formed UTF-8 are written as escapes, like control characters.
std::string escape_excerpt(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_length(s, i);
      if (n == 0) {
        out += fmt::format("\\x{:02X}", c);
      } else {
        out.append(s.substr(i, n));
        i += n - 1;
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Moves `pos` forward by `chars` UTF-8 characters, stopping at a line break.
std::size_t advance_in_line(std::string_view text, std::size_t pos, std::size_t chars) {
  while (chars > 0 && pos < text.size() && text[pos] != '\n' && text[pos] != '\r') {
    ++pos;
    while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
    --chars;
  }
  return pos;
}

class Composer {
 public:
  Composer(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

  Node run() {
    Parser parser(text_);
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(parser.get(), ev.get())) fail_parser(*parser.get());
      current_ = ev->start_mark;
      count_comments(*ev);
      bump(events_, limits_.events, "parser events");
      switch (ev->type) {
        case YAML_STREAM_END_EVENT:
          return root_ ? std::move(*root_) : null_root();
        case YAML_DOCUMENT_START_EVENT:
          if (++documents_ > 1) fail("expected a single document, found a second one");
          break;
        case YAML_SCALAR_EVENT:
          on_scalar(*ev);
          break;
        case YAML_SEQUENCE_START_EVENT:
          open(Kind::Sequence, ev->data.sequence_start.anchor, ev->data.sequence_start.tag);
          break;
        case YAML_MAPPING_START_EVENT:
          open(Kind::Mapping, ev->data.mapping_start.anchor, ev->data.mapping_start.tag);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close();
          break;
        case YAML_ALIAS_EVENT:
          on_alias(reinterpret_cast<const char*>(ev->data.alias.anchor));
          break;
        default:
          break;
      }
    }
  }

 private:
  // ---- failures ---------------------------------------------------------

  std::string where(std::size_t line, std::size_t column) const {
    std::string out = fmt::format("at line {} column {}", line + 1, column + 1);
    // Find the line's first byte; line breaks are LF, CRLF or a lone CR.
    std::size_t pos = 0;
    for (std::size_t l = 0; l < line && pos < text_.size(); ++l) {
      while (pos < text_.size() && text_[pos] != '\n' && text_[pos] != '\r') ++pos;
      if (pos < text_.size() && text_[pos] == '\r') {
        ++pos;
        if (pos < text_.size() && text_[pos] == '\n') ++pos;
      } else if (pos < text_.size()) {
        ++pos;
      }
    }
    constexpr std::size_t around = 20;
    std::size_t from = advance_in_line(text_, pos, column > around ? column - around : 0);
    std::size_t to = advance_in_line(text_, from, std::min<std::size_t>(column, around) + around);
    if (to > from) out += fmt::format(", near \"{}\"", escape_excerpt(text_.substr(from, to - from)));
    return out;
  }

  [[noreturn]] void fail(std::string what) const {
    throw Failure{fmt::format("{} {}", what, where(current_.line, current_.column))};
  }

  [[noreturn]] void fail_at(std::string what, const Mark& m) const {
    throw Failure{fmt::format("{} {}", what, where(m.line - 1, m.column - 1))};
  }

  [[noreturn]] void fail_parser(const yaml_parser_t& p) const {
    std::string problem = p.problem ? p.problem : "invalid YAML";
    if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    if (p.error == YAML_READER_ERROR) {
      // The reader reports a byte offset; turn it into a line and column.
      std::size_t line = 0, column = 0;
      for (std::size_t i = 0; i < p.problem_offset && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
          ++line;
          column = 0;
        } else if (!is_continuation(static_cast<unsigned char>(text_[i]))) {
          ++column;
        }
      }
      throw Failure{fmt::format("{} {}", problem, where(line, column))};
    }
    std::string msg = fmt::format("{} {}", problem, where(p.problem_mark.line, p.problem_mark.column));
    if (p.context) {
      msg += fmt::format(" ({} at line {} column {})", p.context, p.context_mark.line + 1, p.context_mark.column + 1);
    }
    throw Failure{std::move(msg)};
  }

  void bump(std::uint64_t& counter, std::uint64_t by, std::uint64_t limit, std::string_view kind) {
    counter += by;
    if (counter > limit) fail(fmt::format("budget breached: {} {} (limit {})", kind, counter, limit));
  }
  void bump(std::uint64_t& counter, std::uint64_t limit, std::string_view kind) { bump(counter, 1, limit, kind); }

  // ---- comments ---------------------------------------------------------
  //
  // libyaml skips comments without reporting them, so they are found in the
  // text the events leave uncovered: between two events every '#' opens a
  // comment, since '#' inside scalars, anchors and tags lies within their
  // events. Two events enclose comments of their own: a document start
  // (between directives) and a block scalar (after its header).

  enum class Scan { Gap, Span, HeaderLine };

  // Event marks count characters; this walks the text once to find bytes.
  void seek(std::size_t index) {
    while (cursor_index_ < index && cursor_byte_ < text_.size()) {
      ++cursor_byte_;
      while (cursor_byte_ < text_.size() && is_continuation(static_cast<unsigned char>(text_[cursor_byte_])))
        ++cursor_byte_;
      ++cursor_index_;
    }
  }

  void scan(std::size_t from, std::size_t to, Scan mode) {
    if (from < cursor_index_) from = cursor_index_;
    if (to <= from) return;
    seek(from);
    std::size_t start = cursor_byte_;
    seek(to);
    std::string_view region = text_.substr(start, cursor_byte_ - start);
    std::uint64_t bytes = 0;
    bool in_comment = false;
    for (std::size_t i = 0; i < region.size(); ++i) {
      char c = region[i];
      if (c == '\n' || c == '\r') {
        if (mode == Scan::HeaderLine) break;
        in_comment = false;
      } else if (!in_comment && c == '#' &&
                 (mode == Scan::Gap || i == 0 || region[i - 1] == ' ' || region[i - 1] == '\t' ||
                  region[i - 1] == '\n' || region[i - 1] == '\r')) {
        in_comment = true;
      }
      if (in_comment) ++bytes;
    }
    if (bytes > 0) bump(comment_bytes_, bytes, limits_.comment_bytes, "comment bytes");
  }

  void count_comments(const yaml_event_t& ev) {
    scan(covered_, ev.start_mark.index, Scan::Gap);
    if (ev.type == YAML_DOCUMENT_START_EVENT) {
      scan(ev.start_mark.index, ev.end_mark.index, Scan::Span);
    } else if (ev.type == YAML_SCALAR_EVENT && (ev.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
                                                ev.data.scalar.style == YAML_FOLDED_SCALAR_STYLE)) {
      scan(ev.start_mark.index, ev.end_mark.index, Scan::HeaderLine);
    }
    covered_ = std::max<std::size_t>(covered_, ev.end_mark.index);
  }

  // ---- nodes ------------------------------------------------------------

  Mark mark_here() const {
    return Mark{static_cast<std::uint32_t>(current_.line + 1), static_cast<std::uint32_t>(current_.column + 1)};
  }

  static Node null_root() {
    Node n;
    n.mark = Mark{1, 1};
    return n;
  }

  // Registers an anchor that starts at the current event.
  std::optional<std::size_t> define_anchor(const yaml_char_t* name) {
    if (!name) return std::nullopt;
    bump(anchors_, limits_.anchors, "anchors");
    std::size_t slot = anchor_slots_.size();
    anchor_slots_.emplace_back().name = reinterpret_cast<const char*>(name);
    auto [it, fresh] = anchor_names_.try_emplace(anchor_slots_.back().name, slot);
    if (!fresh) {
      // A redefined anchor hides the earlier node for the aliases after it.
      anchor_slots_[it->second].node = Node{};
      it->second = slot;
    }
    ++open_anchors_;
    return slot;
  }

  // Events seen while anchors are open are what those anchors hold for
  // their aliases, once for every open anchor.
  void record(std::uint64_t events, std::uint64_t bytes) {
    if (open_anchors_ == 0) return;
    bump(recorded_events_, events * open_anchors_, limits_.recorded_events, "recorded events");
    if (bytes > 0) bump(recorded_bytes_, bytes * open_anchors_, limits_.recorded_bytes, "recorded bytes");
  }

  void check_tag(const yaml_char_t* tag, std::string_view allowed) {
    if (!tag) return;
    std::string_view t(reinterpret_cast<const char*>(tag));
    if (t == "!" || t == fmt::format("{}{}", core_tag_prefix, allowed)) return;
    fail(fmt::format("unsupported tag {} on a {}", t, allowed == "seq" ? "sequence" : "mapping"));
  }

  void on_scalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    bump(nodes_, limits_.nodes, "nodes");
    bump(scalar_bytes_, s.length, limits_.scalar_bytes, "scalar bytes");
    auto anchor = define_anchor(s.anchor);
    record(1, s.length);

    Node n;
    n.mark = mark_here();
    n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
    bool plain = s.style == YAML_PLAIN_SCALAR_STYLE || s.style == YAML_ANY_SCALAR_STYLE;
    bool merge = false;
    if (!s.tag) {
      if (plain) {
        n.plain = true;
        core_schema::resolve_plain(n.text, n);
        merge = n.text == "<<";
      } else {
        n.kind = Kind::String;
      }
    } else {
      resolve_tagged(reinterpret_cast<const char*>(s.tag), n);
    }
    Metrics m{.events = 1, .nodes = 1, .bytes = s.length};
    if (anchor) finish_anchor(*anchor, n, m);
    attach(std::move(n), m, merge);
  }

  void resolve_tagged(std::string_view tag, Node& n) {
    if (tag == "!") {
      n.kind = Kind::String;
      return;
    }
    static const std::pair<std::string_view, Kind> known[] = {
        {"str", Kind::String}, {"null", Kind::Null}, {"bool", Kind::Bool}, {"int", Kind::Int}, {"float", Kind::Float},
    };
    if (tag.starts_with(core_tag_prefix)) {
      std::string_view name = tag.substr(core_tag_prefix.size());
      for (const auto& [k, kind] : known) {
        if (k != name) continue;
        if (!core_schema::resolve_as(kind, n.text, n)) {
          fail(fmt::format("\"{}\" is not a valid !!{} value", escape_excerpt(n.text), k));
        }
        return;
      }
    }
    fail(fmt::format("unsupported tag {} on a scalar", tag));
  }

  void open(Kind kind, const yaml_char_t* anchor_name, const yaml_char_t* tag) {
    check_tag(tag, kind == Kind::Sequence ? "seq" : "map");
    bump(nodes_, limits_.nodes, "nodes");
    if (stack_.size() + 1 > limits_.depth) {
      fail(fmt::format("budget breached: nesting depth {} (limit {})", stack_.size() + 1, limits_.depth));
    }
    auto anchor = define_anchor(anchor_name);
    record(1, 0);
    Frame& f = stack_.emplace_back();
    f.node.kind = kind;
    f.node.mark = mark_here();
    f.anchor = anchor;
    f.metrics = Metrics{.events = 1, .nodes = 1, .height = 0};
  }

  void close() {
    record(1, 0);
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    f.metrics.events += 1;
    f.metrics.height += 1;
    if (f.node.kind == Kind::Mapping) {
      if (f.have_key) fail("a mapping key has no value");  // libyaml always pairs them
      if (!f.merge_at.empty()) apply_merges(f);
    }
    if (f.anchor) finish_anchor(*f.anchor, f.node, f.metrics);
    attach(std::move(f.node), f.metrics, false);
  }

  void finish_anchor(std::size_t slot, const Node& n, const Metrics& m) {
    --open_anchors_;
    Anchor& a = anchor_slots_[slot];
    a.complete = true;
    a.metrics = m;
    // Only the latest definition of a name is reachable by later aliases,
    // so an anchor redefined inside itself keeps no copy.
    if (anchor_names_.find(a.name)->second == slot) a.node = n;
  }

  void on_alias(const char* name) {
    bump(aliases_, limits_.aliases, "aliases");
    if (aliases_ >= limits_.alias_ratio_after && (anchors_ == 0 || aliases_ > limits_.aliases_per_anchor * anchors_)) {
      fail(fmt::format("budget breached: aliases per anchor {} aliases for {} {} (limit {} per anchor)", aliases_,
                       anchors_, anchors_ == 1 ? "anchor" : "anchors", limits_.aliases_per_anchor));
    }
    auto it = anchor_names_.find(name);
    if (it == anchor_names_.end()) fail(fmt::format("unknown anchor *{}", name));
    const Anchor& a = anchor_slots_[it->second];
    if (!a.complete) fail(fmt::format("alias *{} refers to a node that contains it", name));
    const Metrics& m = a.metrics;
    // Every cost of the copy is checked before the copy is made.
    if (stack_.size() + m.height > limits_.depth) {
      fail(fmt::format("budget breached: nesting depth {} (limit {})", stack_.size() + m.height, limits_.depth));
    }
    if (m.nesting + 1 > limits_.replay_nesting) {
      fail(fmt::format("budget breached: replay nesting {} (limit {})", m.nesting + 1, limits_.replay_nesting));
    }
    bump(replayed_events_, m.events, limits_.replayed_events, "replayed events");
    bump(nodes_, m.nodes, limits_.nodes, "nodes");
    bump(scalar_bytes_, m.bytes, limits_.scalar_bytes, "scalar bytes");
    record(m.events, m.bytes);
    Node copy = a.node;
    Metrics cm = m;
    cm.nesting = m.nesting + 1;
    // The copy keeps the anchored node's positions, but a fault in where it
    // is put (a repeated key, a merge of a list) stands at the alias.
    const Mark here = mark_here();
    attach(std::move(copy), cm, false, &here);
  }

  // Puts a finished node where it belongs: the root, a sequence item, or a
  // mapping's key or value. `placed_at` is where an alias put it, for the
  // faults of its place.
  void attach(Node&& n, const Metrics& m, bool merge_key, const Mark* placed_at = nullptr) {
    const Mark at = placed_at ? *placed_at : n.mark;
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& f = stack_.back();
    f.metrics.add(m);
    f.metrics.height = std::max(f.metrics.height, m.height);
    if (f.node.kind == Kind::Sequence) {
      f.node.items.push_back(std::move(n));
      return;
    }
    if (!f.have_key) {
      if (!n.is_scalar()) fail_at("mapping keys must be scalars, not sequences or mappings", at);
      if (merge_key) bump(merge_keys_, limits_.merge_keys, "merge keys");
      if (!f.keys.insert(n.text, f.node.entries)) {
        throw Failure{fmt::format("duplicate key \"{}\" in a mapping {}", escape_excerpt(n.text),
                                  where(at.line - 1, at.column - 1)),
                      DuplicateKey{n.text, at}};
      }
      f.key = std::move(n);
      f.key_is_merge = merge_key;
      f.have_key = true;
      return;
    }
    if (f.key_is_merge) {
      bool ok = n.kind == Kind::Mapping;
      if (n.kind == Kind::Sequence) {
        ok = std::all_of(n.items.begin(), n.items.end(), [](const Node& i) { return i.kind == Kind::Mapping; });
      }
      if (!ok) fail_at("the value of a merge key (<<) must be a mapping or a list of mappings", at);
      f.merge_at.push_back(f.node.entries.size());
    }
    f.node.entries.push_back(Entry{std::move(f.key), std::move(n)});
    f.key = Node{};
    f.have_key = false;
  }

  // Merge keys follow the YAML merge rules: keys written in the mapping win
  // over merged ones, and an earlier merged mapping wins over a later one.
  // The merged entries take the place of their merge key.
  static void apply_merges(Frame& f) {
    std::vector<Entry>& entries = f.node.entries;
    std::unordered_set<std::string> taken;
    std::size_t next_merge = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (next_merge < f.merge_at.size() && f.merge_at[next_merge] == i) {
        ++next_merge;
        continue;
      }
      taken.insert(entries[i].key.text);
    }
    std::vector<Entry> out;
    out.reserve(entries.size());
    next_merge = 0;
    auto take = [&](Node& source) {
      for (Entry& e : source.entries) {
        if (taken.insert(e.key.text).second) out.push_back(std::move(e));
      }
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (next_merge < f.merge_at.size() && f.merge_at[next_merge] == i) {
        ++next_merge;
        Node& v = entries[i].value;
        if (v.kind == Kind::Mapping) {
          take(v);
        } else {
          for (Node& item : v.items) take(item);
        }
        continue;
      }
      out.push_back(std::move(entries[i]));
    }
    entries = std::move(out);
  }

  std::string_view text_;
  const Limits& limits_;
  yaml_mark_t current_{};
  std::vector<Frame> stack_;
  std::optional<Node> root_;
  std::uint64_t documents_ = 0;

  std::vector<Anchor> anchor_slots_;
  std::unordered_map<std::string, std::size_t> anchor_names_;
  std::uint64_t open_anchors_ = 0;

  std::uint64_t events_ = 0, nodes_ = 0, anchors_ = 0, aliases_ = 0, scalar_bytes_ = 0, comment_bytes_ = 0,
                merge_keys_ = 0, recorded_events_ = 0, recorded_bytes_ = 0, replayed_events_ = 0;

  std::size_t covered_ = 0, cursor_index_ = 0, cursor_byte_ = 0;
};

}  // namespace

std::expected<Node, errs::Error> read(std::string_view text, const Limits& limits) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return Composer(text, limits).run();
  } catch (Failure& f) {
    if (f.duplicate) return std::unexpected(errs::Error::with(std::move(*f.duplicate), std::move(f.message)));
    return std::unexpected(errs::Error(std::move(f.message)));
  }
}

}  // namespace yaml
