#include "ingest/run/page_read.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/url.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/ask_again.hpp"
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

std::expected<bool, IngestError> holds(const Fetch& fetch, const std::string& expression, const Json& context) {
  return template_::evaluate_expression(fetch.templates, expression, jinja::Value::from_json(context));
}

// Whether the next page's request is the very one just sent: nothing the
// request reads of the page (its number, the records fetched) tells the two
// apart. A cursor handed back as sent may still move on through the page
// number (Mixpanel's session pages), so only the whole request proves a loop.
std::expected<http::Built, IngestError> build_request(const Fetch& fetch, const Reader& reader,
                                                      const paginate::Page& page) {
  Json context = *reader.context;
  context["page"] = page_json(page);
  Json secret_context = with_secrets(context, fetch.job);
  return fetch.client.build(*reader.pages.request, context, secret_context, page, reader.pages.paginator);
}

bool same_request(const Fetch& fetch, const Reader& reader, const paginate::Page& sent, const paginate::Page& next) {
  auto a = build_request(fetch, reader, sent);
  auto b = build_request(fetch, reader, next);
  // A request that does not build fails where it is sent.
  if (!a || !b) return false;
  const http::Request& x = a->request;
  const http::Request& y = b->request;
  return x.method == y.method && x.url == y.url && x.headers == y.headers && x.body == y.body;
}

// The fingerprint of the request a page is asked with; none when it does not
// build (it fails where it is sent).
std::optional<std::size_t> request_fingerprint(const Fetch& fetch, const Reader& reader, const paginate::Page& page) {
  auto built = build_request(fetch, reader, page);
  if (!built) return std::nullopt;
  const http::Request& r = built->request;
  std::size_t seed = std::hash<std::string_view>{}(r.method);
  auto mix_text = [&seed](std::string_view text) {
    seed ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  mix_text(r.url);
  for (const auto& [name, value] : r.headers) {
    mix_text(name);
    mix_text(value);
  }
  mix_text(r.body ? "body" : "none");
  if (r.body) mix_text(*r.body);
  return seed;
}

// The page parameter as the request carries it ("page=3", "skip=40"), for
// the sentence of a page that brought nothing new.
std::string page_param(const paginate::Page& page, const manifest::PaginatorSpec* paginator) {
  for (auto& [name, value] : paginate::Page::params(page, paginator)) return fmt::format("{}={}", name, value);
  for (auto& [name, value] : paginate::Page::json_fields(page, paginator)) return fmt::format("{}={}", name, value);
  return fmt::format("page {}", page.number);
}

// The paging guard: a next URL followed twice, one that leaves the first
// answer's path when the paginator asks to stay on it, a cursor handed back
// as it was sent, or a page of a `page` or `offset` paginator that holds the
// very records of the page before (`records`: their fingerprint, none for
// other paginators).
std::optional<IngestError> paging_fault(const Fetch& fetch, Reader& reader, const paginate::Page& sent,
                                        std::optional<std::size_t> records) {
  const std::string& name = fetch.client.manifest.display_name;
  if (records) {
    const bool again = reader.last_records == records;
    reader.last_records = records;
    if (again && reader.page) {
      return IngestError{ErrorKind::Data, fmt::format("{} repeated the same records ({}) during pagination.", name,
                                                      page_param(sent, reader.pages.paginator))};
    }
  }
  auto repeated = [&](const std::string& token) {
    return IngestError{ErrorKind::Data, fmt::format("{} repeated the same cursor token ({}) during pagination.", name,
                                                    fetch.redactor.text(token))};
  };
  if (reader.page && reader.page->token && sent.token && *reader.page->token == *sent.token &&
      same_request(fetch, reader, sent, *reader.page)) {
    return repeated(*sent.token);
  }
  // A token that leads back to a page read before, through pages with
  // records: the very request of that page would be sent again.
  // Each token's request is kept as the token is named.
  if (reader.page && reader.page->token) {
    auto next = request_fingerprint(fetch, reader, *reader.page);
    if (next && !reader.token_requests.insert(*next).second) return repeated(*reader.page->token);
  }
  // Empty pages that name each other in a ring: the tokens of the empty
  // pages since the last page with records (the next page has fetched no
  // more than this one), one of them named again.
  if (reader.page && reader.page->fetched == sent.fetched) {
    if (sent.token) reader.empty_run_tokens.insert(*sent.token);
    if (reader.page->token && !reader.empty_run_tokens.insert(*reader.page->token).second) {
      return repeated(*reader.page->token);
    }
  } else {
    reader.empty_run_tokens.clear();
  }
  if (!reader.page || !reader.page->url) return std::nullopt;
  const std::string& next = *reader.page->url;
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

// Page and offset paginators compare each page's records with the page
// before's; other paginators have their own guards and none.
bool counts_pages(const manifest::PaginatorSpec* paginator) {
  return paginator && (std::holds_alternative<manifest::PaginatorSpec::Page>(paginator->kind) ||
                       std::holds_alternative<manifest::PaginatorSpec::Offset>(paginator->kind));
}

void mix(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

// A record's fingerprint, the same for a record in the answer's parsed
// document and for it built as a JSON value: a reader's first page may be
// read one way and the next the other.
enum class Shape : std::uint8_t { Null, Bool, Int, Unsigned, Double, String, Array, Object };

void mix_value(std::size_t& seed, Shape shape, std::size_t h) {
  mix(seed, static_cast<std::size_t>(shape));
  mix(seed, h);
}

void mix_record(std::size_t& seed, const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
      mix_value(seed, Shape::Array, v.size());
      for (const auto& item : v) mix_record(seed, item);
      break;
    case Json::value_t::object:
      mix_value(seed, Shape::Object, v.size());
      for (const auto& [key, value] : v.items()) {
        mix(seed, std::hash<std::string_view>{}(key));
        mix_record(seed, value);
      }
      break;
    case Json::value_t::string:
      mix_value(seed, Shape::String, std::hash<std::string_view>{}(v.get_ref<const std::string&>()));
      break;
    case Json::value_t::number_integer:
      mix_value(seed, Shape::Int, std::hash<std::int64_t>{}(v.get<std::int64_t>()));
      break;
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        mix_value(seed, Shape::Int, std::hash<std::int64_t>{}(static_cast<std::int64_t>(u)));
      } else {
        mix_value(seed, Shape::Unsigned, std::hash<std::uint64_t>{}(u));
      }
      break;
    }
    case Json::value_t::number_float:
      mix_value(seed, Shape::Double, std::hash<double>{}(v.get<double>()));
      break;
    case Json::value_t::boolean:
      mix_value(seed, Shape::Bool, v.get<bool>() ? 1 : 0);
      break;
    default:
      mix_value(seed, Shape::Null, 0);
      break;
  }
}

void mix_record(std::size_t& seed, simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      simdjson::dom::array items = e.get_array().value_unsafe();
      mix_value(seed, Shape::Array, items.size());
      for (simdjson::dom::element item : items) mix_record(seed, item);
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      simdjson::dom::object fields = e.get_object().value_unsafe();
      mix_value(seed, Shape::Object, fields.size());
      for (auto field : fields) {
        mix(seed, std::hash<std::string_view>{}(field.key));
        mix_record(seed, field.value);
      }
      break;
    }
    case simdjson::dom::element_type::STRING:
      mix_value(seed, Shape::String, std::hash<std::string_view>{}(e.get_string().value_unsafe()));
      break;
    case simdjson::dom::element_type::INT64:
      mix_value(seed, Shape::Int, std::hash<std::int64_t>{}(e.get_int64().value_unsafe()));
      break;
    case simdjson::dom::element_type::UINT64:
      mix_value(seed, Shape::Unsigned, std::hash<std::uint64_t>{}(e.get_uint64().value_unsafe()));
      break;
    case simdjson::dom::element_type::DOUBLE:
      mix_value(seed, Shape::Double, std::hash<double>{}(e.get_double().value_unsafe()));
      break;
    case simdjson::dom::element_type::BOOL:
      mix_value(seed, Shape::Bool, e.get_bool().value_unsafe() ? 1 : 0);
      break;
    case simdjson::dom::element_type::NULL_VALUE:
      mix_value(seed, Shape::Null, 0);
      break;
  }
}

// The fingerprint of a page's records, for page and offset paginators only.
template <class Record>
std::optional<std::size_t> records_fingerprint(const Reader& reader, const std::vector<Record>& records) {
  if (!counts_pages(reader.pages.paginator)) return std::nullopt;
  std::size_t seed = records.size();
  for (const auto& r : records) mix_record(seed, r);
  return seed;
}

// The reader's next page worked out by the paginator from this one's
// answer (`response` in the context), its record count and last record;
// true when the reader's page limit cut it.
std::expected<bool, Stop> turn_page(const Fetch& fetch, Reader& reader, const paginate::Page& page,
                                    const jinja::Value& jcontext, std::size_t count, const jinja::Value& last) {
  const jinja::Value* jresponse = jcontext.find("response");
  auto next = page.next(reader.pages.paginator, *jresponse, count, last, jcontext, fetch.templates);
  if (!next) return std::unexpected(Stop::from(std::move(next.error())));
  // A next link written relative to a page reached by its address is on
  // that page (the first page's, relative to the request, is joined onto
  // the request's address as it is built).
  if (*next && (*next)->url && page.url && !http::parse_url(*(*next)->url)) {
    if (auto base = http::parse_url(*page.url)) {
      if (auto joined = http::resolve_url(*base, *(*next)->url)) (*next)->url = joined->text();
    }
  }
  // An empty page that names itself, in a link written relative to it, is
  // the last as when the link is written whole.
  if (count == 0 && *next && (*next)->url && page.url && *(*next)->url == *page.url) next->reset();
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
  if (auto fault = paging_fault(fetch, reader, page, records_fingerprint(reader, kept->records))) {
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
  if (records.when || records.field || records.nested || records.filter || records.by_day || !records.add.empty()) {
    return false;
  }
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
  // A later page is asked again where it stands after a passing failure.
  auto reply = co_await send_asking_again(fetch, context, charging(build, charged), spec, page.number != 0);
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
        // An answer nested past any answer's depth is no JSON to `when`: the
        // test's context would copy and read it once a level.
        const bool json = e.body && !decode::nests_deeper_than(*e.body, decode::kOutsideNesting);
        refused["response"] = json ? Json::parse(*e.body, nullptr, false) : Json(nullptr);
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
      // A record with nothing, or null, there is no record: it goes before
      // the paginator reads the page's last one.
      for (auto& r : records) {
        if (auto v = take_at(r, *records_spec.field); v && !v->is_null()) fields.push_back(std::move(*v));
      }
      records = std::move(fields);
    }
    if (records_spec.nested) records = with_nested(std::move(records), *records_spec.nested);
    if (records_spec.by_day) records = records_by_day(std::move(records), *records_spec.by_day, context);
  }

  // 11. The next page, from the count before the filter.
  const jinja::Value jcontext = jinja::Value::from_json(context);
  const jinja::Value last = records.empty() ? jinja::Value() : jinja::Value::from_json(records.back());
  // The keys the page sets on each of its records, rendered once a page.
  if (!records_spec.add.empty() && !records.empty()) {
    std::vector<std::pair<std::string, std::string>> added;
    added.reserve(records_spec.add.size());
    for (const auto& [key, text] : records_spec.add) {
      auto value = template_::render_text(fetch.templates, text, jcontext);
      if (!value) {
        reader.page.reset();
        co_return PageRead(std::unexpected(Stop::from(std::move(value.error()))));
      }
      added.emplace_back(key, std::move(*value));
    }
    for (auto& r : records) {
      if (!r.is_object()) continue;
      for (const auto& [key, value] : added) r[key] = value;
    }
  }
  auto turned = turn_page(fetch, reader, page, jcontext, records.size(), last);
  if (!turned) co_return PageRead(std::unexpected(std::move(turned.error())));
  const bool cut = *turned;
  const std::optional<std::size_t> fingerprint = records_fingerprint(reader, records);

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
  if (auto fault = paging_fault(fetch, reader, page, fingerprint)) {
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
