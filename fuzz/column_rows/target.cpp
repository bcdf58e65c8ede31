// Fuzz target: one line of a connector's answer read as a record by the
// column programs' lazy line reader (columns::Program::row_text), which
// parses only the parts of the line that the columns read. A line that also
// reads as a whole JSON value must give the row that the value gives, and
// so must the line's parsed document read in place (Program::row_from) and
// the row appended from it to a batch (Program::append_row).
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "decode/decoder.hpp"
#include "ingest/http/json_body.hpp"
#include "ingest/manifest/columns/program.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/manifest/sections/transforms.hpp"
#include "ingest/manifest/yaml_node.hpp"

namespace {

namespace col = tarvo_ingest::columns;
using Json = nlohmann::ordered_json;

// Programs that read paths, list indices, whole records, nested columns and
// items, picks, md5 and conversions. `keys` is left out of the comparison:
// on a line it gives the object's text on purpose.
constexpr const char* kPrograms[] = {
    "{columns: {a: {from: x.y}, b: {from: l.01}, c: {from: [p, q, r]}, d: {from: ''}, e: {from: l.+1}}}",
    "{columns: {a: {record: true}, b: {from: x, to: integer}, c: {from: y, to: float}, d: {from: z, trim: true}}}",
    "{columns: {a: {from: o, columns: {x: {from: k}, y: {from: k.0}}}, b: {from: l, items: {x: {from: k}}}}}",
    "{columns: {a: {pick: {from: l, where: k, is: x, value: v}}, h: {md5: [a, b]}, b: {from: b, join: ','}}}",
    "{columns: {a: {from: t, as: unix_time}, b: {from: n, divide: 100}, c: {from: s, after_last: /, lower: true}}}",
    "{columns: {a: {from: l, pluck: [id or name, tags.*.name]}, b: {from: f, falsy_as_null: true}}}",
    "{record: true, exclude: [raw, id], columns: {b: {value: 2}, id: {from: id}, c: {from: c.d.e}}}",
    // Only plain paths: a record in its document is read along their tree.
    "{columns: {a: {from: x.y}, b: {from: l.01}, c: {from: l.+1.k}, d: {from: ''}, e: {from: o.k.0}, f: {from: x}}}",
};
constexpr const char* kKeys = "{columns: {a: {from: o, keys: {strip_prefix: $, drop: [b]}}, b: {from: o.c}}}";

col::Program compile(const char* yaml) {
  auto tree = tarvo_ingest::manifest::read_tree(yaml);
  if (!tree) std::abort();
  auto spec = decode::from_node<tarvo_ingest::manifest::TransformSpec>(*tree, decode::Dialect::Tree);
  if (!spec) std::abort();
  auto program = col::Program::compile(spec->columns, [](std::string_view text) {
    return std::expected<std::string, tarvo_ingest::error::IngestError>(std::string(text));
  });
  if (!program) std::abort();
  return program->keeping_record(spec->record);
}

struct Programs {
  std::vector<col::Program> compared;
  col::Program keys = compile(kKeys);
  Json config = Json::parse(R"({"zone": "UTC"})");
  Programs() {
    for (const char* p : kPrograms) compared.push_back(compile(p));
  }
};

std::string text_of(const Json& row) { return row.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void fuzz::run_one(std::string_view input) {
  static Programs programs;
  col::RowContext context;
  context.config = &programs.config;
  context.source_id = "src";
  const Json whole = Json::parse(input.begin(), input.end(), nullptr, false);
  if (auto document = tarvo_ingest::run::JsonDocument::parse(input)) {
    Json built;
    tarvo_ingest::run::build_json(document->root(), built);
    for (const auto& program : programs.compared) {
      const std::string in_place = text_of(program.row_from(document->root(), context));
      if (in_place != text_of(program.row(built, context))) std::abort();
      if (!program.batches()) continue;
      // Twice, so that the second row is read from a batch that holds one.
      col::RowBatch batch;
      program.append_row(document->root(), context, batch);
      program.append_row(document->root(), context, batch);
      std::vector<Json> rows;
      batch.take_rows(rows);
      if (rows.size() != 2 || text_of(rows[0]) != in_place || text_of(rows[1]) != in_place) std::abort();
    }
    if (text_of(programs.keys.row_from(document->root(), context)) != text_of(programs.keys.row(built, context))) {
      std::abort();
    }
  }
  for (const auto& program : programs.compared) {
    auto line = program.row_text(input, context);
    if (!line) continue;
    volatile std::size_t size = text_of(*line).size();
    (void)size;
    if (whole.is_discarded()) continue;
    if (text_of(*line) != text_of(program.row(whole, context))) std::abort();
  }
  if (auto line = programs.keys.row_text(input, context)) {
    volatile std::size_t size = text_of(*line).size();
    (void)size;
  }
}
