#include "ingest/manifest/columns/row_batch.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo_ingest::columns {

namespace {

using J = nlohmann::ordered_json;

// Room kept past a clear, a mebibyte of cells and one of texts: a full
// slice of rows of a few columns. A batch that held more gives its room
// back, so that a read keeps little memory the job was not charged for.
constexpr std::size_t kKeptCells = (1 << 20) / sizeof(Cell);
constexpr std::size_t kKeptText = 1 << 20;

}  // namespace

std::int64_t Cell::int64() const { return std::bit_cast<std::int64_t>(bits); }
double Cell::float64() const { return std::bit_cast<double>(bits); }

RowBatch::RowBatch() = default;
// A batch moved from is empty, its room gone with its cells.
RowBatch::RowBatch(RowBatch&& other) noexcept
    : names_(std::move(other.names_)),
      cells_(std::move(other.cells_)),
      cell_count_(std::exchange(other.cell_count_, 0)),
      cell_room_(std::exchange(other.cell_room_, 0)),
      text_(std::move(other.text_)),
      values_(std::move(other.values_)),
      rows_(std::exchange(other.rows_, 0)) {}

RowBatch& RowBatch::operator=(RowBatch&& other) noexcept {
  if (this == &other) return *this;
  names_ = std::move(other.names_);
  cells_ = std::move(other.cells_);
  cell_count_ = std::exchange(other.cell_count_, 0);
  cell_room_ = std::exchange(other.cell_room_, 0);
  text_ = std::move(other.text_);
  values_ = std::move(other.values_);
  rows_ = std::exchange(other.rows_, 0);
  return *this;
}
RowBatch::~RowBatch() = default;

bool RowBatch::takes(const std::vector<std::string>& names) const { return rows_ == 0 || names == names_; }

void RowBatch::set_value(Cell& cell, J&& value) {
  switch (value.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      return;
    case J::value_t::boolean:
      cell.set_bool(value.get<bool>());
      return;
    case J::value_t::number_integer:
      cell.set_int(value.get<std::int64_t>());
      return;
    case J::value_t::number_unsigned:
      cell.set_uint(value.get<std::uint64_t>());
      return;
    case J::value_t::number_float:
      cell.set_double(value.get<double>());
      return;
    case J::value_t::string:
      set_text(cell, value.get_ref<const std::string&>());
      return;
    case J::value_t::object:
    case J::value_t::array:
    case J::value_t::binary:
      break;
  }
  cell.bits = values_.size();
  cell.kind = Cell::Kind::Value;
  values_.push_back(std::move(value));
}

void RowBatch::grow_cells(std::size_t n) {
  const std::size_t room = std::max({cell_count_ + n, 2 * cell_room_, std::size_t(64)});
  auto grown = std::make_unique<Cell[]>(room);
  std::copy_n(cells_.get(), cell_count_, grown.get());
  cells_ = std::move(grown);
  cell_room_ = room;
}

void RowBatch::put_null() { *new_cells(1) = Cell{}; }
void RowBatch::put_bool(bool value) { (*new_cells(1) = Cell{}).set_bool(value); }
void RowBatch::put_int(std::int64_t value) { (*new_cells(1) = Cell{}).set_int(value); }
void RowBatch::put_uint(std::uint64_t value) { (*new_cells(1) = Cell{}).set_uint(value); }
void RowBatch::put_double(double value) { (*new_cells(1) = Cell{}).set_double(value); }
void RowBatch::put_text(std::string_view text) { set_text(*new_cells(1) = Cell{}, text); }
void RowBatch::put(J&& value) { set_value(*new_cells(1) = Cell{}, std::move(value)); }

void RowBatch::end_row() { ++rows_; }

const J& RowBatch::value(const Cell& cell) const { return values_[cell.bits]; }

J RowBatch::json(const Cell& cell) const {
  switch (cell.kind) {
    case Cell::Kind::Null:
      return J();
    case Cell::Kind::False:
      return J(false);
    case Cell::Kind::True:
      return J(true);
    case Cell::Kind::Int:
      return J(cell.int64());
    case Cell::Kind::UInt:
      return J(cell.uint64());
    case Cell::Kind::Double:
      return J(cell.float64());
    case Cell::Kind::Text:
      return J(std::string(text(cell)));
    case Cell::Kind::Value:
      return values_[cell.bits];
  }
  return J();
}

void RowBatch::take_rows(std::vector<J>& rows) {
  rows.reserve(rows.size() + rows_);
  const std::size_t n = names_.size();
  for (std::size_t r = 0; r < rows_; ++r) {
    J row = J::object();
    auto& entries = row.get_ref<J::object_t&>();
    entries.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
      const Cell& at = cells_[r * n + c];
      entries.emplace_back(names_[c], at.kind == Cell::Kind::Value ? std::move(values_[at.bits]) : json(at));
    }
    rows.push_back(std::move(row));
  }
  clear();
}

void RowBatch::clear() {
  rows_ = 0;
  cell_count_ = 0;
  text_.clear();
  values_.clear();
  if (cell_room_ > kKeptCells) {
    cells_.reset();
    cell_room_ = 0;
  }
  if (text_.capacity() > kKeptText) std::string().swap(text_);
  values_.shrink_to_fit();
}

}  // namespace tarvo_ingest::columns
