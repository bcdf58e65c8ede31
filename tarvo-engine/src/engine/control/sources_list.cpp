#include "engine/control/sources_list.hpp"

#include "engine/control/control_db.hpp"

namespace tarvo_engine::control::sources {

std::expected<std::vector<SourceListFacts>, errs::Error> list_facts(
    ControlDb& db, const std::vector<Source>& list, std::chrono::system_clock::time_point now,
    const std::string& no_data_since, const std::function<bool(const Source&)>& reads_no_data,
    std::int64_t recent_limit) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<SourceListFacts>, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::vector<SourceListFacts> out(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Source& s = list[i];
      SourceListFacts& f = out[i];
      f.now = now;
      if (s.state != "active" || s.auth_failed_at) continue;
      f.states = stream_states(c, s.id);
      f.recent_jobs = recent_source_sync_jobs(c, s.id, recent_limit);
      if (reads_no_data(s)) {
        f.no_data = source_no_data_snapshot(c, s.id, no_data_since);
        f.no_data_since = no_data_since;
      }
    }
    // Nothing was written: the end of the transaction only lets go of the
    // read, and its failure changes none of what was read.
    (void)tx->commit();
    return out;
  });
}

}  // namespace tarvo_engine::control::sources
