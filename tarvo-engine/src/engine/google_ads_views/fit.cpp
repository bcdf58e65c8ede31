/*
 * Decides which catalogue views an account's type list can support, and collects them with the
 * folders they name. fit passes each view to check_view, which calls misfit and logs the reason
 * when there is one. misfit looks at the view's own settings first, then its sources, then its
 * columns against the types those sources resolved to. The checks stop at the first problem and
 * give it as text; an empty optional means that nothing is wrong.
 */
#include "engine/google_ads_views/fit.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "slog/slog.hpp"

namespace tarvo_engine::google_ads_views {
namespace {

using google_ads_types::FieldKind;
using google_ads_types::FieldType;
using google_ads_types::ResourceType;
using google_ads_types::TypeList;

constexpr std::string_view kTarget = "tarvo_engine::google_ads_views";

// The pulled types with their parents, which make an object's ancestors.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPulled = {{
    {"campaign_budget", ""},
    {"campaign", ""},
    {"campaign_criterion", "campaign"},
    {"ad_group", "campaign"},
    {"ad_group_criterion", "ad_group"},
    {"ad_group_ad", "ad_group"},
}};

constexpr std::array<std::string_view, 4> kWithStatistics = {"campaign", "ad_group", "ad_group_ad",
                                                             "ad_group_criterion"};
constexpr std::array<std::string_view, 3> kAddable = {"keyword", "negative_keyword", "location"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view parent_of(std::string_view type) {
  for (const auto& [name, parent] : kPulled)
    if (name == type) return parent;
  return "";
}

// Walks up the parent table, starting above the type itself: ad_group_ad goes to ad_group, then
// campaign, so campaign is its ancestor, while campaign is not its own. The walk ends at an empty
// parent, which a top type and a name outside the table both give; a cycle in kPulled would make
// it run forever.
bool has_ancestor(std::string_view type, std::string_view ancestor) {
  for (auto p = parent_of(type); !p.empty(); p = parent_of(p))
    if (p == ancestor) return true;
  return false;
}

std::optional<std::string> field_problem(const ResourceType& type, const std::string& path) {
  if (!type.field(path)) return fmt::format("{} has no field {}", type.name, path);
  return std::nullopt;
}

std::optional<std::string> where_problem(const ResourceType& type, const Source& source) {
  for (const auto& [key, values] : source.where) {
    const FieldType* field = type.field(key);
    if (!field) return fmt::format("{} has no field {}", type.name, key);
    if (values.empty()) return fmt::format("{}: no values", key);
    for (const auto& v : values) {
      // Stays false for a field that is neither Boolean nor Choice, so a condition on text or a
      // number is refused whatever its value. The string test comes before get, which throws on
      // another JSON type.
      bool suits = false;
      if (field->kind == FieldKind::Boolean)
        suits = v.is_boolean();
      else if (field->kind == FieldKind::Choice)
        suits = v.is_string() &&
                std::find(field->choices.begin(), field->choices.end(), v.get<std::string>()) != field->choices.end();
      if (!suits) return fmt::format("{}.{} cannot hold {}", type.name, key, v.dump());
    }
  }
  return std::nullopt;
}

std::vector<const std::string*> read_fields(const Column& c) {
  std::vector<const std::string*> out;
  if (c.path) out.push_back(&*c.path);
  for (const auto& f : c.paths) out.push_back(&f);
  for (const auto& f : c.join) out.push_back(&f);
  return out;
}

// Checks a column against one type whose row it reads: a source, an ancestor or a referenced type.
// The field names must be proven first, because later steps dereference type.field(*f) without a
// null test.
std::optional<std::string> row_problem(const ResourceType& type, const Column& c) {
  auto fields = read_fields(c);
  for (const auto* f : fields)
    if (auto p = field_problem(type, *f)) return p;
  if (c.detail)
    if (auto p = field_problem(type, *c.detail)) return p;
  if (c.edited)
    if (auto p = field_problem(type, *c.edited)) return p;
  for (const auto& b : c.blank)
    if (b.when)
      if (auto p = field_problem(type, *b.when)) return p;
  if (c.index.has_value() != c.key.has_value()) return std::string("index and key go together");
  // Only path can name the list: a column with index and key that reads by paths or join leaves
  // list null and is refused.
  if (c.index) {
    const FieldType* list = c.path ? type.field(*c.path) : nullptr;
    if (!list || !list->repeated || list->kind != FieldKind::Object)
      return std::string("index reads a list of messages");
  }
  // Holds for each field read, so with two fields in paths a titled choice must exist in both.
  if (!c.values.empty() || c.display) {
    for (const auto* f : fields) {
      const FieldType* field = type.field(*f);
      if (field->kind != FieldKind::Choice) return fmt::format("{} is not a choice", *f);
      for (const auto& [choice, titles] : c.values)
        if (std::find(field->choices.begin(), field->choices.end(), choice) == field->choices.end())
          return fmt::format("{} cannot hold {}", *f, choice);
    }
  }
  if (c.format)
    for (const auto* f : fields)
      if (type.field(*f)->kind != FieldKind::Number) return fmt::format("{} is not a number", *f);
  return std::nullopt;
}

std::optional<std::string> column_problem(const TypeList& types, const std::vector<const ResourceType*>& sources,
                                          const Column& c) {
  // Counts the ways of reading that are set: path together with join gives 2, none at all gives 0,
  // and both are refused.
  int reads = (c.path ? 1 : 0) + (c.paths.empty() ? 0 : 1) + (c.join.empty() ? 0 : 1) + (c.scope.empty() ? 0 : 1);
  if (reads != 1) return std::string("needs one of path, paths, join or scope");
  if (!c.scope.empty()) {
    if (c.lineage || c.reference || !c.blank.empty()) return std::string("scope names the row's own type");
    // The two loops together make the scope's names equal to the sources' types: none extra, none
    // left without a title.
    for (const auto& [name, titles] : c.scope)
      if (std::none_of(sources.begin(), sources.end(), [&](const ResourceType* t) { return t->name == name; }))
        return fmt::format("{} is not a source", name);
    for (const auto* t : sources)
      if (!c.scope.contains(t->name)) return fmt::format("no scope for {}", t->name);
    return std::nullopt;
  }
  if (c.edited && (c.lineage || c.reference)) return std::string("edited reads the row's own field");
  if (c.lineage && c.reference) return std::string("reads either an ancestor or a reference");
  auto type_named = [&](const std::string& name) -> const ResourceType* {
    auto it = types.resources.find(name);
    return it == types.resources.end() ? nullptr : &it->second;
  };
  // The types whose fields the column reads. By default the column must suit each source; a
  // reference or a lineage replaces the list with the one type it leads to.
  std::vector<const ResourceType*> rows = sources;
  if (c.reference) {
    if (!pulled(c.reference->resource)) return fmt::format("a pull does not store {}", c.reference->resource);
    // The field holding the name is looked up in the sources, since it sits in their rows; path
    // and the rest are then checked against the target.
    for (const auto* t : sources) {
      const FieldType* field = t->field(c.reference->field);
      if (!field) return fmt::format("{} has no field {}", t->name, c.reference->field);
      if (field->kind != FieldKind::Text) return fmt::format("{} is not a resource name", c.reference->field);
    }
    const ResourceType* target = type_named(c.reference->resource);
    if (!target) return fmt::format("no type {}", c.reference->resource);
    rows = {target};
  } else if (c.lineage) {
    // One source with the ancestor is enough. With sources campaign and ad_group, lineage campaign
    // passes through ad_group, though campaign itself has no parent.
    if (std::none_of(sources.begin(), sources.end(),
                     [&](const ResourceType* t) { return has_ancestor(t->name, *c.lineage); }))
      return fmt::format("{} is no source's ancestor", *c.lineage);
    const ResourceType* ancestor = type_named(*c.lineage);
    if (!ancestor) return fmt::format("no type {}", *c.lineage);
    rows = {ancestor};
  }
  for (const auto* t : rows)
    if (auto p = row_problem(*t, c)) return p;
  return std::nullopt;
}

}  // namespace

bool pulled(std::string_view name) {
  return std::any_of(kPulled.begin(), kPulled.end(), [&](const auto& p) { return p.first == name; });
}

std::optional<std::string> misfit(const Catalogue& catalogue, const TypeList& types, const View& view) {
  if (view.folder && std::none_of(catalogue.folders.begin(), catalogue.folders.end(),
                                  [&](const Folder& f) { return f.id == *view.folder; }))
    return fmt::format("no folder {}", *view.folder);
  if (view.sources.empty()) return std::string("no sources");
  for (const auto& a : view.add)
    if (!among(kAddable, a)) return fmt::format("cannot add {}", a);
  if (view.statistics && (view.sources.size() != 1 || !among(kWithStatistics, view.sources.front().resource)))
    return std::string("statistics need one source of a type with statistics");
  // Points into types.resources, which this call does not change. Filled in full before the
  // columns, because a column is checked against the sources together.
  std::vector<const ResourceType*> sources;
  for (const auto& s : view.sources) {
    if (!pulled(s.resource)) return fmt::format("a pull does not store {}", s.resource);
    auto it = types.resources.find(s.resource);
    if (it == types.resources.end()) return fmt::format("no type {}", s.resource);
    sources.push_back(&it->second);
    if (auto p = where_problem(it->second, s)) return p;
  }
  std::set<std::string_view> keys;
  for (const auto& c : view.columns) {
    if (!keys.insert(c.id).second) return fmt::format("two columns {}", c.id);
    if (auto p = column_problem(types, sources, c)) return fmt::format("column {}: {}", c.titles.en, *p);
  }
  return std::nullopt;
}

bool check_view(const Catalogue& catalogue, const TypeList& types, const View& view) {
  auto problem = misfit(catalogue, types, view);
  if (!problem) return true;
  slog::warn(kTarget, "Google Ads view left out: " + *problem, {slog::str("view", view.id)});
  return false;
}

FittedCatalogue fit(const Catalogue& catalogue, const TypeList& types) {
  FittedCatalogue out;
  // Views into the catalogue's own folder strings, not into the copies in out.views, whose strings
  // may move as that vector grows.
  std::set<std::string_view> named;
  for (const auto& view : catalogue.views) {
    if (!check_view(catalogue, types, view)) continue;
    out.views.push_back(view);
    if (view.folder) named.insert(*view.folder);
  }
  // Going through the catalogue's folders, not the set, keeps their order and drops a folder whose
  // views were all left out.
  for (const auto& folder : catalogue.folders)
    if (named.contains(folder.id)) out.folders.push_back(folder);
  return out;
}

FittedCatalogue for_types(const TypeList& types) { return fit(catalogue(), types); }

}  // namespace tarvo_engine::google_ads_views
