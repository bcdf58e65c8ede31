#include "engine/api/settings_body.hpp"

#include "engine/api/handler.hpp"

#if __has_include("decode/decoder.hpp")
#include "decode/decoder.hpp"
#include "engine/api/json_bodies.hpp"

namespace tarvo_engine::api {

namespace {

const decode::Enum<power::KeepAwakeMode>& keep_awake_modes() {
  static const decode::Enum<power::KeepAwakeMode> shape("KeepAwakeMode",
                                                        {
                                                            {"off", power::KeepAwakeMode::Off},
                                                            {"while_running", power::KeepAwakeMode::WhileRunning},
                                                            {"always", power::KeepAwakeMode::Always},
                                                        });
  return shape;
}

}  // namespace

const decode::Enum<power::KeepAwakeMode>& decode_shape(decode::Tag<power::KeepAwakeMode>) { return keep_awake_modes(); }

const decode::Struct<SettingsChange>& decode_shape(decode::Tag<SettingsChange>) {
  static const auto shape = decode::Struct<SettingsChange>("SettingsChange")
                                .custom("keepAwake", decode::Presence::Optional,
                                        [](decode::Context& c, const decode::Node& n, SettingsChange& out) {
                                          if (decode::is_null(c, n)) return true;
                                          return keep_awake_modes().decode(c, n, out.keep_awake.emplace());
                                        })
                                .optional("timeZone", &SettingsChange::time_zone)
                                .optional("reportingCurrency", &SettingsChange::reporting_currency)
                                .optional("chatEnabled", &SettingsChange::chat_enabled)
                                .optional("socialEnabled", &SettingsChange::social_enabled)
                                .optional("adsManagerEnabled", &SettingsChange::ads_manager_enabled)
                                .optional("taskAgentRuns", &SettingsChange::task_agent_runs)
                                .optional("taskAgentTime", &SettingsChange::task_agent_time)
                                .optional("taskAgentCap", &SettingsChange::task_agent_cap)
                                .optional("chatEngine", &SettingsChange::chat_engine);
  return shape;
}

std::expected<SettingsChange, rt::http::Response> read_settings_change(EngineState& state,
                                                                       const rt::http::Request& request) {
  return read_json_body<SettingsChange>(state, request);
}

}  // namespace tarvo_engine::api

#else

namespace tarvo_engine::api {

// Without the body reader the settings cannot be changed safely: refuse
// rather than guess at the body.
std::expected<SettingsChange, rt::http::Response> read_settings_change(EngineState&, const rt::http::Request& request) {
  if (!json_content_type(request)) return std::unexpected(refuse_content_type());
  return std::unexpected(ApiError(501, "This part of the engine is not available yet.").into_response());
}

}  // namespace tarvo_engine::api

#endif
