#include "query/execute/compiled.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "query/execute/values.hpp"

namespace tarvo_query::execute {

std::expected<result::QueryRunResult, error::QueryError> execute_compiled(duck::Connection& connection,
                                                                          const CompiledStatement& compiled,
                                                                          const ExecuteOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto statement = connection.prepare(compiled.sql);
  if (!statement) return std::unexpected(classified(statement.error()));
  auto stream = statement->stream();
  if (!stream) return std::unexpected(classified(stream.error()));

  // Each column's place in the row: a repeated name writes into the place of
  // its first column.
  const auto& names = stream->columns();
  std::vector<std::size_t> place(names.size());
  std::vector<bool> first(names.size(), true);
  std::size_t width = 0;
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::size_t seen = c;
    for (std::size_t b = 0; b < c; ++b) {
      if (first[b] && names[b] == names[c]) {
        seen = b;
        break;
      }
    }
    if (seen == c) {
      place[c] = width++;
    } else {
      first[c] = false;
      place[c] = place[seen];
    }
  }

  const std::optional<std::uint64_t> limit = options.row_limit ? options.row_limit : compiled.result_row_limit;
  std::vector<result::Row> rows;
  bool capped = false;
  while (!capped) {
    auto more = stream->next();
    if (!more) return std::unexpected(classified(more.error()));
    if (!*more) break;
    const std::size_t n = stream->rows();
    for (std::size_t r = 0; r < n; ++r) {
      if (limit && rows.size() == *limit) {
        capped = true;
        break;
      }
      result::Row row;
      row.reserve(width);
      for (std::size_t c = 0; c < names.size(); ++c) {
        result::Value v = result_value(stream->column(c), r);
        if (first[c])
          row.append(names[c], std::move(v));
        else
          row.value_at(place[c]) = std::move(v);
      }
      rows.push_back(std::move(row));
    }
  }

  result::QueryRunSuccess run;
  run.job_stats = result::finished_job_stats(result::elapsed_ms_since(start), rows.size());
  if (capped) run.job_stats.result_capped = true;
  run.columns.assign(compiled.columns.begin(), compiled.columns.end());
  run.rows = std::move(rows);
  run.sql = std::string(compiled.sql);
  run.resolution.assign(compiled.resolution.begin(), compiled.resolution.end());
  run.receipt = result::new_query_receipt();
  return result::QueryRunResult(std::move(run));
}

}  // namespace tarvo_query::execute
