// engine/models/store.hpp: making, changing and removing models: a SELECT
// kept as the view models.<slug> in the warehouse, with its row and inputs
// in the control database.
//
//   auto m = models::insert_model_view(state, "Weekly ROAS", std::nullopt, "SELECT ...", ModelOwner::user());
//   models::update(state, m->id, std::nullopt, std::nullopt, "SELECT ...");  // a user's edit
//   models::delete_model(state, m->id);
//   models::slugify(" Weekly ROAS (EU) ");   // "weekly_roas_eu"
//
// The warehouse comes first: a view that cannot be made leaves nothing
// behind, a row that cannot be stored takes its new view with it. Every
// view change and every status check of a change runs on the warehouse
// writer while its lock is held; SQL is read (analysed) before, on a reader
// of its own. Errors are Studio's: refusals 400, missing 404, conflicts 409,
// the rest wrapped. Blocking: run on the blocking pool.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/models.hpp"
#include "engine/models/readers.hpp"
#include "engine/studio/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::models {

// Who a new model belongs to.
struct ModelOwner {
  enum class Kind { User, Source, BuiltIn };
  Kind kind = Kind::User;
  std::string source_id;  // Source
  std::string key;        // Source: the connector's key; BuiltIn: the built-in key

  static ModelOwner user() { return {}; }
  static ModelOwner source(std::string source_id, std::string key) {
    return {Kind::Source, std::move(source_id), std::move(key)};
  }
  static ModelOwner built_in(std::string key) { return {Kind::BuiltIn, {}, std::move(key)}; }
};

// What the warehouse reads of one SELECT: the tables and views it reads and
// the statement as the warehouse renders it back, which views are made of.
struct SqlAnalysis {
  std::vector<TableRef> inputs;
  std::string sql;
};

// A stored table's SQL as it is read and checked: the time its last run
// began, "{INCREMENTAL_SINCE}", stands as the epoch, for any time reads the
// same tables.
std::string checkable_stored_sql(std::string sql);

// The slugs a source's model may not take: the built-in models' views.
inline constexpr std::string_view kReservedSlugs[] = {"ads",    "seo",       "social",
                                                      "events", "customers", "customer_source_records"};
// Whether the slug is one of kReservedSlugs, the views of qel's own models.
bool is_reserved_slug(std::string_view slug);

// Lower-cased (Unicode) and trimmed; a-z and 0-9 kept, every run of other
// characters one "_", none at either end; "m_" before a leading digit.
// Empty when nothing is left.
std::string slugify(std::string_view text);
// The slug of a new model's name; a source's model whose slug is reserved
// gets the first 12 characters of the source id (hyphens left out) after it.
std::string model_slug(std::string_view name, const ModelOwner& owner);

// "Name is required.", "Name can be at most 100 characters.", "Description
// can be at most 500 characters."; characters are Unicode scalar values.
std::expected<void, studio::StudioError> check_name_and_description(std::string_view name,
                                                                    const std::optional<std::string>& description);

using ModelResult = std::expected<control::Model, studio::StudioError>;

// A new model: its view first, then its row, then its first check. The
// analysis, when given, stands for the one the SQL would get on a reader.
ModelResult insert_model_view(api::EngineState& state, std::string_view name,
                              const std::optional<std::string>& description, std::string_view sql,
                              const ModelOwner& owner, const std::optional<SqlAnalysis>& analysis = std::nullopt);

// The shared step of every change of definition: a given name, description
// or SQL replaces the stored one (an empty description clears it); new SQL
// is refused when the model would read itself or a model that reads it. The
// view is replaced before the row is written, then the model and its readers
// are checked again.
ModelResult apply_definition(api::EngineState& state, const std::string& id, const std::optional<std::string>& name,
                             const std::optional<std::string>& description, const std::optional<std::string>& sql,
                             const std::optional<SqlAnalysis>& analysis = std::nullopt);

// A user's edit: built-in models are refused, a connector's model takes a
// new name only. The built-in models follow a model they gather, and the
// Customers' user-level properties a User Feature model; a failure of
// either is logged and does not fail the edit.
ModelResult update(api::EngineState& state, const std::string& id, const std::optional<std::string>& name,
                   const std::optional<std::string>& description, const std::optional<std::string>& sql);

// A user's removal: built-in models and a connector's models are refused.
// The built-in models and the Customers follow as after an edit.
std::expected<void, studio::StudioError> delete_model(api::EngineState& state, const std::string& id);

// Drops the tables of the model's attribution inputs (the first that cannot
// be dropped ends the removal with nothing else changed), then its view (or
// stored table), deletes its row and the identity mappings of its view, and
// records its former readers as they are now (invalid).
std::expected<void, studio::StudioError> remove_model(api::EngineState& state, const control::Model& model);

// Whether a model has the slug, or the warehouse has a view of that name in
// schema models.
std::expected<bool, studio::StudioError> view_taken(api::EngineState& state, const std::string& slug);

// The stored models' own operations (model_tables) use these three too: they
// live here, below it, since removal, edits and enablement need them.

// Drops models.<slug>, whichever of view or table it is; nothing when it is
// neither. On the writer connection, whose lock the caller holds.
std::expected<void, errs::Error> drop_output(duck::Connection& writer, const std::string& slug);

// Queues a run of a stored model (picked up by the next scheduler pass):
// the new job id, or nothing when the model is not a stored table, is gone
// or is disabled.
std::expected<std::optional<std::string>, errs::Error> queue_stored_run(api::EngineState& state,
                                                                        const std::string& model_id,
                                                                        std::string_view trigger);

// Whether the model is kept as a stored table rather than a view.
std::expected<bool, errs::Error> is_stored_table(api::EngineState& state, const std::string& model_id);

// While one is held for a model, no run of the model is claimed: what
// drops or replaces a model's output looks for a run under way only after
// taking one, so that a run claimed just after that look cannot write the
// table again once it went.
class RunsHeldOff {
 public:
  explicit RunsHeldOff(std::string model_id);
  RunsHeldOff(RunsHeldOff&& other) noexcept;
  RunsHeldOff& operator=(RunsHeldOff&&) = delete;
  RunsHeldOff(const RunsHeldOff&) = delete;
  RunsHeldOff& operator=(const RunsHeldOff&) = delete;
  ~RunsHeldOff();

 private:
  std::optional<std::string> model_id_;  // none once moved from
};

// A conflict "This model is running. {what} it when the run ends." while
// its stored table's run writes; else the model's runs held off until the
// returned hold goes.
std::expected<RunsHeldOff, studio::StudioError> not_running(api::EngineState& state, const std::string& id,
                                                            std::string_view what);

// Claims the queued job of the model unless its runs are held off: whether
// this call made it the running one.
std::expected<bool, errs::Error> claim_run(api::EngineState& state, const std::string& model_id,
                                           std::string_view job_id);

// Whether a semantic mapping other than a User Feature maps the model, or a
// User mapping names it (read errors count as not mapped); and whether it
// is a User Feature model.
struct Mapped {
  bool mapped = false;
  bool user_feature = false;
};
Mapped mapped(api::EngineState& state, const std::string& model_id);

}  // namespace tarvo_engine::models
