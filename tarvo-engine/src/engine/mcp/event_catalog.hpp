// engine/mcp/event_catalog.hpp: the event catalog as AI tools read it, one
// entry per event rather than one row per event and source.
//
//   auto rows = tools::list(std::move(answer));          // GET /v1/catalog/events
//   for (auto& e : tools::catalog_events(rows)) ...      // {id, name, display_name, ..., events, sources}
//
// Pure function, safe from any thread; a CatalogFold is one thread's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::mcp::tools {

// One entry per distinct `subjectId` (JSON equality), in the order of each
// event's first row, whose first row gives `id`, `name`, `display_name`,
// `description` and `status`; `events` sums the rows' counts and `sources`
// holds one line per row. A count that is no signed 64-bit whole number adds
// nothing; the sum stops at the ends of that range instead of wrapping.
// The rows are taken: their values move into the entries.
std::vector<nlohmann::ordered_json> catalog_events(std::vector<nlohmann::ordered_json> rows);

// The same fold a row at a time, for rows read one at a time. Under
// Lines::names an entry's `sources` holds each row's `sourceName` (null when
// it has none) instead of the row's line, for a reader that shows only the
// names and should not hold every line.
class CatalogFold {
 public:
  enum class Lines { whole, names };
  explicit CatalogFold(Lines lines = Lines::whole);
  ~CatalogFold();
  CatalogFold(CatalogFold&&) noexcept;
  CatalogFold(const CatalogFold&) = delete;
  CatalogFold& operator=(const CatalogFold&) = delete;

  void reserve(std::size_t rows);
  void add(nlohmann::ordered_json row);
  std::vector<nlohmann::ordered_json> entries() &&;

 private:
  struct Gathered;
  Lines lines_;
  std::vector<nlohmann::ordered_json> entries_;
  std::vector<Gathered> gathered_;
  // Text subjects by their text, a view into the entry's own `id`, which
  // stays where it is however the entries move; other subjects by dump.
  std::unordered_map<std::string_view, std::size_t> texts_;
  std::unordered_map<std::string, std::size_t> others_;
};

}  // namespace tarvo_engine::mcp::tools
