#include "support/google_ads_mirror.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/google_ads_edits/values.hpp"
#include "engine/google_ads_pull/mirror.hpp"
#include "sqlite/sqlite.hpp"

namespace bench_google_ads {
namespace {

namespace gt = tarvo_engine::google_ads_types;
using Json = nlohmann::ordered_json;
using tarvo_engine::control::google_ads::MirroredObject;

gt::FieldType field(std::string path, gt::FieldKind kind, gt::FieldAccess access = gt::FieldAccess::Editable,
                    std::vector<std::string> choices = {}) {
  return {std::move(path), kind, std::move(choices), false, access};
}

MirroredObject object(std::string resource, std::string name, std::optional<std::string> parent, Json google) {
  MirroredObject o;
  o.resource = std::move(resource);
  o.resource_name = std::move(name);
  o.parent = std::move(parent);
  o.google = std::move(google);
  o.local = Json::object();
  return o;
}

// The flat field paths back into Google's nested lower-camel row.
Json row_of(const MirroredObject& o) {
  Json inner = Json::object();
  for (const auto& [path, value] : o.google.get().items()) {
    Json* at = &inner;
    std::string rest = path;
    for (auto dot = rest.find('.'); dot != std::string::npos; dot = rest.find('.')) {
      at = &(*at)[tarvo_engine::google_ads_edits::camel_case(rest.substr(0, dot))];
      rest.erase(0, dot + 1);
    }
    (*at)[tarvo_engine::google_ads_edits::camel_case(rest)] = value;
  }
  return Json{{tarvo_engine::google_ads_edits::camel_case(o.resource), std::move(inner)}};
}

}  // namespace

gt::TypeList types(std::string_view api_version) {
  gt::TypeList t;
  t.format = gt::current_format;
  t.api_version = std::string(api_version);
  const std::vector<std::string> status = {"ENABLED", "PAUSED", "REMOVED"};
  auto name = [] { return field("resource_name", gt::FieldKind::Text, gt::FieldAccess::CreateOnly); };
  auto parent = [](std::string p) { return field(std::move(p), gt::FieldKind::Text, gt::FieldAccess::CreateOnly); };
  auto state = [&] { return field("status", gt::FieldKind::Choice, gt::FieldAccess::Editable, status); };
  t.resources["campaign_budget"] = {
      "campaign_budget", "campaignBudgets", {name(), field("amount_micros", gt::FieldKind::Integer)}, {}};
  t.resources["campaign"] = {
      "campaign",
      "campaigns",
      {name(), field("name", gt::FieldKind::Text), state(),
       field("advertising_channel_type", gt::FieldKind::Choice, gt::FieldAccess::CreateOnly, {"SEARCH"})},
      {}};
  t.resources["campaign_criterion"] = {"campaign_criterion", "campaignCriteria", {name(), parent("campaign")}, {}};
  t.resources["ad_group"] = {
      "ad_group", "adGroups", {name(), parent("campaign"), field("name", gt::FieldKind::Text), state()}, {}};
  t.resources["ad_group_criterion"] = {
      "ad_group_criterion",
      "adGroupCriteria",
      {name(), parent("ad_group"), field("keyword.text", gt::FieldKind::Text, gt::FieldAccess::CreateOnly),
       field("keyword.match_type", gt::FieldKind::Choice, gt::FieldAccess::CreateOnly, {"EXACT", "PHRASE", "BROAD"}),
       state(), field("cpc_bid_micros", gt::FieldKind::Integer)},
      {}};
  t.resources["ad_group_ad"] = {
      "ad_group_ad",
      "adGroupAds",
      {name(), parent("ad_group"), state(), field("ad.responsive_search_ad.path1", gt::FieldKind::Text),
       field("ad.responsive_search_ad.path2", gt::FieldKind::Text)},
      {}};
  std::set<std::string> selectable;
  for (const auto& [kind, type] : t.resources)
    for (const auto& f : type.fields) selectable.insert(kind + "." + f.path);
  t.selectable = std::move(selectable);
  return t;
}

std::string keyword_name(int i) {
  return fmt::format("customers/{}/adGroupCriteria/{}~{}", kCustomer, i / 7, 100000 + i);
}

std::vector<MirroredObject> account() {
  std::vector<MirroredObject> out;
  out.reserve(50'000);
  auto campaign = [](int c) { return fmt::format("customers/{}/campaigns/{}", kCustomer, c); };
  auto group = [](int g) { return fmt::format("customers/{}/adGroups/{}", kCustomer, g); };
  for (int c = 0; c < 200; ++c)
    out.push_back(object("campaign", campaign(c), std::nullopt,
                         Json{{"resource_name", campaign(c)},
                              {"name", fmt::format("Campaign {}", c)},
                              {"status", "ENABLED"},
                              {"advertising_channel_type", "SEARCH"}}));
  for (int g = 0; g < 5'000; ++g)
    out.push_back(object("ad_group", group(g), campaign(g / 25),
                         Json{{"resource_name", group(g)},
                              {"campaign", campaign(g / 25)},
                              {"name", fmt::format("Group {}", g)},
                              {"status", "ENABLED"}}));
  for (int k = 0; k < 35'000; ++k)
    out.push_back(object("ad_group_criterion", keyword_name(k), group(k / 7),
                         Json{{"resource_name", keyword_name(k)},
                              {"ad_group", group(k / 7)},
                              {"keyword.text", fmt::format("keyword {}", k)},
                              {"keyword.match_type", k % 2 ? "EXACT" : "PHRASE"},
                              {"status", "ENABLED"},
                              {"cpc_bid_micros", "1000000"}}));
  for (int a = 0; a < 9'800; ++a) {
    std::string name = fmt::format("customers/{}/adGroupAds/{}~{}", kCustomer, a / 2 % 5'000, 500000 + a);
    out.push_back(object("ad_group_ad", name, group(a / 2 % 5'000),
                         Json{{"resource_name", name},
                              {"ad_group", group(a / 2 % 5'000)},
                              {"status", "ENABLED"},
                              {"ad.responsive_search_ad.path1", "shoes"}}));
  }
  return out;
}

tarvo_engine::google_ads_pull::Post search_pages(const std::vector<MirroredObject>& objects) {
  auto rows = std::make_shared<std::map<std::string, std::vector<std::string>>>();
  for (const auto& o : objects) (*rows)[o.resource].push_back(row_of(o).dump());
  return [rows](std::string_view path, std::string_view body,
                std::chrono::seconds) -> std::expected<tarvo_engine::google_ads_pull::PostAnswer, errs::Error> {
    auto request = Json::parse(body);
    if (path.ends_with("googleAdsFields:search"))
      return tarvo_engine::google_ads_pull::PostAnswer{200, R"({"results":[]})"};
    std::string query = request["query"];
    auto from = query.find(" FROM ") + 6;
    std::string kind = query.substr(from, query.find(' ', from) - from);
    std::size_t start = request.contains("pageToken") ? std::stoul(request["pageToken"].get<std::string>()) : 0;
    const auto& all = (*rows)[kind];
    std::string page = "{\"results\":[";
    std::size_t end = std::min(all.size(), start + 10'000);
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) page += ',';
      page += all[i];
    }
    page += "]";
    if (end < all.size()) page += fmt::format(",\"nextPageToken\":\"{}\"", end);
    page += "}";
    return tarvo_engine::google_ads_pull::PostAnswer{200, std::move(page)};
  };
}

void seed(tarvo_engine::control::ControlDb& db, std::string_view id) {
  tarvo_engine::control::ControlDb::Hold hold(db);
  auto& conn = hold.connection();
  auto added = conn.exec(fmt::format(
      "INSERT INTO sources (id, name, connector, config, created_at, updated_at) VALUES ('{}', 'Ads', 'google_ads', "
      "'{{\"customer_id\":\"{}\"}}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
      id, kCustomer));
  if (!added) {
    std::fprintf(stderr, "seed: %s\n", added.error().chain().c_str());
    std::exit(1);
  }
  tarvo_engine::google_ads_pull::FetchedCopy copy{
      {kCustomer, "v23", "2026-12-01T00:00:00Z", 1'796'083'200'000'000}, std::nullopt, account()};
  auto saved = tarvo_engine::google_ads_pull::save_fetch(conn, id, copy);
  if (!saved) {
    std::fprintf(stderr, "seed: %s\n", saved.error().chain().c_str());
    std::exit(1);
  }
}

}  // namespace bench_google_ads
