#include "engine/mcp/query_data_ref.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "text/base64.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::query_data {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPrefix = "qref_local_v1_";

// The URL-safe alphabet without padding, read through the standard decoder
// (which also refuses stray bits in the last character).
std::optional<std::string> from_base64url(std::string_view encoded) {
  std::string standard;
  standard.reserve(encoded.size() + 2);
  for (char c : encoded) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard += '=';
  return text::from_base64(standard);
}

bool blank_text(const Json& card, std::string_view key) {
  auto it = card.find(key);
  return it == card.end() || !it->is_string() || text::trim_unicode(it->get_ref<const std::string&>()).empty();
}

std::optional<std::string> optional_text(const Json& object, std::string_view key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) ok = false;
  return ok ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> encode_query_ref(const LocalQueryRef& reference) {
  Json json = {{"version", reference.version},
               {"analysisType", reference.analysis_type},
               {"querySpec", reference.query_spec.get()},
               {"recommendedChartType", reference.recommended_chart_type}};
  if (reference.title) json["title"] = *reference.title;
  if (reference.description) json["description"] = *reference.description;
  if (reference.column_mapping) json["columnMapping"] = reference.column_mapping->get();
  try {
    return fmt::format("{}{}", kPrefix, text::base64url(json.dump()));
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize query_ref: {}", e.what()));
  }
}

std::optional<LocalQueryRef> read_query_ref(std::string_view text) {
  // A field written twice is damage, though the JSON reader would keep the
  // last; other keys are skipped whatever they hold.
  static constexpr std::string_view kFields[] = {"version", "analysisType", "querySpec",    "recommendedChartType",
                                                 "title",   "description",  "columnMapping"};
  // The JSON library copies a value recursively: a reference nested past
  // reason is damage too.
  if (decode::nests_deeper_than(text, decode::kOutsideNesting)) return std::nullopt;
  std::set<std::string> seen;
  bool repeated = false;
  Json::parser_callback_t note = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth != 1 || event != Json::parse_event_t::key) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    bool field = false;
    for (auto f : kFields) field = field || f == key;
    if (field && !seen.insert(key).second) repeated = true;
    return true;
  };
  Json json = Json::parse(text, note, false);
  if (json.is_discarded() || !json.is_object() || repeated) return std::nullopt;
  auto version = json.find("version");
  if (version == json.end() || !version->is_number_integer()) return std::nullopt;
  if (!version->is_number_unsigned() && version->get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  if (version->get<std::uint64_t>() > 255) return std::nullopt;
  auto type = json.find("analysisType");
  auto spec = json.find("querySpec");
  auto chart = json.find("recommendedChartType");
  if (type == json.end() || !type->is_string() || spec == json.end() || chart == json.end() || !chart->is_string()) {
    return std::nullopt;
  }
  LocalQueryRef reference;
  reference.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  reference.analysis_type = type->get<std::string>();
  reference.query_spec = JsonValue(*spec);
  reference.recommended_chart_type = chart->get<std::string>();
  bool ok = true;
  reference.title = optional_text(json, "title", ok);
  reference.description = optional_text(json, "description", ok);
  if (!ok) return std::nullopt;
  auto mapping = json.find("columnMapping");
  if (mapping != json.end() && !mapping->is_null()) reference.column_mapping = JsonValue(*mapping);
  return reference;
}

std::expected<void, std::string> decode_query_ref(Json& card) {
  if (!card.is_object()) return {};
  auto it = card.find("query_ref");
  if (it == card.end()) it = card.find("queryRef");
  if (it == card.end()) return {};
  Json value = std::move(*it);
  card.erase(it);
  if (value.is_null()) return {};
  if (!value.is_string())
    return std::unexpected(std::string("Card `query_ref` must be a string returned by query_data."));
  std::string_view trimmed = text::trim_unicode(value.get_ref<const std::string&>());
  if (trimmed.size() < kPrefix.size() || !trimmed.starts_with(kPrefix)) {
    return std::unexpected(std::string(
        "This query_ref did not come from query_data. Run query_data first and pass the query_ref it returned."));
  }
  auto bytes = from_base64url(trimmed.substr(kPrefix.size()));
  auto reference = bytes ? read_query_ref(*bytes) : std::nullopt;
  if (!reference) return std::unexpected(std::string("query_ref is damaged. Run query_data again."));
  if (reference->version != 1 || !reference->query_spec.get().is_object()) {
    return std::unexpected(std::string("query_ref is damaged or unsupported. Run query_data again."));
  }
  card["querySpec"] = reference->query_spec.get();
  if (blank_text(card, "chartType")) card["chartType"] = reference->recommended_chart_type;
  if (blank_text(card, "title")) {
    if (reference->title) {
      card["title"] = *reference->title;
    } else if (reference->description) {
      card["title"] = *reference->description;
    }
  }
  if (!card.contains("columnMapping") && reference->column_mapping) {
    card["columnMapping"] = reference->column_mapping->get();
  }
  return {};
}

}  // namespace tarvo_engine::mcp::query_data
