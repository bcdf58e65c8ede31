#include "ingest/catalog/table_streams.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/manifest/manifest.hpp"
#include "ingest/run/partitions.hpp"
#include "text/case.hpp"

namespace tarvo_ingest::catalog {

using Json = nlohmann::ordered_json;
using error::ErrorKind;
using error::IngestError;

namespace {

// The stream whose `each` reads the setup field that lists the tables.
const manifest::Ordered<manifest::StreamSpec>::value_type* template_stream(const manifest::Manifest& manifest) {
  if (!manifest.dynamic_tables) return nullptr;
  for (const auto& entry : manifest.streams) {
    if (entry.second.each && entry.second.each->config == manifest.dynamic_tables) return &entry;
  }
  return nullptr;
}

bool table_name(std::string_view name) {
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  return !name.empty() && name.size() <= 63 && word(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}

IngestError not_a_table(const manifest::Manifest& manifest, std::string_view name) {
  return IngestError{ErrorKind::Config,
                     fmt::format("{} can't read a table named {}: a table name is letters, digits and underscores, "
                                 "starting with a letter or an underscore.",
                                 manifest.display_name, name)};
}

}  // namespace

std::expected<std::vector<std::string>, IngestError> listed_tables(const manifest::Manifest& manifest,
                                                                   const Json& config) {
  const auto* templ = template_stream(manifest);
  if (!templ) return std::vector<std::string>{};
  Json context = Json::object({{"config", config.is_object() ? config : Json::object()}});
  // The same reading of the setup value as a run's `each` gives.
  auto values = run::partition_values(*templ->second.each, context, templ->first, manifest, nullptr);
  if (!values) return std::unexpected(std::move(values.error()));
  std::vector<std::string> out;
  for (const auto& v : *values) {
    std::string name = v.is_string() ? v.get<std::string>() : v.dump();
    if (!table_name(name)) return std::unexpected(not_a_table(manifest, name));
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    for (const auto& seen : out) {
      // The warehouse does not tell names apart by case, so neither does the list.
      if (::text::iequals(seen, name)) {
        return std::unexpected(IngestError{
            ErrorKind::Config, fmt::format("{} can't read both {} and {}: their tables would be one, since table "
                                           "names here don't differ by case alone.",
                                           manifest.display_name, seen, name)});
      }
    }
    for (const auto& [other, spec] : manifest.streams) {
      if (::text::iequals(other, name) && &spec != &templ->second) {
        return std::unexpected(IngestError{
            ErrorKind::Config,
            fmt::format("{} can't read a table named {}: it has a stream of that name.", manifest.display_name, name)});
      }
    }
    out.push_back(std::move(name));
  }
  return out;
}

std::expected<std::shared_ptr<const manifest::Manifest>, IngestError> with_table_streams(
    std::shared_ptr<const manifest::Manifest> manifest, const Json& config) {
  const auto* templ = template_stream(*manifest);
  if (!templ) return manifest;
  auto tables = listed_tables(*manifest, config);
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (tables->empty()) {
    std::string label = *manifest->dynamic_tables;
    for (const auto& f : manifest->setup.fields) {
      if (f.key == label && !f.label.empty()) label = f.label;
    }
    return std::unexpected(IngestError{ErrorKind::Config, fmt::format("{} lists no table to read.", label)});
  }
  auto out = std::make_shared<manifest::Manifest>(*manifest);
  manifest::Ordered<manifest::StreamSpec> streams;
  for (const auto& entry : manifest->streams) {
    if (&entry != templ) {
      streams.push_back(entry);
      continue;
    }
    for (const auto& table : *tables) {
      manifest::StreamSpec spec = entry.second;
      // Each copy reads its one table, still as `partition`, and lands in a
      // table of its own name.
      spec.each = manifest::EachSpec{.values = std::make_shared<const Json>(Json::array({table}))};
      spec.display_name = table;
      spec.output.table_suffix.reset();
      streams.emplace_back(table, std::move(spec));
    }
  }
  out->streams = std::move(streams);
  return std::shared_ptr<const manifest::Manifest>(std::move(out));
}

}  // namespace tarvo_ingest::catalog
