// ingest/manifest/manifest.hpp: a connector manifest (`connector.yaml`) as a whole,
// read from its text.
//
//   auto m = Manifest::parse(text);        // expected<Manifest, Invalid>
//   if (!m) return show(m.error().text());  // one problem per line
//
// Reading runs in three stages: the YAML text becomes a document tree under
// the reader's limits ("YAML: ..."); each stream is composed from the
// manifest's `stream_defaults`, the presets it names in `extends` and its own
// keys, in that order of strength (every composition problem of every stream
// is reported together); then the tree is read into the typed record, and the
// first value that does not read gives the single problem "<path>: <message>".
// What the manifest means (hosts, templates, names) is checked afterwards,
// not here. Pure: no files, no state, no logging; safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "decode/node.hpp"
#include "ingest/manifest/auth.hpp"
#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/paginator.hpp"
#include "ingest/manifest/request_spec.hpp"
#include "ingest/manifest/sections/http_limits.hpp"
#include "ingest/manifest/sections/outputs.hpp"
#include "ingest/manifest/sections/setup.hpp"
#include "ingest/manifest/sections/stream.hpp"
#include "ingest/manifest/sections/verification.hpp"

namespace tarvo_ingest::manifest {

// The catalog group a connector is listed under.
enum class CatalogCategory : std::uint8_t {
  Advertising,
  Analytics,
  Crm,
  MobileAttribution,
  Payment,
  Platforms,
  Messaging,
  Webinar,
  Data,
  Ai,
};
// A source read where it is, importing nothing.
enum class InPlace : std::uint8_t { Bigquery };
// A source whose collections or file the engine reads itself.
enum class Database : std::uint8_t { Mongodb, Csv };

const decode::Enum<CatalogCategory>& decode_shape(decode::Tag<CatalogCategory>);
const decode::Enum<InPlace>& decode_shape(decode::Tag<InPlace>);
const decode::Enum<Database>& decode_shape(decode::Tag<Database>);

// Why a manifest was not taken: its problems, in order, each a whole line
// that begins with the key path (or the stage) it concerns.
struct Invalid {
  std::vector<std::string> problems;

  // The problems joined by line feeds, with nothing before or after.
  std::string text() const;
};

struct Manifest {
  std::string connector;
  std::uint32_t version = 0;
  std::string display_name;
  std::string description;
  std::optional<CatalogCategory> category;
  // The only hosts the connector's HTTP client may call.
  std::vector<std::string> hosts;
  SetupSpec setup;
  Ordered<std::string> vars;  // name -> template
  AuthSpec auth;              // left out: no sign-in
  HttpSpec http;
  LimitsSpec limits;
  ErrorsSpec errors;
  std::optional<CheckSpec> check;
  Ordered<PaginatorSpec> paginators;
  // The composition keys, as written: already merged into the streams.
  std::shared_ptr<const nlohmann::ordered_json> stream_defaults;  // none when left out
  Ordered<std::shared_ptr<const nlohmann::ordered_json>> stream_presets;
  Ordered<sections::StreamSpec> streams;
  // One check written as a mapping is held as a list of one.
  std::vector<VerificationSpec> verification;
  std::vector<ConnectorModelSpec> models;
  std::optional<InPlace> in_place;
  std::optional<Database> database;
  // The setup field that lists the tables to read.
  std::optional<std::string> dynamic_tables;

  static std::expected<Manifest, Invalid> parse(std::string_view text);
};

const decode::Struct<Manifest>& decode_shape(decode::Tag<Manifest>);

// The most values that the copies of `stream_defaults` and the presets may
// add to the streams in all: a few hundred streams with rich defaults stay
// far below it, while a small text that repeats large defaults across many
// streams is refused before it fills the memory.
inline constexpr std::size_t kMaxComposedValues = 1'000'000;

// Stage 2 alone, on a read document tree: completes each entry of the
// tree's `streams` from `stream_defaults`, `stream_presets` and its own
// `extends`, in place. Returns every problem found, in stream order; the
// tree is only to be read further when there are none. Past
// kMaxComposedValues copied values, composition stops with one problem.
std::vector<std::string> compose_streams(decode::Node& tree);

// Merges `overlay` into `target`: mappings key by key (new keys appended in
// the overlay's order), anything else replaces the target whole.
void merge_value(decode::Node& target, const decode::Node& overlay);

// The meaning of a text that maps a field to data.
struct FieldValue {
  enum class Form : std::uint8_t {
    Any,    // exactly "*": the whole record
    Exact,  // a leading "=": the rest is a constant
    Text,   // anything else, the empty text too: a column name
  };
  Form form = Form::Text;
  std::string text;  // the constant or the column name; empty for Any

  static FieldValue of(std::string_view text);
  friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

}  // namespace tarvo_ingest::manifest
