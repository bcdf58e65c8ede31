// ingest/manifest/columns/check.hpp: which keys of a column set's programs fit together.
//
//   auto problems = columns::check(transform.columns, "streams.leads.transform.columns");
//   // {"streams.leads.transform.columns.day: as: unix_time, unix_ms and wall_clock need a format"}
//
// The check reads the programs only and changes nothing. It reports every
// broken rule of every program, nested ones included, rather than the first,
// so a manifest author sees all of them at once; an empty list means the set
// can be compiled. Safe to call from any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "ingest/manifest/sections/transforms.hpp"

namespace tarvo_ingest::columns {

// The problem texts of a column set (a transform's columns, or a column's
// `columns` or `items`) whose path is `set_path`: each one begins with the
// path of the program it concerns. The set's columns that name each other
// through `md5` in a cycle add one last problem, for the first cycle found.
std::vector<std::string> check(const ColumnSet& set, std::string_view set_path);

}  // namespace tarvo_ingest::columns
