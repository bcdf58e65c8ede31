// query/bridge/records.hpp: what passes between the query routes,
// preparation and execution: the preparation context, the compiled query
// every prepared query carries, and the prepared query in its four forms.
//
// A PreparedQuery owns all its data; it holds no connection and no
// reference to the document or the context it came from.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "errs/error.hpp"
#include "query/compile/compiled.hpp"
#include "query/ir/box.hpp"
#include "query/ir/ir.hpp"
#include "query/registry/registry.hpp"
#include "query/result/result.hpp"

namespace duck {
class Prepared;
}

namespace tarvo_query::bridge {

// The context and the compiled form are native compilation's records,
// named here too since every prepared query carries them.
using compile::CompiledQuery;
using compile::QueryContext;

struct PreparedQuery {
  struct Native {
    CompiledQuery compiled;
  };
  // Planned and rendered once as a check; execution plans the kept query
  // again against the kept registry.
  struct Plan {
    CompiledQuery compiled;
    ir::Box<ir::LogicalQuery> query;
    registry::SemanticRegistry registry;
  };
  struct Retention {
    CompiledQuery compiled;
    std::vector<ir::SqlParam> params;
    std::vector<std::string> cohort_labels;  // "YYYY-MM-DD", one per cohort bucket
    std::uint32_t periods = 0;
    std::uint8_t retention_type = 0;  // on 0, on_or_after 1
    // The bucket index of today (in the reporting zone): periods after it
    // have not elapsed and read as null.
    std::int64_t today_bucket_index = 0;
  };
  struct Attribution {
    CompiledQuery compiled;
    std::vector<ir::SqlParam> params;
    std::vector<std::string> models;  // the config's models, handed to the kernel
    std::vector<std::string> model_version_ids;
    std::string group_by;
    std::int64_t window_start_us = 0;
    std::int64_t lookback_us = 0;
  };
  std::variant<Native, Plan, Retention, Attribution> form;

  const CompiledQuery& compiled() const;
};

// Value k of the list goes to parameter k (from 1). Fewer or more values
// than the statement has parameters fail with "Invalid parameter count: {}
// values for {} parameters." (more: the count at the first value without a
// parameter).
std::expected<void, errs::Error> bind_parameters(duck::Prepared& statement, const std::vector<ir::SqlParam>& values);

}  // namespace tarvo_query::bridge
