// ingest/run/fetch.hpp: the fetch of one stream: everything the reading steps
// of a stream run need, assembled by the stream run, and the hand-over of
// records and downloaded lines to the sink as rows.
//
//   run::Fetch fetch{.job = job, .stream = "orders", .spec = spec, .settings = settings,
//                    .client = client, .pages = *pages, .templates = templates,
//                    .context = stream_context, .target = target, .events = events, .redactor = redactor};
//   auto row = fetch.row(std::move(record), fetched_at, &window_context);   // through the column program
//   auto sent = co_await fetch.send_rows(std::move(spool), fetched_at, sink); // (stopped, rows written)
//
// A Fetch borrows all it names from the stream run, which outlives it.
//
// Threads: a Fetch is read by the tasks of one stream run; what changes (the
// tracker, the counters, the row counter) has its own synchronisation.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/manifest/columns/program.hpp"
#include "ingest/run/pages.hpp"
#include "ingest/run/stop.hpp"
#include "ingest/run/stream_run.hpp"

namespace date {
class time_zone;
}
namespace tarvo_ingest::http {
struct Client;
}
namespace tarvo_ingest::template_ {
class Templates;
}
namespace tarvo_ingest::files {
class Keeper;
}
namespace tarvo_ingest::events {
class Events;
}

namespace tarvo_ingest::run {

struct Job;
struct Records;
struct SinkTarget;
class Sink;
class Spool;
class CursorTracker;
class Redactor;
class ParentPages;

using Json = nlohmann::ordered_json;

struct Fetch {
  const Job& job;
  std::string stream;
  const manifest::sections::StreamSpec& spec;
  // The stream's run settings; readers apply `max_pages` themselves.
  StreamRun settings;
  const http::Client& client;
  Pages pages;
  std::optional<Pages> parent_pages{};
  // None: the stream has no `transform`; records that are objects are rows.
  const columns::Program* program = nullptr;
  const template_::Templates& templates;
  files::Keeper* keeper = nullptr;
  CursorTracker* tracker = nullptr;
  std::optional<std::string> start_cursor{};
  // The stream's template context (with `cursor`).
  const Json& context;
  const date::time_zone* zone = nullptr;
  // What the sink's steps reach of this stream.
  SinkTarget& target;
  events::Events& events;
  // Every text that leaves the run passes it.
  const Redactor& redactor;
  // The run's kept parent pages (none: nothing is kept).
  ParentPages* parent_memo = nullptr;

  // The row of one record: through the column program (with the context's
  // parent, partition and window's first day), or the record itself when it
  // is an object and there is no program; none otherwise.
  std::optional<Json> row(Json record, std::chrono::system_clock::time_point fetched_at,
                          const Json* context = nullptr) const;
  // What the column program is told of the rows of one page (the same for
  // each of its records), and the row of a record still in the page's parsed
  // document, the same as `row` makes of it built as a JSON value.
  columns::RowContext row_context(std::chrono::system_clock::time_point fetched_at,
                                  const Json* context = nullptr) const;
  std::optional<Json> row(simdjson::dom::element record, const columns::RowContext& context) const;
  // The row of one line of text: trimmed; through the program when valid
  // UTF-8, else parsed as a JSON object; none for anything else.
  std::optional<Json> line_row(std::string_view line, std::chrono::system_clock::time_point fetched_at) const;

  // Tells the job (a warning line, redacted) and the log that the read left
  // something out.
  void note(std::string text) const;
  // The note of `n` records that were not JSON objects.
  std::string not_objects_note(std::uint64_t n) const;

  // Reads a spool file line by line into row slices written to the sink;
  // (stopped, rows written). The spool's file is removed whatever happens.
  // Without a group, the rows of a batch of lines are made together, large
  // batches on threads of the blocking pool (`LineRows`), and buffered in
  // line order.
  struct Sent {
    bool stopped = false;
    std::uint64_t rows = 0;
  };
  boost::asio::awaitable<Step<Sent>> send_rows(Spool spool, std::chrono::system_clock::time_point fetched_at,
                                               Sink& sink) const;
};

}  // namespace tarvo_ingest::run
