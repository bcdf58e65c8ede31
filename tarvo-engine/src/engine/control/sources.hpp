// engine/control/sources.hpp: the workspace's sources in the control database:
// the `sources` rows, the `Source` record the engine reports (the row plus
// facts about its latest jobs) and its JSON form.
//
//   sources::insert_source(db, id, "Shop", "shopify", config, 60);
//   auto s = sources::source(db, id);               // none for an unknown id
//   std::string body = (*s)->serialize();           // 18 keys, 19 with warnings
//
// Every operation holds the control database's lock from its first statement
// to its last; none checks that the id exists (a write to an unknown id
// changes nothing). Errors are the database's, unchanged. Stored JSON that
// does not read never fails a read: config gives {}, access [] and the model
// problem none.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::control::sources {

// The last problem met while keeping the models the source's connector ships.
struct ModelProblem {
  std::string message;
  std::string at;  // when this message was first recorded

  bool operator==(const ModelProblem&) const = default;
};

// One finding about a source's health; the optional fields are written only
// when present.
struct SourceWarning {
  std::string kind;  // "syncs_overdue", "no_new_data", "stream_failing" or "mapping_broken"
  std::string summary;
  std::optional<std::string> stream{};
  std::optional<std::string> stream_display_name{};
  std::optional<std::uint32_t> consecutive_failures{};
  std::optional<std::string> last_error{};
  std::optional<std::string> last_sync_at{};
  std::optional<std::int64_t> schedule_minutes{};

  bool operator==(const SourceWarning&) const = default;
};

struct Source {
  std::string id;
  std::string name;
  std::string connector;
  std::string state;   // "active" or "paused"
  std::string config;  // compact text of a JSON object, key order kept
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_job_id{};
  std::optional<std::string> last_job_status{};
  std::optional<std::string> last_job_error{};
  std::optional<std::string> last_synced_at{};
  std::optional<std::int64_t> schedule_minutes{};
  std::optional<std::string> auth_failed_at{};
  std::optional<std::string> last_job_created_at{};
  std::optional<std::string> next_sync_at{};  // filled by the scheduler's reading
  std::vector<std::string> access{};
  std::optional<ModelProblem> model_problem{};
  bool no_data_alerts_enabled = true;
  std::vector<SourceWarning> warnings{};  // filled by the scheduler's reading

  // The config as a JSON object.
  nlohmann::ordered_json config_object() const;
  // The JSON value: keys in record order, `warnings` only when there are some.
  nlohmann::ordered_json to_json() const;
  // The same, as compact text.
  std::string serialize() const;

  bool operator==(const Source&) const = default;
};

nlohmann::ordered_json warning_json(const SourceWarning& warning);
nlohmann::ordered_json model_problem_json(const ModelProblem& problem);

// Reads a stored model problem: both keys required, a key given twice
// refused, other keys skipped, only whitespace after the object.
std::optional<ModelProblem> parse_model_problem(std::string_view text);
// The stored access text as a list of names; anything but an array of
// strings gives an empty list.
std::vector<std::string> parse_access(std::string_view text);

// Writers.

// A new active source created now. A duplicate id, or an interval outside
// 15 to 10080 minutes, fails with the constraint error and inserts nothing.
std::expected<void, errs::Error> insert_source(ControlDb& db, std::string_view id, std::string_view name,
                                               std::string_view connector, const nlohmann::ordered_json& config,
                                               std::optional<std::int64_t> schedule_minutes);

// What `update_source` changes. For the schedule the outer option says
// whether to change it, the inner one whether to store a number or none.
struct SourceChange {
  std::optional<std::string> name{};
  std::optional<std::string> state{};
  std::optional<std::optional<std::int64_t>> schedule_minutes{};
  std::optional<bool> no_data_alerts_enabled{};
};

// All the given changes and a new updated_at in one transaction, or none of
// them.
std::expected<void, errs::Error> update_source(ControlDb& db, std::string_view id, const SourceChange& change);
// Deletes the row; its stream states, syncs and jobs go with it.
std::expected<void, errs::Error> delete_source(ControlDb& db, std::string_view id);
std::expected<void, errs::Error> set_source_access(ControlDb& db, std::string_view id,
                                                   const std::vector<std::string>& access);
std::expected<void, errs::Error> set_source_config(ControlDb& db, std::string_view id,
                                                   const nlohmann::ordered_json& config);
// None clears the mark. updated_at stays.
std::expected<void, errs::Error> set_source_auth_failed(ControlDb& db, std::string_view id,
                                                        std::optional<std::string_view> at);
// None clears the problem; the same message again keeps its first time.
// updated_at stays.
std::expected<void, errs::Error> set_source_model_problem(ControlDb& db, std::string_view id,
                                                          std::optional<std::string_view> message);

// Readers.

std::expected<std::optional<Source>, errs::Error> source(ControlDb& db, std::string_view id);
// Newest created first; one unreadable row fails the whole list. Read on a
// reader connection (ControlDb::read), so it does not wait for the lock.
std::expected<std::vector<Source>, errs::Error> sources(ControlDb& db);

}  // namespace tarvo_engine::control::sources
