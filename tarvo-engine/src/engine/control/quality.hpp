// engine/control/quality.hpp: the stored data-quality checks of sources and
// models, read with their newest results as the API shows them.
//
//   auto checks = quality_checks_where(db, "integration_id = ?1 AND is_active = 1", source_id);
//   auto views = quality_views(db, *checks, 10);   // one check view each, newest results first
//
// The condition is always one of the engine's own texts, never the user's;
// only the value bound as ?1 comes from a request. A stored configuration or
// result that is not JSON never fails a read: it shows as null.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

struct StoredCheck {
  std::string id;
  std::optional<std::string> source_id;
  std::optional<std::string> model_id;
  std::string stream;
  std::string subject_id;
  std::string name;
  std::string kind;
  nlohmann::ordered_json config;
  bool is_default = false;
  bool active = true;
};

// The checks matching the condition, ordered by subject and check name.
std::expected<std::vector<StoredCheck>, errs::Error> quality_checks_where(ControlDb& db, std::string_view condition,
                                                                          std::string_view param);

// Each check's view (id, stream, subjectId, sourceId, modelId, name, kind,
// config, onFailure, default, active, results) with at most `limit` of its
// results, newest first, in the order of the given checks.
std::expected<std::vector<nlohmann::ordered_json>, errs::Error> quality_views(ControlDb& db,
                                                                              const std::vector<StoredCheck>& checks,
                                                                              std::int64_t limit);

}  // namespace tarvo_engine::control
