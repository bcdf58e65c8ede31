#include "engine/mcp/items.hpp"

#include <array>
#include <variant>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/args.hpp"
#include "engine/mcp/event_catalog.hpp"
#include "engine/mcp/item_rows.hpp"
#include "engine/mcp/item_steps.hpp"
#include "engine/mcp/shaping.hpp"
#include "engine/mcp/skills.hpp"
#include "rt/asio.hpp"
#include "text/percent.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::tools {

namespace {

using Json = nlohmann::ordered_json;

constexpr unsigned kMaxWaitSeconds = 240;
constexpr auto kPoll = std::chrono::seconds(2);

constexpr std::string_view kTaskHint =
    "To work on it, save it with kind \"task\", its id, status \"in_progress\" and assignee \"me\"; record findings "
    "in notes or the checklist, then set status \"completed\". Pass revision as expected_revision so you never "
    "overwrite the user's edit.";
constexpr std::string_view kPostHint =
    "Only drafts can be changed, with update_post. A post with problems cannot be scheduled. Pass revision as "
    "expected_revision.";
constexpr std::string_view kEventNote =
    "Query it in models.events: WHERE event_name = this event's name; properties are keys of the properties JSON "
    "(json_extract_string(properties, '$.<key>')).";

// What a kind's branch ends with: the item, an engine error that the common
// end words for the kind, or a sentence of the branch's own.
using Branch = std::expected<Json, std::variant<EngineError, std::string>>;

Branch failed(EngineError error) { return std::unexpected(std::move(error)); }
Branch failed(std::string text) { return std::unexpected(std::move(text)); }

ItemClocks completed(ItemClocks clocks) {
  if (!clocks.monotonic) clocks.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!clocks.now) clocks.now = [] { return std::chrono::system_clock::now(); };
  if (!clocks.sleep) clocks.sleep = [](std::chrono::milliseconds d) { return rt::sleep_for(d); };
  return clocks;
}

boost::asio::awaitable<Branch> metric(EngineClient client, std::string id) {
  std::string key = id.starts_with("metric:") ? id.substr(7) : id;
  auto detail = co_await engine_get(client, fmt::format("/v1/metrics/{}", segment(key)));
  if (!detail && detail.error().status != 404) co_return failed(std::move(detail.error()));
  if (!detail) {
    auto all = co_await engine_get(client, "/v1/metrics");
    if (!all) co_return failed(std::move(all.error()));
    auto found = find_by_name(list(std::move(all->get())), key);
    if (!found) co_return failed(EngineError::not_found());
    detail = co_await engine_get(client, fmt::format("/v1/metrics/{}", segment(text_or_empty(member(*found, "id")))));
    if (!detail) co_return failed(std::move(detail.error()));
  }
  const Json& d = detail->get();
  const Json& m = member(d, "metric");
  auto value = co_await engine_get(client, fmt::format("/v1/metrics/{}/value?days=30&compare=previous_period",
                                                       segment(text_or_empty(member(m, "id")))));
  co_return Json{{"id", member(m, "id")},
                 {"name", member(m, "name")},
                 {"display_name", member(m, "displayName")},
                 {"description", member(m, "description")},
                 {"status", member(m, "status")},
                 {"format", member(m, "format")},
                 {"unit", member(m, "unit")},
                 {"higher_is_better", member(m, "higherIsBetter")},
                 {"tags", member(m, "tags")},
                 {"definition", member(m, "definition")},
                 {"targets", member(d, "targets")},
                 {"executable", member(d, "executable")},
                 {"unavailable_reason", member(d, "unavailableReason")},
                 {"value_30d", value ? std::move(value->get()) : Json()},
                 {"updated_at", member(m, "updatedAt")}};
}

boost::asio::awaitable<Branch> report(EngineClient client, std::string id, ItemClocks clocks) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kReports = {
      {{"marketing-overview", "Marketing Overview"}, {"ad-insights", "Ad Insights"}}};
  std::string_view name;
  for (const auto& [rid, rname] : kReports) {
    if (rid == id) name = rname;
  }
  if (name.empty()) {
    co_return failed(fmt::format("No report found for \"{}\". Reports here: marketing-overview, ad-insights.", id));
  }
  auto today = date::floor<date::days>(clocks.now());
  std::string to = date::format("%Y-%m-%d", today - date::days(1));
  std::string from = date::format("%Y-%m-%d", today - date::days(30));
  auto answer = co_await engine_get(client, fmt::format("/v1/reports/{}?from={}&to={}", segment(id), from, to));
  if (!answer) co_return failed(std::move(answer.error()));
  Json figures = std::move(answer->get());
  auto notes = report_notes(figures);
  Json item = {{"name", name},
               {"range", {{"from", from}, {"to", to}}},
               {"figures", std::move(figures)},
               {"hint", "For another period or breakdown, query models.ads."}};
  if (!notes.empty()) item["notes"] = notes;
  co_return item;
}

boost::asio::awaitable<Branch> job(EngineClient client, std::string id, unsigned wait, ItemClocks clocks) {
  auto start = clocks.monotonic();
  auto limit = std::chrono::seconds(wait);
  std::string path = fmt::format("/v1/jobs/{}", segment(id));
  Json record;
  for (;;) {
    auto read = co_await engine_get(client, path);
    if (!read) co_return failed(std::move(read.error()));
    record = std::move(read->get());
    if (!running(record) || clocks.monotonic() - start + kPoll > limit) break;
    co_await clocks.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kPoll));
  }
  auto events = co_await engine_get(client, path + "/events");
  if (!events) co_return failed(std::move(events.error()));
  Json item = {{"sourceId", member(record, "sourceId")},
               {"integrationId", member(record, "destinationId")},
               {"jobType", job_type(record)},
               {"status", member(record, "status")},
               {"trigger", member(record, "trigger")},
               {"startedAt", member(record, "startedAt")},
               {"finishedAt", member(record, "finishedAt")},
               {"errorMessage", member(record, "error")},
               {"rowsWritten", member(record, "rowsWritten")},
               {"stats", member(record, "stats")},
               {"metrics", member(record, "metrics")},
               {"progress", member(record, "progress")},
               {"events", list(std::move(events->get()))},
               {"createdAt", member(record, "createdAt")}};
  item["waitedSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(clocks.monotonic() - start).count();
  co_return item;
}

boost::asio::awaitable<Branch> post(EngineClient client, std::string id) {
  std::string path = fmt::format("/v1/social/posts/{}", segment(id));
  auto read = co_await engine_get(client, path);
  if (!read) co_return failed(std::move(read.error()));
  auto events = co_await engine_get(client, path + "/events");
  if (!events) co_return failed(std::move(events.error()));
  const Json& p = read->get();
  const Json& text = member(p, "text");
  co_return Json{{"name", text.is_string() ? first_line(text.get_ref<const std::string&>()) : std::string()},
                 {"text", text},
                 {"first_comment", member(p, "firstComment")},
                 {"status", member(p, "status")},
                 {"scheduled_at", member(p, "scheduledAt")},
                 {"published_at", member(p, "publishedAt")},
                 {"error", member(p, "error")},
                 {"warning", member(p, "warning")},
                 {"utm", member(p, "utm")},
                 {"channels", member(p, "channels")},
                 {"images", member(p, "media")},
                 {"what_each_channel_sends", member(p, "previews")},
                 {"problems", member(p, "problems")},
                 {"revision", member(p, "revision")},
                 {"created_by", member(p, "createdBy")},
                 {"history", post_event_rows(list(std::move(events->get())))},
                 {"hint", kPostHint}};
}

boost::asio::awaitable<Branch> channel(EngineClient client, std::string id) {
  auto channels = co_await engine_get(client, "/v1/social/channels");
  if (!channels) co_return failed(std::move(channels.error()));
  auto found = find_by_id(list(std::move(channels->get())), id);
  if (!found) co_return failed(EngineError{"no such channel", 404, false});
  auto networks = co_await engine_get(client, "/v1/social/networks");
  if (!networks) co_return failed(std::move(networks.error()));
  auto network = find_network(list(std::move(networks->get())), *found);
  co_return Json{{"name", member(*found, "name")},
                 {"network", member(*found, "network")},
                 {"handle", member(*found, "handle")},
                 {"password_refused", !member(*found, "authFailedAt").is_null()},
                 {"limits", network ? std::move(*network) : Json()}};
}

boost::asio::awaitable<Branch> task(EngineClient client, std::string id) {
  std::string path = fmt::format("/v1/tasks/{}", segment(id));
  auto read = co_await engine_get(client, path);
  if (!read) co_return failed(std::move(read.error()));
  auto sidebar = co_await engine_get(client, "/v1/tasks/sidebar");
  if (!sidebar) co_return failed(std::move(sidebar.error()));
  auto events = co_await engine_get(client, path + "/events");
  if (!events) co_return failed(std::move(events.error()));
  const Json& t = read->get();
  const Json& s = sidebar->get();
  Json tags = Json::array();
  for (const auto& tag : list(member(t, "tagIds"))) tags.push_back(named(s, "tags", tag));
  co_return Json{{"name", member(t, "title")},
                 {"type", member(t, "kind")},
                 {"title", member(t, "title")},
                 {"notes", member(t, "notes")},
                 {"status", member(t, "status")},
                 {"list", member(t, "list")},
                 {"when_date", member(t, "whenDate")},
                 {"evening", member(t, "evening")},
                 {"deadline", member(t, "deadline")},
                 {"project", named(s, "projects", member(t, "projectId"))},
                 {"area", named(s, "areas", member(t, "areaId"))},
                 {"heading_id", member(t, "headingId")},
                 {"tags", std::move(tags)},
                 {"checklist", member(t, "checklist")},
                 {"repeat", member(t, "repeat")},
                 {"assignee", member(t, "assignee")},
                 {"trashed", !member(t, "trashedAt").is_null()},
                 {"completed_at", member(t, "completedAt")},
                 {"revision", member(t, "revision")},
                 {"created_at", member(t, "createdAt")},
                 {"updated_at", member(t, "updatedAt")},
                 {"history", task_history_rows(list(std::move(events->get())))},
                 {"hint", kTaskHint}};
}

boost::asio::awaitable<Branch> destination(EngineClient client, std::string id) {
  auto read = co_await engine_get(client, fmt::format("/v1/destinations/{}", segment(id)));
  if (!read) co_return failed(std::move(read.error()));
  const Json& d = read->get();
  std::string connector = text_or_empty(member(d, "connector"));
  Json actions = Json::array();
  if (auto all = co_await engine_get(client, "/v1/connectors")) {
    const Json& data = member(all->get(), "data");
    if (data.is_array()) {
      for (const auto& c : data) {
        const Json& role = member(c, "role");
        if (member(c, "id") == Json(connector) && member(c, "id").is_string() && role.is_string() &&
            role.get_ref<const std::string&>() == "destination") {
          if (c.contains("actions")) actions = c["actions"];
          break;
        }
      }
    }
  }
  co_return Json{{"name", member(d, "name")},
                 {"platform", member(d, "connector")},
                 {"state", active_or_not(d)},
                 {"lastSyncAt", member(d, "lastSyncedAt")},
                 {"lastJobStatus", member(d, "lastJobStatus")},
                 {"lastError", member(d, "lastJobError")},
                 {"latestJobId", member(d, "lastJobId")},
                 {"config", member(d, "config")},
                 {"inputs", member(d, "inputs")},
                 {"syncs", member(d, "syncs")},
                 {"actions", std::move(actions)},
                 {"createdAt", member(d, "createdAt")},
                 {"updatedAt", member(d, "updatedAt")}};
}

boost::asio::awaitable<std::expected<Json, EngineError>> model_record(EngineClient client, std::string id) {
  auto read = co_await engine_get(client, fmt::format("/v1/models/{}", segment(id)));
  if (read) co_return std::move(read->get());
  if (read.error().status != 404) co_return std::unexpected(std::move(read.error()));
  std::string slug = id.size() >= 7 && id.starts_with("models.") ? id.substr(7) : id;
  auto all = co_await engine_get(client, "/v1/models");
  if (!all) co_return std::unexpected(std::move(all.error()));
  if (auto found = find_by_slug(list(std::move(all->get())), slug)) co_return std::move(*found);
  co_return std::unexpected(std::move(read.error()));
}

boost::asio::awaitable<Branch> model(EngineClient client, std::string id) {
  auto record = co_await model_record(client, id);
  if (!record) co_return failed(std::move(record.error()));
  const Json& m = *record;
  std::string model_id = member(m, "id").is_string() ? member(m, "id").get<std::string>() : id;
  std::string slug = text_or_empty(member(m, "slug"));
  auto table = co_await engine_get(client, fmt::format("/v1/tables/models/{}", segment(slug)));
  Json columns = table ? member(table->get(), "columns") : Json::array();
  auto lineage = co_await engine_get(client, fmt::format("/v1/models/{}/lineage", segment(model_id)));
  const Json& status = member(m, "status");
  co_return Json{{"id", model_id},
                 {"name", member(m, "name")},
                 {"description", member(m, "description")},
                 {"view", fmt::format("models.{}", slug)},
                 {"sqlQuery", member(m, "sql")},
                 {"isValid", status.is_string() && status.get_ref<const std::string&>() == "valid"},
                 {"validationError", member(m, "error")},
                 {"lastValidatedAt", member(m, "lastValidatedAt")},
                 {"managedBy", member(m, "tarvoModel").is_null() ? "customer" : "tarvo"},
                 {"sourceId", member(m, "sourceId")},
                 {"outputColumns", std::move(columns)},
                 {"lineage", lineage ? std::move(lineage->get()) : Json()},
                 {"createdAt", member(m, "createdAt")},
                 {"updatedAt", member(m, "updatedAt")}};
}

boost::asio::awaitable<Branch> table(EngineClient client, std::string id) {
  auto parts = table_id(id);
  if (!parts) co_return failed(std::move(parts.error()));
  std::string path = fmt::format("/v1/tables/{}/{}", segment(parts->first), segment(parts->second));
  auto read = co_await engine_get(client, path);
  if (!read) co_return failed(std::move(read.error()));
  auto profile = co_await engine_get(client, path + "/profile");
  if (!profile) co_return failed(std::move(profile.error()));
  auto preview = co_await engine_get(client, path + "/preview?limit=20");
  if (!preview) co_return failed(std::move(preview.error()));
  const Json& rows = member(preview->get(), "rows");
  auto sample = sample_rows(rows.is_array() ? Items(rows.begin(), rows.end()) : Items());
  Json sampled = {{"columns", member(preview->get(), "columns")}, {"rows", std::move(sample.rows)}};
  if (sample.cut) {
    sampled["note"] =
        "Long values are cut to 200 characters, and rows stop at about 20 KB. Use query_warehouse to read whole "
        "values.";
  }
  co_return Json{{"name", parts->second},
                 {"dataset", parts->first},
                 {"rows", member(read->get(), "rows")},
                 {"columns", member(read->get(), "columns")},
                 {"profile", list(std::move(profile->get()))},
                 {"sample", std::move(sampled)}};
}

// "event:" and the name with every byte but A-Z a-z 0-9 - _ . ! ~ * ' ( )
// written as %XX.
std::string event_subject(std::string_view name) { return "event:" + text::percent_encode(name, "!*'()"); }

// The catalog's properties of one event: the list read for that event,
// which holds every property its own rows carry, where the whole list reads
// only each source's newest rows and may leave a rare event's out.
std::string event_properties_path(std::string_view event_name) {
  return "/v1/catalog/event-properties?event=" + text::percent_encode(event_name);
}

boost::asio::awaitable<Branch> event(EngineClient client, std::string id) {
  std::string subject = id.starts_with("event:") ? id : event_subject(id);
  auto events = co_await engine_get(client, "/v1/catalog/events");
  if (!events) co_return failed(std::move(events.error()));
  auto found = find_by_id(catalog_events(list(std::move(events->get()))), subject);
  if (!found) co_return failed(EngineError::not_found());
  // Made before the wait: GCC 12 destroys a conditional's temporaries in a
  // co_await's operand twice.
  std::string path = "/v1/catalog/event-properties";
  if (const Json& name = member(*found, "name"); name.is_string())
    path = event_properties_path(name.get_ref<const std::string&>());
  auto properties = co_await engine_get(client, path);
  if (!properties) co_return failed(std::move(properties.error()));
  Json item = std::move(*found);
  item["properties"] = event_property_rows(list(std::move(properties->get())), subject);
  item["note"] = kEventNote;
  co_return item;
}

boost::asio::awaitable<Branch> property(EngineClient client, std::string id) {
  // The event is the subject's part before "/prop:", its name encoded.
  std::string path = "/v1/catalog/event-properties";
  if (auto cut = id.find("/prop:"); id.starts_with("event:") && cut != std::string::npos && cut > 6)
    path = event_properties_path(text::percent_decode(std::string_view(id).substr(6, cut - 6)));
  auto properties = co_await engine_get(client, path);
  if (!properties) co_return failed(std::move(properties.error()));
  auto found = find_by_subject(list(std::move(properties->get())), id);
  if (!found) co_return failed(EngineError::not_found());
  const Json& p = *found;
  co_return Json{{"name", member(p, "property")},           {"event", member(p, "eventName")},
                 {"type", member(p, "dataType")},           {"display_name", member(p, "displayName")},
                 {"description", member(p, "description")}, {"status", member(p, "status")},
                 {"source_id", member(p, "sourceId")},      {"source", member(p, "sourceName")},
                 {"last_seen_at", member(p, "lastSeenAt")}};
}

Branch skill(std::string_view id) {
  const auto* found = skills::named(id);
  if (!found) {
    return failed(fmt::format("No skill found for \"{}\". Use find_items with kind skill to list qel's skills.", id));
  }
  return found->detail().get();
}

boost::asio::awaitable<Branch> connector(EngineClient client, std::string id) {
  auto own = co_await engine_get(client, fmt::format("/v1/workspace-connectors/{}", segment(id)));
  if (own) {
    Json item = std::move(own->get());
    if (item.is_object()) item["scope"] = "workspace";
    co_return item;
  }
  if (own.error().status != 404) co_return failed(std::move(own.error()));
  auto all = co_await engine_get(client, "/v1/connectors");
  if (!all) co_return failed(std::move(all.error()));
  auto found = find_by_id(list(std::move(all->get())), id);
  if (!found) co_return failed(EngineError{fmt::format("no connector named \"{}\"", id), 404, false});
  if (found->is_object()) (*found)["scope"] = "builtin";
  co_return std::move(*found);
}

boost::asio::awaitable<Branch> source(EngineClient client, std::string id, ItemClocks clocks) {
  auto read = co_await get_source(std::move(client), std::move(id), std::move(clocks));
  if (!read) co_return failed(std::move(read.error()));
  co_return std::move(read->get());
}

boost::asio::awaitable<Branch> branch(EngineClient client, const std::string& kind, std::string id, unsigned wait,
                                      ItemClocks clocks) {
  if (kind == "metric") co_return co_await metric(std::move(client), std::move(id));
  if (kind == "task") co_return co_await task(std::move(client), std::move(id));
  if (kind == "post") co_return co_await post(std::move(client), std::move(id));
  if (kind == "channel") co_return co_await channel(std::move(client), std::move(id));
  if (kind == "source") co_return co_await source(std::move(client), std::move(id), std::move(clocks));
  if (kind == "destination") co_return co_await destination(std::move(client), std::move(id));
  if (kind == "job") co_return co_await job(std::move(client), std::move(id), wait, std::move(clocks));
  if (kind == "model") co_return co_await model(std::move(client), std::move(id));
  if (kind == "table") co_return co_await table(std::move(client), std::move(id));
  if (kind == "report") co_return co_await report(std::move(client), std::move(id), std::move(clocks));
  if (kind == "event") co_return co_await event(std::move(client), std::move(id));
  if (kind == "property") co_return co_await property(std::move(client), std::move(id));
  if (kind == "skill") co_return skill(id);
  if (kind == "connector") co_return co_await connector(std::move(client), std::move(id));
  co_return failed(unknown_kind(kind));
}

}  // namespace

boost::asio::awaitable<std::expected<JsonValue, EngineError>> engine_get(const EngineClient& client, std::string path) {
  auto asked = client.get(std::move(path));
  co_return co_await std::move(asked);
}

std::string active_or_not(const Json& record) {
  const Json& state = member(record, "state");
  return state.is_string() && state.get_ref<const std::string&>() == "paused" ? "inactive" : "active";
}

std::string segment(std::string_view text) { return text::percent_encode(text); }

boost::asio::awaitable<std::expected<JsonValue, EngineError>> fetch_model(EngineClient client, std::string id) {
  auto record = co_await model_record(std::move(client), std::move(id));
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return JsonValue(std::move(*record));
}

boost::asio::awaitable<ToolOutcome> get_item(EngineClient client, JsonValue arguments, ItemClocks clocks) {
  const Json& object = arguments.get();
  Args args(object);
  if (auto known = args.only({"kind", "id", "wait_seconds"}); !known) co_return std::unexpected(known.error());
  auto kind = args.required_str("kind");
  if (!kind) co_return std::unexpected(kind.error());
  auto given = args.required_str("id");
  if (!given) co_return std::unexpected(given.error());
  std::string id(text::trim_unicode(*given));
  auto wait = args.number("wait_seconds", 0, 0, kMaxWaitSeconds);
  if (!wait) co_return std::unexpected(wait.error());
  if (*wait != 0 && *kind != "job") co_return std::unexpected(std::string("`wait_seconds` applies to jobs only."));

  auto outcome =
      co_await branch(std::move(client), *kind, id, static_cast<unsigned>(*wait), completed(std::move(clocks)));
  if (!outcome) {
    if (auto* text = std::get_if<std::string>(&outcome.error())) co_return std::unexpected(std::move(*text));
    co_return std::unexpected(std::get<EngineError>(outcome.error()).about(*kind, id));
  }
  Json answer = {{"kind", *kind}, {"id", id}};
  if (outcome->is_object()) {
    for (auto& [key, value] : outcome->items()) answer[key] = std::move(value);
  }
  co_return JsonValue(std::move(answer));
}

}  // namespace tarvo_engine::mcp::tools
