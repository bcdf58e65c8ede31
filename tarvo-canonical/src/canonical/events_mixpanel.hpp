// canonical/events_mixpanel.hpp: canonical event rows from a Mixpanel
// export's raw table.
//
//   auto sql = mixpanel::select_sql(producer, "raw.mixpanel_events", "EUR", std::nullopt);
//
// Each declared Mixpanel property is read once, by one multi-path JSON
// extraction, and gives the canonical field Mixpanel uses it for unless the
// producer maps that field otherwise; the event key is "mp2:" and a SHA-256
// of the row's source, event, insert id, time and distinct id; delivery
// bookkeeping is kept as a small JSON text. The SQL needs the bq_ macros.
// Pure text, safe from any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/config.hpp"
#include "errs/error.hpp"

namespace tarvo_canonical::events::mixpanel {

// `reporting_currency` is the currency of a value without one (empty for
// none); with `since`, an SQL expression, only rows extracted after it.
std::expected<std::string, errs::Error> select_sql(const config::Producer& producer, std::string_view table_sql,
                                                   std::string_view reporting_currency,
                                                   const std::optional<std::string>& since);

}  // namespace tarvo_canonical::events::mixpanel
