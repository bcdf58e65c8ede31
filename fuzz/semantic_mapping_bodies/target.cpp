// Fuzz target: the request bodies of the semantic-mapping routes (a create
// or replace, a pause or rename) through their readers, then what a save
// checks without the workspace: the required fields of the data type, the
// fit to its role, and the part SQL the view proof prepares, which never
// holds a NUL byte.
#include "fuzz/target.hpp"

#include <cstdlib>

#include "decode/decoder.hpp"
#include "engine/semantic_mappings/bodies.hpp"
#include "engine/semantic_mappings/contract.hpp"
#include "sqltext/quote.hpp"

void fuzz::run_one(std::string_view input) {
  namespace sm = tarvo_engine::semantic_mappings;
  (void)decode::from_json<sm::PatchMapping>(input);
  auto body = decode::from_json<sm::SaveMapping>(input);
  if (!body) return;
  if (body->data_type != "user" && body->data_type != "event" && body->data_type != "ad_data") return;
  if (!sm::validate_contract(body->data_type, body->column_mapping)) return;
  tarvo_engine::control::SemanticMapping record{.id = "fuzz",
                                                .input_type = body->input_type,
                                                .source_id = body->source_id,
                                                .table_schema = body->table_schema.value_or("raw"),
                                                .table_name = body->table_name.value_or("t"),
                                                .data_type = body->data_type,
                                                .column_mapping = body->column_mapping};
  auto sql = sm::proof_sql(record, {}, nullptr);
  if (sql && sqltext::has_nul(*sql)) std::abort();
}
