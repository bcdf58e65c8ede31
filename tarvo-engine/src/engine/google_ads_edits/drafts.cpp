/*
 * Lists a source's local edits and works out for each whether publishing would reach it. drafts
 * takes the undo and redo previews and the edited objects, then gathers campaigns and ancestors
 * into one tree keyed by resource name, and in_publish_scope follows that tree to the campaign
 * that decides. The tree has to be filled before the first scope question, because a parent it
 * lacks counts as out of scope. The finished view is plain data, which to_json turns into the
 * answer.
 */
#include "engine/google_ads_edits/drafts.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/google_ads_edits/checks.hpp"

namespace tarvo_engine::google_ads_edits {
namespace {

using control::google_ads::MirroredObject;
using control::google_ads::ObjectState;

// Looks at Google's value and not at the local edits, so a locally changed status does not move an
// object in or out of scope. The view points into the object and must not outlive it; a missing or
// non-string member gives an empty view.
std::string_view text_of(const MirroredObject& o, std::string_view key) {
  const Value& g = o.google.get();
  if (!g.is_object()) return {};
  auto it = g.find(key);
  if (it == g.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool removed(const MirroredObject& o) { return text_of(o, "status") == "REMOVED"; }

bool search_campaign(const MirroredObject& o) {
  return !removed(o) && text_of(o, "advertising_channel_type") == "SEARCH";
}

// The fields a replacing criterion carries over.
bool carried_over(std::string_view resource, std::string_view path) {
  // The two lists differ in more than keywords: a local status edit is carried over when an
  // ad_group_criterion is replaced, but not for a campaign_criterion.
  static constexpr std::string_view kGroup[] = {
      "keyword.text",     "keyword.match_type",   "negative",          "status",
      "cpc_bid_micros",   "final_urls",           "final_mobile_urls", "tracking_url_template",
      "final_url_suffix", "url_custom_parameters"};
  static constexpr std::string_view kCampaign[] = {"keyword.text", "keyword.match_type", "negative",
                                                   "location.geo_target_constant"};
  if (resource == "ad_group_criterion") return std::ranges::find(kGroup, path) != std::end(kGroup);
  if (resource == "campaign_criterion") return std::ranges::find(kCampaign, path) != std::end(kCampaign);
  return false;
}

Value optional_text(const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); }

}  // namespace

bool in_publish_scope(const DraftsTree& tree, const MirroredObject& object) {
  if (removed(object)) return false;
  // A budget is judged by the campaigns that name it, found by scanning the tree. One user that is
  // removed or not a search campaign is enough for false, and so is having no user at all: two
  // search campaigns and one display campaign give false.
  if (object.resource == "campaign_budget") {
    bool used = false;
    for (const auto& [name, o] : tree) {
      if (o.resource != "campaign" || text_of(o, "campaign_budget") != object.resource_name) continue;
      if (!search_campaign(o)) return false;
      used = true;
    }
    return used;
  }
  if (object.resource == "campaign") return search_campaign(object);
  const MirroredObject* at = &object;
  // Checks at most three parents. For an object under an ad group under a campaign, the second
  // round reaches the campaign; a removed parent on the way ends the walk with false.
  for (int level = 0; level < 3; ++level) {
    if (!at->parent) return false;
    auto it = tree.find(*at->parent);
    if (it == tree.end()) return false;
    at = &it->second;
    if (at->resource == "campaign") return search_campaign(*at);
    if (removed(*at)) return false;
  }
  return false;
}

std::expected<DraftsView, errs::Error> drafts(control::ControlDb& db, std::string_view source_id) {
  DraftsView view;
  auto previews =
      db.with([&](sqlite::Connection& c) { return control::google_ads_edits::change_set_previews(c, source_id); });
  if (!previews) return std::unexpected(std::move(previews.error()));
  view.undo = std::move(previews->undo);
  view.redo = std::move(previews->redo);
  auto edited = db.with([&](sqlite::Connection& c) { return control::google_ads::edited_objects(c, source_id); });
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Undo and redo are already set here, so a source whose edits were all undone still offers its
  // redo.
  if (edited->empty()) return view;

  // The edited objects move into the tree; `order` keeps them by resource,
  // then resource name.
  DraftsTree tree;
  std::vector<const MirroredObject*> order;
  order.reserve(edited->size());
  for (auto& o : *edited) {
    // The name is copied out first because the object holding it is moved in the next call. Map
    // nodes stay in place, so the pointers in order survive later insertions.
    std::string name = o.resource_name;
    order.push_back(&tree.emplace(std::move(name), std::move(o)).first->second);
  }
  auto campaigns =
      db.with([&](sqlite::Connection& c) { return control::google_ads::objects(c, source_id, "campaign"); });
  if (!campaigns) return std::unexpected(std::move(campaigns.error()));
  // Unedited campaigns matter too, since a budget's scope depends on every campaign using it. An
  // edited campaign already in the tree is left alone.
  for (auto& c : *campaigns) tree.try_emplace(c.resource_name, std::move(c));
  // The ancestors of every edited object, four levels up, one level per
  // read.
  std::vector<const MirroredObject*> level = order;
  for (int step = 0; step < 4 && !level.empty(); ++step) {
    std::set<std::string> parents;
    for (const MirroredObject* o : level)
      if (o->parent) parents.insert(*o->parent);
    // Parents form a set and known ones are skipped, so many keywords of one ad group cost one
    // lookup.
    std::vector<std::string> missing;
    for (const auto& p : parents)
      if (!tree.contains(p)) missing.push_back(p);
    if (!missing.empty()) {
      auto stored =
          db.with([&](sqlite::Connection& c) { return control::google_ads::find_objects(c, source_id, missing); });
      if (!stored) return std::unexpected(std::move(stored.error()));
      for (auto& o : *stored) {
        std::string name = o.resource_name;
        tree.emplace(std::move(name), std::move(o));
      }
    }
    // The climb goes on from every parent now in the tree, including those that needed no read, as
    // their own parents may still be absent. A parent that was not stored simply drops out.
    level.clear();
    for (const auto& p : parents)
      if (auto it = tree.find(p); it != tree.end()) level.push_back(&it->second);
  }

  for (const MirroredObject* edited_object : order) {
    const MirroredObject& o = *edited_object;
    bool in_scope = in_publish_scope(tree, o);
    // An object created or removed here is listed even when it has no field values; any values it
    // has follow as drafts of their own.
    if (o.state != ObjectState::Pulled) {
      view.objects.push_back(DraftObject{o.resource, o.resource_name, o.parent, o.state, o.removed_in_google,
                                         in_scope ? Unpublishable() : Unpublishable("outOfScope")});
    }
    const Value& local = o.local.get();
    if (!local.is_object()) continue;
    // One edited replacement path makes the whole criterion a replacement, which affects its other
    // edits, so this is settled before any of them is judged.
    bool replaced = false;
    if (o.state == ObjectState::Pulled)
      for (auto it = local.begin(); it != local.end() && !replaced; ++it) replaced = replacement_path(o, it.key());
    const Value& google = o.google.get();
    for (auto it = local.begin(); it != local.end(); ++it) {
      bool own = replacement_path(o, it.key());
      Unpublishable why;
      // Being out of scope takes precedence, so an edit gets at most one reason.
      if (!in_scope) {
        why = "outOfScope";
      } else if (replaced && !own && !carried_over(o.resource, it.key())) {
        why = "notInReplacement";
      }
      // A member Google lacks stays none, while a JSON null from Google is kept as a value;
      // to_json writes null for both.
      std::optional<tarvo_contracts::JsonValue> g;
      if (google.is_object())
        if (auto gi = google.find(it.key()); gi != google.end()) g = *gi;
      view.drafts.push_back(LocalEdit{o.resource, o.resource_name, o.parent, it.key(), it.value(), std::move(g),
                                      o.removed_in_google, replaced && own, std::move(why)});
    }
  }
  // Members of local stand in the order they were edited, so the order by path has to be made
  // here.
  std::ranges::stable_sort(view.drafts, [](const LocalEdit& a, const LocalEdit& b) {
    return std::tie(a.resource, a.resource_name, a.path) < std::tie(b.resource, b.resource_name, b.path);
  });
  return view;
}

nlohmann::ordered_json to_json(const DraftsView& view) {
  Value drafts = Value::array();
  for (const auto& e : view.drafts) {
    drafts.push_back(Value{{"resource", e.resource},
                           {"resourceName", e.resource_name},
                           {"parent", optional_text(e.parent)},
                           {"path", e.path},
                           {"value", e.value.get()},
                           {"google", e.google ? e.google->get() : Value(nullptr)},
                           {"removedInGoogle", e.removed_in_google},
                           {"replacement", e.replacement},
                           {"unpublishable", optional_text(e.unpublishable)}});
  }
  Value objects = Value::array();
  for (const auto& o : view.objects) {
    objects.push_back(Value{{"resource", o.resource},
                            {"resourceName", o.resource_name},
                            {"parent", optional_text(o.parent)},
                            {"state", control::google_ads::state_name(o.state)},
                            {"removedInGoogle", o.removed_in_google},
                            {"unpublishable", optional_text(o.unpublishable)}});
  }
  return Value{{"drafts", std::move(drafts)},
               {"objects", std::move(objects)},
               {"undo", view.undo ? control::google_ads_edits::to_json(*view.undo) : Value(nullptr)},
               {"redo", view.redo ? control::google_ads_edits::to_json(*view.redo) : Value(nullptr)}};
}

}  // namespace tarvo_engine::google_ads_edits
