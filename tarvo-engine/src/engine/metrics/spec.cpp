#include "engine/metrics/spec.hpp"

#include <charconv>
#include <cmath>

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

template <class T>
class Fn {
 public:
  using F = bool (*)(decode::Context&, const decode::Node&, T&);
  explicit Fn(F f) : f_(f) {}
  bool decode(decode::Context& c, const decode::Node& n, T& out) const { return f_(c, n, out); }

 private:
  F f_;
};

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

std::string_view name_of(FormulaTokenKind k) {
  switch (k) {
    case FormulaTokenKind::Number:
      return "Number";
    case FormulaTokenKind::Letter:
      return "Letter";
    case FormulaTokenKind::Plus:
      return "Plus";
    case FormulaTokenKind::Minus:
      return "Minus";
    case FormulaTokenKind::Star:
      return "Star";
    case FormulaTokenKind::Slash:
      return "Slash";
    case FormulaTokenKind::LParen:
      return "LParen";
    case FormulaTokenKind::RParen:
      return "RParen";
  }
  return "Number";
}

namespace {

bool ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// The character at `i` whole, so a message names a non-ASCII character as
// itself rather than one of its bytes.
std::string_view character_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return s.substr(i, std::min(len, s.size() - i));
}

class Parser {
 public:
  explicit Parser(std::vector<FormulaToken> tokens) : t_(std::move(tokens)) {}

  std::expected<FormulaExpr, std::string> parse() {
    auto e = expression();
    if (!e) return e;
    if (pos_ != t_.size()) return std::unexpected("Unexpected trailing token in formula expression.");
    return e;
  }

 private:
  using Result = std::expected<FormulaExpr, std::string>;

  static FormulaExpr binary(FormulaOp op, FormulaExpr l, FormulaExpr r) {
    FormulaExpr b;
    b.kind = FormulaExpr::Kind::Binary;
    b.op = op;
    b.left = std::make_unique<FormulaExpr>(std::move(l));
    b.right = std::make_unique<FormulaExpr>(std::move(r));
    return b;
  }

  bool at(FormulaTokenKind k) const { return pos_ < t_.size() && t_[pos_].kind == k; }

  Result expression() {
    auto left = term();
    if (!left) return left;
    while (at(FormulaTokenKind::Plus) || at(FormulaTokenKind::Minus)) {
      FormulaOp op = at(FormulaTokenKind::Plus) ? FormulaOp::Add : FormulaOp::Subtract;
      ++pos_;
      auto right = term();
      if (!right) return right;
      left = binary(op, std::move(*left), std::move(*right));
    }
    return left;
  }

  Result term() {
    auto left = factor();
    if (!left) return left;
    while (at(FormulaTokenKind::Star) || at(FormulaTokenKind::Slash)) {
      FormulaOp op = at(FormulaTokenKind::Star) ? FormulaOp::Multiply : FormulaOp::Divide;
      ++pos_;
      auto right = factor();
      if (!right) return right;
      left = binary(op, std::move(*left), std::move(*right));
    }
    return left;
  }

  Result factor() {
    // Unary signs nest without bound in a hostile text; a loop keeps the
    // plus signs off the stack, and the depth guard below the rest.
    while (at(FormulaTokenKind::Plus)) ++pos_;
    if (pos_ >= t_.size()) return std::unexpected("Unexpected end of formula expression.");
    if (++depth_ > kMaxDepth) return std::unexpected("Formula expression is nested too deeply.");
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    const FormulaToken tok = t_[pos_];
    switch (tok.kind) {
      case FormulaTokenKind::Number: {
        ++pos_;
        FormulaExpr e;
        e.kind = FormulaExpr::Kind::Constant;
        e.constant = tok.number;
        return e;
      }
      case FormulaTokenKind::Letter: {
        ++pos_;
        FormulaExpr e;
        e.kind = FormulaExpr::Kind::MeasureRef;
        e.letter = tok.letter;
        return e;
      }
      case FormulaTokenKind::Minus: {
        ++pos_;
        auto inner = factor();
        if (!inner) return inner;
        FormulaExpr e;
        e.kind = FormulaExpr::Kind::Negate;
        e.left = std::make_unique<FormulaExpr>(std::move(*inner));
        return e;
      }
      case FormulaTokenKind::LParen: {
        ++pos_;
        auto inner = expression();
        if (!inner) return inner;
        if (!at(FormulaTokenKind::RParen)) return std::unexpected("Unclosed '(' in formula expression.");
        ++pos_;
        return inner;
      }
      default:
        return std::unexpected(fmt::format("Unexpected token {} in formula expression.", name_of(tok.kind)));
    }
  }

  // A valid formula is at most 500 bytes, so this never refuses one.
  static constexpr int kMaxDepth = 600;
  std::vector<FormulaToken> t_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

void dump_into(const FormulaExpr& e, std::string& out) {
  switch (e.kind) {
    case FormulaExpr::Kind::Constant:
      out += fmt::format("{}", e.constant);
      return;
    case FormulaExpr::Kind::MeasureRef:
      out += e.letter;
      return;
    case FormulaExpr::Kind::Negate:
      out += "(neg ";
      dump_into(*e.left, out);
      out += ')';
      return;
    case FormulaExpr::Kind::Binary: {
      static constexpr const char* ops[] = {"+", "-", "*", "/"};
      out += '(';
      out += ops[static_cast<int>(e.op)];
      out += ' ';
      dump_into(*e.left, out);
      out += ' ';
      dump_into(*e.right, out);
      out += ')';
      return;
    }
  }
}

const FormulaExpr* first_letter_at_or_above(const FormulaExpr& e, char limit) {
  switch (e.kind) {
    case FormulaExpr::Kind::Constant:
      return nullptr;
    case FormulaExpr::Kind::MeasureRef:
      return e.letter >= limit ? &e : nullptr;
    case FormulaExpr::Kind::Negate:
      return first_letter_at_or_above(*e.left, limit);
    case FormulaExpr::Kind::Binary:
      if (const auto* l = first_letter_at_or_above(*e.left, limit)) return l;
      return first_letter_at_or_above(*e.right, limit);
  }
  return nullptr;
}

}  // namespace

std::expected<std::vector<FormulaToken>, std::string> tokenize_formula(std::string_view s) {
  std::vector<FormulaToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    switch (ch) {
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
        ++i;
        continue;
      case '(':
        out.push_back({.kind = FormulaTokenKind::LParen});
        ++i;
        continue;
      case ')':
        out.push_back({.kind = FormulaTokenKind::RParen});
        ++i;
        continue;
      case '*':
        out.push_back({.kind = FormulaTokenKind::Star});
        ++i;
        continue;
      case '+':
        out.push_back({.kind = FormulaTokenKind::Plus});
        ++i;
        continue;
      case '-':
        out.push_back({.kind = FormulaTokenKind::Minus});
        ++i;
        continue;
      case '/':
        out.push_back({.kind = FormulaTokenKind::Slash});
        ++i;
        continue;
      default:
        break;
    }
    if ((ch >= '0' && ch <= '9') || ch == '.') {
      std::size_t start = i;
      bool point = false;
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] == '.' && !point))) {
        if (s[i] == '.') point = true;
        ++i;
      }
      std::string run(s.substr(start, i - start));
      double v = 0;
      // from_chars rejects a leading point; a zero in front reads the same.
      std::string digits = run.front() == '.' ? "0" + run : run;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec != std::errc() || end != digits.data() + digits.size() || run == ".")
        return std::unexpected(fmt::format("Invalid number \"{}\".", run));
      out.push_back({.kind = FormulaTokenKind::Number, .number = v});
      continue;
    }
    if (ch >= 'A' && ch <= 'J') {
      if (i + 1 < s.size() && ascii_letter(s[i + 1]))
        return std::unexpected(fmt::format("Invalid identifier in formula near \"{}\".", s.substr(i)));
      out.push_back({.kind = FormulaTokenKind::Letter, .letter = ch});
      ++i;
      continue;
    }
    return std::unexpected(fmt::format("Unexpected character '{}' in formula expression.", character_at(s, i)));
  }
  return out;
}

std::expected<FormulaExpr, std::string> parse_formula(std::string_view text) {
  auto tokens = tokenize_formula(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return Parser(std::move(*tokens)).parse();
}

std::expected<FormulaExpr, std::string> validate_metric_formula(std::string_view expression, std::size_t position) {
  std::string_view t = text::trim_unicode(expression);
  if (t.empty()) return std::unexpected("Formula expression cannot be empty.");
  if (t.size() > 500) return std::unexpected("Formula expression exceeds 500 characters.");
  if (t.find("DAYS") != std::string_view::npos)
    return std::unexpected("DAYS is only available in chart formulas, not in saved Metrics.");
  auto tree = parse_formula(t);
  if (!tree) return tree;
  char limit = static_cast<char>('A' + std::min<std::size_t>(position, 10));
  if (const auto* bad = first_letter_at_or_above(*tree, limit))
    return std::unexpected(
        fmt::format("Formula references measure \"{}\", which does not precede this formula.", bad->letter));
  return tree;
}

bool formula_has_ratio(const FormulaExpr& e) {
  switch (e.kind) {
    case FormulaExpr::Kind::Constant:
    case FormulaExpr::Kind::MeasureRef:
      return false;
    case FormulaExpr::Kind::Negate:
      return formula_has_ratio(*e.left);
    case FormulaExpr::Kind::Binary:
      return e.op == FormulaOp::Divide || formula_has_ratio(*e.left) || formula_has_ratio(*e.right);
  }
  return false;
}

std::string dump(const FormulaExpr& e) {
  std::string out;
  dump_into(e, out);
  return out;
}

}  // namespace tarvo_engine::metrics::spec
