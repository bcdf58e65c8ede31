// ingest/catalog/connector.hpp: a connector manifest that has been read and
// checked, and the views the engine asks of it.
//
//   auto c = catalog::Connector::load_inferring(text, {});
//   if (!c) return show(c.error().text());   // one problem per line
//   for (const auto& s : c->streams()) ...    // manifest order
//   auto split = c->prepare(entered);         // settings and secrets
//
// A Connector is immutable once loaded and is shared read-only between
// threads; every view builds its result afresh (and its own template
// environment), so any number of threads may call them at once.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/setup/form.hpp"

namespace tarvo_ingest::catalog {

// A setup default as a source is given it: a text rendered with `now` (the
// current UTC time), such as a start a year before now, and kept as written
// when it does not render; any other value as it is.
nlohmann::ordered_json filled_default(const nlohmann::ordered_json& value);

// One stream as the engine lists it.
struct StreamEntry {
  std::string name;  // its key under `streams`
  std::string display_name;
  std::string description;
  std::string table_suffix;  // the output's, else the stream's name
  std::string schema;
  std::vector<std::string> unique_keys;
  std::optional<std::string> partition_field;
  std::optional<std::string> requires_access;
  bool default_enabled = true;
  manifest::Load load = manifest::Load::Merge;
};

// Plain settings (first) and secrets (second), as setup::split_setup gives them.
using SplitSetup = std::pair<nlohmann::ordered_json, nlohmann::ordered_json>;

// A field's key to the options read for it from the provider.
using ChosenLists = std::unordered_map<std::string, std::vector<setup::Choice>>;

struct Connector {
  manifest::Manifest manifest;
  // SHA-256 of the YAML text exactly as given (comments too), 64 lowercase
  // hexadecimal digits, so any edit to the text is seen.
  std::string sha256;
  bool draft = false;
  // Loaded from a text the engine ships (the built-in table), not from a
  // drafts folder or the workspace; set by the catalog only.
  bool builtin = false;
  // A published workspace connector's own table schemas, by key, as this
  // version has them: its syncs load with these, whatever version the
  // process's registry of keys holds by then. Empty for the others.
  std::unordered_map<std::string, std::string> schemas;

  // Parses and checks the text. Streams whose schema key is in `inferred`
  // may lack a table schema; the engine always passes an empty list.
  static std::expected<Connector, manifest::Invalid> load_inferring(std::string_view text,
                                                                    const std::vector<std::string>& inferred);

  // The setup form's fields in manifest order, run-only ones included; a
  // text default is rendered with `now` (the current UTC time) and kept as
  // written when it does not render.
  std::vector<setup::Field> fields() const;
  std::vector<StreamEntry> streams() const;
  // The summary the engine lists and serves: the form without its run-only
  // fields, the streams and the facts shown beside them.
  setup::ConnectorInfo info() const;

  // The entered values checked against the form and split.
  std::expected<SplitSetup, error::IngestError> prepare(const nlohmann::ordered_json& values) const;
  // Like prepare, with the options of `options_from` fields taken from
  // `chosen`; a picked choice brings its details into the settings.
  std::expected<SplitSetup, error::IngestError> prepare_chosen(const nlohmann::ordered_json& values,
                                                               const ChosenLists& chosen) const;
};

// The SHA-256 digest of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarvo_ingest::catalog
