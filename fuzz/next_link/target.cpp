// Fuzz target: a provider's Link header read for its next link, and that link
// read relative to the address of the page that gave it. The input's first
// line is the page's address, the rest the header.
#include "fuzz/target.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/http/url.hpp"
#include "ingest/template/templates.hpp"

void fuzz::run_one(std::string_view input) {
  const auto line = input.find('\n');
  const std::string_view base = input.substr(0, line);
  const std::string header(line == std::string_view::npos ? std::string_view() : input.substr(line + 1));
  static const tarvo_ingest::template_::Templates templates;
  auto next = tarvo_ingest::template_::render_text(templates, "{{ link | link_next }}",
                                                   nlohmann::ordered_json{{"link", header}});
  const std::string link = next ? *next : header;
  auto page = tarvo_ingest::http::parse_url(base);
  if (!page) return;
  // A link that joins onto the page is an absolute address again.
  if (auto joined = tarvo_ingest::http::resolve_url(*page, link)) {
    if (!tarvo_ingest::http::parse_url(joined->text())) __builtin_trap();
  }
}
