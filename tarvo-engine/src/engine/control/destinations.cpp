#include "engine/control/destinations.hpp"

#include <set>

#include <fmt/format.h>

#include "engine/control/control_db.hpp"
#include "engine/control/destination_reads.hpp"
#include "engine/control/list_reads.hpp"

namespace tarvo_engine::control::destinations {
namespace {

using Json = nlohmann::ordered_json;
using Unexpected = std::unexpected<errs::Error>;

// The latest job is the one made last, whatever its time says: one stamped
// while the clock ran ahead must not stand for the jobs made after the clock
// was put back.
constexpr std::string_view kLatest = "ORDER BY rowid DESC LIMIT 1)";

std::string columns() {
  return fmt::format(
      "d.id, d.name, d.connector, d.state, d.config, d.created_at, d.updated_at, "
      "(SELECT id FROM jobs WHERE destination_id = d.id {0}, "
      "(SELECT status FROM jobs WHERE destination_id = d.id {0}, "
      "(SELECT error FROM jobs WHERE destination_id = d.id {0}, "
      "(SELECT MAX(finished_at) FROM jobs WHERE destination_id = d.id AND status IN ('completed', 'warning'))",
      kLatest);
}

Destination read_row(sqlite::Statement& st) {
  return Destination{
      .id = st.column_text(0).value_or(""),
      .name = st.column_text(1).value_or(""),
      .connector = st.column_text(2).value_or(""),
      .state = st.column_text(3).value_or(""),
      .config = json_object_or_empty(st.column_text(4).value_or("")),
      .created_at = st.column_text(5).value_or(""),
      .updated_at = st.column_text(6).value_or(""),
      .last_job_id = st.column_text(7),
      .last_job_status = st.column_text(8),
      .last_job_error = st.column_text(9),
      .last_synced_at = st.column_text(10),
  };
}

std::expected<void, errs::Error> run(sqlite::Connection& c, std::string_view sql, const auto&... params) {
  auto st = c.cached(sql);
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

std::expected<void, errs::Error> read_inputs(sqlite::Connection& c, Destination& d) {
  auto st = c.cached("SELECT source_id, model_id FROM destination_inputs WHERE destination_id = ?1 ORDER BY rowid");
  if (!st) return Unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, d.id); !b) return b;
  auto rows = collect_rows(**st, [](sqlite::Statement& s) {
    if (auto source = s.column_text(0)) return DestinationInput::source(*source);
    return DestinationInput::model(s.column_text(1).value_or(""));
  });
  if (!rows) return Unexpected(std::move(rows.error()));
  d.inputs = std::move(*rows);
  return {};
}

std::expected<void, errs::Error> insert_inputs(sqlite::Connection& c, std::string_view id,
                                               const std::vector<DestinationInput>& inputs) {
  constexpr std::string_view sql =
      "INSERT INTO destination_inputs (destination_id, source_id, model_id) VALUES (?1, ?2, ?3)";
  for (const auto& input : inputs) {
    std::optional<std::string> source;
    std::optional<std::string> model;
    if (input.kind == "source") {
      source = input.id;
    } else if (input.kind == "model") {
      model = input.id;
    } else {
      return Unexpected(errs::Error(fmt::format("unknown destination input kind {}", input.kind)));
    }
    if (auto done = run(c, sql, id, source, model); !done) return done;
  }
  return {};
}

errs::Error same(errs::Error e) { return e; }

}  // namespace

Json to_json(const DestinationInput& input) {
  Json out = Json::object();
  out["kind"] = input.kind;
  out["id"] = input.id;
  return out;
}

Json to_json(const Destination& d) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["id"] = d.id;
  out["name"] = d.name;
  out["connector"] = d.connector;
  out["state"] = d.state;
  out["config"] = d.config.is_object() ? d.config : Json::object();
  out["createdAt"] = d.created_at;
  out["updatedAt"] = d.updated_at;
  Json inputs = Json::array();
  for (const auto& input : d.inputs) inputs.push_back(to_json(input));
  out["inputs"] = std::move(inputs);
  out["syncs"] = d.syncs.is_array() ? d.syncs : Json::array();
  out["lastJobId"] = optional(d.last_job_id);
  out["lastJobStatus"] = optional(d.last_job_status);
  out["lastJobError"] = optional(d.last_job_error);
  out["lastSyncedAt"] = optional(d.last_synced_at);
  return out;
}

std::expected<std::optional<Destination>, errs::Error> destination(ControlDb& db, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM destinations d WHERE d.id = ?1", columns());
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<Destination>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, id); !b) return Unexpected(std::move(b.error()));
    auto row = first_row(**st, read_row);
    if (!row || !*row) return row;
    if (auto inputs = read_inputs(c, **row); !inputs) return Unexpected(std::move(inputs.error()));
    return row;
  });
}

std::expected<std::vector<Destination>, errs::Error> destinations(ControlDb& db) {
  static const std::string sql = fmt::format("SELECT {} FROM destinations d ORDER BY d.created_at DESC", columns());
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<Destination>, errs::Error> {
    std::expected<std::vector<Destination>, errs::Error> rows;
    {
      auto st = c.cached(sql);
      if (!st) return Unexpected(std::move(st.error()));
      rows = collect_rows(**st, read_row);
    }
    if (!rows) return rows;
    for (auto& d : *rows) {
      if (auto inputs = read_inputs(c, d); !inputs) return Unexpected(std::move(inputs.error()));
    }
    return rows;
  });
}

std::expected<void, errs::Error> insert_destination(ControlDb& db, std::string_view id, std::string_view name,
                                                    std::string_view connector, const Json& config,
                                                    const std::vector<DestinationInput>& inputs) {
  std::string now = timestamp(db.now());
  std::string text = config.dump();
  return in_transaction<void>(db, same, [&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    if (auto done = run(c,
                        "INSERT INTO destinations (id, name, connector, state, config, created_at, updated_at) "
                        "VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?5)",
                        id, name, connector, text, now);
        !done) {
      return done;
    }
    return insert_inputs(c, id, inputs);
  });
}

std::expected<void, errs::Error> update_destination(ControlDb& db, std::string_view id,
                                                    const DestinationChange& change) {
  std::string now = timestamp(db.now());
  return in_transaction<void>(db, same, [&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    // One removed since the caller read it is left gone: its inputs would
    // fail on its key, or outlive it.
    auto there = any_row(c, "SELECT 1 FROM destinations WHERE id = ?1", id);
    if (!there) return Unexpected(std::move(there.error()));
    if (!*there) return {};
    if (change.name) {
      if (auto done = run(c, "UPDATE destinations SET name = ?2 WHERE id = ?1", id, *change.name); !done) return done;
    }
    if (change.state) {
      if (auto done = run(c, "UPDATE destinations SET state = ?2 WHERE id = ?1", id, *change.state); !done) {
        return done;
      }
    }
    if (change.inputs) {
      if (auto done = run(c, "DELETE FROM destination_inputs WHERE destination_id = ?1", id); !done) return done;
      if (auto done = insert_inputs(c, id, *change.inputs); !done) return done;
      if (auto done = run(c,
                          "DELETE FROM push_state WHERE destination_id = ?1 AND source_id NOT IN "
                          "(SELECT source_id FROM destination_inputs "
                          "WHERE destination_id = ?1 AND source_id IS NOT NULL)",
                          id);
          !done) {
        return done;
      }
    }
    return run(c, "UPDATE destinations SET updated_at = ?2 WHERE id = ?1", id, now);
  });
}

std::expected<void, errs::Error> delete_destination(ControlDb& db, std::string_view id) {
  return db.with([&](sqlite::Connection& c) { return run(c, "DELETE FROM destinations WHERE id = ?1", id); });
}

std::expected<std::vector<std::string>, errs::Error> destinations_sending(ControlDb& db,
                                                                          const std::vector<std::string>& sources,
                                                                          const std::vector<std::string>& models) {
  std::set<std::string> ids;
  std::vector<std::string> all = sources;
  all.insert(all.end(), models.begin(), models.end());
  for (const auto& one : all) {
    auto found = db.with([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
      auto st = c.cached(
          "SELECT DISTINCT d.id FROM destinations d JOIN destination_inputs i ON i.destination_id = d.id "
          "WHERE d.state = 'active' AND (i.source_id = ?1 OR i.model_id = ?1) ORDER BY d.id");
      if (!st) return Unexpected(std::move(st.error()));
      if (auto b = bind_all(**st, one); !b) return Unexpected(std::move(b.error()));
      return collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
    });
    if (!found) return Unexpected(std::move(found.error()));
    ids.insert(found->begin(), found->end());
    auto syncing = destinations_syncing(db, one);
    if (!syncing) return Unexpected(std::move(syncing.error()));
    ids.insert(syncing->begin(), syncing->end());
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

std::expected<std::vector<std::string>, errs::Error> destination_sync_ids(ControlDb& db,
                                                                          std::string_view destination_id) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<std::string>, errs::Error> {
    auto st = c.cached("SELECT id FROM destination_syncs WHERE destination_id = ?1 ORDER BY created_at, rowid");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, destination_id); !b) return Unexpected(std::move(b.error()));
    return collect_rows(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
  });
}

std::expected<std::optional<std::string>, errs::Error> push_watermark(ControlDb& db, std::string_view destination_id,
                                                                      std::string_view source_id,
                                                                      std::string_view stream) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::optional<std::string>, errs::Error> {
    auto st = c.cached("SELECT watermark FROM push_state WHERE destination_id = ?1 AND source_id = ?2 AND stream = ?3");
    if (!st) return Unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, destination_id, source_id, stream); !b) return Unexpected(std::move(b.error()));
    return first_row(**st, [](sqlite::Statement& s) { return s.column_text(0).value_or(""); });
  });
}

std::expected<void, errs::Error> set_push_watermark(ControlDb& db, std::string_view destination_id,
                                                    std::string_view source_id, std::string_view stream,
                                                    std::string_view watermark) {
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO push_state (destination_id, source_id, stream, watermark, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (destination_id, source_id, stream) "
               "DO UPDATE SET watermark = excluded.watermark, updated_at = excluded.updated_at",
               destination_id, source_id, stream, watermark, now);
  });
}

std::expected<void, errs::Error> create_destination_job(ControlDb& db, std::string_view job_id,
                                                        std::string_view destination_id, std::string_view kind,
                                                        std::string_view trigger) {
  std::string now = timestamp(db.now());
  return db.with([&](sqlite::Connection& c) {
    return run(c,
               "INSERT INTO jobs (id, destination_id, kind, status, trigger, created_at) "
               "VALUES (?1, ?2, ?3, 'queued', ?4, ?5)",
               job_id, destination_id, kind, trigger, now);
  });
}

}  // namespace tarvo_engine::control::destinations
