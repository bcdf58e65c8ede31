#include "ingest/run/page_read.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/url.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/body_read.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/page_document.hpp"
#include "ingest/run/pages.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/template/templates.hpp"
#include "ingest/template/time.hpp"
#include "jinja/value.hpp"

namespace tarvo_ingest::run {

using Json = nlohmann::ordered_json;
using error::ErrorKind;
using error::IngestError;

namespace {

bool repeatable(const manifest::RequestSpec& spec) { return spec.method == manifest::Method::Get || spec.idempotent; }

std::expected<bool, IngestError> holds(const Fetch& fetch, const std::string& expression, const Json& context) {
  return template_::evaluate_expression(fetch.templates, expression, jinja::Value::from_json(context));
}

// The paging guard: a next URL followed twice, or one that leaves the first
// answer's path when the paginator asks to stay on it.
std::optional<IngestError> paging_fault(const Fetch& fetch, Reader& reader) {
  if (!reader.page || !reader.page->url) return std::nullopt;
  const std::string& next = *reader.page->url;
  const std::string& name = fetch.client.manifest.display_name;
  if (!reader.seen_urls.insert(next).second) {
    return IngestError{ErrorKind::Data, fmt::format("{} repeated the same next_url ({}) during pagination.", name,
                                                    http::redact_url(next))};
  }
  const auto* n =
      reader.pages.paginator ? std::get_if<manifest::PaginatorSpec::NextUrl>(&reader.pages.paginator->kind) : nullptr;
  if (!n || !n->same_path || !reader.first_path) return std::nullopt;
  auto url = http::parse_url(next);
  if (!url) return IngestError{ErrorKind::Config, fmt::format("{} is not a URL.", http::redact_url(next))};
  if (url->path != *reader.first_path) {
    return IngestError{ErrorKind::Config, fmt::format("{} returned a next_url on path {}, expected {}.", name,
                                                      url->path, *reader.first_path)};
  }
  return std::nullopt;
}

// A later page that failed for a passing provider problem is asked again
// where it stands, after 1 and then 2 seconds: failing the stream there
// would make the sync's retry read every page before it once more. A
// throttle was already waited out by the send, and an ask-later error waits
// for the next sync.
constexpr std::uint32_t kPageRetries = 2;

bool worth_asking_again(const IngestError& e, const paginate::Page& page, const manifest::RequestSpec& spec) {
  if (page.number == 0 || !repeatable(spec) || e.later) return false;
  return e.kind == ErrorKind::Server || e.kind == ErrorKind::Timeout || e.kind == ErrorKind::Transient;
}

boost::asio::awaitable<bool> slept(std::shared_ptr<limits::Clock> clock, std::chrono::seconds d) {
  co_await clock->sleep(d);
  co_return true;
}

// The reader's next page worked out by the paginator from this one's
// answer (`response` in the context), its record count and last record;
// true when the reader's page limit cut it.
std::expected<bool, Stop> turn_page(const Fetch& fetch, Reader& reader, const paginate::Page& page,
                                    const jinja::Value& jcontext, std::size_t count, const jinja::Value& last) {
  const jinja::Value* jresponse = jcontext.find("response");
  auto next = page.next(reader.pages.paginator, *jresponse, count, last, jcontext, fetch.templates);
  if (!next) return std::unexpected(Stop::from(std::move(next.error())));
  reader.page = std::move(*next);
  reader.pages_read += 1;
  if (reader.max_pages && reader.pages_read >= *reader.max_pages && reader.page) {
    reader.page.reset();
    return true;
  }
  return false;
}

// Steps 8 to 15 of a page whose records stay in the answer's document: only
// the rest of the answer is built as a JSON value, for the paginator.
PageRead document_page(const Fetch& fetch, Reader& reader, const paginate::Page& page, Json context, Json headers,
                       Body body, std::chrono::system_clock::time_point fetched_at) {
  auto split = split_records(body.document->root(), reader.pages.records->path);
  context["headers"] = std::move(headers);
  context["response"] = std::move(split.response);
  auto kept = std::make_shared<PageDocument>(PageDocument{std::move(body.document), std::move(split.records)});
  const jinja::Value jcontext = jinja::Value::from_json(context);
  jinja::Value last;
  if (!kept->records.empty()) {
    Json record;
    build_json(kept->records.back(), record);
    last = jinja::Value::from_json(record);
  }
  auto cut = turn_page(fetch, reader, page, jcontext, kept->records.size(), last);
  if (!cut) return PageRead(std::unexpected(std::move(cut.error())));
  if (auto fault = paging_fault(fetch, reader)) {
    reader.page.reset();
    return PageRead(std::unexpected(Stop::from(std::move(*fault))));
  }
  return PageRead(
      Records{{}, std::move(body.memory), body.bytes, fetched_at, std::move(body.hold), *cut, std::move(kept)});
}

// The records spread over the days of the context's window, its first to
// its last in the window's zone.
std::vector<Json> records_by_day(std::vector<Json> records, const manifest::ByDaySpec& spec, const Json& context) {
  auto window = context.find("window");
  if (window == context.end() || !window->is_object()) return records;
  auto first = window->find("first");
  auto last = window->find("last");
  if (first == window->end() || !first->is_string() || last == window->end() || !last->is_string()) return records;
  auto from = template_::parse_calendar_date(first->get_ref<const std::string&>());
  auto to = template_::parse_calendar_date(last->get_ref<const std::string&>());
  if (!from || !to) return records;
  return by_day(std::move(records), spec, first->get_ref<const std::string&>(), *to - *from + 1);
}

// Whether the page's records may stay in the answer's document: nothing
// reads the answer with its records in it, and nothing reads the records
// before they become rows.
bool keeps_document(const Reader& reader, const paginate::Page& page) {
  const manifest::RecordsSpec& records = *reader.pages.records;
  if (!reader.keep_document || reader.response_check || reader.tally) return false;
  if (records.when || records.field || records.nested || records.filter || records.by_day) return false;
  if (page.number == 0 && ((reader.split && reader.split->when) || (reader.shortest && reader.shortest->when))) {
    return false;
  }
  return true;
}

}  // namespace

std::size_t Records::size() const { return document ? document->records.size() : records.size(); }

boost::asio::awaitable<PageRead> read_page(const Fetch& fetch, Reader& reader, const OwnMemory* own, bool may_wait,
                                           bool* postponed) {
  const http::Client& client = fetch.client;
  // 1. The reader holds no page state while the call runs.
  std::optional<paginate::Page> taken = std::move(reader.page);
  reader.page.reset();
  if (!taken) co_return PageRead(std::nullopt);
  const paginate::Page page = std::move(*taken);
  const manifest::RequestSpec& spec = *reader.pages.request;
  const manifest::RecordsSpec& records_spec = *reader.pages.records;

  // 2. The request sees the secrets; every condition sees only the context.
  Json context = *reader.context;
  context["page"] = page_json(page);
  Json secret_context = with_secrets(context, fetch.job);

  // 3.–4. Send.
  const manifest::PaginatorSpec* paginator = reader.pages.paginator;
  auto build = [&client, &spec, &context, &secret_context, &page, paginator]() {
    return client.build(spec, context, secret_context, page, paginator);
  };
  // The body is charged to the job's memory as it arrives.
  ChargedBody charged(client);
  auto reply = co_await client.send(context, charging(build, charged), spec.budget, false, repeatable(spec));
  for (std::uint32_t retry = 1; !reply && retry <= kPageRetries && worth_asking_again(reply.error(), page, spec);
       ++retry) {
    auto waited =
        co_await limits::cancellable(*fetch.job.stop, slept(client.wait_clock(), std::chrono::seconds(retry)));
    if (!waited || fetch.job.stopped()) co_return PageRead(std::unexpected(Stop::canceled()));
    reply = co_await client.send(context, charging(build, charged), spec.budget, false, true);
  }
  if (!reply) {
    IngestError& e = reply.error();
    if (page.number == 0 && reader.split && e.status &&
        std::find(reader.split->on_status.begin(), reader.split->on_status.end(), *e.status) !=
            reader.split->on_status.end()) {
      // With `when` beside the statuses, only a refusal whose answer it
      // holds for says the window is too large (a provider may answer other
      // refusals with the same status).
      bool too_large = true;
      if (reader.split->when) {
        Json refused = context;
        refused["status"] = *e.status;
        refused["response"] = e.body ? Json::parse(*e.body, nullptr, false) : Json(nullptr);
        if (refused["response"].is_discarded()) refused["response"] = nullptr;
        auto says = holds(fetch, *reader.split->when, refused);
        if (!says) co_return PageRead(std::unexpected(Stop::from(std::move(says.error()))));
        too_large = *says;
      }
      if (too_large) co_return PageRead(std::unexpected(Stop::split(fetch.redactor.text(e.message))));
    }
    if (e.kind == ErrorKind::Empty) co_return PageRead(std::nullopt);
    co_return PageRead(std::unexpected(Stop::from(std::move(e))));
  }

  // 5. The first path, the headers and the time of the answer.
  if (!reader.first_path) {
    if (auto u = http::parse_url(reply->answer.url)) reader.first_path = u->path;
  }
  Json headers = http::answer_headers(reply->answer.headers);
  const auto fetched_at = std::chrono::system_clock::now();

  // 6. The body.
  const bool keep = keeps_document(reader, page);
  auto body = co_await read_body(std::move(*reply), client, own, OwnHold(const_cast<OwnMemory*>(own)), may_wait,
                                 &charged, keep);
  if (!body) co_return PageRead(std::unexpected(Stop::from(std::move(body.error()))));
  if (!*body) {
    // First pages read ahead leave the page for its turn when memory is short.
    reader.page = page;
    if (postponed) *postponed = true;
    co_return PageRead(std::nullopt);
  }
  Body& b = **body;
  if (b.document) {
    co_return document_page(fetch, reader, page, std::move(context), std::move(headers), std::move(b), fetched_at);
  }

  // 7. The caller's check of the answer.
  if (reader.response_check) {
    if (auto checked = reader.response_check(*b.value); !checked) {
      co_return PageRead(std::unexpected(Stop::from(std::move(checked.error()))));
    }
  }

  // 8.
  context["headers"] = std::move(headers);
  context["response"] = std::move(*b.value);

  // 9. The first page may ask for smaller windows.
  if (page.number == 0) {
    if (reader.split && reader.split->when) {
      auto says = holds(fetch, *reader.split->when, context);
      if (!says) co_return PageRead(std::unexpected(Stop::from(std::move(says.error()))));
      if (*says) {
        co_return PageRead(std::unexpected(Stop::split(fmt::format("the first page says {}", *reader.split->when))));
      }
    }
    if (reader.shortest && reader.shortest->when) {
      auto says = holds(fetch, *reader.shortest->when, context);
      if (!says) co_return PageRead(std::unexpected(Stop::from(std::move(says.error()))));
      if (*says) {
        co_return PageRead(std::unexpected(Stop::split(
            fmt::format("the first page says {} at the shortest window: read in slices", *reader.shortest->when))));
      }
    }
  }

  // 10. The records.
  std::vector<Json> records;
  bool none = false;
  if (records_spec.when) {
    auto has = holds(fetch, *records_spec.when, context);
    if (!has) co_return PageRead(std::unexpected(Stop::from(std::move(has.error()))));
    none = !*has;
  }
  if (!none) {
    records = take_records(context["response"], records_spec.path);
    if (records_spec.field) {
      std::vector<Json> fields;
      fields.reserve(records.size());
      for (auto& r : records) {
        if (auto v = take_at(r, *records_spec.field)) fields.push_back(std::move(*v));
      }
      records = std::move(fields);
    }
    if (records_spec.nested) records = with_nested(std::move(records), *records_spec.nested);
    if (records_spec.by_day) records = records_by_day(std::move(records), *records_spec.by_day, context);
  }

  // 11. The next page, from the count before the filter.
  const jinja::Value jcontext = jinja::Value::from_json(context);
  const jinja::Value last = records.empty() ? jinja::Value() : jinja::Value::from_json(records.back());
  auto turned = turn_page(fetch, reader, page, jcontext, records.size(), last);
  if (!turned) co_return PageRead(std::unexpected(std::move(turned.error())));
  const bool cut = *turned;

  // 12. The filter.
  if (records_spec.filter && !records.empty()) {
    std::vector<Json> kept;
    kept.reserve(records.size());
    for (auto& r : records) {
      jinja::Map m = jcontext.as_map();
      m.set("record", jinja::Value::from_json(r));
      auto keep =
          template_::evaluate_expression(fetch.templates, *records_spec.filter, jinja::Value::map(std::move(m)));
      if (!keep) {
        reader.page.reset();
        co_return PageRead(std::unexpected(Stop::from(std::move(keep.error()))));
      }
      if (*keep) kept.push_back(std::move(r));
    }
    records = std::move(kept);
  }

  // 13. Paging loops.
  if (auto fault = paging_fault(fetch, reader)) {
    reader.page.reset();
    co_return PageRead(std::unexpected(Stop::from(std::move(*fault))));
  }

  // 14. A slice's shared count.
  if (reader.tally) {
    std::lock_guard lock(reader.tally->mutex);
    reader.tally->rows += records.size();
    if (!records.empty()) reader.tally->last = std::make_shared<Json>(records.back());
    if (reader.row_limit && reader.tally->rows >= *reader.row_limit) reader.page.reset();
  }

  // 15.
  co_return PageRead(Records{std::move(records), std::move(b.memory), b.bytes, fetched_at, std::move(b.hold), cut});
}

}  // namespace tarvo_ingest::run
