// model/computed/computed.hpp: computed properties: sorting stored definitions
// by kind and level, the column-name rule, formula properties and the SQL of
// the customers relation.
//
//   auto stored = decode::read_json(text);
//   computed::kind(*stored);                  // "formula"
//   auto f = computed::formula_config(*stored);  // checked, or the user's sentence
//   auto select = computed::formula_events_select(*f);  // models.events plus one column
//
// Errors are sentences for the user and carry no position. Pure text work on
// the calling thread; each compile uses a resolver of its own.
#pragma once
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/node.hpp"
#include "errs/failure.hpp"

namespace tarvo_model::computed {

enum class ComputedErrorKind { Invalid };
using ComputedError = errs::Failure<ComputedErrorKind>;

// The `kind` key's text, else "classifier" (also for a value that is not an object).
std::string kind(const decode::Node& config);
// The `propertySource` key's text, else "events".
std::string level(const decode::Node& config);

// The column name of a dimension as the user typed it: trimmed, lower-cased,
// every character but ASCII letters and digits made `_`, leading `_` removed;
// 1 to 64 characters.
std::expected<std::string, ComputedError> property_name(std::string_view dimension);

struct FormulaSpec {
  std::string expression;
  std::optional<std::string> event_name;
};

struct FormulaConfig {
  std::string dimension;
  std::string kind;
  std::string property_source;
  FormulaSpec formula;
  std::vector<decode::Node> channels;
};

// The 21 columns of the customer list, in order.
const std::vector<std::string>& standard_customer_columns();
// Whether a user-level property of this name would stand beside a column
// the Customers table has already: the 21 above and its `properties`.
bool customers_column_taken(std::string_view name);

// A stored formula configuration, read and checked; the result is the one to keep.
std::expected<FormulaConfig, ComputedError> formula_config(const decode::Node& config);
// The kept form of a checked configuration, keys in field order.
std::string write(const FormulaConfig& config);

// SELECT over models.events with the formula property as one more column.
std::expected<std::string, ComputedError> formula_events_select(const FormulaConfig& config);
// The formula's expression over a customers relation aliased `alias`, whose
// `known` columns are read directly and other names from its `properties`.
std::expected<std::string, ComputedError> formula_users_sql_over(const FormulaConfig& config, std::string_view alias,
                                                                 const std::set<std::string>& known);

// A customer property kept in the customer list's `properties` JSON.
struct SourceProperty {
  std::string key;
  std::string column;
  std::string sql_type;  // such as DOUBLE
};

// The event aggregates' part of the customers SELECT, inserted verbatim.
struct AggregatePart {
  std::string select_items;  // starts with ", "
  std::string join_clause;
};

struct UserFeature {
  std::string relation;                                      // inserted verbatim
  std::string id_column;                                     // the column holding the customer id
  std::vector<std::pair<std::string, std::string>> columns;  // source column, output name
};

std::string customers_base_sql(const std::vector<SourceProperty>& properties,
                               const std::optional<AggregatePart>& aggregates,
                               const std::vector<UserFeature>& features);

std::expected<std::string, ComputedError> customers_sql_with(const std::vector<SourceProperty>& properties,
                                                             const std::optional<AggregatePart>& aggregates,
                                                             const std::vector<std::string>& extra_columns,
                                                             const std::vector<UserFeature>& features,
                                                             const std::vector<FormulaConfig>& formulas);

// The text of one key of the `properties` of the customers row `alias`:
// json_extract_string(alias.properties, '$."key"'), the key escaped as
// sqltext::json_key_path writes it.
std::string properties_member_sql(std::string_view alias, std::string_view key);

}  // namespace tarvo_model::computed
