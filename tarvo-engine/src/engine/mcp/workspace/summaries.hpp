// engine/mcp/workspace/summaries.hpp: the entries of the workspace view: one
// summary per source, and the destination, metric, join-rule and report
// entries.
//
//   SourceSummaryContext context{in_place, now, models, sources, account_fields, currencies, sign_ins};
//   auto summary = source_summary(source, record, context);   // nineteen keys, "kind" "source" first
//   auto entry = destination_summary(destination);            // seven keys
//
// Pure functions of what they are given; they send nothing. Safe from any
// thread.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/mcp/workspace/records.hpp"

namespace tarvo_engine::mcp::workspace {

using ConnectorField = std::unordered_map<std::string, std::string>;

// What every source summary of one call shares.
struct SourceSummaryContext {
  const ConnectorField& in_place;
  Clock::time_point now;
  const std::optional<std::vector<nlohmann::ordered_json>>& models;  // none: not read
  const std::vector<nlohmann::ordered_json>& sources;
  const ConnectorField& account_fields;
  const ConnectorField& currencies;
  const ConnectorField& sign_ins;
};

nlohmann::ordered_json source_summary(const nlohmann::ordered_json& item, const Record& record,
                                      const SourceSummaryContext& context);

// The other sources importing the same account, with a sentence on which
// copy models read; null when there is none or no account to compare.
nlohmann::ordered_json shared_account(const nlohmann::ordered_json& item, const std::string* account_field,
                                      const SourceSummaryContext& context);
bool on_same_account(const nlohmann::ordered_json& other, const nlohmann::ordered_json& item,
                     const std::string& account_field, const std::string& account_value);
// How many models read the source; none when the models were not read.
std::optional<std::size_t> models_reading_count(const std::optional<std::vector<nlohmann::ordered_json>>& models,
                                                const nlohmann::ordered_json& item);
// "{name} ({id})", and {"id", "name"}.
std::string source_label(const nlohmann::ordered_json& item);
nlohmann::ordered_json source_ref(const nlohmann::ordered_json& item);

nlohmann::ordered_json destination_summary(const nlohmann::ordered_json& item);
nlohmann::ordered_json metric_summary(const nlohmann::ordered_json& item);
nlohmann::ordered_json join_rule_summary(const nlohmann::ordered_json& element);

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> BUILTIN_REPORTS = {{
    {"marketing-overview", "Marketing Overview"},
    {"ad-insights", "Ad Insights"},
}};
std::vector<nlohmann::ordered_json> report_entries();

}  // namespace tarvo_engine::mcp::workspace
