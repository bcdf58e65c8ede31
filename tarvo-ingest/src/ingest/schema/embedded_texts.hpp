// ingest/schema/embedded_texts.hpp: the built-in connector manifests and table
// schema files as the build embedded them (tarvo-ingest/connectors/<name>/
// connector.yaml and tarvo-ingest/schemas/<key>.json), byte for byte.
//
//   for (const auto& c : schema::embedded_connector_texts()) use(c.name, c.text);
//
// The catalog and the built-in schema table read these; nothing else should.
#pragma once
#include <span>
#include <string_view>

namespace tarvo_ingest::schema {

struct EmbeddedText {
  std::string_view name;  // a connector's folder name, or a schema key
  std::string_view text;
};

// The connector texts, sorted by folder name.
std::span<const EmbeddedText> embedded_connector_texts();
// The schema texts, sorted by key.
std::span<const EmbeddedText> embedded_schema_texts();

}  // namespace tarvo_ingest::schema
