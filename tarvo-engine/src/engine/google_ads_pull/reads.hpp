// engine/google_ads_pull/reads.hpp: the pull's reads of the Google Ads API on
// a source's behalf: which fields a query may select, and the pages of the
// planned objects, each page checked before its rows are taken.
//
//   Post post = ...;                                     // a signed POST of one relative path
//   auto names = read_selectable(post, "v23");           // the set the type list keeps
//   auto objects = read_account(post, types, "1234567890");
//
// The signing is the caller's: `Post` sends one JSON body to a path under the
// Google Ads endpoint within a time limit. Nothing is retried here; a failed
// page fails the whole read and what was read so far is dropped.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/google_ads.hpp"
#include "engine/google_ads_pull/store.hpp"
#include "engine/google_ads_types/type_list.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::google_ads_pull {

struct PostAnswer {
  unsigned status = 0;
  std::string body;
};

// The mark of a POST that ended without Google's answer for a reason of its
// own, its message already the sentence for the user: the read's time limit
// passed, or there was no sign-in or address to send with. The reads pass
// it on as it stands rather than as Google out of reach.
struct StoppedShort {};

// path (starting with the API version), compact JSON body, time limit.
using Post = std::function<std::expected<PostAnswer, errs::Error>(std::string_view path, std::string_view body,
                                                                  std::chrono::seconds limit)>;

// The check every search answer page passes.
std::expected<void, errs::Error> validate_response(const nlohmann::ordered_json& page);

// The attribute fields Google lets a query select, over all pages.
std::expected<std::set<std::string>, errs::Error> read_selectable(const Post& post, std::string_view api_version);

// Every page of one plan entry's objects, appended to `out`.
std::expected<void, errs::Error> search(const Post& post, const google_ads_types::TypeList& types,
                                        const PullPlanEntry& entry, std::string_view gaql, std::string_view customer_id,
                                        std::vector<control::google_ads::MirroredObject>& out);

// The objects of every plan entry, in plan order; the list must carry its
// selectable set.
std::expected<std::vector<control::google_ads::MirroredObject>, errs::Error> read_account(
    const Post& post, const google_ads_types::TypeList& types, std::string_view customer_id);

}  // namespace tarvo_engine::google_ads_pull
