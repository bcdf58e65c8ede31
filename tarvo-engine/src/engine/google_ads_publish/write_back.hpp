// engine/google_ads_publish/write_back.hpp: a batch Google confirmed, written
// into the mirror as if the published edits had come from Google: removed
// objects go, created ones take Google's names (their children and state
// operations follow), published values move from `local` into `google`, and
// the operations behind a published value can no longer be undone past it.
//
//   sqlite::Transaction tx = ...;                              // the caller's savepoint
//   if (auto r = write_back_published(conn, source_id, batch, types); !r) ...  // roll back
//   replay_confirmed_batch(types, fetched, stored, batch);     // the same rules, in memory only
//
// A local edit made after the published one stays, with its operations.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/google_ads_publish/batch.hpp"
#include "errs/error.hpp"

namespace sqlite {
class Connection;
}

namespace tarvo_engine::google_ads_publish {

using ObjectMap = std::map<std::string, Object>;

// Removes `key` from a JSON object, its last member taking the key's place.
void swap_remove(Json& object, std::string_view key);

// Google's read-back for the field when it is not null, else the change's
// `after` (a null `after` removes the key).
void apply_published_field(Json& google, std::string_view key_path, const VerifiedChange& change,
                           const ChangeField& field);
// {"resource_name", "campaign" | "ad_group" (the parent), the fields}.
Json created_object_json(const VerifiedChange& change, std::string_view new_name);
// "" without an owner; "<prefix>." of the owner's embedded entry of the
// change's kind; none when the list has neither.
std::optional<std::string> embedded_prefix(const google_ads_types::TypeList& types, std::string_view owner_resource,
                                           const Change& change);
// Drops the local edit of `key_path` when it means the published value;
// true when no differing edit is left.
bool clear_published_edit(Object& object, std::string_view resource, std::string_view key_path,
                          std::string_view field_path, const Json& value);

// `known_rows`, when given, holds objects exactly as the mirror stores them
// now; the updates that begin the batch take theirs from it rather than
// reading them.
std::expected<void, errs::Error> write_back_published(sqlite::Connection& conn, std::string_view source_id,
                                                      const ChangeBatch& batch, const google_ads_types::TypeList& types,
                                                      const std::vector<Object>* known_rows = nullptr);

void replay_update(const google_ads_types::TypeList& types, ObjectMap& objects, const VerifiedChange& change);
void replay_confirmed_batch(const google_ads_types::TypeList& types, ObjectMap& objects, const ObjectMap& seed,
                            const ChangeBatch& batch);
void replay_confirmed_updates(const google_ads_types::TypeList& types, ObjectMap& objects, const ChangeBatch& batch);

}  // namespace tarvo_engine::google_ads_publish
