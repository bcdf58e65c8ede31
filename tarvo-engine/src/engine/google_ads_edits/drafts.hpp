// engine/google_ads_edits/drafts.hpp: what a Google Ads source's local edits
// are, as the Ads Manager lists them: every edited field beside Google's
// value, the objects created or removed here, whether each can be
// published, and the change sets undo and redo would act on.
//
//   auto view = drafts(db, "g");
//   answer = to_json(*view);  // {"drafts": [...], "objects": [...], "undo": {...} or null, "redo": ...}
//
// Reads only, each under a short hold of the control database.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/control/google_ads_edits.hpp"
#include "engine/google_ads_edits/values.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::google_ads_edits {

// Why an edit cannot be published: "outOfScope" or "notInReplacement".
using Unpublishable = std::optional<std::string>;

struct LocalEdit {
  std::string resource;
  std::string resource_name;
  std::optional<std::string> parent;
  std::string path;
  tarvo_contracts::JsonValue value;
  std::optional<tarvo_contracts::JsonValue> google;  // none: Google has no value
  bool removed_in_google = false;
  bool replacement = false;
  Unpublishable unpublishable;
};

struct DraftObject {
  std::string resource;
  std::string resource_name;
  std::optional<std::string> parent;
  control::google_ads::ObjectState state = control::google_ads::ObjectState::New;
  bool removed_in_google = false;
  Unpublishable unpublishable;
};

struct DraftsView {
  std::vector<LocalEdit> drafts;  // by resource, resource name, path
  std::vector<DraftObject> objects;
  std::optional<control::google_ads_edits::ChangeSetSummary> undo;
  std::optional<control::google_ads_edits::ChangeSetSummary> redo;
};

// Objects by resource name: the edited ones, the campaigns and ancestors.
using DraftsTree = std::map<std::string, control::google_ads::MirroredObject, std::less<>>;

// Whether publishing reaches the object: a search campaign that is not
// removed, itself, above it within three levels, or using the budget.
bool in_publish_scope(const DraftsTree& tree, const control::google_ads::MirroredObject& object);

std::expected<DraftsView, errs::Error> drafts(control::ControlDb& db, std::string_view source_id);

nlohmann::ordered_json to_json(const DraftsView& view);

}  // namespace tarvo_engine::google_ads_edits
