/*
 * Lowers report filters into the query IR and builds the pieces reports share: person keys, cohort
 * buckets, result columns and registry datasets. A filter runs from lower_filter through
 * scalar_param or filter_values to predicate, while ensure_field adds the property it names to the
 * registry. That registry is the shared state: a dataset has to be in it before ensure_field or
 * person_key_field can add a field. The person functions that take a table all rest on
 * person_columns, so the SQL, its integer test and the registered field agree.
 */
#include "query/bridge/blocks.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "query/spec/vocabulary.hpp"
#include "query/time/calendar.hpp"
#include "query/time/zone.hpp"

namespace tarvo_query::bridge {
namespace {

using error::QueryError;
using spec::FilterOperator;
using std::chrono::sys_days;
using std::chrono::year_month_day;

bool has(const Columns& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// Numbers arrive as doubles, so whole ones are turned into 64-bit integers: 5.0 is bound as 5 and
// 5.5 stays a double. A null value becomes an empty parameter.
std::expected<ir::SqlParam, QueryError> scalar(const spec::FilterScalar& s) {
  if (std::holds_alternative<spec::NullValue>(s.value)) return ir::SqlParam{};
  if (const bool* b = std::get_if<bool>(&s.value)) return ir::SqlParam{*b};
  if (const double* n = std::get_if<double>(&s.value)) {
    // This is 2 to the power 63, which a double holds exactly, unlike INT64_MAX, which is one
    // less.
    constexpr double two63 = 9223372036854775808.0;
    if (std::isfinite(*n) && std::trunc(*n) == *n && std::fabs(*n) <= two63) {
      // Only 2^63 itself gets here. Casting it to int64 would be undefined, so it becomes
      // INT64_MAX. The lower end, -2^63, fits and is cast as it is.
      if (*n >= two63) return ir::SqlParam{INT64_MAX};
      return ir::SqlParam{static_cast<std::int64_t>(*n)};
    }
    return ir::SqlParam{*n};
  }
  return ir::SqlParam{std::get<std::string>(s.value)};
}

}  // namespace

// Leaves an unknown dataset and an already defined field alone, so typed bindings from
// register_table_dataset are not overwritten by a text one.
void ensure_field(registry::SemanticRegistry& registry, std::string_view dataset, const Columns& columns,
                  std::string_view field) {
  auto at = registry.datasets.find(std::string(dataset));
  if (at == registry.datasets.end() || at->second.fields.contains(std::string(field))) return;
  using B = registry::FieldBinding;
  B binding{B::Column{std::string(field), registry::ValueType::Text}};
  // A real column wins over a JSON key of the same name. Only a name that is no column is read
  // from properties, and if there is no properties column either, the plain column binding stays.
  if (!has(columns, field) && has(columns, "properties"))
    binding = B{B::Json{"properties", std::string(field), registry::ValueType::Text}};
  at->second.fields.insert_or_assign(std::string(field), registry::FieldDef{std::string(field), std::move(binding)});
}

// A missing value and a list are both errors here, even a list of one. An explicit null is a value
// and passes.
std::expected<ir::SqlParam, QueryError> scalar_param(const std::optional<spec::FilterValue>& value) {
  if (!value || std::holds_alternative<std::vector<spec::FilterScalar>>(value->value))
    return std::unexpected(QueryError::invalid_query("Filter requires a scalar value."));
  spec::FilterScalar s;
  std::visit(
      [&](const auto& v) {
        // The visitor is compiled for every alternative, and a list cannot be assigned to a
        // scalar. The compile-time test removes that branch; the check above has already returned
        // for lists.
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::vector<spec::FilterScalar>>) s.value = v;
      },
      value->value);
  return scalar(s);
}

// Accepts a list or a single scalar, so In with the value 5 works like In with [5]. An empty list
// gives an empty result without an error, and the first member that cannot be converted ends the
// whole conversion.
std::expected<std::vector<ir::SqlParam>, QueryError> filter_values(const std::optional<spec::FilterValue>& value) {
  if (value) {
    if (const auto* list = std::get_if<std::vector<spec::FilterScalar>>(&value->value)) {
      std::vector<ir::SqlParam> out;
      for (const auto& member : *list) {
        auto p = scalar(member);
        if (!p) return std::unexpected(std::move(p.error()));
        out.push_back(std::move(*p));
      }
      return out;
    }
  }
  auto one = scalar_param(value);
  if (!one) return std::unexpected(std::move(one.error()));
  return std::vector<ir::SqlParam>{std::move(*one)};
}

// An empty optional means the filter is not on a property and the caller has to deal with it; it
// is not an error. The property is registered before the operator is looked at, so the registry
// can change even when an error is returned.
std::expected<std::optional<ir::FilterExpr>, QueryError> lower_filter(registry::SemanticRegistry& registry,
                                                                      std::string_view dataset, const Columns& columns,
                                                                      const spec::QueryFilterV2& filter) {
  const auto* property = std::get_if<spec::PropertyRef>(&filter.field.ref);
  if (property == nullptr) return std::optional<ir::FilterExpr>{};
  ensure_field(registry, dataset, columns, property->property);
  auto field = ir::FieldRef::local(property->property);
  auto one = [&](ir::FilterOp op) -> std::expected<std::optional<ir::FilterExpr>, QueryError> {
    auto value = scalar_param(filter.value);
    if (!value) return std::unexpected(std::move(value.error()));
    return predicate(field, op, {std::move(*value)});
  };
  auto many = [&](ir::FilterOp op) -> std::expected<std::optional<ir::FilterExpr>, QueryError> {
    auto values = filter_values(filter.value);
    if (!values) return std::unexpected(std::move(values.error()));
    return predicate(field, op, std::move(*values));
  };
  switch (filter.op) {
    case FilterOperator::Eq:
      return one(ir::FilterOp::Eq);
    case FilterOperator::Neq:
      return one(ir::FilterOp::Neq);
    case FilterOperator::Contains:
      return one(ir::FilterOp::Contains);
    case FilterOperator::Gt:
      return one(ir::FilterOp::Gt);
    case FilterOperator::Gte:
      return one(ir::FilterOp::Gte);
    case FilterOperator::Lt:
      return one(ir::FilterOp::Lt);
    case FilterOperator::Lte:
      return one(ir::FilterOp::Lte);
    case FilterOperator::IsSet:
      return predicate(field, ir::FilterOp::IsNotNull, {});
    case FilterOperator::IsNotSet:
      return predicate(field, ir::FilterOp::IsNull, {});
    case FilterOperator::In:
      return many(ir::FilterOp::In);
    case FilterOperator::NotIn:
      return many(ir::FilterOp::NotIn);
    // Becomes two comparisons with both ends included: [10, 20] turns into >= 10 AND <= 20. The
    // bounds are used in the order given, and a single scalar fails the count of two.
    case FilterOperator::Between: {
      auto values = filter_values(filter.value);
      if (!values) return std::unexpected(std::move(values.error()));
      if (values->size() != 2)
        return std::unexpected(QueryError::invalid_query("Between filter requires exactly 2 values."));
      return ir::FilterExpr{ir::FilterExpr::And{
          {predicate(field, ir::FilterOp::Gte, {(*values)[0]}), predicate(field, ir::FilterOp::Lte, {(*values)[1]})}}};
    }
    // These are named instead of caught by a default, so a compiler's switch warning can point out
    // a newly added operator. They leave the switch for the unsupported error below.
    case FilterOperator::NotContains:
    case FilterOperator::RegexContains:
    case FilterOperator::RegexNotContains:
      break;
  }
  return std::unexpected(QueryError::unsupported(
      fmt::format("Filter operator \"{}\" is not supported in this report yet.", spec::name_of(filter.op))));
}

// Picks one column by name alone and falls back to user_id without checking that it exists. Unlike
// person_key_sql, it does not combine several columns.
std::string person_key_column(const Columns& columns) {
  if (has(columns, "person_key")) return "person_key";
  if (has(columns, "vuid")) return "vuid";
  return "user_id";
}

namespace {

// The name of the person field added to a dataset; no column of a real
// table is expected to take it.
constexpr std::string_view kPersonField = "__tarvo_person";

// The columns that name a person, in order of trust; the anonymous id only
// where `identifiers` is the canonical struct holding it.
std::vector<std::string> person_columns(const catalog::PhysicalTable& table) {
  // vuid counts only where person_key is absent, while user_id is added next to either. The order
  // here becomes the order of the COALESCE in person_key_sql.
  std::vector<std::string> out;
  if (table.has_column("person_key"))
    out.push_back("person_key");
  else if (table.has_column("vuid"))
    out.push_back("vuid");
  if (table.has_column("user_id")) out.push_back("user_id");
  if (auto type = table.column_types.find("identifiers"); type != table.column_types.end()) {
    const std::string_view t = type->second;
    // Matches the struct's type text. The bracket or comma before the name and the space after it
    // demand a whole field name, so last_anonymous_id does not count.
    if (t.starts_with("STRUCT(") &&
        (t.find("(anonymous_id ") != std::string_view::npos || t.find(", anonymous_id ") != std::string_view::npos))
      out.push_back("identifiers");
  }
  return out;
}

}  // namespace

// A single plain column is returned bare and keeps its type. Otherwise the candidates are joined
// as text and the first one filled wins. For alias e with person_key and user_id, a row with an
// empty person_key is known by its user_id.
std::string person_key_sql(const catalog::PhysicalTable& table, std::string_view alias) {
  auto columns = person_columns(table);
  auto part = [&](const std::string& column) {
    if (column == "identifiers") return fmt::format("struct_extract({}.\"identifiers\", 'anonymous_id')", alias);
    return fmt::format("{}.\"{}\"", alias, column);
  };
  if (columns.empty()) return part("user_id");
  if (columns.size() == 1 && columns[0] != "identifiers") return part(columns[0]);
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    // The cast gives the columns one common type for COALESCE. NULLIF turns an empty string into
    // null, which would otherwise stop the search at a blank id.
    out += fmt::format("NULLIF(CAST({} AS VARCHAR), '')", part(column));
  }
  return fmt::format("COALESCE({})", out);
}

// True only where person_key_sql returns a bare column, since the combined form is text even if
// its parts are integers. The two conditions must be kept in step with that function. A column of
// unknown type answers false.
bool person_key_is_integer(const catalog::PhysicalTable& table) {
  auto columns = person_columns(table);
  const std::string column = columns.empty() ? "user_id" : columns[0];
  if (columns.size() > 1 || column == "identifiers") return false;
  auto type = table.column_types.find(column);
  if (type == table.column_types.end()) return false;
  return type->second == "BIGINT" || type->second == "INTEGER" || type->second == "SMALLINT" ||
         type->second == "TINYINT";
}

// Returns a field name, not SQL. One plain column serves under its own name; a combined key is
// stored in the dataset as an expression field under the reserved name. That name is returned even
// if the dataset is not registered, so the dataset should be registered first.
std::string person_key_field(registry::SemanticRegistry& registry, std::string_view dataset,
                             const catalog::PhysicalTable& table) {
  auto columns = person_columns(table);
  if (columns.empty()) return "user_id";
  if (columns.size() == 1 && columns[0] != "identifiers") return columns[0];
  auto at = registry.datasets.find(std::string(dataset));
  if (at != registry.datasets.end())
    at->second.fields.insert_or_assign(
        std::string(kPersonField),
        registry::FieldDef{
            // The text {alias} goes in as the alias itself and stays in the stored SQL as a
            // placeholder, because fmt does not interpret braces inside an argument.
            std::string(kPersonField),
            {registry::FieldBinding::Expression{person_key_sql(table, "{alias}"), registry::ValueType::Text}}});
  return std::string(kPersonField);
}

// The grain codes are 0 for day, 1 for week, 2 for month and 3 for quarter; any other value means
// year. add_grains reads them the same way.
year_month_day bucket_start(year_month_day date, std::uint8_t grain, unsigned week_start) {
  switch (grain) {
    case 0:
      return date;
    case 1: {
      const auto days = sys_days(date);
      // Weekdays count from Sunday as 0. With weeks starting on Monday (1), a Wednesday goes back
      // (3 + 7 - 1) % 7 = 2 days and a Sunday goes back 6. Reducing week_start first lets 7 stand
      // for Sunday too and keeps the unsigned subtraction from wrapping.
      const unsigned back = (std::chrono::weekday(days).c_encoding() + 7 - week_start % 7) % 7;
      return year_month_day{days - std::chrono::days(back)};
    }
    case 2:
      return date.year() / date.month() / std::chrono::day(1);
    case 3: {
      // Integer division drops to the quarter's first month: for August, (8 - 1) / 3 * 3 + 1 = 7,
      // which is July.
      unsigned m = (unsigned(date.month()) - 1) / 3 * 3 + 1;
      return date.year() / std::chrono::month(m) / std::chrono::day(1);
    }
    default:
      return date.year() / std::chrono::January / std::chrono::day(1);
  }
}

// Returns the date unchanged when the step would leave the calendar's range, so a caller stepping
// forward can tell the end by comparing the two.
year_month_day add_grains(year_month_day date, std::uint8_t grain, std::uint32_t count) {
  if (grain == 0 || grain == 1) {
    year_month_day moved{sys_days(date) + std::chrono::days(std::int64_t{count} * (grain == 0 ? 1 : 7))};
    return moved.ok() ? moved : date;
  }
  const std::int64_t months = std::int64_t{count} * (grain == 2 ? 1 : grain == 3 ? 3 : 12);
  // std::chrono years run from -32767 to 32767, so no move of more than 70,000 years can land on a
  // valid one. Stopping here keeps huge counts out of the month arithmetic.
  if (months > 12 * 70000) return date;
  auto target = date.year() / date.month() + std::chrono::months(months);
  if (!target.ok() || int(target.year()) > 32767) return date;
  // The day is held to the target month's length: January 31 plus one month gives the last day of
  // February, not an invalid date.
  auto last = std::chrono::year_month_day_last(target.year(), std::chrono::month_day_last(target.month())).day();
  return target.year() / target.month() / std::min(date.day(), last);
}

// Labels the start of each bucket from the one holding `first` to the one holding `last`, both
// included. By month, mid January to early March gives three labels. There are none if the first
// bucket lies after the last.
CohortBuckets cohort_buckets(year_month_day first, year_month_day last, std::uint8_t grain, std::uint32_t periods,
                             unsigned week_start) {
  const auto a = bucket_start(first, grain, week_start);
  const auto b = bucket_start(last, grain, week_start);
  CohortBuckets out;
  for (auto d = a; sys_days(d) <= sys_days(b);) {
    out.labels.push_back(date_text(d));
    auto next = add_grains(d, grain, 1);
    // An unchanged date means add_grains has reached the end of the calendar; without this stop
    // the loop would never finish.
    if (next == d) break;
    d = next;
  }
  // The last cohort needs its own bucket plus `periods` more. With a March cohort and 2 periods,
  // the end is June 1 and the last observed day is May 31.
  auto end = add_grains(b, grain, periods + 1);
  out.observation_end = year_month_day{sys_days(end) - std::chrono::days(1)};
  return out;
}

std::string timestamp_text(std::chrono::sys_seconds instant) { return time::format_utc(instant); }
std::string date_text(year_month_day date) { return time::format_date(date); }

result::QueryResultColumn result_column(std::string key, std::string label, result::ColumnRole role,
                                        result::ColumnDataType type) {
  result::QueryResultColumn column;
  // The key is copied here because it is moved into the measure or dimension id further down; a
  // column gets just one of the two.
  column.key = key;
  column.label = std::move(label);
  column.role = role;
  column.data_type = type;
  if (role == result::ColumnRole::Measure)
    column.measure_id = std::move(key);
  else
    column.dimension_id = std::move(key);
  column.chartable = true;
  return column;
}

ir::FilterExpr predicate(ir::FieldRef field, ir::FilterOp op, std::vector<ir::SqlParam> values) {
  return ir::FilterExpr{ir::FilterExpr::Predicate{std::move(values), std::move(field), op}};
}

// A null flag counts as not deleted. The IsNull branch is needed because comparing null with false
// yields null in SQL, which would drop those rows.
ir::FilterExpr not_deleted() {
  auto flag = ir::FieldRef::local("is_deleted");
  return ir::FilterExpr{ir::FilterExpr::Or{
      {predicate(flag, ir::FilterOp::IsNull, {}), predicate(flag, ir::FilterOp::Eq, {ir::SqlParam{false}})}}};
}

QueryError people_table_error() {
  return QueryError::missing_table(
      "Cohort report requires a people table (gold.people / models.people / identity.customer_profiles).");
}

// Does nothing if the name already points to the same table, which keeps fields added later by
// ensure_field or person_key_field. If the table differs, the whole definition is replaced and
// those fields go with it.
void register_table_dataset(registry::SemanticRegistry& registry, std::string_view name,
                            const catalog::PhysicalTable& table) {
  auto at = registry.datasets.find(std::string(name));
  if (at != registry.datasets.end() && at->second.table == table.table_ref()) return;
  auto kind = name == "events"   ? registry::DatasetKind::Events
              : name == "people" ? registry::DatasetKind::People
                                 : registry::DatasetKind::Aggregate;
  registry::DatasetDef def{std::string(name), table.table_ref(), {}, std::nullopt, {}, kind};
  for (const auto& column : table.columns) {
    std::string type;
    if (auto t = table.column_types.find(column); t != table.column_types.end()) type = t->second;
    // Type names are compared in upper case, so bigint and BIGINT are read alike. A column without
    // a known type leaves the text empty and is treated as Text.
    for (char& c : type)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto value_type = registry::ValueType::Text;
    // The prefix test also covers variants such as TIMESTAMP WITH TIME ZONE, just as the one for
    // DECIMAL covers DECIMAL(38, 9).
    if (type.size() >= 9 && type.starts_with("TIMESTAMP"))
      value_type = registry::ValueType::Timestamp;
    else if (type == "DATE")
      value_type = registry::ValueType::Date;
    else if (type.find("INT") != std::string::npos)
      value_type = registry::ValueType::Integer;
    else if (type.starts_with("DOUBLE") || type.starts_with("FLOAT") || type.starts_with("DECIMAL"))
      value_type = registry::ValueType::Number;
    else if (type == "BOOL" || type == "BOOLEAN")
      value_type = registry::ValueType::Boolean;
    def.fields.insert_or_assign(column,
                                registry::FieldDef{column, {registry::FieldBinding::Column{column, value_type}}});
  }
  registry.datasets.insert_or_assign(std::string(name), std::move(def));
}

}  // namespace tarvo_query::bridge
