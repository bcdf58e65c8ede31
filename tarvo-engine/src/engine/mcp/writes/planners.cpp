#include "engine/mcp/writes/planners.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/items.hpp"
#include "engine/mcp/writes/checks.hpp"
#include "engine/mcp/writes/destination_actions.hpp"
#include "engine/mcp/writes/encode.hpp"
#include "engine/mcp/writes/json_reads.hpp"
#include "engine/mcp/writes/model_mapping.hpp"
#include "engine/mcp/writes/schedule.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::writes {

using namespace reads;

namespace {

using Json = nlohmann::ordered_json;

bool is_true(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// An id that could reach another route once placed in a path.
bool steps_away(std::string_view id) {
  return id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos;
}

// A required text argument, trimmed.
std::expected<std::string, std::string> trimmed(const Json& arguments, std::string_view key) {
  auto given = required(arguments, key);
  if (!given) return std::unexpected(std::move(given.error()));
  return std::string(text::trim_unicode(*given));
}

JsonValue created_model(const JsonValue& reply) { return model_answer(reply, true); }
JsonValue changed_model(const JsonValue& reply) { return model_answer(reply, false); }

WritePlan engine_post(std::string title, std::string path, Json body, Json pins) {
  WritePlan plan;
  plan.title = std::move(title);
  plan.operation.kind = WriteKind::EnginePost;
  plan.operation.path = std::move(path);
  plan.operation.body = std::move(body);
  plan.pins = std::move(pins);
  return plan;
}

// The label's streams part and the body's `streams`, when given.
struct Streams {
  std::string shown;
  const Json* given = nullptr;
};
std::expected<Streams, std::string> streams_of(const Json& arguments) {
  const Json* v = member(arguments, "streams");
  if (v == nullptr || v->is_null()) return Streams{"all streams", nullptr};
  if (!v->is_array()) return std::unexpected(std::string("streams must be a list of stream names."));
  Streams s{"", v};
  for (const auto& name : *v) {
    if (!name.is_string()) continue;
    if (!s.shown.empty()) s.shown += ", ";
    s.shown += name.get_ref<const std::string&>();
  }
  return s;
}

// The source's name for the label, once it is shown to be the connector's.
boost::asio::awaitable<std::expected<std::string, std::string>> source_of(EngineClient client,
                                                                          const std::string& source,
                                                                          const std::string& connector, bool quoted) {
  auto record = co_await client.get(fmt::format("/v1/sources/{}", segment(source)));
  if (!record) co_return std::unexpected(record.error().about("source", source));
  const Json& r = record->get();
  const Json* uses = member(r, "connector");
  if (uses == nullptr || !uses->is_string() || uses->get_ref<const std::string&>() != connector) {
    std::string shown = uses == nullptr ? "null" : uses->dump();
    co_return std::unexpected(
        quoted ? fmt::format("Source \"{}\" uses connector {}, not \"{}\".", source, shown, connector)
               : fmt::format("Source {} uses connector {}, not {}.", source, shown, connector));
  }
  co_return text_or(r, "name", source);
}

// The sha256 of the connector's version a plan acts on.
Json sha_of(const Json& connector, std::string_view version) {
  const Json* v = member(connector, version);
  return v == nullptr ? Json() : copy_or_null(*v, "sha256");
}

}  // namespace

boost::asio::awaitable<Planned> plan_delete_task(EngineClient client, const Json& arguments) {
  if (auto ok = only(arguments, {"taskId"}); !ok) co_return std::unexpected(std::move(ok.error()));
  auto given = required(arguments, "taskId");
  if (!given) co_return std::unexpected(std::move(given.error()));
  std::string id(*given);
  auto task = co_await client.get(fmt::format("/v1/tasks/{}", segment(id)));
  if (!task) co_return std::unexpected(task.error().about("task", id));
  WritePlan plan;
  plan.operation.kind = WriteKind::TrashTask;
  plan.operation.id = id;
  plan.operation.label = text_or(task->get(), "title", id);
  plan.title = fmt::format("Move task {} to the Trash", plan.operation.label);
  // A project goes to the Trash with what it holds: the approval holds the
  // items it held then, so one added or moved in since is not trashed
  // unseen (the call is refused as changed).
  if (text_or(task->get(), "kind", "") == "project") {
    auto items = co_await client.get(fmt::format("/v1/tasks?view=project:{}", segment(id)));
    if (!items) co_return std::unexpected(items.error().about("task", id));
    std::vector<std::string> ids;
    for (const auto& item : list_or_empty(items->get(), "data")) {
      if (auto held = text_or(item, "id", ""); !held.empty()) ids.push_back(std::move(held));
    }
    std::sort(ids.begin(), ids.end());
    plan.pins = JsonValue(Json{{"items", ids}});
  }
  co_return plan;
}

boost::asio::awaitable<Planned> plan_delete_report(EngineClient client, const Json& arguments) {
  if (auto ok = only(arguments, {"reportId"}); !ok) co_return std::unexpected(std::move(ok.error()));
  auto given = trimmed(arguments, "reportId");
  if (!given) co_return std::unexpected(std::move(given.error()));
  if (steps_away(*given)) co_return std::unexpected(std::string("Invalid reportId."));
  auto report = co_await client.get(fmt::format("/v1/reports/saved/{}", segment(*given)));
  if (!report) co_return std::unexpected(std::move(report.error().message));
  WritePlan plan;
  plan.operation.kind = WriteKind::DeleteReport;
  plan.operation.id = text_or(report->get(), "id", *given);
  plan.operation.label = text_or(report->get(), "name", plan.operation.id);
  plan.title = fmt::format("Delete report {}", plan.operation.label);
  co_return plan;
}

Planned plan_save_model(const Json& arguments) {
  if (auto ok = only(arguments, {"name", "sqlQuery", "description"}); !ok) return std::unexpected(ok.error());
  auto name = required(arguments, "name");
  if (!name) return std::unexpected(name.error());
  auto sql = required(arguments, "sqlQuery");
  if (!sql) return std::unexpected(sql.error());
  auto description = text(arguments, "description");
  if (!description) return std::unexpected(description.error());
  WritePlan plan;
  plan.title = fmt::format("Save model {}", *name);
  plan.operation.kind = WriteKind::CreateModel;
  plan.operation.body =
      Json{{"name", *name}, {"description", *description ? Json(std::string(**description)) : Json()}, {"sql", *sql}};
  plan.operation.shape = created_model;
  return plan;
}

boost::asio::awaitable<Planned> plan_model_change(EngineClient client, std::string_view tool, const Json& arguments) {
  bool update = tool == "update_model";
  auto ok = update ? only(arguments, {"modelId", "name", "description", "sqlQuery"}) : only(arguments, {"modelId"});
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto model = co_await load_editable_model(client, arguments);
  if (!model) co_return std::unexpected(std::move(model.error()));
  ModelNames names = model_names(*model);
  WritePlan plan;
  plan.operation.id = names.id;
  if (!update) {
    plan.title = fmt::format("Delete model {}", names.name);
    plan.operation.kind = WriteKind::DeleteModel;
    plan.operation.label = names.name;
    co_return plan;
  }
  Json body = Json::object();
  static constexpr std::pair<std::string_view, std::string_view> kChanged[] = {
      {"name", "name"}, {"description", "description"}, {"sqlQuery", "sql"}};
  for (auto [argument, key] : kChanged) {
    auto given = text(arguments, argument);
    if (!given) co_return std::unexpected(std::move(given.error()));
    if (*given) body[std::string(key)] = std::string(**given);
  }
  if (body.empty()) co_return std::unexpected(std::string("Pass name, description or sqlQuery to change."));
  plan.title = fmt::format("Update model {}", names.name);
  plan.operation.kind = WriteKind::UpdateModel;
  plan.operation.body = std::move(body);
  plan.operation.shape = changed_model;
  co_return plan;
}

boost::asio::awaitable<Planned> plan_customer_mapping(EngineClient client, const Json& arguments) {
  auto given = customer_mapping_model_id(JsonValue(arguments));
  if (!given) co_return std::unexpected(std::move(given.error()));
  auto model = co_await tools::fetch_model(client, *given);
  if (!model) co_return std::unexpected(model.error().about("model", *given));
  if (auto ok = check_mappable(*model); !ok) co_return std::unexpected(std::move(ok.error()));
  std::string id = model_names(*model).id;
  auto saved = co_await client.get(fmt::format("/v1/models/{}/user-mapping", segment(id)));
  if (!saved) co_return std::unexpected(saved.error().about("model", id));
  auto mapping = merge_customer_mapping(JsonValue(arguments), *model, *saved);
  if (!mapping) co_return std::unexpected(std::move(mapping.error()));
  WritePlan plan;
  plan.title = std::move(mapping->label);
  plan.operation.kind = WriteKind::MapModelAsCustomers;
  plan.operation.id = std::move(mapping->id);
  plan.operation.label = std::move(mapping->name);
  plan.operation.body = std::move(mapping->body);
  co_return plan;
}

boost::asio::awaitable<Planned> plan_app_execute(EngineClient client, const Json& arguments) {
  if (auto ok = only(arguments, {"appId", "operation", "params", "dryRun"}); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto app = trimmed(arguments, "appId");
  if (!app) co_return std::unexpected(std::move(app.error()));
  auto operation = trimmed(arguments, "operation");
  if (!operation) co_return std::unexpected(std::move(operation.error()));
  if (steps_away(*app)) co_return std::unexpected(std::string("Invalid appId."));
  auto listed = co_await client.get(fmt::format("/v1/apps/{}/operations", segment(*app)));
  if (!listed) co_return std::unexpected(std::move(listed.error().message));
  const Json& l = listed->get();
  std::string name = text_or(l, "appName", *app);
  std::string access = text_or(l, "agentAccess", "off");
  if (access == "off") {
    co_return std::unexpected(
        fmt::format("Agent access is turned off for {}. Enable Read or Read + Write in Data ▸ Apps.", name));
  }
  if (access != "read_write") {
    co_return std::unexpected(fmt::format(
        "{} is set to Read only. Switch Agent Access to Read + Write in Data ▸ Apps to allow `{}`.", name, *operation));
  }
  // The approval binds the operation as the app declared it then.
  Json entry;
  for (const auto& op : list_or_empty(l, "operations")) {
    const auto* op_name = text_member(op, "name");
    if (op_name != nullptr && *op_name == *operation) {
      entry = op;
      break;
    }
  }
  // And the destination file its actions and push are sent by, when that is
  // the workspace's own: the entry alone does not hold an action's request.
  auto record = co_await client.get(fmt::format("/v1/apps/{}", segment(*app)));
  if (!record) co_return std::unexpected(std::move(record.error().message));
  const Json* inner = member(record->get(), "app");
  // Named first: g++ 12 frees a temporary made in a co_await's arguments twice.
  std::string connector = inner ? text_or(*inner, "connector", "") : std::string();
  auto digest = co_await custom_file_digest(client, std::move(connector));
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  const Json* params = member(arguments, "params");
  Json body = {
      {"operation", *operation}, {"params", params ? *params : Json::object()}, {"dryRun", false}, {"approved", true}};
  co_return engine_post(fmt::format("Run `{}` on {}", *operation, name),
                        fmt::format("/v1/apps/{}/execute", segment(*app)), std::move(body),
                        with_file_digest(Json{{"operation", std::move(entry)}, {"agentAccess", access}}, *digest));
}

boost::asio::awaitable<Planned> app_operation(EngineClient client, const Json& arguments, std::string_view kind) {
  bool source = kind == "source";
  auto ok = source ? only(arguments, {"appId", "name", "scheduleMinutes"}) : only(arguments, {"appId", "name"});
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto app = trimmed(arguments, "appId");
  if (!app) co_return std::unexpected(std::move(app.error()));
  if (steps_away(*app)) co_return std::unexpected(std::string("Invalid appId."));
  auto record = co_await client.get(fmt::format("/v1/apps/{}", segment(*app)));
  if (!record) co_return std::unexpected(std::move(record.error().message));
  const Json* inner = member(record->get(), "app");
  std::string app_name = inner ? text_or(*inner, "name", *app) : *app;
  auto name = text(arguments, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));
  Json body = Json::object();
  if (*name) body["name"] = std::string(**name);
  // A schedule given in another form is refused before the approval, not
  // dropped from what the approval creates. 30.0 is the whole number 30.
  if (const Json* given = member(arguments, "scheduleMinutes"); given && !given->is_null()) {
    std::optional<std::int64_t> minutes = whole_number(given);
    if (!minutes && given->is_number_float() && std::isfinite(given->get<double>()) &&
        std::floor(given->get<double>()) == given->get<double>() && std::fabs(given->get<double>()) < 1e15)
      minutes = static_cast<std::int64_t>(given->get<double>());
    if (!minutes)
      co_return std::unexpected(std::string("scheduleMinutes must be a whole number of minutes, from 15 to 10080."));
    if (*minutes < 15 || *minutes > 10080)
      co_return std::unexpected(std::string("Frequency must be between 15 minutes and 7 days."));
    body["scheduleMinutes"] = *minutes;
  }
  std::string shown = *name ? std::string(**name) : app_name;
  // A new destination sends by its connector's file with the credentials it
  // copies: the approval holds the custom file as it read then.
  Json pins;
  if (!source) {
    std::string connector = inner ? text_or(*inner, "connector", "") : std::string();
    auto digest = co_await custom_file_digest(client, std::move(connector));
    if (!digest) co_return std::unexpected(std::move(digest.error()));
    pins = with_file_digest(Json(), *digest);
  }
  co_return engine_post(fmt::format("Create {} {} from app {}", kind, shown, app_name),
                        fmt::format("/v1/apps/{}/{}", segment(*app), source ? "sources" : "destinations"),
                        std::move(body), std::move(pins));
}

boost::asio::awaitable<Planned> plan_connector(EngineClient client, std::string_view tool, const Json& arguments) {
  bool run = tool == "run_connector_draft";
  bool infer = tool == "infer_connector_schema";
  auto ok = run     ? only(arguments, {"id", "sourceId", "streams"})
            : infer ? only(arguments, {"id", "sourceId", "streams", "config", "secrets", "apply"})
                    : only(arguments, {"id"});
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto id = trimmed(arguments, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string source;
  if (run) {
    auto given = trimmed(arguments, "sourceId");
    if (!given) co_return std::unexpected(std::move(given.error()));
    source = std::move(*given);
  }
  std::string path = fmt::format("/v1/workspace-connectors/{}", segment(*id));
  auto read = co_await client.get(path);
  if (!read) co_return std::unexpected(read.error().about("connector", *id));
  const Json& c = read->get();
  bool draft = is_true(c, "hasDraft");
  // The approval binds the version it was asked for, and the request names
  // it too: the engine publishes or runs only that version, so one saved
  // between the approval's last check and the request is refused there.
  const Json pins = {{"sha256", sha_of(c, draft ? "draft" : "latestPublished")}};
  auto pinned = [&pins](Json body) {
    if (pins["sha256"].is_string()) body["sha256"] = pins["sha256"];
    return body;
  };

  if (!run && !infer) {
    if (!draft)
      co_return std::unexpected(fmt::format("Workspace connector \"{}\" has no saved draft to publish.", *id));
    auto latest = whole_number(member(c, "latestPublishedVersion"));
    std::int64_t next = latest.value_or(0) + 1;
    // Numbers are never reused: after a retirement the draft becomes the
    // version after the highest one stored, retired ones included, which
    // the latest published number (none by then) does not tell.
    if (const Json* versions = member(c, "versions"); versions && versions->is_array()) {
      for (const auto& v : *versions) {
        auto number = v.is_object() ? whole_number(member(v, "version")) : std::nullopt;
        if (number && *number < std::numeric_limits<std::int64_t>::max()) next = std::max(next, *number + 1);
      }
    }
    co_return engine_post(
        fmt::format("Publish workspace connector {} ({}) as v{}", text_or(c, "displayName", *id), *id, next),
        path + "/publish", pinned(Json::object()), pins);
  }
  if (run && !draft) co_return std::unexpected(fmt::format("Workspace connector \"{}\" has no saved draft.", *id));
  // The engine's record of a connector tells a published version by its
  // number (null when none is published); it carries no "isPublished".
  const bool published = is_true(c, "isPublished") || whole_number(member(c, "latestPublishedVersion")).has_value();
  if (infer && !draft && !published) {
    co_return std::unexpected(fmt::format("Workspace connector \"{}\" has no saved draft or published version.", *id));
  }
  if (infer) {
    const auto* given = text_member(arguments, "sourceId");
    if (given != nullptr) source = std::string(text::trim_unicode(*given));
  }
  std::string source_part = fmt::format("live {} API", *id);
  if (!source.empty()) {
    auto name = co_await source_of(client, source, *id, run);
    if (!name) co_return std::unexpected(std::move(name.error()));
    source_part = std::move(*name);
  }
  auto streams = streams_of(arguments);
  if (!streams) co_return std::unexpected(std::move(streams.error()));
  Json body = Json::object();
  if (!source.empty()) body["sourceId"] = source;
  if (streams->given) body["streams"] = *streams->given;
  if (run) {
    auto cap = whole_number(member(c, "maxRequestsPerRun"));
    std::int64_t limit = cap && *cap >= 0 ? *cap : 10000;
    co_return engine_post(fmt::format("Run draft of connector {} against {} ({}; up to {} provider requests, may "
                                      "spend provider quota)",
                                      *id, source_part, streams->shown, limit),
                          path + "/draft-run", pinned(std::move(body)), pins);
  }
  for (const char* key : {"config", "secrets"}) {
    const Json* v = member(arguments, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_object()) co_return std::unexpected(fmt::format("{} must be an object of setup values.", key));
    body[key] = *v;
  }
  if (const Json* apply = member(arguments, "apply"); apply != nullptr && apply->is_boolean()) body["apply"] = *apply;
  co_return engine_post(fmt::format("Infer live schema for connector {} from {} ({}; 1 sample page per stream)", *id,
                                    source_part, streams->shown),
                        path + "/infer-schema", pinned(std::move(body)), pins);
}

}  // namespace tarvo_engine::mcp::writes
