// ingest/manifest/checks/frame.hpp: the manifest check as a whole: every rule
// family, run in one fixed order, every problem reported at once.
//
//   template_::Templates templates;
//   auto ok = checks::check_inferring(manifest, templates, {});
//   if (!ok) show(ok.error().text());  // one "<key path>: <sentence>" per line
//
// A manifest that reads cleanly can still be wrong in ways the reader cannot
// see (a paginator named but never defined, a template reading a name that
// does not exist at its place). The check never stops at the first fault, so
// an author fixes a manifest in one pass; duplicates are kept, because the
// same fault reached by two paths is two places to fix.
//
// `inferring` lists table-schema keys whose schemas will be inferred from
// sample rows, so a stream writing one of them is not refused for its
// missing schema; the engine itself always passes an empty list.
//
// Pure: the manifest is only read, nothing is logged, no file is touched
// except the built-in table schemas the stream checks read. Safe from any
// thread.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "ingest/manifest/manifest.hpp"

namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::manifest::checks {

// Every problem, in the order of the phases; empty for a sound manifest.
std::vector<std::string> problems(const Manifest& manifest, const template_::Templates& templates,
                                  const std::vector<std::string>& inferring);

// Success, or the manifest's problems as its `Invalid`.
std::expected<void, Invalid> check_inferring(const Manifest& manifest, const template_::Templates& templates,
                                             const std::vector<std::string>& inferring);

// The key path of verification check `index`: "verification" when the
// manifest has exactly one, "verification[<index>]" otherwise.
std::string verification_path(const Manifest& manifest, std::size_t index);

}  // namespace tarvo_ingest::manifest::checks
