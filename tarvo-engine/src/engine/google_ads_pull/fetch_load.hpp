// engine/google_ads_pull/fetch_load.hpp: a staged pull read for merging or
// showing, with the user's own confirmed publishes replayed over it.
//
//   auto loaded = load_fetch(conn, source_id);   // none: no staged pull
//   summary = changed_fields(loaded->read.snapshot, loaded->read.fetched, loaded->compared, types);
//
// Google's copy cannot yet hold a batch confirmed after the pull began, so
// such batches are replayed onto the fetched objects (removals, creations
// under Google's names, updates). Mirrored objects pulled before a batch
// that the fetch already holds get its updates in `compared`, so comparing
// the two shows only what other hands changed in Google. Runs on the
// caller's held connection; nothing is written.
#pragma once
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/control/google_ads.hpp"
#include "errs/error.hpp"

namespace sqlite {
class Connection;
}

namespace tarvo_engine::google_ads_pull {

struct LoadedFetch {
  control::google_ads::SnapshotRead read;                     // `fetched` after the replay, by resource name
  std::vector<control::google_ads::MirroredObject> compared;  // the mirror with the publishes the fetch holds
  std::optional<google_ads_types::TypeList> types;            // stored for the fetch's API version
};

// A batch payload that does not read, or a stored type list that does not,
// fails the load.
std::expected<std::optional<LoadedFetch>, errs::Error> load_fetch(sqlite::Connection& conn, std::string_view source_id);

}  // namespace tarvo_engine::google_ads_pull
