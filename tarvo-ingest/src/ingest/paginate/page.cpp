#include "ingest/paginate/page.hpp"

#include <limits>
#include <variant>

#include <fmt/format.h>

#include "ingest/manifest/paginator.hpp"
#include "ingest/template/templates.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::paginate {

namespace {

using manifest::PageLocation;
using manifest::PaginatorSpec;

// Page counts come from a manifest and a provider: an absurd value must not
// wrap around to a small page number.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

jinja::Value number(std::uint64_t n) {
  // Counts beyond the engine's 64-bit signed integers stay at its largest.
  return jinja::Value(static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max())));
}

jinja::Value page_context(const Page& page, std::uint64_t records, const jinja::Value& last,
                          const jinja::Value& response, const jinja::Value& context) {
  jinja::Map p;
  p.set("number", number(page.number));
  p.set("token", page.token ? jinja::Value(*page.token) : jinja::Value::none());
  p.set("fetched", number(add(page.fetched, records)));
  p.set("records", number(records));
  p.set("last", last.is_undefined() ? jinja::Value::none() : last);
  jinja::Map ctx = context.is_map() ? context.as_map() : jinja::Map();
  ctx.set("page", jinja::Value::map(std::move(p)));
  ctx.set("response", response.is_undefined() ? jinja::Value::none() : response);
  return jinja::Value::map(std::move(ctx));
}

// The pairs of `page` and `offset` paginators at their location, as numbers.
std::vector<std::pair<std::string, std::uint64_t>> pairs(const Page& page, const PaginatorSpec* paginator,
                                                         PageLocation where) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  if (paginator == nullptr) return out;
  if (const auto* p = std::get_if<PaginatorSpec::Page>(&paginator->kind)) {
    if (p->location != where) return out;
    out.emplace_back(p->param, add(page.number, p->start));
    if (p->size_param && p->size) out.emplace_back(*p->size_param, *p->size);
  } else if (const auto* o = std::get_if<PaginatorSpec::Offset>(&paginator->kind)) {
    if (o->location != where) return out;
    out.emplace_back(o->param, mul(page.number, o->limit));
    out.emplace_back(o->limit_param, o->limit);
  }
  return out;
}

}  // namespace

std::expected<std::optional<Page>, error::IngestError> Page::next(const manifest::PaginatorSpec* paginator,
                                                                  const jinja::Value& response, std::uint64_t records,
                                                                  const jinja::Value& last, const jinja::Value& context,
                                                                  const template_::Templates& templates) const {
  using Result = std::expected<std::optional<Page>, error::IngestError>;
  if (paginator == nullptr) return Result(std::nullopt);
  // An empty page ends a read by page numbers or offsets. A provider that
  // names its next page (a link, a token) may send an empty page before
  // more (the Graph API does when it filters a page for privacy), so those
  // kinds go on while the answer names a page other than the one just read.
  // Their templates may assume a record on the page: an error rendering
  // them on an empty page ends the read, as the empty page did.
  const bool named = std::holds_alternative<PaginatorSpec::NextUrl>(paginator->kind) ||
                     std::holds_alternative<PaginatorSpec::Cursor>(paginator->kind);
  if (records == 0 && !named) return Result(std::nullopt);
  const bool empty = records == 0;
  jinja::Value ctx = page_context(*this, records, last, response, context);

  Page next_page;
  next_page.number = add(number, 1);
  next_page.fetched = add(fetched, records);

  // Whether `stop_when`, when set, ends the read.
  auto stops = [&](const std::optional<std::string>& stop_when) -> std::expected<bool, error::IngestError> {
    if (!stop_when) return false;
    return template_::evaluate_expression(templates, *stop_when, ctx);
  };
  auto failed = [&](error::IngestError e) -> Result {
    if (empty) return Result(std::nullopt);
    return std::unexpected(std::move(e));
  };

  if (const auto* n = std::get_if<PaginatorSpec::NextUrl>(&paginator->kind)) {
    auto url = template_::render_text(templates, n->from, ctx);
    if (!url) return failed(std::move(url.error()));
    std::string next_url = std::string(text::trim_ascii(*url));
    if (next_url.empty() || (empty && this->url == next_url)) return Result(std::nullopt);
    next_page.url = std::move(next_url);
  } else if (const auto* c = std::get_if<PaginatorSpec::Cursor>(&paginator->kind)) {
    auto stop = stops(c->stop_when);
    if (!stop) return failed(std::move(stop.error()));
    if (*stop) return Result(std::nullopt);
    auto token = template_::render_text(templates, c->token, ctx);
    if (!token) return failed(std::move(token.error()));
    std::string next_token = std::string(text::trim_ascii(*token));
    if (next_token.empty() || (empty && this->token == next_token)) return Result(std::nullopt);
    next_page.token = std::move(next_token);
  } else if (const auto* p = std::get_if<PaginatorSpec::Page>(&paginator->kind)) {
    // A short page is the last one.
    if (p->size && records < *p->size) return Result(std::nullopt);
    auto stop = stops(p->stop_when);
    if (!stop) return std::unexpected(stop.error());
    if (*stop) return Result(std::nullopt);
  } else if (const auto* o = std::get_if<PaginatorSpec::Offset>(&paginator->kind)) {
    if (records < o->limit) return Result(std::nullopt);
    auto stop = stops(o->stop_when);
    if (!stop) return std::unexpected(stop.error());
    if (*stop) return Result(std::nullopt);
  }
  return Result(std::move(next_page));
}

std::vector<std::pair<std::string, std::string>> Page::params(const Page& page,
                                                              const manifest::PaginatorSpec* paginator) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [name, value] : pairs(page, paginator, PageLocation::Query)) {
    out.emplace_back(std::move(name), fmt::format("{}", value));
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> Page::json_fields(const Page& page,
                                                                     const manifest::PaginatorSpec* paginator) {
  return pairs(page, paginator, PageLocation::Json);
}

}  // namespace tarvo_ingest::paginate
