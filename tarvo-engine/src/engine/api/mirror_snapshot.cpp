#include "engine/api/mirror_snapshot.hpp"

#include "engine/control/control_db.hpp"
#include "engine/google_ads_pull/fetch_load.hpp"

namespace tarvo_engine::api::google_ads_routes {

std::expected<std::optional<MirrorSnapshot>, errs::Error> read_mirror_snapshot(control::ControlDb& db,
                                                                               std::string_view source_id) {
  using Result = std::expected<std::optional<MirrorSnapshot>, errs::Error>;
  control::ControlDb::Hold hold(db);
  auto loaded = google_ads_pull::load_fetch(hold.connection(), source_id);
  if (!loaded) return Result(std::unexpect, std::move(loaded.error()));
  if (!*loaded) return Result(std::nullopt);
  auto& read = (*loaded)->read;
  const auto& types = (*loaded)->types;
  auto summary =
      google_ads_edits::changed_fields(read.snapshot, read.fetched, (*loaded)->compared, types ? &*types : nullptr);
  MirrorSnapshot out{std::move(read.snapshot.fetch), std::move(summary)};
  // The object lists can be large; they go before another operation may take the lock.
  loaded->reset();
  return Result(std::move(out));
}

}  // namespace tarvo_engine::api::google_ads_routes
