// Fuzz target: the run's readings of provider-given values: the cursor field
// of rows and the order of cursor texts, a time in any provider's form and
// its kept form (which must read back as the same instant), records taken
// out of an answer (also from its parsed document, which must split it as
// the built answer splits), the redaction of secrets in a text, and a value made one
// URL path segment.
// The first line is a dotted path (the cursor field and the records path),
// the second a secret, the rest one JSON answer or NDJSON rows.
#include "fuzz/target.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/http/json_body.hpp"
#include "ingest/run/cursor.hpp"
#include "ingest/run/page_document.hpp"
#include "ingest/run/pages.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/template/time.hpp"
#include "ingest/template/url_path.hpp"

void fuzz::run_one(std::string_view input) {
  using Json = nlohmann::ordered_json;
  auto line = [&input]() {
    auto nl = input.find('\n');
    std::string_view first = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    return first;
  };
  std::string_view path = line();
  std::string_view secret = line();

  std::vector<Json> rows;
  std::string_view rest = input;
  while (!rest.empty() && rows.size() < 64) {
    auto nl = rest.find('\n');
    Json row = Json::parse(rest.substr(0, nl), nullptr, false);
    if (!row.is_discarded()) rows.push_back(std::move(row));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  tarvo_ingest::run::CursorTracker tracker(path);
  tracker.observe_rows(rows);
  auto greatest = tracker.take_max();
  if (greatest) (void)tarvo_ingest::run::cursor_greater(*greatest, secret);
  (void)tarvo_ingest::run::cursor_greater(path, secret);
  for (std::string_view text : {path, secret}) {
    auto kept = tarvo_ingest::template_::canonical_time(text);
    if (!kept) continue;
    if (tarvo_ingest::template_::read_time(*kept) != tarvo_ingest::template_::read_time(text)) __builtin_trap();
  }

  Json answer = Json::parse(input, nullptr, false);
  if (!answer.is_discarded()) {
    auto document = tarvo_ingest::run::JsonDocument::parse(input);
    auto records = tarvo_ingest::run::take_records(answer, path);
    if (document) {
      auto split = tarvo_ingest::run::split_records(document->root(), path);
      Json taken = Json::array();
      for (auto record : split.records) tarvo_ingest::run::build_json(record, taken.emplace_back());
      if (taken.dump() != Json(records).dump() || split.response.dump() != answer.dump()) __builtin_trap();
    }
    (void)tarvo_ingest::run::with_nested(std::move(records), path);
  }

  std::vector<std::string> secrets{std::string(secret), std::string(path)};
  volatile std::size_t size = tarvo_ingest::run::redact(input, secrets).size();
  size = tarvo_ingest::template_::path_segment(input).size();
  (void)size;
}
