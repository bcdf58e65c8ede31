#include "engine/mcp/shaping.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/client.hpp"
#include "engine/mcp/json_text.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"
#include "text/unicode_case.hpp"

namespace tarvo_engine::mcp::tools {

namespace {

using Json = nlohmann::ordered_json;

// The byte length of the UTF-8 character at the start of `s`, 1 for a byte
// that begins none.
std::size_t char_length(std::string_view s) {
  auto lead = static_cast<unsigned char>(s[0]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) return 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Reads `width` digits at `pos` of `s` into `out`, moving `pos` past them.
bool digits(std::string_view s, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view any_of) {
  if (pos >= s.size() || any_of.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 4, year) || !expect(s, pos, "-") || !digits(s, pos, 2, month) || !expect(s, pos, "-") ||
      !digits(s, pos, 2, day) || !expect(s, pos, "Tt ") || !digits(s, pos, 2, hour) || !expect(s, pos, ":") ||
      !digits(s, pos, 2, minute) || !expect(s, pos, ":") || !digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ":") || !digits(s, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = minutes(sign * (oh * 60 + om));
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Instant local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
  return local - offset;
}

bool number_sorts_equal(const Json& a, const Json& b) {
  auto sort = [](const Json& v) {
    if (v.is_number_float()) return 2;
    if (v.is_number_unsigned()) return 0;
    return v.get<std::int64_t>() < 0 ? 1 : 0;
  };
  int sa = sort(a);
  if (sa != sort(b)) return false;
  if (sa == 2) return a.get<double>() == b.get<double>();
  if (sa == 1) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ASCII texts, nearly all of them, are compared letter by letter without
// being copied: for them the full mapping is ASCII lowering.
Matcher::Matcher(const std::optional<std::string>& query) {
  if (!query) return;
  lowered_ = lower(*query);
  ascii_ = ascii(*lowered_);
}

std::optional<std::size_t> Matcher::find_in(std::string_view text) const {
  const std::string& needle = *lowered_;
  if (ascii_ && ascii(text)) {
    auto same = [](char a, char b) { return text::ascii_lower(a) == b; };
    auto at = std::search(text.begin(), text.end(), needle.begin(), needle.end(), same);
    if (at == text.end() && !needle.empty()) return std::nullopt;
    return static_cast<std::size_t>(at - text.begin());
  }
  auto at = lower(text).find(needle);
  if (at == std::string::npos) return std::nullopt;
  return at;
}

std::optional<std::uint8_t> Matcher::rank(std::string_view text) const {
  if (!lowered_) return 1;
  auto at = find_in(text);
  if (!at) return std::nullopt;
  return *at == 0 ? 2 : 1;
}

bool Matcher::within(std::string_view text) const { return !lowered_ || find_in(text).has_value(); }

std::vector<Json> list(Json answer) {
  std::vector<Json> items;
  Json* array = nullptr;
  if (answer.is_array()) {
    array = &answer;
  } else if (answer.is_object()) {
    auto it = answer.find("data");
    if (it != answer.end() && it->is_array()) array = &*it;
  }
  if (!array) return items;
  items.reserve(array->size());
  for (auto& item : *array) items.push_back(std::move(item));
  return items;
}

ListItems::ListItems() = default;
ListItems::~ListItems() = default;
ListItems::ListItems(ListItems&&) noexcept = default;
ListItems& ListItems::operator=(ListItems&&) noexcept = default;

std::expected<ListItems, std::string> ListItems::read(std::string body) {
  ListItems items;
  items.body_ = std::make_unique<std::string>(std::move(body));
  std::string_view text = *items.body_;
  std::optional<std::string_view> array;
  bool plain = false;
  std::size_t start = text.find_first_not_of(" \t\n\r");
  if (start != std::string_view::npos && text[start] == '[') {
    plain = plain_json_text(text);
    if (plain) array = text.substr(start);
  } else if (start != std::string_view::npos && text[start] == '{') {
    if (auto members = plain_json_members(text)) {
      plain = true;
      // A repeated key counts by its last value, as the reader has it.
      for (const auto& m : *members) {
        if (m.key == "data") array = m.value;
      }
      if (array && !array->starts_with('[')) array.reset();
    }
  }
  if (plain) {
    if (array) items.elements_ = std::make_unique<PlainJsonElements>(*array, PlainJsonElements::Checked::yes);
    return items;
  }
  auto value = answer_value(*items.body_);
  if (!value) return std::unexpected(std::move(value.error()));
  items.body_.reset();
  items.whole_ = list(std::move(value->get()));
  return items;
}

bool ListItems::next(Json& item) {
  if (elements_) {
    auto element = elements_->next();
    if (!element) {
      elements_.reset();
      body_.reset();
      return false;
    }
    item = Json();
    return read_plain_json_text(*element, item);
  }
  if (at_ >= whole_.size()) return false;
  item = std::move(whole_[at_++]);
  return true;
}

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return number_sorts_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !json_equal(value, *it)) return false;
    }
    return true;
  }
  return a == b;
}

Json named(const Json& answer, std::string_view key, const Json& id) {
  if (id.is_null()) return Json();
  Json members;
  if (answer.is_object()) {
    auto it = answer.find(key);
    if (it != answer.end()) members = *it;
  }
  for (const auto& item : list(std::move(members))) {
    if (!item.is_object()) continue;
    auto found = item.find("id");
    if (found == item.end() || !json_equal(*found, id)) continue;
    auto title = item.find("title");
    return Json{{"id", id}, {"title", title == item.end() ? Json() : *title}};
  }
  return Json{{"id", id}};
}

std::optional<Instant> time(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_rfc3339(value.get_ref<const std::string&>());
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += char_length(text.substr(pos))) ++n;
  return n;
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim_unicode(line);
  constexpr std::size_t kLimit = 300;
  std::size_t pos = 0;
  std::size_t kept = 0;
  while (pos < line.size() && kept < kLimit - 1) {
    pos += char_length(line.substr(pos));
    ++kept;
  }
  if (pos >= line.size() || char_count(line.substr(pos)) <= 1) return std::string(line);
  return fmt::format("{}\u2026", line.substr(0, pos));
}

std::string lower(std::string_view text) {
  // The full mapping lowers ASCII letters as ASCII lowering does.
  return ascii(text) ? text::ascii_lower(text) : text::unicode_lower(text);
}

std::expected<std::pair<std::string_view, std::string_view>, std::string> table_id(std::string_view id) {
  auto dot = id.find('.');
  if (dot != std::string_view::npos && dot + 1 < id.size()) {
    std::string_view schema = id.substr(0, dot);
    if (schema == "raw" || schema == "models") return std::pair{schema, id.substr(dot + 1)};
  }
  return std::unexpected(fmt::format("A table id is raw.<table> or models.<view>, not {}.", id));
}

std::optional<std::uint8_t> matches(const std::optional<std::string>& query, std::string_view text,
                                    std::span<const std::string> others) {
  const Matcher matcher(query);
  if (auto rank = matcher.rank(text)) return rank;
  for (const auto& other : others) {
    if (matcher.within(other)) return 1;
  }
  return std::nullopt;
}

std::unordered_map<std::string, std::string> catalog_field(std::span<const Json> items, std::string_view field) {
  std::unordered_map<std::string, std::string> map;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    auto value = item.find(field);
    if (id == item.end() || value == item.end() || !id->is_string() || !value->is_string()) continue;
    map.insert_or_assign(id->get<std::string>(), value->get<std::string>());
  }
  return map;
}

}  // namespace tarvo_engine::mcp::tools
