// engine/api/source_routes.hpp: the routes under /v1/sources: adding, listing,
// reading, editing and removing sources, their streams, syncs and re-syncs,
// credentials, the CSV upload, kept files, limits and verifications.
//
// Each handler checks what needs no stored data, then runs one body on the
// blocking pool (control database, warehouse, files, the secret store) and
// turns its outcome into the answer: a value, 404 "No source with this id.",
// or ApiError::internal. A route that would change a source while it syncs
// answers 409 with a sentence that begins "This source is syncing.".
//
// The bodies below are the blocking operations the handlers run; tests and
// the routes of other families call them too.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "engine/control/sources.hpp"
#include "engine/streams/streams.hpp"

namespace tarvo_engine::connectors {
class Connector;
}

namespace tarvo_engine::api::source_routes {

std::vector<Binding> bindings();

void list_sources(Call call);
void create_source(Call call);
void get_source(Call call);
void update_source(Call call);
void delete_source(Call call);
void sync_source(Call call);
void list_streams(Call call);
void update_streams(Call call);
void resync_stream(Call call);
void replace_source_values(Call call);
void upload_csv(Call call);
void source_file(Call call);
void source_limits(Call call);
void source_verifications(Call call);
void source_data_quality(Call call);
void run_source_data_quality(Call call);
void source_tables(Call call);
void source_datasets(Call call);
void source_query(Call call);
void table_preview(Call call);

// Blocking bodies.

// The source completed for an answer: its next sync time and its warnings.
control::sources::Source completed(EngineState& state, control::sources::Source source);
std::expected<std::optional<control::sources::Source>, errs::Error> load_source_with_next_sync(EngineState& state,
                                                                                               std::string_view id);
// The stream records of a source in manifest order, with their next sync
// times; none for no source, an empty list when its connector no longer
// resolves.
std::expected<std::optional<std::vector<streams::StreamSettings>>, errs::Error> load_streams(EngineState& state,
                                                                                             std::string_view id);
// Whether a source was removed. The caller holds the source's sync slot.
std::expected<bool, errs::Error> remove_source(EngineState& state, std::string_view id);

// The kept file's content type and bytes, nothing when the request names no
// servable file.
struct KeptFile {
  std::string content_type;
  std::string bytes;
};
std::expected<std::optional<KeptFile>, errs::Error> kept_file(EngineState& state, std::string_view id,
                                                              std::string_view stream, std::string_view name);

// The refusal of a change to a source read in place.
ApiError nothing_to_sync(const connectors::Connector& connector);

}  // namespace tarvo_engine::api::source_routes
