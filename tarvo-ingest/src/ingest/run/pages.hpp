// ingest/run/pages.hpp: a stream's request bound to its paginator, the state
// of one sequence of paged requests, and taking records out of an answer.
//
//   auto pages = run::Pages::of(manifest, spec);            // "no paginator named cursor"
//   run::Reader reader = run::Reader::new_(*pages, context, split);
//   reader.max_pages = 3;                                   // set directly after construction
//   auto records = run::take_records(answer, "data.items"); // moved out of the answer
//
// A Pages borrows the manifest's parts and must not outlive the manifest; a
// reader must outlive neither the manifest nor its tally.
//
// Threads: a Reader belongs to one task at a time; a Tally is shared by the
// readers of one slice under its own mutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/paginate/page.hpp"

namespace tarvo_ingest::manifest {
struct Manifest;
struct RequestSpec;
struct PaginatorSpec;
struct PaginatorRef;
struct RecordsSpec;
struct ByDaySpec;
namespace sections {
struct StreamSpec;
struct SplitSpec;
}  // namespace sections
}  // namespace tarvo_ingest::manifest

namespace tarvo_ingest::run {

using Json = nlohmann::ordered_json;

struct Pages {
  const manifest::RequestSpec* request = nullptr;
  const manifest::RecordsSpec* records = nullptr;
  // None: a single page.
  const manifest::PaginatorSpec* paginator = nullptr;

  // The stream's request, records and paginator. A paginator named but
  // missing from `paginators` fails with "no paginator named {}" (config).
  static std::expected<Pages, error::IngestError> of(const manifest::Manifest& manifest,
                                                     const manifest::sections::StreamSpec& stream);
  static std::expected<Pages, error::IngestError> new_(const manifest::Manifest& manifest,
                                                       const manifest::RequestSpec& request,
                                                       const manifest::RecordsSpec& records,
                                                       const std::optional<manifest::PaginatorRef>& paginator);
};

// The records kept so far by the readers of one slice, and the last of them.
struct Tally {
  std::mutex mutex;
  std::shared_ptr<Json> last;
  std::uint64_t rows = 0;
};

// The answer check a caller adds to a reader (a first page's own test).
using ResponseCheck = std::function<std::expected<void, error::IngestError>(const Json&)>;

struct Reader {
  std::optional<std::uint64_t> max_pages{};
  // The path of the first answer's URL.
  std::optional<std::string> first_path{};
  // The next page to fetch; none once the reader is finished.
  std::optional<paginate::Page> page{paginate::Page{}};
  // The base context of every request of the reader (a JSON object).
  std::shared_ptr<Json> context;
  Pages pages;
  // Next URLs already followed, against paging loops.
  std::set<std::string> seen_urls{};
  // The cursor tokens named by the empty pages read since the last page
  // with records: empty pages that name each other in a ring would
  // otherwise be read until the sync is canceled.
  std::set<std::string> empty_run_tokens{};
  // The requests of the pages asked for by a cursor token, as fingerprints:
  // a token that leads back to one of them would read the same pages again
  // and again, their rows each time.
  std::set<std::size_t> token_requests{};
  // The fingerprint of the last page's records, for `page` and `offset`
  // paginators: a provider that ignores the page answers each with the same.
  std::optional<std::size_t> last_records{};
  ResponseCheck response_check{};
  // The window's split rule, for window reads; the rule that applies once
  // the window cannot split further (its `when` alone).
  const manifest::sections::SplitSpec* split = nullptr;
  const manifest::sections::SplitSpec* shortest = nullptr;
  std::shared_ptr<Tally> tally{};
  std::optional<std::uint64_t> row_limit{};
  std::uint64_t pages_read = 0;
  // The records of a page that needs nothing else of them (no answer check
  // or condition, field, nested list, filter or tally) stay in the answer's
  // parsed document (`Records::document`), for a read that makes its rows
  // straight from it.
  bool keep_document = false;

  static Reader new_(const Pages& pages, Json context, const manifest::sections::SplitSpec* split = nullptr);
  bool finished() const { return !page.has_value(); }
};

// The value at a dotted path, taken out of the value (null left in its
// place), or none.
std::optional<Json> take_at(Json& value, std::string_view path);
// The records at the path: none or null give none, an array its items, any
// other value itself.
std::vector<Json> take_records(Json& value, std::string_view path);
// Each record followed by the items of its nested array at `path`.
std::vector<Json> with_nested(std::vector<Json> records, std::string_view path);
// Each record as one per day of a window of `days` days from `first`
// ("YYYY-MM-DD"): the lists of the object at `spec.lists` replaced by that
// day's value, null past a list's end (a null in place of a list stays null),
// the day under `spec.day`. Without a first day or with no days, the records
// as they are.
std::vector<Json> by_day(std::vector<Json> records, const manifest::ByDaySpec& spec, std::string_view first,
                         std::int64_t days);

// {"number", "token", "fetched", "records"}: the page as templates see it.
Json page_json(const paginate::Page& page);

}  // namespace tarvo_ingest::run
