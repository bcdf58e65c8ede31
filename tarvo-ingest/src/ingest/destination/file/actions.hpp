// ingest/destination/file/actions.hpp: the one-off calls a destination offers,
// started by name with a few input values.
//
//   actions:
//     create_audience:
//       label: Create audience
//       safety: mutating
//       inputs:
//         name: {label: Name, required: true}
//         kind: {label: Kind, kind: choice, options: [{value: crm, label: CRM}]}
//       request: {method: POST, url: /audiences, json: {name: "{{ inputs.name }}"}}
//       outputs: {list_id: id}
//
// Reading only builds the records; the request is checked when the
// destination file is loaded, and resolving a run's inputs, the tool schema
// and the run itself belong to the delivery and the engine. The tables are
// immutable; read from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/destination/file/fields.hpp"
#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/request_spec.hpp"

namespace tarvo_ingest::destination::actions {

// In order of how much the action changes; `mutating` and `destructive`
// need the caller's explicit approval.
enum class ActionSafety : std::uint8_t { ReadOnly, Draft, Mutating, Destructive };
enum class ActionInputKind : std::uint8_t { String, Number, Integer, Boolean, Json, Choice };

struct ActionInputSpec {
  std::string label;
  std::string description;
  ActionInputKind kind = ActionInputKind::String;
  bool required = false;
  JsonValue default_value;             // none when left out or null
  std::vector<SettingOption> options;  // the values a `choice` may take
};

// The description of an action the engine serves (destination/actions.hpp).
struct ActionInfo;

struct ActionSpec {
  std::string label;
  std::string description;
  ActionSafety safety = ActionSafety::Mutating;
  bool idempotent = false;
  Ordered<ActionInputSpec> inputs;  // the templates read them as `inputs`
  manifest::RequestSpec request;
  Ordered<std::string> outputs;  // name to answer path, in written order

  // Safety "mutating" and "destructive" need the caller's approval.
  bool requires_approval() const { return safety == ActionSafety::Mutating || safety == ActionSafety::Destructive; }
  // The inputs as an AI tool's JSON Schema, named "<destination>.<action>".
  nlohmann::ordered_json tool_schema(std::string_view destination, std::string_view key) const;
  ActionInfo info(std::string_view destination, std::string_view key) const;
};

const decode::Enum<ActionSafety>& decode_shape(decode::Tag<ActionSafety>);
const decode::Enum<ActionInputKind>& decode_shape(decode::Tag<ActionInputKind>);
const decode::Struct<ActionInputSpec>& decode_shape(decode::Tag<ActionInputSpec>);
const decode::Struct<ActionSpec>& decode_shape(decode::Tag<ActionSpec>);

}  // namespace tarvo_ingest::destination::actions
