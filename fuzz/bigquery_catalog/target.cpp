// Fuzz target: BigQuery's answers as the in-place reads take them. The input
// is read as a listing page (datasets, tables, next page), a query results
// page and an error answer, as one table's JSON (list page or metadata)
// through `TableInfo::read`, as a result cell under each kind of schema field
// through `cell_value`, and as a kept table-list file through `read_kept`; a
// table record and a file that read are written and read back to the same.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/destinations/bigquery.hpp"
#include "engine/in_place/tables.hpp"

namespace in_place = tarvo_engine::in_place;
namespace bigquery = tarvo_engine::destinations::bigquery;
using Json = nlohmann::ordered_json;

void fuzz::run_one(std::string_view input) {
  volatile std::size_t seen = 0;
  seen = seen + bigquery::error_message(input).size();
  Json doc = Json::parse(input, nullptr, false);
  if (!doc.is_discarded()) {
    seen = seen + bigquery::dataset_ids(doc).size() + bigquery::page_tables(doc).size();
    seen = seen + (bigquery::next_page(doc) ? 1 : 0);
    bigquery::SourceQueryAnswer answer;
    bigquery::read_results(doc, answer);
    // Every row has one entry per column.
    for (const auto& row : answer.rows) {
      if (row.size() != answer.columns.size()) std::abort();
    }
    seen = seen + bigquery::query_answer_json(answer).dump(-1, ' ', false, Json::error_handler_t::replace).size();
    auto info = in_place::TableInfo::read(doc);
    const std::string kept = in_place::write_kept({.place = "p", .tables = {info}});
    auto back = in_place::read_kept(kept);
    // What the engine writes it must read again, unchanged.
    if (!back || in_place::write_kept(*back) != kept) std::abort();
    static const char* const kFields[] = {
        R"({"type":"INTEGER"})",
        R"({"type":"FLOAT64"})",
        R"({"type":"BOOL"})",
        R"({"type":"TIMESTAMP"})",
        R"({"type":"STRING","mode":"REPEATED"})",
        R"({"type":"RECORD","fields":[{"name":"a","type":"INTEGER"},{"name":"b","type":"RECORD","fields":[{"name":"c","mode":"REPEATED"}]}]})",
    };
    for (const char* f : kFields) {
      const Json field = Json::parse(f);
      for (bool typed : {false, true}) {
        auto text = bigquery::cell_text(bigquery::cell_value(doc, field, typed));
        seen = seen + (text ? text->size() : 0);
      }
    }
    seen = seen + (in_place::count_of(doc) ? 1 : 0);
    // The answer itself as a schema field.
    seen = seen + bigquery::cell_value(Json("1"), doc, true).size();
  }
  if (auto file = in_place::read_kept(input)) {
    const std::string text = in_place::write_kept(*file);
    auto again = in_place::read_kept(text);
    if (!again || in_place::write_kept(*again) != text) std::abort();
  }
  (void)seen;
}
