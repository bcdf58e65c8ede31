// engine/control/identity.hpp: the stored identity configuration: the ID
// systems a workspace adds (`identity_id_systems`), the columns mapped to ID
// systems (`identity_mappings`) and the User mapping of a model
// (`user_mappings`).
//
//   auto all = identity_mappings(db);            // oldest first
//   auto um = user_mapping(db, model_id);        // none when the model has none
//   replace_user_mapping(db, um, /*delete=*/ids, /*insert=*/rows);
//
// Every operation holds the database's lock from its first statement to its
// last; the transactional ones leave nothing behind when they fail. Times are
// UTC with whole seconds ("2026-01-02T03:04:05Z"), taken once per operation.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::control {

class ControlDb;

// One column of one warehouse relation that holds identifiers of an ID
// system; exactly one of the source and the model owns it. The column is a
// column name or a dotted path into a JSON column.
struct IdentityMapping {
  std::string id;
  std::optional<std::string> source_id{};
  std::optional<std::string> model_id{};
  std::string table_schema;
  std::string table_name;
  std::string column_name;
  std::string id_system;

  bool operator==(const IdentityMapping&) const = default;
};

// An ID system the workspace added; kind and normalisation as stored.
struct IdentityIdSystem {
  std::string key;
  std::string name;
  std::string kind;           // "shared", "record" or "device"
  std::string normalisation;  // "exact", "email" or "e164_phone"
  std::optional<std::string> source_id{};

  bool operator==(const IdentityIdSystem&) const = default;
};

// How a model's columns fill a customer record, and the ID system of its
// record key.
struct UserMapping {
  std::string model_id;
  std::optional<std::string> source_id{};
  std::vector<std::pair<std::string, std::string>> column_mapping{};  // field → value, in order
  std::string key_system;

  bool operator==(const UserMapping&) const = default;
};

// The stored ID systems, by name.
std::expected<std::vector<IdentityIdSystem>, errs::Error> identity_id_systems(ControlDb& db);
// Stores one; a key that exists already fails with the constraint error.
std::expected<void, errs::Error> insert_identity_id_system(ControlDb& db, const IdentityIdSystem& system);

// Every identity mapping, oldest first.
std::expected<std::vector<IdentityMapping>, errs::Error> identity_mappings(ControlDb& db);
// Inserts the rows in one transaction.
std::expected<void, errs::Error> insert_identity_mappings(ControlDb& db, const std::vector<IdentityMapping>& rows);
// Sets the row's ID system; whether a row with the id changed.
std::expected<bool, errs::Error> set_identity_mapping_system(ControlDb& db, std::string_view id,
                                                             std::string_view id_system);
// Whether a row with the id went.
std::expected<bool, errs::Error> delete_identity_mapping(ControlDb& db, std::string_view id);
// Deletes the identity mappings of one relation, of every owner; how many went.
std::expected<std::int64_t, errs::Error> delete_identity_mappings_on(ControlDb& db, std::string_view schema,
                                                                     std::string_view table);

// Every User mapping, oldest first; a stored column mapping that is not a JSON
// object of strings fails the read.
std::expected<std::vector<UserMapping>, errs::Error> user_mappings(ControlDb& db);
// The model's User mapping, or none.
std::expected<std::optional<UserMapping>, errs::Error> user_mapping(ControlDb& db, std::string_view model_id);
// Creates the model's User mapping with its identity rows, in one
// transaction; a model that has one fails with the constraint error.
std::expected<void, errs::Error> insert_user_mapping(ControlDb& db, const UserMapping& mapping,
                                                     const std::vector<IdentityMapping>& insert_identity);
// Creates or replaces the model's User mapping (a replaced one keeps its
// creation time), deletes the identity rows `delete_identity`, then inserts
// `insert_identity`, in one transaction.
std::expected<void, errs::Error> replace_user_mapping(ControlDb& db, const UserMapping& mapping,
                                                      const std::vector<std::string>& delete_identity,
                                                      const std::vector<IdentityMapping>& insert_identity);
// Deletes the model's User mapping and the identity rows, in one transaction;
// whether a User mapping went (the identity rows go either way).
std::expected<bool, errs::Error> delete_user_mapping(ControlDb& db, std::string_view model_id,
                                                     const std::vector<std::string>& delete_identity);

// Inside a caller's transaction: deletes the identity rows by id, then
// inserts the rows with `created_at` as their time. For the families that
// write identity rows together with their own.
std::expected<void, errs::Error> replace_identity_rows(sqlite::Connection& c,
                                                       const std::vector<std::string>& delete_ids,
                                                       const std::vector<IdentityMapping>& rows,
                                                       std::string_view created_at);

}  // namespace tarvo_engine::control
