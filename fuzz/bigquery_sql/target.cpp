// Fuzz target: a BigQuery SQL template rendered with its values bound as
// query parameters. The input is used twice: as a value placed in every
// position a template can put one (code, quotes, back-quotes, comments), and
// as the template text itself, and as the SQL a user sends to a warehouse
// read in place.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/bigquery/select_only.hpp"
#include "ingest/bigquery/sql.hpp"
#include "ingest/template/templates.hpp"

void fuzz::run_one(std::string_view input) {
  using namespace tarvo_ingest;
  static const template_::Templates templates;
  nlohmann::json context{{"v", std::string(input)}};
  const char* shapes[] = {
      "SELECT {{ v }} AS x",
      "SELECT * FROM t WHERE d = '{{ v }}'",
      "SELECT * FROM `{{ v }}.t` -- {{ v }}",
      "SELECT \"{{ v }}\", /* {{ v }} */ 1",
  };
  for (const char* shape : shapes) {
    auto sql = bigquery::bind_sql(templates, shape, context);
    // A value never reaches the SQL text except as a name part, which holds
    // nothing that could end the name.
    if (sql && sql->text.find('\'') != std::string::npos && std::string_view(shape).find('\'') != std::string::npos &&
        !input.empty()) {
      std::abort();
    }
  }
  auto own = bigquery::bind_sql(templates, input, context);
  volatile bool ok = own.has_value();
  (void)ok;
  // An accepted query never stays accepted with a second statement after it,
  // unless the text leaves a quote or comment open that swallows it.
  if (bigquery::check_select(input)) {
    auto two = bigquery::check_select(std::string(input) + "\n;\nDROP TABLE t");
    if (two) std::abort();
  }
}
