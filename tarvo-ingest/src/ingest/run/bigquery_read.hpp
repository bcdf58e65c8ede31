// ingest/run/bigquery_read.hpp: a stream whose records are the result of a
// BigQuery query job (`bigquery_query`), read and handed to the sink.
//
//   run::BigQueryFetch fetch{.job = job, .client = client, .templates = templates, .program = program};
//   auto read = co_await run::read_bigquery(fetch, spec, context, sink, target);
//   if (!read) co_return std::unexpected(read.error());   // a Stop
//   read->rows;                                           // rows the sink wrote
//
// The query's requests go through the connector's rules like every other
// request of the run: the URL must be on the connector's hosts (and is sent
// to the override origin when the job has one, else it must be https and
// not a private or local address literal), and each one waits its turn in
// the manifest's default request budget and the engine's requests in flight.
// Values of the SQL template are bound as query parameters.
//
// Threads: one call runs as one task; its requests go one after the other.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/bigquery/query.hpp"
#include "ingest/run/stop.hpp"

namespace tarvo_ingest::http {
struct Client;
}
namespace tarvo_ingest::columns {
class Program;
}
namespace tarvo_ingest::manifest {
struct BigQueryQuerySpec;
}
namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::run {

struct Job;
class Sink;
struct SinkTarget;

// Google's public BigQuery API, used when the job has no override origin.
inline constexpr std::string_view kBigQueryBase = "https://bigquery.googleapis.com";

// What the read uses of the stream's fetch.
struct BigQueryFetch {
  const Job& job;
  const http::Client& client;
  const template_::Templates& templates;
  const columns::Program* program = nullptr;
  std::string base = std::string(kBigQueryBase);
};

struct ReadCount {
  bool stopped = false;
  std::uint64_t rows = 0;
};

boost::asio::awaitable<Step<ReadCount>> read_bigquery(const BigQueryFetch& fetch,
                                                      const manifest::BigQueryQuerySpec& spec,
                                                      const nlohmann::ordered_json& context, Sink& sink,
                                                      SinkTarget& target);

// The gate of the query's requests (see above), as the run's HTTP settings
// give it.
bigquery::Gate request_gate(const http::Client& client, const nlohmann::ordered_json& context);

}  // namespace tarvo_ingest::run
