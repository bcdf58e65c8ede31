// engine/google_ads_edits/store.hpp: the edit store of a Google Ads mirror.
// Every user action on the mirror becomes one change set of field
// operations (the local value of one field, or the object's state, before
// and after), so that undo and redo can walk the history back and forth.
//
//   auto id = record_change_set(db, "g", "Spring", {{name, "status", json("PAUSED")}});  // none: nothing changed
//   auto undone = step_change_set(db, "g", /*undo=*/true);                               // none: nothing to undo
//
//   ObjectEditor editor(conn, "g", control::timestamp(now));  // inside the caller's transaction
//   auto op = editor.apply(name, "keyword.text", &value);  // nullptr: back to Google's value
//   editor.flush();
//
// The store's one editor applies a value to one field (or to "@state") of
// one object, keeping the objects it touched until they are written back
// in one pass. A value equal to Google's leaves no local value. The
// callers hold the engine's Google Ads lock around a whole action.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/json_value.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_edits/values.hpp"
#include "errs/error.hpp"

namespace sqlite {
class Connection;
}

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::google_ads_edits {

// The error of every edit action; the routes answer 400, 404, 409 or 500.
struct EditError {
  enum class Kind : std::uint8_t { Invalid, NotFound, Conflict, Internal };
  Kind kind = Kind::Internal;
  std::string text;
  // An engine failure's own error with its causes, so that the routes answer
  // a full disk as one; not part of what the error is compared by.
  std::shared_ptr<const errs::Error> cause{};

  static EditError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static EditError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static EditError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
  static EditError internal(const errs::Error& e) {
    return {Kind::Internal, e.chain(), std::make_shared<const errs::Error>(e)};
  }
  bool operator==(const EditError& other) const { return kind == other.kind && text == other.text; }
};

// The path under which an object's state is recorded like a field.
inline constexpr std::string_view kStatePath = "@state";

// An object's state other than pulled: created here (with its kind and
// parent) or removed here.
struct StateValue {
  enum class Kind : std::uint8_t { New, Removed };
  Kind kind = Kind::Removed;
  std::string resource;  // New only
  std::string parent;    // New only; empty when the object has none

  bool operator==(const StateValue&) const = default;
};

// None for a pulled object.
std::optional<StateValue> state_value(const control::google_ads::MirroredObject& object);
// {"state": "new", "resource", "parent"} or {"state": "removed"}.
Value state_json(const StateValue& state);
// The reader's sentence on failure ("missing field `parent`", ...).
std::expected<StateValue, std::string> read_state_value(const Value& value);

// One requested change; no value drops the local value at the path.
struct FieldChange {
  std::string resource_name;
  std::string path;
  std::optional<tarvo_contracts::JsonValue> value;
};

// One effective change as stored: the local value before and after (none:
// no local value; for "@state" the state value, none for pulled).
struct EditOperation {
  std::string resource_name;
  std::string path;
  std::optional<tarvo_contracts::JsonValue> before;
  std::optional<tarvo_contracts::JsonValue> after;

  bool operator==(const EditOperation&) const = default;
};

// The object editor of one write, inside the caller's transaction.
class ObjectEditor {
 public:
  // `now` is the `pulled_at` text of rows this write creates.
  ObjectEditor(sqlite::Connection& conn, std::string source_id, std::string now);

  // Applies the value (null pointer: none, the local value goes); none
  // when nothing changed. Refusals are conflicts
  // ("{} is not in the last pull, so this change cannot be replayed.", "{}
  // is no longer here, ...", "{} changed since, ..."); an unreadable state
  // value and storage failures are internal.
  std::expected<std::optional<EditOperation>, EditError> apply(std::string_view resource_name, std::string_view path,
                                                               const Value* value);
  // Writes every touched object back, by name, and ends the write.
  std::expected<void, EditError> flush();

 private:
  using Slot = std::optional<control::google_ads::MirroredObject>;
  std::expected<Slot*, EditError> entry(const std::string& name);
  std::expected<std::optional<EditOperation>, EditError> apply_state(const std::string& name, const Value* value);

  sqlite::Connection& conn_;
  std::string source_id_;
  std::string now_;
  std::map<std::string, Slot> cache_;  // absent: no such object at this point
  std::set<std::string> touched_;
};

// Records the changes as one change set, in one transaction: none when no
// change reported an operation (nothing is written and the redo history
// stays); otherwise the redo history goes and the new set's id comes back.
std::expected<std::optional<std::int64_t>, EditError> record_change_set(control::ControlDb& db,
                                                                        std::string_view source_id,
                                                                        const std::optional<std::string>& label,
                                                                        const std::vector<FieldChange>& changes);

// Undoes the newest applied set or redoes the oldest undone one; none when
// there is none.
std::expected<std::optional<std::int64_t>, EditError> step_change_set(control::ControlDb& db,
                                                                      std::string_view source_id, bool undo);

}  // namespace tarvo_engine::google_ads_edits
