#include "ingest/destination/deliver.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "ingest/destination/bookkeeping.hpp"
#include "ingest/destination/follow_up.hpp"
#include "ingest/destination/prepare.hpp"
#include "ingest/duckdb/warehouse_error.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/clock.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/template/templates.hpp"
#include "ingest/template/time.hpp"
#include "rt/asio.hpp"
#include "rt/run_on.hpp"
#include "text/utf8.hpp"

namespace tarvo_ingest::destination::deliver {
namespace {

namespace asio = boost::asio;
using error::ErrorKind;
using error::IngestError;

IngestError internal(std::string message) { return {.kind = ErrorKind::Internal, .message = std::move(message)}; }

DeliveryStop stop_of(IngestError e) { return {kind_of(e.kind), std::move(e)}; }

// What one request came to.
struct Answered {
  std::string text;
};
using Attempt = std::variant<Answered, IngestError, Stop, MayHaveArrived>;

// The staging of a run's chosen rows in __tarvo_pending, on the warehouse
// connection while the first page of them is made ready and sent. Every
// step of the run on the connection after it waits for it to end, so none
// reads the table before it holds the run's rows; on the run's strand.
class Staging {
 public:
  explicit Staging(const asio::any_io_executor& ex) : over_(ex, 0) {}

  // Stages the rows and then lets every waiter go.
  static asio::awaitable<void> run(std::shared_ptr<Staging> self, rt::Runtime& runtime, DeliveryWarehouse warehouse,
                                   rows::Chosen chosen, std::string sync_id, std::function<void()> before) {
    try {
      auto staged = co_await rt::blocking(runtime, [&warehouse, &chosen, &sync_id, &before] {
        if (before) before();
        return warehouse.step(false, [&](duck::Connection& c) { return rows::stage(c, chosen, sync_id); });
      });
      if (!staged)
        self->failed = errs::Error(fmt::format("Could not read the rows to send: {}", staged.error().message()));
    } catch (...) {
      self->failed = errs::Error("the delivery task failed");
    }
    // Its hold on the connection goes before the run may take it back.
    { DeliveryWarehouse gone = std::move(warehouse); }
    self->done_ = true;
    self->over_.close();
  }
  // A wait cancelled before the end waits on: no step may go first.
  asio::awaitable<void> wait() {
    while (!done_) co_await over_.acquire();
  }

  // Why the rows could not be staged, once over.
  std::optional<errs::Error> failed;

 private:
  rt::Semaphore over_;
  bool done_ = false;
};

// Everything the sends of one pass share.
struct Pass {
  const Delivery& d;
  const ObjectSpec& object;
  Sender sender;
  const sync::SyncSettings& settings;
  DeliveryWarehouse& warehouse;
  std::shared_ptr<limits::Clock> clock;
  std::string label;
  std::string cursor_type;
  bool removal = false;
  // The pass creates what its rows name (a lookup's create): sent again, it
  // makes a second copy at the tool, whatever the object's `resend` says.
  bool creates = false;
  rows::SentChange change = rows::SentChange::Leave;
  // The staging of the pass's rows while its first page goes out, if any.
  std::shared_ptr<Staging> staging;
};

// Sends one request; repeats a failure in transit after 2, 4 and 8 seconds
// when the object's rows may be sent twice.
// A request that only reads (a lookup) changes nothing at the tool and is
// repeated like one whose rows may be sent twice.
asio::awaitable<Attempt> try_send(const Pass& p, const manifest::RequestSpec& spec, const std::string& body,
                                  bool reads_only = false) {
  manifest::RequestSpec plain = spec;
  plain.json.reset();
  plain.form.clear();
  const Json& ctx = *p.d.secret_context;
  const bool safe = reads_only || (p.object.resend == Resend::Safe && !p.creates);
  static constexpr int kWaits[] = {2, 4, 8};
  for (std::size_t attempt = 0;; ++attempt) {
    http::Client::BuildStep build = [&]() -> http::Expected<http::Built> {
      auto b = p.d.client.build(plain, ctx, ctx, paginate::Page{}, nullptr);
      if (b) {
        b->request.body = body;
        // Rows that must not arrive twice are never sent again unasked.
        b->request.once = !safe;
        if (!b->request.header("Content-Type")) b->request.headers.emplace_back("Content-Type", "application/json");
      }
      return b;
    };
    auto reply = co_await p.d.client.send(ctx, build, spec.budget, false, safe);
    if (reply) co_return Answered{text::utf8_lossy(reply->answer.body.text())};
    IngestError& e = reply.error();
    switch (e.kind) {
      case ErrorKind::Validation:
      case ErrorKind::NotFound:
      case ErrorKind::Data:
      case ErrorKind::Schema:
        co_return std::move(e);
      case ErrorKind::Server:
      case ErrorKind::Timeout:
      case ErrorKind::Transient:
        if (e.later) co_return Stop{std::move(e)};
        if (!safe) co_return MayHaveArrived{std::move(e)};
        if (attempt == std::size(kWaits)) co_return Stop{std::move(e)};
        co_await p.clock->sleep(std::chrono::seconds(kWaits[attempt]));
        continue;
      default:
        co_return Stop{std::move(e)};
    }
  }
}

// One request outside any batch, sent once through the client with the given
// context: the answer's text, or the client's error.
asio::awaitable<std::expected<std::string, IngestError>> send_once(const Delivery& d, const manifest::RequestSpec& spec,
                                                                   const Json& context) {
  http::Client::BuildStep build = [&]() { return d.client.build(spec, context, context, paginate::Page{}, nullptr); };
  auto reply = co_await d.client.send(context, build, spec.budget, false, true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return text::utf8_lossy(reply->answer.body.text());
}

// The JSON reader's account of why a text is not JSON.
std::string json_failure(const std::string& text) {
  try {
    [[maybe_unused]] auto parsed = Json::parse(text);
  } catch (const Json::exception& e) {  // a number past a double's range is out_of_range, not parse_error
    return e.what();
  }
  return "not a JSON document";
}

// An answer nested past any answer's depth is no JSON: what is read from it
// would be copied once a level.
Json parsed_or_null(const std::string& text) {
  if (decode::nests_deeper_than(text, decode::kOutsideNesting)) return Json();
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Json();
  return doc;
}

// The rows of one range sent as one request, their answer read row by row.
asio::awaitable<SendResult> send_range(const Pass& p, const std::vector<ReadyRow>& batch, Range r) {
  const Sender& s = p.sender;
  auto base = s.with();
  if (!base) co_return Stop{std::move(base.error())};
  const std::span<const ReadyRow> rows(batch.data() + r.start, r.end - r.start);
  std::optional<std::string> body = request_text_from(s.shape.body, *base, rows, s.mapped);
  if (!body) body = compact(request_body_from(s.shape.body, *base, rows, s.mapped));
  // The rows' values as the answer readers take them, copied only for an
  // answer that may name rows.
  auto values = [&] {
    std::vector<Json> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(rendered_value(row));
    return out;
  };
  Attempt a = co_await try_send(p, s.shape.request, *body);
  if (auto* answered = std::get_if<Answered>(&a)) {
    if (auto refused = s.not_ok(answered->text, p.d.redactor.get())) co_return BatchOutcome{std::move(*refused)};
    if (const auto& receipt = s.shape.response.receipt) {
      Json doc = Json::parse(answered->text, nullptr, false);
      if (!doc.is_discarded())
        if (const Json* id = http::at_path(doc, receipt->id); id != nullptr && id->is_string())
          s.add_receipt(id->get<std::string>());
    }
    if (!s.shape.response.rejected) co_return BatchOutcome{std::vector<RowOutcome>(rows.size(), Accepted{})};
    co_return BatchOutcome{s.answer(answered->text, values())};
  }
  if (auto* refused = std::get_if<IngestError>(&a)) {
    const auto& listed_statuses = s.shape.response.rejected_statuses;
    if (refused->status && refused->body &&
        std::find(listed_statuses.begin(), listed_statuses.end(), *refused->status) != listed_statuses.end())
      if (auto listed = s.listed(*refused->body, values())) co_return BatchOutcome{std::move(*listed)};
    co_return BatchOutcome{std::move(*refused)};
  }
  if (auto* stop = std::get_if<Stop>(&a)) co_return std::move(*stop);
  co_return std::get<MayHaveArrived>(std::move(a));
}

// Sends the rows through the pass's request and body, halving refusals.
// The rows are the caller's, left as they are until the answer.
asio::awaitable<BatchResult> send_rows(const Pass& p, const std::vector<ReadyRow>& batch) {
  std::function<asio::awaitable<SendResult>(Range)> send = [&p, &batch](Range r) { return send_range(p, batch, r); };
  co_return co_await deliver_batch(batch.size(), std::move(send));
}

// What the lookup found for one row.
struct Found {
  Json id;
};
struct NotFound {};
using LookupState = std::variant<std::monostate, Found, NotFound, Rejected>;

// The row's record among the lookup's answer: the first whose value at the
// answer path names the row's value.
LookupState found_in(const Json* records, const std::string& answer_path, const FoundSpec& found, const Json& match) {
  if (records == nullptr || !records->is_array()) return NotFound{};
  for (const auto& record : *records) {
    const Json* value = http::at_path(record, answer_path);
    if (!same_value(value ? *value : Json(), match)) continue;
    const Json* id = http::at_path(record, found.id);
    if (id != nullptr && !id->is_null()) return Found{*id};
    return NotFound{};
  }
  return NotFound{};
}

// Finds the destination's ids of the batch's rows, then writes the rows it
// found and creates (or skips) the others.
asio::awaitable<BatchResult> send_with_lookup(const Pass& p, const std::vector<ReadyRow>& batch) {
  const LookupSpec& l = *p.sender.shape.lookup;
  const auto& templates = *p.sender.templates;
  const Json& ctx = *p.sender.context;
  const std::size_t n = batch.size();
  std::vector<Json> entries, match;
  for (const auto& row : batch) {
    auto entry = build(l.body.row ? *l.body.row : Json(), *row.payload, false, nullptr, templates, ctx);
    entries.push_back(entry ? std::move(*entry) : Json());
    const Json& f = (*row.payload)["f"];
    match.push_back(f.is_object() && f.contains(l.found.field) ? f[l.found.field] : Json());
  }
  std::string answer_path = l.found.answer;
  if (answer_path.find("{{") != std::string::npos) {
    auto rendered = template_::render_text(templates, answer_path, ctx);
    if (!rendered) co_return BatchResult{.stop = Stop{std::move(rendered.error())}};
    answer_path = std::move(*rendered);
  }
  Pass look = p;
  look.sender.shape.body = l.body;
  auto base = look.sender.with();
  if (!base) co_return BatchResult{.stop = Stop{std::move(base.error())}};
  std::vector<LookupState> states(n);
  std::vector<Range> ranges = {{0, n}};
  while (!ranges.empty()) {
    Range r = ranges.back();
    ranges.pop_back();
    std::vector<Json> part(entries.begin() + static_cast<std::ptrdiff_t>(r.start),
                           entries.begin() + static_cast<std::ptrdiff_t>(r.end));
    Attempt a = co_await try_send(p, l.request, compact(request_body(l.body, *base, part, {})), true);
    if (auto* stop = std::get_if<Stop>(&a)) co_return BatchResult{.stop = std::move(*stop)};
    if (auto* lost = std::get_if<MayHaveArrived>(&a)) co_return BatchResult{.stop = Stop{std::move(lost->error)}};
    if (auto* refused = std::get_if<IngestError>(&a)) {
      if (r.end - r.start <= 1) {
        std::optional<std::string> code;
        if (refused->status) code = std::to_string(*refused->status);
        if (r.start < n) states[r.start] = Rejected{refused->message, std::move(code)};
      } else {
        std::size_t mid = r.start + (r.end - r.start) / 2;
        ranges.push_back({mid, r.end});
        ranges.push_back({r.start, mid});
      }
      continue;
    }
    const Json doc = parsed_or_null(std::get<Answered>(a).text);
    const Json* records = http::at_path(doc, l.found.path);
    for (std::size_t i = r.start; i < r.end; ++i) states[i] = found_in(records, answer_path, l.found, match[i]);
  }
  BatchResult out;
  out.outcomes.assign(n, Accepted{});
  std::vector<std::size_t> write_at, create_at;
  std::vector<ReadyRow> writes, creates;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto* found = std::get_if<Found>(&states[i])) {
      ReadyRow row = batch[i];
      row.value = std::make_shared<const Json>(filled(*row.value, LOOKUP_MARK, found->id));
      row.text.reset();
      writes.push_back(std::move(row));
      write_at.push_back(i);
    } else if (auto* refused = std::get_if<Rejected>(&states[i])) {
      out.outcomes[i] = *refused;
    } else if (l.create) {
      const Json* null_as = l.create->body.null_as.get();
      auto entry = build(l.create->body.row ? *l.create->body.row : Json(), *batch[i].payload, p.settings.send_nulls,
                         null_as, templates, ctx);
      if (!entry) {
        out.outcomes[i] = Rejected{fmt::format("could not build the row: {}", entry.error().message), std::nullopt};
        continue;
      }
      ReadyRow row = batch[i];
      row.value = std::make_shared<const Json>(std::move(*entry));
      row.text.reset();
      creates.push_back(std::move(row));
      create_at.push_back(i);
    } else {
      out.outcomes[i] = Skipped{l.missing.value_or("")};
    }
  }
  Pass create = p;
  if (l.create) {
    create.sender.shape.request = l.create->request;
    create.sender.shape.body = l.create->body;
    create.creates = true;
  }
  // A request whose answer was lost leaves its own rows as ones that may
  // have arrived; the other rows of the batch keep what their own requests
  // and the lookup made of them. After a stop, the rows not yet sent are
  // left unsent.
  const Pass* writer = &p;
  for (auto [group, rows, at] :
       {std::tuple{writer, &writes, &write_at}, std::tuple{static_cast<const Pass*>(&create), &creates, &create_at}}) {
    if (rows->empty()) continue;
    if (out.stop) {
      out.unsent.insert(out.unsent.end(), at->begin(), at->end());
      continue;
    }
    BatchResult r = co_await send_rows(*group, *rows);
    std::vector<bool> unsent(rows->size(), r.stop && r.outcomes.empty());
    for (const auto k : r.unsent)
      if (k < unsent.size()) unsent[k] = true;
    if (r.arrived) {
      if (!out.arrived) out.arrived = std::move(r.arrived);
      if (r.arrived_at.empty()) out.arrived_at.insert(out.arrived_at.end(), at->begin(), at->end());
      for (const auto k : r.arrived_at)
        if (k < at->size()) out.arrived_at.push_back((*at)[k]);
    }
    for (std::size_t k = 0; k < at->size(); ++k) {
      if (unsent[k])
        out.unsent.push_back((*at)[k]);
      else if (k < r.outcomes.size())
        out.outcomes[(*at)[k]] = std::move(r.outcomes[k]);
    }
    if (r.stop) out.stop = std::move(r.stop);
  }
  std::sort(out.unsent.begin(), out.unsent.end());
  co_return out;
}

// The rows are the caller's, left as they are until the answer.
asio::awaitable<BatchResult> send_batch(const Pass& p, const std::vector<ReadyRow>& batch) {
  if (p.sender.shape.lookup) co_return co_await send_with_lookup(p, batch);
  co_return co_await send_rows(p, batch);
}

struct Batch {
  std::vector<ReadyRow> rows;
  std::uint64_t bytes = 0;
  std::int64_t last_n = 0;
};

// Up to `batch.parallel` batches sent at once, with what was counted while
// their rows were made ready.
struct Wave {
  std::vector<Batch> batches;
  std::map<std::string, std::int64_t> skipped;
  std::map<std::string, std::int64_t> left_out;
  // The row the cursor may move past once the wave is settled: the last of
  // a page that ended with no batch open.
  std::optional<std::int64_t> cursor_at;
};

// A wave whose answers came, not yet recorded.
struct AnsweredWave {
  Wave wave;
  std::vector<BatchResult> results;
};

template <class F>
auto blocking_step(const Pass& p, bool reads_input, F op)
    -> asio::awaitable<decltype(op(std::declval<duck::Connection&>()))> {
  if (p.staging) co_await p.staging->wait();
  co_return co_await rt::blocking(p.d.runtime,
                                  [&p, reads_input, op]() mutable { return p.warehouse.step(reads_input, op); });
}

// Counts one settled batch and adds what it came to to the records of its
// wave; returns the batch's stop. A batch that stopped after some of its
// requests were answered records what they said of their rows, and names in
// `settled_through` the last row of the unbroken run of its first rows that
// were sent, which the cursor may move past.
std::optional<DeliveryStop> settle(const Pass& p, DeliveryTotals& totals, const Batch& batch, BatchResult& result,
                                   std::vector<rows::SentRecord>& accepted,
                                   std::vector<rows::RejectionRecord>& rejected_rows,
                                   std::optional<std::int64_t>& settled_through) {
  totals.batches += 1;
  if (result.stop && result.outcomes.empty()) return stop_of(std::move(result.stop->error));
  std::vector<bool> unsent(batch.rows.size(), false);
  for (const auto i : result.unsent)
    if (i < unsent.size()) unsent[i] = true;
  totals.sent += static_cast<std::int64_t>(std::count(unsent.begin(), unsent.end(), false));
  if (result.stop) {
    const auto first_unsent = static_cast<std::size_t>(std::find(unsent.begin(), unsent.end(), true) - unsent.begin());
    if (first_unsent > 0) settled_through = batch.rows[first_unsent - 1].n;
  }
  std::vector<rows::RejectionRecord> rejected;
  std::int64_t n_accepted = 0;
  std::int64_t n_unknown = 0;
  // Which rows may have arrived: every row, or those `arrived_at` names.
  std::vector<bool> unknown;
  if (result.arrived) {
    unknown.assign(batch.rows.size(), result.arrived_at.empty());
    for (const auto i : result.arrived_at)
      if (i < unknown.size()) unknown[i] = true;
    result.outcomes.resize(batch.rows.size(), Accepted{});
    for (std::size_t i = 0; i < unknown.size(); ++i)
      if (unknown[i])
        result.outcomes[i] = Rejected{fmt::format("May have arrived: {}", result.arrived->error.message), {}};
  }
  const bool keeps_payload = p.change == rows::SentChange::RecordWithPayload;
  for (std::size_t i = 0; i < batch.rows.size(); ++i) {
    if (unsent[i]) continue;
    const auto& row = batch.rows[i];
    const auto& outcome = result.outcomes[i];
    const bool arrived = i < unknown.size() && unknown[i];
    if (std::holds_alternative<Accepted>(outcome)) {
      accepted.push_back(accepted_row(row, keeps_payload));
      ++n_accepted;
    } else if (const auto* s = std::get_if<Skipped>(&outcome)) {
      totals.sent -= 1;
      totals.skipped[s->reason] += 1;
    } else {
      const auto& r = std::get<Rejected>(outcome);
      rejected.push_back({.key = row.key,
                          .hash = row.hash,
                          .kind = arrived ? "unknown" : "data",
                          .message = p.d.redactor ? p.d.redactor->text(r.message) : r.message,
                          .code = r.code,
                          .payload = row.value ? compact(without_marks(*row.value)) : *row.text});
      if (arrived) {
        accepted.push_back(accepted_row(row, keeps_payload));
        ++n_unknown;
      }
    }
  }
  const auto n_rejected = static_cast<std::int64_t>(rejected.size()) - n_unknown;
  totals.unknown += n_unknown;
  if (p.removal) {
    totals.removals += n_accepted;
    totals.rejected += n_rejected;
  } else {
    totals.accepted += n_accepted;
    totals.rejected += n_rejected;
    if (n_rejected >= 1 && totals.rejected == n_rejected) {
      int told = 0;
      for (std::size_t i = 0; i < rejected.size() && told < 3; ++i) {
        if (rejected[i].kind != "data") continue;
        p.d.line("warn", fmt::format("{}: rejected {}: {}", p.label, rejected[i].key, rejected[i].message));
        ++told;
      }
    }
  }
  std::move(rejected.begin(), rejected.end(), std::back_inserter(rejected_rows));
  if (result.stop) return stop_of(std::move(result.stop->error));
  return std::nullopt;
}

// Records an answered wave in one transaction: what the destination took
// and refused of every settled batch, and, while `move_cursor`, the cursor
// past the batches before the first that stopped. Returns the first stop,
// a batch's or the failed write's; clears `move_cursor` after one.
// `on_record` is read before the pass's first commit: which of the old rows
// of the pass's keys may be there to take away. The pending rows of a pass
// that records what was sent hold each key once, so only a key on record
// before the pass may be there; a refusal the pass records may be of a key
// it takes later.
asio::awaitable<std::optional<DeliveryStop>> record(const Pass& p, DeliveryTotals& totals, AnsweredWave& answered,
                                                    bool& move_cursor, std::optional<rows::OnRecord>& on_record) {
  std::vector<rows::SentRecord> accepted;
  std::vector<rows::RejectionRecord> rejected;
  std::optional<DeliveryStop> first;
  std::optional<std::int64_t> settled;
  auto& batches = answered.wave.batches;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    std::optional<std::int64_t> through;
    auto stop = settle(p, totals, batches[i], answered.results[i], accepted, rejected, through);
    if (stop && !first) {
      first = std::move(stop);
      if (through) settled = through;
    }
    if (!first) settled = batches[i].last_n;
  }
  if (!first && answered.wave.cursor_at) settled = answered.wave.cursor_at;
  const bool cursor = move_cursor && settled.has_value();
  if (!accepted.empty() || !rejected.empty() || cursor) {
    auto written = co_await blocking_step(p, false, [&](duck::Connection& c) -> std::expected<void, errs::Error> {
      // Rows staged by a staging that failed are no run's: none is read.
      const bool staged = !p.staging || !p.staging->failed;
      std::optional<std::string> after;
      if (cursor && staged) {
        auto next = rows::cursor_after(c, p.d.sync_id, p.cursor_type, *settled);
        if (!next) return std::unexpected(std::move(next.error()));
        after = std::move(*next);
      }
      // Not knowing only costs the statements left in.
      if (!on_record)
        on_record = staged ? rows::pending_on_record(c, p.d.sync_id).value_or(rows::OnRecord{}) : rows::OnRecord{};
      auto done = rows::commit(c, p.d.sync_id, p.d.job_id, p.change, accepted, rejected, after, *on_record);
      if (done && !rejected.empty()) on_record->refused = true;
      return done;
    });
    if (!written && !first) {
      // A full disk and a stopped warehouse are told in the engine's words,
      // the warehouse's own text kept as the detail.
      auto said = duckdb::warehouse_error(written.error());
      IngestError saving = internal(fmt::format("Could not save what was sent: {}", said.message));
      saving.detail = std::move(said.detail);
      first = stop_of(std::move(saving));
    }
  }
  if (first) move_cursor = false;
  co_return first;
}

// The answers of every batch of a wave, sent at once.
asio::awaitable<std::vector<BatchResult>> send_wave(const Pass& p, const std::vector<Batch>& wave) {
  std::vector<BatchResult> results(wave.size());
  if (wave.empty()) co_return results;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, send_batch(p, {}), asio::deferred));
  std::vector<Op> ops;
  for (const auto& b : wave) ops.push_back(asio::co_spawn(ex, send_batch(p, b.rows), asio::deferred));
  auto [order, errors, answers] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < wave.size(); ++i)
    results[i] = errors[i] ? BatchResult{.stop = Stop{internal("the delivery task failed")}} : std::move(answers[i]);
  co_return results;
}

// One row of a page made ready, or the reason it is not sent.
struct Prepared {
  std::int64_t n = 0;
  std::variant<ReadyRow, std::string> row;
};

// A page's rows made ready, in page order, a share of them on each of a few
// blocking threads (making rows ready only reads the run's settings and
// templates); the first failure to read a row's payload instead.
asio::awaitable<std::expected<std::vector<Prepared>, errs::Error>> prepare_page(const Pass& p,
                                                                                const template_::Templates& templates,
                                                                                std::vector<rows::PendingText> page) {
  static constexpr std::size_t kRowsAShare = 256;
  static constexpr std::size_t kMostShares = 8;
  const std::size_t n = page.size();
  const std::size_t shares = std::clamp<std::size_t>(n / kRowsAShare, 1, kMostShares);
  // The rows of a page and the waves ahead are held until recorded: each
  // keeps only what its sending, answer and record read.
  const ObjectShape& shape = p.sender.shape;
  const bool needs_value = shape.lookup || shape.response.rejected || !shape.response.rejected_statuses.empty();
  const bool needs_payload = shape.lookup || p.change == rows::SentChange::RecordWithPayload;
  std::vector<Prepared> out(n);
  std::vector<std::optional<errs::Error>> failed(shares);
  auto share = [&](std::size_t k) -> asio::awaitable<void> {
    auto work = [&p, &templates, &page, &out, &failed, n, shares, k, needs_value, needs_payload] {
      for (std::size_t i = n * k / shares; i < n * (k + 1) / shares; ++i) {
        auto row = rows::pending_row(std::move(page[i]));
        if (!row) {
          failed[k] = std::move(row.error());
          return;
        }
        auto made = ready(p.object, p.sender.shape, p.settings, templates, *p.sender.context, *row);
        if (auto* r = std::get_if<ReadyRow>(&made)) *r = kept_for_sending(std::move(*r), needs_value, needs_payload);
        out[i] = Prepared{row->n, std::move(made)};
      }
    };
    co_await rt::blocking(p.d.runtime, std::move(work));
  };
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, share(0), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t k = 0; k < shares; ++k) ops.push_back(asio::co_spawn(ex, share(k), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  // The first row that failed is in the first share that failed.
  for (auto& f : failed)
    if (f) co_return std::unexpected(std::move(*f));
  co_return out;
}

// Reads the pending rows page by page and makes them ready in batches,
// handing them out a wave at a time.
class Waves {
 public:
  // `first`: the first rows, read before they were staged, which make the
  // first pages.
  Waves(const Pass& p, std::uint64_t parallel, std::int64_t page_size, std::vector<rows::PendingText> first)
      : p_(p), spec_(p.object.batch), parallel_(parallel), page_size_(page_size) {
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(page_size, 1));
    for (std::size_t at = 0; at < first.size(); at += size)
      first_.emplace_back(
          std::make_move_iterator(first.begin() + static_cast<std::ptrdiff_t>(at)),
          std::make_move_iterator(first.begin() + static_cast<std::ptrdiff_t>(std::min(first.size(), at + size))));
  }

  // What the next rows came to: the waves closed meanwhile (none at the
  // end, at a page's end, or before a stop).
  struct Next {
    std::vector<Wave> waves;
    bool end = false;
    std::optional<DeliveryStop> stop;
    // Every row of the page read is in a wave or the current batch: where
    // the sending looks at the cancel flag before going on.
    bool page_end = false;
    // What was counted of the rows made ready and not yet in a wave, before
    // a stop or at a page's end.
    Wave counted;
  };

  // Reads on until a wave closes at the end of a row, the rows end, or a
  // page read before has been cut.
  asio::awaitable<Next> next() {
    Next out;
    for (;;) {
      if (at_ == page_.size()) {
        if (read_ && !page_end_given_) {
          page_end_given_ = true;
          out.page_end = true;
          out.counted.skipped = wave_.skipped;
          out.counted.left_out = wave_.left_out;
          co_return out;
        }
        page_end_given_ = false;
        auto texts = co_await read_page();
        std::expected<std::vector<Prepared>, errs::Error> page = std::unexpected(errs::Error(""));
        if (texts)
          page = co_await prepare_page(p_, templates_, std::move(*texts));
        else
          page = std::unexpected(std::move(texts.error()));
        if (!page) {
          out.stop = stop_of(internal(page.error().message()));
          out.counted = std::move(wave_);
          co_return out;
        }
        read_ = true;
        page_ = std::move(*page);
        at_ = 0;
        if (page_.empty()) {
          close_wave(out);
          out.end = true;
          co_return out;
        }
      }
      auto& prepared = page_[at_];
      const bool last_of_page = at_ + 1 == page_.size();
      bool closed_full = false;
      auto& r = prepared.row;
      if (auto* why = std::get_if<std::string>(&r)) {
        wave_.skipped[*why] += 1;
      } else {
        auto& row = std::get<ReadyRow>(r);
        Counts left;
        count_left_out(p_.object, row, left);
        for (const auto& [k, v] : left) wave_.left_out[k] += static_cast<std::int64_t>(v);
        if (spec_.bytes && !current_.rows.empty() && current_.bytes + row.size > *spec_.bytes) close_batch(out);
        current_.bytes += row.size;
        current_.last_n = row.n;
        current_.rows.push_back(std::move(row));
        if (current_.rows.size() >= spec_.rows) {
          closed_full = true;
          close_batch(out);
        }
      }
      if (last_of_page && !closed_full) {
        if (!current_.rows.empty()) {
          close_batch(out);
        } else if (p_.settings.mode == Mode::Incremental && !p_.removal) {
          wave_.cursor_at = prepared.n;
          close_wave(out);
        }
      }
      last_ = prepared.n;
      ++at_;
      if (!out.waves.empty()) co_return out;
    }
  }

 private:
  asio::awaitable<std::expected<std::vector<rows::PendingText>, errs::Error>> read_page() {
    if (!first_.empty()) {
      auto texts = std::move(first_.front());
      first_.pop_front();
      co_return texts;
    }
    if (p_.staging) {
      co_await p_.staging->wait();
      if (p_.staging->failed) co_return std::unexpected(*p_.staging->failed);
    }
    co_return co_await blocking_step(p_, true,
                                     [&](duck::Connection& c) { return rows::pending_texts(c, last_, page_size_); });
  }
  void close_batch(Next& out) {
    wave_.batches.push_back(std::move(current_));
    current_ = {};
    if (wave_.batches.size() >= parallel_) close_wave(out);
  }
  void close_wave(Next& out) {
    out.waves.push_back(std::move(wave_));
    wave_ = {};
  }

  const Pass& p_;
  const BatchSpec& spec_;
  std::uint64_t parallel_;
  std::int64_t page_size_;
  std::deque<std::vector<rows::PendingText>> first_;
  template_::Templates templates_;
  std::vector<Prepared> page_;
  std::size_t at_ = 0;
  bool read_ = false;
  bool page_end_given_ = false;
  std::int64_t last_ = 0;
  Batch current_;
  Wave wave_;
};

// What the reading hands to the sending, at most `room` items ahead of it.
// Either side may be on any thread.
class Handover {
 public:
  Handover(const asio::any_io_executor& ex, std::size_t room) : room_(ex, room), filled_(ex, 0) {}

  // False once the sending has ended.
  asio::awaitable<bool> put(Waves::Next next) {
    if (!co_await room_.acquire()) co_return false;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(next));
    }
    filled_.release();
    co_return true;
  }
  // None once closed.
  asio::awaitable<std::optional<Waves::Next>> take() {
    if (!co_await filled_.acquire()) co_return std::nullopt;
    std::optional<Waves::Next> out;
    {
      std::lock_guard lock(mutex_);
      out = std::move(items_.front());
      items_.pop_front();
    }
    room_.release();
    co_return out;
  }
  void close() {
    room_.close();
    filled_.close();
  }

 private:
  rt::Semaphore room_;
  rt::Semaphore filled_;
  std::mutex mutex_;
  std::deque<Waves::Next> items_;
};

// The sending side of a pass: takes the waves as the reading hands them
// over and sends them one after another. While one wave's requests are out,
// the wave before is recorded and its rows let go; a wave is only sent once
// every wave before it was answered without a stop and every one before
// that was recorded. At the end of each page read the cancel flag is looked
// at: once set, nothing more is sent.
asio::awaitable<std::optional<DeliveryStop>> send_waves(Pass& p, DeliveryTotals& totals, Handover& handover) {
  std::deque<Wave> ready_waves;
  bool end = false;
  std::optional<DeliveryStop> source_stop;
  auto count = [&](const Wave& counted) {
    for (const auto& [k, v] : counted.skipped) totals.skipped[k] += v;
    for (const auto& [k, v] : counted.left_out) totals.left_out[k] += v;
  };
  // Takes what the reading handed over up to its next wave, its end or its
  // stop.
  auto take = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto next = co_await handover.take();
      if (!next) {
        source_stop = stop_of(internal("the delivery task failed"));
        co_return;
      }
      if (next->page_end) {
        if (!p.d.cancel || !p.d.cancel->load()) continue;
        source_stop =
            DeliveryStop{DeliveryErrorKind::Provider, {.kind = ErrorKind::Canceled, .message = "Canceled by user."}};
        count(next->counted);
        co_return;
      }
      for (auto& w : next->waves) ready_waves.push_back(std::move(w));
      end = next->end;
      source_stop = std::move(next->stop);
      count(next->counted);
      co_return;
    }
  };
  co_await take();
  bool move_cursor = p.settings.mode == Mode::Incremental && !p.removal;
  std::optional<AnsweredWave> unrecorded;
  std::optional<rows::OnRecord> on_record;
  std::optional<DeliveryStop> first;
  auto ex = co_await asio::this_coro::executor;
  while (!ready_waves.empty()) {
    Wave wave = std::move(ready_waves.front());
    ready_waves.pop_front();
    count(wave);
    std::optional<AnsweredWave> recording = std::move(unrecorded);
    unrecorded.reset();
    std::optional<DeliveryStop> recorded;
    auto behind = [&]() -> asio::awaitable<void> {
      if (recording) recorded = co_await record(p, totals, *recording, move_cursor, on_record);
      recording.reset();
    };
    auto [order, send_error, results, behind_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, send_wave(p, wave.batches), asio::deferred),
                                                         asio::co_spawn(ex, behind(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (send_error)
      results.assign(wave.batches.size(), BatchResult{.stop = Stop{internal("the delivery task failed")}});
    if (behind_error && !recorded) recorded = stop_of(internal("the delivery task failed"));
    unrecorded = AnsweredWave{std::move(wave), std::move(results)};
    const bool stopped = std::any_of(unrecorded->results.begin(), unrecorded->results.end(),
                                     [](const BatchResult& r) { return r.stop.has_value(); });
    if (recorded || stopped) {
      first = std::move(recorded);
      break;
    }
    if (ready_waves.empty() && !end && !source_stop) co_await take();
  }
  if (unrecorded)
    if (auto stop = co_await record(p, totals, *unrecorded, move_cursor, on_record); stop && !first)
      first = std::move(stop);
  if (first) co_return first;
  co_return source_stop;
}

std::uint64_t parallel_of(const BatchSpec& spec) { return spec.parallel && *spec.parallel > 1 ? *spec.parallel : 1; }

// The rows of a page read at once: enough for two waves, and for five
// batches at least. A file may ask for more rows a batch than any input
// holds; the product then stops at half the int64 range, a page that holds
// every row there is, so that neither it nor the end of the range a page
// read asks for (the rows read so far and a page) overflows.
std::int64_t page_size_of(const BatchSpec& spec) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max() / 2;
  const std::uint64_t rows = std::clamp<std::uint64_t>(spec.rows, 1, kMost);
  const std::uint64_t parallel = parallel_of(spec);
  const std::uint64_t batches = parallel >= kMost / 2 ? kMost : std::max<std::uint64_t>(2 * parallel, 5);
  return static_cast<std::int64_t>(rows > kMost / batches ? kMost : rows * batches);
}

// How many of the reading's items may wait for the sending: a whole page's
// waves and its end. The next page is then read and made ready while the
// waves of the one before go out, where a destination that answers at once
// would wait for every page's reading; the rows held are at most two pages
// besides the wave out and the one being recorded.
std::size_t items_ahead(const BatchSpec& spec) {
  // A page holds max(2 × parallel, 5) batches: two waves from three at once
  // on, five of one and three of two below.
  const std::uint64_t parallel = parallel_of(spec);
  const std::uint64_t waves = parallel >= 3 ? 2 : (5 + parallel - 1) / parallel;
  return static_cast<std::size_t>(waves) + 1;
}

// Sends the pending rows wave by wave, the rows read and made ready by a
// task of their own while the waves before are out and recorded, so that
// the destination's answer time hides the run's own work.
// `first`: the first rows, read before they were staged.
asio::awaitable<std::optional<DeliveryStop>> send_pending(Pass& p, DeliveryTotals& totals,
                                                          std::vector<rows::PendingText> first = {}) {
  Waves source(p, parallel_of(p.object.batch), page_size_of(p.object.batch), std::move(first));
  auto ex = co_await asio::this_coro::executor;
  Handover handover(ex, items_ahead(p.object.batch));
  auto read = [&]() -> asio::awaitable<void> {
    for (bool last = false; !last;) {
      std::optional<Waves::Next> next;
      try {
        next = co_await source.next();
      } catch (...) {
        next = Waves::Next{.stop = stop_of(internal("the delivery task failed"))};
      }
      last = next->end || next->stop;
      if (!co_await handover.put(std::move(*next))) co_return;
    }
  };
  auto send = [&]() -> asio::awaitable<std::optional<DeliveryStop>> {
    struct Closing {
      Handover& handover;
      ~Closing() { handover.close(); }
    } closing{handover};
    co_return co_await send_waves(p, totals, handover);
  };
  auto [order, read_error, send_error, stop] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, read(), asio::deferred),
                                                       asio::co_spawn(ex, send(), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (send_error) std::rethrow_exception(send_error);
  co_return stop;
}

// Stops with a config error the user can act on.
DeliveryStop mapping(std::string message) {
  return {DeliveryErrorKind::Mapping, {.kind = ErrorKind::Config, .message = std::move(message)}};
}

// The run itself, on the strand run_delivery gives it.
asio::awaitable<DeliveryOutcome> run_steps(const Delivery& d, duck::Connection warehouse_conn) {
  DeliveryTotals totals;
  // The client's count runs on over the deliveries of one push; this
  // delivery's requests are those it adds.
  const std::uint64_t requests_before = d.client.counters.requests.load();
  DeliveryWarehouse warehouse(std::move(warehouse_conn), d.refresh);
  auto finish = [&](std::optional<DeliveryStop> stop) {
    if (stop && d.redactor) stop->error = d.redactor->error(std::move(stop->error));
    return DeliveryOutcome{std::move(totals), std::move(stop), unwrap_warehouse(std::move(warehouse))};
  };
  const ObjectSpec* object = nullptr;
  for (const auto& [name, spec] : d.file.objects)
    if (name == d.settings.object) object = &spec;
  if (object == nullptr)
    co_return finish(mapping(fmt::format("{} has no object {}.", d.file.manifest.display_name, d.settings.object)));
  auto shape = object->shape(d.settings.operation);
  if (!shape)
    co_return finish(mapping(fmt::format("{} has no choice {}.", object->label, d.settings.operation.value_or(""))));
  // A field the file dropped since the sync was set up is refused in the
  // words saving the settings gives, before anything is read or sent.
  if (auto unknown = d.settings.unknown_fields(*object); !unknown.empty()) {
    std::string message = unknown.front();
    for (std::size_t i = 1; i < unknown.size(); ++i) message += " " + unknown[i];
    co_return finish(mapping(std::move(message)));
  }
  const std::string label = fmt::format("{} {}", d.file.manifest.display_name, object->label);

  Pass pass{.d = d,
            .object = *object,
            .settings = d.settings,
            .warehouse = warehouse,
            .clock = d.clock ? d.clock : limits::system_clock(),
            .label = label};
  auto cols = co_await blocking_step(pass, true, [&](duck::Connection& c) { return rows::columns(c, d.input); });
  if (cols) {
    // An input that lost a column since the sync was set up says so in the
    // settings' own words, before any row is read.
    if (auto missing = d.settings.missing_columns(*object, *cols); !missing.empty()) {
      std::string message = "The input changed since this sync was set up:";
      for (const auto& m : missing) message += " " + m;
      co_return finish(mapping(std::move(message)));
    }
    pass.cursor_type = "VARCHAR";
    if (d.settings.cursor)
      for (const auto& c : *cols)
        if (c.name == *d.settings.cursor) pass.cursor_type = c.type;
  }
  // The rows to send chosen and counted, and the first page of them read,
  // in one step; they are staged while that page is made ready and sent.
  // One page only: each page read early is held whole while the staging
  // runs.
  struct Selection {
    rows::Chosen chosen;
    std::vector<rows::PendingText> first;
  };
  auto selected = co_await blocking_step(pass, true, [&](duck::Connection& c) -> std::expected<Selection, errs::Error> {
    auto chosen = rows::choose(c, d.sync_id, *object, d.settings, d.input);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    Selection out{.chosen = std::move(*chosen)};
    if (out.chosen.counts.pending >= 1) {
      auto first = rows::first_texts(c, out.chosen, d.sync_id, page_size_of(object->batch));
      if (!first) return std::unexpected(std::move(first.error()));
      out.first = std::move(*first);
    }
    return out;
  });
  if (!selected) {
    // Choosing leaves the rows in the warehouse: a full disk or a stopped
    // warehouse is told in the engine's words, DuckDB's text as the detail.
    if (const auto kind = ::duck::kind(selected.error());
        kind == ::duck::ErrorKind::DiskFull || kind == ::duck::ErrorKind::Invalidated) {
      auto said = duckdb::warehouse_error(selected.error());
      IngestError reading = internal(fmt::format("Could not read the rows to send: {}", said.message));
      reading.detail = std::move(said.detail);
      co_return finish(stop_of(std::move(reading)));
    }
    const std::string text = selected.error().message();
    std::string message = fmt::format("Could not read the rows to send: {}", text);
    bool binder = text.find("Binder Error") != std::string::npos || text.find("Conversion Error") != std::string::npos;
    co_return finish(binder ? mapping(std::move(message)) : stop_of(internal(std::move(message))));
  }
  const rows::SelectionCounts counts = selected->chosen.counts;
  auto staging = std::make_shared<Staging>(co_await asio::this_coro::executor);
  asio::co_spawn(co_await asio::this_coro::executor,
                 Staging::run(staging, d.runtime, warehouse, std::move(selected->chosen), d.sync_id, d.before_staging),
                 asio::detached);
  // Everything after the staging began runs in `rest`, so that however it
  // ends (a stop, an error thrown, the run cancelled) the run waits for the
  // staging before it gives the connection back or lets go of what the
  // staging uses.
  auto rest = [&]() -> asio::awaitable<std::optional<DeliveryStop>> {
    totals.counts = counts;
    d.line("info",
           fmt::format("{}: {} of {} rows to send ({}).", label, thousands(static_cast<std::int64_t>(counts.pending)),
                       thousands(static_cast<std::int64_t>(counts.input)), sync::mode_label(d.settings.mode)));

    Json context = d.context ? *d.context : Json::object();
    if (d.settings.target)
      context["target"] = {{"id", d.settings.target->id ? Json(*d.settings.target->id) : Json()},
                           {"name", d.settings.target->name ? Json(*d.settings.target->name) : Json()}};
    context["settings"] = resolved_object_settings(*object, d.settings);
    Json secret = d.secret_context ? *d.secret_context : Json::object();
    for (const auto& [k, v] : context.items()) secret[k] = v;
    template_::Templates templates;
    pass.sender.shape = *shape;
    pass.sender.mapped = mapped_fields(*object, d.settings);
    pass.sender.object = object;
    pass.sender.templates = &templates;
    pass.sender.context = std::make_shared<const Json>(context);
    pass.sender.send_nulls = d.settings.send_nulls;
    Delivery with_contexts = d;
    with_contexts.context = pass.sender.context;
    with_contexts.secret_context = std::make_shared<const Json>(std::move(secret));
    Pass sending{.d = with_contexts,
                 .object = *object,
                 .sender = pass.sender,
                 .settings = d.settings,
                 .warehouse = warehouse,
                 .clock = pass.clock,
                 .label = label,
                 .cursor_type = pass.cursor_type,
                 .staging = staging};
    if (d.settings.mode == Mode::HashDiff)
      sending.change = object->remove ? rows::SentChange::RecordWithPayload : rows::SentChange::Record;
    // A bulk session around the sending, when the destination asks for one.
    bool session_open = false;
    if (counts.pending >= 1 && object->session) {
      auto opened = co_await send_once(with_contexts, object->session->open.request, *with_contexts.secret_context);
      if (!opened) co_return stop_of(std::move(opened.error()));
      Json doc = Json::parse(*opened, nullptr, false);
      if (doc.is_discarded())
        co_return DeliveryStop{
            DeliveryErrorKind::Data,
            {.kind = ErrorKind::Data, .message = fmt::format("session.open invalid JSON: {}", json_failure(*opened))}};
      const Json* id = http::at_path(doc, object->session->open.id);
      std::string session_id;
      if (id != nullptr && id->is_string()) session_id = id->get<std::string>();
      if (id != nullptr && id->is_number()) session_id = id->dump();
      if (session_id.empty())
        co_return DeliveryStop{
            DeliveryErrorKind::Data,
            {.kind = ErrorKind::Data,
             .message = fmt::format("{}: session.open response has no id at {}", label, object->session->open.id)}};
      context["session"] = {{"id", session_id}};
      Json with_session = *with_contexts.secret_context;
      with_session["session"] = context["session"];
      pass.sender.context = std::make_shared<const Json>(context);
      sending.sender.context = pass.sender.context;
      with_contexts.context = pass.sender.context;
      with_contexts.secret_context = std::make_shared<const Json>(std::move(with_session));
      session_open = true;
    }

    std::optional<DeliveryStop> stop = co_await send_pending(sending, totals, std::move(selected->first));

    if (!stop && session_open && object->session->commit) {
      auto committed = co_await send_once(with_contexts, *object->session->commit, *with_contexts.secret_context);
      if (committed)
        d.line("info", fmt::format("{}: committed bulk session.", label));
      else
        stop = stop_of(std::move(committed.error()));
    }

    // Removals of rows that left the input.
    if (!stop && shape->remove_missing && d.settings.mode == Mode::HashDiff && object->remove) {
      if (totals.counts.input == 0) {
        d.line("warn", fmt::format("{}: the input has no rows, so nothing was removed.", label));
      } else {
        auto removal = co_await blocking_step(sending, true,
                                              [&](duck::Connection& c) { return rows::select_removed(c, d.sync_id); });
        if (!removal) {
          stop = stop_of(internal(removal.error().message()));
        } else {
          totals.unremovable = removal->forgotten;
          if (removal->forgotten >= 1)
            d.line("warn", fmt::format("{}: {} rows sent before can't be removed (sent before qel kept what it sent).",
                                       label, thousands(removal->forgotten)));
          bool go = removal->to_remove >= 1;
          if (go && d.settings.max_removal_percent) {
            auto sent = co_await blocking_step(sending, false,
                                               [&](duck::Connection& c) { return rows::sent_count(c, d.sync_id); });
            const auto percent = *d.settings.max_removal_percent;
            if (!sent) {
              // Nothing to compare with: no removal the limit might refuse.
              go = false;
            } else if (removal_refused(removal->to_remove, *sent, percent)) {
              std::string text =
                  fmt::format("{}: refused to remove {} of {} sent rows (exceeds max_removal_percent={}%).", label,
                              thousands(removal->to_remove), thousands(*sent), percent);
              d.line("warn", text);
              stop = DeliveryStop{DeliveryErrorKind::Data, {.kind = ErrorKind::Validation, .message = std::move(text)}};
              go = false;
            }
          }
          if (go) {
            d.line("info", fmt::format("{}: {} rows to remove.", label, thousands(removal->to_remove)));
            sync::SyncSettings removal_settings = d.settings;
            // A removal row is the payload as it was sent, the sync's own
            // steps already taken: taken again, a step that is not its own
            // inverse (a map with a default, a split) would remove a value
            // that was never sent.
            for (auto& [name, m] : removal_settings.mapping) m.transforms.clear();
            for (const auto& field : removal->fields) {
              bool is_field = std::any_of(object->fields.begin(), object->fields.end(),
                                          [&](const auto& f) { return f.first == field; });
              bool mapped = std::any_of(removal_settings.mapping.begin(), removal_settings.mapping.end(),
                                        [&](const auto& m) { return m.first == field; });
              if (is_field && !mapped) removal_settings.mapping.emplace_back(field, sync::MappedValue{.column = field});
            }
            Pass removing = sending;
            removing.removal = true;
            removing.change = rows::SentChange::Remove;
            removing.sender.shape = ObjectShape{.request = object->remove->request,
                                                .body = object->remove->body.value_or(object->body),
                                                .response = object->response};
            removing.sender.mapped = mapped_fields(*object, removal_settings);
            Pass removal_pass{.d = with_contexts,
                              .object = *object,
                              .sender = removing.sender,
                              .settings = removal_settings,
                              .warehouse = warehouse,
                              .clock = pass.clock,
                              .label = label,
                              .cursor_type = pass.cursor_type,
                              .removal = true,
                              .change = rows::SentChange::Remove};
            stop = co_await send_pending(removal_pass, totals);
          }
        }
      }
    }

    // Receipts of batches the destination processes later.
    if (const auto& receipt = shape->response.receipt) {
      Failures failures;
      std::int64_t still = 0;
      // A status that could not be read is read again at the next poll; one
      // never read leaves its rows counted as accepted, and the run says so.
      std::int64_t unread = 0;
      std::string unread_why;
      for (const auto& id : pass.sender.receipts()) {
        Json with_receipt = *with_contexts.secret_context;
        with_receipt["receipt"] = {{"id", id}};
        bool pending = false;
        std::optional<std::string> failed;
        for (std::uint32_t attempt = 0; attempt < receipt->polls; ++attempt) {
          if (attempt > 0) co_await pass.clock->sleep(std::chrono::seconds(receipt->wait_seconds));
          auto answer = co_await send_once(with_contexts, receipt->request, with_receipt);
          if (!answer) {
            failed = answer.error().message;
            continue;
          }
          failed.reset();
          Json doc = parsed_or_null(*answer);
          pending = still_pending(*receipt, doc);
          if (!pending) {
            add_failures(*receipt, doc, failures);
            break;
          }
        }
        if (failed) {
          ++unread;
          unread_why = std::move(*failed);
        } else if (pending) {
          ++still;
        }
      }
      for (const auto& l : apply_failures(label, failures, still, totals)) d.line(l.level, l.text);
      if (unread >= 1) {
        while (unread_why.ends_with('.')) unread_why.pop_back();
        d.line("warn",
               fmt::format("{}: the outcome of {} batches could not be read ({}); their rows count as accepted.", label,
                           thousands(unread), unread_why));
      }
    }

    // The choice's finishing request.
    if (!stop && shape->finish) {
      if (totals.accepted >= 1 && totals.counts.input >= 1) {
        auto finished = co_await send_once(with_contexts, *shape->finish, *with_contexts.secret_context);
        if (finished)
          d.line("info", fmt::format("{}: asked to remove members this run did not send.", label));
        else
          stop = stop_of(std::move(finished.error()));
      } else {
        d.line("info", fmt::format("{}: no rows were sent, so nothing was removed.", label));
      }
    }

    // The figures of the list the rows went to.
    if (object->target && object->target->status && d.settings.target && d.settings.target->id) {
      auto answer = co_await send_once(with_contexts, object->target->status->request, *with_contexts.secret_context);
      if (!answer) {
        std::string why = d.redactor ? d.redactor->text(answer.error().message) : answer.error().message;
        d.line("warn", fmt::format("{}: could not read the list's figures: {}", label, why));
      } else {
        auto now = template_::Instant{pass.clock->now_ms() / 1000, 0};
        std::string read_at = template_::format_iso(now);
        auto figures = read_figures(label, *object->target->status, templates, context, *answer, std::move(read_at));
        if (figures.line) d.line(figures.line->level, figures.line->text);
        totals.target_status = std::move(figures.status);
      }
    }

    totals.requests = static_cast<std::int64_t>(d.client.counters.requests.load() - requests_before);
    if (stop && d.redactor) stop->error = d.redactor->error(std::move(stop->error));
    for (const auto& l : summary_lines(label, totals, stop)) d.line(l.level, l.text);
    co_return stop;
  };
  std::optional<DeliveryStop> stop;
  std::exception_ptr failure;
  try {
    auto steps = rest();
    stop = co_await std::move(steps);
  } catch (...) {
    failure = std::current_exception();
  }
  // The run's last wait, before it lets go of the connection, holds in a
  // run being cancelled too: there every co_await, the call of a coroutine
  // included, throws at once unless told not to. The run is as cancelled
  // after it as before.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await staging->wait();
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (failure) std::rethrow_exception(failure);
  // A run aborted ends as aborted, also where a step of it took the abort
  // for a failure of its own and stopped.
  auto state = co_await asio::this_coro::cancellation_state;
  if (throws && state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return finish(std::move(stop));
}

}  // namespace

asio::awaitable<DeliveryOutcome> run_delivery(const Delivery& d, duck::Connection warehouse_conn) {
  // Every coroutine of the run takes its turn on one strand. A parallel
  // group starts its operations and only then joins the caller's
  // cancellation slot; on the runtime's many workers, operations that ended
  // at once could resume the caller on another thread meanwhile, both then
  // writing the same slot.
  // The caller's cancellation (a run aborted) crosses to the strand by a
  // shared hold, so that one arriving as the run ends finds nothing rather
  // than freed memory.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto steps = run_steps(d, std::move(warehouse_conn));
  co_return co_await rt::run_on(strand, std::move(steps));
}

}  // namespace tarvo_ingest::destination::deliver
