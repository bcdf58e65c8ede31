/*
 * Writes a compiled query as JSON, either as members of an object the caller has open or as a
 * whole object, with the second form built on the first so that both carry the same members.
 */
#include "query/compile/compiled.hpp"

#include "decode/json_writer.hpp"

namespace tarvo_query::compile {

void write_compiled_members(decode::JsonWriter& w, const CompiledQuery& compiled) {
  w.member("sql", compiled.sql);
  if (compiled.result_row_limit) w.member("resultRowLimit", *compiled.result_row_limit);
  if (compiled.breakdown_value_limit) w.member("breakdownValueLimit", *compiled.breakdown_value_limit);
  w.key("columns").begin_array();
  // The array keeps the order of the vector.
  for (const auto& c : compiled.columns) result::write_column(w, c);
  w.end_array().key("resolution").begin_array();
  for (const auto& r : compiled.resolution) result::write_resolution(w, r);
  w.end_array();
}

std::string write_json(const CompiledQuery& compiled) {
  decode::JsonWriter w;
  w.begin_object();
  write_compiled_members(w, compiled);
  w.end_object();
  return w.take();
}

}  // namespace tarvo_query::compile
