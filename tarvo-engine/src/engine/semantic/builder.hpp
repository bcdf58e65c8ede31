// engine/semantic/builder.hpp: the workspace's semantic registry, built afresh
// on every call from the control database and the warehouse: sources and
// integrations, the warehouse relations it reads, events, users, ads,
// computed properties, attribution, metrics and the join contracts between
// them, stamped with its revision and checked in its expanded form.
//
//   auto registry = builder::build(state, metric_check);     // off the async workers
//   if (!registry) return fail(registry.error());              // e.g. "Registry table is missing: models.events"
//   Json out = registry->serialize();                          // {"document": …, "joins": […]}
//
// Nothing is cached: every caller builds its own. One build runs on the
// calling thread from start to end with one warehouse reader; each read of
// the control database holds it for that read only, so a change made
// between two reads shows in part.
#pragma once
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "engine/semantic/contract.hpp"
#include "engine/semantic/inputs.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::semantic::builder {

// The reporting currencies the registry honours, exactly as written.
inline constexpr std::array<std::string_view, 26> kCurrencies = {
    "AED", "AUD", "BRL", "CAD", "CHF", "CNY", "EUR", "GBP", "HKD", "IDR", "ILS", "INR", "JPY",
    "KRW", "KWD", "MXN", "NOK", "NZD", "RUB", "SAR", "SEK", "SGD", "THB", "TRY", "USD", "ZAR"};

// The registry, or the error of the first step that failed (a read, a
// lookup of a built-in relation, or the check of the expanded document).
std::expected<contract::WorkspaceSemanticRegistry, errs::Error> build(Inputs& inputs);
std::expected<contract::WorkspaceSemanticRegistry, errs::Error> build(api::EngineState& state,
                                                                      MetricDefinitionCheck check);

// A warehouse column type as the registry shows it: string, integer,
// number, boolean, date, timestamp, array or json.
std::string_view display_type_of_duckdb(std::string_view type);

}  // namespace tarvo_engine::semantic::builder
