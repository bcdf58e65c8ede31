// engine/usage/events.hpp: the sharing switch, the install's anonymous id and the
// usage events the engine records.
//
//   usage::sync_ended(usage, db, job_id, source_id, "stripe", "failed", "auth", false);
//   usage::record(usage, db, "Welcome Viewed", nlohmann::ordered_json::object());
//
// Nothing is recorded unless the engine has an analytics endpoint and
// sharing is on. The event operations never fail towards their callers:
// their errors are dropped or logged, so a usage problem never breaks the
// work that triggered the event. `record` and the settings operations
// return their errors. All are synchronous; lock order: the usage queue's
// lock, then the control database's.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::usage {

class Usage;

struct Sharing {
  bool on = false;
  bool chosen = false;  // whether the user has set the switch
  bool operator==(const Sharing&) const = default;
};

struct Status {
  bool sharing = false;
  bool chosen = false;
  bool available = false;  // whether this engine has an analytics endpoint
  bool operator==(const Status&) const = default;
};

// What the desktop app tells about the Mac with its events.
struct MacFacts {
  std::optional<std::string> region;
  std::optional<std::string> os_version;
};

// What the "Source Added" event reads of the new source's connector.
struct ConnectorFacts {
  std::string id;
  std::uint32_t version = 0;
  bool oauth2 = false;    // its manifest signs in with OAuth 2
  bool in_place = false;  // it reads a warehouse in place
};

std::expected<Sharing, errs::Error> sharing(control::ControlDb& db);
// On where the region is two letters outside the list of regions that ask
// for consent first.
bool default_on(std::string_view region);
// Stores the choice, empties the queue when switched off, and gives the new status.
std::expected<Status, errs::Error> set_sharing(Usage& usage, control::ControlDb& db, bool on);
std::expected<Status, errs::Error> status(Usage& usage, control::ControlDb& db);
// Made on first use (a hyphenated UUID v4), then always the same.
std::expected<std::string, errs::Error> install_id(control::ControlDb& db);
std::expected<void, errs::Error> remember_mac(control::ControlDb& db, const std::optional<MacFacts>& mac);
// Tool, provider and action names as short lower-case labels, "other" when
// a name does not make one.
std::string label(std::string_view name);

// Queues the event with the common properties first; false when there is
// no queue or sharing is off.
std::expected<bool, errs::Error> record(Usage& usage, control::ControlDb& db, std::string_view event,
                                        const nlohmann::ordered_json& properties);
void record_or_log(Usage& usage, control::ControlDb& db, std::string_view event,
                   const nlohmann::ordered_json& properties);

// Checks an event the desktop app posts (`properties` an object, or null for
// none); the refusal's sentence, or nothing when it passes.
std::optional<std::string> check_app_event(std::string_view event, const nlohmann::ordered_json& properties);

std::expected<bool, errs::Error> app_opened(Usage& usage, control::ControlDb& db, const std::optional<MacFacts>& mac);
void source_added(Usage& usage, control::ControlDb& db, const ConnectorFacts& connector);
void source_removed(Usage& usage, control::ControlDb& db, std::string_view connector, std::string_view created_at);
void sync_ended(Usage& usage, control::ControlDb& db, std::string_view job_id, std::string_view source_id,
                std::string_view connector, std::string_view outcome, std::optional<std::string_view> error_kind,
                bool first);
void push_ended(Usage& usage, control::ControlDb& db, std::string_view destination_id, std::string_view outcome);
void model_saved(Usage& usage, control::ControlDb& db, bool by_ai_tool);
void ai_tool_call(Usage& usage, control::ControlDb& db, std::string_view tool);
void report_viewed(Usage& usage, control::ControlDb& db, std::string_view report);
void action_decided(Usage& usage, control::ControlDb& db, std::string_view action, bool approved, bool in_chat);
void chat_message_sent(Usage& usage, control::ControlDb& db, std::string_view provider);
void keep_awake_changed(Usage& usage, control::ControlDb& db, std::string_view mode);

}  // namespace tarvo_engine::usage
