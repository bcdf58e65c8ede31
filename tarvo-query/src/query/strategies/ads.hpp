// query/strategies/ads.hpp: an Ads measure as two CTEs over the ad table.
//
//   auto out = strategies::compile_ads_measure(ctx, measure);
//   // measure_source_0: dimension_0 …, __entity_date, __value of the rows in range
//   // measure_0: one row per breakdown, SUM/AVG/MIN/MAX(__value) AS value
//
// The table is the registered one, else gold.ad_data, else models.ads.
// Campaign, ad group and ad names fall back to their ids; a UTM breakdown
// or filter reads the table's UTM column (NULL when it has none, an empty
// text as NULL); a property the table lacks reads as NULL. Pure.
#pragma once
#include <expected>

#include "query/strategies/mod.hpp"

namespace tarvo_query::strategies {

std::expected<MeasureStrategyOutput, error::QueryError> compile_ads_measure(const MeasureContext& ctx,
                                                                            const spec::QueryMeasureV2& measure);

}  // namespace tarvo_query::strategies
