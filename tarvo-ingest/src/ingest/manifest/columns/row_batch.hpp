// ingest/manifest/columns/row_batch.hpp: rows kept as cells, one per column,
// with their texts in one block, for the reads whose rows all have the same
// columns in the same order.
//
//   columns::RowBatch batch;
//   program.append_row(record, context, batch);   // one row, its cells after the last
//   for (std::size_t r = 0; r < batch.size(); ++r) use(batch.cell(r, c), batch.text(cell));
//   batch.take_rows(rows);                         // the same rows as JSON objects
//
// A row costs no allocation of its own: a number is held in its cell, a text
// in the batch's block, and only a list or an object is kept as a JSON value.
// Made into JSON objects, the rows are those the program makes one by one:
// the column names in order, each with its value (null when absent).
//
// Threads: a batch belongs to one task at a time.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::columns {

struct Cell {
  enum class Kind : std::uint8_t { Null, False, True, Int, UInt, Double, Text, Value };
  // The number's bits, a text's place in the block or a value's index.
  std::uint64_t bits = 0;
  // A text's length in bytes.
  std::uint32_t size = 0;
  Kind kind = Kind::Null;

  std::int64_t int64() const;
  std::uint64_t uint64() const { return bits; }
  double float64() const;

  // Set field by field: a cell made apart and copied in costs a stall of
  // the processor's stores for every cell.
  void set_bool(bool value) { kind = value ? Kind::True : Kind::False; }
  void set_int(std::int64_t value) {
    bits = std::bit_cast<std::uint64_t>(value);
    kind = Kind::Int;
  }
  void set_uint(std::uint64_t value) {
    bits = value;
    kind = Kind::UInt;
  }
  void set_double(double value) {
    bits = std::bit_cast<std::uint64_t>(value);
    kind = Kind::Double;
  }
};

class RowBatch {
 public:
  RowBatch();
  RowBatch(RowBatch&&) noexcept;
  RowBatch& operator=(RowBatch&&) noexcept;
  ~RowBatch();

  // The column names of every row; set by the first row after a clear.
  const std::vector<std::string>& names() const { return names_; }
  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // Whether rows with these names, in this order, may join the batch.
  bool takes(const std::vector<std::string>& names) const;

  // One row, cell by cell: `start_row`, one put per name, `end_row`.
  void start_row(const std::vector<std::string>& names) {
    if (rows_ == 0 && names_ != names) names_ = names;
  }
  void put_null();
  void put_bool(bool value);
  void put_int(std::int64_t value);
  void put_uint(std::uint64_t value);
  void put_double(double value);
  void put_text(std::string_view text);
  // A value of any kind; a list or an object is kept whole.
  void put(nlohmann::ordered_json&& value);
  void end_row();

  // Or a whole row of null cells at once, set in any order: the row counts
  // from here, and its cells stay in place until the next row is added.
  std::span<Cell> add_row(const std::vector<std::string>& names) {
    start_row(names);
    const std::size_t n = names_.size();
    Cell* at = new_cells(n);
    std::fill_n(at, n, Cell{});
    ++rows_;
    return {at, n};
  }
  // Sets a null cell of the batch to a text, kept in the batch's block, or
  // to a value of any kind.
  void set_text(Cell& cell, std::string_view text) {
    cell.bits = text_.size();
    cell.size = static_cast<std::uint32_t>(text.size());
    cell.kind = Cell::Kind::Text;
    text_.append(text);
  }
  void set_value(Cell& cell, nlohmann::ordered_json&& value);

  const Cell& cell(std::size_t row, std::size_t column) const { return cells_[row * names_.size() + column]; }
  std::span<const Cell> row_cells(std::size_t row) const { return {cells_.get() + row * names_.size(), names_.size()}; }
  std::string_view text(const Cell& cell) const { return {text_.data() + cell.bits, cell.size}; }
  // The list or object of a Value cell.
  const nlohmann::ordered_json& value(const Cell& cell) const;
  // The cell as a JSON value.
  nlohmann::ordered_json json(const Cell& cell) const;

  // Appends every row as a JSON object to `rows`, in order, and empties the
  // batch.
  void take_rows(std::vector<nlohmann::ordered_json>& rows);
  // Drops the rows; the room stays for the next ones unless it grew large.
  void clear();

 private:
  // Room for `n` more cells after the last, left as they are.
  Cell* new_cells(std::size_t n) {
    if (n > cell_room_ - cell_count_) grow_cells(n);
    Cell* at = cells_.get() + cell_count_;
    cell_count_ += n;
    return at;
  }
  void grow_cells(std::size_t n);

  std::vector<std::string> names_;
  // The cells of every row, in a block of their own: a vector's growth by
  // one row's cells costs a call and a loop for each row.
  std::unique_ptr<Cell[]> cells_;
  std::size_t cell_count_ = 0;
  std::size_t cell_room_ = 0;
  std::string text_;
  std::vector<nlohmann::ordered_json> values_;
  std::size_t rows_ = 0;
};

}  // namespace tarvo_ingest::columns
