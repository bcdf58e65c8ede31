// query/kernels/funnel.hpp: a conversion funnel counted in memory.
//
//   kernels::FunnelSettings s{.dataset = "events", .time_field = "event_time",
//                             .time_is_timestamp = true, .step_labels = {"Signup", "Purchase"},
//                             .window = 86'400'000'000};
//   auto table = kernels::evaluate_funnel_with_breakdowns(s, events, labels);
//
// The events are sorted in place by unit (entity key, then the held-constant
// key), time and step mask. A unit takes part from an entry event (bit 0 of
// its mask) and reaches each later step with the first event after the one
// matched before no later than the entry time plus the window. With
// `allow_same_time` an event at the time of the one matched before follows
// it too, however the two are sorted, as long as each step has an event of
// its own. Without `total_entries` only the unit's
// first entry counts; with it, the entry that reaches the furthest (the
// earliest among equals). A unit is counted under the breakdown label of its
// first entry (of entries equal in time and mask, the one with the lowest
// label index). Pure; no state between calls. Many rows are sorted and
// counted on a few threads of the call's own, with the same answer.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "query/error/query_error.hpp"
#include "query/kernels/table.hpp"

namespace tarvo_query::kernels {

struct FunnelEventRow {
  std::int64_t entity_key = 0;
  std::int64_t constant_key = 0;     // 0 when nothing is held constant
  std::int64_t time_ms = 0;          // microseconds for a timestamp time field
  std::uint32_t step_mask = 0;       // bit k for step k + 1
  std::int32_t breakdown_index = 0;  // 1-based into the labels; 0 without a breakdown
};

// What the funnel plan tells the kernel.
struct FunnelSettings {
  std::string dataset;     // for the missing-field sentence
  std::string time_field;  // likewise
  // Whether the dataset has the time field, and whether it is a timestamp
  // (its times are then microseconds, else milliseconds).
  bool time_field_known = true;
  bool time_is_timestamp = false;
  std::vector<std::string> step_labels;
  std::string breakdown_field;  // the label of the breakdown column
  std::int64_t window = 0;      // in the unit of the times
  bool allow_same_time = false;
  bool total_entries = false;
};

// Columns breakdown (with labels only), step, event, users,
// conversion_overall, conversion_from_previous, median_seconds_from_previous;
// one row per step, per label in byte order with a breakdown. Fails for
// fewer than 2 or more than 32 steps, or a time field the dataset lacks.
std::expected<Table, error::QueryError> evaluate_funnel_with_breakdowns(const FunnelSettings& settings,
                                                                        std::vector<FunnelEventRow>& events,
                                                                        const std::vector<std::string>& labels);

}  // namespace tarvo_query::kernels
