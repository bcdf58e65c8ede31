// canonical/settlement.hpp: one sale counted once when both the shop's order
// and the processor's payment for it are canonical events.
//
//   conn.query("BEGIN;\n" + settlement::settle_sql(events, settled, settling, rewritten) + "\nCOMMIT;");
//
// A row takes part through its properties' settlement_role ("store" or
// "processor") and settlement_id. A store row that a processor row of
// another model matches (same event name and settlement id) is parked in
// the side table and the processor row gains the order's number, coupon code
// and products; a parked row comes back once its processor row is gone.
// Running the batch again after nothing changed changes nothing. Pure text,
// safe from any thread; the caller runs it in one transaction.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_canonical::events::settlement {

// `events_table` and `settled_table` are written as given; `settling_models`
// are the models whose rows carry a role, `rewritten_models` those of them
// whose rows were just written again.
std::string settle_sql(std::string_view events_table, std::string_view settled_table,
                       const std::vector<std::string>& settling_models,
                       const std::vector<std::string>& rewritten_models);

}  // namespace tarvo_canonical::events::settlement
