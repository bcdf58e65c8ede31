#include "engine/control/quality.hpp"

#include <string>

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"

namespace tarvo_engine::control {
namespace {

using json = nlohmann::ordered_json;

json parsed(const std::optional<std::string>& text) {
  json value = json::parse(text.value_or(""), nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? json(nullptr) : value;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json result_view(sqlite::Statement& s) {
  json result = parsed(s.column_text(4));
  auto part = [&result](const char* key) {
    return result.is_object() && result.contains(key) ? result[key] : json(nullptr);
  };
  return json{{"id", s.column_int64(0).value_or(0)},
              {"status", s.column_text(1).value_or("")},
              {"startedAt", s.column_text(2).value_or("")},
              {"finishedAt", s.column_text(3).value_or("")},
              {"expected", part("expected")},
              {"actual", part("actual")},
              {"message", part("message")},
              {"metadata", part("metadata")},
              {"jobId", optional_text(s.column_text(5))},
              {"alert", optional_text(s.column_text(6))}};
}

}  // namespace

std::expected<std::vector<StoredCheck>, errs::Error> quality_checks_where(ControlDb& db, std::string_view condition,
                                                                          std::string_view param) {
  std::string sql =
      "SELECT id, integration_id, model_id, stream, subject_id, check_name,\n"
      "check_kind, check_config, default_source IS NOT NULL, is_active FROM data_quality_checks WHERE ";
  sql += condition;
  sql += "\nORDER BY subject_id, check_name";
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<StoredCheck>, errs::Error> {
    auto st = c.cached(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, param); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**st, [](sqlite::Statement& s) {
      return StoredCheck{.id = s.column_text(0).value_or(""),
                         .source_id = s.column_text(1),
                         .model_id = s.column_text(2),
                         .stream = s.column_text(3).value_or(""),
                         .subject_id = s.column_text(4).value_or(""),
                         .name = s.column_text(5).value_or(""),
                         .kind = s.column_text(6).value_or(""),
                         .config = parsed(s.column_text(7)),
                         .is_default = s.column_int64(8).value_or(0) != 0,
                         .active = s.column_int64(9).value_or(0) != 0};
    });
  });
}

std::expected<std::vector<nlohmann::ordered_json>, errs::Error> quality_views(ControlDb& db,
                                                                              const std::vector<StoredCheck>& checks,
                                                                              std::int64_t limit) {
  return db.with([&](sqlite::Connection& c) -> std::expected<std::vector<json>, errs::Error> {
    auto st = c.cached(
        "SELECT id, status, started_at, finished_at, result, observed_by_job_id, alert\n"
        "FROM data_quality_results WHERE check_id = ?1 ORDER BY id DESC LIMIT ?2");
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<json> out;
    for (const auto& check : checks) {
      (*st)->reset();
      if (auto b = bind_all(**st, check.id, limit); !b) return std::unexpected(std::move(b.error()));
      auto results = collect_rows(**st, result_view);
      if (!results) return std::unexpected(std::move(results.error()));
      const json& config = check.config;
      json on_failure = config.is_object() && config.contains("on_failure") ? config["on_failure"] : json(nullptr);
      out.push_back(json{{"id", check.id},
                         {"stream", check.stream},
                         {"subjectId", check.subject_id},
                         {"sourceId", optional_text(check.source_id)},
                         {"modelId", optional_text(check.model_id)},
                         {"name", check.name},
                         {"kind", check.kind},
                         {"config", check.config},
                         {"onFailure", std::move(on_failure)},
                         {"default", check.is_default},
                         {"active", check.active},
                         {"results", json(std::move(*results))}});
    }
    return out;
  });
}

}  // namespace tarvo_engine::control
