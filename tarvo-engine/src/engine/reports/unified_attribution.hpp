// engine/reports/unified_attribution.hpp: the attributed figures of the
// unified marketing report: at level channel the credit by channel of the
// chosen attribution model matched to the report's rows (and rows of their
// own for channels no ad row has), at level campaign each campaign's credit
// by its campaign signature, and at every level the models to choose from.
//
//   add_attribution(state, query, days, report);   // after the rows, before the totals
//
// Attribution never fails the report: what cannot be read leaves the
// attributed values empty. Reads the control database and the warehouse:
// run on the blocking pool.
#pragma once
#include "engine/reports/unified.hpp"

namespace tarvo_engine::reports::unified {

void add_attribution(api::EngineState& state, const UnifiedMarketingQuery& query, const Days& days,
                     UnifiedMarketingReport& report);

}  // namespace tarvo_engine::reports::unified
