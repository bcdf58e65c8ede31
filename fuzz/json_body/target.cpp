// Fuzz target: a provider's JSON answer through the body reader a run uses:
// simdjson's document, its conversion to an ordered JSON value, and that
// value written out and read back (what the reader hands on is JSON again).
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/http/json_body.hpp"

namespace run = tarvo_ingest::run;

void fuzz::run_one(std::string_view input) {
  auto document = run::JsonDocument::parse(input);
  if (!document) return;
  std::string text = document->to_json().dump();
  if (!run::parse_json_text(text)) std::abort();
}
