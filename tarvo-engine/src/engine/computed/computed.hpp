// engine/computed/computed.hpp: computed properties in the warehouse:
// groupings and event-level formulas as views in schema `models`, each
// property's status from its last build, and previews of a formula on live
// data.
//
//   auto all = computed::list(state);              // makes the Default Channel Grouping once
//   auto p = computed::update(state, id, std::nullopt, document);   // checked, built, stored
//   computed::revalidate(state);                   // after a sync: every property built again
//   auto shown = computed::preview(state, formula, 7);
//
// A build that fails is not a failure of the operation: the property is
// stored with status "attention" and the build's error, and "live" once a
// later build succeeds. Blocking (the control database and the warehouse):
// run on the blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/control/computed.hpp"
#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::computed {

inline constexpr std::string_view kSeededSetting = "default_channel_grouping_seeded";
inline constexpr std::string_view kNoCustomers =
    "This workspace has no Customers yet, so user properties have nowhere to go. They appear once identity has run "
    "on a source with customer records.";
// Why an event-level property has nothing to read: the Events model's view
// is made once a source's table is mapped as Events.
inline constexpr std::string_view kNoEvents =
    "This workspace has no events yet, so event properties have nothing to read. They appear once a source's table "
    "is mapped as Events.";

// Every property, the most recently saved first. In a workspace that never
// settled it, the first listing makes the Default Channel Grouping when no
// property exists yet; after that it is never made again.
std::expected<std::vector<control::ComputedProperty>, errs::Error> list(api::EngineState& state);

// A new formula or event aggregate, checked, built and stored; its view name
// comes from its name, with "_2", "_3", ... when a property, a model or a
// view has it already.
std::expected<control::ComputedProperty, errs::Error> create(api::EngineState& state, const std::string& name,
                                                             const nlohmann::ordered_json& document);

// A property's new definition (and name, when given), checked, built and
// stored; the property keeps its kind.
std::expected<control::ComputedProperty, errs::Error> update(api::EngineState& state, const std::string& id,
                                                             const std::optional<std::string>& name,
                                                             const nlohmann::ordered_json& document);

// The same for a formula or an event aggregate, which keeps its kind and its
// level; the document is stored as the library writes it back.
std::expected<control::ComputedProperty, errs::Error> update_formula(api::EngineState& state,
                                                                     control::ComputedProperty property,
                                                                     const std::optional<std::string>& name,
                                                                     const nlohmann::ordered_json& document);

// Removes the property and its view; false when there is none.
std::expected<bool, errs::Error> remove(api::EngineState& state, const std::string& id);

// Builds every property again and stores its new status; the first error,
// after all were tried.
std::expected<void, errs::Error> revalidate(api::EngineState& state);

// After the Customers table's inputs changed: the user-level formulas and
// aggregates checked again and stored with their statuses (no view is
// rebuilt), then the aggregate table rebuilt.
std::expected<void, errs::Error> revalidate_users(api::EngineState& state);

// Customer identity's share of the Customers table: the columns of the live
// aggregates and the join that brings them; nothing while there is no live
// aggregate or its table is not built.
std::expected<std::optional<std::pair<std::string, std::string>>, errs::Error> customer_columns(
    api::EngineState& state);

// The properties a new formula can read at the level: at "user_profile" the
// Customers columns and the live aggregates, else the event columns and the
// event catalog's properties; each name once, first place kept.
std::expected<std::vector<std::string>, errs::Error> level_properties(api::EngineState& state, std::string_view level);

// Builds the property's warehouse object, sets its status from the build
// and stores it; the row as stored. A grouping whose document does not read
// or whose SQL cannot be made fails, and nothing is stored.
std::expected<control::ComputedProperty, errs::Error> save(api::EngineState& state, control::ComputedProperty property);

// CREATE OR REPLACE VIEW models."<view>" AS <select>, then a prepared read of
// it; the first error.
std::expected<void, errs::Error> replace_view(duck::Connection& conn, std::string_view view, std::string_view select);

// "live" without an error; else "attention" and the error with its causes.
void set_status(control::ComputedProperty& property, const std::optional<errs::Error>& error);

struct Preview {
  std::vector<std::string> inputs;                            // the leading columns of each row
  std::vector<std::vector<std::optional<std::string>>> rows;  // the inputs' values, then the property's
  std::string result_type;                                    // "number", "text", "boolean", "date"
};
// {"inputs": [...], "rows": [[...]], "resultType": "..."}.
nlohmann::ordered_json to_json(const Preview& preview);

// A formula's values on the newest 20 events of the last `days` days before
// the newest event, with the properties it reads; an event aggregate's on
// the 20 people with the highest value.
std::expected<Preview, errs::Error> preview(api::EngineState& state, const nlohmann::ordered_json& document,
                                            std::uint32_t days);

}  // namespace tarvo_engine::computed
