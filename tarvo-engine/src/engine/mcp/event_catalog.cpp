#include "engine/mcp/event_catalog.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tarvo_engine::mcp::tools {

using Json = nlohmann::ordered_json;

namespace {

using Object = Json::object_t;

// The members of a row the fold reads; each is null when the row lacks it.
struct Row {
  Json subject, name, display_name, description, status;
  Json source_id, source_name, events, first_seen_at, last_seen_at;
};

// Whether `key` spells `name`: a comparison of known length, which the
// compiler unrolls (and, under a case of the length, the length test drops).
template <std::size_t N>
bool spells(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Where the row member `key` goes, or nothing for a member the fold drops.
Json* slot(Row& row, std::string_view key) {
  switch (key.size()) {
    case 6:
      if (spells(key, "events")) return &row.events;
      if (spells(key, "status")) return &row.status;
      break;
    case 8:
      if (spells(key, "sourceId")) return &row.source_id;
      break;
    case 9:
      if (spells(key, "subjectId")) return &row.subject;
      if (spells(key, "eventName")) return &row.name;
      break;
    case 10:
      if (spells(key, "sourceName")) return &row.source_name;
      if (spells(key, "lastSeenAt")) return &row.last_seen_at;
      break;
    case 11:
      if (spells(key, "displayName")) return &row.display_name;
      if (spells(key, "description")) return &row.description;
      if (spells(key, "firstSeenAt")) return &row.first_seen_at;
      break;
    default:
      break;
  }
  return nullptr;
}

std::int64_t count(const Json& events) {
  if (events.is_number_unsigned()) {
    auto n = events.get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n) : 0;
  }
  if (events.is_number_integer()) return events.get<std::int64_t>();
  return 0;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A key that two subjects other than texts share exactly when they are
// JSON-equal: the dump spells the number's sort (7, -7, 7.0). A
// non-negative signed and an unsigned whole number dump alike, as they are
// equal.
std::string subject_key(const Json& subject) { return subject.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// An event being gathered: its entry's running sum and its list of lines.
struct CatalogFold::Gathered {
  std::int64_t sum = 0;
  Json* events = nullptr;
  Json::array_t* sources = nullptr;
};

CatalogFold::CatalogFold(Lines lines) : lines_(lines) {}
CatalogFold::~CatalogFold() = default;
CatalogFold::CatalogFold(CatalogFold&&) noexcept = default;

void CatalogFold::reserve(std::size_t rows) { texts_.reserve(rows); }

void CatalogFold::add(Json line) {
  using namespace std::string_view_literals;  // keys made without measuring them
  // One pass takes the members out of the row; the row's own object, its
  // room already made, then becomes the event's line for this source.
  Row r;
  if (auto* members = line.get_ptr<Object*>()) {
    for (auto& [key, value] : *members) {
      if (Json* to = slot(r, key)) *to = std::move(value);
    }
    members->clear();
  } else {
    line = Json::object();
  }
  std::int64_t n = count(r.events);
  if (lines_ == Lines::names) {
    line = std::move(r.source_name);
  } else {
    auto& fields = *line.get_ptr<Object*>();
    fields.reserve(5);
    fields.emplace_back("source_id"sv, std::move(r.source_id));
    fields.emplace_back("source_name"sv, std::move(r.source_name));
    fields.emplace_back("events"sv, std::move(r.events));
    fields.emplace_back("first_seen_at"sv, std::move(r.first_seen_at));
    fields.emplace_back("last_seen_at"sv, std::move(r.last_seen_at));
  }

  std::size_t at = entries_.size();
  bool added = false;
  if (const auto* text = r.subject.get_ptr<const std::string*>()) {
    auto found = texts_.find(*text);
    if (found != texts_.end()) {
      at = found->second;
    } else {
      texts_.emplace(*text, at);
      added = true;
    }
  } else {
    auto [it, inserted] = others_.try_emplace(subject_key(r.subject), at);
    at = it->second;
    added = inserted;
  }
  if (!added) {
    gathered_[at].sum = saturating_add(gathered_[at].sum, n);
    gathered_[at].sources->push_back(std::move(line));
    return;
  }
  Json entry = Json::object();
  auto& shown = *entry.get_ptr<Object*>();
  shown.reserve(7);
  shown.emplace_back("id"sv, std::move(r.subject));
  shown.emplace_back("name"sv, std::move(r.name));
  shown.emplace_back("display_name"sv, std::move(r.display_name));
  shown.emplace_back("description"sv, std::move(r.description));
  shown.emplace_back("status"sv, std::move(r.status));
  // The entry's members stay where they are, as it has room for all
  // seven: the sum is written in at the end, the lines are added on.
  Json* events = &shown.emplace_back("events"sv, Json()).second;
  auto* sources = shown.emplace_back("sources"sv, Json::array()).second.get_ptr<Json::array_t*>();
  sources->push_back(std::move(line));
  gathered_.push_back({n, events, sources});
  entries_.push_back(std::move(entry));
}

std::vector<Json> CatalogFold::entries() && {
  for (auto& g : gathered_) *g.events = g.sum;
  texts_.clear();
  return std::move(entries_);
}

std::vector<Json> catalog_events(std::vector<Json> rows) {
  CatalogFold fold;
  fold.reserve(rows.size());
  for (auto& line : rows) fold.add(std::move(line));
  return std::move(fold).entries();
}

}  // namespace tarvo_engine::mcp::tools
