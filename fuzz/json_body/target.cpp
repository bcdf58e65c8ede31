// Fuzz target: a provider's JSON answer through the body reader a run uses:
// simdjson's document, its conversion to an ordered JSON value, and that
// value written out and read back (what the reader hands on is JSON again);
// the answer read where it lies (in a buffer with room past its end) reads
// as its copy does and is left as it was.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/http/json_body.hpp"

namespace run = tarvo_ingest::run;

void fuzz::run_one(std::string_view input) {
  auto document = run::JsonDocument::parse(input);
  std::string in_place(input);
  in_place.reserve(input.size() + 128);
  auto read_in_place = run::JsonDocument::parse_in_place(in_place);
  if (in_place != input || read_in_place.has_value() != document.has_value()) std::abort();
  if (!document) return;
  if (read_in_place->to_json() != document->to_json()) std::abort();
  std::string text = document->to_json().dump();
  if (!run::parse_json_text(text)) std::abort();
}
