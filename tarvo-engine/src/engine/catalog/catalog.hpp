// engine/catalog/catalog.hpp: the event catalog: which events each source
// delivered into the canonical events table and which properties they
// carry, with the names and statuses users gave them.
//
//   auto events = cache.events(conn);                      // read once per producer fingerprint
//   auto props = cache.properties(conn, "Order Completed"); // from the cached list when current
//   auto shown = define_events(db, sort_events(with_names(*events, names)));
//
// Reading the canonical events is expensive, so one cache per engine keeps
// the raw lists, keyed by the fingerprint of the models that produce the
// events, and reads again only when a producer was rebuilt.
//
// Threads: every operation blocks (warehouse, control database); run them
// on the blocking pool, each caller with its own warehouse connection. The
// two cache entries have a mutex each, held while a stale entry is read
// again so that waiting callers share the new list.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace duck {
class Connection;
}
namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::catalog {

struct CatalogEvent {
  std::string subject_id;
  std::string event_name;
  std::string source_id;
  std::string status = "active";
  std::optional<std::string> source_name;
  std::optional<std::string> first_seen_at;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::int64_t events = 0;
};

struct CatalogProperty {
  std::string subject_id;
  std::string property;
  std::string event_name;
  std::string source_id;
  std::string status = "active";
  std::optional<std::string> source_name;
  std::optional<std::string> data_type;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
};

nlohmann::ordered_json event_json(const CatalogEvent& e);
nlohmann::ordered_json property_json(const CatalogProperty& p);

// The property type of a comma-separated list of JSON type names ("[VARCHAR,
// BIGINT]" included): one type, "mixed" for several, none for none.
std::optional<std::string> type_summary(std::optional<std::string_view> list);

// Straight from the warehouse; empty lists before the canonical tables exist.
std::expected<std::vector<CatalogEvent>, errs::Error> events(duck::Connection& conn);
std::expected<std::vector<CatalogProperty>, errs::Error> event_properties(duck::Connection& conn,
                                                                          std::optional<std::string_view> event);

class Cache {
 public:
  std::expected<std::shared_ptr<const std::vector<CatalogEvent>>, errs::Error> events(duck::Connection& conn);
  std::expected<std::vector<CatalogProperty>, errs::Error> properties(duck::Connection& conn,
                                                                      std::optional<std::string_view> event);
  // Fills both entries; a failure is logged only.
  void warm(duck::Connection& conn);
  // How many times the warehouse was read for an entry (tests, benchmarks).
  std::uint64_t reads() const;

 private:
  template <class T>
  struct Entry {
    std::mutex mutex;
    std::optional<std::pair<std::string, std::shared_ptr<const std::vector<T>>>> value;
  };
  Entry<CatalogEvent> events_;
  Entry<CatalogProperty> properties_;
  // One event's properties as its own read gives them (the full list samples
  // each source's newest rows of every event, which may leave a rare event
  // out), for the fingerprint they were read at.
  struct Filtered {
    std::mutex mutex;
    std::string fingerprint;
    std::map<std::string, std::vector<CatalogProperty>, std::less<>> lists;
  };
  static constexpr std::size_t kFilteredKept = 64;
  Filtered filtered_;
  std::mutex counter_mutex_;
  std::uint64_t reads_ = 0;
};

// Source names by id, set on copies of the lists, then the fixed order:
// by source name (none first), event name, [property,] source id.
std::vector<CatalogEvent> named_and_sorted(const std::vector<CatalogEvent>& events,
                                           const std::map<std::string, std::string>& names);
std::vector<CatalogProperty> named_and_sorted(std::vector<CatalogProperty> properties,
                                              const std::map<std::string, std::string>& names);

// The user's definitions applied; for properties the sampled types are
// recorded first and the merged ones shown.
std::expected<std::vector<CatalogEvent>, errs::Error> define_events(control::ControlDb& db,
                                                                    std::vector<CatalogEvent> events);
std::expected<std::vector<CatalogProperty>, errs::Error> define_properties(control::ControlDb& db,
                                                                           std::vector<CatalogProperty> properties);

// The lists as the catalog shows them: read through the cache on the
// reader, named after the sources, in the fixed order, with the user's
// definitions (the event catalog's routes and the semantic registry).
std::expected<std::vector<CatalogEvent>, errs::Error> listed_events(Cache& cache, duck::Connection& reader,
                                                                    control::ControlDb& db);
std::expected<std::vector<CatalogProperty>, errs::Error> listed_properties(Cache& cache, duck::Connection& reader,
                                                                           control::ControlDb& db,
                                                                           std::optional<std::string_view> event);

}  // namespace tarvo_engine::catalog
