#include "engine/mcp/workspace/judgments.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/item_rows.hpp"
#include "engine/mcp/item_steps.hpp"
#include "engine/mcp/shaping.hpp"
#include "engine/mcp/workspace/records.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::workspace {

namespace {

using Json = nlohmann::ordered_json;
using tools::member;

constexpr auto kDay2 = std::chrono::seconds(172'800);

bool text_is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A whole number of zero or more, as JSON writes one.
std::optional<std::int64_t> whole(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  return std::nullopt;
}

// The oldest warning or failed job since the newest completed one.
Json failure_run_start(const std::vector<Json>& imports) {
  Json since;
  for (const auto& job : imports) {
    const Json& status = member(job, "status");
    if (text_is(status, "completed")) break;
    if (text_is(status, "warning") || text_is(status, "failed")) since = tools::job_time(job);
  }
  return since;
}

// The stream's entry among the job's per-stream results, or null.
const Json* stream_entry(const Json& job, const std::string& stream) {
  const Json& streams = member(member(job, "metrics"), "streams");
  if (!streams.is_object()) return nullptr;
  auto it = streams.find(stream);
  return it == streams.end() ? nullptr : &*it;
}

const Json* first_stream_item(const std::vector<Json>& streams, const std::string& name) {
  for (const auto& s : streams) {
    if (text_is(member(s, "stream"), name)) return &s;
  }
  return nullptr;
}

Json failing_stream(const std::vector<Json>& imports, const std::vector<Json>& streams, const DataThrough& through,
                    const std::string& name) {
  Json since;
  bool failing = false;
  for (const auto& job : imports) {
    const Json* entry = stream_entry(job, name);
    if (!entry) continue;
    if (!member(*entry, "error").is_string()) break;
    since = tools::job_time(job);
    failing = true;
  }
  if (!failing) return nullptr;
  std::string error;
  Json last_ok;
  bool error_found = false, ok_found = false;
  for (const auto& job : imports) {
    const Json* entry = stream_entry(job, name);
    if (!entry) continue;
    const Json& e = member(*entry, "error");
    if (e.is_string() && !error_found) {
      error = tools::first_line(e.get_ref<const std::string&>());
      error_found = true;
    }
    if (!e.is_string() && !ok_found) {
      last_ok = tools::job_time(job);
      ok_found = true;
    }
  }
  const Json* item = first_stream_item(streams, name);
  return Json{{"stream", name},
              {"name", stream_display_name(streams, name)},
              {"since", std::move(since)},
              {"last_ok_at", std::move(last_ok)},
              {"imported_through", item ? member(*item, "importedThrough") : Json()},
              {"data_through", through.of(name)},
              {"error", std::move(error)}};
}

}  // namespace

Json problem(const Json& source, bool in_place, bool signs_in, const SourceRecord* record, Clock::time_point now) {
  const Json& refused = member(source, "authFailedAt");
  if (!refused.is_null()) {
    Json since = record ? failure_run_start(record->imports) : Json();
    return Json{{"code", "credentials_refused"},
                {"since", since.is_null() ? refused : since},
                {"last_refused_at", refused},
                {"message", signs_in ? "The provider refused this source's credentials. Scheduled syncs are stopped "
                                       "until it is signed in again in the qel app."
                                     : "The provider refused this source's key or token. Scheduled syncs are stopped "
                                       "until it is replaced in the source's Settings in the qel app."}};
  }
  if (in_place) {
    return Json{{"code", "in_place"},
                {"since", nullptr},
                {"message", "Read in place from BigQuery; there are no syncs, so freshness does not apply."}};
  }
  if (!record) return nullptr;
  if (!record->ever_loaded) {
    Json since = failure_run_start(record->imports);
    return Json{{"code", "never_synced"},
                {"since", since.is_null() ? member(source, "createdAt") : since},
                {"message", "This source has not loaded any data yet."}};
  }
  Json last = member(source, "lastSyncedAt");
  for (const auto& job : record->imports) {
    if (loaded(job)) {
      last = tools::job_time(job);
      break;
    }
  }
  auto at = tools::time(last);
  bool old = !at || now - *at > kDay2;
  if (text_is(member(source, "state"), "active") && member(source, "nextSyncAt").is_null() && old) {
    Json newest = record->data_through.newest();
    std::string data =
        newest.is_string() ? fmt::format(", and its newest data is from {}", newest.get<std::string>()) : std::string();
    std::string when = last.is_string() ? last.get<std::string>() : "an earlier sync";
    return Json{{"code", "manual_only"},
                {"since", last},
                {"message", fmt::format("This source syncs only when started in the qel app; it last synced at {}{}.",
                                        when, data)}};
  }
  return nullptr;
}

Json currency(const Json& config) {
  // `currency` is where the built-in ad and analytics connectors keep the
  // account's currency (their setup value of that name).
  for (const char* key : {"currency_code", "account_currency", "reporting_currency", "currency"}) {
    const Json& value = member(config, key);
    if (!value.is_string()) continue;
    std::string_view trimmed = text::trim_unicode(value.get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    // Currency codes are ASCII letters; other characters stay as they are.
    std::string code(trimmed);
    for (char& c : code) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return code;
  }
  return nullptr;
}

Json effective_schedule(const Json& schedule, const std::vector<Json>& streams) {
  auto minutes = whole(schedule);
  // A manual source (no minutes) still syncs the streams that keep hours of
  // their own; any other schedule that is no whole number is left as it is.
  if (!minutes && !schedule.is_null()) return schedule;
  std::optional<std::int64_t> best;
  for (const auto& s : streams) {
    const Json& enabled = member(s, "enabled");
    if (enabled.is_boolean() && !enabled.get<bool>()) continue;
    // As the scheduler runs it: a stream's own hours win over the source's
    // minutes; zero hours are no interval of its own.
    auto hours = whole(member(s, "everyHours"));
    std::optional<std::int64_t> interval = hours && *hours > 0 ? std::optional(*hours * 60) : minutes;
    if (interval && (!best || *interval < *best)) best = interval;
  }
  if (!best) return schedule;
  return *best;
}

Json failing_streams(const std::vector<Json>& imports, const std::vector<Json>& streams, const DataThrough& through) {
  std::vector<std::string> names;
  for (const auto& job : imports) {
    const Json& per_stream = member(member(job, "metrics"), "streams");
    if (!per_stream.is_object()) continue;
    for (const auto& [name, value] : per_stream.items()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  Json out = Json::array();
  for (const auto& name : names) {
    const Json* item = first_stream_item(streams, name);
    if (item) {
      const Json& enabled = member(*item, "enabled");
      if (enabled.is_boolean() && !enabled.get<bool>()) continue;
    }
    Json stream = failing_stream(imports, streams, through, name);
    if (!stream.is_null()) out.push_back(std::move(stream));
  }
  return out;
}

}  // namespace tarvo_engine::mcp::workspace
