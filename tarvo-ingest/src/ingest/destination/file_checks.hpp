// ingest/destination/file_checks.hpp: the rules that tie a destination file's
// objects and actions together, checked once the file has been read.
//
//   auto problems = check_objects_part(parts, {.hosts = m.hosts, ...}, templates);
//   // {"objects.users.key: no field user_id", "objects.users.body.row: field email is never sent"}
//
// A file that passes is one the delivery can use without meeting a missing
// field, an impossible request or a template that reads a name it is never
// given. The check never stops early: it walks the actions, then the objects,
// in file order, and gives every problem with its dotted place, so the author
// of a custom file mends them in one pass. Pure; any thread.
#pragma once
#include <string>
#include <vector>

#include "ingest/destination/file/objects.hpp"

namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::destination {

// What the checks need of the rest of the file.
struct FileFacts {
  const std::vector<std::string>& hosts;
  std::vector<std::string> budgets;       // the names under limits.budgets
  std::vector<std::string> option_lists;  // the names under setup.options
};

std::vector<std::string> check_objects_part(const ObjectsPart& parts, const FileFacts& facts,
                                            const template_::Templates& templates);

}  // namespace tarvo_ingest::destination
