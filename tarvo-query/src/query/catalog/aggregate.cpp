/*
 * Maps an Aggregate Data report id to a spec that joins a physical table with the fields that can
 * be queried on it. Registered reports are searched first, then the id is compared with the
 * built-in ones, each of which pairs a table resolved from the snapshot with a fixed field list.
 * Those lists are static and built on first use. Each answer holds copies of the table and the
 * list, so the ads branch can extend its own fields without touching the shared ones.
 */
#include "query/catalog/aggregate.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvo_query::catalog {
namespace {

using Kind = AggregateValueKind;

// This helper and the two below fill AggregateFieldSpec by position, so a change in the order of
// its members has to be repeated in them. A dimension is no metric and has no rollup.
AggregateFieldSpec dimension(std::string name, std::string label, Kind kind = Kind::Text) {
  return {std::move(name), std::move(label), {}, {}, {}, false, kind, std::nullopt};
}
AggregateFieldSpec sum(std::string name, std::string label) {
  return {std::move(name), std::move(label), {}, {}, {}, true, Kind::Number, AggregateRollup::Sum};
}
// Stores the names of the two columns, not a value. The order of the arguments matters: cpc is
// v_spend over v_clicks, and swapping them would give clicks per unit of spend.
AggregateFieldSpec ratio(std::string name, std::string label, std::string numerator, std::string denominator) {
  return {std::move(name), std::move(label),      std::move(numerator), std::move(denominator), {}, true,
          Kind::Number,    AggregateRollup::Ratio};
}

// Both parts of each ratio are themselves listed as sums, which should stay so when a ratio is
// added. The list is not checked against the columns the table really has.
const std::vector<AggregateFieldSpec>& ads_fields() {
  static const std::vector<AggregateFieldSpec> fields{
      dimension("v_date", "Date", Kind::Date),
      dimension("v_account_id", "Account ID"),
      dimension("v_account_name", "Account"),
      dimension("v_ad_platform", "Platform"),
      dimension("v_campaign_id", "Campaign ID"),
      dimension("v_campaign_name", "Campaign"),
      dimension("v_campaign_type", "Campaign Type"),
      dimension("v_ad_group_id", "Ad Group ID"),
      dimension("v_ad_group_name", "Ad Group"),
      dimension("v_ad_id", "Ad ID"),
      dimension("v_ad_name", "Ad"),
      dimension("v_country", "Country", Kind::UpperCode),
      dimension("v_country_code", "Country Code", Kind::UpperCode),
      dimension("v_device_category", "Device", Kind::LowerCode),
      dimension("v_currency_reporting", "Currency"),
      dimension("utm_source", "UTM Source"),
      dimension("utm_medium", "UTM Medium"),
      dimension("utm_campaign", "UTM Campaign"),
      dimension("utm_content", "UTM Content"),
      dimension("utm_term", "UTM Term"),
      sum("v_spend", "Spend"),
      sum("v_spend_local", "Spend (Local)"),
      sum("v_impressions", "Impressions"),
      sum("v_clicks", "Clicks"),
      sum("v_interactions", "Interactions"),
      sum("v_conversions", "Conversions"),
      sum("v_revenue", "Revenue"),
      ratio("ctr", "CTR", "v_clicks", "v_impressions"),
      ratio("cpc", "CPC", "v_spend", "v_clicks"),
      ratio("roas", "ROAS", "v_revenue", "v_spend"),
      ratio("cpa", "CPA", "v_spend", "v_conversions"),
  };
  return fields;
}

// Position is weighted by impressions because a plain mean would give small rows too much say:
// position 2 with 100 impressions and position 8 with 300 average to 2600 / 400 = 6.5, not 5.
const std::vector<AggregateFieldSpec>& seo_fields() {
  static const std::vector<AggregateFieldSpec> fields{
      dimension("v_date", "Date", Kind::Date),
      dimension("v_platform", "Platform"),
      dimension("v_site_url", "Site"),
      dimension("v_search_type", "Search Type"),
      dimension("v_page", "Page"),
      dimension("v_query", "Query"),
      dimension("v_country", "Country", Kind::UpperCode),
      dimension("v_device", "Device", Kind::LowerCode),
      sum("v_clicks", "Clicks"),
      sum("v_impressions", "Impressions"),
      ratio("v_ctr", "CTR", "v_clicks", "v_impressions"),
      AggregateFieldSpec{
          "v_position", "Position", {}, {}, "v_impressions", true, Kind::Number, AggregateRollup::WeightedAverage},
  };
  return fields;
}

// The metrics here are all plain sums, so none refers to a second column.
const std::vector<AggregateFieldSpec>& social_fields() {
  static const std::vector<AggregateFieldSpec> fields{
      dimension("v_date", "Date", Kind::Date),
      dimension("v_platform", "Platform"),
      dimension("v_account_id", "Account ID"),
      dimension("v_account_name", "Account"),
      dimension("v_post_id", "Post ID"),
      dimension("v_content_type", "Content Type"),
      dimension("v_title", "Title"),
      sum("v_impressions", "Impressions"),
      sum("v_reach", "Reach"),
      sum("v_clicks", "Clicks"),
      sum("v_likes", "Likes"),
      sum("v_comments", "Comments"),
      sum("v_shares", "Shares"),
      sum("v_saves", "Saves"),
      sum("v_video_views", "Video Views"),
      sum("v_interactions", "Interactions"),
  };
  return fields;
}

}  // namespace

std::expected<AggregateReportSpec, error::QueryError> CatalogSnapshot::resolve_aggregate(
    std::string_view report_id, const std::optional<TableRef>& override_ref,
    const RegisteredReports& registered) const {
  const CatalogSnapshot& catalog = *this;
  // A registered report is returned as it stands: the override is not applied and its table is not
  // looked up in the snapshot. Registering "aggregate:ads:ad_data" therefore replaces the built-in
  // report.
  if (auto at = registered.find(std::string(report_id)); at != registered.end()) return at->second;
  auto built_in =
      [&](TableResult table, const char* label, const char* source, const char* dataset,
          const std::vector<AggregateFieldSpec>& fields) -> std::expected<AggregateReportSpec, error::QueryError> {
    // The lookup's error is passed on untouched, before the table is read.
    if (!table) return std::unexpected(std::move(table.error()));
    return AggregateReportSpec{std::string(report_id), label, source, dataset, table->get(), fields};
  };
  if (report_id == "aggregate:ads:ad_data") {
    auto report = built_in(catalog.resolve_ads(override_ref), "Ad Data", "ads", "ad_data", ads_fields());
    // Has to return before the loop, which reads the table of a successful report.
    if (!report) return report;
    // Columns outside the governed list are still reachable, as text dimensions.
    for (const auto& column : report->table.columns) {
      // Names are compared exactly, and against the growing list, so a column is added at most
      // once. An unlisted column "region" becomes a text dimension labelled "region"; a numeric
      // one gets no rollup either. The loop walks the table's columns while appending to the
      // fields, so the appends do not disturb it.
      bool known = std::any_of(report->fields.begin(), report->fields.end(),
                               [&](const AggregateFieldSpec& f) { return f.name == column; });
      if (!known) report->fields.push_back(dimension(column, column));
    }
    return report;
  }
  // Two ids share one table and field list, but the spec carries the id that was asked for.
  if (report_id == "aggregate:seo:seo_data" || report_id == "aggregate:seo:search_console")
    return built_in(catalog.resolve_seo(override_ref), "SEO Data", "seo", "seo_data", seo_fields());
  if (report_id == "aggregate:social:social_data")
    return built_in(catalog.resolve_social(override_ref), "Social Data", "social", "social_data", social_fields());
  return std::unexpected(
      error::QueryError::unsupported(fmt::format("Aggregate Data report \"{}\" is not registered.", report_id)));
}

}  // namespace tarvo_query::catalog
