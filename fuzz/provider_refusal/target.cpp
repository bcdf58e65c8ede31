// Fuzz target: a provider's refusal body through the words it is shown as,
// read as a JSON answer, an HTML page, an XML document and plain text. Valid UTF-8 stays
// valid, and a body nested past the answers' depth is shown as written.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>

#include "decode/json_reader.hpp"
#include "ingest/http/answer.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

void fuzz::run_one(std::string_view input) {
  namespace http = tarvo_ingest::http;
  const bool valid = text::valid_utf8(input);
  for (std::string_view type : {"application/json", "text/html; charset=utf-8", "application/xml", ""}) {
    const std::string shown = http::readable_body(input, type);
    if (valid && !text::valid_utf8(shown)) std::abort();
  }
  const std::string_view trimmed = text::trim_unicode(input);
  if (!trimmed.starts_with('<') && decode::nests_deeper_than(input, decode::kOutsideNesting) &&
      http::readable_body(input, "application/json") != trimmed) {
    std::abort();
  }
}
