#include "query/compile/statement.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarvo_query::compile {

std::string Statement::text() const {
  if (ctes.empty()) return final_select;
  return fmt::format("WITH {}\n{}", fmt::join(ctes, ",\n"), final_select);
}

}  // namespace tarvo_query::compile
