// engine/control/sources_list.hpp: what a list of sources reads for its
// next sync times and health warnings, read for all of them at once.
//
//   auto facts = sources::list_facts(db, all, since, 50);   // one per source, in order
//
// A list of a thousand sources would otherwise take the control database's
// lock and a read transaction a few times per source; here the reads of every
// source run on one reader connection (ControlDb::read), in one read
// transaction, so they wait for no writer and see one state of the file.
// Each read is one statement for all the sources (stream_state.hpp), with
// the answers and failures of each source's own reads.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::control::sources {

// A source's reads; none: not read here, the source reads it itself.
struct SourceListFacts {
  std::optional<std::expected<std::vector<StreamState>, errs::Error>> states;
  // The newest `limit` finished syncs.
  std::optional<std::expected<std::vector<SourceSyncJob>, errs::Error>> recent_jobs;
  // The no-data figures since `no_data_since`.
  std::optional<std::expected<NoDataSnapshot, errs::Error>> no_data;
  std::string no_data_since;
  // The time the list is evaluated at, the same for every source.
  std::chrono::system_clock::time_point now;
};

// Facts for each of `list` in its order, as of `now`. Only an active source that is not
// signed out has warnings and streams to read, so the others read nothing;
// the no-data figures are read for such a source that `reads_no_data` picks.
// A read whose statement fails is left unread for every source. An error
// only when the read transaction cannot start.
std::expected<std::vector<SourceListFacts>, errs::Error> list_facts(
    ControlDb& db, const std::vector<Source>& list, std::chrono::system_clock::time_point now,
    const std::string& no_data_since, const std::function<bool(const Source&)>& reads_no_data,
    std::int64_t recent_limit);

// The JSON array of the list, each source as Source::to_json gives it, with
// the bytes of that value's compact text (invalid UTF-8 written as U+FFFD),
// written in one pass without building the value. A source's config is
// written as the record holds it: the compact text its read keeps.
std::string list_json(const std::vector<Source>& list);
// The pieces of one source's text in that array: its object up to and
// without its "warnings" member and closing brace, and one warning's object.
void append_source_head(std::string& out, const Source& source);
void append_warning(std::string& out, const SourceWarning& warning);

}  // namespace tarvo_engine::control::sources
