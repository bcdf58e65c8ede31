// Fuzz target: a Studio query's body (POST /v1/query) as a user's client
// sends it, else the whole input as the statement. A body that reads runs
// its page on a small warehouse under a short time limit: the page keeps to
// its clamped limit, every row has a cell for each column, an offset past
// the end gives no rows, and a statement that is refused is refused with a
// sentence.
#include "fuzz/target.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "decode/decoder.hpp"
#include "duck/duck.hpp"
#include "engine/api/studio_table_routes.hpp"
#include "engine/studio/page.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace {

duck::Connection& connection() {
  static std::optional<duck::Connection> conn = [] {
    auto c = tarvo_ingest::duckdb::open_in_memory();
    if (!c) std::abort();
    if (!c->query("CREATE SCHEMA raw; CREATE SCHEMA models; "
                  "CREATE TABLE raw.orders AS SELECT range AS id, 'o' || range AS name, [range, 2] AS parts "
                  "FROM range(30); CREATE VIEW models.weekly AS SELECT id FROM raw.orders")) {
      std::abort();
    }
    return std::optional<duck::Connection>(std::move(*c));
  }();
  return *conn;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  namespace studio = tarvo_engine::studio;
  using tarvo_engine::api::studio_table_routes::QueryRequest;
  QueryRequest body;
  if (auto read = decode::from_json<QueryRequest>(input)) {
    body = std::move(*read);
  } else {
    body.sql = std::string(input);
  }
  const studio::PageOptions options{
      .limit = body.limit, .nested_as_json = body.nested_as_json, .time_limit = std::chrono::milliseconds(200)};
  auto page = studio::run_query_page_with(connection(), body.sql, options, body.offset);
  if (!page) {
    if (page.error().text().empty()) std::abort();
    return;
  }
  if (page->limit < 1 || page->limit > 1000 || page->rows.size() > page->limit) std::abort();
  for (const auto& row : page->rows) {
    if (row.size() != page->columns.size()) std::abort();
  }
  if (body.offset >= page->total_rows && !page->rows.empty()) std::abort();
}
