#include "engine/google_ads_pull/page_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "engine/google_ads_edits/values.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

using Json = nlohmann::ordered_json;

// Follows the parser's events. Every method answers false to stop the pass
// where the tree reading must take over.
class RowsPass {
 public:
  RowsPass(const google_ads_types::ResourceType& type, const PullPlanEntry& entry)
      : type_(type), entry_(entry), member_(google_ads_edits::camel_case(entry.resource)) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(Json(v)); }
  bool string(Json::string_t& v) {
    if (dom_.empty() && next_ == Next::Token) token_ = v;
    return scalar(Json(std::move(v)));
  }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (!dom_.empty()) {
      slot_ = &(*dom_.back())[k];
      return true;
    }
    Level& at = levels_.back();
    switch (at.kind) {
      case Kind::Skip:
        return true;
      case Kind::Top:
        if (!first_time(at, k)) return false;
        next_ = k == "results"         ? Next::Results
                : k == "fieldMask"     ? Next::FieldMask
                : k == "nextPageToken" ? Next::Token
                                       : Next::Ignore;
        return true;
      case Kind::Row:
        if (k != member_) {
          next_ = Next::Ignore;
          return true;
        }
        if (at.seen) return false;
        at.seen = true;
        next_ = Next::Resource;
        return true;
      case Kind::Flat: {
        std::size_t m = member_of(at, k);
        if (!first_time(at, m)) return false;
        const Member& member = shapes_[at.shape].members[m];
        path_.assign(member.path);
        next_ = member.field ? Next::Field : Next::Nested;
        met_ = {at.shape, m};
        return true;
      }
      case Kind::Results:
        return false;
    }
    return false;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The page's rows once the pass ended, or none where the page does not
  // pass the answer check and the tree reading must word the failure.
  std::optional<PageRows> finish() {
    bool rows = results_ ? results_array_ : mask_text_;
    bool more = has_token_ && !token_.empty();
    if (!rows || !token_text_ || (more && (!results_array_ || out_.objects.empty()))) return std::nullopt;
    out_.next_page_token = std::move(token_);
    return std::move(out_);
  }

 private:
  enum class Kind : std::uint8_t { Top, Results, Row, Flat, Skip };
  enum class Next : std::uint8_t { None, Ignore, Results, FieldMask, Token, Resource, Field, Nested };
  struct Level {
    Kind kind;
    std::size_t shape = 0;           // Flat: the message's place in the row
    std::vector<std::string> keys;   // Top: the members met
    std::vector<std::uint64_t> met;  // Flat: a bit per member of the shape met
    std::size_t next = 0;            // Flat: the member after the one met last
    bool seen = false;               // Row: its member of the kind met
    int depth = 0;                   // Skip: containers open inside the skipped value
  };
  // A member of a message at one place in the row: its field's dotted
  // name and whether the type list knows it. The rows of a page name the
  // same members in the same places, so each is worked out once a page.
  struct Member {
    std::string key;  // as the page names it
    std::string path;
    bool field = false;
    std::size_t nested = 0;  // the shape of the message it holds; 0: none met yet
  };
  struct Shape {
    std::string prefix;  // the message's dotted path and a dot; empty for the resource
    std::vector<Member> members;
    // Each member's place by its key, for rows that name them otherwise:
    // a page whose rows each bring members of their own is read in time
    // in step with its length.
    std::unordered_map<std::string, std::size_t> places;
  };

  // A level of the kind given, in the room of one closed before.
  Level& push(Kind kind, std::size_t shape = 0) {
    Level at;
    if (!spare_.empty()) {
      at = std::move(spare_.back());
      spare_.pop_back();
      at.keys.clear();
      at.met.clear();
    }
    at.kind = kind;
    at.shape = shape;
    at.next = 0;
    at.seen = false;
    at.depth = 0;
    levels_.push_back(std::move(at));
    return levels_.back();
  }

  static bool first_time(Level& at, const std::string& k) {
    if (std::ranges::find(at.keys, k) != at.keys.end()) return false;
    at.keys.push_back(k);
    return true;
  }

  // The members of a shape are named apart, so a member met twice is a
  // name met twice in the message.
  static bool first_time(Level& at, std::size_t member) {
    std::size_t word = member / 64;
    std::uint64_t bit = std::uint64_t{1} << (member % 64);
    if (at.met.size() <= word) at.met.resize(word + 1, 0);
    if (at.met[word] & bit) return false;
    at.met[word] |= bit;
    return true;
  }

  // The member `k` names in the level's message, looked for first after
  // the one met last, as the rows before named them.
  std::size_t member_of(Level& at, const std::string& k) {
    Shape& shape = shapes_[at.shape];
    std::size_t m = at.next;
    if (m >= shape.members.size() || shape.members[m].key != k) {
      auto [place, added] = shape.places.try_emplace(k, shape.members.size());
      m = place->second;
      if (added) {
        Member member{k, shape.prefix, false, 0};
        google_ads_types::append_snake(member.path, k);
        member.field = type_.field(member.path) != nullptr;
        shape.members.push_back(std::move(member));
      }
    }
    at.next = m + 1;
    return m;
  }

  // The shape of the message the member met last holds.
  std::size_t nested_shape() {
    auto [shape, m] = met_;
    if (std::size_t nested = shapes_[shape].members[m].nested; nested != 0) return nested;
    std::size_t nested = shapes_.size();
    shapes_.push_back({shapes_[shape].members[m].path + ".", {}});
    shapes_[shape].members[m].nested = nested;
    return nested;
  }

  // Where a value of the field being captured goes.
  Json* place(Json v) {
    if (dom_.empty()) {
      Json& slot = google_[path_];
      slot = std::move(v);
      return &slot;
    }
    Json& container = *dom_.back();
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool scalar(Json v) {
    if (!dom_.empty()) {
      place(std::move(v));
      return true;
    }
    if (levels_.empty()) return false;
    Next next = std::exchange(next_, Next::None);
    Level& at = levels_.back();
    if (at.kind == Kind::Skip) return true;
    if (at.kind == Kind::Results) return false;
    switch (next) {
      case Next::Results:
      case Next::Resource:
        return false;
      case Next::FieldMask:
        mask_text_ = v.is_string();
        return true;
      case Next::Token:
        has_token_ = true;
        token_text_ = v.is_string();
        return true;
      case Next::Field:
        place(std::move(v));
        return true;
      default:
        return true;
    }
  }

  bool open(bool object) {
    // A row nested deeper than any of Google's is left to the tree reading,
    // which refuses the page; a skipped member may nest as deep as it likes.
    if (levels_.size() + dom_.size() >= static_cast<std::size_t>(decode::kOutsideNesting)) return false;
    if (!dom_.empty()) {
      dom_.push_back(place(object ? Json::object() : Json::array()));
      return true;
    }
    if (levels_.empty()) {
      if (!object) return false;
      push(Kind::Top);
      return true;
    }
    Level& at = levels_.back();
    if (at.kind == Kind::Skip) {
      ++at.depth;
      return true;
    }
    if (at.kind == Kind::Results) {
      if (!object) return false;
      google_ = Json::object();
      google_.get_ref<Json::object_t&>().reserve(row_fields_);
      push(Kind::Row);
      return true;
    }
    Next next = std::exchange(next_, Next::None);
    switch (next) {
      case Next::Results:
        if (object) return false;
        results_ = true;
        results_array_ = true;
        push(Kind::Results);
        return true;
      case Next::FieldMask:
        mask_text_ = false;
        break;
      case Next::Token:
        has_token_ = true;
        token_text_ = false;
        break;
      case Next::Resource:
        if (!object) return false;
        push(Kind::Flat);
        return true;
      case Next::Field:
        dom_.push_back(place(object ? Json::object() : Json::array()));
        return true;
      case Next::Nested:
        if (object) {
          push(Kind::Flat, nested_shape());
          return true;
        }
        break;
      default:
        break;
    }
    push(Kind::Skip).depth = 1;
    return true;
  }

  bool close() {
    if (!dom_.empty()) {
      dom_.pop_back();
      return true;
    }
    if (levels_.empty()) return false;
    Level& at = levels_.back();
    if (at.kind == Kind::Skip && --at.depth > 0) return true;
    Kind kind = at.kind;
    bool seen = at.seen;
    spare_.push_back(std::move(levels_.back()));
    levels_.pop_back();
    if (kind == Kind::Row) return row_done(seen);
    return true;
  }

  // The row as `object_from` makes it; a row it refuses goes to the tree
  // reading, which words the refusal.
  bool row_done(bool seen) {
    if (!seen) return false;
    auto text = [&](std::string_view key) -> const std::string* {
      auto it = google_.find(key);
      if (it == google_.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
      return it->get_ptr<const std::string*>();
    };
    const std::string* name = text("resource_name");
    if (!name) return false;
    control::google_ads::MirroredObject object;
    object.resource = std::string(entry_.resource);
    object.resource_name = *name;
    if (entry_.parent) {
      const std::string* parent = text(*entry_.parent);
      if (!parent) return false;
      object.parent = *parent;
    }
    row_fields_ = std::max(row_fields_, google_.size());
    object.google = std::move(google_);
    object.local = Json::object();
    out_.objects.push_back(std::move(object));
    google_ = Json::object();
    return true;
  }

  const google_ads_types::ResourceType& type_;
  const PullPlanEntry& entry_;
  const std::string member_;
  std::vector<Level> levels_;
  std::vector<Level> spare_;                           // closed levels, their room kept
  std::vector<Shape> shapes_ = std::vector<Shape>(1);  // the resource's own first
  std::pair<std::size_t, std::size_t> met_;            // the shape and member met last
  std::size_t row_fields_ = 0;                         // the most fields a row of the page had
  Next next_ = Next::None;
  std::string path_;
  Json google_ = Json::object();  // the row being read
  std::vector<Json*> dom_;        // the containers open in a captured value
  Json* slot_ = nullptr;          // the member a captured object's key named
  bool results_ = false;
  bool results_array_ = false;
  bool mask_text_ = false;
  bool has_token_ = false;
  bool token_text_ = true;
  std::string token_;
  PageRows out_;
};

// How a scan of the page's text ended.
enum class Scan : std::uint8_t {
  Done,     // every event given and the text read to its end
  Stopped,  // the handler answered false
  Left,     // text the scan does not read: the library's parser reads the page
};

// The page's text read into the handler's events, event for event as the
// library's parser gives them, for the text pages are made of: strings
// (escapes included), numbers, the literals. A number past a double's
// range, deep nesting and anything that is not JSON are left to the
// library, which reads the page again from its start, so the scan never
// takes a text the library refuses or reads a token to another value.
// The library's lexer builds each string a character at a time, which was
// most of the cost of reading a page.
template <typename Handler>
class PlainScan {
 public:
  PlainScan(std::string_view text, Handler& handler) : text_(text), handler_(handler) {}

  Scan run() {
    Scan r = value(0);
    if (r != Scan::Done) return r;
    space();
    return at_ == text_.size() ? Scan::Done : Scan::Left;
  }

 private:
  static constexpr int kDeepest = 64;
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  void space() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }
  bool next_is(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  static Scan event(bool taken) { return taken ? Scan::Done : Scan::Stopped; }

  Scan value(int depth) {
    space();
    if (at_ >= text_.size()) return Scan::Left;
    switch (text_[at_]) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        if (!string()) return Scan::Left;
        return event(handler_.string(string_));
      case 't':
        return literal("true") ? event(handler_.boolean(true)) : Scan::Left;
      case 'f':
        return literal("false") ? event(handler_.boolean(false)) : Scan::Left;
      case 'n':
        return literal("null") ? event(handler_.null()) : Scan::Left;
      default:
        return number();
    }
  }

  Scan object(int depth) {
    if (depth >= kDeepest) return Scan::Left;
    ++at_;
    if (!handler_.start_object(kUnknownSize)) return Scan::Stopped;
    if (next_is('}')) return event(handler_.end_object());
    for (;;) {
      space();
      if (at_ >= text_.size() || text_[at_] != '"' || !string()) return Scan::Left;
      if (!handler_.key(string_)) return Scan::Stopped;
      if (!next_is(':')) return Scan::Left;
      if (Scan r = value(depth + 1); r != Scan::Done) return r;
      if (next_is(',')) continue;
      if (next_is('}')) return event(handler_.end_object());
      return Scan::Left;
    }
  }

  Scan array(int depth) {
    if (depth >= kDeepest) return Scan::Left;
    ++at_;
    if (!handler_.start_array(kUnknownSize)) return Scan::Stopped;
    if (next_is(']')) return event(handler_.end_array());
    for (;;) {
      if (Scan r = value(depth + 1); r != Scan::Done) return r;
      if (next_is(',')) continue;
      if (next_is(']')) return event(handler_.end_array());
      return Scan::Left;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Four hex digits after "\u".
  bool hex4(std::uint32_t& out) {
    if (text_.size() - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      std::uint32_t d = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : 16;
      if (d == 16) return false;
      out = out * 16 + d;
    }
    return true;
  }

  // The string at the opening quote into `string_`, runs of plain
  // characters copied whole; false for what the library refuses.
  bool string() {
    string_.clear();
    ++at_;
    std::size_t run = at_;
    while (at_ < text_.size()) {
      at_ += decode::json_plain_run(text_.substr(at_));
      if (at_ >= text_.size()) break;
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        string_.append(text_.data() + run, at_ - run);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t length = text::utf8_sequence_length(text_, at_);
        if (length == 0) return false;
        at_ += length;
        continue;
      }
      if (c != '\\') {
        ++at_;
        continue;
      }
      string_.append(text_.data() + run, at_ - run);
      if (++at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          string_ += e;
          break;
        case 'b':
          string_ += '\b';
          break;
        case 'f':
          string_ += '\f';
          break;
        case 'n':
          string_ += '\n';
          break;
        case 'r':
          string_ += '\r';
          break;
        case 't':
          string_ += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(string_, cp);
          break;
        }
        default:
          return false;
      }
      run = at_;
    }
    return false;
  }

  // A number, sorted as the library sorts them: unsigned without a sign,
  // signed with one, a double with a fraction or an exponent or past 64
  // bits. Its grammar is checked here; a double is read as the library's
  // strtod reads it, both rounding to nearest.
  Scan number() {
    std::size_t start = at_;
    bool negative = text_[at_] == '-';
    std::size_t at = at_ + (negative ? 1 : 0);
    auto digits = [&] {
      std::size_t from = at;
      while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') ++at;
      return at - from;
    };
    std::size_t first = at;
    std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && text_[first] == '0')) return Scan::Left;
    bool fraction = false;
    if (at < text_.size() && text_[at] == '.') {
      ++at;
      if (digits() == 0) return Scan::Left;
      fraction = true;
    }
    if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
      ++at;
      if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
      if (digits() == 0) return Scan::Left;
      fraction = true;
    }
    std::string_view token = text_.substr(start, at - start);
    at_ = at;
    if (!fraction) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (char c : text_.substr(first, whole)) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (fits && !negative) return event(handler_.number_unsigned(magnitude));
      if (fits && magnitude <= kMost) {
        auto v = magnitude == kMost ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
        return event(handler_.number_integer(v));
      }
    }
    double v = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (error != std::errc() || end != token.data() + token.size()) return Scan::Left;
    token_.assign(token);
    return event(handler_.number_float(v, token_));
  }

  std::string_view text_;
  Handler& handler_;
  std::size_t at_ = 0;
  std::string string_;
  std::string token_;  // a double's text, as the library gives it
};

}  // namespace

std::optional<PageRows> page_rows(std::string_view body, const google_ads_types::ResourceType& type,
                                  const PullPlanEntry& entry) {
  {
    RowsPass pass(type, entry);
    switch (PlainScan(body, pass).run()) {
      case Scan::Done:
        return pass.finish();
      case Scan::Stopped:
        return std::nullopt;
      case Scan::Left:
        break;
    }
  }
  RowsPass pass(type, entry);
  if (!Json::sax_parse(body, &pass)) return std::nullopt;
  return pass.finish();
}

}  // namespace tarvo_engine::google_ads_pull
