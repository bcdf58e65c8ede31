#include "engine/mcp/find.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/args.hpp"
#include "engine/mcp/event_catalog.hpp"
#include "engine/mcp/item_rows.hpp"
#include "engine/mcp/shaping.hpp"
#include "engine/mcp/skills.hpp"
#include "engine/mcp/workspace/failures.hpp"
#include "text/percent.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::tools {

namespace {

using Json = nlohmann::ordered_json;
using Reply = std::expected<Json, EngineError>;

constexpr std::size_t kWindow = 200;
constexpr std::array<std::string_view, 7> kFilterKeys = {"list",     "state",     "status",        "platform",
                                                         "assignee", "source_id", "destination_id"};
constexpr std::array<std::string_view, 7> kTaskLists = {"inbox",   "today",   "upcoming", "anytime",
                                                        "someday", "logbook", "trash"};
constexpr std::array<std::string_view, 4> kDefaultTaskViews = {"inbox", "anytime", "upcoming", "someday"};
constexpr std::array<std::string_view, 4> kPostLists = {"drafts", "scheduled", "attention", "published"};

// The hits of a search, by rank. The answer shows at most the first 200
// hits after the stable sort by rank, so no more than 200 of each rank are
// ever needed; the others are only counted. As hits are only ever added, a
// hit of rank 1 can only show while fewer than 200 are held in all.
class Hits {
 public:
  bool room(std::uint8_t rank) const {
    return rank >= 2 ? first_.size() < kWindow : first_.size() + rest_.size() < kWindow;
  }
  void add(Json item, std::uint8_t rank) {
    auto& bucket = rank >= 2 ? first_ : rest_;
    if (bucket.size() < kWindow) bucket.push_back(std::move(item));
  }
  void append(Hits&& other) {
    for (auto& item : other.first_) add(std::move(item), 2);
    for (auto& item : other.rest_) add(std::move(item), 1);
  }
  // The window in rank order: the first hits of rank 2, then those of rank 1.
  std::vector<Json> window() && {
    std::vector<Json> all = std::move(first_);
    for (auto& item : rest_) {
      if (all.size() >= kWindow) break;
      all.push_back(std::move(item));
    }
    return all;
  }

 private:
  std::vector<Json> first_;
  std::vector<Json> rest_;
};

const Json& member(const Json& record, std::string_view key) {
  static const Json none;
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}
// A view into the record, which outlives every use of it in a step.
std::string_view text_of(const Json& record, std::string_view key) {
  const Json& v = member(record, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}
const std::string* filter_text(const Json& filter, std::string_view key) {
  const Json& v = member(filter, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}
bool text_equals(const Json& record, std::string_view key, const std::string& value) {
  const Json& v = member(record, key);
  return v.is_string() && v.get_ref<const std::string&>() == value;
}

// What one search holds while its steps run.
struct Search {
  EngineClient client;
  std::optional<std::string> query;
  Json filter;
  bool kinds_given = false;
  Hits hits;
  std::optional<std::string> note;
  Matcher matcher{query};

  // Whether no hit found from now on could show, in the search's hits nor
  // in the step's own ones that go after them (without a query every hit
  // has rank 1). The kinds still to come are read all the same, so that a
  // failed read still ends the call; only their items are not looked at.
  bool full(const Hits& into) const {
    std::uint8_t best = query ? 2 : 1;
    return !hits.room(best) || !into.room(best);
  }
  bool full() const { return full(hits); }

  // Builds the item only when it matches and the window still has room for
  // its rank: most candidates of a large workspace are never shown.
  template <class Build>
  void offer(const Build& build, std::string_view name, std::initializer_list<std::string_view> others,
             Hits& into) const {
    auto rank = matcher.rank(name);
    for (auto other = others.begin(); !rank && other != others.end(); ++other) {
      if (matcher.within(*other)) rank = 1;
    }
    if (rank && into.room(*rank)) into.add(build(), *rank);
  }
};

// A read of a step: the answer, or the error that ends the call. A search
// without `kinds` leaves a kind out when the engine does not serve it yet.
enum class StepEnd { Done, Dropped };
using StepOutcome = std::expected<StepEnd, std::string>;

StepOutcome give_up(const Search& s, const EngineError& e) {
  if (!s.kinds_given && e.status == 501) return StepEnd::Dropped;
  return std::unexpected(e.message);
}

boost::asio::awaitable<Reply> read(const Search& s, std::string path) {
  auto sent = s.client.get(std::move(path));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->get());
}

// A list read an item at a time: a step holds one item of a large list,
// never the whole list read.
using Items = std::expected<ListItems, EngineError>;

boost::asio::awaitable<Items> read_items(const Search& s, std::string path) {
  auto sent = s.client.get_text(std::move(path));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto status = answer->status;
  auto items = ListItems::read(std::move(answer->body));
  if (!items) co_return std::unexpected(EngineError{std::move(items.error()), status, false});
  co_return std::move(*items);
}

std::string segment(std::string_view text) { return text::percent_encode(text); }

boost::asio::awaitable<StepOutcome> metric_step(Search& s) {
  auto answer = co_await read_items(s, "/v1/metrics");
  if (!answer) co_return give_up(s, answer.error());
  const std::string* status = filter_text(s.filter, "status");
  for (Json m; answer->next(m);) {
    if (s.full()) break;
    std::string_view state = text_of(m, "status");
    if (status && state != *status) continue;
    std::string_view name = text_of(m, "name");
    std::string_view description = text_of(m, "description");
    std::string_view format = text_of(m, "format");
    auto item = [&] {
      return Json{
          {"kind", "metric"},
          {"id", member(m, "id")},
          {"name", name},
          {"summary", description.empty() ? Json(fmt::format("{} metric ({})", format, state)) : Json(description)},
          {"hint",
           {{"status", state},
            {"format", format},
            {"unit", member(m, "unit")},
            {"value_30d", member(member(m, "summary"), "total")}}}};
    };
    s.offer(item, name, {description, format}, s.hits);
  }
  co_return StepEnd::Done;
}

bool assignee_passes(const Json& task, const std::string& wanted) {
  const Json& assignee = member(member(task, "assignee"), "id");
  if (wanted == "any") return assignee.is_string();
  if (wanted == "none" || wanted == "unassigned") return !assignee.is_string();
  if (!assignee.is_string()) return false;
  const auto& id = assignee.get_ref<const std::string&>();
  return id.size() == wanted.size() && std::equal(id.begin(), id.end(), wanted.begin(), [](char a, char b) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

boost::asio::awaitable<StepOutcome> task_step(Search& s) {
  std::vector<std::string> views;
  if (const std::string* list_name = filter_text(s.filter, "list")) {
    bool known = list_name->starts_with("project:") || list_name->starts_with("area:");
    for (auto l : kTaskLists) known = known || l == *list_name;
    if (!known) {
      co_return std::unexpected(fmt::format("filter.list is one of {}, project:<id> or area:<id>, not {}.",
                                            fmt::join(kTaskLists, ", "), *list_name));
    }
    views.push_back(*list_name);
  } else if (const std::string* status = filter_text(s.filter, "status");
             status && (*status == "canceled" || *status == "completed")) {
    views.emplace_back("logbook");
  } else {
    views.assign(kDefaultTaskViews.begin(), kDefaultTaskViews.end());
  }
  auto sidebar = co_await read(s, "/v1/tasks/sidebar");
  if (!sidebar) co_return give_up(s, sidebar.error());
  const std::string* status = filter_text(s.filter, "status");
  const std::string* assignee = filter_text(s.filter, "assignee");
  Hits found;
  std::unordered_set<std::string> seen;
  for (const auto& view : views) {
    auto answer = co_await read_items(s, fmt::format("/v1/tasks?view={}", text::percent_encode(view)));
    if (!answer) co_return give_up(s, answer.error());
    for (Json t; answer->next(t);) {
      if (s.full(found)) break;
      if (!seen.emplace(text_of(t, "id")).second) continue;
      if (text_of(t, "kind") == "heading") continue;
      if (status && !text_equals(t, "status", *status)) continue;
      if (assignee && !assignee_passes(t, *assignee)) continue;
      std::string_view title = text_of(t, "title");
      std::string_view notes = text_of(t, "notes");
      auto item = [&] {
        return Json{{"kind", "task"},
                    {"id", member(t, "id")},
                    {"name", title},
                    {"summary", notes.empty() ? Json() : Json(first_line(notes))},
                    {"hint", task_hint(t, *sidebar)}};
      };
      s.offer(item, title, {notes}, found);
    }
  }
  s.hits.append(std::move(found));
  co_return StepEnd::Done;
}

boost::asio::awaitable<StepOutcome> social_step(Search& s, bool posts, bool channels) {
  // A workspace without social publishing answers 403; a search that did
  // not ask for posts or channels goes on without them.
  auto failed = [&s](const EngineError& e) -> StepOutcome {
    if (!s.kinds_given && e.status == 403) return StepEnd::Dropped;
    return give_up(s, e);
  };
  Hits found;
  const std::string* status = filter_text(s.filter, "status");
  if (posts) {
    std::unordered_set<std::string> seen;
    for (auto list_name : kPostLists) {
      auto answer = co_await read_items(s, fmt::format("/v1/social/posts?list={}", list_name));
      if (!answer) co_return failed(answer.error());
      for (Json p; answer->next(p);) {
        if (s.full(found)) break;
        if (status && !text_equals(p, "status", *status)) continue;
        if (!seen.emplace(text_of(p, "id")).second) continue;
        std::string_view body = text_of(p, "text");
        std::string name = first_line(body);
        auto item = [&] {
          return Json{{"kind", "post"},
                      {"id", member(p, "id")},
                      {"name", name},
                      {"summary", "social post"},
                      {"hint",
                       {{"status", member(p, "status")},
                        {"scheduled_at", member(p, "scheduledAt")},
                        {"published_at", member(p, "publishedAt")}}}};
        };
        s.offer(item, name, {body}, found);
      }
    }
  }
  if (channels && !status) {
    auto answer = co_await read_items(s, "/v1/social/channels");
    if (!answer) co_return failed(answer.error());
    for (Json c; answer->next(c);) {
      if (s.full(found)) break;
      std::string_view name = text_of(c, "name");
      std::string_view network = text_of(c, "network");
      auto item = [&] {
        return Json{{"kind", "channel"},
                    {"id", member(c, "id")},
                    {"name", name},
                    {"summary", fmt::format("{} channel", network)},
                    {"hint", {{"password_refused", !member(c, "authFailedAt").is_null()}}}};
      };
      s.offer(item, name, {network}, found);
    }
  }
  s.hits.append(std::move(found));
  co_return StepEnd::Done;
}

boost::asio::awaitable<StepOutcome> place_step(Search& s, std::string_view kind, std::string path) {
  auto answer = co_await read_items(s, std::move(path));
  if (!answer) co_return give_up(s, answer.error());
  const std::string* state = filter_text(s.filter, "state");
  const std::string* platform = filter_text(s.filter, "platform");
  const std::string* status = filter_text(s.filter, "status");
  for (Json r; answer->next(r);) {
    if (s.full()) break;
    std::string_view derived = text_of(r, "state") == "paused" ? "inactive" : "active";
    std::string_view connector = text_of(r, "connector");
    if (state && derived != *state) continue;
    if (platform && connector != *platform) continue;
    if (status && !text_equals(r, "lastJobStatus", *status)) continue;
    std::string_view name = text_of(r, "name");
    auto item = [&] {
      return Json{{"kind", kind},
                  {"id", member(r, "id")},
                  {"name", name},
                  {"summary", fmt::format("{} {}", connector, kind)},
                  {"hint", {{"state", derived}, {"status", member(r, "lastJobStatus")}}}};
    };
    s.offer(item, name, {connector}, s.hits);
  }
  co_return StepEnd::Done;
}

// A job hit's error: its failing streams' errors grouped on a line under
// the streams' own names, else the first line of its own error.
Json job_error(const Json& job, std::string_view error) {
  if (auto grouped = workspace::grouped_error(job, {})) return first_line(*grouped);
  return error.empty() ? member(job, "error") : Json(first_line(error));
}

boost::asio::awaitable<StepOutcome> job_step(Search& s) {
  std::string path = "/v1/jobs?limit=500";
  if (const std::string* source = filter_text(s.filter, "source_id")) {
    path += "&source=" + text::percent_encode(*source);
  }
  auto answer = co_await read_items(s, std::move(path));
  if (!answer) co_return give_up(s, answer.error());
  std::optional<std::string> status;
  if (const std::string* wanted = filter_text(s.filter, "status")) {
    status = *wanted == "errored"     ? "failed"
             : *wanted == "pending"   ? "queued"
             : *wanted == "cancelled" ? "canceled"
                                      : *wanted;
  }
  const std::string* destination = filter_text(s.filter, "destination_id");
  for (Json j; answer->next(j);) {
    if (s.full()) break;
    if (status && !text_equals(j, "status", *status)) continue;
    if (destination && !text_equals(j, "destinationId", *destination)) continue;
    const Json kind = job_type(j);
    std::string type = kind.is_string() ? kind.get<std::string>() : "job";
    std::string name = fmt::format("{} {} {}", type, text_of(j, "status"), text_of(j, "createdAt"));
    std::string_view error = text_of(j, "error");
    auto item = [&] {
      return Json{{"kind", "job"},
                  {"id", member(j, "id")},
                  {"name", name},
                  {"hint",
                   {{"status", member(j, "status")},
                    {"source_id", member(j, "sourceId")},
                    {"destination_id", member(j, "destinationId")},
                    {"error", job_error(j, error)}}}};
    };
    s.offer(item, name, {error}, s.hits);
  }
  co_return StepEnd::Done;
}

boost::asio::awaitable<StepOutcome> model_step(Search& s) {
  auto answer = co_await read_items(s, "/v1/models");
  if (!answer) co_return give_up(s, answer.error());
  const std::string* source = filter_text(s.filter, "source_id");
  for (Json m; answer->next(m);) {
    if (s.full()) break;
    if (source && !text_equals(m, "sourceId", *source)) continue;
    std::string_view name = text_of(m, "name");
    std::string view = fmt::format("models.{}", text_of(m, "slug"));
    std::string_view description = text_of(m, "description");
    auto item = [&] {
      return Json{{"kind", "model"},
                  {"id", member(m, "id")},
                  {"name", name},
                  {"summary", description.empty() ? Json() : Json(description)},
                  {"hint", {{"view", view}, {"valid", text_equals(m, "status", "valid")}}}};
    };
    s.offer(item, name, {view, description}, s.hits);
  }
  co_return StepEnd::Done;
}

boost::asio::awaitable<StepOutcome> table_step(Search& s) {
  std::optional<std::unordered_set<std::string>> source_tables;
  if (const std::string* source_id = filter_text(s.filter, "source_id")) {
    auto source = co_await read(s, fmt::format("/v1/sources/{}", segment(*source_id)));
    if (!source) co_return std::unexpected(source.error().about("source", *source_id));
    auto connectors = co_await read(s, "/v1/connectors");
    if (!connectors) co_return std::unexpected(connectors.error().message);
    auto in_place = catalog_field(list(std::move(*connectors)), "inPlace");
    if (in_place.contains(std::string(text_of(*source, "connector")))) {
      const Json& name = member(*source, "name");
      s.note = fmt::format(
          "{} reads BigQuery in place: its tables are not in the warehouse on this Mac, so find_items and "
          "query_warehouse cannot read them. get_item (kind \"source\") lists some of them.",
          name.is_string() ? name.get<std::string>() : *source_id);
      co_return StepEnd::Done;
    }
    auto tables = co_await read_items(s, fmt::format("/v1/sources/{}/tables", segment(*source_id)));
    if (!tables) co_return std::unexpected(tables.error().message);
    source_tables.emplace();
    for (Json t; tables->next(t);) {
      const Json& name = member(t, "name");
      if (name.is_string()) source_tables->insert(name.get<std::string>());
    }
  }
  auto answer = co_await read_items(s, "/v1/tables");
  if (!answer) co_return give_up(s, answer.error());
  for (Json t; answer->next(t);) {
    if (s.full()) break;
    const Json& schema = member(t, "schema");
    const Json& name = member(t, "name");
    if (!schema.is_string() || !name.is_string()) continue;
    const auto& table = name.get_ref<const std::string&>();
    if (source_tables && !source_tables->contains(table)) continue;
    std::string id = fmt::format("{}.{}", schema.get_ref<const std::string&>(), table);
    auto item = [&] {
      return Json{{"kind", "table"},
                  {"id", id},
                  {"name", table},
                  {"hint",
                   {{"dataset", schema},
                    {"rows", member(t, "rows")},
                    {"type", text_equals(t, "kind", "view") ? "VIEW" : "TABLE"}}}};
    };
    s.offer(item, table, {id}, s.hits);
  }
  co_return StepEnd::Done;
}

void report_step(Search& s) {
  for (auto [id, name] :
       {std::pair{"marketing-overview", "Marketing Overview"}, std::pair{"ad-insights", "Ad Insights"}}) {
    auto item = [&] {
      return Json{
          {"kind", "report"}, {"id", id}, {"name", name}, {"summary", "One of the app's reports, from models.ads."}};
    };
    s.offer(item, name, {id}, s.hits);
  }
}

boost::asio::awaitable<StepOutcome> event_step(Search& s) {
  auto answer = co_await read_items(s, "/v1/catalog/events");
  if (!answer) co_return give_up(s, answer.error());
  if (s.full()) co_return StepEnd::Done;
  // The fold keeps of each row only the source's name, which is all a hit
  // shows of it.
  CatalogFold fold(CatalogFold::Lines::names);
  for (Json row; answer->next(row);) fold.add(std::move(row));
  for (auto& e : std::move(fold).entries()) {
    std::string_view name = text_of(e, "name");
    auto item = [&] {
      const Json& sources = member(e, "sources");
      Json names;
      if (sources.is_array()) names = sources;
      return Json{{"kind", "event"},
                  {"id", member(e, "id")},
                  {"name", name},
                  {"hint",
                   {{"display_name", member(e, "display_name")},
                    {"sources", std::move(names)},
                    {"events", member(e, "events")},
                    {"status", member(e, "status")}}}};
    };
    s.offer(item, name, {text_of(e, "display_name"), text_of(e, "description")}, s.hits);
  }
  co_return StepEnd::Done;
}

boost::asio::awaitable<StepOutcome> property_step(Search& s) {
  auto answer = co_await read_items(s, "/v1/catalog/event-properties");
  if (!answer) co_return give_up(s, answer.error());
  for (Json p; answer->next(p);) {
    if (s.full()) break;
    std::string_view name = text_of(p, "property");
    auto item = [&] {
      return Json{
          {"kind", "property"},
          {"id", member(p, "subjectId")},
          {"name", name},
          {"hint",
           {{"event", member(p, "eventName")}, {"type", member(p, "dataType")}, {"source", member(p, "sourceName")}}}};
    };
    s.offer(item, name, {text_of(p, "displayName"), text_of(p, "description")}, s.hits);
  }
  co_return StepEnd::Done;
}

void skill_step(Search& s) {
  for (const auto& skill : skills::all())
    s.offer([&] { return skill.item().get(); }, skill.name, {skill.description}, s.hits);
}

// The hits of one connector list: `name_key` holds the name, `fallback` is
// the summary of a connector without a description.
template <class Hint>
void connector_hits(Search& s, ListItems answer, const char* name_key, std::string_view fallback, Hint hint) {
  for (Json c; answer.next(c);) {
    if (s.full()) break;
    std::string_view name = text_of(c, name_key);
    std::string_view description = text_of(c, "description");
    std::string_view id = text_of(c, "id");
    auto item = [&] {
      return Json{{"kind", "connector"},
                  {"id", id},
                  {"name", name},
                  {"summary", description.empty() ? fallback : description},
                  {"hint", hint(c)}};
    };
    s.offer(item, name, {id, description}, s.hits);
  }
}

boost::asio::awaitable<StepOutcome> connector_step(Search& s) {
  auto workspace = co_await read_items(s, "/v1/workspace-connectors");
  if (!workspace) co_return give_up(s, workspace.error());
  connector_hits(s, std::move(*workspace), "displayName", "workspace connector", [](const Json& c) {
    return Json{{"scope", "workspace"},
                {"latest_published_version", member(c, "latestPublishedVersion")},
                {"has_draft", member(c, "hasDraft")},
                {"streams", member(c, "streams")}};
  });
  auto builtin = co_await read_items(s, "/v1/connectors");
  if (!builtin) co_return std::unexpected(builtin.error().message);
  connector_hits(s, std::move(*builtin), "name", "built-in connector", [](const Json& c) {
    return Json{{"scope", "builtin"}, {"role", member(c, "role")}, {"category", member(c, "category")}};
  });
  co_return StepEnd::Done;
}

// The checks of the arguments, in the order the AI model is told of them.
struct Request {
  std::optional<std::string> query;
  std::vector<std::string> kinds;
  std::uint64_t limit = 10;
  std::uint64_t offset = 0;
  Json filter = Json::object();
  bool kinds_given = false;
};

std::expected<Request, std::string> read_request(const Json& object) {
  Args args(object);
  Request r;
  if (auto known = args.only({"query", "kinds", "filter", "limit", "offset"}); !known) {
    return std::unexpected(known.error());
  }
  auto query = args.str("query");
  if (!query) return std::unexpected(query.error());
  if (*query) {
    std::string_view trimmed = text::trim_unicode(**query);
    if (!trimmed.empty()) {
      if (char_count(trimmed) < 2) return std::unexpected(std::string("query needs at least 2 characters."));
      r.query = std::string(trimmed);
    }
  }
  auto kinds = args.kinds();
  if (!kinds) return std::unexpected(kinds.error());
  r.kinds = std::move(*kinds);
  r.kinds_given = object.contains("kinds");
  auto limit = args.number("limit", 10, 1, 10);
  if (!limit) return std::unexpected(limit.error());
  auto offset = args.number("offset", 0, 0, 199);
  if (!offset) return std::unexpected(offset.error());
  r.limit = *limit;
  r.offset = *offset;
  if (auto it = object.find("filter"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(std::string("filter must be an object."));
    r.filter = *it;
  }
  for (const auto& [key, value] : r.filter.items()) {
    if (std::find(kFilterKeys.begin(), kFilterKeys.end(), key) == kFilterKeys.end()) {
      return std::unexpected(fmt::format("filter.{} isn't a filter here.", key));
    }
  }
  return r;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> find(EngineClient client, JsonValue arguments) {
  auto request = read_request(arguments.get());
  if (!request) co_return std::unexpected(request.error());
  auto wants = [&](std::string_view kind) {
    return std::find(request->kinds.begin(), request->kinds.end(), kind) != request->kinds.end();
  };
  Search s{std::move(client), std::move(request->query), std::move(request->filter), request->kinds_given, {}, {}};

  // Each step runs only when its kind was asked for, in the fixed order.
  auto run = [](StepOutcome outcome) -> std::optional<std::string> {
    if (!outcome) return outcome.error();
    return std::nullopt;
  };
  std::optional<std::string> failed;
  if (!failed && wants("metric")) failed = run(co_await metric_step(s));
  if (!failed && wants("task")) failed = run(co_await task_step(s));
  if (!failed && (wants("post") || wants("channel")))
    failed = run(co_await social_step(s, wants("post"), wants("channel")));
  if (!failed && wants("source")) failed = run(co_await place_step(s, "source", "/v1/sources"));
  if (!failed && wants("destination")) failed = run(co_await place_step(s, "destination", "/v1/destinations"));
  if (!failed && wants("job")) failed = run(co_await job_step(s));
  if (!failed && wants("model")) failed = run(co_await model_step(s));
  if (!failed && wants("table")) failed = run(co_await table_step(s));
  if (!failed && wants("report")) report_step(s);
  if (!failed && wants("event")) failed = run(co_await event_step(s));
  if (!failed && wants("property")) failed = run(co_await property_step(s));
  if (!failed && wants("skill")) skill_step(s);
  if (!failed && wants("connector")) failed = run(co_await connector_step(s));
  if (failed) co_return std::unexpected(std::move(*failed));

  std::vector<Json> window = std::move(s.hits).window();
  Json results = Json::array();
  for (std::size_t i = request->offset; i < window.size() && results.size() < request->limit; ++i) {
    results.push_back(std::move(window[i]));
  }
  std::size_t shown = results.size();
  Json answer = {{"results", std::move(results)}, {"total", window.size()}};
  if (request->offset + shown < window.size()) answer["next_offset"] = request->offset + shown;
  if (s.note) answer["note"] = *s.note;
  co_return JsonValue(std::move(answer));
}

}  // namespace tarvo_engine::mcp::tools
