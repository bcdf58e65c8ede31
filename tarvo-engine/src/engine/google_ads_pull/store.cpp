#include "engine/google_ads_pull/store.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/google_ads_edits/values.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<PullPlanEntry, 6> plan = {{
    {"campaign_budget", "campaign_budget.status != 'REMOVED'", std::nullopt},
    {"campaign", "campaign.status != 'REMOVED'", std::nullopt},
    {"campaign_criterion", "campaign_criterion.status != 'REMOVED' AND campaign.status != 'REMOVED'", "campaign"},
    {"ad_group", "ad_group.status != 'REMOVED' AND campaign.status != 'REMOVED'", "campaign"},
    {"ad_group_criterion",
     "ad_group_criterion.status != 'REMOVED' AND ad_group.status != 'REMOVED' AND campaign.status != 'REMOVED'",
     "ad_group"},
    {"ad_group_ad", "ad_group_ad.status != 'REMOVED' AND ad_group.status != 'REMOVED' AND campaign.status != 'REMOVED'",
     "ad_group"},
}};

// Members of the answer under their snake-case dotted names, only where the
// type list knows the name; a name met again keeps its first place. The
// values move out of the answer.
void flatten(Json& message, const std::string& prefix, const google_ads_types::ResourceType& type, Json& out) {
  for (auto it = message.begin(); it != message.end(); ++it) {
    std::string path = prefix + google_ads_types::snake(it.key());
    if (type.field(path)) {
      out[path] = std::move(it.value());
    } else if (it->is_object()) {
      flatten(it.value(), path + ".", type, out);
    }
  }
}

const std::string* non_empty_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::span<const PullPlanEntry> pull_plan() { return plan; }

std::expected<std::string, errs::Error> query(const google_ads_types::TypeList& types, const PullPlanEntry& entry) {
  auto type = types.resources.find(std::string(entry.resource));
  if (type == types.resources.end())
    return std::unexpected(errs::Error(fmt::format("Google Ads has no type {}.", entry.resource)));
  if (!types.selectable)
    return std::unexpected(errs::Error("Google has not said which Google Ads fields can be pulled."));
  std::string names;
  bool resource_name = false;
  for (const auto& field : type->second.fields) {
    std::string name = fmt::format("{}.{}", entry.resource, field.path);
    if (!types.selectable->contains(name)) continue;
    resource_name = resource_name || name.ends_with(".resource_name");
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (!resource_name)
    return std::unexpected(
        errs::Error(fmt::format("Google Ads lets no query select {}.resource_name.", entry.resource)));
  return fmt::format("SELECT {} FROM {} WHERE {}", names, entry.resource, entry.condition);
}

std::expected<control::google_ads::MirroredObject, errs::Error> object_from(const google_ads_types::ResourceType& type,
                                                                            const PullPlanEntry& entry,
                                                                            nlohmann::ordered_json element) {
  auto unexpected_row = [&] {
    return std::unexpected(errs::Error(fmt::format("Google returned an unexpected {} row.", entry.resource)));
  };
  auto resource = element.is_object() ? element.find(google_ads_edits::camel_case(entry.resource)) : element.end();
  if (!element.is_object() || resource == element.end() || !resource->is_object()) return unexpected_row();
  Json google = Json::object();
  flatten(*resource, "", type, google);
  const std::string* name = non_empty_text(google, "resource_name");
  if (!name) return unexpected_row();
  control::google_ads::MirroredObject object;
  object.resource = std::string(entry.resource);
  object.resource_name = *name;
  if (entry.parent) {
    const std::string* parent = non_empty_text(google, *entry.parent);
    if (!parent) return unexpected_row();
    object.parent = *parent;
  }
  object.google = std::move(google);
  object.local = Json::object();
  return object;
}

std::optional<std::string> currency(const control::google_ads::MirroredObject& object) {
  const Json& google = object.google.get();
  auto it = google.is_object() ? google.find("currency_code") : google.end();
  if (!google.is_object() || it == google.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tarvo_engine::google_ads_pull
