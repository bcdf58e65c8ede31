// ingest/manifest/columns/program.hpp: a stream's compiled column programs, which turn
// each record into one row.
//
//   auto program = columns::Program::compile(transform.columns, render);
//   if (!program) return std::unexpected(program.error());
//   auto ready = columns::Program::excluding(columns::Program::with_fields(*program, *transform.fields),
//                                            transform.exclude).keeping_record(transform.record);
//   columns::Row row = ready.row(std::move(record), context);
//
// Compiling splits every path and resolves every time zone once, so a row
// costs only the reading and the steps. Evaluating never fails: whatever
// cannot be read or converted becomes null. A program is shared read-only by
// every thread that makes rows; its only mutable part, the cache of the
// current time's texts, has its own lock.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/manifest/sections/transforms.hpp"

namespace simdjson::dom {
class element;
}

namespace tarvo_ingest::columns {

// A row: a JSON object whose keys keep the columns' order.
using Row = nlohmann::ordered_json;

// What the run tells a program about the row being made; borrowed for one
// call. Absent pointers are absent facts.
struct RowContext {
  const nlohmann::ordered_json* config = nullptr;  // setting name -> value
  std::string_view source_id;
  std::string_view job_id;
  const nlohmann::ordered_json* parent = nullptr;     // the parent record of a child stream
  const nlohmann::ordered_json* partition = nullptr;  // the run's partition value
  std::optional<std::string_view> window_first;       // the first day of the run's window
  std::chrono::sys_time<std::chrono::nanoseconds> now{};
};

// Renders a text of the manifest (a zone may be a template) in the run's
// template context.
using Render = std::function<std::expected<std::string, error::IngestError>(std::string_view)>;

struct CompiledColumn;
struct NowCache;
struct Places;
class RowBatch;

class Program {
 public:
  // The programs of a column set, or the first error in set order: a column
  // without a source, an md5 name that is no column, a zone that is no zone
  // name, or the render callback's own error.
  static std::expected<Program, error::IngestError> compile(const ColumnSet& set, const Render& render);
  // The same program with its answer lists gathered before every row.
  static Program with_fields(Program program, FieldsSpec fields);
  // The same program leaving these record keys out of a kept record.
  static Program excluding(Program program, std::vector<std::string> names);
  // The same program starting each row from the record's own entries.
  Program keeping_record(bool keep) const;

  // The row of one record; the record may be taken apart on the way.
  Row row(nlohmann::ordered_json record, const RowContext& context) const;
  // The row of one record still in its parsed document: the same row as of
  // the record built as a JSON value (integers that fit 64 signed bits
  // signed), with only what the columns read copied out of the document.
  Row row_from(simdjson::dom::element record, const RowContext& context) const;
  // Whether rows from records in their document may be made into a batch:
  // every row then holds the column names in order, and nothing else.
  bool batches() const { return distinct_names_ && !fields_ && !keep_record_; }
  // Appends the row `row_from` makes of the record to the batch, as cells;
  // only for a program that `batches`, into a batch that `takes` its names.
  void append_row(simdjson::dom::element record, const RowContext& context, RowBatch& batch) const;
  // The row of one line of text (trimmed by the caller), or none when the
  // line is not a JSON value. Only the parts of the line that the columns
  // read are parsed.
  std::optional<Row> row_text(std::string_view line, const RowContext& context) const;

  const std::vector<std::string>& names() const { return names_; }
  // Per column, whether it may take its value out of the record instead of
  // copying it (no later column reads that place).
  const std::vector<bool>& moves() const { return moves_; }

 private:
  friend struct Evaluation;
  std::vector<std::string> names_;
  std::shared_ptr<const std::vector<CompiledColumn>> columns_;
  std::vector<bool> moves_;
  // Of the moves, those a kept record allows (see `kept_moves` in program.cpp).
  std::vector<bool> kept_moves_;
  bool distinct_names_ = true;
  std::vector<std::string> excluded_;
  std::shared_ptr<const FieldsSpec> fields_;
  std::shared_ptr<NowCache> now_cache_;
  bool keep_record_ = false;
  // Every column only reads one path, with no step: a record in its
  // document is read without the evaluation's machinery.
  bool plain_ = false;
  // A plain program's places, walked once per record.
  std::shared_ptr<const Places> places_;
};

// Frees rows that are done with and empties the list. Cheaper than the
// list's own clear: the JSON library's destructor first moves the entries of
// every object and list onto a stack it allocates.
void release_rows(std::vector<Row>& rows);

// Gathers the answer lists of a record into one object under `into`; a
// record that is not an object stays as it is.
void apply_fields(const FieldsSpec& fields, nlohmann::ordered_json& record);

// A path text split at every "." (empty segments kept).
std::vector<std::string> split_path(std::string_view path);

// The value at a path inside a value, borrowed, or none. An object's entry
// is chosen by exact key; a list's element by a decimal index with an
// optional leading "+".
const nlohmann::ordered_json* value_at_path(const nlohmann::ordered_json& value, std::span<const std::string> path);
const nlohmann::ordered_json* value_at_path(const nlohmann::ordered_json& value, std::string_view path);

}  // namespace tarvo_ingest::columns
