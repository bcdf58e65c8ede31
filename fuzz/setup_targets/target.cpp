// Fuzz target: a setup value as a user types it, read where it decides what
// a source reaches: as the host a built-in connector calls (the setup-host
// rule and the fixed-suffix rule), and as the tables a source lists, each
// made a stream of its own. Every admitted host must be one a request can
// name, and every listed table one path segment.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/catalog/table_streams.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/run/context.hpp"
#include "ingest/template/templates.hpp"

namespace {

const std::shared_ptr<const tarvo_ingest::manifest::Manifest>& lister() {
  static const auto manifest = [] {
    auto m = tarvo_ingest::manifest::Manifest::parse(
        "connector: lister\nversion: 1\ndisplay_name: Lister\ndynamic_tables: tables\n"
        "setup: {sections: [{key: main, title: Main}], fields: [{key: tables, label: Tables, kind: text, section: "
        "main, required: true}]}\n"
        "streams:\n"
        "  table: {display_name: Rows, fetch_method: snapshot, each: {config: tables}, request: {url: '/{{ partition "
        "}}'}, output: {schema: x/row}}\n");
    if (!m) std::abort();
    return std::make_shared<const tarvo_ingest::manifest::Manifest>(std::move(*m));
  }();
  return manifest;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  using Json = nlohmann::ordered_json;
  const std::string value(input);
  tarvo_ingest::template_::Templates templates;
  const std::vector<std::string> hosts{"{{ config.url | host }}", "{{ config.url }}.myshopify.com"};
  Json context = Json::object({{"config", {{"url", value}}}});
  for (bool builtin : {false, true}) {
    auto rendered = tarvo_ingest::run::render_hosts(hosts, templates, context, builtin);
    for (const auto& h : rendered.hosts) {
      if (h.empty() || h.find('/') != std::string::npos || h.find('@') != std::string::npos) std::abort();
    }
  }
  auto streams = tarvo_ingest::catalog::with_table_streams(lister(), Json{{"tables", value}});
  if (streams) {
    for (const auto& [name, spec] : (*streams)->streams) {
      if (name.empty() || name.find_first_of("/.%?#") != std::string::npos) std::abort();
    }
  }
}
