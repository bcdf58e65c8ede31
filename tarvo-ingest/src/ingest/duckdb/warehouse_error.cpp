#include "ingest/duckdb/warehouse_error.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "errs/error.hpp"

namespace tarvo_ingest::duckdb {

namespace {

constexpr std::string_view kNoColumn = "does not have a column with name \"";
constexpr std::string_view kWritingInto = "writing into ";

std::optional<std::string_view> missing_column(std::string_view text) {
  const auto at = text.find(kNoColumn);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + kNoColumn.size();
  const auto end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

}  // namespace

bool is_out_of_memory(std::string_view text) { return text.find("Out of Memory Error") != std::string_view::npos; }

error::IngestError warehouse_error(const errs::Error& error) {
  using error::ErrorKind;
  std::string text = error.chain();
  // By DuckDB's classification, not the text: a stopped database's text
  // names the full disk too, and only a restart brings it back.
  switch (::duck::kind(error)) {
    case ::duck::ErrorKind::Invalidated:
      return {.kind = ErrorKind::Internal,
              .message = "The warehouse stopped after a write to the disk failed. Restart qel to use it again.",
              .detail = std::move(text)};
    case ::duck::ErrorKind::DiskFull:
      return {.kind = ErrorKind::Internal,
              .message = "The disk is full. Free up space on this computer and try again.",
              .detail = std::move(text)};
    default:
      break;
  }
  if (is_out_of_memory(text)) {
    return {.kind = ErrorKind::Internal,
            .message = "qel did not have enough memory for this. Try again in a moment.",
            .detail = std::move(text)};
  }
  const std::string_view outer = error.message();
  if (outer.starts_with(kWritingInto)) {
    if (auto column = missing_column(text)) {
      std::string message = fmt::format("Could not write into {}: the table has no column \u201c{}\u201d.",
                                        outer.substr(kWritingInto.size()), *column);
      return {.kind = ErrorKind::Internal, .message = std::move(message), .detail = std::move(text)};
    }
  }
  return {.kind = ErrorKind::Internal, .message = std::move(text)};
}

}  // namespace tarvo_ingest::duckdb
