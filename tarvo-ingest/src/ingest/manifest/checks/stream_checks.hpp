// ingest/manifest/checks/stream_checks.hpp: the checks of each stream of a
// manifest: sections that make no sense together at run time (an NDJSON
// export that pages, a stream with both `each` and a parent) and names that
// lead nowhere (a paginator, a parent stream or an access never defined).
//
//   template_::Templates templates;
//   auto found = checks::check_streams(manifest, templates);
//   // {"streams.items.parent.stream: no stream named orders"}
//
// Streams are checked one after another in manifest order, every group of
// one stream before the next stream. The checks of transform columns and of
// the output against the stream's table schema run inside each stream at
// their own places; they are handed in as StreamRule hooks so that the table
// schemas are read where they belong.
//
// Pure: nothing is rendered (templates are only listed), nothing is logged;
// safe from any thread as long as the hooks are.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/manifest/manifest.hpp"

namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::manifest::checks {

// Adds the problems of one stream (its name, its spec) to the list.
using StreamRule = std::function<void(std::string_view name, const StreamSpec& stream, std::vector<std::string>&)>;

// The top-level column names of a table schema by its name, or none when
// the schema cannot be read.
using SchemaColumns = std::function<std::optional<std::vector<std::string>>(std::string_view schema)>;

struct StreamCheckHooks {
  // Where a stream's `each.from.column` is looked up; left empty, no schema
  // can be read and the column is not checked.
  SchemaColumns schema_columns;
  // Transform columns against the table schema, after the incremental
  // start and before the windows.
  StreamRule columns;
  // The output and table suffix, last in each stream.
  StreamRule output;
};

// Every stream's problems, stream by stream.
std::vector<std::string> check_streams(const Manifest& manifest, const template_::Templates& templates,
                                       const StreamCheckHooks& hooks = {});

}  // namespace tarvo_ingest::manifest::checks
