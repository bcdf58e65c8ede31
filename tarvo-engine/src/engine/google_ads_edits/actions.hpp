// engine/google_ads_edits/actions.hpp: the user's actions on a Google Ads
// mirror: edit fields, add and remove criteria, revert, undo and redo. Each
// is checked whole first, recorded as one change set, and answered with the
// drafts view, all under the engine's Google Ads lock.
//
//   auto body = decode::from_json<EditRequest>(text);
//   auto view = edit(db, lock, "g", types, *body);  // DraftsView, or EditError with its kind
//   auto back = undo(db, lock, "g");                // 409 "There is nothing to undo." when nothing is
//
// Nothing is sent to Google here; publishing reads the local values later.
#pragma once
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/google_ads_edits/drafts.hpp"
#include "engine/google_ads_edits/store.hpp"
#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::google_ads_edits {

struct ObjectFields {
  std::string resource_name;
  decode::OrderedMap<Value> fields;
};

struct NewObject {
  std::string resource;
  std::string parent;
  decode::OrderedMap<Value> fields;
};

struct EditRequest {
  std::optional<std::string> label;
  std::vector<ObjectFields> objects;
  std::vector<NewObject> add;
  std::vector<std::string> remove;
};

struct RevertTarget {
  std::string resource_name;
  std::optional<std::vector<std::string>> paths;  // none: the whole object
};

struct RevertRequest {
  std::vector<RevertTarget> objects;
  std::optional<std::string> label;
  bool children = false;
};

const decode::Struct<ObjectFields>& decode_shape(decode::Tag<ObjectFields>);
const decode::Struct<NewObject>& decode_shape(decode::Tag<NewObject>);
const decode::Struct<EditRequest>& decode_shape(decode::Tag<EditRequest>);
const decode::Struct<RevertTarget>& decode_shape(decode::Tag<RevertTarget>);
const decode::Struct<RevertRequest>& decode_shape(decode::Tag<RevertRequest>);

// The whole-object revert: every local value dropped, then the state.
std::vector<FieldChange> object_reverts(const control::google_ads::MirroredObject& object);

std::expected<DraftsView, EditError> edit(control::ControlDb& db, std::mutex& lock, std::string_view source_id,
                                          const google_ads_types::TypeList& types, const EditRequest& request);
std::expected<DraftsView, EditError> revert(control::ControlDb& db, std::mutex& lock, std::string_view source_id,
                                            const RevertRequest& request);
std::expected<DraftsView, EditError> undo(control::ControlDb& db, std::mutex& lock, std::string_view source_id);
std::expected<DraftsView, EditError> redo(control::ControlDb& db, std::mutex& lock, std::string_view source_id);

}  // namespace tarvo_engine::google_ads_edits
