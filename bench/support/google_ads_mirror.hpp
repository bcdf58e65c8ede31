// support/google_ads_mirror.hpp: a Google Ads account of 50,000 objects for
// the benchmarks (200 campaigns, 5,000 ad groups, 35,000 keywords, 9,800
// ads), the type list that describes them, and the account as the search
// answer pages Google would send for each planned kind.
//
//   auto types = bench_google_ads::types("v23");
//   auto objects = bench_google_ads::account();           // parents before children
//   auto post = bench_google_ads::search_pages(objects);  // answers googleAds:search in pages of 10,000
//   bench_google_ads::seed(db, "g");                       // a source 'g' with the mirror saved
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/google_ads.hpp"
#include "engine/google_ads_pull/reads.hpp"
#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace bench_google_ads {

inline constexpr const char* kCustomer = "1234567890";

tarvo_engine::google_ads_types::TypeList types(std::string_view api_version);

std::vector<tarvo_engine::control::google_ads::MirroredObject> account();

// A Post that answers the field search and each kind's search from the
// objects, 10,000 rows a page, as Google's REST answers read.
tarvo_engine::google_ads_pull::Post search_pages(
    const std::vector<tarvo_engine::control::google_ads::MirroredObject>& objects);

// The resource name of keyword `i` (0 to 34,999).
std::string keyword_name(int i);

// Adds the source `id` and saves the account as its mirror.
void seed(tarvo_engine::control::ControlDb& db, std::string_view id);

}  // namespace bench_google_ads
