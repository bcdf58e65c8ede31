// query/kernels/attribution.hpp: conversions shared out over earlier touches.
//
//   auto table = kernels::evaluate_attribution(rows, {"google", "email"}, {"linear"}, start_us,
//                                              30 * 86'400'000'000, "channel");
//
// Every conversion at or after the range start is credited once per model
// name (a name given twice counts twice) to the channels of the person's
// touches from the lookback before it up to its own instant, weighted by
// the model; a conversion without touches goes to "(direct)". Models:
// linear, first_touch/first_click, last_touch/last_click,
// position_based/u_shaped, time_decay (half-life 7 days); an empty list is
// last_touch. The rows are sorted in place. Pure; no state between calls.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "query/error/query_error.hpp"
#include "query/kernels/table.hpp"

namespace tarvo_query::kernels {

struct AttributionEventRow {
  std::int64_t entity_key = 0;
  std::int64_t time_us = 0;
  double conversion_value = 0;
  std::int32_t channel_index = 0;  // 1-based into the labels; 0 for no channel
  bool is_conversion = false;
};

// Columns channel, model, conversions, revenue, share_pct; one row per model
// and channel, by model, then revenue and conversions descending, then
// channel. A model outside the list fails ("Unsupported attribution model
// \"{}\".") once it has touches to weigh.
std::expected<Table, error::QueryError> evaluate_attribution(std::vector<AttributionEventRow>& rows,
                                                             const std::vector<std::string>& channel_labels,
                                                             const std::vector<std::string>& models,
                                                             std::int64_t range_start_us, std::int64_t lookback_us,
                                                             const std::string& channel_label);

}  // namespace tarvo_query::kernels
