#include "engine/google_ads_pull/locations.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/trim.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPrefix = "geoTargetConstants/";
constexpr std::size_t kChunk = 500;

// The id of a well-formed resource name: 1 to 19 ASCII digits.
std::optional<std::string> place_id(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (!s.starts_with(kPrefix) || s.size() < 20 || s.size() > 38) return std::nullopt;
  std::string id = s.substr(kPrefix.size());
  for (char c : id)
    if (c < '0' || c > '9') return std::nullopt;
  return id;
}

struct Place {
  std::string id, name, status;
};

// A catalogue row {"geoTargetConstant": {resourceName, canonicalName,
// targetType, status}}, every member a text.
std::optional<Place> place_of(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("geoTargetConstant");
  if (it == row.end() || !it->is_object()) return std::nullopt;
  const Json& p = *it;
  for (const char* key : {"resourceName", "canonicalName", "targetType", "status"}) {
    auto m = p.find(key);
    if (m == p.end() || !m->is_string()) return std::nullopt;
  }
  auto id = place_id(p["resourceName"]);
  if (!id) return std::nullopt;
  return Place{*id, fmt::format("{} ({})", p["canonicalName"].get<std::string>(), p["targetType"].get<std::string>()),
               p["status"].get<std::string>()};
}

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x1F || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

const errs::Error unexpected_answer() {
  return errs::Error("Google returned an unexpected Google Ads response. Try pulling again.");
}

}  // namespace

std::set<std::string> location_ids(std::span<const control::google_ads::MirroredObject> objects) {
  std::set<std::string> ids;
  for (const auto& o : objects) {
    const Json& google = o.google.get();
    if (!google.is_object()) continue;
    auto it = google.find("location.geo_target_constant");
    if (it == google.end()) continue;
    if (auto id = place_id(*it)) ids.insert(std::move(*id));
  }
  return ids;
}

std::expected<control::google_ads::PlaceNames, errs::Error> place_names(const Post& post, std::string_view api_version,
                                                                        std::string_view customer_id,
                                                                        const std::set<std::string>& ids) {
  control::google_ads::PlaceNames out;
  std::vector<std::string> all(ids.begin(), ids.end());
  const std::string path = fmt::format("{}/customers/{}/googleAds:search", api_version, customer_id);
  for (std::size_t start = 0; start < all.size(); start += kChunk) {
    std::set<std::string> chunk(all.begin() + static_cast<std::ptrdiff_t>(start),
                                all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), start + kChunk)));
    std::string list;
    for (const auto& id : chunk) list += (list.empty() ? "" : ",") + id;
    std::set<std::string> named;
    std::optional<std::string> token;
    do {
      Json body{{"query",
                 "SELECT geo_target_constant.resource_name, geo_target_constant.canonical_name, "
                 "geo_target_constant.target_type, geo_target_constant.status FROM geo_target_constant WHERE "
                 "geo_target_constant.id IN (" +
                     list + ")"}};
      if (token) body["pageToken"] = *token;
      auto answer = post(path, body.dump(), std::chrono::seconds(120));
      if (!answer) return std::unexpected(std::move(answer.error()));
      auto page = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
      if (answer->status < 200 || answer->status > 299)
        return std::unexpected(errs::Error(fmt::format("Google answered the place names with {}", answer->status)));
      if (page.is_discarded()) return std::unexpected(unexpected_answer());
      if (auto valid = validate_response(page); !valid) return std::unexpected(std::move(valid.error()));
      if (auto results = page.find("results"); results != page.end()) {
        for (const auto& row : *results) {
          auto place = place_of(row);
          if (!place || !chunk.contains(place->id) || !named.insert(place->id).second)
            return std::unexpected(unexpected_answer());
          out[std::string(kPrefix) + place->id] = std::move(place->name);
        }
      }
      token.reset();
      if (auto next = page.find("nextPageToken"); next != page.end() && next->is_string() && !next->empty())
        token = next->get<std::string>();
    } while (token);
  }
  return out;
}

std::optional<std::string> place_query(std::string_view query) {
  std::string_view q = text::trim_unicode(query);
  if (q.empty() || characters(q) > 256 || control_character(q)) return std::nullopt;
  return std::string(q);
}

std::string suggest_body(std::string_view query) {
  return Json{{"locale", "en"}, {"locationNames", {{"names", Json::array({std::string(query)})}}}}.dump();
}

std::optional<nlohmann::ordered_json> suggestions(std::string_view body) {
  auto answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  Json out = Json::array();
  auto list = answer.find("geoTargetConstantSuggestions");
  if (list == answer.end()) return out;
  if (!list->is_array()) return std::nullopt;
  std::set<std::string> seen;
  for (const auto& row : *list) {
    // A row must read as a catalogue row; an unusable place is skipped.
    if (!row.is_object() || !row.contains("geoTargetConstant") || !row["geoTargetConstant"].is_object())
      return std::nullopt;
    for (const char* key : {"resourceName", "canonicalName", "targetType", "status"}) {
      auto m = row["geoTargetConstant"].find(key);
      if (m == row["geoTargetConstant"].end() || !m->is_string()) return std::nullopt;
    }
    auto place = place_of(row);
    if (!place || place->status != "ENABLED" || !seen.insert(place->id).second) continue;
    out.push_back(Json{{"key", place->id + "~0"}, {"name", place->name}, {"criterionResourceName", nullptr}});
  }
  return out;
}

}  // namespace tarvo_engine::google_ads_pull
