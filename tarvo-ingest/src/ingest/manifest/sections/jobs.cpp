#include "ingest/manifest/sections/jobs.hpp"

#include "decode/decoder.hpp"

namespace tarvo_ingest::manifest {

const decode::Struct<BigQueryQuerySpec>& decode_shape(decode::Tag<BigQueryQuerySpec>) {
  static const auto s = decode::Struct<BigQueryQuerySpec>("BigQueryQuerySpec", decode::Unknown::Refuse)
                            .required("project", &BigQueryQuerySpec::project)
                            .required("sql", &BigQueryQuerySpec::sql)
                            .optional("location", &BigQueryQuerySpec::location)
                            .defaulted("missing_table_ok", &BigQueryQuerySpec::missing_table_ok);
  return s;
}

const decode::Struct<CsvSpec>& decode_shape(decode::Tag<CsvSpec>) {
  static const auto s = decode::Struct<CsvSpec>("CsvSpec", decode::Unknown::Refuse)
                            .defaulted("header_block", &CsvSpec::header_block)
                            .optional("count_label", &CsvSpec::count_label);
  return s;
}

const decode::Struct<JsonFileSpec>& decode_shape(decode::Tag<JsonFileSpec>) {
  static const auto s =
      decode::Struct<JsonFileSpec>("JsonFileSpec", decode::Unknown::Refuse).required("records", &JsonFileSpec::records);
  return s;
}

const decode::Struct<JobFileSpec>& decode_shape(decode::Tag<JobFileSpec>) {
  static const auto s = decode::Struct<JobFileSpec>("JobFileSpec", decode::Unknown::Refuse)
                            .defaulted("zip", &JobFileSpec::zip)
                            .defaulted("gzip", &JobFileSpec::gzip)
                            .optional("csv", &JobFileSpec::csv)
                            .optional("json", &JobFileSpec::json);
  return s;
}

const decode::Struct<AsyncJobSpec>& decode_shape(decode::Tag<AsyncJobSpec>) {
  static const auto s = decode::Struct<AsyncJobSpec>("AsyncJobSpec", decode::Unknown::Refuse)
                            .required("when", &AsyncJobSpec::when)
                            .required("start", &AsyncJobSpec::start)
                            .optional("id", &AsyncJobSpec::id)
                            .optional("poll", &AsyncJobSpec::poll)
                            .optional("done_when", &AsyncJobSpec::done_when)
                            .optional("failed_when", &AsyncJobSpec::failed_when)
                            .optional("failed_message", &AsyncJobSpec::failed_message)
                            .required("url", &AsyncJobSpec::url)
                            .defaulted("poll_first_seconds", &AsyncJobSpec::poll_first_seconds)
                            .defaulted("poll_max_seconds", &AsyncJobSpec::poll_max_seconds)
                            .defaulted("max_wait_seconds", &AsyncJobSpec::max_wait_seconds)
                            .optional("cancel", &AsyncJobSpec::cancel)
                            .optional("group", &AsyncJobSpec::group)
                            .optional("file", &AsyncJobSpec::file);
  return s;
}

const decode::Struct<CollectionSpec>& decode_shape(decode::Tag<CollectionSpec>) {
  static const auto s = decode::Struct<CollectionSpec>("CollectionSpec", decode::Unknown::Refuse)
                            .defaulted("name", &CollectionSpec::name)
                            .optional("cursor_field", &CollectionSpec::cursor_field)
                            .defaulted("exclude", &CollectionSpec::exclude)
                            .defaulted("scrub_sensitive", &CollectionSpec::scrub_sensitive)
                            .defaulted("cdc", &CollectionSpec::cdc);
  return s;
}

}  // namespace tarvo_ingest::manifest
