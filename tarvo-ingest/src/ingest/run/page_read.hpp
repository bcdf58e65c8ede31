// ingest/run/page_read.hpp: one page of a paged read.
//
//   run::Reader reader = run::Reader::new_(fetch.pages, context, split);
//   for (;;) {
//     auto page = co_await run::read_page(fetch, reader);
//     if (!page) co_return page.error();        // a Stop: canceled, an error, or "read in smaller parts"
//     if (!*page) break;                        // the reader is finished
//     hand_on((*page)->records);                // (*page)->memory holds the page's memory until it goes
//   }
//
// One call sends the reader's next request, reads the answer under the job's
// memory budget, takes the records out (`path`, `when`, `field`, `nested`,
// `filter`), works out the next page with the paginator and guards against
// paging loops. A failed call leaves the reader finished and returns no
// records. A reader is used by one task at a time; concurrency comes from
// several readers.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/memory/memory.hpp"
#include "ingest/run/read_memory.hpp"
#include "ingest/run/stop.hpp"

namespace tarvo_ingest::run {

struct Fetch;
struct Reader;
struct PageDocument;

// One page's records with the memory that accounts for them.
struct Records {
  std::vector<nlohmann::ordered_json> records;
  memory::Reservation memory;
  std::uint64_t bytes = 0;
  // When the answer's headers arrived.
  std::chrono::system_clock::time_point fetched_at{};
  // The page counted as memory the read holds itself, while it is held.
  OwnHold hold{};
  // The reader's page limit ended it although the provider named a next page.
  bool cut = false;
  // Set, with `records` empty, when the reader kept the answer's document
  // ("ingest/run/page_document.hpp").
  std::shared_ptr<const PageDocument> document{};

  std::size_t size() const;
};

// None: the reader is finished (nothing was read, or the answer means no data).
using PageRead = std::expected<std::optional<Records>, Stop>;

// `own`: the memory the read holds itself. `may_wait` false (first pages
// read ahead): when the page's memory is not free at once, the page is left
// for its turn: the reader gets its page state back and `postponed` is set.
boost::asio::awaitable<PageRead> read_page(const Fetch& fetch, Reader& reader, const OwnMemory* own = nullptr,
                                           bool may_wait = true, bool* postponed = nullptr);

}  // namespace tarvo_ingest::run
