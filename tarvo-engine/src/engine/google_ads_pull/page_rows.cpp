#include "engine/google_ads_pull/page_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/google_ads_edits/values.hpp"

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
        if (!first_time(at, k)) return false;
        path_.assign(at.prefix);
        google_ads_types::append_snake(path_, k);
        next_ = type_.field(path_) ? Next::Field : Next::Nested;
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
    std::string prefix;  // Flat: the dotted path of the object
    std::vector<std::string> keys;
    bool seen = false;  // Row: its member of the kind met
    int depth = 0;      // Skip: containers open inside the skipped value
  };

  // A level of the kind given, in the room of one closed before.
  Level& push(Kind kind, std::string_view prefix = {}) {
    Level at;
    if (!spare_.empty()) {
      at = std::move(spare_.back());
      spare_.pop_back();
      at.keys.clear();
    }
    at.kind = kind;
    at.prefix.assign(prefix);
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
          push(Kind::Flat, path_).prefix.push_back('.');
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
  std::vector<Level> spare_;    // closed levels, their room kept
  std::size_t row_fields_ = 0;  // the most fields a row of the page had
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

}  // namespace

std::optional<PageRows> page_rows(std::string_view body, const google_ads_types::ResourceType& type,
                                  const PullPlanEntry& entry) {
  RowsPass pass(type, entry);
  if (!Json::sax_parse(body, &pass)) return std::nullopt;
  return pass.finish();
}

}  // namespace tarvo_engine::google_ads_pull
