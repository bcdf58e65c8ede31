// Fuzz target: an uploaded CSV file through the upload check and the reader
// a run uses, its header cleaned into columns and each record made a row.
// The first byte picks the delimiter; the rest is the file.
#include "fuzz/target.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/http/csv_source.hpp"

namespace csv = tarvo_ingest::csv_source;

void fuzz::run_one(std::string_view input) {
  static constexpr char kDelimiters[] = {',', ';', '\t', '|'};
  char delimiter = ',';
  if (!input.empty()) {
    delimiter = kDelimiters[static_cast<unsigned char>(input.front()) % sizeof kDelimiters];
    input.remove_prefix(1);
  }
  auto checked = csv::validate_csv_bytes(input, delimiter);
  volatile std::size_t seen = checked ? checked->columns.size() + checked->rows : checked.error().message.size();

  csv::Reader reader(std::make_unique<std::istringstream>(std::string(input)), delimiter);
  auto header = reader.next();
  if (!header || !*header) return;
  auto columns = csv::sanitize_headers(**header);
  // Every record is read. A short record still makes a row of every column,
  // so rows are made only up to a number of cells: a wide header over many
  // short lines would otherwise spend the time on output alone.
  std::size_t cells = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    auto record = reader.next();
    if (!record || !*record) break;
    if (cells > (1u << 15)) continue;
    cells += columns.size() + 1;
    seen = seen + csv::record_to_row(columns, **record, "2026-01-02T03:04:05.000000+00:00").size();
  }
  (void)seen;
}
