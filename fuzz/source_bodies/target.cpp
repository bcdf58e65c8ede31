// Fuzz target: a request body of the source routes through each of their
// readers (adding, changing, credentials, stream settings, re-sync, sync,
// an in-place query),
// a schedule value taken from it, its values as the setup of a source that
// reads BigQuery in place (an accepted project id and dataset id never hold a
// character that could change a request's path), and the stored texts of a source's model
// problem and access list; a body that reads is written back and read again.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/api/source_bodies.hpp"
#include "engine/control/sources.hpp"
#include "engine/in_place/in_place.hpp"

namespace api = tarvo_engine::api;
namespace sources = tarvo_engine::control::sources;

void fuzz::run_one(std::string_view input) {
  volatile std::size_t seen = 0;
  if (auto b = api::parse_new_source(input)) {
    seen = seen + b->connector.size();
    if (b->schedule) {
      auto schedule = api::parse_schedule(*b->schedule);
      seen = seen + (schedule ? 1 : schedule.error().size());
    }
    if (b->values) {
      nlohmann::ordered_json config = *b->values;
      nlohmann::ordered_json secrets = *b->values;
      if (tarvo_engine::in_place::prepare(config, secrets)) {
        auto plain = [](const nlohmann::ordered_json& v, std::string_view allowed) {
          if (!v.is_string()) return false;
          for (char c : v.get_ref<const std::string&>()) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      allowed.find(c) != std::string_view::npos;
            if (!ok) return false;
          }
          return true;
        };
        if (!plain(config["project_id"], "-.:")) std::abort();
        if (config.contains("dataset_id") && !plain(config["dataset_id"], "_")) std::abort();
      }
      if (auto pair = tarvo_engine::in_place::name_value(*b->values)) seen = seen + pair->first.size();
      auto again = api::parse_values_change(nlohmann::ordered_json{{"values", *b->values}}.dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      seen = seen + (again ? again->values.size() : again.error().size());
    }
  }
  if (auto b = api::parse_source_change(input)) seen = seen + b->name.value_or("").size();
  if (auto b = api::parse_values_change(input)) seen = seen + b->values.size();
  if (auto b = api::parse_streams_change(input)) seen = seen + b->streams.size();
  if (auto b = api::parse_resync(input)) seen = seen + b->from.size();
  if (auto b = api::parse_source_query(input)) seen = seen + b->sql.size() + (b->job ? b->job->id.size() : 0);
  if (auto b = api::read_sync_request(input)) seen = seen + (b->streams ? b->streams->size() : 0);
  if (auto p = sources::parse_model_problem(input)) seen = seen + sources::model_problem_json(*p).size();
  seen = seen + sources::parse_access(input).size();
  (void)seen;
}
