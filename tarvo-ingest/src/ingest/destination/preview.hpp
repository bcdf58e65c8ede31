// ingest/destination/preview.hpp: what a sync would send, shown before it is
// saved or run: the selection's counts, the first rows rendered as they would
// stand in a request, and the rows and values that would be left out.
//
//   auto p = deliver::preview(conn, file, "draft", input, settings, context, 10);
//   // {"input":12,"pending":12,...,"bodies":[...],"skipped":{"missing Email":1},"leftOut":{}}
//
// Nothing is sent or committed: the selection's temporary tables are all it
// leaves. The work is bounded: at most 5,000 pending rows are examined.
#pragma once
#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "duck/duck.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/destination/prepare.hpp"
#include "ingest/destination/rows.hpp"
#include "ingest/error/ingest_error.hpp"

namespace tarvo_ingest::destination::deliver {

struct Preview {
  rows::SelectionCounts counts;
  std::vector<JsonValue> bodies;
  Counts skipped;
  Counts left_out;
};

// The counts' eight members, then bodies, skipped and leftOut.
nlohmann::ordered_json to_json(const Preview& preview);

std::expected<Preview, error::IngestError> preview(duck::Connection& conn, const DestinationFile& file,
                                                   std::string_view sync_id, const rows::Input& input,
                                                   const sync::SyncSettings& settings,
                                                   const nlohmann::ordered_json& context, std::size_t limit);

}  // namespace tarvo_ingest::destination::deliver
