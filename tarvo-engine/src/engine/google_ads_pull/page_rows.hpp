// engine/google_ads_pull/page_rows.hpp: the rows of one search answer page
// read in one pass over its text, without building the page's tree first.
//
//   auto rows = page_rows(body, type, entry);   // none: read the page as a tree instead
//   if (rows) { objects = std::move(rows->objects); token = rows->next_page_token; }
//
// The pass keeps only what the tree reading keeps (each row's member of the
// kind, its fields under their snake-case dotted names) and gives up,
// answering none, on anything the tree reading would treat in its own way:
// text that is not JSON, a page or row of another shape, a member named
// twice where the tree would keep only the last, a row the tree reading
// refuses. So its objects are always the tree reading's objects. The text
// is read by the pass's own scan, which gives the events the JSON library's
// parser would and leaves anything else (text that is not JSON, a number
// past a double's range, deep nesting) to that parser, from the start.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/google_ads.hpp"
#include "engine/google_ads_pull/store.hpp"
#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::google_ads_pull {

struct PageRows {
  std::vector<control::google_ads::MirroredObject> objects;
  std::string next_page_token;  // empty: the last page
};

std::optional<PageRows> page_rows(std::string_view body, const google_ads_types::ResourceType& type,
                                  const PullPlanEntry& entry);

}  // namespace tarvo_engine::google_ads_pull
