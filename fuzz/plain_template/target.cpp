// Fuzz target: a connector text through the plain renderer, against the
// template engine. Whenever render_plain gives a text, the engine must give
// the same one for the same context, and render_url from the context's JSON
// must give what it gives from the converted context.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/template/templates.hpp"
#include "ingest/template/url_path.hpp"
#include "jinja/value.hpp"

namespace {

using tarvo_ingest::template_::Templates;

const nlohmann::ordered_json& context() {
  static const nlohmann::ordered_json ctx = nlohmann::ordered_json::parse(R"({
    "config": {"account_id": "act_42", "page_size": 100, "neg": -7, "big": 18446744073709551615, "rate": 2.5,
               "on": true, "none": null, "list": [1, 2], "path": "../a b?c#d", "empty": ""},
    "secrets": {"token": "t0k3n"}, "partition": {"id": "p/1", "n": 3}, "true": "shadow", "range": "mine",
    "page": {"number": 2, "token": "abc%20def"}
  })");
  return ctx;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  static const Templates templates;
  static const jinja::Value converted = jinja::Value::from_json(context());
  if (auto plain = tarvo_ingest::template_::render_plain(templates, input, context())) {
    auto engine = tarvo_ingest::template_::render_text(templates, input, converted);
    if (!engine || *engine != *plain) std::abort();
  }
  auto url = tarvo_ingest::template_::render_url(templates, input, context());
  auto whole = tarvo_ingest::template_::render_url(templates, input, converted);
  if (url.has_value() != whole.has_value()) std::abort();
  if (url ? *url != *whole : url.error().message != whole.error().message) std::abort();
}
