// canonical/config.hpp: the records the event projections read: identifier
// specs, table rules and one producer of canonical events.
//
//   events::config::Producer p;
//   p.kind = "mapped";
//   p.rules = events::config::TableRules::defaults();   // key column insert_id
//
// Plain values, filled by the event model from its event sources.
#pragma once
#include <map>
#include <optional>
#include <string>

namespace tarvo_canonical {

// An identifier system: its id and how its values are matched ("exact",
// "email", "e164_phone", …).
struct IdSystem {
  std::string id;
  std::string match;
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
};

inline TableRules TableRules::defaults() { return TableRules{"insert_id"}; }

}  // namespace events::config
}  // namespace tarvo_canonical
