// Fuzz target: a provider's answer to a lookup, read both ways a lookup reads
// one: by position (one status and body per request asked) and by key (the
// records at the results path paired with their key texts). The input is the
// answer's body; text that is not JSON is read as a setup value's list of
// comma-separated partition values instead.
#include "fuzz/target.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/http/json_body.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/run/lookup.hpp"
#include "ingest/run/pages.hpp"
#include "ingest/run/partitions.hpp"
#include "ingest/template/templates.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;

}  // namespace

void fuzz::run_one(std::string_view input) {
  static const template_::Templates templates;
  auto parsed = run::parse_json_text(input);
  if (!parsed) {
    volatile std::size_t n = run::comma_values(input).size();
    (void)n;
    return;
  }
  manifest::LookupSpec lookup;
  lookup.results = "results";
  lookup.key = "id";
  manifest::InOrderSpec in_order{.status = "code", .body = "body", .retries = 1};
  run::LookupIo io{
      .display_name = "Shop",
      .templates = templates,
      .send = {},
      .refused =
          [](std::uint16_t status, std::string_view body, const Json&, const Json&) {
            return error::IngestError{status >= 500 ? error::ErrorKind::Server : error::ErrorKind::NotFound,
                                      std::string(body.substr(0, 64))};
          },
      .warn = [](std::string) {},
  };
  std::vector<Json> requests{Json{{"id", "1"}}, Json{{"id", "2"}}, Json{{"id", "3"}}};
  Json context = Json{{"response", *parsed}};
  auto read = run::in_order(io, lookup, in_order, requests, context, Json::object());
  volatile std::size_t answered = read ? read->answered.size() : read.error().message.size();
  (void)answered;

  Json answer = std::move(*parsed);
  auto keyed = run::keyed_records(run::take_records(answer, "results"), lookup.key);
  volatile std::size_t pairs = keyed.size();
  (void)pairs;
}
