#include "engine/google_ads_pull/reads.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "engine/google_ads_pull/page_rows.hpp"
#include "engine/http_client/http_client.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

using Json = nlohmann::ordered_json;

constexpr auto field_page_limit = std::chrono::seconds(60);
constexpr auto object_page_limit = std::chrono::seconds(120);

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The page token of the next page; empty when the pages are done.
std::string next_token(const Json& page) {
  const Json* token = member(page, "nextPageToken");
  return token && token->is_string() ? token->get<std::string>() : std::string();
}

std::string reason_of(const Json& answer) {
  const Json* found = nullptr;
  for (const char* pointer : {"/error/details/0/errors/0/message", "/error/message"}) {
    auto p = Json::json_pointer(pointer);
    if (answer.is_object() && answer.contains(p)) {
      found = &answer.at(p);
      break;
    }
  }
  return found && found->is_string() ? found->get<std::string>() : "no reason given";
}

// A failed POST under `sentence`, unless it stopped short with a sentence
// of its own.
errs::Error unreached(errs::Error error, std::string sentence) {
  if (error.find<StoppedShort>()) return error;
  return std::move(error).context(std::move(sentence));
}

std::string spaced(std::string_view resource) {
  std::string out(resource);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

}  // namespace

std::expected<void, errs::Error> validate_response(const nlohmann::ordered_json& page) {
  const Json* results = member(page, "results");
  const Json* mask = member(page, "fieldMask");
  const Json* token = member(page, "nextPageToken");
  bool rows = results ? results->is_array() : (mask && mask->is_string());
  bool token_ok = !token || token->is_string();
  bool more = token && token->is_string() && !token->get_ref<const std::string&>().empty();
  if (rows && token_ok && (!more || (results && results->is_array() && !results->empty()))) return {};
  return std::unexpected(errs::Error("Google returned an unexpected Google Ads response. Try pulling again."));
}

std::expected<std::set<std::string>, errs::Error> read_selectable(const Post& post, std::string_view api_version) {
  std::set<std::string> names;
  std::string token;
  const std::string path = fmt::format("{}/googleAdsFields:search", api_version);
  do {
    Json body = {{"query", "SELECT name, selectable WHERE category = 'ATTRIBUTE' AND selectable = true"},
                 {"pageSize", 10000}};
    if (!token.empty()) body["pageToken"] = token;
    auto answer = post(path, body.dump(), field_page_limit);
    if (!answer) {
      return std::unexpected(unreached(std::move(answer.error()),
                                       "Could not reach Google to read which Google Ads fields can be pulled."));
    }
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected(
          errs::Error(fmt::format("Google did not say which Google Ads fields can be pulled ({} {}).", answer->status,
                                  http_client::reason_phrase(answer->status))));
    }
    auto page = Json::parse(answer->body, nullptr, false);
    if (page.is_discarded()) return std::unexpected(errs::Error("the answer of Google Ads is not JSON"));
    if (const Json* results = member(page, "results")) {
      if (!results->is_array())
        return std::unexpected(errs::Error("Google returned an unreadable Google Ads field list."));
      for (const auto& r : *results) {
        const Json* selectable = member(r, "selectable");
        const Json* name = member(r, "name");
        if (selectable && selectable->is_boolean() && selectable->get<bool>() && name && name->is_string())
          names.insert(name->get<std::string>());
      }
    }
    token = next_token(page);
  } while (!token.empty());
  if (names.empty()) return std::unexpected(errs::Error("Google listed no Google Ads fields that can be pulled."));
  return names;
}

std::expected<void, errs::Error> search(const Post& post, const google_ads_types::TypeList& types,
                                        const PullPlanEntry& entry, std::string_view gaql, std::string_view customer_id,
                                        std::vector<control::google_ads::MirroredObject>& out) {
  auto found = types.resources.find(std::string(entry.resource));
  if (found == types.resources.end())
    return std::unexpected(errs::Error(fmt::format("Google Ads has no type {}.", entry.resource)));
  const auto& type = found->second;
  const std::string path = fmt::format("{}/customers/{}/googleAds:search", types.api_version, customer_id);
  std::string token;
  do {
    Json body = {{"query", gaql}};
    if (!token.empty()) body["pageToken"] = token;
    auto answer = post(path, body.dump(), object_page_limit);
    if (!answer)
      return std::unexpected(unreached(std::move(answer.error()), "Could not reach Google Ads. Try pulling again."));
    // Most pages read in one pass; any other is read as a tree below.
    if (answer->status >= 200 && answer->status <= 299) {
      if (auto rows = page_rows(answer->body, type, entry)) {
        for (auto& o : rows->objects) out.push_back(std::move(o));
        token = std::move(rows->next_page_token);
        continue;
      }
    }
    // A page nested deeper than any answer of Google's is not read: the
    // library copies and writes values recursively.
    if (decode::nests_deeper_than(answer->body, decode::kOutsideNesting)) {
      return std::unexpected(
          errs::Error("the answer nests too deep").context("Google returned an unreadable Google Ads answer."));
    }
    auto page = Json::parse(answer->body, nullptr, false);
    if (page.is_discarded()) {
      return std::unexpected(
          errs::Error("the answer is not JSON").context("Google returned an unreadable Google Ads answer."));
    }
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected(errs::Error(
          fmt::format("Google Ads did not send the {} objects: {}", spaced(entry.resource), reason_of(page))));
    }
    if (auto checked = validate_response(page); !checked) return checked;
    if (auto results = page.find("results"); results != page.end() && results->is_array()) {
      for (auto& row : *results) {
        auto object = object_from(type, entry, std::move(row));
        if (!object) return std::unexpected(std::move(object.error()));
        out.push_back(std::move(*object));
      }
    }
    token = next_token(page);
  } while (!token.empty());
  return {};
}

std::expected<std::vector<control::google_ads::MirroredObject>, errs::Error> read_account(
    const Post& post, const google_ads_types::TypeList& types, std::string_view customer_id) {
  std::vector<control::google_ads::MirroredObject> objects;
  for (const auto& entry : pull_plan()) {
    auto gaql = query(types, entry);
    if (!gaql) return std::unexpected(std::move(gaql.error()));
    if (auto r = search(post, types, entry, *gaql, customer_id, objects); !r)
      return std::unexpected(std::move(r.error()));
  }
  return objects;
}

}  // namespace tarvo_engine::google_ads_pull
