// ingest/manifest/checks/verification_checks.hpp: the checks of a manifest's
// `verification` list, which compares a provider's own daily figures with
// the local tables after an import.
//
//   template_::Templates templates;
//   auto found = checks::check_verification(manifest, templates);
//   // {"verification.streams: no stream named orders",
//   //  "verification.tolerance: a fraction from 0 up to 1"}
//
// A check must name known streams that are read in windows (otherwise there
// are no days to compare), each metric must say where its figure comes
// from, and either the check or every one of its metrics carries the
// request that reads the provider's figures. The requests' templates and
// the local SQL may read only the names they are rendered with.
//
// One check is reported as "verification", several as "verification[<i>]".
// Pure: nothing is rendered or logged. Safe from any thread.
#pragma once
#include "ingest/manifest/checks/template_names.hpp"

namespace tarvo_ingest::manifest::checks {

// Every check's problems, check by check; phase 9 of the manifest check.
Problems check_verification(const Manifest& manifest, const template_::Templates& templates);

}  // namespace tarvo_ingest::manifest::checks
