// ingest/workspace_safety/safety.hpp: the extra rules a connector written in a
// workspace must pass before the engine uses or publishes it.
//
//   auto loaded = workspace_safety::validate_workspace_connector(yaml, schemas);
//   if (!loaded) show(loaded.error());     // one complete sentence per problem
//   auto breaking = workspace_safety::check_schema_compatibility(published, draft);
//
// A workspace connector runs with the machinery of the built-in ones, so it
// is held to what a stranger's code may do inside the engine: call only
// https endpoints on public host names (never localhost, an IP address or
// the cloud metadata server), declare its hosts, and stay away from file
// downloads, in-place reads, database drivers, OAuth 2 sign-in and canonical
// models. Its tables may only widen once a version of it is published.
//
// Every finding is a problem in the returned list; nothing here fails as an
// operation. Pure apart from the calling thread's inline schemas, which the
// load sets and restores; safe from any thread.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/manifest/manifest.hpp"
#include "ingest/schema/schema_sources.hpp"

namespace tarvo_ingest::workspace_safety {

using Problems = std::vector<std::string>;

// Name, label and key of the budget a workspace connector gets when it
// declares none of its own.
inline constexpr std::string_view kDefaultBudget = "workspace_default";
inline constexpr std::string_view kDefaultBudgetLabel = "Workspace connector default limit";
inline constexpr std::string_view kDefaultBudgetKey = "{{ source.id }}";
inline constexpr std::size_t kMaxHosts = 5;

// The safety problems of a parsed manifest, in the rules' order; empty when
// it passes.
Problems workspace_safety_problems(const manifest::Manifest& manifest);

// Loads the connector from its YAML text with `schemas` seen first by the
// schema lookups, runs the manifest checks and then the safety rules. Gives
// the manifest with the default limits applied, or the problems (never an
// empty list). A schema key that belongs to a built-in connector is refused.
std::expected<manifest::Manifest, Problems> validate_workspace_connector(std::string_view yaml,
                                                                         const schema::SchemaTexts& schemas);

// Adds the default budget when the manifest declares no budget, and points
// `http.budget` at it when that is unset.
void apply_default_workspace_limits(manifest::Manifest& manifest);

// The breaking changes from the published schemas to the draft's: a column
// both have whose type or repeated flag changed, or a draft schema that does
// not read. Adding columns, dropping columns and new keys are allowed.
// Problems follow the keys in sorted order, then the published columns.
Problems check_schema_compatibility(const schema::SchemaTexts& previous, const schema::SchemaTexts& next);

// The host rule: the reason a host is refused ("local or metadata hostname",
// "IP address literal", "non-HTTPS scheme"), or empty when it is allowed.
std::string host_refusal(std::string_view host);

// The URL rule for one URL a request or sign-in can call; adds its problem,
// if any, to `out` under `label`.
void check_url(std::string_view label, std::string_view url, Problems& out);

}  // namespace tarvo_ingest::workspace_safety
