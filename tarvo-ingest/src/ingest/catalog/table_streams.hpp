// ingest/catalog/table_streams.hpp: the streams of a connector whose setup
// lists the tables to read (`dynamic_tables`): its template stream, the one
// whose `each` reads that setup field, is repeated once per listed table,
// each copy a stream named by its table.
//
//   auto tables = catalog::listed_tables(manifest, config);   // {"customers", "orders"}, or the sentence
//   auto run = catalog::with_table_streams(manifest_ptr, config);
//   if (!run) return refuse(run.error().message);             // "Supabase can't read a table named …"
//   job.manifest = *run;                                      // streams customers, orders
//
// A listed name becomes a stream, a warehouse table and one segment of a
// request path, so it must be letters, digits and underscores, starting
// with a letter or an underscore, of at most 63 characters (as Postgres
// keeps names). Both functions are pure; call them from any thread.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::manifest {
struct Manifest;
}

namespace tarvo_ingest::catalog {

// The tables the setup values list, in their order without repeats; empty
// when the manifest lists no tables or has no template stream. A name that
// is no table name fails (kind config) with the sentence the user sees.
std::expected<std::vector<std::string>, error::IngestError> listed_tables(const manifest::Manifest& manifest,
                                                                          const nlohmann::ordered_json& config);

// The manifest a source's runs use: the given one when it lists no tables,
// else a copy with the template stream replaced, in its place, by one
// stream per listed table. Fails as listed_tables does, and when the setup
// lists no table at all ("{label} lists no table to read.").
std::expected<std::shared_ptr<const manifest::Manifest>, error::IngestError> with_table_streams(
    std::shared_ptr<const manifest::Manifest> manifest, const nlohmann::ordered_json& config);

}  // namespace tarvo_ingest::catalog
