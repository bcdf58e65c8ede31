// ingest/bigquery/sql.hpp: a manifest's BigQuery SQL template rendered with
// its values bound as query parameters.
//
//   auto sql = bigquery::bind_sql(templates,
//       "SELECT * FROM `{{ config.dataset }}.orders` WHERE day >= '{{ window.first }}' AND n > {{ vars.n }}",
//       context);
//   sql->text;         // "SELECT * FROM `shop.orders` WHERE day >= @p_0 AND n > @p_1"
//   sql->parameters;   // p_0 STRING "2024-05-01", p_1 INT64 "3"
//
// A value written where SQL expects an expression becomes a parameter; one
// that is the whole of a quoted text replaces the quoted text by a
// parameter; one inside back-quotes (a table or column name, which BigQuery
// cannot bind) is written only when it holds letters, digits, "_", "-" and
// "." alone. Anything else is refused, so no value can change what the
// query says. A text without "{{" and "{%" is used unchanged.
//
// Pure; safe from any thread.
#pragma once
#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ingest/bigquery/query.hpp"

namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::bigquery {

Expected<Sql> bind_sql(const template_::Templates& templates, std::string_view text, const nlohmann::json& context);

}  // namespace tarvo_ingest::bigquery
