// engine/mcp/writes/model_mapping.hpp: mapping a model's rows as customers
// (map_model_semantics) and the answer of a model write.
//
//   auto model_id = customer_mapping_model_id(arguments);   // only "user" rows are mapped
//   // … model = fetch_model(…); check_mappable(model); answer = GET …/user-mapping
//   auto mapping = merge_customer_mapping(arguments, model, answer);
//   // mapping->body: {sourceId, columnMapping, keySystem, identity}, the saved mapping with the call's changes
//
// Pure functions of the records the engine answered, safe from any thread.
// Every error is the tool's sentence.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/json_value.hpp"

namespace tarvo_engine::mcp::writes {

using tarvo_contracts::JsonValue;

// A model record's `id` text (empty without one) and its display name, the
// `name` text, else the id.
struct ModelNames {
  std::string id;
  std::string name;
};
ModelNames model_names(const JsonValue& model);

// What the call is checked for before the model is read: the allowed keys,
// `dataType` exactly "user", then the `modelId` it names (as given).
std::expected<std::string, std::string> customer_mapping_model_id(const JsonValue& arguments);

// Refuses a model the engine keeps in step with the sources; a model that
// came with a source may be mapped.
std::expected<void, std::string> check_mappable(const JsonValue& model);

// The first record ID system of `id_systems` that belongs to the source,
// or, without one, to the model; none when there is no such entry.
std::optional<JsonValue> find_model_record(const JsonValue& id_systems, const std::optional<std::string>& source,
                                           std::string_view model_id);

// The planned mapping: the model's id and display name, the approval label
// "Map model {} as customers" and the body of the one replacement.
struct CustomerMapping {
  std::string id;
  std::string name;
  std::string label;
  JsonValue body;  // {sourceId, columnMapping, keySystem, identity}
};

// Merges the call's userIdColumn, properties and identitySourceId into the
// saved mapping of the user-mapping answer: fields keep their places and
// none is removed, a fixedSourceId wins over the call, the saved key system
// stays while the source does, and when the source changes the key system
// is the new source's (or the model's) record ID system and only identity
// columns on shared ID systems stay.
std::expected<CustomerMapping, std::string> merge_customer_mapping(const JsonValue& arguments, const JsonValue& model,
                                                                   const JsonValue& user_mapping);

// {kind "model", id, name, view "models.<slug>", valid, created}.
JsonValue model_answer(const JsonValue& model, bool created);

}  // namespace tarvo_engine::mcp::writes
