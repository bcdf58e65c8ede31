// engine/api/mirror_snapshot.hpp: the consistent read behind the Google Ads
// route that shows a waiting fetch: the fetch record and what the fetch
// changes, both from one state of the database.
//
//   auto r = read_mirror_snapshot(db, source_id);   // on the blocking pool
//   if (!r) return internal_error(r.error());
//   if (!*r) return json(nullptr);                  // nothing fetched is waiting
//
// The whole read, the comparison included, runs under one hold of the
// ControlDb lock; the object lists are dropped before the lock is released.
#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include "engine/control/google_ads.hpp"
#include "engine/google_ads_edits/changed_fields.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::api::google_ads_routes {

struct MirrorSnapshot {
  control::google_ads::FetchRecord fetch;
  google_ads_edits::ChangedFields summary;
};

// None when the source has no waiting fetch; SQLite errors unchanged.
std::expected<std::optional<MirrorSnapshot>, errs::Error> read_mirror_snapshot(control::ControlDb& db,
                                                                               std::string_view source_id);

}  // namespace tarvo_engine::api::google_ads_routes
