// model/kept/kept.hpp: the SQL of the models the system keeps of its own (ad
// data, events, people): one part per mapped table, their union, and the ad
// model in the reporting currency.
//
//   auto sql = kept::part_sql(kept::PartKind::Event, true, shape, part, services);
//   auto all = kept::union_sql({*a, *b});
//   auto ads = kept::ads_in_reporting_currency(all, "EUR", "rates.daily");
//
// Only text is built; nothing runs. The relations handed in (a part's
// relation, the raw ad SQL, the rates relation) are written as they are, so
// they must be the engine's own text, never a user's. Safe from any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical/services.hpp"
#include "errs/error.hpp"
#include "ingest/schema/table_schema.hpp"

namespace tarvo_model::kept {

enum class PartKind { Event, User, Other };

struct KeptPart {
  std::string relation;  // written after FROM unchanged
  // shape field → mapping value: "*" all other columns as JSON, "=…" a constant, anything else a column
  std::vector<std::pair<std::string, std::string>> mapping;
  std::string source_id;
  std::string source_name;
  std::optional<tarvo_canonical::CustomerMapping> customer_mapping;  // people parts
};

// The part's SELECT, or for a people part the customer records over it.
std::expected<std::string, errs::Error> part_sql(PartKind kind, bool with_source_columns,
                                                 const std::vector<tarvo_ingest::schema::Column>& shape,
                                                 const KeptPart& part, const tarvo_canonical::Services& services);

// The parts joined by "\nUNION ALL\n".
std::string union_sql(const std::vector<std::string>& parts);

// The ad rows with spend and revenue converted into `currency` (three capital
// letters) by the latest rate of the row's day or the seven days before it.
std::expected<std::string, errs::Error> ads_in_reporting_currency(std::string_view raw_ads_sql,
                                                                  std::string_view currency,
                                                                  std::string_view rates_relation);

}  // namespace tarvo_model::kept
