// model/grouping/sql.hpp: a grouping written as DuckDB SQL: the expression of
// an event property, each rule's predicate and the CASE that labels a row.
//
//   grouping::property_sql("utm_source");   // the field of `marketing`, else the JSON value
//   auto label = grouping::case_expression(config, grouping::GroupingMode::EventRows);
//   // "CASE\n     WHEN … THEN 'Google Ads'\n     …\n     ELSE 'Other'\n   END"
//
// Only text is built; nothing runs. Every name and value from a
// configuration reaches the SQL through the quoting helpers below, so a name
// holding a quote or a backslash still reads that name and nothing else.
// Pure functions, safe from any thread.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "model/grouping/config.hpp"

namespace tarvo_model::grouping {

enum class GroupingMode {
  EventRows,       // canonical event rows: properties through property_sql
  AdRows,          // ad rows: the column named like the property
  PreparedEvents,  // the prepared source of a grouping view: prepared_column_name
};

// 'text' with each single quote doubled.
std::string quote_literal(std::string_view s);
// "name" with each double quote doubled.
std::string quote_identifier(std::string_view s);
// The JSON path $."name", the key's backslashes and double quotes
// backslashed; for the key * the JSON pointer /*.
std::string top_path(std::string_view name);
// The JSON path $.properties."name", escaped alike (/properties/* for *).
std::string nested_path(std::string_view name);

// The expression of an event property over a canonical event row: a mapped
// column first (utm fields, referrer, page, session, click ids), then the
// property at the top of `properties`, then under its key `properties`.
std::string property_sql(std::string_view name);

// The CASE expression of the labels, or the first rule that cannot be written.
std::expected<std::string, GroupingError> case_expression(const GroupingConfig& config, GroupingMode mode);

// A regular expression that matches a URL or host name on one of `domains`.
std::string website_domains_pattern(const std::vector<std::string>& domains);

// The pieces, for the view and for tests.
std::expected<std::string, GroupingError> rule_sql(const Condition& condition, GroupingMode mode);
std::expected<std::string, GroupingError> condition_sql(const Condition& condition, GroupingMode mode,
                                                        const std::vector<std::string>& domains, bool is_direct);
// The condition, or its alternatives once the workspace's own website counts as
// no referrer: each alternative is a list of conditions that must all hold.
std::vector<std::vector<Condition>> website_domain_alternatives(const Condition& condition,
                                                                const std::vector<std::string>& domains,
                                                                bool is_direct);
// The channel that plays the direct channel, or null.
const Channel* direct_channel(const GroupingConfig& config);
// A backslash before each of . * + ? ^ $ { } ( ) | [ ] and backslash.
std::string regex_escape(std::string_view s);
// The text a rule compares with.
std::string value_text(const decode::Node& value);
// The items of an "is in list" rule.
std::expected<std::vector<std::string>, GroupingError> list_items(const decode::Node& value);
// The prepared column of a property: event_name itself, else "__gp_<name>",
// a capital in the name written as ^ and its small letter (and ^ as ^^);
// the property json's column, "__gp_json^", is not the list of JSON values.
std::string prepared_column_name(std::string_view name);

}  // namespace tarvo_model::grouping
