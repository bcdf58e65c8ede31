// canonical/events_mapped.hpp: canonical event rows from a mapped table.
//
//   auto sql = mapped::select_sql(producer, [&](std::string_view) { return relation; });
//   // SELECT <event_key, source_id, …, device_id> FROM <relation> AS raw
//
// One SELECT over the producer's table, read as `raw`: its mapping gives
// the user key, event name and time, identifiers, marketing and page fields
// and extra properties; its rules the event key and the money columns. The
// SQL needs the bq_ macros (bq::install_temp). Pure text, safe from any
// thread; a failure is a sentence that begins with the producer's label.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "canonical/config.hpp"
#include "errs/error.hpp"

namespace tarvo_canonical::events::mapped {

// The relation to read for a table name (called once, with the label).
using Resolver = std::function<std::expected<std::string, errs::Error>(std::string_view table)>;

std::expected<std::string, errs::Error> select_sql(const config::Producer& producer, const Resolver& resolve);

}  // namespace tarvo_canonical::events::mapped
