#include "engine/attribution/credits.hpp"

#include <algorithm>
#include <charconv>

#include <date/tz.h>
#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/attribution/configuration.hpp"
#include "engine/attribution/run.hpp"
#include "engine/control/control_db.hpp"
#include "engine/state/engine_state.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::attribution::credits {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::string_view kName = "attribution_credits";
constexpr std::string_view kArguments[] = {"model", "conversion", "start_date", "end_date", "lookback_days", "method"};

std::unexpected<errs::Error> refused(std::string message) { return std::unexpected(errs::Error(std::move(message))); }

// The argument as text: trimmed, a whole number in its decimal form.
std::optional<std::string> text_of(const studio::CreditArgs& args, std::string_view name) {
  auto found = args.find(std::string(name));
  if (found == args.end()) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(&found->second)) return std::to_string(*n);
  return std::string(text::trim_unicode(std::get<std::string>(found->second)));
}

std::expected<std::optional<std::string>, errs::Error> non_empty(const studio::CreditArgs& args,
                                                                 std::string_view name) {
  auto value = text_of(args, name);
  if (value && value->empty()) return refused(fmt::format("{}: {} is empty.", kName, name));
  return value;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(fmt::format("'{}'", n));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

// Yesterday where the model counts its days; UTC for a zone it cannot find.
year_month_day yesterday(std::chrono::system_clock::time_point now, const std::string& zone) {
  auto today = std::chrono::floor<std::chrono::days>(now);
  try {
    auto local = date::make_zoned(zone, now).get_local_time();
    today = sys_days(std::chrono::floor<std::chrono::days>(local).time_since_epoch());
  } catch (const std::exception&) {}
  return year_month_day(today - std::chrono::days(1));
}

}  // namespace

std::expected<std::string, errs::Error> statement(api::EngineState& state, const studio::CreditArgs& args) {
  for (const auto& [name, value] : args) {
    if (std::ranges::find(kArguments, name) == std::end(kArguments)) {
      return refused(fmt::format("{} takes {}; not {}.", kName, fmt::join(kArguments, ", "), name));
    }
  }
  auto listed = page(state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const auto& models = listed->models;
  if (models.empty()) return refused(fmt::format("{}: save an attribution model first (Data › Attribution).", kName));
  std::vector<std::string> names;
  for (const auto& m : models) names.push_back(m.model.name);

  auto wanted = non_empty(args, "model");
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  const ModelSummary* chosen = nullptr;
  if (*wanted) {
    auto lower = text::ascii_lower(**wanted);
    for (const auto& m : models) {
      if (text::ascii_lower(m.model.name) == lower || m.model.id == **wanted || m.current_version.id == **wanted) {
        chosen = &m;
        break;
      }
    }
    if (!chosen) {
      return refused(
          fmt::format("{}: no attribution model is called '{}'. Models: {}.", kName, **wanted, quoted_list(names)));
    }
  } else {
    auto is_default = std::ranges::find_if(models, [](const ModelSummary& m) { return m.model.is_default; });
    if (is_default != models.end()) chosen = &*is_default;
    if (!chosen && models.size() == 1) chosen = &models.front();
    if (!chosen) {
      return refused(fmt::format("{}: there is no default attribution model; name one with model := '…'. Models: {}.",
                                 kName, quoted_list(names)));
    }
  }
  auto definition = definitions::read_model(chosen->current_version.definition);
  if (!definition) return refused(std::move(definition.error()));
  // Days are counted in the workspace's zone as it is now, not the one the
  // model was saved in.
  auto zone = reporting_timezone(state);
  if (!zone) return std::unexpected(std::move(zone.error()));
  definition->reporting_timezone = std::move(*zone);

  std::vector<std::string> conversion_ids;
  auto conversion = non_empty(args, "conversion");
  if (!conversion) return std::unexpected(std::move(conversion.error()));
  if (*conversion) {
    auto lower = text::ascii_lower(**conversion);
    std::vector<std::string> events;
    for (const auto& c : definition->conversions) {
      events.push_back(c.event_name);
      if (text::ascii_lower(c.event_name) == lower || c.definition_id == **conversion) {
        conversion_ids.push_back(c.definition_id);
      }
    }
    if (conversion_ids.empty()) {
      return refused(fmt::format("{}: {} has no conversion '{}'. Its conversions: {}.", kName, chosen->model.name,
                                 **conversion, quoted_list(events)));
    }
  }

  if (auto lookback = text_of(args, "lookback_days")) {
    std::string_view digits = *lookback;
    bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return refused(fmt::format("{}: lookback_days must be a whole number of days.", kName));
    }
    std::int64_t days = 0;
    // Too many digits for a number is out of range all the same.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), days).ec != std::errc()) days = 366;
    if (negative) days = -days;
    if (days < 1 || days > 365) return refused(fmt::format("{}: lookback_days must be from 1 to 365.", kName));
    definition->lookback_days = days;
  }

  if (auto method = text_of(args, "method")) {
    std::string name = text::ascii_lower(*method);
    std::ranges::replace(name, ' ', '_');
    std::ranges::replace(name, '-', '_');
    if (std::ranges::find(definitions::kAllocationMethods, name) == std::end(definitions::kAllocationMethods)) {
      return refused(
          fmt::format("{}: method must be one of {}.", kName, fmt::join(definitions::kAllocationMethods, ", ")));
    }
    definition->allocation_method = name;
  }

  auto date_argument = [&](std::string_view name) -> std::expected<std::optional<year_month_day>, errs::Error> {
    auto text = non_empty(args, name);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<year_month_day>();
    auto day = run::parse_day(**text);
    if (!day) return refused(fmt::format("{}: {} must be a date as YYYY-MM-DD.", kName, name));
    return day;
  };
  auto end = date_argument("end_date");
  if (!end) return std::unexpected(std::move(end.error()));
  auto start = date_argument("start_date");
  if (!start) return std::unexpected(std::move(start.error()));
  year_month_day last = end->value_or(yesterday(state.control().now(), definition->reporting_timezone));
  year_month_day first = start->value_or(year_month_day(sys_days(last) - std::chrono::days(29)));
  if (sys_days(last) < sys_days(first)) {
    return refused(fmt::format("{}: end_date must be on or after start_date.", kName));
  }

  auto context = run::context(state);
  if (!context) return std::unexpected(std::move(context.error()));
  auto grouping = run::grouping_config(state, chosen->current_version.channel_grouping_id);
  if (!grouping) return std::unexpected(std::move(grouping.error()));
  auto text =
      sql::statement(context->input(*definition, chosen->current_version.id, *grouping, conversion_ids, first, last));
  if (!text) return refused(std::move(text.error()));
  // The statement reads the events: without them the query would fail on
  // a table it never named.
  auto events = run::open_events_reader(state);
  if (!events) return std::unexpected(std::move(events.error()));
  if (!*events) {
    return refused(fmt::format(
        "{}: this workspace has no events yet, so there are no credits to read. They appear once a source's table "
        "is mapped as Events.",
        kName));
  }
  return std::move(*text);
}

}  // namespace tarvo_engine::attribution::credits
