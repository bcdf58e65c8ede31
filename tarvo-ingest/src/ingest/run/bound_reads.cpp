// Reading readers into the row slice: the page loop of one reader, the
// batches held back for lookups and kept files, and lists of contexts read
// with their first pages ahead.
#include <atomic>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/file_keeper.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/manifest/columns/program.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/run/ask_again.hpp"
#include "ingest/run/body_read.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/events.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/inner_pages.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/lookup.hpp"
#include "ingest/run/page_document.hpp"
#include "ingest/run/pages.hpp"
#include "ingest/run/parent_pages.hpp"
#include "ingest/run/reads.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/run/sink.hpp"
#include "ingest/template/templates.hpp"
#include "jinja/value.hpp"
#include "rt/asio.hpp"

namespace tarvo_ingest::run {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;

// First pages requested at once while a list of contexts is read.
inline constexpr std::size_t kFirstPagesAhead = 4;
// Records held back per batch of a stream that keeps files and has no lookup.
inline constexpr std::size_t kFileBatch = 20;

ReadState::ReadState(const Fetch& fetch_, Sink& sink_)
    : fetch(fetch_), sink(sink_), target(fetch_.target), slice(fetch_.job.memory), slice_hold(&own) {}

namespace {

struct Pending {
  Json record;
  std::chrono::system_clock::time_point fetched_at;
  std::uint64_t hint = 0;
};

// The records a reader holds back for a lookup or a file batch.
struct Batch {
  explicit Batch(ReadState& state) : memory(state.fetch.job.memory), hold(&state.own) {}
  std::vector<Pending> records;
  memory::Reservation memory;
  OwnHold hold;
};

std::size_t batch_size(const Fetch& fetch) {
  if (fetch.spec.lookup) return fetch.spec.lookup->batch;
  if (fetch.keeper) return kFileBatch;
  // Each record's further pages are asked as it comes.
  if (fetch.spec.inner_pages) return 1;
  return 0;
}

// One request of a record's own (a lookup's, a list's further page) sent
// through the run's client like every other, its body parsed into `body`
// and its answer's headers into `headers` when asked for. A further page
// comes after pages already read, so a passing failure of it is asked
// again as a later page's is (`again`); a lookup's failure ends the lookup.
asio::awaitable<std::expected<Held, error::IngestError>> send_for_record(ReadState& state,
                                                                         const manifest::RequestSpec& request,
                                                                         const Json& context, Json& body, Json* headers,
                                                                         bool again) {
  using Out = std::expected<Held, error::IngestError>;
  const Fetch& fetch = state.fetch;
  const http::Client& client = fetch.client;
  const paginate::Page page{};
  Json secret_context = with_secrets(context, fetch.job);
  auto build = [&] { return client.build(request, context, secret_context, page, nullptr); };
  ChargedBody charged(client);
  auto reply = co_await send_asking_again(fetch, context, charging(build, charged), request, again);
  if (!reply) co_return Out(std::unexpected(std::move(reply.error())));
  if (headers) *headers = http::answer_headers(reply->answer.headers);
  auto read = co_await read_body(std::move(*reply), client, &state.own, OwnHold(&state.own), true, &charged);
  if (!read) co_return Out(std::unexpected(std::move(read.error())));
  body = std::move(*(*read)->value);
  auto held = std::make_shared<Body>(std::move(**read));
  co_return Out(Held(std::move(held)));
}

// The lookup's requests go through the run's client like every other; its
// warnings reach the job, redacted.
LookupIo lookup_io(ReadState& state) {
  const Fetch& fetch = state.fetch;
  const http::Client& client = fetch.client;
  const manifest::LookupSpec& lookup = *fetch.spec.lookup;
  return LookupIo{
      .display_name = client.manifest.display_name,
      .templates = fetch.templates,
      .send = [&state, &lookup](
                  const Json& context, Json& body,
                  Json& headers) { return send_for_record(state, lookup.request, context, body, &headers, false); },
      .refused =
          [&client, &lookup](std::uint16_t status, std::string_view body, const Json& headers, const Json& context) {
            return client.refused_answer(status, body, headers, lookup.request.budget, context);
          },
      .warn = [&state](std::string text) { note(state, std::move(text)); },
  };
}

// The pages' requests go through the run's client like every other; their
// warnings reach the job, redacted.
InnerPagesIo inner_pages_io(ReadState& state) {
  const Fetch& fetch = state.fetch;
  const manifest::RequestSpec& request = fetch.spec.inner_pages->request;
  return InnerPagesIo{
      .display_name = fetch.client.manifest.display_name,
      .templates = fetch.templates,
      .send = [&state, &request](const Json& context,
                                 Json& body) { return send_for_record(state, request, context, body, nullptr, true); },
      .warn = [&state](std::string text) { note(state, std::move(text)); },
  };
}

asio::awaitable<Step<bool>> flush_pending(ReadState& state, const Reader& reader, Batch& batch) {
  if (batch.records.empty()) co_return Step<bool>(false);
  const Fetch& fetch = state.fetch;
  std::vector<Pending> held = std::move(batch.records);
  batch.records.clear();
  if (fetch.spec.inner_pages) {
    auto io = inner_pages_io(state);
    for (auto& p : held) {
      auto done = co_await complete_inner_pages(io, p.record, *fetch.spec.inner_pages, *reader.context);
      if (!done) co_return Step<bool>(std::unexpected(Stop::from(std::move(done.error()))));
    }
  }
  if (fetch.spec.lookup) {
    std::vector<Json> records;
    records.reserve(held.size());
    for (auto& p : held) records.push_back(std::move(p.record));
    auto io = lookup_io(state);
    auto done = co_await look_up(io, records, *fetch.spec.lookup, *reader.context);
    if (!done) co_return Step<bool>(std::unexpected(Stop::from(std::move(done.error()))));
    for (std::size_t i = 0; i < held.size(); ++i) held[i].record = std::move(records[i]);
  }
  if (fetch.keeper) {
    std::vector<Json*> records;
    records.reserve(held.size());
    for (auto& p : held) records.push_back(&p.record);
    co_await fetch.keeper->keep(std::move(records));
  }
  batch.memory = memory::Reservation(fetch.job.memory);
  batch.hold.track(batch.memory);
  for (auto& p : held) {
    auto wrote = co_await write_record(state, std::move(p.record), p.fetched_at, *reader.context, p.hint);
    if (!wrote || *wrote) co_return wrote;
  }
  co_return Step<bool>(false);
}

// The child records a parent record carries itself, as a first page; none
// when the child stream is to be read by requests.
Step<std::optional<Records>> embedded_records(const Fetch& fetch, const Json& context) {
  using Out = Step<std::optional<Records>>;
  if (!fetch.spec.parent || !fetch.spec.parent->embedded) return Out(std::nullopt);
  const manifest::EmbeddedSpec& spec = *fetch.spec.parent->embedded;
  static const Json kNull = nullptr;
  auto p = context.find("parent");
  const Json& parent = p == context.end() ? kNull : *p;
  const Json* list = http::at_path(parent, spec.records);
  std::vector<Json> items;
  if (list && list->is_array()) {
    if (!spec.only) {
      // Without a condition the list is not known to be complete.
      if (spec.when.empty()) return Out(std::nullopt);
      auto complete = template_::evaluate_expression(fetch.templates, spec.when, jinja::Value::from_json(context));
      if (!complete) return Out(std::unexpected(Stop::from(std::move(complete.error()))));
      if (!*complete) return Out(std::nullopt);
    }
    items.assign(list->begin(), list->end());
  } else if (!spec.only) {
    return Out(std::nullopt);
  }
  if (spec.index) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].is_object()) items[i][*spec.index] = i;
    }
  }
  const std::uint64_t bytes = Json(items).dump().size();
  return Out(Records{std::move(items), memory::Reservation(fetch.job.memory), bytes, std::chrono::system_clock::now()});
}

// One context's first page, read ahead.
struct FirstPage {
  std::unique_ptr<Reader> reader;
  std::optional<PageRead> outcome;
  bool postponed = false;
  // Set when the list's read ended before this page was taken: the request
  // still on its way is given up rather than waited for.
  std::atomic<bool> abandoned{false};
  // Set once the read has finished with `outcome`.
  std::atomic<bool> done{false};
  // Told once `done` is set, for the context being written when it waits
  // for this page's memory.
  std::unique_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> ended;
};

using FirstChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<FirstPage>)>;

asio::awaitable<void> read_first(ReadState& state, std::shared_ptr<FirstPage> first,
                                 std::shared_ptr<FirstChannel> done) {
  try {
    Reader& reader = *first->reader;
    // Child records that come inside their parent need no request.
    auto embedded = embedded_records(state.fetch, *reader.context);
    if (!embedded) {
      reader.page.reset();
      first->outcome = PageRead(std::unexpected(std::move(embedded.error())));
    } else if (*embedded) {
      reader.page.reset();
      first->outcome = PageRead(std::move(**embedded));
    } else {
      auto read = co_await limits::cancellable(
          first->abandoned, read_page(state.fetch, reader, &state.own, /*may_wait=*/false, &first->postponed));
      first->outcome = read ? std::move(*read) : PageRead(std::unexpected(Stop::from(std::move(read.error()))));
    }
  } catch (const std::exception& e) {
    first->outcome = PageRead(std::unexpected(Stop::from(error::IngestError{error::ErrorKind::Internal, e.what()})));
  }
  first->done.store(true, std::memory_order_release);
  if (first->ended) rt::try_send(*first->ended, boost::system::error_code{});
  rt::try_send(*done, boost::system::error_code{}, std::move(first));
}

// Gives back the memory of one first page read ahead: the reader starts
// again, so the page is asked for once more in its turn.
bool forget_page(const Fetch& fetch, FirstPage& first) {
  if (!first.done.load(std::memory_order_acquire) || !first.outcome || !*first.outcome || !**first.outcome) {
    return false;
  }
  // Records with no memory (embedded in their parent) cost nothing to keep.
  if ((**first.outcome)->memory.permits() == 0) return false;
  Json context = *first.reader->context;
  auto max_pages = first.reader->max_pages;
  *first.reader = Reader::new_(fetch.pages, std::move(context), nullptr);
  first.reader->max_pages = max_pages;
  first.outcome = PageRead(std::nullopt);
  return true;
}

}  // namespace

void note(ReadState& state, std::string text) {
  state.fetch.note(std::move(text));
  ++state.notes;
}

asio::awaitable<Step<bool>> flush_slice(ReadState& state) {
  auto written = co_await write_slice(state.sink, state.target, state.slice);
  state.slice_hold.track(state.slice.reservation);
  if (!written) co_return Step<bool>(std::unexpected(Stop::from(std::move(written.error()))));
  state.rows += *written;
  co_return Step<bool>(state.fetch.job.stopped());
}

namespace {

// A record's row, none when it gives none (a record that is no object is
// counted).
std::optional<Json> record_row(ReadState& state, Json record, std::chrono::system_clock::time_point fetched_at,
                               const Json& context) {
  const bool object = record.is_object();
  auto row = state.fetch.row(std::move(record), fetched_at, &context);
  if (!row && !object) ++state.not_objects;
  return row;
}

std::uint64_t row_bytes(std::uint64_t hint) { return 8 * std::max<std::uint64_t>(hint, 1); }

// The row into the slice when its memory is at hand, as `grow_within` would
// take it first; false, the row untouched, when it must wait. Done without a
// coroutine: a coroutine's frame for every row costs the C allocator a sweep
// of the small blocks the rows before it freed.
bool buffer_at_hand(ReadState& state, Json& row, std::uint64_t hint) {
  if (state.fetch.job.stop->load(std::memory_order_relaxed) || !state.slice.reservation.try_grow(row_bytes(hint))) {
    return false;
  }
  state.slice_hold.track(state.slice.reservation);
  state.slice.push_row(std::move(row));
  return true;
}

// The row into the slice once its memory is had, the slice written when due.
asio::awaitable<Step<bool>> buffer_waiting(ReadState& state, Json row, std::uint64_t hint) {
  const memory::JobMemory& account = *state.fetch.job.memory;
  auto grown = co_await grow_within(state.slice.reservation, row_bytes(hint), account.limit(), *state.fetch.job.stop,
                                    &state.own, &state.slice_hold);
  if (!grown) co_return Step<bool>(std::unexpected(Stop::from(std::move(grown.error()))));
  state.slice.push_row(std::move(row));
  if (!state.slice.full()) co_return Step<bool>(false);
  co_return co_await flush_slice(state);
}

// The memory of the next rows of the batch, taken at once as `buffer_at_hand`
// would take it row by row: for the rows left in the page, but no further
// than the row after which the slice is due (so that the slice is written
// after the same row as when each row is charged in turn). Returns how many
// rows it covers, at least one; 0 when even one row's memory must be waited
// for.
std::size_t cell_room_at_hand(ReadState& state, std::uint64_t hint, std::size_t left) {
  if (state.fetch.job.stop->load(std::memory_order_relaxed)) return 0;
  const SliceRows& slice = state.slice;
  const std::uint64_t each = row_bytes(hint);
  const std::uint64_t bytes = slice.reservation.bytes();
  std::uint64_t rows = std::min<std::uint64_t>(left, kSliceRows > slice.size() ? kSliceRows - slice.size() : 1);
  if (bytes < slice.budget) rows = std::min(rows, (slice.budget - bytes + each - 1) / each);
  rows = std::max<std::uint64_t>(rows, 1);
  if (!state.slice.reservation.try_grow(rows * each)) {
    if (rows == 1 || !state.slice.reservation.try_grow(each)) return 0;
    rows = 1;
  }
  state.slice_hold.track(state.slice.reservation);
  return static_cast<std::size_t>(rows);
}

// The record's row into the batch once its memory is had, as
// `buffer_waiting` puts a row into the list.
asio::awaitable<Step<bool>> batch_waiting(ReadState& state, const columns::Program& program,
                                          simdjson::dom::element record, const columns::RowContext& context,
                                          std::uint64_t hint) {
  const memory::JobMemory& account = *state.fetch.job.memory;
  auto grown = co_await grow_within(state.slice.reservation, row_bytes(hint), account.limit(), *state.fetch.job.stop,
                                    &state.own, &state.slice_hold);
  if (!grown) co_return Step<bool>(std::unexpected(Stop::from(std::move(grown.error()))));
  program.append_row(record, context, state.slice.batch);
  if (!state.slice.full()) co_return Step<bool>(false);
  co_return co_await flush_slice(state);
}

}  // namespace

asio::awaitable<Step<bool>> write_record(ReadState& state, Json record,
                                         std::chrono::system_clock::time_point fetched_at, const Json& context,
                                         std::uint64_t hint) {
  auto row = record_row(state, std::move(record), fetched_at, context);
  if (!row) co_return Step<bool>(false);
  if (!buffer_at_hand(state, *row, hint)) co_return co_await buffer_waiting(state, std::move(*row), hint);
  if (!state.slice.full()) co_return Step<bool>(false);
  co_return co_await flush_slice(state);
}

asio::awaitable<Step<bool>> run_stream_window(ReadState& state, Reader& reader, std::optional<Records> first) {
  const Fetch& fetch = state.fetch;
  const std::size_t batching = batch_size(fetch);
  Batch batch(state);
  const std::uint64_t limit = fetch.job.memory->limit();
  // A whole window of a parent whose children of this run read only what
  // its records hold: its pages are kept for them.
  std::optional<std::string> kept;
  if (fetch.parent_memo && fetch.parent_memo->keeps(fetch.stream) && !reader.context->contains("parent") &&
      !reader.context->contains("partition") && !reader.context->contains("slice") && !first) {
    kept = ParentPages::window_key(*reader.context);
    if (kept) fetch.parent_memo->start(fetch.stream, *kept);
  }
  // Rows made one by one are made straight from the answer's document.
  reader.keep_document = !batching && !kept;
  for (;;) {
    if (fetch.job.stopped()) co_return Step<bool>(true);
    std::optional<Records> taken = std::move(first);
    first.reset();
    if (!taken) {
      auto read = co_await read_page(fetch, reader, &state.own);
      if (!read) co_return Step<bool>(std::unexpected(std::move(read.error())));
      if (!*read) {
        if (kept) fetch.parent_memo->finish(fetch.stream, *kept);
        if (batching) co_return co_await flush_pending(state, reader, batch);
        co_return Step<bool>(false);
      }
      taken = std::move(*read);
    }
    Records& page = *taken;
    if (page.cut) state.truncated = true;
    if (kept && !page.cut) fetch.parent_memo->add(fetch.stream, *kept, page.records, page.bytes);
    if (kept && page.cut) kept.reset();
    const std::uint64_t hint = page.bytes / std::max<std::size_t>(page.size(), 1);
    if (page.document) {
      const columns::RowContext row_context = fetch.row_context(page.fetched_at, reader.context.get());
      const columns::Program* program = fetch.program;
      // The slice's batch holds only rows of this program, whose names
      // stay the same from record to record.
      const bool batches = program != nullptr && program->batches() && state.slice.batch.takes(program->names());
      const std::size_t records = page.document->records.size();
      // Rows of the batch whose memory is already taken; the slice cannot be
      // due before the last of them is made.
      std::size_t paid = 0;
      for (std::size_t r = 0; r < records; ++r) {
        const simdjson::dom::element record = page.document->records[r];
        // The row goes into the slice's batch while the slice holds no row
        // of its own list, so that the slice keeps the records' order.
        if (batches && state.slice.rows.empty()) {
          // A cancel stops the rows at once, as when each row is charged in turn.
          if (paid == 0 || fetch.job.stop->load(std::memory_order_relaxed))
            paid = cell_room_at_hand(state, hint, records - r);
          if (paid == 0) {
            auto wrote = co_await batch_waiting(state, *program, record, row_context, hint);
            if (!wrote || *wrote) co_return wrote;
            continue;
          }
          program->append_row(record, row_context, state.slice.batch);
          if (--paid == 0 && state.slice.full()) {
            auto wrote = co_await flush_slice(state);
            if (!wrote || *wrote) co_return wrote;
          }
          continue;
        }
        auto row = fetch.row(record, row_context);
        if (!row) {
          if (record.type() != simdjson::dom::element_type::OBJECT) ++state.not_objects;
          continue;
        }
        if (!buffer_at_hand(state, *row, hint)) {
          auto wrote = co_await buffer_waiting(state, std::move(*row), hint);
          if (!wrote || *wrote) co_return wrote;
        } else if (state.slice.full()) {
          auto wrote = co_await flush_slice(state);
          if (!wrote || *wrote) co_return wrote;
        }
      }
      continue;
    }
    for (auto& record : page.records) {
      if (batching) {
        auto grown = co_await grow_within(batch.memory, std::max<std::uint64_t>(8 * hint, 8), limit, *fetch.job.stop,
                                          &state.own, &batch.hold);
        if (!grown) co_return Step<bool>(std::unexpected(Stop::from(std::move(grown.error()))));
        batch.records.push_back(Pending{std::move(record), page.fetched_at, hint});
        if (batch.records.size() >= batching) {
          auto flushed = co_await flush_pending(state, reader, batch);
          if (!flushed || *flushed) co_return flushed;
        }
      } else {
        // `write_record` without its frame where the row needs no wait.
        auto row = record_row(state, std::move(record), page.fetched_at, *reader.context);
        if (!row) continue;
        if (!buffer_at_hand(state, *row, hint)) {
          auto wrote = co_await buffer_waiting(state, std::move(*row), hint);
          if (!wrote || *wrote) co_return wrote;
        } else if (state.slice.full()) {
          auto wrote = co_await flush_slice(state);
          if (!wrote || *wrote) co_return wrote;
        }
      }
    }
    // The page's memory goes back before the next page is asked for.
  }
}

asio::awaitable<Step<bool>> read_window(ReadState& state, Reader& reader) {
  co_return co_await run_stream_window(state, reader, std::nullopt);
}

asio::awaitable<Step<bool>> read_partitions(ReadState& state, std::vector<Json> contexts) {
  const Fetch& fetch = state.fetch;
  const std::size_t n = contexts.size();
  if (n == 0) co_return Step<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  const auto max_pages = fetch.settings.max_pages;
  std::vector<std::shared_ptr<FirstChannel>> slots(n);
  std::vector<std::shared_ptr<FirstPage>> firsts(n);
  std::size_t started = 0;
  std::size_t received = 0;
  // A context whose window holds too much at its shortest is read again in
  // slices, from its own context.
  const manifest::sections::SliceSpec* slices =
      state.shortest && state.shortest->slices ? &*state.shortest->slices : nullptr;
  auto start_next = [&] {
    if (started >= n) return;
    auto first = std::make_shared<FirstPage>();
    first->ended = std::make_unique<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
    Json context = slices ? contexts[started] : std::move(contexts[started]);
    first->reader = std::make_unique<Reader>(Reader::new_(fetch.pages, std::move(context), state.split));
    first->reader->shortest = state.shortest;
    first->reader->max_pages = max_pages;
    firsts[started] = first;
    slots[started] = std::make_shared<FirstChannel>(ex, 1);
    asio::co_spawn(ex, read_first(state, std::move(first), slots[started]), asio::detached);
    ++started;
  };
  // The context being written never waits for the pages read ahead for
  // later ones: those are given back, the furthest first, and read again in
  // their turn.
  auto previous = std::move(state.own.make_room);
  state.own.make_room = [&] {
    for (std::size_t j = started; j-- > received + 1;) {
      if (firsts[j] && forget_page(fetch, *firsts[j])) return true;
    }
    return false;
  };
  // A page still arriving holds memory it cannot give back until it ends.
  auto previous_settle = std::move(state.own.settle);
  state.own.settle = [&]() -> asio::awaitable<bool> {
    for (std::size_t j = started; j-- > received + 1;) {
      std::shared_ptr<FirstPage> first = firsts[j];
      if (first && !first->done.load(std::memory_order_acquire)) {
        (void)co_await first->ended->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return true;
      }
    }
    co_return false;
  };
  while (started < std::min(n, kFirstPagesAhead)) start_next();

  std::optional<Step<bool>> result;
  // What ended the read by an exception, such as the abort of the task
  // awaiting it: the reads still running are given up and waited for below
  // before it goes on unwinding.
  std::exception_ptr aborted;
  try {
    for (; received < n; ++received) {
      auto [ec, first] = co_await slots[received]->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(asio::error::operation_aborted);
      slots[received].reset();
      firsts[received].reset();
      if (fetch.job.stopped()) {
        result = Step<bool>(true);
        ++received;
        break;
      }
      if (!first->outcome) first->outcome = PageRead(std::nullopt);
      Step<bool> read = false;
      if (!*first->outcome && slices && first->outcome->error().split_reason()) {
        read = co_await read_key_slices(state, *slices, contexts[received]);
      } else if (!*first->outcome) {
        result = Step<bool>(std::unexpected(std::move(first->outcome->error())));
        ++received;
        break;
      } else {
        std::optional<Records> page = std::move(**first->outcome);
        read = co_await run_stream_window(state, *first->reader, std::move(page));
      }
      // This context is written to its end: its permit lets the next first page go.
      start_next();
      if (!read || *read) {
        result = std::move(read);
        ++received;
        break;
      }
    }
  } catch (...) {
    aborted = std::current_exception();
  }
  // Reads still running hold references to this read: they are given up,
  // and waited for, and what they read is dropped unwritten. A context that
  // failed ends the list at once, not once the slower pages after it came.
  // An aborted task waits for them too, or they would go on with the state
  // and memory its frames let go.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (std::size_t j = received; j < started; ++j) {
    if (firsts[j]) firsts[j]->abandoned.store(true, std::memory_order_relaxed);
  }
  for (std::size_t j = received; j < started; ++j) {
    if (slots[j]) {
      // A wait that the abort itself cancels is asked again.
      while (true) {
        auto [ec, first] = co_await slots[j]->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) break;
      }
    }
  }
  firsts.clear();
  state.own.make_room = std::move(previous);
  state.own.settle = std::move(previous_settle);
  co_await asio::this_coro::throw_if_cancelled(true);
  if (aborted) std::rethrow_exception(aborted);
  if (result) co_return std::move(*result);
  co_return Step<bool>(false);
}

}  // namespace tarvo_ingest::run
