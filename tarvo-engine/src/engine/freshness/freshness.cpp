#include "engine/freshness/freshness.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/duckdb/warehouse_open.hpp"

namespace tarvo_engine::freshness {

namespace {

std::string sql_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

bool enabled_in(const nlohmann::json& settings, const std::string& stream) {
  if (!settings.is_array()) return false;
  for (const auto& s : settings) {
    if (!s.is_object()) continue;
    auto name = s.find("stream");
    auto enabled = s.find("enabled");
    if (name != s.end() && name->is_string() && *name == stream && enabled != s.end() && enabled->is_boolean() &&
        enabled->get<bool>()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string table_key(const StreamDefinition& stream) {
  return stream.second.output.table_suffix ? *stream.second.output.table_suffix : stream.first;
}

std::optional<std::string> table_select(const std::vector<StreamDefinition>& streams, const nlohmann::json& settings,
                                        std::vector<std::string>& listed, const nlohmann::json& table,
                                        const DatingColumn& dating_column) {
  if (!table.is_object()) return std::nullopt;
  auto name = table.find("name");
  if (name == table.end() || !name->is_string()) return std::nullopt;
  auto key = table.find("stream");
  if (key == table.end() || !key->is_string()) return std::nullopt;
  const StreamDefinition* stream = nullptr;
  for (const auto& s : streams) {
    if (table_key(s) == key->get_ref<const std::string&>()) {
      stream = &s;
      break;
    }
  }
  if (!stream) return std::nullopt;
  bool enabled = enabled_in(settings, stream->first);
  auto dating = dating_column(*stream);
  if (!dating || !enabled) return std::nullopt;
  if (!dating->lag_checked) listed.push_back(stream->first);
  return fmt::format("SELECT '{}' AS stream, CAST(max({}) AS VARCHAR) AS newest FROM {}", sql_text(stream->first),
                     dating->expression, tarvo_ingest::duckdb::qualified("raw", name->get_ref<const std::string&>()));
}

std::optional<FreshnessPair> find_pair(const std::vector<FreshnessPair>& pairs, std::string_view stream) {
  for (const auto& p : pairs) {
    if (p.first == stream) return p;
  }
  return std::nullopt;
}

}  // namespace tarvo_engine::freshness
