// ingest/manifest/checks/template_names.hpp: which names each template of a
// manifest reads, and whether they exist where the template stands.
//
//   checks::Problems out;
//   checks::TemplateScopes scopes(manifest, templates);
//   checks::check_template(scopes, "streams.items", "streams.items.request.url", "/v1/{{ parent.id }}", false, out);
//   auto all = checks::check_templates(manifest, templates);  // the whole first phase
//
// At run time a template is rendered with a context whose top-level names
// depend on its place: only a child stream's request (and the paginator
// that turns its pages) has `parent`, only a lookup's request has `lookup`,
// only sign-in values and headers have `secrets`. A name read where it does not exist would render as nothing and
// send a wrong request, so these checks list the names and report each one
// that does not belong. Nothing is rendered. Pure; safe from any thread.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/manifest/manifest.hpp"

namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::manifest::checks {

// Problem lines in the order found, each "<key path>: <sentence>".
using Problems = std::vector<std::string>;

// The names an error message may read.
const std::set<std::string>& message_names();

// Where one stream or options list may read a scoped name: the key paths
// that start with `prefix` among the templates of `owner`, the key path of
// that stream or list ("streams.items", "setup.options.shops"). A stream's
// name may hold dots, so a key path alone does not say whose template it is.
struct ScopedPlace {
  std::string owner;
  std::string prefix;
};

// Everything a request template needs to know of its manifest: where the
// scoped names may be read and which setup fields are sensitive. Built once
// per check; holds a reference to the environment, which must outlive it.
struct TemplateScopes {
  TemplateScopes(const Manifest& manifest, const template_::Templates& templates);

  const template_::Templates& templates;
  std::vector<ScopedPlace> parent;     // may read `parent`
  std::vector<ScopedPlace> partition;  // may read `partition`
  std::vector<ScopedPlace> slice;      // may read `slice`
  std::vector<ScopedPlace> lookup;     // may read `lookup`
  std::set<std::string> sensitive;     // keys of sensitive setup fields
};

// Every name the template reads outside `allowed` adds "unknown name"; a
// template that does not compile adds the engine's error instead.
void check_names(const template_::Templates& templates, std::string_view path, std::string_view text,
                 const std::set<std::string>& allowed, Problems& out);
// As check_names, reading `text` as a bare expression when `is_expression`.
void check_expression_names(const template_::Templates& templates, std::string_view path, std::string_view text,
                            const std::set<std::string>& allowed, bool is_expression, Problems& out);
// Names outside the request vocabulary, and `secrets` where it is not given.
void check_request_names(std::string_view path, const std::set<std::string>& names, bool may_read_secrets,
                         Problems& out);
// The full check of one request template at `path`, a template of the
// stream or options list whose key path is `owner` (empty for one of the
// manifest as a whole, which reads no scoped name).
void check_template(const TemplateScopes& scopes, std::string_view owner, std::string_view path, std::string_view text,
                    bool may_read_secrets, Problems& out);

// The first phase of the manifest check: every template and expression of
// the manifest in its fixed order, with the structural problems of error
// and slow-down rules found on the way.
Problems check_templates(const Manifest& manifest, const template_::Templates& templates);

}  // namespace tarvo_ingest::manifest::checks
