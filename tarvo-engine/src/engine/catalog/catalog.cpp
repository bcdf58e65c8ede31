/*
 * Builds the data catalog from the canonical events table: which events each source sends and
 * which property keys their JSON carries. A listing passes three stages: Cache gives the bare
 * rows, named_and_sorted adds source names and fixes the order, and define_events or
 * define_properties lays the control database's definitions over them. Only the first stage is
 * cached, under the table's fingerprint, so a renamed source or an edited definition shows in the
 * next listing without the events being read again. Where there is no fingerprint the reads give
 * an empty list, not an error.
 */
#include "engine/catalog/catalog.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/definitions.hpp"
#include "engine/control/sources.hpp"
#include "model/events/keep.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::catalog {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "tarvo_engine::catalog";
constexpr std::string_view kTimeFormat = "%Y-%m-%dT%H:%M:%SZ";
// Counted back from each source's newest event, not from today, so a source that fell silent
// months ago still lists its properties.
constexpr int kLookBackDays = 30;
// The most rows sampled per source; a key found only in older rows is not listed.
constexpr int kPerSource = 20'000;

std::string table() { return sqltext::qualified("tarvo", "canonical_events"); }

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::expected<std::string, errs::Error> text_at(const duck::Result& r, std::size_t row, std::size_t col) {
  auto v = r.text(row, col);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or("");
}

// A cell that cannot be read and a NULL both give nullopt, so this serves only columns whose
// absence is acceptable; text_at reports the failure instead.
std::optional<std::string> optional_at(const duck::Result& r, std::size_t row, std::size_t col) {
  auto v = r.text(row, col);
  if (!v || !*v) return std::nullopt;
  return **v;
}

// Takes the type names DuckDB's json_each reports. Integers and doubles fold into one name, so a
// property holding 3 in one event and 2.5 in another stays a number.
std::string_view mapped(std::string_view type) {
  if (type == "VARCHAR") return "string";
  if (type == "BIGINT" || type == "UBIGINT" || type == "DOUBLE") return "number";
  if (type == "BOOLEAN") return "boolean";
  if (type == "OBJECT") return "object";
  if (type == "ARRAY") return "array";
  return "mixed";
}

// The lock is held while read() runs, so callers that meet a stale value together wait for one
// query instead of each running it. The stamp is taken before the rows are read. A failed read
// leaves the stored value as it was, and a list already handed out stays valid after its
// replacement, because holders share ownership.
template <class T, class Read>
std::expected<std::shared_ptr<const std::vector<T>>, errs::Error> cached(
    duck::Connection& conn, std::mutex& mutex,
    std::optional<std::pair<std::string, std::shared_ptr<const std::vector<T>>>>& value, Read read,
    std::function<void()> counted) {
  auto stamp = tarvo_model::events::fingerprint(conn);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  if (!*stamp) return std::make_shared<const std::vector<T>>();
  std::lock_guard lock(mutex);
  if (value && value->first == **stamp) return value->second;
  auto fresh = read();
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  counted();
  auto shared = std::make_shared<const std::vector<T>>(std::move(*fresh));
  value = std::make_pair(**stamp, shared);
  return shared;
}

// Display name and description are taken as the definition has them, but a definition without a
// status leaves the item's own status in place.
template <class T>
void apply_definition(T& item, const control::Definitions& defs) {
  auto it = defs.find(item.subject_id);
  if (it == defs.end()) return;
  item.display_name = it->second.display_name;
  item.description = it->second.description;
  if (it->second.status) item.status = *it->second.status;
}

}  // namespace

// The JSON type keeps keys in the order they are assigned, and an absent optional is written as
// null, so the object has the same keys for every event.
Json event_json(const CatalogEvent& e) {
  Json out = Json::object();
  out["subjectId"] = e.subject_id;
  out["eventName"] = e.event_name;
  out["sourceId"] = e.source_id;
  out["sourceName"] = optional_text(e.source_name);
  out["events"] = e.events;
  out["firstSeenAt"] = optional_text(e.first_seen_at);
  out["lastSeenAt"] = optional_text(e.last_seen_at);
  out["displayName"] = optional_text(e.display_name);
  out["description"] = optional_text(e.description);
  out["status"] = e.status;
  return out;
}

Json property_json(const CatalogProperty& p) {
  Json out = Json::object();
  out["subjectId"] = p.subject_id;
  out["property"] = p.property;
  out["eventName"] = p.event_name;
  out["sourceId"] = p.source_id;
  out["sourceName"] = optional_text(p.source_name);
  out["dataType"] = optional_text(p.data_type);
  out["lastSeenAt"] = optional_text(p.last_seen_at);
  out["displayName"] = optional_text(p.display_name);
  out["description"] = optional_text(p.description);
  out["status"] = p.status;
  return out;
}

// Reduces a list of DuckDB types to one name: "BIGINT,DOUBLE" maps to number twice and gives
// "number", while "VARCHAR,BIGINT" gives "mixed". Nullopt means no type was seen, as when each
// sampled value was a JSON null.
std::optional<std::string> type_summary(std::optional<std::string_view> list) {
  std::string_view text = list.value_or("");
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  // The views point at the literals mapped() returns, not into the text being cut up.
  std::set<std::string_view> types;
  for (;;) {
    auto comma = text.find(',');
    std::string_view part = text::trim_ascii(text.substr(0, comma));
    if (!part.empty()) types.insert(mapped(part));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (types.empty()) return std::nullopt;
  if (types.size() == 1) return std::string(*types.begin());
  return "mixed";
}

// Groups the whole table with no look-back, so counts and first and last times cover all the rows,
// unlike the sampled properties.
std::expected<std::vector<CatalogEvent>, errs::Error> events(duck::Connection& conn) {
  auto stamp = tarvo_model::events::fingerprint(conn);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  if (!*stamp) return std::vector<CatalogEvent>{};
  const std::string f = sqltext::literal(kTimeFormat);
  auto r =
      conn.query(fmt::format("SELECT event_name, source_id, count(*),\n"
                             "strftime(min(event_time), {0}), strftime(max(event_time), {0})\n"
                             "FROM {1}\n"
                             "WHERE event_name IS NOT NULL\n"
                             "GROUP BY event_name, source_id",
                             f, table()));
  if (!r) return std::unexpected(errs::Error("reading the catalog's events").caused_by(std::move(r.error())));
  std::vector<CatalogEvent> out;
  out.reserve(r->row_count());
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    CatalogEvent e;
    auto name = text_at(*r, i, 0);
    auto source = text_at(*r, i, 1);
    auto count = r->int64(i, 2);
    if (!name || !source || !count) return std::unexpected(errs::Error("reading the catalog's events: a bad row"));
    e.event_name = std::move(*name);
    e.source_id = std::move(*source);
    // The subject comes from the event name alone, so the same event sent by two sources gives two
    // rows that share one definition.
    e.subject_id = control::event_subject(e.event_name);
    e.events = count->value_or(0);
    e.first_seen_at = optional_at(*r, i, 3);
    e.last_seen_at = optional_at(*r, i, 4);
    out.push_back(std::move(e));
  }
  return out;
}

// Samples each source's newest rows and unfolds their JSON into one row per key, source and event.
// Say the limit were 3 and the times 9, 8, 8, 8, 5: the three newest are 9, 8, 8, the cutoff is 8,
// four rows pass it, and row_number trims the tie to three. A source with fewer rows than the
// limit gets its oldest row in the window as cutoff and keeps them all.
std::expected<std::vector<CatalogProperty>, errs::Error> event_properties(duck::Connection& conn,
                                                                          std::optional<std::string_view> event) {
  auto stamp = tarvo_model::events::fingerprint(conn);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  if (!*stamp) return std::vector<CatalogProperty>{};
  // The event filter is left out of `newest`, so the window still ends at the source's last event
  // of any name; an event last sent 40 days before that lists no properties. The OBJECT test keeps
  // arrays from listing their indexes as keys.
  const std::string f = sqltext::literal(kTimeFormat);
  // The newest rows of each source within the look-back. Only the rows at or
  // after the time of a source's last row in line are numbered (`cutoff`,
  // from the newest times alone), where numbering every row of the look-back
  // sorted them all with their properties.
  const std::string sql = fmt::format(
      "WITH newest AS (\n"
      "SELECT source_id, max(event_time) AS newest FROM {0} GROUP BY source_id\n"
      "),\n"
      "cutoff AS (\n"
      "SELECT e.source_id, n.newest, list_min(max(e.event_time, {3})) AS cutoff\n"
      "FROM {0} AS e JOIN newest AS n ON e.source_id = n.source_id\n"
      "WHERE e.event_time >= n.newest - INTERVAL {2} DAY {4}\n"
      "GROUP BY e.source_id, n.newest\n"
      "),\n"
      "recent AS (\n"
      "SELECT e.source_id, e.event_name, e.event_time AS at, e.properties\n"
      "FROM {0} AS e JOIN cutoff AS c ON e.source_id = c.source_id\n"
      "WHERE e.event_time >= c.newest - INTERVAL {2} DAY AND e.event_time >= c.cutoff {4}\n"
      "QUALIFY row_number() OVER (PARTITION BY e.source_id ORDER BY e.event_time DESC) <= {3}\n"
      ")\n"
      "SELECT p.key, r.source_id, strftime(max(r.at), {1}),\n"
      "array_to_string(list(DISTINCT p.type) FILTER (WHERE p.type <> 'NULL'), ','),\n"
      "r.event_name\n"
      "FROM recent AS r, json_each(r.properties) AS p\n"
      "WHERE json_type(r.properties) = 'OBJECT' AND r.event_name IS NOT NULL\n"
      "GROUP BY p.key, r.source_id, r.event_name",
      table(), f, kLookBackDays, kPerSource, event ? "AND e.event_name = ?" : "");
  auto prepared = conn.prepare(sql);
  if (!prepared)
    return std::unexpected(errs::Error("reading the catalog's properties").caused_by(std::move(prepared.error())));
  // Bound twice because the filter's placeholder stands in both `cutoff` and `recent`; without an
  // event the text has no placeholder.
  if (event) prepared->bind_text(1, *event).bind_text(2, *event);
  auto r = prepared->execute();
  if (!r) return std::unexpected(errs::Error("reading the catalog's properties").caused_by(std::move(r.error())));
  std::vector<CatalogProperty> out;
  out.reserve(r->row_count());
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    CatalogProperty p;
    auto key = text_at(*r, i, 0);
    auto source = text_at(*r, i, 1);
    auto name = text_at(*r, i, 4);
    if (!key || !source || !name) return std::unexpected(errs::Error("reading the catalog's properties: a bad row"));
    p.property = std::move(*key);
    p.source_id = std::move(*source);
    p.event_name = std::move(*name);
    p.subject_id = control::prop_subject(p.event_name, p.property);
    p.last_seen_at = optional_at(*r, i, 2);
    // Kept in a local because type_summary reads it through a view.
    auto types = optional_at(*r, i, 3);
    p.data_type = type_summary(types ? std::optional<std::string_view>(*types) : std::nullopt);
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<std::shared_ptr<const std::vector<CatalogEvent>>, errs::Error> Cache::events(duck::Connection& conn) {
  return cached<CatalogEvent>(
      conn, events_.mutex, events_.value, [&conn] { return catalog::events(conn); },
      [this] {
        // The counter has its own mutex because event and property reads raise it while holding
        // different locks.
        std::lock_guard lock(counter_mutex_);
        ++reads_;
      });
}

// The full list lives in one slot, handled as for events; lists for a single event are kept by
// name, all under one fingerprint. The caller gets its own copy and may change it.
std::expected<std::vector<CatalogProperty>, errs::Error> Cache::properties(duck::Connection& conn,
                                                                           std::optional<std::string_view> event) {
  if (!event) {
    auto all = cached<CatalogProperty>(
        conn, properties_.mutex, properties_.value, [&conn] { return event_properties(conn, std::nullopt); },
        [this] {
          std::lock_guard lock(counter_mutex_);
          ++reads_;
        });
    if (!all) return std::unexpected(std::move(all.error()));
    return **all;
  }
  auto stamp = tarvo_model::events::fingerprint(conn);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  if (!*stamp) return std::vector<CatalogProperty>{};
  {
    // Held for the lookup only. The query below runs unlocked, so requests for different events do
    // not wait for each other, though two for the same event may both read.
    std::lock_guard lock(filtered_.mutex);
    if (filtered_.fingerprint == **stamp) {
      if (auto it = filtered_.lists.find(*event); it != filtered_.lists.end()) return it->second;
    }
  }
  {
    // Counted before the query, so a failed filtered read counts too, whereas cached() counts only
    // reads that succeeded.
    std::lock_guard lock(counter_mutex_);
    ++reads_;
  }
  auto read = event_properties(conn, event);
  if (!read) return std::unexpected(std::move(read.error()));
  std::lock_guard lock(filtered_.mutex);
  // A new fingerprint makes all the kept lists stale, and a full map is emptied whole rather than
  // by choosing an entry to drop, which bounds its size.
  if (filtered_.fingerprint != **stamp || filtered_.lists.size() >= kFilteredKept) {
    filtered_.lists.clear();
    filtered_.fingerprint = **stamp;
  }
  // Another caller may have stored this event since the lookup, so the entry is assigned over if
  // present.
  filtered_.lists.insert_or_assign(std::string(*event), *read);
  return std::move(*read);
}

// Fills the two full lists ahead of the first request. A failure is logged and not returned, and a
// failed event read skips the properties; lists for a single event are not filled.
void Cache::warm(duck::Connection& conn) {
  const auto start = std::chrono::steady_clock::now();
  auto read = events(conn);
  if (read) {
    auto props = properties(conn, std::nullopt);
    if (!props) {
      slog::warn(kTarget, "could not read the data catalog: " + props.error().chain());
      return;
    }
  } else {
    slog::warn(kTarget, "could not read the data catalog: " + read.error().chain());
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  slog::debug(kTarget, "data catalog read", {slog::num("seconds", seconds)});
}

std::uint64_t Cache::reads() const {
  std::lock_guard lock(const_cast<std::mutex&>(counter_mutex_));
  return reads_;
}

namespace {

// None before any name, then names by bytes.
bool name_less(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent names must compare as not less, or the sort would lose the strict ordering it
  // requires.
  if (!a || !b) return !a && b;
  return *a < *b;
}

}  // namespace

// Copies its input, since the list belongs to the cache and is shared. A source id without a name
// gets none and sorts first.
std::vector<CatalogEvent> named_and_sorted(const std::vector<CatalogEvent>& events,
                                           const std::map<std::string, std::string>& names) {
  std::vector<CatalogEvent> out = events;
  for (auto& e : out) {
    auto it = names.find(e.source_id);
    e.source_name = it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // The query promises no row order, so the keys run down to source_id, which separates two
  // sources that bear the same name.
  std::stable_sort(out.begin(), out.end(), [](const CatalogEvent& a, const CatalogEvent& b) {
    if (a.source_name != b.source_name) return name_less(a.source_name, b.source_name);
    if (a.event_name != b.event_name) return a.event_name < b.event_name;
    return a.source_id < b.source_id;
  });
  return out;
}

// Takes its list by value, as Cache::properties has already made a copy that can be changed in
// place.
std::vector<CatalogProperty> named_and_sorted(std::vector<CatalogProperty> out,
                                              const std::map<std::string, std::string>& names) {
  for (auto& p : out) {
    auto it = names.find(p.source_id);
    p.source_name = it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::stable_sort(out.begin(), out.end(), [](const CatalogProperty& a, const CatalogProperty& b) {
    if (a.source_name != b.source_name) return name_less(a.source_name, b.source_name);
    if (a.event_name != b.event_name) return a.event_name < b.event_name;
    if (a.property != b.property) return a.property < b.property;
    return a.source_id < b.source_id;
  });
  return out;
}

std::expected<std::vector<CatalogEvent>, errs::Error> define_events(control::ControlDb& db,
                                                                    std::vector<CatalogEvent> events) {
  auto defs = control::definitions(db);
  if (!defs) return std::unexpected(defs.error().error);
  for (auto& e : events) apply_definition(e, *defs);
  return events;
}

// Hands the sampled types to the control database and takes back the merged ones. A property sent
// by two sources appears twice in the pairs under one subject, and both rows then get the same
// merged type; a subject missing from the result keeps its sampled type.
std::expected<std::vector<CatalogProperty>, errs::Error> define_properties(control::ControlDb& db,
                                                                           std::vector<CatalogProperty> properties) {
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  pairs.reserve(properties.size());
  for (const auto& p : properties) pairs.emplace_back(p.subject_id, p.data_type);
  auto merged = control::merge_sampled_types(db, pairs);
  if (!merged) return std::unexpected(merged.error().error);
  for (auto& p : properties) {
    if (auto it = merged->find(p.subject_id); it != merged->end()) p.data_type = it->second;
  }
  auto defs = control::definitions(db);
  if (!defs) return std::unexpected(defs.error().error);
  for (auto& p : properties) apply_definition(p, *defs);
  return properties;
}

namespace {

std::expected<std::map<std::string, std::string>, errs::Error> source_names(control::ControlDb& db) {
  auto all = control::sources::sources(db);
  if (!all) return std::unexpected(std::move(all.error()));
  std::map<std::string, std::string> names;
  for (const auto& s : *all) names[s.id] = s.name;
  return names;
}

}  // namespace

// Sorting comes before the definitions are applied, so the order follows the event's own name and
// not its display name.
std::expected<std::vector<CatalogEvent>, errs::Error> listed_events(Cache& cache, duck::Connection& reader,
                                                                    control::ControlDb& db) {
  auto read = cache.events(reader);
  if (!read) return std::unexpected(std::move(read.error()));
  auto names = source_names(db);
  if (!names) return std::unexpected(std::move(names.error()));
  return define_events(db, named_and_sorted(**read, *names));
}

// With an event given, only that event's properties are read, and only their types are passed on
// to be merged.
std::expected<std::vector<CatalogProperty>, errs::Error> listed_properties(Cache& cache, duck::Connection& reader,
                                                                           control::ControlDb& db,
                                                                           std::optional<std::string_view> event) {
  auto read = cache.properties(reader, event);
  if (!read) return std::unexpected(std::move(read.error()));
  auto names = source_names(db);
  if (!names) return std::unexpected(std::move(names.error()));
  return define_properties(db, named_and_sorted(std::move(*read), *names));
}

}  // namespace tarvo_engine::catalog
