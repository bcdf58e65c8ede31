#include "engine/mcp/query_data_tool.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/query_data_compilers.hpp"
#include "engine/mcp/query_data_periods.hpp"
#include "engine/mcp/query_data_ref.hpp"
#include "engine/mcp/results.hpp"
#include "rt/asio.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::query_data {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 12> kCompiledMarkers = {
    "analysisType",    "table",      "adsMetric", "adsBreakdown", "funnelSteps", "birthEvent",
    "comparePrevious", "timeColumn", "timeGrain", "maxRows",      "from",        "to"};
constexpr std::array<std::string_view, 8> kGovernedMarkers = {"time_range", "granularity", "compare",     "sort",
                                                              "top",        "limit",       "include_sql", "chart_type"};
constexpr std::array<std::string_view, 13> kGovernedKeys = {
    "measures", "breakdowns", "filters", "time_range", "compare",    "granularity", "top",
    "sort",     "limit",      "as_of",   "title",      "chart_type", "include_sql"};
constexpr std::array<std::string_view, 26> kCompiledKeys = {"analysisType",
                                                            "table",
                                                            "measures",
                                                            "breakdowns",
                                                            "breakdown",
                                                            "timeColumn",
                                                            "timeGrain",
                                                            "from",
                                                            "to",
                                                            "filters",
                                                            "comparePrevious",
                                                            "eventName",
                                                            "aggregation",
                                                            "funnelSteps",
                                                            "conversionWindowDays",
                                                            "birthEvent",
                                                            "returnEvent",
                                                            "retentionGrain",
                                                            "retentionPeriods",
                                                            "adsMetric",
                                                            "metric",
                                                            "adsBreakdown",
                                                            "orderBy",
                                                            "maxRows",
                                                            "title",
                                                            "chartType"};
constexpr std::array<std::string_view, 5> kKinds = {"segmentation", "ads", "events", "funnel", "retention"};

constexpr std::string_view kRefusalMarker = "NOT_EXPRESSIBLE:";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view key) {
  for (auto n : names) {
    if (n == key) return true;
  }
  return false;
}

template <std::size_t N>
std::expected<void, std::string> only_keys(const Json& arguments, const std::array<std::string_view, N>& allowed) {
  for (const auto& [key, value] : arguments.items()) {
    if (!listed(allowed, key)) return std::unexpected(fmt::format("{} isn't an argument for query_data.", key));
  }
  return {};
}

std::optional<std::string> trimmed_text(const Json& arguments, std::string_view key) {
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  std::string_view t = text::trim_unicode(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<std::uint64_t, std::string> max_rows(const Json& arguments) {
  auto it = arguments.find("maxRows");
  if (it == arguments.end() || it->is_null()) return 100;
  // Only an integer literal: 10.0 and "10" are refused as -1 is.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= 1000) {
    return it->get<std::uint64_t>();
  }
  return std::unexpected(std::string("maxRows must be a whole number between 1 and 1000."));
}

// The refusal as the JSON text the AI model reads: the engine's sentence
// without its leading markers and what to try next.
std::string not_expressible(std::string_view message) {
  std::string_view rest = text::trim_unicode(message);
  while (rest.starts_with(kRefusalMarker)) rest = text::trim_unicode(rest.substr(kRefusalMarker.size()));
  Json error = {{"error",
                 {{"code", "NOT_EXPRESSIBLE"},
                  {"message", rest},
                  {"next",
                   "Check get_workspace or find_items for available metrics, events, and tables, or use "
                   "query_warehouse for raw SQL."}}}};
  return error.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Removes a key by moving the object's last key into its place.
std::optional<Json> take_key(Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  Json value = std::move(*it);
  auto last = std::prev(object.end());
  if (last != it) {
    std::string last_key = last.key();
    Json last_value = std::move(*last);
    object.erase(last);
    // Rebuild in order, the last key standing where the removed one stood.
    Json rebuilt = Json::object();
    for (auto& [k, v] : object.items()) {
      if (k == key) {
        rebuilt[last_key] = std::move(last_value);
      } else {
        rebuilt[k] = std::move(v);
      }
    }
    object = std::move(rebuilt);
  } else {
    object.erase(it);
  }
  return value;
}

boost::asio::awaitable<ToolOutcome> governed(EngineClient client, JsonValue arguments) {
  const Json& args = arguments.get();
  if (auto known = only_keys(args, kGovernedKeys); !known) co_return std::unexpected(known.error());
  std::optional<std::string> title;
  if (auto t = args.find("title"); t != args.end() && t->is_string()) title = t->get<std::string>();
  auto sent = client.post("/v1/metrics/query-data", std::move(arguments));
  auto answer = co_await std::move(sent);
  if (!answer) {
    if (answer.error().message.find(kRefusalMarker) != std::string::npos) {
      co_return std::unexpected(not_expressible(answer.error().message));
    }
    co_return std::unexpected(answer.error().message);
  }
  Json& out = answer->get();
  if (!out.is_object()) co_return std::move(*answer);
  auto sql = take_key(out, "_compiledSql");
  auto chart = take_key(out, "_recommendedChartType");
  if (sql && sql->is_string() && !sql->get_ref<const std::string&>().empty()) {
    auto day = [&](const char* key) {
      auto range = out.find("time_range");
      if (range == out.end() || !range->is_object()) return std::string();
      auto v = range->find(key);
      return v != range->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    LocalQueryRef reference;
    reference.analysis_type = "governed";
    reference.query_spec = Json{{"analysisType", "sql"}, {"from", day("from")}, {"to", day("to")}, {"customSql", *sql}};
    reference.recommended_chart_type = chart && chart->is_string() ? chart->get<std::string>() : "number";
    reference.title = title;
    // An answer whose reference cannot be written still answers, without one.
    if (auto encoded = encode_query_ref(reference)) out["query_ref"] = *encoded;
  }
  co_return std::move(*answer);
}

// An answer whose text would pass what the AI tool's line can carry keeps
// as many of its first rows as fit, and says it was cut for its size.
void fit_for_size(Json& answer, std::uint64_t total) {
  Json rows = std::move(answer["rows"]);
  answer["rows"] = Json::array();
  auto cut_at = [&](std::uint64_t returned) {
    answer["returned_rows"] = returned;
    answer["truncated"] = true;
    std::string notice = tools::size_cut_notice(returned, total);
    if (answer.contains("truncation_notice")) {
      answer["truncation_notice"] = std::move(notice);
      return;
    }
    // The notice stands after duration_ms, before any comparison.
    Json placed = Json::object();
    for (auto& [key, value] : answer.items()) {
      placed[key] = std::move(value);
      if (key == "duration_ms") placed["truncation_notice"] = notice;
    }
    answer = std::move(placed);
  };
  if (rows.is_array() && tools::rows_within_answer(answer, rows) < rows.size()) {
    // Counted with every row still held: the counts only shrink as rows go.
    cut_at(rows.size());
    auto kept = tools::rows_within_answer(answer, rows);
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
    cut_at(kept);
  }
  answer["rows"] = std::move(rows);
}

// The engine refuses a statement with DuckDB's own text: its kind ("Binder
// Error: ") and an excerpt of the statement as the engine rewrote it to run,
// which is not the answer's `sql`. The AI model did not write this SQL; it
// gets the sentence and the lines that explain it (candidate columns).
std::string refusal_sentence(const std::string& message) {
  auto kind_end = message.find(" Error: ");
  if (kind_end == std::string::npos || kind_end == 0 || kind_end > 40) return message;
  for (std::size_t i = 0; i < kind_end; ++i) {
    char c = message[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && c != ' ') return message;
  }
  std::string_view rest = std::string_view(message).substr(kind_end + 8);
  std::string out;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = text::trim_unicode(rest.substr(0, end));
    if (line.starts_with("LINE ")) break;
    if (!line.empty()) out += (out.empty() ? "" : " ") + std::string(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out.empty() ? message : out;
}

std::string kind_of(const Json& arguments, const std::string& given) {
  if (!given.empty()) return given;
  if (arguments.contains("table")) return "segmentation";
  if (arguments.contains("funnelSteps")) return "funnel";
  if (arguments.contains("birthEvent")) return "retention";
  if (arguments.contains("adsMetric") || arguments.contains("adsBreakdown")) return "ads";
  return "events";
}

Compiled compile(const std::string& kind, const Json& args, const QueryDateRange& range,
                 const std::optional<DayRange>& previous, const Conditions& filters) {
  if (kind == "segmentation") return compile_segmentation_query(args, range.from, range.to, previous, filters);
  if (kind == "ads") return compile_ads_query(args, range.from, range.to, previous, filters);
  if (kind == "funnel") return compile_funnel_query(args, range.from, range.to, filters);
  if (kind == "retention") return compile_retention_query(args, range.from, range.to, filters);
  return compile_events_query(args, range.from, range.to, previous, filters);
}

boost::asio::awaitable<ToolOutcome> compiled(EngineClient client, JsonValue arguments, std::chrono::sys_days today) {
  const Json& args = arguments.get();
  if (auto known = only_keys(args, kCompiledKeys); !known) co_return std::unexpected(known.error());
  auto cap = max_rows(args);
  if (!cap) co_return std::unexpected(cap.error());
  auto range = parse_date_range(args, today);
  if (!range) co_return std::unexpected(range.error());
  std::optional<QueryDateRange> previous;
  if (auto c = args.find("comparePrevious"); c != args.end() && c->is_boolean() && c->get<bool>()) {
    auto p = previous_date_range(range->from_day, range->to_day);
    if (!p) co_return std::unexpected(p.error());
    previous = std::move(*p);
  }
  auto f = args.find("filters");
  auto filters = compile_filters(f == args.end() ? nullptr : &*f);
  if (!filters) co_return std::unexpected(filters.error());
  std::string given;
  if (auto t = args.find("analysisType"); t != args.end() && t->is_string()) {
    given = std::string(text::trim_unicode(t->get_ref<const std::string&>()));
    if (!given.empty() && !listed(kKinds, given)) {
      co_return std::unexpected(fmt::format(
          "Unsupported analysisType \"{}\". Expected: segmentation, ads, events, funnel, retention.", given));
    }
  }
  std::optional<DayRange> previous_days;
  if (previous) previous_days = DayRange{previous->from, previous->to};
  auto query = compile(kind_of(args, given), args, *range, previous_days, *filters);
  if (!query) co_return std::unexpected(query.error());

  auto ran = run_local_sql(client, query->sql, *cap);
  auto result = co_await std::move(ran);
  if (!result) {
    std::string worded = tools::query_error(result.error());
    if (worded == result.error().message) worded = refusal_sentence(worded);
    co_return std::unexpected(std::move(worded));
  }
  std::uint64_t returned = result->rows.get().size();
  auto chart = trimmed_text(args, "chartType").value_or(query->recommended_chart_type);

  LocalQueryRef reference;
  reference.analysis_type = query->analysis_type;
  reference.query_spec = query->query_spec;
  reference.recommended_chart_type = chart;
  reference.title = trimmed_text(args, "title");
  reference.description = query->description;
  reference.column_mapping = query->column_mapping;
  auto encoded = encode_query_ref(reference);
  if (!encoded) co_return std::unexpected(encoded.error());

  Json out = {{"source", "governed"},
              {"analysisType", query->analysis_type},
              {"description", query->description},
              {"range", {{"from", range->from}, {"to", range->to}}},
              {"columns", column_summaries(result->columns.get())},
              {"returned_rows", returned},
              {"row_count", result->total_rows},
              {"truncated", returned < result->total_rows},
              {"rows", result->rows.get()},
              {"sql", query->sql},
              {"recommended_chart_type", chart},
              {"query_ref", *encoded},
              {"duration_ms", result->duration.get()}};
  if (auto notice = truncation_notice(returned, result->total_rows, *cap)) out["truncation_notice"] = *notice;
  if (previous && query->previous_sql) {
    auto before = run_local_sql(client, *query->previous_sql, *cap);
    auto prior = co_await std::move(before);
    // The comparison is extra: without the previous period's rows the
    // answer goes out without it.
    if (prior) {
      out["comparison"] =
          comparison(*previous, result->columns.get(), result->rows.get(), prior->columns.get(), prior->rows.get());
    }
  }
  fit_for_size(out, result->total_rows);
  co_return JsonValue(std::move(out));
}

}  // namespace

bool has_governed_kind(const Json& measures) {
  if (!measures.is_array()) return false;
  for (const auto& m : measures) {
    if (!m.is_object()) continue;
    for (const char* key : {"metric", "event", "entity", "group", "formula"}) {
      if (m.contains(key)) return true;
    }
  }
  return false;
}

bool is_hosted_governed_query(const Json& arguments) {
  if (!arguments.is_object()) return false;
  for (auto key : kCompiledMarkers) {
    if (arguments.contains(key)) return false;
  }
  for (auto key : kGovernedMarkers) {
    if (arguments.contains(key)) return true;
  }
  auto measures = arguments.find("measures");
  return measures != arguments.end() && has_governed_kind(*measures);
}

Json typed_rows(Json rows, const Json& columns, std::uint64_t limit) {
  // Each column's type is read once, not once a cell.
  std::vector<tools::CellSort> types;
  if (columns.is_array()) {
    for (const auto& c : columns) {
      bool text = c.is_object() && c.contains("type") && c["type"].is_string();
      types.push_back(text ? tools::cell_sort(c["type"].get_ref<const std::string&>()) : tools::CellSort::text);
    }
  }
  Json out = Json::array();
  if (!rows.is_array()) return out;
  auto& all = rows.get_ref<Json::array_t&>();
  out.get_ref<Json::array_t&>().reserve(std::min<std::uint64_t>(all.size(), limit));
  for (auto& row : all) {
    if (out.size() >= limit) break;
    Json cells = Json::array();
    if (row.is_array()) {
      auto& given = row.get_ref<Json::array_t&>();
      const std::size_t width = std::min(given.size(), types.size());
      cells.get_ref<Json::array_t&>().reserve(width);
      for (std::size_t i = 0; i < width; ++i) {
        tools::type_cell(given[i], types[i]);
        cells.push_back(std::move(given[i]));
      }
    }
    out.push_back(std::move(cells));
  }
  return out;
}

Json column_summaries(const Json& columns) {
  Json out = Json::array();
  if (!columns.is_array()) return out;
  for (const auto& c : columns) {
    auto field = [&](const char* key) { return c.is_object() && c.contains(key) ? c[key] : Json(); };
    out.push_back({{"name", field("name")}, {"type", field("type")}});
  }
  return out;
}

Json local_query_body(std::string sql, std::uint64_t max_rows) {
  return Json{{"sql", std::move(sql)}, {"limit", max_rows}, {"nestedAsJson", true}};
}

boost::asio::awaitable<std::expected<LocalQueryResult, EngineError>> run_local_sql(EngineClient client, std::string sql,
                                                                                   std::uint64_t max_rows) {
  Json body = local_query_body(std::move(sql), max_rows);
  auto sent = client.post("/v1/query", JsonValue(std::move(body)));
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return local_query_result(std::move(answer->get()), max_rows);
}

LocalQueryResult local_query_result(Json a, std::uint64_t max_rows) {
  // The answer's own arrays, moved out of it: the rows are its bulk.
  auto array_of = [&](const char* key) {
    if (!a.is_object()) return Json::array();
    auto found = a.find(key);
    return found != a.end() && found->is_array() ? std::move(*found) : Json::array();
  };
  LocalQueryResult result;
  result.columns = JsonValue(array_of("columns"));
  result.rows = JsonValue(typed_rows(array_of("rows"), result.columns.get(), max_rows));
  result.total_rows = result.rows.get().size();
  if (a.is_object() && a.contains("totalRows")) {
    const Json& total = a["totalRows"];
    if (total.is_number_unsigned() || (total.is_number_integer() && total.get<std::int64_t>() >= 0)) {
      result.total_rows = total.get<std::uint64_t>();
    }
  }
  result.duration = JsonValue(a.is_object() && a.contains("durationMs") ? a["durationMs"] : Json());
  return result;
}

boost::asio::awaitable<ToolOutcome> query_data_tool(EngineClient client, JsonValue arguments,
                                                    std::chrono::sys_days today) {
  if (!arguments.get().is_object()) arguments = JsonValue(Json::object());
  if (is_hosted_governed_query(arguments.get())) {
    auto work = governed(std::move(client), std::move(arguments));
    co_return co_await std::move(work);
  }
  auto work = compiled(std::move(client), std::move(arguments), today);
  co_return co_await std::move(work);
}

}  // namespace tarvo_engine::mcp::query_data
