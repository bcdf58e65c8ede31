#include "engine/attribution/run.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/attribution/warehouse_reads.hpp"
#include "engine/control/computed.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::attribution::run {
namespace {

using control::attribution_refusal;
using Json = nlohmann::ordered_json;
using std::chrono::year_month_day;

std::unexpected<errs::Error> refused(std::string message) {
  return std::unexpected(attribution_refusal(std::move(message)));
}

// A whole number of exactly `width` digits.
std::optional<int> digits(std::string_view s, std::size_t at, std::size_t width) {
  if (s.size() < at + width) return std::nullopt;
  int v = 0;
  auto part = s.substr(at, width);
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<year_month_day> parse_day(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  year_month_day day{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                     std::chrono::day(static_cast<unsigned>(*d))};
  if (!day.ok()) return std::nullopt;
  return day;
}

namespace {

// The channel's place in its grouping's list; unlisted channels after every
// listed one, and 'Unattributed' last. The statement names a channel as the
// grouping does, blanks and all; its option's label is the name trimmed.
std::size_t position(const std::vector<ChannelOption>& channels, const std::string& channel) {
  if (channel == "Unattributed") return channels.size() + 1;
  const auto name = text::trim_unicode(channel);
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (channels[i].label == name) return i;
  }
  return channels.size();
}

std::expected<std::vector<std::vector<std::optional<std::string>>>, errs::Error> text_rows(duck::Connection& reader,
                                                                                           const std::string& sql) {
  auto r = reader.query(sql);
  if (!r) return std::unexpected(std::move(r.error()));
  std::vector<std::vector<std::optional<std::string>>> out;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    auto& line = out.emplace_back();
    for (std::size_t col = 0; col < r->column_count(); ++col) {
      auto cell = r->text(row, col);
      if (!cell) return std::unexpected(std::move(cell.error()));
      line.push_back(std::move(*cell));
    }
  }
  return out;
}

// The rows of `wrap` over the input's statement, every cell as text; none
// without canonical events.
std::expected<std::vector<std::vector<std::optional<std::string>>>, errs::Error> statement_rows(
    api::EngineState& state, const sql::StatementInput& input,
    const std::function<std::string(const std::string&)>& wrap) {
  auto text = sql::statement(input);
  if (!text) return refused(std::move(text.error()));
  auto reader = open_events_reader(state);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (!*reader) return std::vector<std::vector<std::optional<std::string>>>{};
  return text_rows(**reader, wrap(*text));
}

std::optional<double> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct JourneyRow {
  std::string conversion_id;
  std::string conversion_event;
  std::string conversion_at;
  std::optional<double> value;
  std::optional<std::string> currency;
  std::optional<std::string> observation_id;
  std::optional<std::string> observed_at;
  std::optional<std::string> touchpoint_event;
  std::string channel;
  double credit = 0;
  std::optional<double> attributed_value;
};

std::expected<std::vector<JourneyRow>, errs::Error> journey_rows(api::EngineState& state,
                                                                 const sql::StatementInput& input) {
  // Every cell is read as text, the numbers cast first so that they keep
  // their full precision.
  auto rows = statement_rows(state, input, [](const std::string& text) {
    return fmt::format(
        "SELECT conversion_id, conversion_definition_id, conversion_event, "
        "strftime(conversion_at, '%Y-%m-%dT%H:%M:%SZ'), CAST(CAST(conversion_value_reporting "
        "AS DOUBLE) AS VARCHAR), reporting_currency, observation_id, strftime(observed_at, "
        "'%Y-%m-%dT%H:%M:%SZ'), touchpoint_event, channel, CAST(CAST(attribution_credit AS "
        "DOUBLE) AS VARCHAR), CAST(CAST(attributed_value_reporting AS DOUBLE) AS VARCHAR) "
        "FROM ({}) QUALIFY dense_rank() OVER (ORDER BY conversion_at DESC, conversion_id) "
        "<= {} ORDER BY conversion_at DESC, conversion_id, observed_at NULLS LAST, "
        "observation_id",
        text, kJourneyLimit);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<JourneyRow> out;
  for (auto& r : *rows) {
    out.push_back({.conversion_id = r[0].value_or(""),
                   .conversion_event = r[2].value_or(""),
                   .conversion_at = r[3].value_or(""),
                   .value = number(r[4]),
                   .currency = r[5],
                   .observation_id = r[6],
                   .observed_at = r[7],
                   .touchpoint_event = r[8],
                   .channel = r[9].value_or(""),
                   .credit = number(r[10]).value_or(0),
                   .attributed_value = number(r[11])});
  }
  return out;
}

}  // namespace

std::expected<sql::SessionContract, errs::Error> sessions(api::EngineState& state) {
  auto saved = control::session_settings(state.control());
  if (!saved) return std::unexpected(std::move(saved.error()));
  sql::SessionContract out;
  if (*saved) {
    out.idle_gap_minutes = (*saved)->idle_gap_minutes;
    out.excluded_events = (*saved)->excluded_events;
  }
  std::ranges::sort(out.excluded_events);
  out.excluded_events.erase(std::unique(out.excluded_events.begin(), out.excluded_events.end()),
                            out.excluded_events.end());
  Json contract = Json::object();
  contract["contract_version"] = 1;
  contract["session_idle_gap_minutes"] = out.idle_gap_minutes;
  contract["session_excluded_events"] = out.excluded_events;
  contract["exclude_internal_traffic"] = false;
  contract["rule_events_excluded"] = {"Session Engaged", "High Intent Page Viewed", "Sales Ready", "Returning Visitor"};
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto st = reader->prepare("SELECT sha256($1)");
  if (!st) return std::unexpected(std::move(st.error()));
  auto digest = st->bind_text(1, contract.dump()).execute();
  if (!digest) return std::unexpected(std::move(digest.error()));
  auto hex = digest->text(0, 0);
  if (!hex) return std::unexpected(std::move(hex.error()));
  out.contract = "sessions:v1:" + hex->value_or("");
  return out;
}

std::expected<bool, errs::Error> identity(api::EngineState& state) {
  return warehouse_table_exists(state, "identity", "customer_identifiers");
}

std::expected<LoadedGrouping, errs::Error> grouping_config(api::EngineState& state, std::string_view grouping_id) {
  auto listed = groupings(state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto found = std::ranges::find(*listed, grouping_id, &GroupingChoice::id);
  if (found == listed->end()) return refused("The selected Channel Grouping is unavailable.");
  auto stored = control::computed_property(state.control(), grouping_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return refused("The selected Channel Grouping is unavailable.");
  auto config = tarvo_model::grouping::read((*stored)->config.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!config) return refused(config.error().message);
  return LoadedGrouping{
      .id = found->id, .name = found->name, .config = std::move(*config), .channels = found->channels};
}

std::expected<LoadedVersion, errs::Error> load_model_version(api::EngineState& state, std::string_view version_id) {
  auto version = control::attribution_model_version(state.control(), version_id);
  if (!version) return std::unexpected(std::move(version.error()));
  if (!*version) return refused("No attribution model version with this id.");
  auto model = control::attribution_model(state.control(), (*version)->model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model) return refused(std::string(control::kNoAttributionModel));
  auto grouping = grouping_config(state, (*version)->channel_grouping_id);
  if (!grouping) return std::unexpected(std::move(grouping.error()));
  auto definition = definitions::read_model((*version)->definition);
  if (!definition) return refused(std::move(definition.error()));
  // Days are counted in the workspace's zone as it is now: the one stored
  // with the version is the zone of its saving.
  auto zone = reporting_timezone(state);
  if (!zone) return std::unexpected(std::move(zone.error()));
  definition->reporting_timezone = std::move(*zone);
  return LoadedVersion{.version = std::move(**version),
                       .model = std::move(**model),
                       .definition = std::move(*definition),
                       .grouping = std::move(*grouping)};
}

std::expected<definitions::SettingsDefinition, errs::Error> required_settings(api::EngineState& state) {
  auto saved = control::attribution_settings(state.control());
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) return refused("Save Attribution settings with the sources that take part first.");
  auto read = definitions::read_settings((*saved)->definition);
  if (!read) return std::unexpected(errs::Error(read.error()));
  // A removed source takes part no more: a model of its conversions is
  // refused in a sentence rather than answered with no rows.
  return connected_only(state, std::move(*read));
}

std::expected<std::pair<year_month_day, year_month_day>, errs::Error> parse_dates(std::string_view start,
                                                                                  std::string_view end) {
  auto s = parse_day(start);
  if (!s) return refused("Choose a start date.");
  auto e = parse_day(end);
  if (!e) return refused("Choose a end date.");
  if (std::chrono::sys_days(*e) < std::chrono::sys_days(*s)) return refused("End date must be on or after start date.");
  return std::pair{*s, *e};
}

std::expected<std::optional<duck::Connection>, errs::Error> open_events_reader(api::EngineState& state) {
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto found = reader->query(
      "SELECT count(*) > 0 FROM information_schema.tables WHERE table_schema = 'tarvo' AND table_name = "
      "'canonical_events'");
  if (!found) return std::unexpected(std::move(found.error()));
  auto yes = found->boolean(0, 0);
  if (!yes) return std::unexpected(std::move(yes.error()));
  if (!yes->value_or(false)) return std::optional<duck::Connection>();
  return std::optional<duck::Connection>(std::move(*reader));
}

std::expected<RunContext, errs::Error> context(api::EngineState& state) {
  auto settings = required_settings(state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto contract = sessions(state);
  if (!contract) return std::unexpected(std::move(contract.error()));
  auto ready = identity(state);
  if (!ready) return std::unexpected(std::move(ready.error()));
  return RunContext{.settings = std::move(*settings), .sessions = std::move(*contract), .identity_ready = *ready};
}

sql::StatementInput RunContext::input(const definitions::ModelDefinition& definition, std::string_view version_id,
                                      const LoadedGrouping& grouping, const std::vector<std::string>& conversion_ids,
                                      year_month_day start, year_month_day end) const {
  return {.definition = definition,
          .model_version_id = version_id,
          .grouping = grouping.config,
          .channels = grouping.channels,
          .settings = settings,
          .sessions = sessions,
          .conversion_ids = conversion_ids,
          .start = start,
          .end = end,
          .identity_ready = identity_ready};
}

std::string summary_sql(std::string_view statement, bool by_channel) {
  return fmt::format(
      "SELECT {} AS channel, reporting_currency, CAST(CAST(SUM(attributed_value_reporting) AS DOUBLE) AS VARCHAR), "
      "CAST(COUNT(DISTINCT CASE WHEN conversion_value_reporting IS NULL AND attribution_credit > 0 THEN conversion_id "
      "END) AS VARCHAR), CAST(CAST(COALESCE(SUM(attribution_credit), 0) AS DOUBLE) AS VARCHAR) FROM ({}) GROUP BY ALL",
      by_channel ? "channel" : "'Total attributed'", statement);
}

std::expected<std::vector<Summary>, errs::Error> summarize(api::EngineState& state, const sql::StatementInput& input,
                                                           bool by_channel) {
  auto rows = statement_rows(state, input, [&](const std::string& text) { return summary_sql(text, by_channel); });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Summary> out;
  for (auto& r : *rows) {
    out.push_back({.channel = r[0].value_or(""),
                   .currency = r[1],
                   .attributed_value = number(r[2]),
                   .missing_value_conversions = static_cast<std::int64_t>(number(r[3]).value_or(0)),
                   .credit = number(r[4]).value_or(0)});
  }
  return out;
}

std::expected<Comparison, errs::Error> compare(api::EngineState& state, const CompareRequest& request) {
  auto count = request.model_version_ids.size();
  if (count < 2 || count > 4) return refused("Compare two to four models.");
  auto dates = parse_dates(request.start_date, request.end_date);
  if (!dates) return std::unexpected(std::move(dates.error()));
  Comparison out;
  for (const auto& id : request.model_version_ids) {
    auto loaded = load_model_version(state, id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    out.models.push_back(std::move(*loaded));
  }
  const auto& first = out.models.front().definition.conversions;
  auto chosen = std::ranges::find(first, request.conversion_definition_id, &definitions::Conversion::definition_id);
  if (chosen == first.end()) return refused("Select one conversion definition to compare at a time.");
  std::string key = chosen->semantic_key();
  out.conversion_event = chosen->event_name;
  auto participation = [](const LoadedVersion& v) { return v.definition.allocation_method == "participation"; };
  if (std::ranges::any_of(out.models, participation) && !std::ranges::all_of(out.models, participation)) {
    return refused("Participation models can only be compared with other participation models.");
  }
  auto run = context(state);
  if (!run) return std::unexpected(std::move(run.error()));
  out.channels_comparable = std::ranges::all_of(
      out.models, [&](const LoadedVersion& v) { return v.grouping.id == out.models.front().grouping.id; });

  using Key = std::tuple<std::size_t, std::string, std::optional<std::string>>;
  std::map<Key, std::vector<ComparisonValue>> table;
  for (std::size_t m = 0; m < out.models.size(); ++m) {
    const auto& v = out.models[m];
    auto same = std::ranges::find_if(v.definition.conversions,
                                     [&](const definitions::Conversion& c) { return c.semantic_key() == key; });
    if (same == v.definition.conversions.end()) {
      return refused(
          "The selected models do not use the same conversion source, event, value mapping, and occurrence scope.");
    }
    std::vector<std::string> ids{same->definition_id};
    auto rows = summarize(state, run->input(v.definition, v.version.id, v.grouping, ids, dates->first, dates->second),
                          out.channels_comparable);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& s : *rows) {
      // Without one grouping every model's rows are totals, one per
      // currency: a place in each model's own list would keep them apart.
      std::size_t place = out.channels_comparable ? position(v.grouping.channels, s.channel) : 0;
      auto& cells = table[Key{place, s.channel, s.currency}];
      if (cells.empty()) cells.assign(out.models.size(), ComparisonValue{.attributed_value = 0.0});
      cells[m] = {.attributed_value = s.attributed_value, .missing_value_conversions = s.missing_value_conversions};
    }
  }
  for (auto& [k, cells] : table) {
    out.rows.push_back({.channel = std::get<1>(k), .currency = std::get<2>(k), .values = std::move(cells)});
  }
  return out;
}

std::expected<std::vector<Journey>, errs::Error> journeys(api::EngineState& state, const JourneyRequest& request) {
  auto dates = parse_dates(request.start_date, request.end_date);
  if (!dates) return std::unexpected(std::move(dates.error()));
  auto definition = definitions::read_model(request.definition);
  if (!definition) return refused(fmt::format("The model definition is not valid: {}", definition.error()));
  auto zone = reporting_timezone(state);
  if (!zone) return std::unexpected(std::move(zone.error()));
  definition->reporting_timezone = *zone;
  if (auto ok = definition->check(); !ok) return refused(ok.error());
  auto grouping = grouping_config(state, request.channel_grouping_id);
  if (!grouping) return std::unexpected(std::move(grouping.error()));
  auto run = context(state);
  if (!run) return std::unexpected(std::move(run.error()));
  std::vector<std::string> ids{request.conversion_definition_id};
  auto rows = journey_rows(state, run->input(*definition, "draft", *grouping, ids, dates->first, dates->second));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Journey> out;
  for (auto& r : *rows) {
    if (out.empty() || out.back().conversion_id != r.conversion_id) {
      out.push_back({.conversion_id = r.conversion_id,
                     .conversion_event = r.conversion_event,
                     .conversion_at = r.conversion_at,
                     .value = r.value,
                     .currency = r.currency});
    }
    auto& journey = out.back();
    if (r.observation_id) {
      journey.touches.push_back(
          {.event = r.touchpoint_event.value_or(""), .channel = r.channel, .observed_at = r.observed_at});
    }
    if (r.credit > 0) {
      auto credit = std::ranges::find(journey.credits, r.channel, &ChannelCredit::channel);
      if (credit == journey.credits.end()) {
        journey.credits.push_back({.channel = r.channel, .credit = r.credit, .value = r.attributed_value});
      } else {
        credit->credit += r.credit;
        if (credit->value && r.attributed_value) {
          *credit->value += *r.attributed_value;
        } else if (r.attributed_value) {
          credit->value = r.attributed_value;
        }
      }
    }
  }
  return out;
}

}  // namespace tarvo_engine::attribution::run
