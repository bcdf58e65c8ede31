/*
 * Reaches the compiled query whichever form is held, and binds a value list to a statement by
 * position, checking the count before the first bind.
 */
#include "query/bridge/records.hpp"

#include <fmt/format.h>

#include "duck/duck.hpp"

namespace tarvo_query::bridge {

const CompiledQuery& PreparedQuery::compiled() const {
  // Without the explicit return type the lambda would return a copy; a new form must have a
  // `compiled` member to build.
  return std::visit([](const auto& f) -> const CompiledQuery& { return f.compiled; }, form);
}

std::expected<void, errs::Error> bind_parameters(duck::Prepared& statement, const std::vector<ir::SqlParam>& values) {
  const std::size_t count = statement.parameter_count();
  if (values.size() != count) {
    // Five values for two parameters report 3; one value for two reports 1.
    const std::size_t shown = values.size() > count ? count + 1 : values.size();
    return std::unexpected(
        errs::Error(fmt::format("Invalid parameter count: {} values for {} parameters.", shown, count)));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i].value;
    const std::size_t at = i + 1;
    // A variant holds one alternative, so at most one bind runs per value.
    if (std::holds_alternative<ir::SqlParam::Null>(v)) statement.bind_null(at);
    if (const bool* b = std::get_if<bool>(&v)) statement.bind_bool(at, *b);
    if (const auto* n = std::get_if<std::int64_t>(&v)) statement.bind_int64(at, *n);
    if (const double* d = std::get_if<double>(&v)) statement.bind_double(at, *d);
    if (const auto* s = std::get_if<std::string>(&v)) statement.bind_text(at, *s);
  }
  return {};
}

}  // namespace tarvo_query::bridge
