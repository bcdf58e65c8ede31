// ingest/catalog/check_lists.hpp: the lists the manifest check gathers before it
// walks a manifest: the key-path prefixes where certain template variables
// may be read, the named paginators, the names choices and the sign-in keep,
// the names an expression reads that its place does not offer, and the
// templates inside a request value.
//
//   auto prefixes = catalog::each_paths(manifest);    // {"streams.orders."}
//   bool ok = path.starts_with(prefixes[0]);          // may read `partition`
//
// Each builder makes one pass and returns a new list; none reports a problem
// itself. Streams come in manifest order, named maps in declaration order.
// Pure; safe from any thread.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_ingest::manifest {
struct Manifest;
struct PaginatorSpec;
}  // namespace tarvo_ingest::manifest

namespace tarvo_ingest::catalog {

// A template found in a value: where it sits, and its text.
struct TemplateEntry {
  std::string path;
  std::string text;
  friend bool operator==(const TemplateEntry&, const TemplateEntry&) = default;
};

// A paginator declared under `paginators`: "paginators.<name>" and the
// declaration (which lives as long as the manifest).
struct PaginatorEntry {
  std::string path;
  const manifest::PaginatorSpec* paginator = nullptr;
};

// "streams.<name>.request." per stream with `parent`, then
// "setup.options.<name>.request." per options list with `parent`.
std::vector<std::string> parent_request_paths(const manifest::Manifest& m);
// "streams.<name>.lookup.request." per stream with `lookup`.
std::vector<std::string> lookup_request_paths(const manifest::Manifest& m);
// "streams.<name>." per stream with `each`.
std::vector<std::string> each_paths(const manifest::Manifest& m);
// "streams.<name>.request." per stream whose incremental window splits into slices.
std::vector<std::string> slice_request_paths(const manifest::Manifest& m);
// ("paginators.<name>", paginator) per entry of `paginators`.
std::vector<PaginatorEntry> named_paginators(const manifest::Manifest& m);

// The names other than status, response, headers, error and path.
std::vector<std::string> names_outside_error_rule(const std::set<std::string>& names);
// The names other than status, response, headers and error.
std::vector<std::string> names_outside_answer_rule(const std::set<std::string>& names);

// The detail keys of every setup options list, list by list; then the keys
// of the oauth2 sign-in's account values.
std::vector<std::string> kept_names(const manifest::Manifest& m);

// The templates of a request value: a text is one entry at `path`; lists and
// maps are walked by the two builders below; anything else holds none.
std::vector<TemplateEntry> value_templates(const nlohmann::ordered_json& value, std::string_view path);
// Each item's templates, the item at "<path>.<position>" (from 0).
std::vector<TemplateEntry> list_templates(const nlohmann::ordered_json& list, std::string_view path);
// Each entry's templates, at "<path>.<key>", in the map's order.
std::vector<TemplateEntry> map_templates(const nlohmann::ordered_json& map, std::string_view path);

// The longest run of ASCII letters, digits and underscores at the start.
std::string_view leading_name(std::string_view text);

}  // namespace tarvo_ingest::catalog
