// engine/google_ads_views/fit.hpp: the catalogue's views that can be read
// with one account's resource type list, and the folders they sit in.
//
//   auto fitted = google_ads_views::for_types(list);   // never fails
//   // a view left out is logged: "Google Ads view left out: column Status: campaign has no field primary_status"
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/google_ads_types/type_list.hpp"
#include "engine/google_ads_views/catalogue.hpp"

namespace tarvo_engine::google_ads_views {

struct FittedCatalogue {
  std::vector<Folder> folders;
  std::vector<View> views;
};

// Whether a pull stores objects of the type `name`.
bool pulled(std::string_view name);

// The first reason `view` cannot be read with `types`, none when it fits.
std::optional<std::string> misfit(const Catalogue& catalogue, const google_ads_types::TypeList& types,
                                  const View& view);

// Whether `view` fits; a view that does not is logged with its reason.
bool check_view(const Catalogue& catalogue, const google_ads_types::TypeList& types, const View& view);

// The views of `catalogue` that fit, and the folders those views name, in
// catalogue order.
FittedCatalogue fit(const Catalogue& catalogue, const google_ads_types::TypeList& types);

// The built-in catalogue fitted to `types`.
FittedCatalogue for_types(const google_ads_types::TypeList& types);

}  // namespace tarvo_engine::google_ads_views
