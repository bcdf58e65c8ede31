// engine/metrics/spec.hpp: the definition document of a saved metric, its
// measures, outputs and formulas.
//
//   auto spec = metrics::spec::parse_metric_spec_text(stored_json);  // expected<MetricQuerySpecV2, std::string>
//   if (!spec) show(spec.error());      // "Invalid MetricQuerySpecV2 definition: missing field `version`"
//   auto tree = metrics::spec::validate_metric_formula("(A + B) / 2", 2);
//
// A definition is read from a JSON object (never a list form), each record
// by exact key names; keys a record does not know are skipped, a key given
// twice is refused, and null reads like an absent optional key. Reading
// keeps nothing and writes nothing: the stored text stays as received.
// Everything here is a pure function, safe from any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decode/node.hpp"
#include "query/formula/formula.hpp"
#include "query/spec/field_refs.hpp"

namespace tarvo_engine::metrics::spec {

enum class MetricTimeGrain : std::uint8_t { Day, Week, Month, Quarter, Year };
// "Unsupported time grain \"{}\". Use day, week, month, quarter, or year."
std::expected<MetricTimeGrain, std::string> parse_time_grain(std::string_view text);
std::string_view name_of(MetricTimeGrain g);

struct MeasureFormatSpec {
  std::optional<std::uint8_t> percent_scale;
  std::optional<std::string> unit;
  std::optional<std::string> custom_unit;
  std::optional<std::uint8_t> decimals;
  std::optional<bool> abbreviate;
  std::optional<std::string> target_direction;
};

struct OverTimeSpec {
  std::string statistic;
  std::string period;
};

struct OutputCalculationSpec {
  std::string aggregation;
  std::optional<std::string> property;
};

// Which people count in an event measure.
struct EventCountRule {
  std::int64_t minimum = 0;
};
struct DistinctCountRule {
  std::int64_t minimum = 0;
};
struct ReturnWithinRule {
  std::int64_t days = 0;
};
struct MemberQualification {
  std::variant<EventCountRule, DistinctCountRule, ReturnWithinRule> rule;
};

// A filter of a definition: the field in the definition form, any operator
// text (only compiling judges it), the operand as written.
struct QueryFilterV2 {
  std::string id;
  tarvo_query::spec::DefinitionFieldRef field;
  std::string op;
  std::optional<decode::Node> value;
};

struct EventMeasure {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> display_name;
  std::optional<MeasureFormatSpec> format;
  std::string entity_id;
  std::optional<std::string> semantic_id;
  std::string event_name;
  std::string aggregation;
  std::optional<std::string> property;
  std::optional<std::string> value_field;
  std::vector<QueryFilterV2> filters;
  std::optional<bool> first_time_only;
  std::optional<MemberQualification> member_qualification;
  std::optional<std::string> source_id;
  std::optional<std::vector<std::string>> source_ids;
  std::optional<OverTimeSpec> over_time;
};

struct EntityMeasure {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> display_name;
  std::optional<MeasureFormatSpec> format;
  std::string data_type;
  std::string entity_id;
  std::optional<std::string> group_type;
  std::string aggregation;
  std::optional<std::string> property;
  std::optional<std::string> start_field;
  std::optional<std::string> end_field;
  std::optional<std::string> date_field;
  std::vector<QueryFilterV2> filters;
  std::optional<std::string> source_id;
  std::optional<OverTimeSpec> over_time;
};

struct MetricMeasure {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> display_name;
  std::optional<MeasureFormatSpec> format;
  std::string metric_id;
  std::optional<decode::Node> metric_copy;
  std::optional<std::string> aggregation;
  std::optional<tarvo_query::spec::DefinitionCalendarAverage> calendar_average;
  std::optional<OverTimeSpec> over_time;
  std::optional<OutputCalculationSpec> output_calculation;
};

struct AudienceMeasure {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> display_name;
  std::optional<MeasureFormatSpec> format;
  std::string audience_id;
  std::string aggregation;
};

struct FormulaMeasure {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> display_name;
  std::optional<MeasureFormatSpec> format;
  std::optional<std::string> missing_value_policy;
  std::string expression;
};

enum class MeasureKind : std::uint8_t { Event, Entity, Metric, Audience, Formula };

struct QueryMeasureV2 {
  std::variant<EventMeasure, EntityMeasure, MetricMeasure, AudienceMeasure, FormulaMeasure> measure;
  MeasureKind kind() const { return static_cast<MeasureKind>(measure.index()); }
  const std::string& id() const;
  const std::optional<MeasureFormatSpec>& format() const;
};

struct MeasureOutput {
  std::string measure_id;
};
struct FunnelOutput {
  std::string value;
};
struct RetentionOutput {
  std::string value;
  std::int64_t period = 0;
};
struct AttributionOutput {
  std::string value;
  std::string model;
};
struct CohortOutput {
  std::int64_t age = 0;
};
struct MetricOutputV2 {
  std::variant<MeasureOutput, FunnelOutput, RetentionOutput, AttributionOutput, CohortOutput> output;
};

struct SemanticEntityRef {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> semantic_id;
};

struct TimeRangeSpec {
  std::optional<std::string> preset;
  std::optional<std::string> start;
  std::optional<std::string> end;
};

struct MetricQuerySpecV2 {
  std::uint8_t version = 0;
  std::string report_type;
  std::vector<SemanticEntityRef> entities;
  std::vector<QueryMeasureV2> measures;
  std::vector<decode::Node> dimensions;
  std::vector<QueryFilterV2> filters;
  decode::Node config;  // null when absent
  std::optional<TimeRangeSpec> time_range;
  std::optional<decode::Node> compare;
  MetricOutputV2 metric_output;
};

// Reads and checks a definition; the error is the sentence users see.
std::expected<MetricQuerySpecV2, std::string> parse_metric_spec(const decode::Node& definition);
// The same from JSON text: a text that is not JSON fails as a decoding error.
std::expected<MetricQuerySpecV2, std::string> parse_metric_spec_text(std::string_view json);

enum class SeriesKind : std::uint8_t { Additive = 0, Cumulative = 1 };
// Cumulative at the first event or entity measure whose values are levels.
SeriesKind classify_series_kind(const MetricQuerySpecV2& definition);

// Formulas, read by the one formula parser in its saved-metric form.

using FormulaExpr = tarvo_query::formula::FormulaExpr;

// The text as given (no trimming); every letter A to J reads.
std::expected<FormulaExpr, std::string> parse_formula(std::string_view text);
// The expression of the formula measure at `position` (0-based among all
// measures): trimmed, non-empty, at most 500 bytes, no DAYS, parsed, and
// naming only measures before it.
std::expected<FormulaExpr, std::string> validate_metric_formula(std::string_view expression, std::size_t position);
// Whether a division stands anywhere in the tree.
bool formula_has_ratio(const FormulaExpr& e);
// The letter a measure reference names ('A' for the first measure).
char letter_of(const FormulaExpr::Measure& m);
// The SQL of a tree over the texts the caller writes for its numbers and
// measure references; a division by zero or NULL reads NULL, DAYS reads NULL.
std::string formula_sql(const FormulaExpr& e, const std::function<std::string(double)>& number,
                        const std::function<std::string(std::size_t)>& reference);
// A deterministic text of a tree, for tests and logs: "(/ (+ A B) 2)".
std::string dump(const FormulaExpr& e);

}  // namespace tarvo_engine::metrics::spec
