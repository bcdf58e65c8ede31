#include "engine/api/status_routes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "decode/excerpt.hpp"
#include "decode/json_writer.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/settings_body.hpp"
#include "engine/api/time_zones.hpp"
#include "engine/chat/chat.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/workspace_connectors.hpp"
#include "engine/destinations/connector.hpp"
#include "engine/destinations/setup.hpp"
#include "engine/jobs/start.hpp"
#include "engine/network/network.hpp"
#include "engine/power/power.hpp"
#include "engine/rates/rates.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/version/version.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/setup/form.hpp"
#include "query/time/zone.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api {

namespace {

constexpr const char* kTarget = "tarvo_engine::api::status_routes";

using Json = nlohmann::ordered_json;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A switch is on only for exactly "on"; a missing or unreadable value is off.
bool switched_on(control::ControlDb& db, std::string_view key) {
  auto v = control::setting(db, key);
  return v && *v && **v == "on";
}

std::expected<std::optional<std::string>, ApiError> read(control::ControlDb& db, std::string_view key) {
  auto v = control::setting(db, key);
  if (!v) return std::unexpected(ApiError::internal(v.error()));
  return std::move(*v);
}

std::optional<std::string_view> listed_currency(std::string_view code) {
  for (auto c : reporting_currencies()) {
    if (c == code) return c;
  }
  return std::nullopt;
}

// The agent-run settings with their fallbacks; never fails.
struct AgentRuns {
  bool runs = false;
  std::string time = "09:00";
  std::int64_t cap = 10;
  std::string engine = "codex";
};

AgentRuns agent_runs(control::ControlDb& db) {
  AgentRuns r;
  r.runs = switched_on(db, "task_agent_runs");
  if (auto t = control::setting(db, "task_agent_time"); t && *t && is_time_of_day(**t)) r.time = **t;
  if (auto c = control::setting(db, "task_agent_cap"); c && *c) {
    // A decimal integer with an optional sign; from_chars takes "-" but not "+".
    std::string_view text = **c;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (!text.empty() && text.front() != '+' && ec == std::errc() && end == text.data() + text.size() && n >= 1 &&
        n <= 100) {
      r.cap = n;
    }
  }
  if (auto e = control::setting(db, "chat_engine"); e && *e && (**e == "claude" || **e == "codex")) r.engine = **e;
  return r;
}

// The exchange-rate state: the latest date the warehouse holds rates for,
// and the check's time and failure as recorded by the refresh.
std::expected<Json, ApiError> rates_state(EngineState& state) {
  auto status = rates::status(state.workspace(), state.control());
  if (!status) return std::unexpected(ApiError::internal(status.error()));
  Json rates = Json::object();
  if (status->latest_date) rates["through"] = *status->latest_date;
  if (status->checked_at) rates["checkedAt"] = *status->checked_at;
  if (status->failed) rates["error"] = *status->failed;
  return rates;
}

void answer_connectors(Call call) {
  // The custom destination files are read from disk.
  blocking(std::move(call), [](Call& c) -> Outcome {
    std::string body = "{\"data\":[";
    bool first = true;
    for (const auto& info : connector_catalog(*c.state)) {
      if (!first) body += ',';
      first = false;
      body += info;
    }
    body += "]}";
    return json_answer(200, std::move(body));
  });
}

void answer_settings(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto body = settings_json(*c.state);
    if (!body) return std::unexpected(body.error());
    return json_answer(200, std::move(*body));
  });
}

void change_settings(Call call) {
  // The body is read before the handler's own code: a refusal answers in
  // plain text and changes nothing.
  auto change = or_refused(call, read_settings_change(*call.state, call.request));
  if (!change) return;
  blocking(std::move(call), [change = std::move(*change)](Call& c) -> Outcome {
    auto body = update_settings(*c.state, change);
    if (!body) return std::unexpected(body.error());
    return json_answer(200, std::move(*body));
  });
}

std::optional<ApiError> check(const SettingsChange& change, std::optional<std::string>& currency) {
  if (change.time_zone) {
    auto zone = text::trim_ascii(*change.time_zone);
    // A zone file the reports' calendar cannot read (such as Factory, which
    // names no place) would refuse every question asked after it.
    if (!zone.empty() && (!is_time_zone_name(zone) || !tarvo_query::time::find_zone(zone))) {
      return ApiError(400, fmt::format("{} is not a time zone name, such as Australia/Sydney.", decode::excerpt(zone)));
    }
  }
  if (change.reporting_currency) {
    auto text = text::trim_ascii(*change.reporting_currency);
    if (!text.empty()) {
      std::string upper(text);
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
      auto code = listed_currency(upper);
      if (!code) {
        return ApiError(400, fmt::format("{} is not a currency qel has exchange rates for. Choose one of {}.",
                                         decode::excerpt(text), fmt::join(reporting_currencies(), ", ")));
      }
      currency = std::string(*code);
    } else {
      currency = std::string();
    }
  }
  if (change.task_agent_time && !is_time_of_day(*change.task_agent_time)) {
    return ApiError(400,
                    fmt::format("{} is not a time of day such as 09:00.", decode::excerpt(*change.task_agent_time)));
  }
  if (change.task_agent_cap && (*change.task_agent_cap < 1 || *change.task_agent_cap > 100)) {
    return ApiError(400, "Runs a day is between 1 and 100.");
  }
  if (change.chat_engine && *change.chat_engine != "claude" && *change.chat_engine != "codex") {
    return ApiError(400, "The AI tool is codex or claude.");
  }
  return std::nullopt;
}

std::expected<void, ApiError> write(control::ControlDb& db, std::string_view key, std::string_view value) {
  if (auto r = control::set_setting(db, key, value); !r) return std::unexpected(ApiError::internal(r.error()));
  return {};
}

std::expected<void, ApiError> clear(control::ControlDb& db, std::string_view key) {
  if (auto r = control::clear_setting(db, key); !r) return std::unexpected(ApiError::internal(r.error()));
  return {};
}

const char* on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

const std::vector<std::string_view>& reporting_currencies() {
  static const std::vector<std::string_view> codes = {"AED", "AUD", "BRL", "CAD", "CHF", "CNY", "EUR", "GBP", "HKD",
                                                      "IDR", "ILS", "INR", "JPY", "KRW", "KWD", "MXN", "NOK", "NZD",
                                                      "RUB", "SAR", "SEK", "SGD", "THB", "TRY", "USD", "ZAR"};
  return codes;
}

bool is_time_of_day(std::string_view text) {
  auto number = [&](std::size_t& at, int most) -> std::optional<int> {
    std::size_t start = at;
    int value = 0;
    while (at < text.size() && at - start < 2 && std::isdigit(static_cast<unsigned char>(text[at]))) {
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start || value > most) return std::nullopt;
    return value;
  };
  std::size_t at = 0;
  if (!number(at, 23)) return false;
  if (at >= text.size() || text[at] != ':') return false;
  ++at;
  if (!number(at, 59)) return false;
  return at == text.size();
}

namespace {

// The status answer as this thread wrote it last.
const std::string& kept_status_json(EngineState& state) {
  // Clients ask this before nearly every call, and it seldom changes: each
  // thread keeps the last answer it wrote with everything it was written
  // from, and writes it anew only when one of those differs (another engine
  // state, as in tests, known by its serial, which stands for its start, its
  // workspace's record and its vault item, none of which changes while it
  // lives; the controller's mode or hold; the control database's change
  // counter, which is the revision and under which the stored switch is
  // read; the offline time). Every one of those is read without a lock, each
  // on its own.
  struct Kept {
    std::uint64_t serial = 0;  // none: nothing kept yet
    power::KeepAwakeMode mode{};
    bool holding = false;
    std::uint64_t revision = 0;
    std::optional<std::chrono::system_clock::time_point> offline;
    bool ads = false;
    std::string text;
  };
  thread_local Kept kept;
  const auto mode = state.keep_awake_mode();
  const bool holding = state.keep_awake_holding();
  const auto revision = state.revision();
  const auto offline = network::offline_since();
  const bool ads = state.ads_manager_switch().read(state.control());
  if (kept.serial == state.serial() && kept.mode == mode && kept.holding == holding && kept.revision == revision &&
      kept.offline == offline && kept.ads == ads) {
    return kept.text;
  }
  const auto& info = state.workspace_info();
  decode::JsonWriter head;
  head.begin_object()
      .member("version", version())
      .member("build", build_id())
      .member("pid", static_cast<std::uint32_t>(::getpid()))
      .member("startedAt", control::timestamp(state.started_at()));
  head.key("workspace")
      .begin_object()
      .member("id", info.id)
      .member("createdAt", info.created_at)
      .member("path", info.path)
      .member("controlDb", info.control_db)
      .member("warehouse", info.warehouse)
      .end_object();
  // The rest, in one piece of memory, as the JSON writer writes it.
  std::string out = head.take();
  out += R"(,"keepAwake":{"mode":)";
  decode::append_json_string(out, power::setting_text(mode));
  out += R"(,"holding":)";
  out += holding ? "true}" : "false}";
  if (const auto& item = state.vault_item()) {
    out += R"(,"secretsItem":)";
    decode::append_json_string(out, *item);
  }
  out += R"(,"revision":)";
  char digits[24];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), revision);
  out.append(digits, end);
  if (offline) {
    out += R"(,"offlineSince":)";
    decode::append_json_string(out, control::timestamp(*offline));
  }
  out += R"(,"adsManagerEnabled":)";
  out += ads ? "true}" : "false}";
  kept = Kept{state.serial(), mode, holding, revision, offline, ads, std::move(out)};
  return kept.text;
}

// Answered at once from memory, on the request's thread.
Outcome answer_status(EngineState& state, const rt::http::Request&) {
  return json_answer(200, kept_status_json(state));
}

}  // namespace

std::string status_json(EngineState& state) { return kept_status_json(state); }

std::vector<std::string> connector_catalog(EngineState& state) {
  // The catalogue lists the built-in connectors (with the drafts of a debug
  // engine), the BigQuery destination, the built-in destination files, the
  // workspace's published connectors and its custom destination files, each
  // as its summary.
  std::vector<std::string> out;
  const auto& all = tarvo_ingest::catalog::bundled();
  if (!all) {
    slog::warn("tarvo_engine::api", "the connector catalog did not load: " + all.error().chain());
  } else {
    for (const auto& connector : *all) out.push_back(tarvo_ingest::setup::to_json(connector->info()).dump());
  }
  out.push_back(tarvo_ingest::setup::to_json(destinations::setup::info()).dump());
  for (const auto& file : tarvo_ingest::destination::bundled()) {
    out.push_back(tarvo_ingest::setup::to_json(file.info()).dump());
  }
  // Each published connector by id, as a source of it would run it; one
  // that no longer validates is left out (resolving logs why), and a list
  // that cannot be read adds none.
  if (auto published = control::list_published_workspace_connectors(state.control())) {
    for (const auto& row : *published) {
      if (connectors::Connector::from_id(row.id)) continue;  // a built-in of that id is listed already
      if (auto connector = connectors::Connector::resolve(state.control(), row.id)) {
        out.push_back(tarvo_ingest::setup::to_json(connector->entry()->info()).dump());
      }
    }
  }
  auto folder = state.workspace().paths().destinations();
  for (const auto& file : destinations::DestinationConnector::load_custom_in(folder)) {
    out.push_back(tarvo_ingest::setup::to_json(file->info()).dump());
  }
  return out;
}

std::expected<std::string, ApiError> settings_json(EngineState& state) {
  auto& db = state.control();
  auto zone = read(db, "time_zone");
  if (!zone) return std::unexpected(zone.error());
  auto currency = read(db, "reporting_currency");
  if (!currency) return std::unexpected(currency.error());
  auto rates = rates_state(state);
  if (!rates) return std::unexpected(rates.error());
  bool chat = chat::enabled(state);
  bool social = switched_on(db, "social_enabled");
  bool ads = switched_on(db, "ads_manager_enabled");
  auto connected = read(db, "ai_tool_connected_at");
  if (!connected) return std::unexpected(connected.error());
  auto runs = agent_runs(db);

  Json j;
  j["keepAwake"] = std::string(power::setting_text(state.keep_awake_mode()));
  j["timeZone"] = *zone ? Json(**zone) : Json(nullptr);
  if (*currency && listed_currency(**currency)) j["reportingCurrency"] = **currency;
  Json codes = Json::array();
  for (auto c : reporting_currencies()) codes.push_back(std::string(c));
  j["reportingCurrencies"] = std::move(codes);
  j["rates"] = std::move(*rates);
  j["chatEnabled"] = chat;
  j["socialEnabled"] = social;
  j["adsManagerEnabled"] = ads;
  if (*connected) j["aiToolConnectedAt"] = **connected;
  j["taskAgentRuns"] = runs.runs;
  j["taskAgentTime"] = runs.time;
  j["taskAgentCap"] = runs.cap;
  j["chatEngine"] = runs.engine;
  return dump(j);
}

std::expected<std::string, ApiError> update_settings(EngineState& state, const SettingsChange& change) {
  // Every value is checked before anything is written.
  std::optional<std::string> currency;  // empty: clear it
  if (auto refused = check(change, currency)) return std::unexpected(*refused);

  auto& db = state.control();
  // The agent-run settings, in this order, stopping at the first failure.
  std::vector<std::pair<std::string_view, std::string>> agent;
  if (change.task_agent_runs) agent.emplace_back("task_agent_runs", on_off(*change.task_agent_runs));
  if (change.task_agent_time) agent.emplace_back("task_agent_time", *change.task_agent_time);
  if (change.task_agent_cap) agent.emplace_back("task_agent_cap", std::to_string(*change.task_agent_cap));
  if (change.chat_engine) agent.emplace_back("chat_engine", *change.chat_engine);
  if (!agent.empty()) {
    for (const auto& [key, value] : agent) {
      if (auto r = write(db, key, value); !r) return std::unexpected(r.error());
    }
    slog::info(kTarget, "agent runs settings changed");
  }
  if (change.chat_enabled) {
    if (auto r = write(db, "chat_enabled", on_off(*change.chat_enabled)); !r) return std::unexpected(r.error());
    slog::info(kTarget, "Chat (preview) setting changed", {slog::flag("on", *change.chat_enabled)});
  }
  // Without social publishing no post holds the Mac awake.
  if (change.social_enabled) {
    if (auto r = write(db, "social_enabled", on_off(*change.social_enabled)); !r) return std::unexpected(r.error());
    if (!*change.social_enabled) state.power().set_posts_scheduled(false);
    slog::info(kTarget, "Social setting changed", {slog::flag("on", *change.social_enabled)});
  }
  if (change.ads_manager_enabled) {
    if (auto r = write(db, "ads_manager_enabled", on_off(*change.ads_manager_enabled)); !r) {
      return std::unexpected(r.error());
    }
    slog::info(kTarget, "Ads setting changed", {slog::flag("on", *change.ads_manager_enabled)});
  }
  // The controller applies the mode at once.
  if (change.keep_awake) {
    auto mode = *change.keep_awake;
    auto name = power::setting_text(mode);
    if (auto r = write(db, "keep_awake", name); !r) return std::unexpected(r.error());
    auto previous = state.keep_awake_mode();
    state.set_keep_awake_mode(mode);
    slog::info(kTarget, "keep-awake setting changed", {slog::str("mode", name)});
    // Only a real change is worth an event.
    if (mode != previous) usage::keep_awake_changed(state.usage(), db, name);
  }
  // An empty zone clears the setting.
  if (change.time_zone) {
    auto zone = text::trim_ascii(*change.time_zone);
    auto r = zone.empty() ? clear(db, "time_zone") : write(db, "time_zone", zone);
    if (!r) return std::unexpected(r.error());
    slog::info(kTarget, "time zone setting changed", {slog::str("time_zone", zone)});
  }
  // Only a real change of the currency is logged; it fetches the rates at
  // once when none were ever stored, and converts the Ads anew.
  if (currency) {
    std::optional<std::string> code;
    if (!currency->empty()) code = *currency;
    auto changed = rates::set_reporting_currency(db, code);
    if (!changed) return std::unexpected(ApiError::internal(changed.error()));
    if (*changed) {
      slog::info(kTarget, "reporting currency setting changed",
                 {slog::str("reporting_currency", code ? std::string_view(*code) : std::string_view("none"))});
      rates::apply(jobs::rates_env(state), true);
    }
  }
  // The answer is the settings as now stored.
  return settings_json(state);
}

std::vector<Binding> status_routes() {
  return {
      {"GET", "/v1/status", nullptr, answer_status},
      {"GET", "/v1/connectors", answer_connectors},
      {"GET", "/v1/settings", answer_settings},
      {"PATCH", "/v1/settings", change_settings},
  };
}

}  // namespace tarvo_engine::api
