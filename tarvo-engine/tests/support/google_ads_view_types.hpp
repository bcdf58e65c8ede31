// A Google Ads resource type list holding every field a view catalogue
// reads, each of the kind its column needs, so every view of it fits.
//
//   auto list = test_support::view_types(google_ads_views::catalogue());
#pragma once
#include <string>
#include <vector>

#include "engine/google_ads_types/type_list.hpp"
#include "engine/google_ads_views/catalogue.hpp"

namespace test_support {

namespace view_types_detail {
namespace types = tarvo_engine::google_ads_types;
namespace views = tarvo_engine::google_ads_views;

inline types::FieldType& field_of(types::ResourceType& type, const std::string& path) {
  for (auto& f : type.fields)
    if (f.path == path) return f;
  type.fields.push_back({.path = path, .kind = types::FieldKind::Text});
  return type.fields.back();
}

inline types::TypeList view_types(const views::Catalogue& all) {
  types::TypeList list;
  list.format = types::current_format;
  list.api_version = "v23";
  auto type = [&](const std::string& name) -> types::ResourceType& {
    auto& t = list.resources[name];
    t.name = name;
    return t;
  };
  for (const auto& v : all.views) {
    std::vector<std::string> sources;
    for (const auto& s : v.sources) {
      sources.push_back(s.resource);
      for (const auto& [key, values] : s.where) {
        auto& f = field_of(type(s.resource), key);
        if (values.front().is_boolean()) {
          f.kind = types::FieldKind::Boolean;
        } else {
          f.kind = types::FieldKind::Choice;
          for (const auto& x : values) f.choices.push_back(x.get<std::string>());
        }
      }
    }
    for (const auto& c : v.columns) {
      std::vector<std::string> rows = sources;
      if (c.reference) {
        for (const auto& s : sources) field_of(type(s), c.reference->field);
        rows = {c.reference->resource};
      } else if (c.lineage) {
        rows = {*c.lineage};
      }
      std::vector<std::string> fields;
      if (c.path) fields.push_back(*c.path);
      fields.insert(fields.end(), c.paths.begin(), c.paths.end());
      fields.insert(fields.end(), c.join.begin(), c.join.end());
      for (const auto& r : rows) {
        for (const auto& path : fields) {
          auto& f = field_of(type(r), path);
          if (c.index) {
            f.kind = types::FieldKind::Object;
            f.repeated = true;
          } else if (c.format) {
            f.kind = types::FieldKind::Number;
          } else if (!c.values.empty() || c.display) {
            f.kind = types::FieldKind::Choice;
            for (const auto& [choice, t] : c.values) f.choices.push_back(choice);
          }
        }
        for (const auto* extra : {c.detail ? &*c.detail : nullptr, c.edited ? &*c.edited : nullptr})
          if (extra) field_of(type(r), *extra);
        for (const auto& b : c.blank)
          if (b.when) field_of(type(r), *b.when);
      }
    }
  }
  return list;
}

}  // namespace view_types_detail

using view_types_detail::view_types;

}  // namespace test_support
