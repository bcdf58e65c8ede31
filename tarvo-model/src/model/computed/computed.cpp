// model/computed/computed.cpp: computed-property definitions and their SQL.
#include "model/computed/computed.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "decode/json_writer.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "model/formula/formula.hpp"
#include "model/formula/syntax.hpp"
#include "model/grouping/config.hpp"
#include "model/grouping/sql.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace tarvo_model::computed {

namespace {

std::unexpected<ComputedError> refuse(std::string message) {
  return std::unexpected(errs::failure(ComputedErrorKind::Invalid, std::move(message)));
}

// The last value of `key` in an object, as JSON readers keep the last of a repeat.
std::optional<std::string_view> text_key(const decode::Node& config, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& e : config.entries())
    if (e.key == key) found = e.value.kind == decode::Kind::String ? std::optional(e.value.text()) : std::nullopt;
  return found;
}

std::string quote_identifier(std::string_view s) { return grouping::quote_identifier(s); }

}  // namespace

std::string kind(const decode::Node& config) {
  auto k = text_key(config, "kind");
  return k ? std::string(*k) : "classifier";
}

std::string level(const decode::Node& config) {
  auto l = text_key(config, "propertySource");
  return l ? std::string(*l) : "events";
}

std::expected<std::string, ComputedError> property_name(std::string_view dimension) {
  auto chars = formula::code_points(text::trim_unicode(dimension));
  std::string name;
  for (char32_t c : chars) {
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))
      name += static_cast<char>(c);
    else if (c >= U'A' && c <= U'Z')
      name += static_cast<char>(c - U'A' + U'a');
    else if (c == 0x212A)  // KELVIN SIGN lower-cases to the letter k
      name += 'k';
    else if (c == 0x0130)  // capital I with dot lower-cases to i and a combining dot
      name += "i_";
    else
      name += '_';
  }
  auto first = name.find_first_not_of('_');
  name = first == std::string::npos ? std::string() : name.substr(first);
  if (name.empty() || name.size() > 64) return refuse("Dimension is required (e.g. channel, device_class)");
  return name;
}

const std::vector<std::string>& standard_customer_columns() {
  static const std::vector<std::string> columns = {
      "vuid",    "primary_email", "primary_phone",    "full_name",     "first_name",   "last_name",  "country",
      "region",  "city",          "postal_code",      "emails",        "phones",       "device_ids", "customer_ids",
      "sources", "source_count",  "identifier_count", "first_seen_at", "last_seen_at", "updated_at", "resolved_at"};
  return columns;
}

bool customers_column_taken(std::string_view name) {
  const auto& standard = standard_customer_columns();
  return name == "properties" || std::find(standard.begin(), standard.end(), name) != standard.end();
}

const decode::Struct<FormulaSpec>& decode_shape(decode::Tag<FormulaSpec>) {
  static const auto shape = [] {
    decode::Struct<FormulaSpec> s("FormulaSpec");
    s.required("expression", &FormulaSpec::expression);
    s.custom("eventName", decode::Presence::Defaulted, [](decode::Context& c, const decode::Node& n, FormulaSpec& out) {
      if (decode::is_null(c, n)) {
        out.event_name.reset();
        return true;
      }
      return decode::decode_string(c, n, out.event_name.emplace());
    });
    return s;
  }();
  return shape;
}

const decode::Struct<FormulaConfig>& decode_shape(decode::Tag<FormulaConfig>) {
  static const auto shape = decode::Struct<FormulaConfig>("FormulaConfig")
                                .required("dimension", &FormulaConfig::dimension)
                                .required("kind", &FormulaConfig::kind)
                                .required("propertySource", &FormulaConfig::property_source)
                                .required("formula", &FormulaConfig::formula)
                                .defaulted("channels", &FormulaConfig::channels);
  return shape;
}

std::expected<FormulaConfig, ComputedError> formula_config(const decode::Node& stored) {
  auto read = decode::from_node<FormulaConfig>(stored, decode::Dialect::Json);
  if (!read) return refuse("Formula: Write a formula.");
  FormulaConfig config = std::move(*read);
  auto name = property_name(config.dimension);
  if (!name) return std::unexpected(name.error());
  config.dimension = std::move(*name);
  config.channels.clear();
  bool users = config.property_source == "user_profile";
  if (config.property_source != "events" && !users) return refuse("A formula describes Events or Users here.");
  if (users) config.formula.event_name.reset();
  config.formula.expression = std::string(text::trim_unicode(config.formula.expression));
  formula::PassThroughResolver names;
  auto compiled = formula::compile(config.formula.expression, names);
  if (!compiled) return refuse("Formula: " + compiled.error().message);
  // A property beside a column of the same name would be renamed by DuckDB,
  // and its readers would read the other column.
  if (users && customers_column_taken(config.dimension))
    return refuse(fmt::format("Customers already has a column {}; choose another property name.", config.dimension));
  const auto& events = grouping::event_columns();
  if (!users && std::find(events.begin(), events.end(), config.dimension) != events.end())
    return refuse(fmt::format("Events already has a column {}; choose another property name.", config.dimension));
  return config;
}

std::string write(const FormulaConfig& config) {
  decode::JsonWriter w;
  w.begin_object()
      .member("dimension", config.dimension)
      .member("kind", config.kind)
      .member("propertySource", config.property_source)
      .key("formula")
      .begin_object()
      .member("expression", config.formula.expression)
      .member("eventName", config.formula.event_name)
      .end_object()
      .key("channels")
      .begin_array();
  for (const auto& c : config.channels) w.raw(grouping::json_text(c));
  w.end_array().end_object();
  return w.take();
}

namespace {

// Numbers each property name once, in order of first use: __fp_0, __fp_1, …
class EventColumns final : public formula::PropertyResolver {
 public:
  std::string resolve(std::string_view name) override {
    auto it = std::find(names_.begin(), names_.end(), name);
    auto i = static_cast<std::size_t>(it - names_.begin());
    if (it == names_.end()) names_.emplace_back(name);
    return fmt::format("__fp_{}", i);
  }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// Known columns directly, any other name from the customer's `properties`.
class CustomerColumns final : public formula::PropertyResolver {
 public:
  CustomerColumns(std::string_view alias, const std::set<std::string>& known) : alias_(alias), known_(known) {}
  std::string resolve(std::string_view name) override {
    if (known_.contains(std::string(name)))
      return fmt::format("CAST({}.{} AS VARCHAR)", alias_, quote_identifier(name));
    return properties_member_sql(alias_, name);
  }

 private:
  std::string alias_;
  const std::set<std::string>& known_;
};

std::string formula_failure(const formula::FormulaError& e) { return "Formula: " + e.message; }

}  // namespace

std::string properties_member_sql(std::string_view alias, std::string_view key) {
  return fmt::format("json_extract_string({}.properties, {})", alias, sqltext::literal(sqltext::json_key_path(key)));
}

std::expected<std::string, ComputedError> formula_events_select(const FormulaConfig& config) {
  EventColumns columns;
  auto compiled = formula::compile(config.formula.expression, columns);
  if (!compiled) return refuse(formula_failure(compiled.error()));
  std::string value = compiled->sql;
  if (config.formula.event_name)
    value = fmt::format("CASE WHEN event_name = {} THEN {} END", grouping::quote_literal(*config.formula.event_name),
                        compiled->sql);
  const auto& names = columns.names();
  if (names.empty())
    return fmt::format("SELECT *, ({}) AS {} FROM models.events", value, quote_identifier(config.dimension));
  std::string drop, reads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) {
      drop += ", ";
      reads += ", ";
    }
    drop += fmt::format("__fp_{}", i);
    reads += fmt::format("CAST({} AS VARCHAR) AS __fp_{}", grouping::property_sql(names[i]), i);
  }
  return fmt::format("SELECT * EXCLUDE ({}), ({}) AS {} FROM (SELECT *, {} FROM models.events)", drop, value,
                     quote_identifier(config.dimension), reads);
}

std::expected<std::string, ComputedError> formula_users_sql_over(const FormulaConfig& config, std::string_view alias,
                                                                 const std::set<std::string>& known) {
  CustomerColumns columns(alias, known);
  auto compiled = formula::compile(config.formula.expression, columns);
  if (!compiled) return refuse(formula_failure(compiled.error()));
  return std::move(compiled->sql);
}

std::string customers_base_sql(const std::vector<SourceProperty>& properties,
                               const std::optional<AggregatePart>& aggregates,
                               const std::vector<UserFeature>& features) {
  std::string items;
  for (const auto& p : properties) {
    const auto text = properties_member_sql("c", p.key);
    // DuckDB's cast of a text to TIMESTAMP keeps the wall clock of a time
    // written with a UTC offset and drops the offset; a time is read as the
    // instant it names, as the warehouse load reads it.
    const auto value = p.sql_type == "TIMESTAMP" ? tarvo_ingest::duckdb::text_instant(text)
                                                 : fmt::format("TRY_CAST({} AS {})", text, p.sql_type);
    items += fmt::format(", {} AS {}", value, quote_identifier(p.column));
  }
  if (aggregates) items += aggregates->select_items;
  std::string joins;
  for (std::size_t i = 0; i < features.size(); ++i) {
    const auto& f = features[i];
    std::string alias = fmt::format("__uf_{}", i);
    std::string inner = fmt::format("CAST({} AS VARCHAR) AS \"__tarvo_vuid\"", quote_identifier(f.id_column));
    for (const auto& [source, output] : f.columns) {
      std::string inner_name = quote_identifier(fmt::format("__col_{}", output));
      items += fmt::format(", {}.{} AS {}", alias, inner_name, quote_identifier(output));
      inner += fmt::format(", {} AS {}", quote_identifier(source), inner_name);
    }
    joins += fmt::format(" LEFT JOIN (SELECT {} FROM {}) AS {} ON c.vuid = {}.\"__tarvo_vuid\"", inner, f.relation,
                         alias, alias);
  }
  return fmt::format("SELECT c.*{} FROM identity.customer_list AS c{}{}", items,
                     aggregates ? aggregates->join_clause : std::string(), joins);
}

std::expected<std::string, ComputedError> customers_sql_with(const std::vector<SourceProperty>& properties,
                                                             const std::optional<AggregatePart>& aggregates,
                                                             const std::vector<std::string>& extra_columns,
                                                             const std::vector<UserFeature>& features,
                                                             const std::vector<FormulaConfig>& formulas) {
  std::string base = customers_base_sql(properties, aggregates, features);
  if (formulas.empty()) return base;
  std::set<std::string> known(standard_customer_columns().begin(), standard_customer_columns().end());
  for (const auto& p : properties) known.insert(p.column);
  known.insert(extra_columns.begin(), extra_columns.end());
  for (const auto& f : features)
    for (const auto& [source, output] : f.columns) known.insert(output);
  std::string items;
  for (const auto& f : formulas) {
    auto sql = formula_users_sql_over(f, "base", known);
    if (!sql) return sql;
    items += fmt::format(", ({}) AS {}", *sql, quote_identifier(f.dimension));
  }
  return fmt::format("SELECT base.*{} FROM ({}) AS base", items, base);
}

}  // namespace tarvo_model::computed
