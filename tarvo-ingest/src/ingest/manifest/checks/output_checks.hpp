// ingest/manifest/checks/output_checks.hpp: a stream's transform columns and its
// output settings held against the stream's table schema.
//
//   auto hooks = checks::stream_check_hooks({});
//   auto found = checks::check_streams(manifest, templates, hooks);
//   // {"streams.orders.transform.columns.total: not a column of shop/orders",
//   //  "streams.orders.output.unique_keys: at least one key for load: merge"}
//
// A stream's rows land in a table whose columns its schema fixes, so a
// transform column the table lacks, a nested record given in the wrong form
// or a load mode without the keys it needs would only fail at load time, and
// an incremental cursor_field the rows do not hold would never move; these
// checks say so while the manifest is validated. A schema that cannot
// be read is reported, unless its key is one of `inferring` (its schema will
// be inferred from sample rows), and then the checks that need the schema
// are passed over.
//
// The hooks of one call belong to one walk of one manifest: the output hook
// remembers the table suffixes of the streams it has seen, so make fresh
// hooks for every manifest. Schemas are read through schema::embedded, so
// the calling thread's inline schemas are seen. Nothing is logged.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "ingest/manifest/checks/stream_checks.hpp"

namespace tarvo_ingest::schema {
struct Column;
}

namespace tarvo_ingest::manifest::checks {

// The schema lookup, the transform-column rule and the output rule for
// check_streams.
StreamCheckHooks stream_check_hooks(const std::vector<std::string>& inferring);

// The problems of one transform column `spec` given for the schema column
// `column`, with `spec` standing at `path`: nested programs must be given as
// `columns` for a record and as `items` for a repeated record, and name only
// the record's fields.
void check_nested_columns(const columns::ColumnSpec& spec, const schema::Column& column, std::string_view path,
                          std::vector<std::string>& out);

}  // namespace tarvo_ingest::manifest::checks
