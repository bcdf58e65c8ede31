#include "engine/control/verifications.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"
#include "ingest/verify/verification.hpp"

namespace tarvo_engine::control {
namespace {

using json = nlohmann::ordered_json;
using tarvo_ingest::verify::status_word;

json number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
json number(const std::optional<double>& value) { return value ? number(*value) : json(nullptr); }

}  // namespace

nlohmann::ordered_json verification_json(const tarvo_ingest::verify::Verification& v) {
  json metrics = json::array();
  for (const auto& m : v.metrics) {
    json daily = json::array();
    for (const auto& d : m.daily) {
      daily.push_back(json{{"day", d.day},
                           {"source", number(d.source)},
                           {"local", number(d.local)},
                           {"matchPct", number(d.match_pct)},
                           {"status", status_word(d.status)}});
    }
    metrics.push_back(json{{"name", m.name},
                           {"status", status_word(m.status)},
                           {"source", number(m.source)},
                           {"local", number(m.local)},
                           {"matchPct", number(m.match_pct)},
                           {"daily", std::move(daily)}});
  }
  json out{{"name", v.name},
           {"label", v.label},
           {"firstDay", v.first_day},
           {"lastDay", v.last_day},
           {"tolerance", number(v.tolerance)},
           {"settlingFrom", v.settling_from},
           {"status", status_word(v.status)},
           {"metrics", std::move(metrics)}};
  if (v.message) out["message"] = *v.message;
  if (!v.left_out.empty()) out["leftOut"] = v.left_out;
  return out;
}

std::expected<void, errs::Error> add_verification(ControlDb& db, std::string_view source_id,
                                                  std::optional<std::string_view> job_id,
                                                  const tarvo_ingest::verify::Verification& outcome) {
  std::string status(status_word(outcome.status));
  std::string result;
  try {
    result = verification_json(outcome).dump();
  } catch (const json::exception& e) {
    // A text that is not valid UTF-8 cannot be written as JSON.
    return std::unexpected(errs::Error("writing the verification as JSON").caused_by(errs::Error(e.what())));
  }
  std::optional<std::string> job = job_id ? std::optional<std::string>(std::string(*job_id)) : std::nullopt;
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::string checked_at = timestamp(db.now());
    {
      auto st = c.cached(
          "INSERT INTO verifications (source_id, job_id, name, checked_at, status, result) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto b = bind_all(**st, source_id, job, outcome.name, checked_at, status, result); !b) return b;
      if (auto w = (*st)->run(); !w) return w;
    }
    {
      auto st = c.cached(
          "DELETE FROM verifications WHERE source_id = ?1 AND id NOT IN "
          "(SELECT id FROM verifications WHERE source_id = ?1 ORDER BY id DESC LIMIT ?2)");
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto b = bind_all(**st, source_id, kKeptVerifications); !b) return b;
      if (auto w = (*st)->run(); !w) return w;
    }
    return tx->commit();
  });
}

std::expected<std::vector<nlohmann::ordered_json>, errs::Error> verifications(ControlDb& db, std::string_view source_id,
                                                                              std::int64_t count) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<json>, errs::Error> {
    auto st = c.cached(
        "SELECT id, job_id, checked_at, result FROM verifications WHERE source_id = ?1 ORDER BY id DESC LIMIT ?2");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, source_id, count); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, [](sqlite::Statement& s) {
      json value = json::parse(s.column_text(3).value_or(""), nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded()) value = json::object();
      if (!value.is_object()) return value;
      value["id"] = s.column_int64(0).value_or(0);
      auto job = s.column_text(1);
      value["jobId"] = job ? json(*job) : json(nullptr);
      value["checkedAt"] = s.column_text(2).value_or("");
      return value;
    });
  });
}

}  // namespace tarvo_engine::control
