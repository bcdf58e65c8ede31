#include "engine/metrics/spec.hpp"

#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "decode/excerpt.hpp"
#include "decode/json_reader.hpp"
#include "query/spec/record.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics::spec {

// The record tables. Each is an object-only struct that refuses every
// repeated key, so no value of a stored definition is silently dropped.
template <class T>
class ObjectStruct {
 public:
  explicit ObjectStruct(decode::Struct<T> s) : s_(std::move(s)) {}
  bool decode(decode::Context& c, const decode::Node& n, T& out) const {
    if (n.kind != decode::Kind::Mapping) return c.invalid_type(n, s_.expecting());
    return s_.decode(c, n, out);
  }

 private:
  decode::Struct<T> s_;
};

// A record read by a function of its own, as the query document's tagged
// records are.
template <class T>
using Fn = tarvo_query::spec::Reader<T>;

const ObjectStruct<MeasureFormatSpec>& decode_shape(decode::Tag<MeasureFormatSpec>);
const ObjectStruct<OverTimeSpec>& decode_shape(decode::Tag<OverTimeSpec>);
const ObjectStruct<OutputCalculationSpec>& decode_shape(decode::Tag<OutputCalculationSpec>);
const ObjectStruct<QueryFilterV2>& decode_shape(decode::Tag<QueryFilterV2>);
const ObjectStruct<SemanticEntityRef>& decode_shape(decode::Tag<SemanticEntityRef>);
const ObjectStruct<TimeRangeSpec>& decode_shape(decode::Tag<TimeRangeSpec>);
const Fn<MemberQualification>& decode_shape(decode::Tag<MemberQualification>);
const Fn<QueryMeasureV2>& decode_shape(decode::Tag<QueryMeasureV2>);
const Fn<MetricOutputV2>& decode_shape(decode::Tag<MetricOutputV2>);
const ObjectStruct<MetricQuerySpecV2>& decode_shape(decode::Tag<MetricQuerySpecV2>);

namespace {

using decode::Context;
using decode::Node;
using decode::Struct;

template <class T>
Struct<T> record(std::string name, std::string expecting = {}) {
  Struct<T> s(std::move(name));
  if (!expecting.empty()) s.expecting(std::move(expecting));
  return s;
}

// A kind named by `kind` anywhere among the object's keys; the variant's
// table then reads the same object, skipping the tag as a key it does not
// list.
bool read_kind(Context& c, const Node& n, std::string_view type_name, const std::vector<std::string>& names,
               bool index_allowed, std::size_t& kind) {
  if (n.kind != decode::Kind::Mapping) return c.invalid_type(n, fmt::format("internally tagged enum {}", type_name));
  const decode::Entry* tag = nullptr;
  for (const auto& e : n.entries()) {
    if (e.key != "kind") continue;
    if (tag != nullptr) return c.fail("duplicate field `kind`");
    tag = &e;
  }
  if (tag == nullptr) return c.fail("missing field `kind`");
  const Node& v = tag->value;
  if (index_allowed && v.kind == decode::Kind::Integer) {
    if (v.negative || v.unsigned_value() >= names.size())
      return c.invalid_value(v, fmt::format("variant index 0 <= i < {}", names.size()));
    kind = static_cast<std::size_t>(v.unsigned_value());
    return true;
  }
  if (v.kind != decode::Kind::String) return c.invalid_type(v, "variant identifier");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v.text()) {
      kind = i;
      return true;
    }
  }
  return c.fail(fmt::format("unknown variant `{}`, expected {}", decode::excerpt(v.text()), decode::name_list(names)));
}

template <class V, class Out>
bool read_as(const Struct<V>& table, Context& c, const Node& n, Out& out) {
  V v{};
  if (!table.decode(c, n, v)) return false;
  out = Out{std::move(v)};
  return true;
}

template <class T>
Struct<T> common(std::string variant) {
  auto s = record<T>("QueryMeasureV2::" + variant, "struct variant QueryMeasureV2::" + variant);
  s.template required<std::string>("id", &T::id)
      .template optional<std::string>("label", &T::label)
      .template optional<std::string>("displayName", &T::display_name)
      .template optional<MeasureFormatSpec>("format", &T::format);
  return s;
}

bool read_qualification(Context& c, const Node& n, MemberQualification& out) {
  static const std::vector<std::string> names{"event_count", "distinct_count", "return_within"};
  static const auto event_count =
      record<EventCountRule>("MemberQualification::EventCount", "struct variant MemberQualification::EventCount")
          .required("minimum", &EventCountRule::minimum);
  static const auto distinct_count = record<DistinctCountRule>("MemberQualification::DistinctCount",
                                                               "struct variant MemberQualification::DistinctCount")
                                         .required("minimum", &DistinctCountRule::minimum);
  static const auto return_within =
      record<ReturnWithinRule>("MemberQualification::ReturnWithin", "struct variant MemberQualification::ReturnWithin")
          .required("days", &ReturnWithinRule::days);
  std::size_t kind = 0;
  if (!read_kind(c, n, "MemberQualification", names, true, kind)) return false;
  switch (kind) {
    case 0:
      return read_as(event_count, c, n, out);
    case 1:
      return read_as(distinct_count, c, n, out);
    default:
      return read_as(return_within, c, n, out);
  }
}

bool read_measure(Context& c, const Node& n, QueryMeasureV2& out) {
  static const std::vector<std::string> names{"event", "entity", "metric", "audience", "formula"};
  static const auto event = [] {
    auto s = common<EventMeasure>("Event");
    s.required("entityId", &EventMeasure::entity_id)
        .optional("semanticId", &EventMeasure::semantic_id)
        .required("eventName", &EventMeasure::event_name)
        .required("aggregation", &EventMeasure::aggregation)
        .optional("property", &EventMeasure::property)
        .optional("valueField", &EventMeasure::value_field)
        .defaulted("filters", &EventMeasure::filters)
        .optional("firstTimeOnly", &EventMeasure::first_time_only)
        .optional("memberQualification", &EventMeasure::member_qualification)
        .optional("sourceId", &EventMeasure::source_id)
        .optional("sourceIds", &EventMeasure::source_ids)
        .optional("overTime", &EventMeasure::over_time);
    return s;
  }();
  static const auto entity = [] {
    auto s = common<EntityMeasure>("Entity");
    s.required("dataType", &EntityMeasure::data_type)
        .required("entityId", &EntityMeasure::entity_id)
        .optional("groupType", &EntityMeasure::group_type)
        .required("aggregation", &EntityMeasure::aggregation)
        .optional("property", &EntityMeasure::property)
        .optional("startField", &EntityMeasure::start_field)
        .optional("endField", &EntityMeasure::end_field)
        .optional("dateField", &EntityMeasure::date_field)
        .defaulted("filters", &EntityMeasure::filters)
        .optional("sourceId", &EntityMeasure::source_id)
        .optional("overTime", &EntityMeasure::over_time);
    return s;
  }();
  static const auto metric = [] {
    auto s = common<MetricMeasure>("Metric");
    s.required("metricId", &MetricMeasure::metric_id)
        .optional("metricCopy", &MetricMeasure::metric_copy)
        .optional("aggregation", &MetricMeasure::aggregation)
        .optional("calendarAverage", &MetricMeasure::calendar_average)
        .optional("overTime", &MetricMeasure::over_time)
        .optional("outputCalculation", &MetricMeasure::output_calculation);
    return s;
  }();
  static const auto audience = [] {
    auto s = common<AudienceMeasure>("Audience");
    s.required("audienceId", &AudienceMeasure::audience_id).required("aggregation", &AudienceMeasure::aggregation);
    return s;
  }();
  static const auto formula = [] {
    auto s = common<FormulaMeasure>("Formula");
    s.optional("missingValuePolicy", &FormulaMeasure::missing_value_policy)
        .required("expression", &FormulaMeasure::expression);
    return s;
  }();
  std::size_t kind = 0;
  if (!read_kind(c, n, "QueryMeasureV2", names, false, kind)) return false;
  switch (kind) {
    case 0:
      return read_as(event, c, n, out.measure);
    case 1:
      return read_as(entity, c, n, out.measure);
    case 2:
      return read_as(metric, c, n, out.measure);
    case 3:
      return read_as(audience, c, n, out.measure);
    default:
      return read_as(formula, c, n, out.measure);
  }
}

bool read_output(Context& c, const Node& n, MetricOutputV2& out) {
  static const std::vector<std::string> names{"measure", "funnel", "retention", "attribution", "cohort"};
  static const auto measure = record<MeasureOutput>("MetricOutputV2::Measure", "struct variant MetricOutputV2::Measure")
                                  .required("measureId", &MeasureOutput::measure_id);
  static const auto funnel = record<FunnelOutput>("MetricOutputV2::Funnel", "struct variant MetricOutputV2::Funnel")
                                 .required("value", &FunnelOutput::value);
  static const auto retention =
      record<RetentionOutput>("MetricOutputV2::Retention", "struct variant MetricOutputV2::Retention")
          .required("value", &RetentionOutput::value)
          .required("period", &RetentionOutput::period);
  static const auto attribution =
      record<AttributionOutput>("MetricOutputV2::Attribution", "struct variant MetricOutputV2::Attribution")
          .required("value", &AttributionOutput::value)
          .required("model", &AttributionOutput::model);
  static const auto cohort = record<CohortOutput>("MetricOutputV2::Cohort", "struct variant MetricOutputV2::Cohort")
                                 .required("age", &CohortOutput::age);
  std::size_t kind = 0;
  if (!read_kind(c, n, "MetricOutputV2", names, false, kind)) return false;
  switch (kind) {
    case 0:
      return read_as(measure, c, n, out.output);
    case 1:
      return read_as(funnel, c, n, out.output);
    case 2:
      return read_as(retention, c, n, out.output);
    case 3:
      return read_as(attribution, c, n, out.output);
    default:
      return read_as(cohort, c, n, out.output);
  }
}

}  // namespace

const ObjectStruct<MeasureFormatSpec>& decode_shape(decode::Tag<MeasureFormatSpec>) {
  static const ObjectStruct<MeasureFormatSpec> s(
      record<MeasureFormatSpec>("MeasureFormatSpec")
          .optional("percentScale", &MeasureFormatSpec::percent_scale)
          .optional("unit", &MeasureFormatSpec::unit)
          .optional("customUnit", &MeasureFormatSpec::custom_unit)
          .optional("decimals", &MeasureFormatSpec::decimals)
          .optional("abbreviate", &MeasureFormatSpec::abbreviate)
          .optional("targetDirection", &MeasureFormatSpec::target_direction));
  return s;
}
const ObjectStruct<OverTimeSpec>& decode_shape(decode::Tag<OverTimeSpec>) {
  static const ObjectStruct<OverTimeSpec> s(record<OverTimeSpec>("OverTimeSpec")
                                                .required("statistic", &OverTimeSpec::statistic)
                                                .required("period", &OverTimeSpec::period));
  return s;
}
const ObjectStruct<OutputCalculationSpec>& decode_shape(decode::Tag<OutputCalculationSpec>) {
  static const ObjectStruct<OutputCalculationSpec> s(record<OutputCalculationSpec>("OutputCalculationSpec")
                                                         .required("aggregation", &OutputCalculationSpec::aggregation)
                                                         .optional("property", &OutputCalculationSpec::property));
  return s;
}
const ObjectStruct<QueryFilterV2>& decode_shape(decode::Tag<QueryFilterV2>) {
  static const ObjectStruct<QueryFilterV2> s(record<QueryFilterV2>("QueryFilterV2")
                                                 .required("id", &QueryFilterV2::id)
                                                 .required("field", &QueryFilterV2::field)
                                                 .required("operator", &QueryFilterV2::op)
                                                 .optional("value", &QueryFilterV2::value));
  return s;
}
const ObjectStruct<SemanticEntityRef>& decode_shape(decode::Tag<SemanticEntityRef>) {
  static const ObjectStruct<SemanticEntityRef> s(record<SemanticEntityRef>("SemanticEntityRef")
                                                     .required("id", &SemanticEntityRef::id)
                                                     .required("kind", &SemanticEntityRef::kind)
                                                     .defaulted("label", &SemanticEntityRef::label)
                                                     .optional("semanticId", &SemanticEntityRef::semantic_id));
  return s;
}
const ObjectStruct<TimeRangeSpec>& decode_shape(decode::Tag<TimeRangeSpec>) {
  static const ObjectStruct<TimeRangeSpec> s(record<TimeRangeSpec>("TimeRangeSpec")
                                                 .optional("preset", &TimeRangeSpec::preset)
                                                 .optional("start", &TimeRangeSpec::start)
                                                 .optional("end", &TimeRangeSpec::end));
  return s;
}
const Fn<MemberQualification>& decode_shape(decode::Tag<MemberQualification>) {
  static const Fn<MemberQualification> f(read_qualification);
  return f;
}
const Fn<QueryMeasureV2>& decode_shape(decode::Tag<QueryMeasureV2>) {
  static const Fn<QueryMeasureV2> f(read_measure);
  return f;
}
const Fn<MetricOutputV2>& decode_shape(decode::Tag<MetricOutputV2>) {
  static const Fn<MetricOutputV2> f(read_output);
  return f;
}
const ObjectStruct<MetricQuerySpecV2>& decode_shape(decode::Tag<MetricQuerySpecV2>) {
  static const ObjectStruct<MetricQuerySpecV2> s(record<MetricQuerySpecV2>("MetricQuerySpecV2")
                                                     .required("version", &MetricQuerySpecV2::version)
                                                     .required("reportType", &MetricQuerySpecV2::report_type)
                                                     .defaulted("entities", &MetricQuerySpecV2::entities)
                                                     .defaulted("measures", &MetricQuerySpecV2::measures)
                                                     .defaulted("dimensions", &MetricQuerySpecV2::dimensions)
                                                     .defaulted("filters", &MetricQuerySpecV2::filters)
                                                     .defaulted("config", &MetricQuerySpecV2::config)
                                                     .optional("timeRange", &MetricQuerySpecV2::time_range)
                                                     .optional("compare", &MetricQuerySpecV2::compare)
                                                     .required("metricOutput", &MetricQuerySpecV2::metric_output));
  return s;
}

const std::string& QueryMeasureV2::id() const {
  return std::visit([](const auto& m) -> const std::string& { return m.id; }, measure);
}
const std::optional<MeasureFormatSpec>& QueryMeasureV2::format() const {
  return std::visit([](const auto& m) -> const std::optional<MeasureFormatSpec>& { return m.format; }, measure);
}

std::expected<MetricTimeGrain, std::string> parse_time_grain(std::string_view raw) {
  std::string t = text::ascii_lower(text::trim_unicode(raw));
  if (t == "day" || t == "daily") return MetricTimeGrain::Day;
  if (t == "week" || t == "weekly") return MetricTimeGrain::Week;
  if (t == "month" || t == "monthly") return MetricTimeGrain::Month;
  if (t == "quarter" || t == "quarterly") return MetricTimeGrain::Quarter;
  if (t == "year" || t == "yearly" || t == "annual") return MetricTimeGrain::Year;
  return std::unexpected(fmt::format("Unsupported time grain \"{}\". Use day, week, month, quarter, or year.", t));
}

std::string_view name_of(MetricTimeGrain g) {
  switch (g) {
    case MetricTimeGrain::Day:
      return "day";
    case MetricTimeGrain::Week:
      return "week";
    case MetricTimeGrain::Month:
      return "month";
    case MetricTimeGrain::Quarter:
      return "quarter";
    case MetricTimeGrain::Year:
      return "year";
  }
  return "day";
}

std::expected<MetricQuerySpecV2, std::string> parse_metric_spec(const decode::Node& definition) {
  if (definition.kind != decode::Kind::Mapping) return std::unexpected("Metric definition must be a JSON object.");
  auto refused = [&](std::string_view key) {
    for (const auto& e : definition.entries())
      if (e.key == key && !e.value.is_null()) return true;
    return false;
  };
  if (refused("resultOptions")) return std::unexpected("Saved Metrics do not support resultOptions.");
  if (refused("breakdownHierarchy")) return std::unexpected("Saved Metrics do not support breakdownHierarchy.");

  // The definition is read as a value already taken whole: no positions.
  Context c(decode::Dialect::Buffered);
  MetricQuerySpecV2 spec;
  if (!decode::decode_value(c, definition, spec))
    return std::unexpected(fmt::format("Invalid MetricQuerySpecV2 definition: {}", c.error().message));

  if (spec.version != 2)
    return std::unexpected(fmt::format("Metric definition version must be 2, got {}.", spec.version));
  const auto& rt = spec.report_type;
  if (rt != "segmentation" && rt != "funnel" && rt != "cohort" && rt != "retention" && rt != "attribution")
    return std::unexpected(fmt::format("Unsupported metric reportType \"{}\".", rt));
  if (rt == "segmentation" && spec.measures.empty())
    return std::unexpected("Segmentation metrics require at least one measure.");
  for (std::size_t i = 0; i < spec.measures.size(); ++i) {
    const auto& m = spec.measures[i].measure;
    if (const auto* f = std::get_if<FormulaMeasure>(&m)) {
      if (auto v = validate_metric_formula(f->expression, i); !v) return std::unexpected(std::move(v.error()));
    } else if (const auto* e = std::get_if<EntityMeasure>(&m)) {
      const auto& t = e->data_type;
      if (t != "ads" && t != "users" && t != "groups" && t != "search_console" && t != "aggregate")
        return std::unexpected(fmt::format("Unsupported entity dataType \"{}\".", t));
    }
  }
  if (const auto* out = std::get_if<MeasureOutput>(&spec.metric_output.output)) {
    bool found = false;
    for (const auto& m : spec.measures) found = found || m.id() == out->measure_id;
    if (!found)
      return std::unexpected(fmt::format("metricOutput references unknown measureId \"{}\".", out->measure_id));
  }
  return spec;
}

std::expected<MetricQuerySpecV2, std::string> parse_metric_spec_text(std::string_view json) {
  auto tree = decode::read_json(json);
  if (!tree) return std::unexpected(fmt::format("Invalid MetricQuerySpecV2 definition: {}", tree.error().message));
  return parse_metric_spec(*tree);
}

SeriesKind classify_series_kind(const MetricQuerySpecV2& definition) {
  for (const auto& m : definition.measures) {
    if (const auto* e = std::get_if<EventMeasure>(&m.measure)) {
      if (e->aggregation == "running_total") return SeriesKind::Cumulative;
    } else if (const auto* n = std::get_if<EntityMeasure>(&m.measure)) {
      if (n->aggregation == "running_total") return SeriesKind::Cumulative;
      if ((n->data_type == "groups" || n->data_type == "users") && n->date_field == "none")
        return SeriesKind::Cumulative;
    }
  }
  return SeriesKind::Additive;
}

// Formulas.

namespace {

namespace formula = tarvo_query::formula;

void dump_into(const FormulaExpr& e, std::string& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, FormulaExpr::Number>) {
          out += fmt::format("{}", formula::number_value(n.text));
        } else if constexpr (std::is_same_v<N, FormulaExpr::Measure>) {
          out += letter_of(n);
        } else if constexpr (std::is_same_v<N, FormulaExpr::Days>) {
          out += "DAYS";
        } else if constexpr (std::is_same_v<N, FormulaExpr::Neg>) {
          out += "(neg ";
          dump_into(*n.operand, out);
          out += ')';
        } else {
          static constexpr const char* ops[] = {"+", "-", "*", "/"};
          out += '(';
          out += ops[static_cast<int>(n.op)];
          out += ' ';
          dump_into(*n.left, out);
          out += ' ';
          dump_into(*n.right, out);
          out += ')';
        }
      },
      e.node);
}

// The first reference, depth-first and left before right, at or past `limit`.
const FormulaExpr::Measure* first_reference_from(const FormulaExpr& e, std::size_t limit) {
  if (const auto* m = std::get_if<FormulaExpr::Measure>(&e.node)) return m->position >= limit ? m : nullptr;
  if (const auto* n = std::get_if<FormulaExpr::Neg>(&e.node)) return first_reference_from(*n->operand, limit);
  if (const auto* o = std::get_if<FormulaExpr::Operation>(&e.node)) {
    if (const auto* l = first_reference_from(*o->left, limit)) return l;
    return first_reference_from(*o->right, limit);
  }
  return nullptr;
}

}  // namespace

std::expected<FormulaExpr, std::string> parse_formula(std::string_view text) {
  return formula::read_formula(text, formula::Form::SavedMetric, 0);
}

std::expected<FormulaExpr, std::string> validate_metric_formula(std::string_view expression, std::size_t position) {
  std::string_view t = text::trim_unicode(expression);
  if (t.empty()) return std::unexpected("Formula expression cannot be empty.");
  if (t.size() > 500) return std::unexpected("Formula expression exceeds 500 characters.");
  if (t.find("DAYS") != std::string_view::npos)
    return std::unexpected("DAYS is only available in chart formulas, not in saved Metrics.");
  auto tree = parse_formula(t);
  if (!tree) return tree;
  // Positions are judged after the whole text parsed, so a fault of syntax
  // is the one named first.
  if (const auto* bad = first_reference_from(*tree, std::min<std::size_t>(position, 10)))
    return std::unexpected(
        fmt::format("Formula references measure \"{}\", which does not precede this formula.", letter_of(*bad)));
  return tree;
}

bool formula_has_ratio(const FormulaExpr& e) {
  if (const auto* n = std::get_if<FormulaExpr::Neg>(&e.node)) return formula_has_ratio(*n->operand);
  if (const auto* o = std::get_if<FormulaExpr::Operation>(&e.node))
    return o->op == FormulaExpr::Op::Div || formula_has_ratio(*o->left) || formula_has_ratio(*o->right);
  return false;
}

std::string formula_sql(const FormulaExpr& e, const std::function<std::string(double)>& number,
                        const std::function<std::string(std::size_t)>& reference) {
  using E = FormulaExpr;
  if (const auto* c = std::get_if<E::Number>(&e.node)) return number(formula::number_value(c->text));
  if (const auto* m = std::get_if<E::Measure>(&e.node)) return reference(m->position);
  if (const auto* n = std::get_if<E::Neg>(&e.node))
    return fmt::format("(-({}))", formula_sql(*n->operand, number, reference));
  const auto* o = std::get_if<E::Operation>(&e.node);
  if (o == nullptr) return "NULL";
  std::string l = formula_sql(*o->left, number, reference);
  std::string r = formula_sql(*o->right, number, reference);
  if (o->op != E::Op::Div) {
    static constexpr std::string_view signs[] = {"+", "-", "*"};
    return fmt::format("(({}) {} ({}))", l, signs[static_cast<int>(o->op)], r);
  }
  return fmt::format(
      "(CASE WHEN ({0}) IS NULL OR ({0}) = 0 THEN NULL ELSE CAST(({1}) AS DOUBLE) / CAST(({0}) AS DOUBLE) END)", r, l);
}

char letter_of(const FormulaExpr::Measure& m) { return static_cast<char>('A' + m.position); }

std::string dump(const FormulaExpr& e) {
  std::string out;
  dump_into(e, out);
  return out;
}

}  // namespace tarvo_engine::metrics::spec
