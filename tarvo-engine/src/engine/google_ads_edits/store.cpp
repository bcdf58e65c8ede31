/*
 * Applies edits to mirrored objects and keeps them as change sets that can be undone and redone.
 * ObjectEditor loads objects into a cache, changes them there and returns an operation with the
 * value before and after for each real change; nothing reaches the table until flush.
 * record_change_set stores those operations by position, and step_change_set feeds them back
 * through the same apply, backwards for undo and forwards for redo. Each of the two runs in one
 * write transaction, so objects and history change together or not at all.
 */
#include "engine/google_ads_edits/store.hpp"

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/google_ads_edits.hpp"
#include "engine/control/list_reads.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::google_ads_edits {
namespace {

using control::google_ads::MirroredObject;
using control::google_ads::ObjectState;

EditError internal(errs::Error e) { return EditError::internal(e); }

// Drops a member; the last member takes its place.
void drop_member(Value& object, const std::string& key) {
  // Members are rebuilt into a new object: dropping b from {a, b, c, d} gives {a, d, c}, and
  // dropping d gives {a, b, c}. An absent key changes nothing.
  auto it = object.find(key);
  if (it == object.end()) return;
  Value out = Value::object();
  const std::string& last = std::prev(object.end()).key();
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (m.key() == key) {
      if (last != key) out[last] = object[last];
    } else if (m.key() != last) {
      out[m.key()] = m.value();
    }
  }
  object = std::move(out);
}

// Tells names made here from names that come with a pull; entry accepts an unknown name only when
// it has this prefix.
bool starts_local(std::string_view name) { return name.starts_with("local:"); }

using Held = std::optional<tarvo_contracts::JsonValue>;

// Keeps three cases apart: SQL NULL is an empty Held (no local value), the text null is a Held
// with JSON null (a cleared field), and unparsable text is an error. Undo relies on the first two
// staying different.
std::expected<Held, errs::Error> json_column(const sqlite::Statement& st, int column) {
  auto text = st.column_text(column);
  if (!text) return Held();
  auto v = Value::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::unexpected(errs::Error("a stored Google Ads change is not one JSON value"));
  return Held(std::move(v));
}

// Turns an empty Held into nullptr, which apply takes as "no local value", unlike a pointer to
// JSON null. The pointer is good only as long as the Held.
const Value* pointer(const Held& v) { return v ? &v->get() : nullptr; }

// Columns are read by position, so the SELECT must list resource_name, path, before, after in this
// order.
std::expected<EditOperation, errs::Error> operation_row(sqlite::Statement& st) {
  EditOperation op{st.column_text(0).value_or(""), st.column_text(1).value_or(""), {}, {}};
  auto before = json_column(st, 2);
  if (!before) return std::unexpected(std::move(before.error()));
  auto after = json_column(st, 3);
  if (!after) return std::unexpected(std::move(after.error()));
  op.before = std::move(*before);
  op.after = std::move(*after);
  return op;
}

// The counterpart of json_column: an empty Held is stored as SQL NULL, a held JSON null as the
// text null.
std::optional<std::string> dumped(const Held& v) {
  return v ? std::optional<std::string>(v->get().dump()) : std::nullopt;
}

// Rolls back on every way out that is not a commit.
template <typename T>
std::expected<T, EditError> in_write(control::ControlDb& db,
                                     const std::function<std::expected<T, EditError>(sqlite::Connection&)>& work) {
  return db.with([&](sqlite::Connection& conn) -> std::expected<T, EditError> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(internal(std::move(tx.error())));
    auto out = work(conn);
    // Only an error skips the commit. A success without an id still commits; the work functions
    // here return that before they have written anything.
    if (!out) return out;
    if (auto done = tx->commit(); !done) return std::unexpected(internal(std::move(done.error())));
    return out;
  });
}

}  // namespace

// A pulled object has no state value, just like an object that does not exist; apply_state tells
// the two apart by the slot. New carries resource and parent because a redo has to build the
// object again from them.
std::optional<StateValue> state_value(const MirroredObject& object) {
  switch (object.state) {
    case ObjectState::Pulled:
      return std::nullopt;
    case ObjectState::New:
      return StateValue{StateValue::Kind::New, object.resource, object.parent.value_or("")};
    case ObjectState::Removed:
      return StateValue{StateValue::Kind::Removed, {}, {}};
  }
  return std::nullopt;
}

// Writes the object form that read_state_value reads back, with a missing parent stored as an
// empty string.
Value state_json(const StateValue& state) {
  if (state.kind == StateValue::Kind::Removed) return Value{{"state", "removed"}};
  return Value{{"state", "new"}, {"resource", state.resource}, {"parent", state.parent}};
}

// Accepts a state as an object, such as {"state": "new", "resource": r, "parent": p}, or as an
// array, ["new", r, p]. Any other shape, a JSON null included, is returned as an error text.
std::expected<StateValue, std::string> read_state_value(const Value& value) {
  constexpr std::string_view kExpected = "internally tagged enum StateValue";
  auto kind_name = [](const Value& v) -> std::string {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    // Integers also count as numbers, so they have to be tested before the floating point case.
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
    if (v.is_number()) return fmt::format("floating point `{}`", v.dump());
    if (v.is_string()) return fmt::format("string \"{}\"", v.get<std::string>());
    return "unexpected value";
  };
  auto variant = [](const Value& tag) -> std::expected<StateValue::Kind, std::string> {
    if (!tag.is_string()) return std::unexpected("invalid type: " + tag.dump() + ", expected variant identifier");
    auto t = tag.get<std::string>();
    if (t == "new") return StateValue::Kind::New;
    if (t == "removed") return StateValue::Kind::Removed;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `new` or `removed`", t));
  };
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(std::string("missing field `state`"));
    auto kind = variant(value[0]);
    if (!kind) return std::unexpected(kind.error());
    // Nothing after a removed tag is looked at, here or in the object form below.
    if (*kind == StateValue::Kind::Removed) return StateValue{};
    // The count in the message leaves out the tag: ["new", "campaign"] has size 2 and reports
    // length 1. Elements past the third are ignored.
    if (value.size() < 3)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct variant StateValue::New with 2 elements", value.size() - 1));
    if (!value[1].is_string() || !value[2].is_string())
      return std::unexpected(std::string("invalid type: expected a string"));
    return StateValue{StateValue::Kind::New, value[1].get<std::string>(), value[2].get<std::string>()};
  }
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected {}", kind_name(value), kExpected));
  auto tag = value.find("state");
  if (tag == value.end()) return std::unexpected(std::string("missing field `state`"));
  auto kind = variant(*tag);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == StateValue::Kind::Removed) return StateValue{};
  StateValue out{StateValue::Kind::New, {}, {}};
  // Presence is tracked apart from the text because an empty string is a valid value: state_value
  // writes one for an object without a parent.
  bool resource = false;
  bool parent = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "state") continue;
    bool is_resource = it.key() == "resource";
    if (!is_resource && it.key() != "parent")
      return std::unexpected(fmt::format("unknown field `{}`, expected `resource` or `parent`", it.key()));
    if (!it.value().is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string", kind_name(it.value())));
    (is_resource ? out.resource : out.parent) = it.value().get<std::string>();
    (is_resource ? resource : parent) = true;
  }
  if (!resource) return std::unexpected(std::string("missing field `resource`"));
  if (!parent) return std::unexpected(std::string("missing field `parent`"));
  return out;
}

ObjectEditor::ObjectEditor(sqlite::Connection& conn, std::string source_id, std::string now)
    : conn_(conn), source_id_(std::move(source_id)), now_(std::move(now)) {}

// Returns the cached slot if there is one, so a later change in the same set sees the earlier ones
// before they are flushed. An unknown local: name gets an empty slot, which apply_state can fill;
// any other unknown name is a conflict.
std::expected<ObjectEditor::Slot*, EditError> ObjectEditor::entry(const std::string& name) {
  if (auto it = cache_.find(name); it != cache_.end()) return &it->second;
  auto stored = control::google_ads::object(conn_, source_id_, name);
  if (!stored) return std::unexpected(internal(std::move(stored.error())));
  if (!*stored && !starts_local(name))
    return std::unexpected(
        EditError::conflict(fmt::format("{} is not in the last pull, so this change cannot be replayed.", name)));
  return &cache_.emplace(name, std::move(*stored)).first->second;
}

// Sets or drops one local value and returns what changed, or none if nothing did. A null pointer
// means no local value, a JSON null means cleared.
std::expected<std::optional<EditOperation>, EditError> ObjectEditor::apply(std::string_view resource_name,
                                                                           std::string_view path, const Value* value) {
  std::string name(resource_name);
  if (path == kStatePath) return apply_state(name, value);
  auto slot = entry(name);
  if (!slot) return std::unexpected(std::move(slot.error()));
  // The slot is empty if the object was never created or was dropped earlier in this run. The
  // state operation that creates an object therefore has to come before its field values.
  if (!**slot)
    return std::unexpected(
        EditError::conflict(fmt::format("{} is no longer here, so this change cannot be replayed.", name)));
  // The three dereferences go through the expected, the slot pointer and the optional in the slot.
  MirroredObject& object = ***slot;
  std::string key(path);
  // A dotted path such as keyword.text is one member name here, not a walk into nested objects.
  const Value& google = object.google.get();
  auto g = google.find(key);
  const Value* google_value = g == google.end() ? nullptr : &*g;

  // local holds only real differences from Google. With "Spring" in Google and "Summer" in local,
  // entering "Spring" leaves next empty, so the local member is dropped. A null is kept only if
  // Google has a value that normalized_value does not reduce to nothing, since otherwise there is
  // nothing to clear.
  Held next;
  if (!value) {
    next = std::nullopt;
  } else if (value->is_null()) {
    if (google_value && normalized_value(*google_value)) next = Value(nullptr);
  } else if (!same_value(google_value, *value)) {
    next = *value;
  }

  Value& local = object.local.get();
  if (!local.is_object()) local = Value::object();
  auto o = local.find(key);
  // A copy, because the write below overwrites or removes this member and undo needs the old
  // value.
  Held before = o == local.end() ? Held() : Held(*o);
  if (!before && !next) return std::optional<EditOperation>();
  // An edit that leaves local as it was yields no operation, so it adds nothing to the history and
  // does not mark the object for writing.
  if (before && next && json_equal(before->get(), next->get())) return std::optional<EditOperation>();
  if (!next) {
    drop_member(local, key);
  } else {
    local[key] = next->get();
  }
  touched_.insert(name);
  // The operation records the reduced value, not the one asked for: an edit back to Google's value
  // has an empty after.
  return std::optional<EditOperation>(EditOperation{name, std::string(path), std::move(before), std::move(next)});
}

// Moves an object between missing, new, pulled and removed. The moves allowed are missing to new,
// new to missing, pulled to removed and removed to pulled; another real change is a conflict. No
// value means pulled for a removed object and missing for a new one.
std::expected<std::optional<EditOperation>, EditError> ObjectEditor::apply_state(const std::string& name,
                                                                                 const Value* value) {
  std::optional<StateValue> target;
  if (value) {
    auto read = read_state_value(*value);
    if (!read) return std::unexpected(EditError{EditError::Kind::Internal, read.error()});
    target = std::move(*read);
  }
  auto slot = entry(name);
  if (!slot) return std::unexpected(std::move(slot.error()));
  Slot& object = **slot;
  // Copied before the object changes, as it becomes the before of the operation.
  std::optional<StateValue> current = object ? state_value(*object) : std::nullopt;
  // Removing what is removed already means the history no longer fits.
  bool both_removed = target && target->kind == StateValue::Kind::Removed && current == target;
  // An object that is removed already gets past this check and ends in the conflict at the bottom,
  // as it is no longer pulled.
  if (target == current && !both_removed) return std::optional<EditOperation>();

  auto changed_since = [&] {
    return std::unexpected(
        EditError::conflict(fmt::format("{} changed since, so this change cannot be replayed.", name)));
  };
  if (!object) {
    if (!target || target->kind != StateValue::Kind::New) return changed_since();
    // A new object takes over removed_in_google from its parent, and a parent that cannot be found
    // counts as removed.
    bool removed = true;
    // The cache is asked first because a parent created earlier in the same set is not in the
    // table yet.
    if (auto p = cache_.find(target->parent); p != cache_.end()) {
      removed = !p->second || p->second->removed_in_google;
    } else {
      auto st =
          conn_.cached("SELECT removed_in_google FROM google_ads_objects WHERE source_id = ?1 AND resource_name = ?2");
      if (!st) return std::unexpected(internal(std::move(st.error())));
      if (auto b = control::bind_all(**st, source_id_, target->parent); !b)
        return std::unexpected(internal(std::move(b.error())));
      auto flag = control::first_row(**st, [](sqlite::Statement& row) { return row.column_int64(0).value_or(0); });
      if (!flag) return std::unexpected(internal(std::move(flag.error())));
      removed = !*flag || **flag != 0;
    }
    MirroredObject created;
    created.resource = target->resource;
    created.resource_name = name;
    created.parent = target->parent;
    // With no Google values, every field edit of a new object is compared against nothing.
    created.google = Value::object();
    created.local = Value::object();
    created.state = ObjectState::New;
    created.removed_in_google = removed;
    created.pulled_at = now_;
    object = std::move(created);
  } else if (!target) {
    // Only removed and new objects get here, since a pulled one already equals an empty target.
    // Taking back a removal leaves the local edits in place, as removing did not touch them.
    if (object->state == ObjectState::Removed) {
      object->state = ObjectState::Pulled;
    } else {
      // Undo runs backwards, so a new object's values are gone before its creation is taken back.
      // Values still present mean the order was broken, and dropping the object would lose them.
      const Value& local = object->local.get();
      if (local.is_object() && !local.empty())
        return std::unexpected(
            EditError{EditError::Kind::Internal, "a new Google Ads object must lose its values before it goes"});
      // The empty slot stays in the cache, which makes flush delete the row.
      object.reset();
    }
  } else if (target->kind == StateValue::Kind::Removed && object->state == ObjectState::Pulled) {
    object->state = ObjectState::Removed;
  } else {
    return changed_since();
  }
  touched_.insert(name);
  return std::optional<EditOperation>(EditOperation{
      name, std::string(kStatePath), current ? Held(state_json(*current)) : Held(), value ? Held(*value) : Held()});
}

// Writes the touched objects and empties the cache, so a later apply reads them afresh. It commits
// nothing itself; that is left to the surrounding transaction.
std::expected<void, EditError> ObjectEditor::flush() {
  // For a row that exists, only local and state are updated. The Google values, parent, removed
  // flag and pull time bound here count only when the row is inserted.
  auto upsert = conn_.cached(
      "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, local, state,\n"
      "  removed_in_google, pulled_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
      "  ON CONFLICT(source_id, resource_name) DO UPDATE SET local = excluded.local, state = excluded.state");
  if (!upsert) return std::unexpected(internal(std::move(upsert.error())));
  for (const auto& name : touched_) {
    const Slot& slot = cache_.at(name);
    if (slot) {
      (*upsert)->reset();
      if (auto b =
              control::bind_all(**upsert, source_id_, slot->resource, name, slot->parent, slot->google.get().dump(),
                                slot->local.get().dump(), control::google_ads::state_name(slot->state),
                                std::int64_t{slot->removed_in_google ? 1 : 0}, now_);
          !b)
        return std::unexpected(internal(std::move(b.error())));
      if (auto r = (*upsert)->run(); !r) return std::unexpected(internal(std::move(r.error())));
    } else {
      // Also runs for an object created and dropped within one run, where there is no row and the
      // delete does nothing.
      auto del = conn_.cached("DELETE FROM google_ads_objects WHERE source_id = ?1 AND resource_name = ?2");
      if (!del) return std::unexpected(internal(std::move(del.error())));
      if (auto b = control::bind_all(**del, source_id_, name); !b)
        return std::unexpected(internal(std::move(b.error())));
      if (auto r = (*del)->run(); !r) return std::unexpected(internal(std::move(r.error())));
    }
  }
  cache_.clear();
  touched_.clear();
  return {};
}

// Returns the id of the new set, or none if no change had an effect. One refused change gives up
// the whole set.
std::expected<std::optional<std::int64_t>, EditError> record_change_set(control::ControlDb& db,
                                                                        std::string_view source_id,
                                                                        const std::optional<std::string>& label,
                                                                        const std::vector<FieldChange>& changes) {
  using Result = std::expected<std::optional<std::int64_t>, EditError>;
  std::string now = control::timestamp(db.now());
  return in_write<std::optional<std::int64_t>>(db, [&](sqlite::Connection& conn) -> Result {
    ObjectEditor editor(conn, std::string(source_id), now);
    std::vector<EditOperation> ops;
    // Changes apply in the given order, each seeing the ones before. Setting a field to A and then
    // B gives two operations, the second with A as its before.
    for (const auto& c : changes) {
      auto op = editor.apply(c.resource_name, c.path, pointer(c.value));
      if (!op) return std::unexpected(std::move(op.error()));
      if (*op) ops.push_back(std::move(**op));
    }
    // Nothing changed: the transaction rolls back and the redo history stays.
    if (ops.empty()) return Result(std::nullopt);
    if (auto r = editor.flush(); !r) return std::unexpected(std::move(r.error()));
    auto run = [&](std::string_view sql, auto&&... params) -> std::expected<void, EditError> {
      auto st = conn.cached(sql);
      if (!st) return std::unexpected(internal(std::move(st.error())));
      if (auto b = control::bind_all(**st, params...); !b) return std::unexpected(internal(std::move(b.error())));
      if (auto r = (*st)->run(); !r) return std::unexpected(internal(std::move(r.error())));
      return {};
    };
    // A new edit ends the redo history. This also keeps undone sets newer than the ones in effect,
    // which step_change_set relies on when it picks by id.
    if (auto r = run("DELETE FROM google_ads_change_sets WHERE source_id = ?1 AND undone = 1", source_id); !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = run("INSERT INTO google_ads_change_sets (source_id, label, created_at) VALUES (?1, ?2, ?3)", source_id,
                     label, now);
        !r)
      return std::unexpected(std::move(r.error()));
    // Has to be read before the operations go in, as each insert on this connection moves the last
    // row id.
    auto id_st = conn.cached("SELECT last_insert_rowid()");
    if (!id_st) return std::unexpected(internal(std::move(id_st.error())));
    auto id = control::first_row(**id_st, [](sqlite::Statement& row) { return row.column_int64(0).value_or(0); });
    if (!id) return std::unexpected(internal(std::move(id.error())));
    std::int64_t set_id = id->value_or(0);
    auto insert = conn.cached(
        "INSERT INTO google_ads_operations\n"
        "  (change_set_id, position, resource_name, path, before, after)\n"
        "  VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return std::unexpected(internal(std::move(insert.error())));
    // The position keeps the order of the edits, which a replay needs in both directions.
    for (std::size_t i = 0; i < ops.size(); ++i) {
      (*insert)->reset();
      if (auto b = control::bind_all(**insert, set_id, static_cast<std::int64_t>(i), ops[i].resource_name, ops[i].path,
                                     dumped(ops[i].before), dumped(ops[i].after));
          !b)
        return std::unexpected(internal(std::move(b.error())));
      if (auto r = (*insert)->run(); !r) return std::unexpected(internal(std::move(r.error())));
    }
    // Runs after the new set is stored and inside the same transaction, so a failure here takes
    // the whole edit back.
    if (auto r = control::google_ads_edits::purge_removed_objects(conn, source_id); !r)
      return std::unexpected(internal(std::move(r.error())));
    return Result(set_id);
  });
}

// Undoes or redoes one change set and returns its id, or none when there is nothing to step.
std::expected<std::optional<std::int64_t>, EditError> step_change_set(control::ControlDb& db,
                                                                      std::string_view source_id, bool undo) {
  using Result = std::expected<std::optional<std::int64_t>, EditError>;
  std::string now = control::timestamp(db.now());
  return in_write<std::optional<std::int64_t>>(db, [&](sqlite::Connection& conn) -> Result {
    // Undo takes the newest set in effect, redo the oldest undone one. With sets 1, 2 and 3, two
    // undos take 3 and then 2, and a redo then takes 2 again.
    auto pick = conn.cached(undo ? "SELECT max(id) FROM google_ads_change_sets WHERE source_id = ?1 AND undone = 0"
                                 : "SELECT min(id) FROM google_ads_change_sets WHERE source_id = ?1 AND undone = 1");
    if (!pick) return std::unexpected(internal(std::move(pick.error())));
    if (auto b = control::bind_all(**pick, source_id); !b) return std::unexpected(internal(std::move(b.error())));
    auto found = control::first_row(**pick, [](sqlite::Statement& row) { return row.column_int64(0); });
    if (!found) return std::unexpected(internal(std::move(found.error())));
    // max and min over no rows still give one row holding NULL, so both the row and its column
    // have to be checked.
    if (!*found || !**found) return Result(std::nullopt);
    std::int64_t set_id = ***found;

    // Undo goes backwards so that each operation meets the state it left behind: a new object
    // loses its fields first and then itself.
    auto read = conn.cached(undo ? "SELECT resource_name, path, before, after FROM google_ads_operations\n"
                                   "  WHERE change_set_id = ?1 ORDER BY position DESC"
                                 : "SELECT resource_name, path, before, after FROM google_ads_operations\n"
                                   "  WHERE change_set_id = ?1 ORDER BY position ASC");
    if (!read) return std::unexpected(internal(std::move(read.error())));
    if (auto b = control::bind_all(**read, set_id); !b) return std::unexpected(internal(std::move(b.error())));
    auto ops = control::collect_rows(**read, operation_row);
    if (!ops) return std::unexpected(internal(std::move(ops.error())));

    ObjectEditor editor(conn, std::string(source_id), now);
    for (const auto& op : *ops) {
      // The returned operation is dropped, since a replay adds no history of its own. One conflict
      // stops the step, and the rollback leaves both the objects and the undone flag as they were.
      if (auto r = editor.apply(op.resource_name, op.path, pointer(undo ? op.before : op.after)); !r)
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = editor.flush(); !r) return std::unexpected(std::move(r.error()));
    // The set and its operations stay stored; only this flag moves it between the undo and redo
    // sides.
    auto flip = conn.cached("UPDATE google_ads_change_sets SET undone = ?2 WHERE id = ?1");
    if (!flip) return std::unexpected(internal(std::move(flip.error())));
    if (auto b = control::bind_all(**flip, set_id, std::int64_t{undo ? 1 : 0}); !b)
      return std::unexpected(internal(std::move(b.error())));
    if (auto r = (*flip)->run(); !r) return std::unexpected(internal(std::move(r.error())));
    if (auto r = control::google_ads_edits::purge_removed_objects(conn, source_id); !r)
      return std::unexpected(internal(std::move(r.error())));
    return Result(set_id);
  });
}

}  // namespace tarvo_engine::google_ads_edits
