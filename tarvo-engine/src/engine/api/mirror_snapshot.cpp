#include "engine/api/mirror_snapshot.hpp"

#include "engine/control/control_db.hpp"

namespace tarvo_engine::api::google_ads_routes {

std::expected<std::optional<MirrorSnapshot>, errs::Error> read_mirror_snapshot(control::ControlDb& db,
                                                                               std::string_view source_id) {
  using Result = std::expected<std::optional<MirrorSnapshot>, errs::Error>;
  control::ControlDb::Hold hold(db);
  auto read = control::google_ads::read_snapshot(hold.connection(), source_id);
  if (!read) return Result(std::unexpect, std::move(read.error()));
  if (!*read) return Result(std::nullopt);
  auto types = control::google_ads::load_types(hold.connection(), (*read)->snapshot.fetch.api_version);
  if (!types) return Result(std::unexpect, std::move(types.error()));
  auto summary = google_ads_edits::changed_fields((*read)->snapshot, (*read)->fetched, (*read)->mirrored,
                                                  *types ? &**types : nullptr);
  MirrorSnapshot out{std::move((*read)->snapshot.fetch), std::move(summary)};
  // The object lists can be large; they go before another operation may take the lock.
  read->reset();
  return Result(std::move(out));
}

}  // namespace tarvo_engine::api::google_ads_routes
