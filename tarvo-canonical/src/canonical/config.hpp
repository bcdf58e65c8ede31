// canonical/config.hpp: the records the event projections read: identifier
// specs, table rules and one producer of canonical events.
//
//   events::config::Producer p;
//   p.kind = "mapped";
//   p.rules = events::config::TableRules::defaults();   // key column insert_id
//
// Plain values, filled by the event model from its event sources.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_canonical {

// An identifier system: its id, how its values are matched ("exact",
// "email", "e164_phone", …) and its kind ("shared" systems match across the
// account, "record" and "device" ones within their owner). An empty kind is
// read from the id: the e-mail and phone systems are shared, others are not.
struct IdSystem {
  std::string id;
  std::string match;
  std::string kind{};
  friend bool operator==(const IdSystem&, const IdSystem&) = default;
};

// Who owns identifiers: a model or a source, by id.
struct Owner {
  enum class Kind { Source, Model };
  Kind kind = Kind::Source;
  std::string id;
};

namespace events::config {

struct IdSpec {
  std::string system;  // identifier system id
  std::string scope;   // such as "source/{id}"
  std::string match;   // match kind
  friend bool operator==(const IdSpec&, const IdSpec&) = default;

  // `expr` normalised as identity matches this system's values: a phone, an
  // e-mail (trimmed, lower case) or an exact id (trimmed).
  std::string normalised(std::string_view expr) const;
};

struct TableRules {
  std::string key_column;  // the column that keys an event within its producer

  // Key column `insert_id`, every other rule unset.
  static TableRules defaults();
};

struct Producer {
  std::string kind;  // "mapped" or "mixpanel"
  std::string source_id;
  std::string model_id;
  std::string label;
  TableRules rules;
  std::map<std::string, std::string> required_fields;  // event_name, timestamp, user_id, properties
  std::map<std::string, std::string> fields;           // canonical field name → input column
  std::optional<std::string> value;
  std::optional<std::string> currency;
  std::optional<std::string> source_value;
  std::optional<std::string> source_currency;
  IdSpec user;
  std::optional<IdSpec> device;
  std::map<std::string, std::string> passthrough;  // output column → source column, copied as they are

  // The SQL of a canonical key's mapping (`fields`, then `required_fields`):
  // "=text" and 'text' are constants, anything else a column path read by
  // `field`; none when the key is not mapped.
  std::expected<std::optional<std::string>, errs::Error> mapped(std::string_view key) const;
  // A column of the row aliased raw, or the scalar at the JSON path after
  // its first "." ("{label}: unsafe field …" for a path of other characters
  // than letters, digits, "." and "_").
  std::expected<std::string, errs::Error> field(std::string_view path) const;
  // `mapped`, or "{label}: the mapping has no \"{key}\"" when not mapped.
  std::expected<std::string, errs::Error> required(std::string_view key) const;
  // 'raw."column" AS "output", ' for each passthrough entry by output name.
  std::expected<std::string, errs::Error> passthrough_sql() const;
};

inline TableRules TableRules::defaults() { return TableRules{"insert_id"}; }

}  // namespace events::config
}  // namespace tarvo_canonical
