// Fuzz target: a model's name and SQL as a user types them, and a source's
// settings as the shipped model templates see them. The name's slug holds
// only a-z, 0-9 and single inner underscores; the check of the SQL either
// refuses it or gives one statement without a trailing semicolon whose
// tables are all ones Studio may read; every text setting becomes one SQL
// literal that DuckDB reads back as that text. A setting is a JSON string,
// so always UTF-8: other bytes are only made into a literal, not read back.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/store.hpp"
#include "engine/studio/analyze.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "text/utf8.hpp"

namespace {

duck::Connection& connection() {
  static std::optional<duck::Connection> conn = [] {
    auto c = tarvo_ingest::duckdb::open_in_memory();
    if (!c) std::abort();
    if (!c->query("CREATE SCHEMA raw; CREATE SCHEMA models; CREATE TABLE raw.orders (id INTEGER); "
                  "CREATE TABLE models.weekly (id INTEGER)")) {
      std::abort();
    }
    return std::optional<duck::Connection>(std::move(*c));
  }();
  return *conn;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  namespace models = tarvo_engine::models;
  const auto cut = input.find('\n');
  const auto name = input.substr(0, cut);
  const auto sql = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const auto slug = models::slugify(name);
  for (std::size_t i = 0; i < slug.size(); ++i) {
    const char c = slug[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '_' && i > 0 && slug[i - 1] != '_');
    if (!ok || (i + 1 == slug.size() && c == '_')) std::abort();
  }
  if (!slug.empty() && slug[0] >= '0' && slug[0] <= '9') std::abort();

  auto analysis = tarvo_engine::studio::analyze_with(connection(), sql);
  if (analysis) {
    if (analysis->sql.ends_with(";")) std::abort();
    for (const auto& t : analysis->tables) {
      if (t.schema != "raw" && t.schema != "models") std::abort();
    }
  }

  const auto value = std::string(sql);
  auto literals = models::config_as_literals(nlohmann::json{{"setting", value}});
  if (literals && text::valid_utf8(value)) {
    auto back = connection().query("SELECT " + (*literals)["setting"].get<std::string>());
    if (!back) std::abort();
    auto text = back->text(0, 0);
    if (!text || !*text || **text != value) std::abort();
  }
}
