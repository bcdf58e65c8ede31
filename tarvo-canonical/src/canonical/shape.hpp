// canonical/shape.hpp: the shape of a canonical events table and the
// reporting-currency wrapper of its rows.
//
//   auto list = shape::columns("JSON");   // "event_key VARCHAR, source_id VARCHAR, …"
//   auto sql = shape::with_reporting_value(select, "EUR");
//
// Pure text, safe from any thread; neither function fails.
#pragma once
#include <string>
#include <string_view>

namespace tarvo_canonical::events::shape {

// The column list of a canonical events table, "name type" items joined by
// ", ", with `properties_type` as the type of `properties`.
std::string columns(std::string_view properties_type);

// A SELECT over `select` whose `value` falls back to `source_value` when the
// source reported it in `currency`, and whose `currency` becomes `currency`
// once the row carries any value.
std::string with_reporting_value(std::string_view select, std::string_view currency);

}  // namespace tarvo_canonical::events::shape

namespace tarvo_canonical::events::config {
struct Producer;
}

namespace tarvo_canonical::events::shape {

// A SELECT over `select` that adds id_system, scope and identifier_value:
// the first non-empty of the user key normalised under the producer's user
// system, a Mixpanel "$device:" key's rest under its device system, and the
// device id under the device system.
std::string with_identity(std::string_view select, const config::Producer& producer);

}  // namespace tarvo_canonical::events::shape
