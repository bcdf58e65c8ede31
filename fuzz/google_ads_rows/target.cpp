// Fuzz target: a text as one element of a Google Ads search answer's
// "results", turned into a mirrored object for every kind of the pull plan:
// an object keeps only paths its type names, under a non-empty resource
// name, with the parent the plan asks for; and the same text as a whole
// answer page of a search and of the field search, as a success and as a
// refusal (a page that names a next page would be asked for once more);
// a page the one-pass reading answers gives the tree reading's objects.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "engine/google_ads_pull/page_rows.hpp"
#include "engine/google_ads_pull/reads.hpp"
#include "engine/google_ads_pull/store.hpp"

namespace gp = tarvo_engine::google_ads_pull;
namespace gt = tarvo_engine::google_ads_types;

namespace {

// Answers the input once, then a last empty page.
gp::Post answering(std::string_view input, unsigned status) {
  auto calls = std::make_shared<int>(0);
  return [input = std::string(input), status, calls](
             std::string_view, std::string_view, std::chrono::seconds) -> std::expected<gp::PostAnswer, errs::Error> {
    if ((*calls)++ == 0) return gp::PostAnswer{status, input};
    return gp::PostAnswer{200, R"({"results":[]})"};
  };
}

void pages(std::string_view input) {
  gt::TypeList types;
  types.api_version = "v23";
  gt::ResourceType campaign{"campaign", std::nullopt, {}, {}};
  for (const char* path : {"resource_name", "name"})
    campaign.fields.push_back({path, gt::FieldKind::Text, {}, false, gt::FieldAccess::Editable});
  types.resources["campaign"] = campaign;
  const auto& entry = gp::pull_plan()[1];
  for (unsigned status : {200u, 400u}) {
    std::vector<tarvo_engine::control::google_ads::MirroredObject> out;
    auto r = gp::search(answering(input, status), types, entry, "SELECT", "1", out);
    if (!r && !out.empty() && status != 200) std::abort();
    auto names = gp::read_selectable(answering(input, status), "v23");
    if (names && names->empty()) std::abort();
  }
}

gt::ResourceType type_of(const gp::PullPlanEntry& entry) {
  gt::ResourceType type{std::string(entry.resource), std::nullopt, {}, {}};
  for (const char* path : {"resource_name", "campaign", "ad_group", "name", "status", "keyword.text",
                           "network_settings.target_search_network", "ad.responsive_search_ad.headlines"})
    type.fields.push_back({path, gt::FieldKind::Text, {}, false, gt::FieldAccess::Editable});
  return type;
}

// The one-pass reading against the answer check and `object_from`.
void one_pass(std::string_view input, const gt::ResourceType& type, const gp::PullPlanEntry& entry) {
  auto rows = gp::page_rows(input, type, entry);
  if (!rows) return;
  auto page = nlohmann::ordered_json::parse(input, nullptr, false);
  if (page.is_discarded() || !gp::validate_response(page)) std::abort();
  std::size_t at = 0;
  if (auto results = page.find("results"); results != page.end() && results->is_array()) {
    for (const auto& row : *results) {
      auto object = gp::object_from(type, entry, row);
      if (!object || at >= rows->objects.size() || !(*object == rows->objects[at]) ||
          object->google.get().dump() != rows->objects[at].google.get().dump())
        std::abort();
      ++at;
    }
  }
  if (at != rows->objects.size()) std::abort();
  auto token = page.find("nextPageToken");
  std::string expected = token != page.end() && token->is_string() ? token->get<std::string>() : std::string();
  if (rows->next_page_token != expected) std::abort();
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  pages(input);
  for (const auto& entry : gp::pull_plan()) one_pass(input, type_of(entry), entry);
  auto element = nlohmann::ordered_json::parse(input, nullptr, false);
  if (element.is_discarded()) return;
  for (const auto& entry : gp::pull_plan()) {
    auto type = type_of(entry);
    auto object = gp::object_from(type, entry, element);
    if (!object) continue;
    if (object->resource_name.empty() || object->resource != entry.resource) std::abort();
    if (entry.parent.has_value() != object->parent.has_value() || (object->parent && object->parent->empty()))
      std::abort();
    for (const auto& [path, value] : object->google.get().items())
      if (!type.field(path)) std::abort();
  }
}
