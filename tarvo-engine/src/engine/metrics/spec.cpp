#include "engine/metrics/spec.hpp"

#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "query/spec/record.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics::spec {

// The record tables of the definition itself: objects only, every repeated
// key refused, so no value of a stored definition is silently dropped.
using tarvo_query::spec::ObjectRecord;

// A record read by a function of its own, as the query document's tagged
// records are.
template <class T>
using Fn = tarvo_query::spec::Reader<T>;

const ObjectRecord<SemanticEntityRef>& decode_shape(decode::Tag<SemanticEntityRef>);
const ObjectRecord<TimeRangeSpec>& decode_shape(decode::Tag<TimeRangeSpec>);
const Fn<MetricOutputV2>& decode_shape(decode::Tag<MetricOutputV2>);
const ObjectRecord<MetricQuerySpecV2>& decode_shape(decode::Tag<MetricQuerySpecV2>);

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
  return tarvo_query::spec::read_kinds(c, n, "MetricOutputV2", names, {.list_form = false}, out.output, measure, funnel,
                                       retention, attribution, cohort);
}

}  // namespace

const ObjectRecord<SemanticEntityRef>& decode_shape(decode::Tag<SemanticEntityRef>) {
  static const ObjectRecord<SemanticEntityRef> s(record<SemanticEntityRef>("SemanticEntityRef")
                                                     .required("id", &SemanticEntityRef::id)
                                                     .required("kind", &SemanticEntityRef::kind)
                                                     .defaulted("label", &SemanticEntityRef::label)
                                                     .optional("semanticId", &SemanticEntityRef::semantic_id));
  return s;
}
const ObjectRecord<TimeRangeSpec>& decode_shape(decode::Tag<TimeRangeSpec>) {
  static const ObjectRecord<TimeRangeSpec> s(record<TimeRangeSpec>("TimeRangeSpec")
                                                 .optional("preset", &TimeRangeSpec::preset)
                                                 .optional("start", &TimeRangeSpec::start)
                                                 .optional("end", &TimeRangeSpec::end));
  return s;
}
const Fn<MetricOutputV2>& decode_shape(decode::Tag<MetricOutputV2>) {
  static const Fn<MetricOutputV2> f(read_output);
  return f;
}
const ObjectRecord<MetricQuerySpecV2>& decode_shape(decode::Tag<MetricQuerySpecV2>) {
  static const ObjectRecord<MetricQuerySpecV2> s(record<MetricQuerySpecV2>("MetricQuerySpecV2")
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
  // A zero or NULL divisor reads NULL, where DuckDB's own division gives
  // infinity. Each operand is written once: a divisor written more than once
  // would multiply the text at every level of a nested division. For the
  // same reason the divisor is kept only when it is not zero, rather than
  // through NULLIF, which DuckDB binds as a CASE holding the divisor twice.
  return fmt::format("(CAST(({}) AS DOUBLE) / list_filter([CAST(({}) AS DOUBLE)], lambda __d: __d <> 0)[1])", l, r);
}

char letter_of(const FormulaExpr::Measure& m) { return static_cast<char>('A' + m.position); }

std::string dump(const FormulaExpr& e) {
  std::string out;
  dump_into(e, out);
  return out;
}

}  // namespace tarvo_engine::metrics::spec
