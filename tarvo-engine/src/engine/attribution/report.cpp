#include "engine/attribution/report.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "duck/duck.hpp"
#include "engine/attribution/configuration.hpp"
#include "engine/attribution/run.hpp"
#include "engine/attribution/sql.hpp"
#include "engine/control/models.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/studio/deadline.hpp"
#include "engine/workspace/workspace.hpp"
#include "model/grouping/sql.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::attribution::report {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::year_month_day;

struct SpendRow {
  std::string channel;
  std::optional<std::string> currency;
  double spend = 0;
};

std::string day_text(year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::optional<double> as_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What a failed statement under `deadline` fails with: the Studio time-out
// once the deadline has stopped it, else the error itself.
errs::Error under_deadline(errs::Error error, const studio::Deadline& deadline) {
  if (!deadline.expired()) return error;
  return errs::Error::with(studio::StudioError::Interrupted,
                           std::string(studio::message(studio::StudioError::Interrupted)))
      .caused_by(error);
}

// The period's ad spend per channel, from a temporary copy of the nine
// columns it needs, under Studio's time limit; none without ad data.
std::expected<std::vector<SpendRow>, errs::Error> spend_by_channel(
    api::EngineState& state, year_month_day start, year_month_day end, const std::string& channel,
    std::map<std::string, std::set<std::string>>& platform_channels) {
  auto ads = control::tarvo_model(state.control(), "ads");
  if (!ads) return std::unexpected(std::move(ads.error()));
  if (!*ads) return std::vector<SpendRow>{};
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  const std::string source = sqltext::qualified("models", (*ads)->slug);
  const std::string table = sqltext::identifier("report_ads_" + tarvo_contracts::ids::new_uuid_hex());
  std::vector<std::string> columns;
  for (const char* c : {"v_date", "v_spend", "v_currency_reporting", "v_ad_platform", "utm_source", "utm_medium",
                        "utm_campaign", "utm_content", "utm_term"}) {
    columns.push_back(sqltext::identifier(c));
  }
  const std::string dates = fmt::format("CAST(v_date AS DATE) BETWEEN DATE {} AND DATE {}",
                                        sqltext::literal(day_text(start)), sqltext::literal(day_text(end)));
  auto deadline = studio::Deadline::start(*reader, state.studio_time_limit());
  if (auto copied = reader->query(fmt::format("BEGIN TRANSACTION; CREATE TEMP TABLE {} AS SELECT {} FROM {} WHERE {};",
                                              table, fmt::join(columns, ", "), source, dates));
      !copied) {
    return std::unexpected(under_deadline(std::move(copied.error()), deadline));
  }
  // An ad row without v_spend (spend the reporting currency has no rate
  // for) is no spend of 0: a channel of such rows alone has none, and no
  // cost of a customer of 0.
  auto read = reader->query(fmt::format(
      "SELECT COALESCE({}, 'Unknown') AS channel, v_currency_reporting, CAST(CAST(COALESCE(SUM(v_spend), 0) AS DOUBLE) "
      "AS VARCHAR) FROM {} WHERE {} AND v_spend IS NOT NULL GROUP BY ALL",
      channel, table, dates));
  if (!read) {
    (void)reader->query("ROLLBACK;");
    return std::unexpected(under_deadline(std::move(read.error()), deadline));
  }
  std::vector<SpendRow> out;
  for (std::size_t r = 0; r < read->row_count(); ++r) {
    auto name = read->text(r, 0);
    auto currency = read->text(r, 1);
    auto spend = read->text(r, 2);
    if (!name || !currency || !spend) return std::unexpected(errs::Error("reading the ad spend: a bad row"));
    out.push_back(
        {.channel = name->value_or("Unknown"), .currency = *currency, .spend = as_number(*spend).value_or(0)});
  }
  auto platforms = reader->query(fmt::format(
      "SELECT DISTINCT lower(COALESCE(CAST(v_ad_platform AS VARCHAR), '')), COALESCE({}, 'Unknown') FROM {}", channel,
      table));
  if (!platforms) {
    (void)reader->query("ROLLBACK;");
    return std::unexpected(under_deadline(std::move(platforms.error()), deadline));
  }
  for (std::size_t r = 0; r < platforms->row_count(); ++r) {
    auto platform = platforms->text(r, 0);
    auto name = platforms->text(r, 1);
    if (!platform || !name || !*platform || !*name) continue;
    platform_channels[**platform].insert(**name);
  }
  if (auto done = reader->query(fmt::format("DROP TABLE {}; COMMIT;", table)); !done) {
    return std::unexpected(under_deadline(std::move(done.error()), deadline));
  }
  return out;
}

std::expected<std::map<std::string, std::int64_t>, errs::Error> traffic_rows(api::EngineState& state,
                                                                             const sql::TrafficInput& input) {
  auto text = sql::traffic_statement(input);
  if (!text) return std::unexpected(errs::Error(std::move(text.error())));
  auto reader = run::open_events_reader(state);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::map<std::string, std::int64_t> out;
  if (!*reader) return out;
  auto r = (*reader)->query(fmt::format("SELECT channel, sessions FROM ({})", *text));
  if (!r) return std::unexpected(std::move(r.error()));
  for (std::size_t i = 0; i < r->row_count(); ++i) {
    auto channel = r->text(i, 0);
    auto sessions = r->int64(i, 1);
    if (!channel || !sessions) return std::unexpected(errs::Error("reading the traffic: a bad row"));
    out[channel->value_or("Unknown")] += sessions->value_or(0);
  }
  return out;
}

bool eligible(const ModelSummary& m) {
  auto definition = definitions::read_model(m.current_version.definition);
  return definition && definition->conversions.size() == 1 && definition->allocation_method != "participation";
}

Json optional_number(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

}  // namespace

std::expected<ChannelPerformance, errs::Error> channel_performance(api::EngineState& state, year_month_day start,
                                                                   year_month_day end,
                                                                   const std::optional<std::string>& model_version_id) {
  auto listed = page(state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  ChannelPerformance out;
  out.reporting_timezone = listed->reporting_timezone;
  std::vector<const ModelSummary*> options;
  for (const auto& m : listed->models) {
    if (!eligible(m)) continue;
    options.push_back(&m);
    auto definition = definitions::read_model(m.current_version.definition);
    out.models.push_back(
        {.id = m.current_version.id, .name = m.model.name, .lookback_days = definition->lookback_days});
  }
  const ModelSummary* chosen = nullptr;
  if (model_version_id) {
    auto found =
        std::ranges::find_if(options, [&](const auto* m) { return m->current_version.id == *model_version_id; });
    if (found != options.end()) chosen = *found;
  } else {
    auto marked = std::ranges::find_if(options, [](const auto* m) { return m->model.is_default; });
    chosen = marked != options.end() ? *marked : options.empty() ? nullptr : options.front();
  }
  if (!chosen) {
    out.notices.emplace_back(kNoEligibleModel);
    return out;
  }
  out.selected_model_id = chosen->current_version.id;
  auto definition = definitions::read_model(chosen->current_version.definition);
  if (!definition) return std::unexpected(errs::Error(definition.error()));
  // The days are those of the zone the answer names, the workspace's now,
  // not the one the model was saved in.
  definition->reporting_timezone = out.reporting_timezone;
  out.conversion_event = definition->conversions.front().event_name;
  out.lookback_days = definition->lookback_days;
  auto settings = run::required_settings(state);
  if (!settings) {
    out.notices.push_back(settings.error().chain());
    return out;
  }
  // A conversion of a source that takes part no more (one removed since)
  // is said as the settings' refusal is, rather than failing the report.
  for (const auto& c : definition->conversions) {
    if (std::ranges::find(settings->participating_source_ids, c.source_id) ==
        settings->participating_source_ids.end()) {
      out.notices.push_back(sql::not_taking_part(c.event_name));
      return out;
    }
  }
  auto grouping = run::grouping_config(state, chosen->current_version.channel_grouping_id);
  if (!grouping) return std::unexpected(std::move(grouping.error()));
  auto contract = run::sessions(state);
  if (!contract) return std::unexpected(std::move(contract.error()));
  auto ready = run::identity(state);
  if (!ready) return std::unexpected(std::move(ready.error()));
  const run::RunContext context{.settings = *settings, .sessions = *contract, .identity_ready = *ready};

  std::vector<std::string> all_conversions;
  auto credited = [&](const definitions::ModelDefinition& d) {
    return run::summarize(state, context.input(d, chosen->current_version.id, *grouping, all_conversions, start, end),
                          /*by_channel=*/true);
  };
  auto credits = credited(*definition);
  if (!credits) return std::unexpected(std::move(credits.error()));
  definitions::ModelDefinition firsts = *definition;
  for (auto& c : firsts.conversions) c.occurrence_scope = "first";
  auto first_credits = credited(firsts);
  if (!first_credits) return std::unexpected(std::move(first_credits.error()));

  auto ads_channel =
      tarvo_model::grouping::case_expression(grouping->config, tarvo_model::grouping::GroupingMode::AdRows);
  if (!ads_channel) return std::unexpected(errs::Error(ads_channel.error().message()));
  auto spend = spend_by_channel(state, start, end, *ads_channel, out.platform_channels);
  if (!spend) return std::unexpected(std::move(spend.error()));
  // A currency's code whatever its case, as the revenue's are written:
  // spend in "usd" is in the dollars of revenue in "USD".
  for (auto& s : *spend) {
    if (!s.currency) continue;
    for (auto& ch : *s.currency) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
  }

  auto traffic = traffic_rows(state, {.grouping = grouping->config,
                                      .settings = *settings,
                                      .sessions = *contract,
                                      .reporting_timezone = definition->reporting_timezone,
                                      .start = start,
                                      .end = end,
                                      .identity_ready = *ready});

  std::set<std::string> spend_currencies, revenue_currencies;
  for (const auto& s : *spend) {
    if (s.currency) spend_currencies.insert(*s.currency);
  }
  for (const auto& c : *credits) {
    if (c.currency) revenue_currencies.insert(*c.currency);
  }
  if (spend_currencies.size() >= 2) {
    out.notices.push_back(
        fmt::format("Ad spend is in {}; amounts are not converted.", fmt::join(spend_currencies, ", ")));
  }
  if (!spend_currencies.empty()) {
    out.currency = *spend_currencies.begin();
  } else if (!revenue_currencies.empty()) {
    out.currency = *revenue_currencies.begin();
  }
  for (const auto& r : revenue_currencies) {
    if (r != out.currency) {
      out.notices.push_back(revenue_not_converted(r, out.currency.value_or("")));
      break;
    }
  }
  // Revenue without a currency beside spend in one is not shown either;
  // the answer says why rather than leaving it out unexplained.
  if (out.currency && std::ranges::any_of(*credits, [](const run::Summary& c) {
        return !c.currency && c.attributed_value && c.missing_value_conversions == 0;
      })) {
    out.notices.push_back(revenue_without_currency(*out.currency));
  }
  auto missing = std::ranges::count_if(*credits, [](const run::Summary& s) { return s.missing_value_conversions > 0; });
  std::string credited_what =
      out.conversion_event ? fmt::format("{} conversions", *out.conversion_event) : "conversions";
  if (missing == 1) {
    out.notices.push_back(
        fmt::format("Some credited {} have no value, so one channel's revenue is not shown.", credited_what));
  } else if (missing > 1) {
    out.notices.push_back(
        fmt::format("Some credited {} have no value, so {} channels' revenue is not shown.", credited_what, missing));
  }
  if (!traffic) out.notices.push_back(fmt::format("Traffic is unavailable: {}", traffic.error().chain()));

  std::map<std::string, ChannelRow> rows;
  auto row = [&](const std::string& channel) -> ChannelRow& {
    auto& r = rows[channel];
    r.channel = channel;
    return r;
  };
  for (const auto& s : *spend) {
    if (spend_currencies.size() > 1 && s.currency != out.currency) continue;
    auto& r = row(s.channel);
    r.spend = r.spend.value_or(0) + s.spend;
  }
  std::set<std::string> unshown;
  for (const auto& c : *credits) {
    auto& r = row(c.channel);
    r.orders = r.orders.value_or(0) + c.credit;
    if (c.missing_value_conversions > 0 || c.currency != out.currency || !c.attributed_value) {
      unshown.insert(c.channel);
    } else {
      r.revenue = r.revenue.value_or(0) + *c.attributed_value;
    }
  }
  // A channel part of whose revenue cannot be shown shows none of it.
  for (const auto& channel : unshown) rows[channel].revenue.reset();
  if (traffic) {
    for (const auto& [channel, sessions] : *traffic) row(channel).traffic = sessions;
    for (auto& [channel, r] : rows) {
      if (!r.traffic) r.traffic = 0;
    }
  }
  std::map<std::string, double> new_customers;
  for (const auto& c : *first_credits) new_customers[c.channel] += c.credit;
  for (auto& [channel, r] : rows) {
    auto count = new_customers.find(channel);
    if (r.spend && count != new_customers.end() && count->second > 0) r.cac = *r.spend / count->second;
  }
  for (auto& [channel, r] : rows) out.rows.push_back(std::move(r));
  std::ranges::stable_sort(out.rows, [](const ChannelRow& a, const ChannelRow& b) {
    if (a.revenue.has_value() != b.revenue.has_value()) return a.revenue.has_value();
    if (a.revenue && *a.revenue != *b.revenue) return *a.revenue > *b.revenue;
    return a.channel < b.channel;
  });
  return out;
}

std::expected<std::map<std::string, std::set<std::string>>, errs::Error> ad_platform_channels(
    api::EngineState& state, year_month_day start, year_month_day end, std::string_view channel_grouping_id) {
  std::map<std::string, std::set<std::string>> out;
  auto grouping = run::grouping_config(state, channel_grouping_id);
  if (!grouping) return std::unexpected(std::move(grouping.error()));
  auto channel = tarvo_model::grouping::case_expression(grouping->config, tarvo_model::grouping::GroupingMode::AdRows);
  if (!channel) return std::unexpected(errs::Error(channel.error().message()));
  auto ads = control::tarvo_model(state.control(), "ads");
  if (!ads) return std::unexpected(std::move(ads.error()));
  if (!*ads) return out;
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto deadline = studio::Deadline::start(*reader, state.studio_time_limit());
  auto read = reader->query(fmt::format(
      "SELECT DISTINCT lower(COALESCE(CAST(v_ad_platform AS VARCHAR), '')), COALESCE({}, 'Unknown') FROM {} WHERE "
      "CAST(v_date AS DATE) BETWEEN DATE {} AND DATE {}",
      *channel, sqltext::qualified("models", (*ads)->slug), sqltext::literal(day_text(start)),
      sqltext::literal(day_text(end))));
  if (!read) return std::unexpected(under_deadline(std::move(read.error()), deadline));
  for (std::size_t r = 0; r < read->row_count(); ++r) {
    auto platform = read->text(r, 0);
    auto name = read->text(r, 1);
    if (!platform || !name || !*platform || !*name) continue;
    out[**platform].insert(**name);
  }
  return out;
}

std::string revenue_without_currency(std::string_view spend_currency) {
  return fmt::format("Some revenue has no currency and ad spend is in {}. Set the reporting currency to show it.",
                     spend_currency);
}

std::string revenue_not_converted(std::string_view revenue_currency, std::string_view spend_currency) {
  return fmt::format("Revenue is in {} and ad spend in {}. Amounts are not converted, so revenue is not shown.",
                     revenue_currency, spend_currency);
}

Json to_json(const ChannelPerformance& r) {
  Json models = Json::array();
  for (const auto& m : r.models)
    models.push_back(Json{{"id", m.id}, {"name", m.name}, {"lookbackDays", m.lookback_days}});
  Json rows = Json::array();
  for (const auto& row : r.rows) {
    rows.push_back(Json{{"channel", row.channel},
                        {"spend", optional_number(row.spend)},
                        {"traffic", row.traffic ? Json(*row.traffic) : Json(nullptr)},
                        {"orders", optional_number(row.orders)},
                        {"revenue", optional_number(row.revenue)},
                        {"cac", optional_number(row.cac)}});
  }
  Json out = Json::object();
  out["models"] = std::move(models);
  out["selectedModelId"] = r.selected_model_id ? Json(*r.selected_model_id) : Json(nullptr);
  out["conversionEvent"] = r.conversion_event ? Json(*r.conversion_event) : Json(nullptr);
  out["lookbackDays"] = r.lookback_days ? Json(*r.lookback_days) : Json(nullptr);
  out["reportingTimezone"] = r.reporting_timezone;
  out["currency"] = r.currency ? Json(*r.currency) : Json(nullptr);
  out["rows"] = std::move(rows);
  out["notices"] = r.notices;
  return out;
}

}  // namespace tarvo_engine::attribution::report
