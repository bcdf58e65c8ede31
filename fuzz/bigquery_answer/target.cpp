// Fuzz target: an answer of BigQuery's query routes, read as a query job
// reads one: the body as a success (JSON, its schema and rows decoded) and as
// a refusal (its message, a missing table allowed or not).
#include "fuzz/target.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/bigquery/query.hpp"
#include "ingest/http/transport.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;

}  // namespace

void fuzz::run_one(std::string_view input) {
  for (std::uint16_t status : {200, 404, 502}) {
    http::Answer answer;
    answer.status = status;
    answer.body.pieces.emplace_back(input);
    answer.body.size = input.size();
    auto read = bigquery::send_json(answer, status == 404);
    if (!read || !*read) continue;
    const Json& value = **read;
    static const auto kFields = Json::json_pointer("/schema/fields");
    Json fields = value.is_object() && value.contains(kFields) ? value[kFields] : Json::array();
    const Json* rows = value.is_object() && value.contains("rows") ? &value["rows"] : nullptr;
    auto decoded = bigquery::decode_rows(fields, rows);
    volatile std::size_t n = decoded.size();
    (void)n;
    // Every cell of the answer under every type.
    for (const char* type : {"INT64", "FLOAT64", "BOOL", "TIMESTAMP", "JSON", "RECORD", "STRING"}) {
      Json field{{"name", "x"}, {"type", type}, {"mode", "REPEATED"}};
      volatile std::size_t d = bigquery::decode_cell(value, field).size();
      (void)d;
    }
  }
}
