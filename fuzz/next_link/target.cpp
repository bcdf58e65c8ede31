// Fuzz target: a provider's Link header read for its next link, and that link
// joined onto the address of the page that gave it. The input's first line is
// the page's address, the rest the header.
#include "fuzz/target.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/paginate/page.hpp"
#include "ingest/template/templates.hpp"

void fuzz::run_one(std::string_view input) {
  const auto line = input.find('\n');
  const std::string_view base = input.substr(0, line);
  const std::string header(line == std::string_view::npos ? std::string_view() : input.substr(line + 1));
  static const tarvo_ingest::template_::Templates templates;
  auto next = tarvo_ingest::template_::render_text(templates, "{{ link | link_next }}",
                                                   nlohmann::ordered_json{{"link", header}});
  const std::string link = next ? *next : header;
  const std::string joined = tarvo_ingest::paginate::resolve_next(base, link);
  // A link is only ever lengthened by the part of the address it leaves out.
  if (joined.size() > base.size() + link.size()) __builtin_trap();
}
