#include "manifest/sections/stream.hpp"

#include <fmt/format.h>

#include "decode/decoder.hpp"

namespace tarvo_ingest::manifest {

const decode::Enum<FetchMethod>& decode_shape(decode::Tag<FetchMethod>) {
  static const auto e = decode::Enum<FetchMethod>("FetchMethod", {{"cursor_rest", FetchMethod::CursorRest},
                                                                  {"export_file", FetchMethod::ExportFile},
                                                                  {"snapshot", FetchMethod::Snapshot}});
  return e;
}

const decode::Enum<Decode>& decode_shape(decode::Tag<Decode>) {
  static const auto e = decode::Enum<Decode>("Decode", {{"json", Decode::Json}, {"ndjson", Decode::Ndjson}});
  return e;
}

bool decode_unread_section(decode::Context& c, const decode::Node& n, Section s, decode::Node& out) {
  if (n.kind != decode::Kind::Mapping && n.kind != decode::Kind::Sequence)
    return c.invalid_type(n, fmt::format("struct {}", section_name(s)));
  // A repeated key would be refused by the section's own reader; refusing it
  // here as well keeps a value from being dropped while it is held.
  if (n.kind == decode::Kind::Mapping) {
    std::size_t repeat = decode::first_repeated_key(n);
    if (repeat < n.entries.size()) return decode::duplicate_key(c, n.entries[repeat]);
  }
  out = n;
  return true;
}

namespace sections {

const decode::Struct<StreamSpec>& decode_shape(decode::Tag<StreamSpec>) {
  static const auto s = decode::Struct<StreamSpec>("StreamSpec", decode::Unknown::Refuse)
                            .optional("extends", &StreamSpec::extends)
                            .required("display_name", &StreamSpec::display_name)
                            .defaulted("description", &StreamSpec::description)
                            .defaulted("default", &StreamSpec::default_enabled)
                            .required("fetch_method", &StreamSpec::fetch_method)
                            .optional("parent", &StreamSpec::parent)
                            .optional("requires_access", &StreamSpec::requires_access)
                            .optional("each", &StreamSpec::each)
                            .optional("when", &StreamSpec::when)
                            .defaulted("request", &StreamSpec::request)
                            .defaulted("decode", &StreamSpec::decode)
                            .defaulted("records", &StreamSpec::records)
                            .optional("paginator", &StreamSpec::paginator)
                            .optional("incremental", &StreamSpec::incremental)
                            .optional("sync", &StreamSpec::sync)
                            .optional("transform", &StreamSpec::transform)
                            .optional("lookup", &StreamSpec::lookup)
                            .optional("files", &StreamSpec::files)
                            .optional("async_job", &StreamSpec::async_job)
                            .optional("collection", &StreamSpec::collection)
                            .optional("bigquery_query", &StreamSpec::bigquery_query)
                            .required("output", &StreamSpec::output);
  return s;
}

}  // namespace sections
}  // namespace tarvo_ingest::manifest
