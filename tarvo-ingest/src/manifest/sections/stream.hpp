// manifest/sections/stream.hpp: one entry of a manifest's `streams`, as read
// from its mapping once stream_defaults, presets and `extends` have been
// merged into it.
//
//   streams:
//     orders:
//       display_name: Orders
//       fetch_method: cursor_rest
//       request: {url: /v1/orders, params: {limit: "100"}}
//       records: {path: data}
//       paginator: cursor
//       output: {schema: shop/source/orders, unique_keys: [id]}
//
// The stream's name is its key among the streams and is held by whoever
// holds them. Only `display_name`, `fetch_method` and `output` are required;
// a stream left at its defaults is on, decodes JSON answers and takes the
// whole answer as its records. How the keys fit together (a paginator on an
// NDJSON stream, a request without a URL) is the manifest check's to say.
//
// The nested sections whose readers stand apart (incremental, sync,
// transform, lookup, files, async_job, collection, bigquery_query) are held
// as written, `UnreadSection`, once they are known to have a
// record's shape; they are read into their own records by those readers.
//
// Until the engine reads streams through this record, it stands in the
// namespace `sections`, beside the older manifest::StreamSpec of
// manifest/stream_spec.hpp that holds only what the engine's stream
// settings read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "decode/node.hpp"
#include "manifest/decode_fwd.hpp"
#include "manifest/identifiers.hpp"
#include "manifest/paginator.hpp"
#include "manifest/request_spec.hpp"
#include "manifest/sections/outputs.hpp"
#include "manifest/sections/records.hpp"
#include "manifest/untagged.hpp"

namespace tarvo_ingest::manifest {

// The kind of fetch a stream declares.
enum class FetchMethod : std::uint8_t { CursorRest, ExportFile, Snapshot };
// How an answer's body is read: one JSON document, or one record per line.
enum class Decode : std::uint8_t { Json, Ndjson };

const decode::Enum<FetchMethod>& decode_shape(decode::Tag<FetchMethod>);
const decode::Enum<Decode>& decode_shape(decode::Tag<Decode>);

// A section of the kind `S` kept as written: a mapping, or a list in the list
// form. Anything else is refused as "invalid type: ..., expected struct <S>"
// where it stands.
template <Section S>
struct UnreadSection {
  decode::Node value;
};

bool decode_unread_section(decode::Context& c, const decode::Node& n, Section s, decode::Node& out);

template <Section S>
const KindShape<UnreadSection<S>>& decode_shape(decode::Tag<UnreadSection<S>>) {
  static constexpr KindShape<UnreadSection<S>> shape(
      [](decode::Context& c, const decode::Node& n, UnreadSection<S>& out) {
        return decode_unread_section(c, n, S, out.value);
      });
  return shape;
}

namespace sections {

struct StreamSpec {
  // Only an `extends` that stream_defaults or a preset brought in: the
  // stream's own is taken out while it is merged. It is not followed.
  std::optional<StreamExtends> extends;
  std::string display_name;
  std::string description;
  // YAML key `default`: whether the stream is on while its source holds no
  // setting of its own for it.
  bool default_enabled = true;
  FetchMethod fetch_method = FetchMethod::CursorRest;
  std::optional<ParentSpec> parent;
  // The `auth.access` entry the stream needs granted at sign-in.
  std::optional<std::string> requires_access;
  std::optional<EachSpec> each;
  // Evaluated before the stream is read; false reads nothing that run.
  std::optional<std::string> when;
  RequestSpec request;  // left out: GET with an empty URL
  Decode decode = Decode::Json;
  RecordsSpec records;  // left out: the whole answer
  std::optional<PaginatorRef> paginator;  // left out: one request, one page
  std::optional<UnreadSection<Section::IncrementalSpec>> incremental;
  std::optional<UnreadSection<Section::SyncSpec>> sync;
  std::optional<UnreadSection<Section::TransformSpec>> transform;
  std::optional<UnreadSection<Section::LookupSpec>> lookup;
  std::optional<UnreadSection<Section::FilesSpec>> files;
  std::optional<UnreadSection<Section::AsyncJobSpec>> async_job;
  std::optional<UnreadSection<Section::CollectionSpec>> collection;
  std::optional<UnreadSection<Section::BigQueryQuerySpec>> bigquery_query;
  OutputSpec output;
};

const decode::Struct<StreamSpec>& decode_shape(decode::Tag<StreamSpec>);

}  // namespace sections
}  // namespace tarvo_ingest::manifest
