// ingest/paginate/page.hpp: the state of one paged read and the step from a page
// to the next.
//
//   paginate::Page page;                        // first page: no token, no URL
//   for (;;) {
//     auto body = send(request_for(page, paginate::Page::params(page, spec)));
//     auto next = page.next(spec, body, count, last, context, templates);
//     if (!next) return next.error();           // a paginator template failed
//     if (!*next) break;                        // no further page
//     page = **next;
//   }
//
// A page without records always ends the read, whatever the paginator, so
// the paginator's templates only ever see a page with a last record. Their
// context is the caller's with `page` (number, token, fetched, records,
// last) and `response` set.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/error/ingest_error.hpp"
#include "jinja/value.hpp"

namespace tarvo_ingest::manifest {
struct PaginatorSpec;
}
namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::paginate {

struct Page {
  std::optional<std::string> token{};  // `cursor` paginators: the token this page is requested with
  std::optional<std::string> url{};    // `next_url` paginators: this page's whole URL
  std::uint64_t number = 0;            // from 0 within the read
  std::uint64_t fetched = 0;           // records of the pages before this one
  std::uint64_t records = 0;           // records of this page; 0 in a state `next` produces

  // After this page was fetched with `records` records (the last of them
  // `last`, none when there is none): the next page, none when the read
  // ends, or the `config` error of a failing paginator template.
  std::expected<std::optional<Page>, error::IngestError> next(const manifest::PaginatorSpec* paginator,
                                                              const jinja::Value& response, std::uint64_t records,
                                                              const jinja::Value& last, const jinja::Value& context,
                                                              const template_::Templates& templates) const;

  // The query parameters that carry the page state of `page` and `offset`
  // paginators in the query string; empty otherwise.
  static std::vector<std::pair<std::string, std::string>> params(const Page& page,
                                                                 const manifest::PaginatorSpec* paginator);
  // The same pairs as top-level JSON body fields, for `location: json`.
  static std::vector<std::pair<std::string, std::uint64_t>> json_fields(const Page& page,
                                                                        const manifest::PaginatorSpec* paginator);

  friend bool operator==(const Page&, const Page&) = default;
};

}  // namespace tarvo_ingest::paginate
