/*
 * Compiles a report spec into a single SQL statement plus its column descriptions, resolution
 * entries and source tables. compile_native resolves the date ranges, has compile_base_measure
 * turn each governed measure into CTEs, and brings them together either directly from measure_0 or
 * through the long table combined_measures. Formulas, result options and the row limit are then
 * laid on top, in that order. All stages share one Statement: CTEs are appended after the ones
 * they read, and final_select is replaced as layers are added. Any error returns at once and drops
 * the statement.
 */
#include "query/compile/native.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/compile/formulas.hpp"
#include "query/compile/periods.hpp"
#include "query/compile/result_options.hpp"
#include "query/compile/statement.hpp"
#include "query/sql/sql_text.hpp"
#include "query/strategies/ads.hpp"
#include "query/strategies/aggregate.hpp"
#include "query/time/bucket.hpp"
#include "query/time/zone.hpp"

namespace tarvo_query::compile {
namespace {

using error::QueryError;
using result::ColumnDataType;
using result::ColumnRole;
using result::QueryResultColumn;
template <class T>
using Result = std::expected<T, QueryError>;

std::string measure_name(std::size_t i) { return sql::machine_key("measure", i); }

std::optional<catalog::TableRef> override_of(const QueryContext& context, const std::string& name) {
  auto at = context.table_overrides.find(name);
  if (at == context.table_overrides.end()) return std::nullopt;
  return at->second;
}

// Index of the first formula, or the number of measures when there is none: entity, entity,
// formula gives 2. Code below treats everything before this index as governed, so governed
// measures have to come first.
std::size_t base_count(const spec::QuerySpecV2& spec) {
  const auto first = std::find_if(spec.measures.begin(), spec.measures.end(),
                                  [](const auto& m) { return m.kind() == spec::MeasureKind::Formula; });
  return static_cast<std::size_t>(first - spec.measures.begin());
}

// A grouped date takes its fixed label even when the dimension has a label of its own; otherwise
// the own label wins over the property name.
std::string dimension_label(const spec::QueryDimensionV2& d) {
  if (d.date_grouping == spec::DateGrouping::HourOfDay) return "Hour of Day";
  if (d.date_grouping == spec::DateGrouping::DayOfWeek) return "Day of Week";
  if (d.label) return *d.label;
  if (const auto* p = std::get_if<spec::PropertyRef>(&d.field.ref)) return p->property;
  if (std::holds_alternative<spec::AudienceRef>(d.field.ref)) return "Audience membership";
  return "Date";
}

// Keys are positional and must equal the names compile_native selects. A date grouped by hour of
// day or weekday is no longer a date value, so its column is typed as a string.
std::vector<QueryResultColumn> dimension_result_columns(const std::vector<spec::QueryDimensionV2>& dimensions) {
  std::vector<QueryResultColumn> out;
  for (std::size_t j = 0; j < dimensions.size(); ++j) {
    const auto& d = dimensions[j];
    const std::string key = sql::machine_key("dimension", j);
    const bool plain_date = is_plain_date_breakdown(d);
    QueryResultColumn c{.key = key,
                        .label = dimension_label(d),
                        .role = ColumnRole::Dimension,
                        .data_type = plain_date ? ColumnDataType::Date : ColumnDataType::String,
                        .dimension_id = d.id};
    // These three names must match the aliases compile_native gives the coverage expressions; they
    // are reported on the date column and not as columns of their own.
    if (plain_date)
      c.bucket_coverage = result::BucketCoverage{key + "_partial", key + "_covered_start", key + "_covered_end"};
    out.push_back(std::move(c));
  }
  return out;
}

// Returns a reference into the measure, so the measure has to outlive it. The lambda's written
// return type is needed: without it visit would return a copy and the reference would dangle.
const std::optional<spec::MeasureFormat>& format_of(const spec::QueryMeasureV2& m) {
  return std::visit([](const auto& x) -> const std::optional<spec::MeasureFormat>& { return x.format; }, m.measure);
}

QueryResultColumn measure_result_column(const spec::QueryMeasureV2& m, std::size_t i) {
  QueryResultColumn c{.key = measure_name(i),
                      .label = m.display_label(),
                      .role = ColumnRole::Measure,
                      .data_type = ColumnDataType::Number,
                      .measure_id = m.id(),
                      .format = format_of(m)};
  if (c.format) c.percent_scale = c.format->percent_scale;
  return c;
}

// The same literal tags the rows in long_form_selects and selects them again in the pivot, so both
// sides have to build it here.
Result<std::string> measure_literal(const spec::QueryMeasureV2& m) { return sql::sql_string(m.id()); }

std::string wrap_zero(bool zero_fill, std::string value) {
  return zero_fill ? fmt::format("COALESCE({}, 0)", value) : value;
}

// The long form: one row per breakdown combination, measure and period.
Result<std::vector<std::string>> long_form_selects(const spec::QuerySpecV2& spec, std::size_t base,
                                                   const std::vector<std::string>& names) {
  const std::string p = names.empty() ? std::string() : fmt::format("{}, ", fmt::join(names, ", "));
  const bool compare = spec.compare.has_value();
  // A value that cannot be read as a number becomes NULL instead of failing the whole query.
  const std::string v = "TRY_CAST((value) AS DOUBLE)";
  std::vector<std::string> current;
  std::vector<std::string> previous;
  for (std::size_t i = 0; i < base; ++i) {
    std::string m;
    // The measure_id column exists only when there is more than one base measure. The spine and
    // the pivot in compile_native follow the same test, and all three must change together.
    if (base != 1) {
      auto literal = measure_literal(spec.measures[i]);
      if (!literal) return std::unexpected(std::move(literal.error()));
      m = fmt::format("{} AS measure_id, ", *literal);
    }
    // UNION ALL matches columns by position, so every branch keeps the order dimensions,
    // measure_id, period, measure_value. Two measures with a comparison give four branches: both
    // current ones, then both previous ones.
    current.push_back(fmt::format("SELECT {}{}{}{} AS measure_value FROM {}", p, m,
                                  compare ? "'current' AS period, " : "", v, measure_name(i)));
    if (compare)
      previous.push_back(fmt::format("SELECT {}{}'previous' AS period, {} AS measure_value FROM {}_previous", p, m, v,
                                     measure_name(i)));
  }
  current.insert(current.end(), previous.begin(), previous.end());
  return current;
}

}  // namespace

// Only Ads and Aggregate entity measures get as far as a strategy; the rest return an error first.
// Both date ranges go into the context whichever period is asked for, and `previous` tells the
// strategy which relation to build.
std::expected<strategies::MeasureStrategyOutput, QueryError> compile_base_measure(
    const spec::QuerySpecV2& spec, const spec::QueryMeasureV2& measure, std::size_t index, bool previous,
    const time::DateRange& current, const std::optional<time::DateRange>& comparison, const QueryContext& context) {
  using K = spec::MeasureKind;
  // compile_native stops its loops at base_count, so the formula case is reached only by a direct
  // caller.
  switch (measure.kind()) {
    case K::Event:
      return std::unexpected(QueryError::unsupported(
          "Event measures can only be answered in a Segment report whose entities are all events."));
    case K::Metric:
      return std::unexpected(
          QueryError::unsupported("Saved Metric measures cannot be answered in Segment reports yet."));
    case K::Audience:
      return std::unexpected(QueryError::unsupported("Audience measures cannot be answered in Segment reports yet."));
    case K::Formula:
      return std::unexpected(QueryError::invalid_query("Formula measures compile after governed base measures."));
    case K::Entity:
      break;
  }
  const auto& entity = std::get<spec::EntityMeasure>(measure.measure);
  const bool ads = entity.data_type == spec::EntityDataType::Ads;
  if (!ads && entity.data_type != spec::EntityDataType::Aggregate)
    return std::unexpected(QueryError::unsupported(fmt::format(
        "{} measures cannot be answered in this Segment report yet.", strategies::display_name(entity.data_type))));
  // Ads measures look up their table override under the fixed name ads, aggregate measures under
  // their entity id. Without a comparison the mode stays empty.
  strategies::MeasureContext ctx{
      .catalog = context.catalog,
      .registered_table = override_of(context, ads ? std::string("ads") : entity.entity_id),
      .dimensions = spec.dimensions,
      .report_filters = spec.filters,
      .calendar = time::calendar_of(range_request(spec.time_range)),
      .reporting_timezone = context.timezone,
      .current = current,
      .comparison = comparison,
      .comparison_mode = spec.compare ? std::optional<time::Shift>(shift_of(*spec.compare)) : std::nullopt,
      .position = index,
      .previous = previous,
  };
  if (ads) return strategies::compile_ads_measure(ctx, measure);
  return strategies::compile_aggregate_measure(ctx, context.aggregate_reports, measure);
}

// The order of the stages matters: ranges before measures, measures before the spine that may read
// them, and formulas before result options, so that the options cover formula columns too.
std::expected<CompiledQuery, QueryError> compile_native(const spec::QuerySpecV2& spec, bool zero_fill,
                                                        const QueryContext& context) {
  auto zone = time::find_zone(context.timezone);
  if (!zone)
    return std::unexpected(
        QueryError::invalid_query(fmt::format("Unknown reporting timezone \"{}\".", context.timezone)));
  auto current = time::resolve_time_range(range_request(spec.time_range), **zone, context.now);
  if (!current) return std::unexpected(std::move(current.error()));
  std::optional<time::DateRange> comparison;
  const bool by_date = std::any_of(spec.dimensions.begin(), spec.dimensions.end(), is_plain_date_breakdown);
  if (spec.compare == spec::CompareMode::PreviousYear && spec.comparison_time_range && by_date) {
    // By a Date breakdown, an exact window whose first day is no day of the
    // year before the range is laid from the range's first day, as for the
    // other comparisons: a year on, its days would answer dates outside the
    // range. One that starts within it keeps landing by date.
    const auto window = time::resolve_comparison_range(
        *current, time::Shift::PreviousYear,
        time::ExactWindow{spec.comparison_time_range->start, spec.comparison_time_range->end});
    const auto year_before = time::resolve_comparison_range(*current, time::Shift::PreviousYear, std::nullopt);
    // For a range of 1 to 31 March, a window starting on 10 March of the year before stays as it
    // is, while one starting on 1 January is compiled again as a previous-period comparison.
    if (window && year_before && (window->start < year_before->start || window->start > year_before->end)) {
      // Works on a copy, as the caller's spec is const. The recursion is one level deep: with the
      // mode changed, the enclosing condition is false the second time.
      spec::QuerySpecV2 laid = spec;
      laid.compare = spec::CompareMode::PreviousPeriod;
      return compile_native(laid, zero_fill, context);
    }
  }
  // A comparison_time_range without a compare mode has no effect, and comparison then stays empty.
  if (spec.compare) {
    std::optional<time::ExactWindow> exact;
    if (spec.comparison_time_range)
      exact = time::ExactWindow{spec.comparison_time_range->start, spec.comparison_time_range->end};
    auto range = time::resolve_comparison_range(*current, shift_of(*spec.compare), exact);
    if (!range) return std::unexpected(std::move(range.error()));
    // The days of an exact window longer than the range have no day of the
    // range to land on past its length: by a Date breakdown they would
    // answer buckets of dates outside the range. A window that starts in
    // the year before the range lands by date, so it ends a year before the
    // range ends.
    if (exact && by_date) {
      const auto year_before = time::resolve_comparison_range(*current, time::Shift::PreviousYear, std::nullopt);
      const bool by_year = *spec.compare == spec::CompareMode::PreviousYear && year_before &&
                           range->start >= year_before->start && range->start <= year_before->end;
      // When days_between gives 6, a window starting on 1 February may run to 7 February at the
      // latest.
      const auto last = by_year ? std::chrono::sys_days(year_before->end)
                                : std::chrono::sys_days(range->start) +
                                      std::chrono::days(time::days_between(current->start, current->end));
      // Only ever shortens the window; one that ends earlier is kept.
      if (std::chrono::sys_days(range->end) > last) range->end = std::chrono::year_month_day{last};
    }
    comparison = *range;
  }
  const bool compare = spec.compare.has_value();
  const auto& dims = spec.dimensions;
  const std::size_t base = base_count(spec);
  const bool no_measure = spec.measures.empty();
  // Measures exist but none precedes the first formula, so the formulas would have no column to
  // read.
  if (!no_measure && base == 0)
    return std::unexpected(
        QueryError::invalid_query("Formulas require at least one underlying governed data measure."));
  // Without a measure no relation exists to filter or to take property values from. A report with
  // no dimensions at all passes this test and ends in the constant SELECT below.
  if (no_measure && (!spec.filters.empty() || !std::all_of(dims.begin(), dims.end(), is_date_breakdown)))
    return std::unexpected(
        QueryError::invalid_query("Property breakdowns and filters require an underlying data measure."));

  std::vector<std::string> names;
  for (std::size_t j = 0; j < dims.size(); ++j) names.push_back(sql::machine_key("dimension", j));

  Statement st;
  std::vector<result::ResolutionEntry> resolution;
  std::vector<catalog::TableRef> tables;
  for (std::size_t i = 0; i < base; ++i) {
    auto out = compile_base_measure(spec, spec.measures[i], i, false, *current, comparison, context);
    if (!out) return std::unexpected(std::move(out.error()));
    st.ctes.insert(st.ctes.end(), out->ctes.begin(), out->ctes.end());
    resolution.push_back(std::move(out->resolution));
    tables.insert(tables.end(), out->tables.begin(), out->tables.end());
  }
  // A second pass for the comparison period. Only its CTEs are kept; resolution entries and tables
  // were collected in the first pass, so each measure is recorded once.
  if (compare) {
    for (std::size_t i = 0; i < base; ++i) {
      auto out = compile_base_measure(spec, spec.measures[i], i, true, *current, comparison, context);
      if (!out) return std::unexpected(std::move(out.error()));
      st.ctes.insert(st.ctes.end(), out->ctes.begin(), out->ctes.end());
    }
  }

  std::optional<std::string> spine;
  // Success can still mean no spine, so the code below tests the optional and not zero_fill.
  if (zero_fill || no_measure) {
    auto s = zero_fill_spine(dims, spec.time_range, *current, **zone, compare, base != 1);
    if (!s) return std::unexpected(std::move(s.error()));
    spine = std::move(*s);
  }
  // Whether the CTE combined_measures is written. Without a measure only
  // the spine gives rows: it has none for a grouped date, and no observed
  // values (observed_measures) of one to cross the days with.
  bool combined = false;
  // With no measure observed_measures is never written, yet a spine over several dimensions would
  // read it. Such a report is refused further down.
  const bool reads_missing = no_measure && spine && dims.size() > 1;
  if (!no_measure) {
    auto selects = long_form_selects(spec, base, names);
    if (!selects) return std::unexpected(std::move(selects.error()));
    const std::string u = fmt::format("{}", fmt::join(*selects, "\nUNION ALL\n"));
    // The observed rows get a CTE of their own because the spine may read them. Spine rows and
    // observed rows of the same combination then fall together in the GROUP BY.
    if (spine) {
      st.ctes.push_back(fmt::format("observed_measures AS (\n{}\n)", u));
      st.ctes.push_back(fmt::format("combined_measures AS (SELECT * FROM observed_measures\nUNION ALL\n{}\n)", *spine));
      combined = true;
    } else if (base != 1 || compare) {
      // A single measure with neither spine nor comparison gets no combined table; its final
      // SELECT reads measure_0 directly.
      st.ctes.push_back(fmt::format("combined_measures AS (\n{}\n)", u));
      combined = true;
    }
  } else if (spine) {
    st.ctes.push_back(fmt::format("combined_measures AS (\n{}\n)", *spine));
    combined = true;
  }

  // The dimension columns come first, then three coverage expressions per plain date. Those are
  // built on the grouped column, which is why GROUP BY lists the dimensions alone.
  std::vector<std::string> select_list = names;
  for (std::size_t j = 0; j < dims.size(); ++j) {
    if (!is_plain_date_breakdown(dims[j])) continue;
    const auto grain = grain_of(std::get<spec::TimeRef>(dims[j].field.ref).grain);
    // An hour is an instant; its day is the local one.
    const auto [from, to] = time::utc_timestamp_bounds(current->start, current->end, **zone);
    const std::string bucket =
        grain == time::Grain::Hour ? time::local_ts_case_sql(names[j], from, to, **zone) : names[j];
    const auto coverage = time::bucket_coverage_sql(bucket, grain, current->start, current->end);
    select_list.push_back(fmt::format("{} AS {}_partial", coverage.partial, names[j]));
    select_list.push_back(fmt::format("{} AS {}_covered_start", coverage.covered_start, names[j]));
    select_list.push_back(fmt::format("{} AS {}_covered_end", coverage.covered_end, names[j]));
  }
  // Ends in a comma so that measure items can follow directly. The branch without measures has
  // nothing to follow and joins select_list itself.
  const std::string x = select_list.empty() ? std::string() : fmt::format("{},\n  ", fmt::join(select_list, ",\n  "));
  const std::string g = names.empty() ? std::string() : fmt::format("\nGROUP BY {}", fmt::join(names, ", "));
  std::string o;
  if (!names.empty()) {
    // Rows are ordered by the first dimension alone. Weekdays need an ordering expression, because
    // their order depends on the week start of the spec.
    if (dims[0].date_grouping == spec::DateGrouping::DayOfWeek) {
      const auto week_start = spec.time_range.start_of_week
                                  ? std::optional<unsigned>(static_cast<unsigned>(*spec.time_range.start_of_week))
                                  : std::nullopt;
      o = fmt::format("\nORDER BY {} ASC", time::day_of_week_order_sql(names[0], week_start));
    } else {
      o = fmt::format("\nORDER BY {} ASC", names[0]);
    }
  }
  const bool has_formula = base < spec.measures.size();
  // The limit belongs on the outermost SELECT. With formulas it is appended after they are added,
  // and with result options it is handed to them; set here it would cut rows before those layers
  // run.
  const std::string lim = !spec.result_options && !has_formula && context.result_row_limit
                              ? fmt::format("\nLIMIT {}", *result_limit(std::nullopt, context.result_row_limit))
                              : std::string();

  bool reads_combined = false;
  if (compare && base > 0) {
    std::vector<std::string> items;
    std::vector<std::string> outer;
    for (std::size_t i = 0; i < base; ++i) {
      std::string inner;
      if (base != 1) {
        auto literal = measure_literal(spec.measures[i]);
        if (!literal) return std::unexpected(std::move(literal.error()));
        // Needed only when rows of several measures share the table; with one measure the column
        // is not there to test.
        inner = fmt::format("measure_id = {} AND ", *literal);
      }
      const std::string m = measure_name(i);
      // Each combination has one row per measure and period, so MAX just picks that value and
      // skips the NULLs the CASE gives for the other rows. COALESCE sits outside, turning a
      // combination with no value into 0.
      items.push_back(fmt::format(
          "{} AS {}",
          wrap_zero(zero_fill, fmt::format("MAX(CASE WHEN {}period = 'current' THEN measure_value END)", inner)), m));
      items.push_back(fmt::format(
          "{} AS {}_prev",
          wrap_zero(zero_fill, fmt::format("MAX(CASE WHEN {}period = 'previous' THEN measure_value END)", inner)), m));
      outer.push_back(m);
      outer.push_back(m + "_prev");
      // Computed in the outer SELECT, where the current and previous values exist as columns and
      // are already zero-filled.
      outer.push_back(change_item(m));
    }
    st.ctes.push_back(fmt::format("pivoted_measures AS (\nSELECT\n  {}{}\nFROM combined_measures{}\n)", x,
                                  fmt::join(items, ",\n  "), g));
    reads_combined = true;
    st.final_select = fmt::format("SELECT\n  {}{}\nFROM pivoted_measures{}{}", x, fmt::join(outer, ",\n  "), o, lim);
  } else if (base == 1 && !spine) {
    // Without dimensions the aggregate guarantees exactly one row even if measure_0 is empty,
    // which gives COALESCE something to turn into 0. With dimensions the relation already holds
    // one row per combination.
    const std::string value =
        wrap_zero(zero_fill, names.empty() ? "MAX(TRY_CAST((value) AS DOUBLE))" : "TRY_CAST((value) AS DOUBLE)");
    st.final_select = fmt::format("SELECT\n  {}{} AS measure_0\nFROM measure_0{}{}", x, value, o, lim);
  } else if (base > 0) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < base; ++i) {
      // Covers a single measure with a spine, whose rows carry no measure_id; several measures are
      // told apart by their literal instead.
      std::string value = "MAX(measure_value)";
      if (base != 1) {
        auto literal = measure_literal(spec.measures[i]);
        if (!literal) return std::unexpected(std::move(literal.error()));
        value = fmt::format("MAX(CASE WHEN measure_id = {} THEN measure_value END)", *literal);
      }
      items.push_back(fmt::format("{} AS {}", wrap_zero(zero_fill, value), measure_name(i)));
    }
    reads_combined = true;
    st.final_select =
        fmt::format("SELECT\n  {}{}\nFROM combined_measures{}{}{}", x, fmt::join(items, ",\n  "), g, o, lim);
  } else if (select_list.empty()) {
    // Neither measures nor dimensions: a valid statement of one row that reads no CTE, so
    // reads_combined stays false.
    st.final_select = "SELECT 1 AS __constant_seed";
  } else {
    reads_combined = true;
    st.final_select = fmt::format("SELECT {}\nFROM combined_measures{}{}", fmt::join(select_list, ",\n  "), o, lim);
  }
  // A statement that names a CTE it does not define would only fail when run.
  if (reads_missing || (reads_combined && !combined))
    return std::unexpected(
        QueryError::invalid_query("Hour of Day and Day of Week breakdowns require an underlying data measure."));

  st.columns = dimension_result_columns(dims);
  // Same order as the SELECT items: value, then with a comparison the previous value and the
  // change.
  for (std::size_t i = 0; i < base; ++i) {
    auto c = measure_result_column(spec.measures[i], i);
    st.columns.push_back(c);
    if (compare) {
      st.columns.push_back(previous_column(c));
      st.columns.push_back(change_column(c));
    }
  }

  if (has_formula) {
    // base tells add_formulas where the formulas start. It extends the columns, the CTEs and the
    // resolution list together, and needs final_select to be complete by now.
    auto ok = add_formulas(st, resolution, {spec, base, *current, comparison, context.timezone});
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  if (spec.result_options) {
    auto wrapped = apply_result_options(st, *spec.result_options, context.result_row_limit);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    st = std::move(*wrapped);
  } else if (has_formula && context.result_row_limit) {
    // Plain appending works because add_formulas leaves a SELECT that ends in its FROM clause,
    // with no ORDER BY or LIMIT of its own.
    st.final_select += fmt::format("\nLIMIT {}", *result_limit(std::nullopt, context.result_row_limit));
  }

  // Several measures can read the same table, and unique drops only neighbouring duplicates, so
  // the sort has to come first.
  std::sort(tables.begin(), tables.end());
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  CompiledQuery out;
  out.result_row_limit = context.result_row_limit;
  out.sql = st.text();
  out.columns = std::move(st.columns);
  out.resolution = std::move(resolution);
  out.tables = std::move(tables);
  return out;
}

}  // namespace tarvo_query::compile
