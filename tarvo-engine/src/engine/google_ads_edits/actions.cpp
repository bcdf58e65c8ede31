#include "engine/google_ads_edits/actions.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "decode/merging_map.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/google_ads_edits.hpp"
#include "engine/google_ads_edits/changed_fields.hpp"
#include "engine/google_ads_edits/checks.hpp"

namespace tarvo_engine::google_ads_edits {
namespace {

using control::google_ads::MirroredObject;
using control::google_ads::ObjectState;

std::string not_in_pull(std::string_view name) {
  return fmt::format("{} is not in the last pull. Pull campaigns from Google again.", name);
}

std::expected<MirroredObject, EditError> stored(control::ControlDb& db, std::string_view source_id,
                                                std::string_view name) {
  auto o = db.with([&](sqlite::Connection& c) { return control::google_ads::object(c, source_id, name); });
  if (!o) return std::unexpected(EditError::internal(o.error()));
  if (!*o) return std::unexpected(EditError::not_found(not_in_pull(name)));
  return std::move(**o);
}

std::expected<DraftsView, EditError> answer(control::ControlDb& db, std::string_view source_id) {
  auto view = drafts(db, source_id);
  if (!view) return std::unexpected(EditError::internal(view.error()));
  return std::move(*view);
}

std::expected<std::optional<std::string>, EditError> label_of(const std::optional<std::string>& label) {
  auto l = checked_label(label);
  if (!l) return std::unexpected(EditError::invalid(l.error()));
  return std::move(*l);
}

std::expected<DraftsView, EditError> step(control::ControlDb& db, std::mutex& lock, std::string_view source_id,
                                          bool back) {
  std::lock_guard guard(lock);
  auto stepped = step_change_set(db, source_id, back);
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (!*stepped)
    return std::unexpected(EditError::conflict(back ? "There is nothing to undo." : "There is nothing to redo."));
  return answer(db, source_id);
}

}  // namespace

const decode::Struct<ObjectFields>& decode_shape(decode::Tag<ObjectFields>) {
  static const auto shape = decode::Struct<ObjectFields>("ObjectFields", decode::Unknown::Refuse)
                                .required("resourceName", &ObjectFields::resource_name)
                                .custom("fields", decode::Presence::Required, decode::merging(&ObjectFields::fields));
  return shape;
}

const decode::Struct<NewObject>& decode_shape(decode::Tag<NewObject>) {
  static const auto shape = decode::Struct<NewObject>("NewObject", decode::Unknown::Refuse)
                                .required("resource", &NewObject::resource)
                                .required("parent", &NewObject::parent)
                                .custom("fields", decode::Presence::Required, decode::merging(&NewObject::fields));
  return shape;
}

const decode::Struct<EditRequest>& decode_shape(decode::Tag<EditRequest>) {
  static const auto shape = decode::Struct<EditRequest>("EditRequest", decode::Unknown::Refuse)
                                .optional("label", &EditRequest::label)
                                .defaulted("objects", &EditRequest::objects)
                                .defaulted("add", &EditRequest::add)
                                .defaulted("remove", &EditRequest::remove)
                                .short_array_form();
  return shape;
}

const decode::Struct<RevertTarget>& decode_shape(decode::Tag<RevertTarget>) {
  static const auto shape = decode::Struct<RevertTarget>("RevertTarget", decode::Unknown::Refuse)
                                .required("resourceName", &RevertTarget::resource_name)
                                .optional("paths", &RevertTarget::paths)
                                .short_array_form();
  return shape;
}

const decode::Struct<RevertRequest>& decode_shape(decode::Tag<RevertRequest>) {
  static const auto shape = decode::Struct<RevertRequest>("RevertRequest", decode::Unknown::Refuse)
                                .optional("label", &RevertRequest::label)
                                .required("objects", &RevertRequest::objects)
                                .defaulted("children", &RevertRequest::children);
  return shape;
}

std::vector<FieldChange> object_reverts(const MirroredObject& object) {
  std::vector<FieldChange> out;
  const Value& local = object.local.get();
  if (local.is_object())
    for (auto it = local.begin(); it != local.end(); ++it)
      out.push_back({object.resource_name, it.key(), std::nullopt});
  if (object.state != ObjectState::Pulled) out.push_back({object.resource_name, std::string(kStatePath), std::nullopt});
  return out;
}

std::expected<DraftsView, EditError> edit(control::ControlDb& db, std::mutex& lock, std::string_view source_id,
                                          const google_ads_types::TypeList& types, const EditRequest& request) {
  auto label = label_of(request.label);
  if (!label) return std::unexpected(std::move(label.error()));
  bool no_fields = std::ranges::any_of(request.objects, [](const auto& o) { return o.fields.empty(); }) ||
                   std::ranges::any_of(request.add, [](const auto& o) { return o.fields.empty(); });
  if ((request.objects.empty() && request.add.empty() && request.remove.empty()) || no_fields)
    return std::unexpected(EditError::invalid("Choose at least one field to change."));

  std::lock_guard guard(lock);
  std::vector<FieldChange> changes;
  for (const auto& entry : request.objects) {
    auto object = stored(db, source_id, entry.resource_name);
    if (!object) return std::unexpected(std::move(object.error()));
    if (object->state == ObjectState::Removed)
      return std::unexpected(EditError::conflict(
          fmt::format("{} is removed here. Undo the removal before changing it.", entry.resource_name)));
    std::vector<std::pair<std::string, Value>> accepted;
    std::map<std::string, Value> by_path;
    for (const auto& [path, value] : entry.fields) {
      auto checked = checked_field(types, *object, path, value);
      if (!checked) return std::unexpected(EditError::invalid(std::move(checked.error())));
      if (by_path.insert_or_assign(path, *checked).second) {
        accepted.emplace_back(path, std::move(*checked));
      } else {
        std::ranges::find(accepted, path, &std::pair<std::string, Value>::first)->second = std::move(*checked);
      }
    }
    if (auto problem = display_path_problem(*object, by_path))
      return std::unexpected(EditError::invalid(std::move(*problem)));
    for (auto& [path, value] : accepted) changes.push_back({entry.resource_name, path, std::move(value)});
  }

  for (const auto& entry : request.add) {
    std::string_view parent_kind;
    if (entry.resource == "campaign_criterion") parent_kind = "campaign";
    if (entry.resource == "ad_group_criterion") parent_kind = "ad_group";
    if (parent_kind.empty())
      return std::unexpected(EditError::invalid(
          fmt::format("Only campaign and ad group criteria can be added here, not {}.", entry.resource)));
    auto parent = stored(db, source_id, entry.parent);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (parent->resource != parent_kind || parent->state != ObjectState::Pulled || parent->removed_in_google)
      return std::unexpected(
          EditError::invalid(fmt::format("A new {} goes under a {} Google already has.", entry.resource, parent_kind)));
    std::string name = "local:" + tarvo_contracts::ids::new_uuid();
    MirroredObject working;
    working.resource = entry.resource;
    working.resource_name = name;
    working.parent = entry.parent;
    working.google = Value::object();
    Value local = Value::object();
    for (const auto& [path, value] : entry.fields) local[path] = value;
    working.local = local;
    working.state = ObjectState::New;
    auto identity = replacement_fields(working);
    bool keyword = identity && identity->front() == "keyword.text";
    if (!identity ||
        (keyword && (!local.contains("keyword.match_type") || local.contains("location.geo_target_constant"))) ||
        (!keyword && local.contains("keyword.text")))
      return std::unexpected(EditError::invalid("A new criterion is a keyword (text and match type) or a location."));
    changes.push_back(
        {name, std::string(kStatePath), state_json(StateValue{StateValue::Kind::New, entry.resource, entry.parent})});
    for (const auto& [path, value] : entry.fields) {
      auto checked = checked_field(types, working, path, value);
      if (!checked) return std::unexpected(EditError::invalid(std::move(checked.error())));
      changes.push_back({name, path, std::move(*checked)});
    }
  }

  // A name the list gives again is removed already, by this request.
  std::set<std::string, std::less<>> removing;
  for (const auto& name : request.remove) {
    auto object = stored(db, source_id, name);
    if (!object) return std::unexpected(std::move(object.error()));
    if (!replacement_fields(*object))
      return std::unexpected(EditError::invalid(
          fmt::format("Only keywords, negative keywords and locations can be removed here, not {}.", name)));
    if (!removing.insert(name).second) continue;
    if (object->state == ObjectState::Pulled) {
      changes.push_back({name, std::string(kStatePath), state_json(StateValue{})});
    } else if (object->state == ObjectState::New) {
      // Its values go first, the ones this request gave it included, and
      // then the object.
      auto reverts = object_reverts(*object);
      std::vector<FieldChange> given;
      for (const auto& c : changes) {
        if (c.resource_name != name || c.path == kStatePath) continue;
        auto same_path = [&](const FieldChange& r) { return r.path == c.path; };
        if (std::ranges::none_of(reverts, same_path) && std::ranges::none_of(given, same_path))
          given.push_back({name, c.path, std::nullopt});
      }
      reverts.insert(reverts.end() - 1, std::make_move_iterator(given.begin()), std::make_move_iterator(given.end()));
      for (auto& c : reverts) changes.push_back(std::move(c));
    }
  }

  auto recorded = record_change_set(db, source_id, *label, changes);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return answer(db, source_id);
}

std::expected<DraftsView, EditError> revert(control::ControlDb& db, std::mutex& lock, std::string_view source_id,
                                            const RevertRequest& request) {
  auto label = label_of(request.label);
  if (!label) return std::unexpected(std::move(label.error()));
  if (request.objects.empty()) return std::unexpected(EditError::invalid("Choose what to revert."));

  std::lock_guard guard(lock);
  std::vector<FieldChange> changes;
  // The objects created here that this revert takes away: one met again, as
  // a target named twice or below two targets, has nothing left to revert.
  std::set<std::string, std::less<>> gone;
  auto whole = [&](const MirroredObject& object) {
    if (gone.contains(object.resource_name)) return;
    for (auto& c : object_reverts(object)) changes.push_back(std::move(c));
    if (object.state == ObjectState::New) gone.insert(object.resource_name);
  };
  for (const auto& target : request.objects) {
    auto object = stored(db, source_id, target.resource_name);
    if (!object) return std::unexpected(std::move(object.error()));
    if (!target.paths) {
      whole(*object);
    } else {
      auto identity = replacement_fields(*object);
      // An object created here goes only with its values, first the values
      // and then the object, as a revert without paths takes it away.
      if (object->state == ObjectState::New && std::ranges::find(*target.paths, kStatePath) != target.paths->end()) {
        std::string kind = object_kind(object->resource, object->google.get(), object->local.get());
        std::ranges::replace(kind, '_', ' ');
        return std::unexpected(EditError::invalid(fmt::format(
            "The {} added here goes only as a whole. Revert it without paths, remove it or undo instead.", kind)));
      }
      if (object->state == ObjectState::New && identity && !target.paths->empty()) {
        for (const auto& path : *target.paths) {
          if (std::ranges::find(*identity, path) == identity->end()) continue;
          std::string kind = object_kind(object->resource, object->google.get(), object->local.get());
          std::ranges::replace(kind, '_', ' ');
          return std::unexpected(EditError::invalid(
              fmt::format("{} is what the {} added here is. Remove it or undo instead.", path, kind)));
        }
      }
      std::map<std::string, Value> after;
      const Value& google = object->google.get();
      for (const auto& path : *target.paths) {
        auto g = google.is_object() ? google.find(path) : google.end();
        after.insert_or_assign(path, google.is_object() && g != google.end() ? *g : Value(nullptr));
      }
      if (auto problem = display_path_problem(*object, after))
        return std::unexpected(EditError::invalid(std::move(*problem)));
      if (!gone.contains(target.resource_name))
        for (const auto& path : *target.paths) changes.push_back({target.resource_name, path, std::nullopt});
    }
    if (request.children) {
      auto below = db.with([&](sqlite::Connection& c) {
        return control::google_ads_edits::object_descendants(c, source_id, target.resource_name);
      });
      if (!below) return std::unexpected(EditError::internal(below.error()));
      for (const auto& name : *below) {
        auto child = db.with([&](sqlite::Connection& c) { return control::google_ads::object(c, source_id, name); });
        if (!child) return std::unexpected(EditError::internal(child.error()));
        if (!*child) continue;
        whole(**child);
      }
    }
  }
  auto recorded = record_change_set(db, source_id, *label, changes);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return answer(db, source_id);
}

std::expected<DraftsView, EditError> undo(control::ControlDb& db, std::mutex& lock, std::string_view source_id) {
  return step(db, lock, source_id, true);
}

std::expected<DraftsView, EditError> redo(control::ControlDb& db, std::mutex& lock, std::string_view source_id) {
  return step(db, lock, source_id, false);
}

}  // namespace tarvo_engine::google_ads_edits
