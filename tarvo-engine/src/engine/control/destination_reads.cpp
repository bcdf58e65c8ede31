#include "engine/control/destination_reads.hpp"

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"

namespace tarvo_engine::control {

std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error> destination_reads(
    ControlDb& db, std::string_view destination_id) {
  return db.with(
      [&](sqlite::Connection& c) -> std::expected<std::vector<std::pair<std::string, std::string>>, errs::Error> {
        auto read = [](sqlite::Statement& s) {
          auto source = s.column_text(0);
          auto model = s.column_text(1);
          return source ? std::pair<std::string, std::string>{"source", *source}
                        : std::pair<std::string, std::string>{"model", model.value_or("")};
        };
        auto inputs =
            c.cached("SELECT source_id, model_id FROM destination_inputs WHERE destination_id = ?1 ORDER BY rowid");
        if (!inputs) return std::unexpected(std::move(inputs.error()));
        if (auto b = bind_all(**inputs, destination_id); !b) return std::unexpected(std::move(b.error()));
        auto out = collect_rows(**inputs, read);
        if (!out) return out;
        auto syncs = c.cached(
            "SELECT source_id, model_id FROM destination_syncs WHERE destination_id = ?1 ORDER BY created_at, id");
        if (!syncs) return std::unexpected(std::move(syncs.error()));
        if (auto b = bind_all(**syncs, destination_id); !b) return std::unexpected(std::move(b.error()));
        auto more = collect_rows(**syncs, read);
        if (!more) return more;
        out->insert(out->end(), more->begin(), more->end());
        return out;
      });
}

std::expected<std::vector<std::string>, errs::Error> destinations_syncing(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) {
    return first_texts(
        c,
        "SELECT DISTINCT d.id FROM destinations d JOIN destination_syncs s ON s.destination_id = d.id "
        "WHERE d.state = 'active' AND s.state = 'active' AND (s.source_id = ?1 OR s.model_id = ?1) ORDER BY d.id",
        id);
  });
}

std::expected<std::vector<std::string>, errs::Error> syncs_reading(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) {
    return first_texts(c,
                       "SELECT s.id FROM destination_syncs s LEFT JOIN models m ON m.id = s.model_id "
                       "WHERE s.source_id = ?1 OR s.model_id = ?1 OR m.source_id = ?1 ORDER BY s.id",
                       id);
  });
}

std::expected<std::vector<std::string>, errs::Error> destinations_reading(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) {
    return first_texts(
        c,
        "SELECT s.destination_id FROM destination_syncs s LEFT JOIN models m ON m.id = s.model_id "
        "WHERE s.source_id = ?1 OR s.model_id = ?1 OR m.source_id = ?1 "
        "UNION SELECT i.destination_id FROM destination_inputs i LEFT JOIN models m ON m.id = i.model_id "
        "WHERE i.source_id = ?1 OR i.model_id = ?1 OR m.source_id = ?1 ORDER BY 1",
        id);
  });
}

}  // namespace tarvo_engine::control
