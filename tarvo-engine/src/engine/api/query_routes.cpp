#include "engine/api/query_routes.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/json_writer.hpp"
#include "duck/duck.hpp"
#include "engine/api/json_bodies.hpp"
#include "engine/api/requests.hpp"
#include "engine/catalog/catalog.hpp"
#include "engine/control/time_zone.hpp"
#include "engine/quality/quality.hpp"
#include "engine/semantic/contract.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/studio/deadline.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/catalog/catalog.hpp"
#include "query/compile/compiled.hpp"
#include "query/runtime/ir.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::query_routes {

const decode::Struct<GovernedQueryRequest>& decode_shape(decode::Tag<GovernedQueryRequest>) {
  static const auto s = decode::Struct<GovernedQueryRequest>("GovernedQueryRequest")
                            .required("spec", &GovernedQueryRequest::spec)
                            .optional("timezone", &GovernedQueryRequest::timezone)
                            .optional("now", &GovernedQueryRequest::now)
                            .three_state("resultRowLimit", &GovernedQueryRequest::result_row_limit)
                            .defaulted("allBreakdownValues", &GovernedQueryRequest::all_breakdown_values)
                            .defaulted("tableOverrides", &GovernedQueryRequest::table_overrides)
                            // A list of the values may stop after the query.
                            .short_array_form();
  return s;
}

namespace {

namespace qe = tarvo_query::error;
namespace bridge = tarvo_query::bridge;

constexpr std::uint64_t kDefaultRowLimit = 1000;

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

ApiError internal(const errs::Error& e) { return ApiError::internal(e); }

ApiError blocked(const quality::Block& block) {
  return ApiError::data_quality_blocked(block.message(), block.check_id);
}

// The tables the query reads, and those its overrides name: a guarded
// table must not be reached by naming it in place of another.
std::vector<studio::TableRef> read_tables(const bridge::PreparedQuery& prepared, const bridge::QueryContext& context) {
  std::vector<studio::TableRef> tables;
  auto add = [&](const tarvo_query::catalog::TableRef& t) {
    studio::TableRef ref{t.schema, t.table};
    if (std::find(tables.begin(), tables.end(), ref) == tables.end()) tables.push_back(std::move(ref));
  };
  for (const auto& t : prepared.compiled().tables) add(t);
  for (const auto& [name, t] : context.table_overrides) add(t);
  return tables;
}

std::string compile_json(const bridge::CompiledQuery& compiled, const std::string& timezone) {
  decode::JsonWriter w;
  w.begin_object().member("ok", true).member("dialect", "duckdb");
  // The compiled query's own writer leaves out a limit the query has none of.
  tarvo_query::compile::write_compiled_members(w, compiled);
  w.member("timezone", timezone).end_object();
  return w.take();
}

// The query engine's answer object with the zone its days were counted in
// as its last member.
std::string execute_json(const tarvo_query::result::QueryRunResult& run, const std::string& timezone) {
  std::string body = tarvo_query::result::write_json(run);
  decode::JsonWriter zone;
  zone.begin_object().member("timezone", timezone).end_object();
  std::string member = zone.take();
  if (body.size() < 2 || body.back() != '}' || member.size() < 2) return body;
  body.pop_back();
  body += body.back() == '{' ? "" : ",";
  body.append(member, 1, std::string::npos);
  return body;
}

// Every event name of the query, given to `apply`: its measures' and funnel
// steps' events, retention's and attribution's events, and the texts its
// filters compare the event name with.
void each_event_name(tarvo_query::spec::QuerySpecV2& spec, const std::function<void(std::string&)>& apply) {
  namespace qs = tarvo_query::spec;
  auto filters = [&](std::vector<qs::QueryFilterV2>& list) {
    for (auto& f : list) {
      const auto* property = std::get_if<qs::PropertyRef>(&f.field.ref);
      if (property == nullptr || property->property != "event_name" || !f.value) continue;
      if (auto* text = std::get_if<std::string>(&f.value->value)) apply(*text);
      if (auto* many = std::get_if<std::vector<qs::FilterScalar>>(&f.value->value)) {
        for (auto& one : *many) {
          if (auto* text = std::get_if<std::string>(&one.value)) apply(*text);
        }
      }
    }
  };
  filters(spec.filters);
  for (auto& m : spec.measures) {
    if (auto* event = std::get_if<qs::EventMeasure>(&m.measure)) {
      apply(event->event_name);
      filters(event->filters);
    }
  }
  if (auto* funnel = std::get_if<qs::CanonicalFunnelConfigV2>(&spec.report.config)) {
    for (auto& step : funnel->steps) {
      apply(step.event_name);
      if (step.filters) filters(*step.filters);
    }
    for (auto& e : funnel->disqualifying_events) apply(e.event_name);
  } else if (auto* retention = std::get_if<qs::RetentionConfigV2>(&spec.report.config)) {
    apply(retention->cohort_event);
    apply(retention->returning_event);
  } else if (auto* attribution = std::get_if<qs::AttributionConfigV2>(&spec.report.config)) {
    apply(attribution->conversion_event);
  }
}

// The query engine knows events by name; an event named by the key the
// semantic registry lists it under is given the event's name here. The
// registry's events are read only when the query holds a text of a key's
// form.
std::expected<tarvo_query::spec::QuerySpecV2, ApiError> with_event_names(EngineState& state, duck::Connection& reader,
                                                                         tarvo_query::spec::QuerySpecV2 spec) {
  bool keyed = false;
  each_event_name(spec, [&](std::string& name) { keyed = keyed || semantic::contract::is_opaque_identity(name); });
  if (!keyed) return spec;
  auto events = catalog::listed_events(state.catalog(), reader, state.control());
  if (!events) return std::unexpected(internal(events.error()));
  std::map<std::string, std::string, std::less<>> names;
  std::set<std::string, std::less<>> listed;
  for (const auto& e : *events) {
    names.emplace(semantic::contract::event_key(e.source_id, e.event_name), e.event_name);
    listed.insert(e.event_name);
  }
  each_event_name(spec, [&](std::string& name) {
    if (listed.contains(name)) return;
    if (auto it = names.find(name); it != names.end()) name = it->second;
  });
  return spec;
}

// The run's failure as its answer: a stopped statement is 408 whichever road
// the query took, never a server fault.
ApiError execution_error(const qe::QueryError& error, bool expired) {
  if (expired && error.kind() == qe::QueryError::Kind::Execution)
    return ApiError::from_studio(studio::StudioError::Interrupted);
  return map_query_error(error);
}

// What a governed query is read against: a warehouse reader whose session
// counts in UTC, the query's context and its spec with the events' names.
struct Grounds {
  duck::Connection reader;
  bridge::QueryContext context;
  tarvo_query::spec::QuerySpecV2 spec;
};

std::expected<Grounds, ApiError> grounds(EngineState& state, const GovernedQueryRequest& request) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(internal(reader.error()));
  if (auto held = warehouse::hold_in_utc(*reader); !held) return std::unexpected(internal(held.error()));
  auto context = build_context(state, *reader, request, std::chrono::system_clock::now());
  if (!context) return std::unexpected(std::move(context.error()));
  auto spec = with_event_names(state, *reader, request.spec);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return Grounds{std::move(*reader), std::move(*context), std::move(*spec)};
}

void compile_route(Call call) {
  auto request = read_body<GovernedQueryRequest>(call);
  if (!request) return;
  blocking(std::move(call), [request = std::move(*request)](Call& c) -> Outcome {
    auto g = grounds(*c.state, request);
    if (!g) return std::unexpected(std::move(g.error()));
    auto compiled = bridge::compile(g->spec, g->context);
    if (!compiled) return std::unexpected(map_query_error(compiled.error()));
    return json_answer(200, compile_json(*compiled, g->context.timezone));
  });
}

void execute_route(Call call) {
  auto request = read_body<GovernedQueryRequest>(call);
  if (!request) return;
  blocking(std::move(call), [request = std::move(*request)](Call& c) -> Outcome {
    auto g = grounds(*c.state, request);
    if (!g) return std::unexpected(std::move(g.error()));
    auto prepared = bridge::prepare(g->spec, g->context);
    if (!prepared) return std::unexpected(map_query_error(prepared.error()));
    auto block = quality::read_block(*c.state, read_tables(*prepared, g->context));
    if (!block) return std::unexpected(internal(block.error()));
    if (*block) return std::unexpected(blocked(**block));
    auto run = execute_with_deadline(*prepared, g->reader, g->context.result_row_limit, studio::kTimeLimit,
                                     c.request.client_gone);
    if (!run) return std::unexpected(std::move(run.error()));
    return json_answer(200, execute_json(*run, g->context.timezone));
  });
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or ±HH:MM.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  std::string_view parts[] = {t.substr(0, 4),  t.substr(5, 2),  t.substr(8, 2),
                              t.substr(11, 2), t.substr(14, 2), t.substr(17, 2)};
  for (auto p : parts) {
    if (!digits(p)) return std::nullopt;
  }
  int y = number(parts[0]), mo = number(parts[1]), d = number(parts[2]);
  int h = number(parts[3]), mi = number(parts[4]), s = number(parts[5]);
  std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!day.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::string_view rest = t.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    rest.remove_prefix(n);
  }
  int offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && digits(rest.substr(1, 2)) &&
             digits(rest.substr(4, 2))) {
    int oh = number(rest.substr(1, 2)), om = number(rest.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (rest[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  return std::chrono::sys_seconds(std::chrono::sys_days(day)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) - std::chrono::minutes(offset);
}

std::expected<bridge::QueryContext, ApiError> build_context(EngineState& state, duck::Connection& reader,
                                                            const GovernedQueryRequest& request,
                                                            std::chrono::system_clock::time_point clock_now) {
  bridge::QueryContext context;
  std::string_view zone = request.timezone ? text::trim_unicode(*request.timezone) : std::string_view();
  if (!zone.empty()) {
    context.timezone = std::string(zone);
  } else {
    auto reporting = control::reporting_time_zone(state.control(), state.machine_zone());
    if (!reporting) return std::unexpected(internal(reporting.error()));
    context.timezone = std::move(*reporting);
  }
  std::string_view now = request.now ? text::trim_unicode(*request.now) : std::string_view();
  if (now.empty()) {
    context.now = std::chrono::floor<std::chrono::seconds>(clock_now);
  } else {
    auto parsed = parse_rfc3339(now);
    if (!parsed) return std::unexpected(ApiError(400, fmt::format("Invalid RFC3339 timestamp \"{}\" for `now`.", now)));
    context.now = *parsed;
  }
  auto catalog = tarvo_query::catalog::CatalogSnapshot::from_connection(reader);
  if (!catalog) return std::unexpected(map_query_error(catalog.error()));
  context.catalog = std::move(*catalog);
  context.result_row_limit = request.result_row_limit ? *request.result_row_limit : kDefaultRowLimit;
  context.all_breakdown_values = request.all_breakdown_values;
  context.table_overrides = request.table_overrides;
  return context;
}

namespace {

// A statement the warehouse refuses for the types the query named: a
// filter's value that is not of its field's type, a field read as a number
// or a time whose values are neither, or a sum or mean of a field that
// holds no numbers. The query is the caller's, so it is told what to mend,
// not answered as a server fault in DuckDB's words.
std::optional<std::string> mistyped_query(std::string_view duckdb_text) {
  if (duckdb_text.starts_with("Binder Error: Cannot compare values of type "))
    return "A filter's value is not of its field's type, so the warehouse cannot compare them: give a number for a "
           "number field, a date (YYYY-MM-DD) or time for a time field, and a text for a text field.";
  if (duckdb_text.starts_with("Conversion Error: "))
    return "A value cannot be read as the type the query uses it as: give each filter a value of its field's kind (a "
           "number for a number field, a date (YYYY-MM-DD) or time for a time field, a text for a text field), and "
           "read as numbers or times only fields that hold them.";
  if (duckdb_text.starts_with("Binder Error: No function matches the given name and argument types "))
    return "A measure or filter applies a function to a field of a type it cannot take (a sum or an average of a "
           "property that does not hold numbers, say): choose a field of the type it needs.";
  return std::nullopt;
}

// The field a statement reads that its table does not have, as the
// warehouse names it: a property of a table with no properties column is
// read as a column of its own, which only the warehouse can find missing.
std::optional<std::string> unknown_column(std::string_view duckdb_text) {
  const std::string_view line = duckdb_text.substr(0, duckdb_text.find('\n'));
  if (!line.starts_with("Binder Error: ")) return std::nullopt;
  for (std::string_view lead :
       {std::string_view("does not have a column named \""), std::string_view("Binder Error: Referenced column \"")}) {
    const auto at = line.find(lead);
    if (at == std::string_view::npos) continue;
    const auto rest = line.substr(at + lead.size());
    const auto end = rest.rfind('"');
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

}  // namespace

ApiError map_query_error(const qe::QueryError& error) {
  using Kind = qe::QueryError::Kind;
  switch (error.kind()) {
    case Kind::MissingField: {
      nlohmann::ordered_json details;
      details["code"] = "field_unreachable";
      return ApiError(400, error.display(), details);
    }
    case Kind::Timeout:
      return ApiError::from_studio(studio::StudioError::Interrupted);
    case Kind::OutOfMemory:
      return ApiError::out_of_memory(error.display());
    case Kind::Execution:
      // The query engine keeps DuckDB's text alone; its leading type still
      // tells a stopped warehouse or a full disk.
      switch (duck::kind_of_text(error.message())) {
        case duck::ErrorKind::Invalidated:
          return ApiError::warehouse_stopped(error.display());
        case duck::ErrorKind::DiskFull:
          return ApiError::disk_full(error.display());
        default:
          if (auto told = mistyped_query(error.message())) return ApiError(400, *told);
          if (auto field = unknown_column(error.message())) {
            nlohmann::ordered_json details;
            details["code"] = "field_unreachable";
            return ApiError(400,
                            fmt::format("The table the query reads has no field \"{}\" (nor a properties column to "
                                        "find it in): name one of the table's columns.",
                                        *field),
                            details);
          }
          return ApiError::internal(errs::Error(error.display()));
      }
    default:
      return ApiError(400, error.display());
  }
}

std::expected<tarvo_query::result::QueryRunResult, ApiError> execute_with_deadline(
    const bridge::PreparedQuery& prepared, duck::Connection& reader, std::optional<std::uint64_t> row_limit,
    std::chrono::milliseconds limit, std::stop_token stop) {
  auto deadline = studio::Deadline::start(reader, limit, stop);
  auto run = bridge::execute(
      prepared, reader, row_limit,
      [](duck::Connection& c, const tarvo_query::registry::SemanticRegistry& registry,
         const tarvo_query::ir::LogicalQuery& query) { return tarvo_query::runtime::execute_ir(c, registry, query); });
  // A statement cut for a client that has gone answers as one stopped by
  // the limit: never a server fault, and nobody reads it.
  if (!run) return std::unexpected(execution_error(run.error(), deadline.expired() || stop.stop_requested()));
  auto result = std::move(*run);
  tarvo_query::result::apply_row_limit(result, row_limit);
  return result;
}

std::vector<Binding> bindings() {
  return {
      {"POST", "/v1/query/compile", compile_route},
      {"POST", "/v1/query/execute", execute_route},
  };
}

}  // namespace tarvo_engine::api::query_routes
