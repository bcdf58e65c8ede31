#include "engine/mcp/workspace/workspace.hpp"

#include <cstdint>
#include <unordered_set>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/item_rows.hpp"
#include "engine/mcp/item_steps.hpp"
#include "engine/mcp/shaping.hpp"
#include "engine/mcp/workspace/failures.hpp"
#include "engine/mcp/workspace/records.hpp"
#include "engine/mcp/workspace/summaries.hpp"
#include "rt/asio.hpp"

namespace tarvo_engine::mcp::workspace {

namespace {

using Json = nlohmann::ordered_json;
using tools::member;

constexpr int kPage = 500;
constexpr int kPages = 10;
constexpr auto kWeek = std::chrono::seconds(604'800);

constexpr std::string_view kHint =
    "Use query_data for governed analytics over saved metrics (listed in `metrics`), events, customers, and formulas "
    "with time ranges (e.g. last_week) and comparisons (previous_period, previous_month, previous_year). Use "
    "find_items / get_item (including kind \"metric\") to inspect definitions, and query_warehouse for raw read-only "
    "DuckDB SELECTs over raw.<table> and models.<view>. Writes wait for approval in the qel app except saving or "
    "updating a task.";

bool text_is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The time in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, as few as
// it needs.
std::string checked_at(Clock::time_point now) {
  auto ns = std::chrono::floor<std::chrono::nanoseconds>(now);
  auto seconds = std::chrono::floor<std::chrono::seconds>(ns);
  auto fraction = (ns - seconds).count();
  std::string text = date::format("%Y-%m-%dT%H:%M:%S", seconds);
  if (fraction % 1'000'000'000 == 0) {
  } else if (fraction % 1'000'000 == 0) {
    text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else {
    text += fmt::format(".{:09}", fraction);
  }
  return text + "+00:00";
}

std::string currency_note(const Json& currency) {
  if (currency.is_string()) {
    return fmt::format(
        "models.ads is in {}: v_spend and v_revenue are converted with each day's exchange rate (v_currency_rate), "
        "v_spend_local and v_currency_source keep each source's own amount, and a row without a rate has no v_spend, "
        "so say how much was left out. Event values (models.events) are not converted: each keeps its source's "
        "currency (sources[].currency). State the currency with every number and do not add amounts in different "
        "currencies.",
        currency.get<std::string>());
  }
  return "Each source keeps its own currency (sources[].currency), and amounts are not converted: state the currency "
         "with every number and do not add amounts in different currencies.";
}

struct FailedJobs {
  std::vector<Json> jobs;  // newest first, each id once
  bool capped = false;
};

// The failed and warning jobs, newest first, page by page until a page
// reaches past the week, the total is reached, a page is empty or ten pages
// were read.
boost::asio::awaitable<std::expected<FailedJobs, EngineError>> failed_jobs(const EngineClient& client,
                                                                           Clock::time_point cutoff) {
  FailedJobs out;
  std::unordered_set<std::string> seen;
  for (int pages = 0;;) {
    std::uint64_t offset = static_cast<std::uint64_t>(pages) * kPage;
    ++pages;
    auto asked = client.get(
        fmt::format("/v1/jobs?status=failed,warning&sort=created&order=desc&limit={}&offset={}", kPage, offset));
    auto answer = co_await std::move(asked);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const Json& total = member(answer->get(), "total");
    // Only a total written as a whole number counts: no sign, fraction or exponent.
    std::optional<std::uint64_t> known;
    if (total.is_number_unsigned()) known = total.get<std::uint64_t>();
    auto page = tools::list(std::move(answer->get()));
    std::size_t n = page.size();
    bool past = false;
    if (n > 0) {
      auto created = tools::time(member(page.back(), "createdAt"));
      past = created && *created <= cutoff;
    }
    for (auto& job : page) {
      const Json& id = member(job, "id");
      if (id.is_string() && !seen.insert(id.get<std::string>()).second) continue;
      out.jobs.push_back(std::move(job));
    }
    bool more = known && offset + n < *known && !past && n > 0;
    if (!more) break;
    if (pages == kPages) {
      out.capped = true;
      break;
    }
  }
  co_return out;
}

// A list answer's items, or none when the request failed.
boost::asio::awaitable<std::optional<std::vector<Json>>> optional_list(const EngineClient& client, std::string path) {
  auto asked = client.get(std::move(path));
  auto answer = co_await std::move(asked);
  if (!answer) co_return std::nullopt;
  co_return tools::list(std::move(answer->get()));
}

}  // namespace

boost::asio::awaitable<std::expected<JsonValue, EngineError>> workspace(EngineClient client, Now clock) {
  auto status_asked = client.get("/v1/status");
  auto status = co_await std::move(status_asked);
  if (!status) co_return std::unexpected(std::move(status.error()));
  const Clock::time_point now = clock ? clock() : Clock::now();
  const Clock::time_point cutoff = now - kWeek;
  const Json& s = status->get();

  auto settings_asked = client.get("/v1/settings");
  auto settings = co_await std::move(settings_asked);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto sources_asked = client.get("/v1/sources");
  auto sources_read = co_await std::move(sources_asked);
  if (!sources_read) co_return std::unexpected(std::move(sources_read.error()));
  auto sources = tools::list(std::move(sources_read->get()));
  auto destinations_asked = client.get("/v1/destinations");
  auto destinations_read = co_await std::move(destinations_asked);
  std::vector<Json> destinations;
  if (destinations_read) {
    destinations = tools::list(std::move(destinations_read->get()));
  } else if (destinations_read.error().status != 501) {
    // An engine without destinations yet answers 501: that is none, not a
    // failure of the whole view.
    co_return std::unexpected(std::move(destinations_read.error()));
  }
  auto connectors_asked = client.get("/v1/connectors");
  auto connectors_read = co_await std::move(connectors_asked);
  if (!connectors_read) co_return std::unexpected(std::move(connectors_read.error()));
  auto connectors = tools::list(std::move(connectors_read->get()));
  const ConnectorField in_place = tools::catalog_field(connectors, "inPlace");
  const ConnectorField account_fields = tools::catalog_field(connectors, "nameField");
  const ConnectorField sign_ins = tools::catalog_field(connectors, "signIn");
  const ConnectorField currencies = tools::catalog_field(connectors, "currency");
  auto models_asked = optional_list(client, "/v1/models");
  const auto models = co_await std::move(models_asked);

  auto failed_asked = failed_jobs(client, cutoff);
  auto failed = co_await std::move(failed_asked);
  if (!failed) co_return std::unexpected(std::move(failed.error()));
  auto running_asked = client.get("/v1/jobs?status=queued,pending,running&limit=1");
  auto running = co_await std::move(running_asked);
  if (!running) co_return std::unexpected(std::move(running.error()));

  std::vector<FetchInput> inputs;
  inputs.reserve(sources.size());
  for (const auto& item : sources) {
    std::string connector = tools::text_or_empty(member(item, "connector"));
    if (in_place.contains(connector)) {
      inputs.emplace_back(NotFetched{});
    } else {
      inputs.emplace_back(SourceRef{tools::text_or_empty(member(item, "id")), std::move(connector)});
    }
  }
  auto records_asked = source_records(client, std::move(inputs));
  auto records = co_await std::move(records_asked);

  const SourceSummaryContext context{in_place, now, models, sources, account_fields, currencies, sign_ins};
  std::vector<Json> summaries;
  summaries.reserve(sources.size());
  std::size_t failing_sources = 0;
  for (std::size_t i = 0; i < sources.size() && i < records.size(); ++i) {
    summaries.push_back(source_summary(sources[i], records[i], context));
    if (text_is(summaries.back()["freshness"], "failing")) ++failing_sources;
  }
  Json destination_entries = Json::array();
  std::size_t failing_destinations = 0;
  for (const auto& d : destinations) {
    destination_entries.push_back(destination_summary(d));
    if (text_is(destination_entries.back()["status"], "failed")) ++failing_destinations;
  }

  std::vector<std::reference_wrapper<const Json>> week;
  std::size_t failed_7d = 0, warning_7d = 0;
  for (const auto& job : failed->jobs) {
    if (text_is(member(job, "kind"), "draft_run")) continue;
    auto at = tools::time(tools::job_time(job));
    if (!at || *at <= cutoff) continue;
    week.emplace_back(job);
    if (text_is(member(job, "status"), "failed")) ++failed_7d;
    if (text_is(member(job, "status"), "warning")) ++warning_7d;
  }
  auto failures = recent_failures(week, summaries);

  Json metrics = Json::array();
  auto metrics_asked = optional_list(client, "/v1/metrics");
  if (auto listed = co_await std::move(metrics_asked)) {
    for (const auto& m : *listed) metrics.push_back(metric_summary(m));
  }
  auto registry_asked = client.get("/v1/semantic/registry?format=v3");
  auto registry = co_await std::move(registry_asked);
  Json publication;
  Json join_rules = Json::array();
  if (registry) {
    publication = {{"state", "current"},
                   {"checkedAt", checked_at(now)},
                   {"revision", member(member(registry->get(), "document"), "revision")},
                   {"reasonCode", nullptr},
                   {"reason", nullptr}};
    const Json& joins = member(registry->get(), "joins");
    if (joins.is_array()) {
      for (const auto& j : joins) join_rules.push_back(join_rule_summary(j));
    }
  } else {
    publication = {{"state", "unknown"},
                   {"checkedAt", checked_at(now)},
                   {"revision", nullptr},
                   {"reasonCode", nullptr},
                   {"reason", "Semantic registry could not be read."}};
  }

  const Json& currency = member(settings->get(), "reportingCurrency");
  Json document = {
      {"workspace",
       {{"id", member(member(s, "workspace"), "id")}, {"name", "This Mac"}, {"engine_version", member(s, "version")}}},
      {"reporting",
       {{"timezone", member(settings->get(), "timeZone")},
        {"currency", currency},
        {"currency_note", currency_note(currency)}}},
      {"access", {{"can_run_sql", true}, {"sql", "select_only"}, {"read_only", false}, {"writes_need_approval", true}}},
      {"metrics", std::move(metrics)},
      {"registryPublication", std::move(publication)},
      {"join_rules", std::move(join_rules)},
      {"sources", Json(summaries)},
      {"destinations", std::move(destination_entries)},
      {"health",
       {{"failing_sources", failing_sources},
        {"failing_destinations", failing_destinations},
        {"running_jobs", member(running->get(), "total")},
        {"failed_jobs_7d", failed_7d},
        {"warning_jobs_7d", warning_7d},
        {"failed_jobs_7d_capped", failed->capped},
        {"recent_failures", Json(std::move(failures))},
        {"scheduler", {{"state", "running"}, {"since", member(s, "startedAt")}}}}},
      {"reports", Json(report_entries())},
      {"hint", kHint}};
  co_return JsonValue(std::move(document));
}

}  // namespace tarvo_engine::mcp::workspace
