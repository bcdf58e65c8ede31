#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/sections/jobs.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using manifest_test::decode_yaml;
using manifest_test::problem;

// The sections under a stream of a manifest, so paths read as in its problems.
struct Stream {
  std::optional<BigQueryQuerySpec> bigquery_query;
  std::optional<AsyncJobSpec> async_job;
  std::optional<CollectionSpec> collection;
};
using Doc = manifest_test::Streams<Stream>;

const decode::Struct<Stream>& decode_shape(decode::Tag<Stream>) {
  static const auto s = decode::Struct<Stream>("StreamSpec", decode::Unknown::Refuse)
                            .optional("bigquery_query", &Stream::bigquery_query)
                            .optional("async_job", &Stream::async_job)
                            .optional("collection", &Stream::collection);
  return s;
}

Stream read(std::string_view stream_yaml) { return manifest_test::stream_of<Stream>(stream_yaml); }
std::string refusal(std::string_view stream_yaml) { return manifest_test::stream_problem<Stream>(stream_yaml); }

}  // namespace

TEST(JobSections, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<BigQueryQuerySpec>{}).keys(), section_keys(Section::BigQueryQuerySpec));
  EXPECT_EQ(decode_shape(decode::Tag<AsyncJobSpec>{}).keys(), section_keys(Section::AsyncJobSpec));
  EXPECT_EQ(decode_shape(decode::Tag<JobFileSpec>{}).keys(), section_keys(Section::JobFileSpec));
  EXPECT_EQ(decode_shape(decode::Tag<JsonFileSpec>{}).keys(), section_keys(Section::JsonFileSpec));
  EXPECT_EQ(decode_shape(decode::Tag<CsvSpec>{}).keys(), section_keys(Section::CsvSpec));
  EXPECT_EQ(decode_shape(decode::Tag<CollectionSpec>{}).keys(), section_keys(Section::CollectionSpec));
}

TEST(JobSections, ReadsAReportJobAndItsDefaults) {
  AsyncJobSpec bare = *read(
                           "{async_job: {when: 'true', start: {method: POST, url: /bulk}, "
                           "url: '{{ response.url }}'}}")
                           .async_job;
  EXPECT_EQ(bare.when, "true");
  EXPECT_EQ(bare.start.method, Method::Post);
  EXPECT_EQ(bare.url, "{{ response.url }}");
  EXPECT_FALSE(bare.id || bare.poll || bare.done_when || bare.failed_when || bare.failed_message);
  EXPECT_EQ(bare.poll_first_seconds, 5u);
  EXPECT_EQ(bare.poll_max_seconds, 300u);
  EXPECT_EQ(bare.max_wait_seconds, 7200u);
  EXPECT_FALSE(bare.cancel || bare.group || bare.file);

  // poll_first_seconds above poll_max_seconds reads: the check refuses it.
  AsyncJobSpec full = *read(
                           "{async_job: {when: 'window.days > 1', start: {url: /r}, id: '{{ response.id }}', "
                           "poll: {url: '/r/{{ job.id }}'}, done_when: d, failed_when: f, failed_message: m, "
                           "url: u, poll_first_seconds: 10, poll_max_seconds: 5, max_wait_seconds: 1800, "
                           "cancel: {method: DELETE, url: '/r/{{ job.id }}'}, "
                           "group: {parent: __parentId, kind: __typename, children: {}}, "
                           "file: {zip: true, json: {records: rows}}}}")
                           .async_job;
  EXPECT_EQ(full.id, "{{ response.id }}");
  ASSERT_TRUE(full.poll && full.cancel && full.group && full.file);
  EXPECT_EQ(full.poll->url, "/r/{{ job.id }}");
  EXPECT_EQ(full.cancel->method, Method::Delete);
  EXPECT_EQ(full.poll_first_seconds, 10u);
  EXPECT_EQ(full.poll_max_seconds, 5u);
  EXPECT_EQ(full.max_wait_seconds, 1800u);
  EXPECT_EQ(full.group->parent, "__parentId");
  EXPECT_TRUE(full.file->zip);
  ASSERT_TRUE(full.file->json);
  EXPECT_EQ(full.file->json->records, "rows");

  EXPECT_FALSE(read("{async_job: {when: 'true', start: {url: /r}, poll: null, url: u}}").async_job->poll);

  // The list form: the timing keys have defaults, but cancel, group and file follow.
  AsyncJobSpec listed = *read(
                             "{async_job: ['true', {url: /r}, null, null, null, null, null, u, 1, 5, 1000, "
                             "null, null, null]}")
                             .async_job;
  EXPECT_EQ(listed.url, "u");
  EXPECT_EQ(listed.poll_first_seconds, 1u);
  EXPECT_EQ(listed.max_wait_seconds, 1000u);
}

TEST(JobSections, ReadsFileLayouts) {
  struct Case {
    const char* file;
    bool zip, gzip, csv, header_block, json;
  } cases[] = {
      {"{gzip: true, csv: {}}", false, true, true, false, false},
      {"{}", false, false, false, false, false},
      {"{csv: {header_block: true, count_label: Rows}}", false, false, true, true, false},
      {"{json: {records: ''}}", false, false, false, false, true},
      {"[true, false, null, [data]]", true, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto s = read(fmt::format("{{async_job: {{when: 'true', start: {{url: /r}}, url: u, file: {}}}}}", c.file));
    ASSERT_TRUE(s.async_job && s.async_job->file) << c.file;
    const JobFileSpec& f = *s.async_job->file;
    EXPECT_EQ(f.zip, c.zip) << c.file;
    EXPECT_EQ(f.gzip, c.gzip) << c.file;
    EXPECT_EQ(f.csv.has_value(), c.csv) << c.file;
    EXPECT_EQ(f.csv && f.csv->header_block, c.header_block) << c.file;
    EXPECT_EQ(f.json.has_value(), c.json) << c.file;
  }
  auto labelled = read("{async_job: {when: 'true', start: {url: /r}, url: u, file: {csv: {count_label: Rows}}}}");
  EXPECT_EQ(labelled.async_job->file->csv->count_label, "Rows");
}

TEST(JobSections, ReadsQueriesAndCollections) {
  BigQueryQuerySpec q = *read("{bigquery_query: {project: '{{ config.project_id }}', sql: 'SELECT 1'}}").bigquery_query;
  EXPECT_EQ(q.project, "{{ config.project_id }}");
  EXPECT_EQ(q.sql, "SELECT 1");
  EXPECT_EQ(q.location, std::nullopt);
  EXPECT_FALSE(q.missing_table_ok);
  BigQueryQuerySpec listed = *read("{bigquery_query: [p, s, EU, true]}").bigquery_query;
  EXPECT_EQ(listed.location, "EU");
  EXPECT_TRUE(listed.missing_table_ok);
  EXPECT_FALSE(read("{bigquery_query: [p, s, null]}").bigquery_query->missing_table_ok);

  CollectionSpec empty = *read("{collection: {}}").collection;
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.cursor_field, std::nullopt);
  EXPECT_TRUE(empty.exclude.empty());
  EXPECT_TRUE(empty.scrub_sensitive);
  EXPECT_FALSE(empty.cdc);
  EXPECT_FALSE(read("{collection: {scrub_sensitive: false}}").collection->scrub_sensitive);
  // The list form keeps scrub_sensitive on when it is left off.
  CollectionSpec listed_c = *read("{collection: [orders, updated_at, [secret]]}").collection;
  EXPECT_EQ(listed_c.name, "orders");
  EXPECT_EQ(listed_c.cursor_field, "updated_at");
  EXPECT_EQ(listed_c.exclude, std::vector<std::string>{"secret"});
  EXPECT_TRUE(listed_c.scrub_sensitive);
}

TEST(JobSections, RefusesWithTheKeyPath) {
  struct Case {
    const char* stream;
    const char* error;
  } cases[] = {
      {"{async_job: {start: {url: /r}, url: u}}", "streams.s.async_job: missing field `when`"},
      {"{async_job: {when: 'true', url: u}}", "streams.s.async_job: missing field `start`"},
      {"{async_job: {when: 'true', start: {url: /r}}}", "streams.s.async_job: missing field `url`"},
      {"{async_job: {when: true, start: {url: /r}, url: u}}",
       "streams.s.async_job.when: invalid type: boolean `true`, expected a string"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, poll_max_seconds: -1}}",
       "streams.s.async_job.poll_max_seconds: invalid value: integer `-1`, expected u64"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, poll_first_seconds: 0.5}}",
       "streams.s.async_job.poll_first_seconds: invalid type: floating point `0.5`, expected u64"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, max_wait_seconds: null}}",
       "streams.s.async_job.max_wait_seconds: invalid type: unit value, expected u64"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, poll: {}}}",
       "streams.s.async_job.poll: missing field `url`"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, file: {json: {}}}}",
       "streams.s.async_job.file.json: missing field `records`"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, file: {csv: {header: true}}}}",
       "streams.s.async_job.file.csv.header: unknown field `header`, expected `header_block` or `count_label`"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, file: {gz: true}}}",
       "streams.s.async_job.file.gz: unknown field `gz`, expected one of `zip`, `gzip`, `csv`, `json`"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, file: [false, true]}}",
       "streams.s.async_job.file: invalid length 2, expected struct JobFileSpec with 4 elements"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, file: {json: []}}}",
       "streams.s.async_job.file.json: invalid length 0, expected struct JsonFileSpec with 1 element"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, file: {csv: [true]}}}",
       "streams.s.async_job.file.csv: invalid length 1, expected struct CsvSpec with 2 elements"},
      {"{async_job: ['true', {url: /r}, null, null, null, null, null, u, 1, 5, 1000]}",
       "streams.s.async_job: invalid length 11, expected struct AsyncJobSpec with 14 elements"},
      {"{async_job: {when: 'true', start: {url: /r}, url: u, group: {parent: p, kind: k}}}",
       "streams.s.async_job.group: missing field `children`"},
      {"{bigquery_query: {project: p}}", "streams.s.bigquery_query: missing field `sql`"},
      {"{bigquery_query: [p, s]}",
       "streams.s.bigquery_query: invalid length 2, expected struct BigQueryQuerySpec with 4 elements"},
      {"{bigquery_query: {project: p, sql: s, dataset: d}}",
       "streams.s.bigquery_query.dataset: unknown field `dataset`, expected one of `project`, `sql`, `location`, "
       "`missing_table_ok`"},
      {"{collection: [orders]}",
       "streams.s.collection: invalid length 1, expected struct CollectionSpec with 5 elements"},
      {"{collection: {scrub_sensitive: null}}",
       "streams.s.collection.scrub_sensitive: invalid type: unit value, expected a boolean"},
      {"{collection: {exclude: [1]}}", "streams.s.collection.exclude[0]: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.stream), c.error) << c.stream;
}
