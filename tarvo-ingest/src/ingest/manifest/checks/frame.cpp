#include "ingest/manifest/checks/frame.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "ingest/manifest/checks/model_checks.hpp"
#include "ingest/manifest/checks/output_checks.hpp"
#include "ingest/manifest/checks/request_checks.hpp"
#include "ingest/manifest/checks/setup_checks.hpp"
#include "ingest/manifest/checks/stream_checks.hpp"
#include "ingest/manifest/checks/template_names.hpp"
#include "ingest/manifest/checks/verification_checks.hpp"
#include "ingest/template/templates.hpp"

namespace tarvo_ingest::manifest::checks {
namespace {

void append(Problems& out, Problems more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::string verification_path(const Manifest& manifest, std::size_t index) {
  return manifest.verification.size() == 1 ? std::string("verification") : fmt::format("verification[{}]", index);
}

std::vector<std::string> problems(const Manifest& m, const template_::Templates& templates,
                                  const std::vector<std::string>& inferring) {
  Problems out;
  // The phases run in this order so that the lines read from the top of a
  // manifest down, and so that one run lists every fault a later run would.
  append(out, check_templates(m, templates));  // 1. templates and expressions
  append(out, check_setup_fields(m));          // 2. setup fields, auth.service
  append(out, check_models(m));                // 3. models
  append(out, check_currency_and_name(m));     // 4. setup.currency, setup.name_field
  append(out, check_requests(m));              // 5. methods, bodies, budgets, URL hosts
  // 6. streams with their columns and outputs against the table schemas;
  // schemas named in `inferring` are being inferred and may not exist yet.
  append(out, check_streams(m, templates, stream_check_hooks(inferring)));
  append(out, check_budgets(m));                  // 7. http.budget, limits.budgets
  append(out, check_options(m, templates));       // 8. options lists
  append(out, check_verification(m, templates));  // 9. verification checks
  append(out, check_account_details(m));          // 10. account details
  append(out, check_hosts_and_kinds(m));          // 11. hosts, in-place and database sources
  return out;
}

std::expected<void, Invalid> check_inferring(const Manifest& manifest, const template_::Templates& templates,
                                             const std::vector<std::string>& inferring) {
  auto found = problems(manifest, templates, inferring);
  if (found.empty()) return {};
  return std::unexpected(Invalid{std::move(found)});
}

}  // namespace tarvo_ingest::manifest::checks
