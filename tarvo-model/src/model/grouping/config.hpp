// model/grouping/config.hpp: a grouping (a channel grouping, say): labelled
// rule sets walked in order, the first that an event satisfies giving its label.
//
//   auto config = grouping::read(json_text);     // expected<GroupingConfig, decode::Error>
//   if (auto ok = config->check(); !ok) show(ok.error().message());
//   grouping::write(*config);                    // compact JSON, keys in table order
//
// Reading neither trims nor checks; `check` is what a configuration must pass
// before it is saved. Values, pure functions, safe from any thread.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decode_error.hpp"
#include "decode/node.hpp"
#include "errs/failure.hpp"

namespace tarvo_model::grouping {

enum class GroupingErrorKind {
  Check,  // the configuration may not be saved
  Rule,   // a rule that cannot be written as SQL
};
using GroupingError = errs::Failure<GroupingErrorKind>;

// The texts the reader gives to keys that are left out.
std::string default_dimension();  // "channel"
std::string default_source();     // "events"
std::string or_text();            // "OR"
std::string and_text();           // "AND"
std::string event_text();         // "event"

// The columns of models.events: a property over the events (a grouping, an
// event formula) beside one of these names would be renamed by DuckDB, and
// its readers would read the events' own column.
const std::vector<std::string>& event_columns();

struct Condition {
  std::string id;
  std::string property;
  std::string property_source = event_text();  // "event", "user" or "ads"
  std::optional<std::string> event_name;
  std::string condition_type;
  decode::Node value;  // any JSON value; null when not given
};

struct ConditionGroup {
  std::string id;
  std::string op = and_text();
  std::vector<Condition> conditions;
};

struct Channel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string group_operator = or_text();
  std::vector<ConditionGroup> condition_groups;
};

struct Unmatched {
  bool enabled = false;
  std::string label;
  std::optional<std::string> description;
};

struct GroupingConfig {
  std::string dimension = default_dimension();
  std::string property_source = default_source();
  std::vector<Channel> channels;
  std::optional<Unmatched> unmatched_channel;
  std::optional<std::string> direct_channel_id;
  std::vector<std::string> website_domains;

  // Nothing when the configuration may be saved, else the first fault (kind Check).
  std::expected<void, GroupingError> check() const;
};

// A configuration from a JSON text, or from a value already read (a computed
// property's definition, whose other keys are ignored).
std::expected<GroupingConfig, decode::Error> read(std::string_view json);
std::expected<GroupingConfig, decode::Error> read(const decode::Node& value);

// Compact JSON: keys in table order; absent optional keys, an empty
// `websiteDomains` and absent descriptions and event names left out.
std::string write(const GroupingConfig& config);
// The same document, one key or item a line, indented one space a level.
std::string write_pretty(const GroupingConfig& config);

// A JSON value written compactly (used for rule values).
std::string json_text(const decode::Node& value);

// The text in double quotes, with `"` and `\` backslashed and control
// characters escaped, as check and rule messages quote what they name.
std::string quoted_name(std::string_view s);

// The shipped default channel grouping, as the engine carries it, and read.
std::string_view default_channel_grouping_text();
GroupingConfig default_channel_grouping();

}  // namespace tarvo_model::grouping
