// ingest/manifest/checks/setup_checks.hpp: the checks that keep a manifest's
// sections outside its streams coherent: error and slow-down rules, the
// setup form (fields, options lists, account details, currency, the field
// that names a source), the sign-in service name and the request budgets.
//
//   auto problems = checks::check_setup_fields(manifest);   // {"setup.fields.shop: declared twice"}
//
// Each function gives its problem lines in the manifest's own order; the
// validation frame (frame.hpp) calls them at their places. Pure; safe from
// any thread.
#pragma once
#include "ingest/manifest/checks/template_names.hpp"

namespace tarvo_ingest::manifest::checks {

// Error rules that match nothing or wait outside a rate limit, and
// slow-down rules that would not wait at all.
Problems check_error_rules(const Manifest& manifest);
// Each setup field in order, then the `oauth2` service name.
Problems check_setup_fields(const Manifest& manifest);
// `setup.currency` and `setup.name_field`.
Problems check_currency_and_name(const Manifest& manifest);
// `http.budget` and every budget of `limits.budgets`.
Problems check_budgets(const Manifest& manifest);
// Fields that read an options list, then the options lists themselves.
Problems check_options(const Manifest& manifest, const template_::Templates& templates);
// `setup.account_details`.
Problems check_account_details(const Manifest& manifest);

}  // namespace tarvo_ingest::manifest::checks
