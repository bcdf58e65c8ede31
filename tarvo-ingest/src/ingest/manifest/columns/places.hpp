// ingest/manifest/columns/places.hpp: where a program's plain columns read a
// record still in its parsed document, found in one walk of the record.
//
//   auto places = columns::Places::plan(paths);   // once, from every column's path
//   columns::FoundPlaces found(paths.size());
//   places->find(record, found);                  // per record
//   if (const simdjson::dom::element* at = found[c]) use(*at);
//   found.put_cells(batch.add_row(names), batch, set_whole);   // or the row's cells at once
//
// Each object the paths go into is walked once, its entries in order. An
// object's entry is chosen by exact key (the last one when a key repeats,
// and then only below that last one); a list's element by a decimal index
// with an optional leading "+". A path whose place is not there finds
// nothing.
//
// Threads: a plan is read-only and shared by every thread that makes rows;
// a FoundPlaces belongs to one record's reading.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "ingest/manifest/columns/row_batch.hpp"

namespace tarvo_ingest::columns {

// A path segment read as a list index, or none.
std::optional<std::uint64_t> list_index(std::string_view segment);

// The element found for each column of one record.
class FoundPlaces {
 public:
  explicit FoundPlaces(std::size_t columns);
  FoundPlaces(const FoundPlaces&) = delete;
  FoundPlaces& operator=(const FoundPlaces&) = delete;

  // The element of column `c`, or none.
  const simdjson::dom::element* operator[](std::size_t c) const { return found_[c] ? &at_[c] : nullptr; }
  // Sets the null cell of each column found to its element's value (an
  // integer that fits 64 signed bits signed), in the batch that holds the
  // cells; a list or an object is set by `whole`.
  using SetWhole = void (*)(Cell& cell, simdjson::dom::element e, RowBatch& batch);
  void put_cells(std::span<Cell> cells, RowBatch& batch, SetWhole whole) const;
  void set(std::size_t c, simdjson::dom::element e) {
    new (&at_[c]) simdjson::dom::element(e);
    found_[c] = true;
  }

 private:
  static constexpr std::size_t kInline = 24;
  // Room for the elements, left unmade until a place is found.
  union Storage {
    Storage() {}
    simdjson::dom::element at[kInline];
  };
  Storage inline_;
  // Flags of bool, not char: a store through a char may change anything, so
  // the walk would read its own state again after every flag it sets.
  std::array<bool, kInline> inline_found_;
  std::unique_ptr<simdjson::dom::element[]> heap_;
  std::unique_ptr<bool[]> heap_found_;
  simdjson::dom::element* at_ = nullptr;
  bool* found_ = nullptr;
};

class Places {
 public:
  // The places of columns reading these paths (column i reads paths[i]).
  static std::shared_ptr<const Places> plan(std::span<const std::vector<std::string>> paths);

  // Finds every column's element in the record; the others stay unfound.
  void find(simdjson::dom::element record, FoundPlaces& found) const;

  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // The segments met under one place form a level, kept together; each
  // may end columns and lead to a level below.
  static constexpr std::uint32_t kNone = ~std::uint32_t(0);
  struct Step {
    std::string_view key;  // the segment as an object's key (its text is in `keys_`)
    // The segment read as a list index; none is past every list's end.
    std::uint64_t index = ~std::uint64_t(0);
    std::uint32_t first_end = 0;  // the columns whose path ends here: `ends_[first_end, + end_count)`
    std::uint32_t end_count = 0;
    std::uint32_t below = kNone;  // the level below, if any
    std::uint32_t slot = 0;       // this step's place among its level's steps with a level below
  };
  struct Level {
    std::uint32_t first = 0;  // its steps: `steps_[first, + count)`
    std::uint32_t count = 0;
    std::uint32_t deeper = 0;  // how many of them have a level below
  };

 private:
  Places() = default;
  struct Tree;
  void lay_out(const Tree& node, Step& step);
  void walk_step(const Step& step, simdjson::dom::element at, FoundPlaces& found) const;
  void walk_level(const Level& level, simdjson::dom::element at, FoundPlaces& found) const;

  // The record itself: the columns whose path is empty, and level 0.
  Step root_;
  std::vector<Step> steps_;
  std::vector<Level> levels_;
  std::vector<std::uint32_t> ends_;
  // A deque: the steps' keys view its texts, which stay put as it grows.
  std::deque<std::string> keys_;
};

}  // namespace tarvo_ingest::columns
