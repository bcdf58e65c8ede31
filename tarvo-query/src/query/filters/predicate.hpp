// query/filters/predicate.hpp: one query filter as a DuckDB predicate over
// an already rendered field.
//
//   auto where = filters::compile_filter_predicate(filter, "\"e\".\"country\"");
//   // ("e"."country") = 'DE', or InvalidQuery naming the filter by its id
//
// The operator and the shape of the value decide how the value is typed:
// numbers compare through TRY_CAST to DOUBLE, dates and timestamps through
// TRY_CAST to TIMESTAMP, texts that look like numbers or booleans against
// the field's text form. A row whose field does not convert compares as
// NULL and so fails the predicate instead of failing the query. Values are
// literals written by query/sql; the field SQL goes in unchanged.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "query/error/query_error.hpp"
#include "query/spec/filters.hpp"

namespace tarvo_query::filters {

std::expected<std::string, error::QueryError> compile_filter_predicate(const spec::QueryFilterV2& filter,
                                                                       std::string_view field_sql);

// TRUE/FALSE, a plain decimal (5, 0.25, never an exponent) or a quoted text.
std::expected<std::string, error::QueryError> filter_scalar_literal(const spec::FilterScalar& scalar);

// A floating-point number taking the whole text, with an optional sign; a
// magnitude beyond a double reads as infinity, as a float reader does.
// Ordering filters compare a text that reads as one as a number.
std::optional<double> read_float(std::string_view text);

// An optional minus, 0 or digits not starting with 0, and an optional
// point with digits: "-12.5" but not "+1", "1e3", "01" or "1.".
bool is_plain_decimal(std::string_view text);

// The shortest decimal text that reads back as the same double, without
// an exponent; whole numbers have no point.
std::string decimal_text(double value);

// True for a calendar day written alone, YYYY-MM-DD.
bool is_iso_date(std::string_view text);

// True for text with a date-time's shape: "YYYY-MM-DD", then "T" or a blank,
// then "HH:MM:SS" (the digits themselves are not checked).
bool is_timestamp_shape(std::string_view text);

// A filter time with a Z or an offset as its UTC instant
// ("2024-02-01T10:00:00+02:00" gives "2024-02-01 08:00:00"); any other text
// unchanged. DuckDB would read such a time in its own zone and drop the offset.
std::string utc_time_text(std::string_view text);

}  // namespace tarvo_query::filters
