// ingest/run/page_document.hpp: a page's records left where the answer's
// parser put them, for a reader that makes its rows straight from them.
//
//   auto page = co_await run::read_page(fetch, reader);   // reader.keep_document set
//   if ((*page)->document)
//     for (simdjson::dom::element record : (*page)->document->records) make_row(record);
//
// The document is read-only and shared by whoever holds the page; it goes
// with the last of them.
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <simdjson.h>

#include "ingest/http/json_body.hpp"

namespace tarvo_ingest::run {

struct PageDocument {
  std::shared_ptr<const JsonDocument> document;
  // The records, in the answer's order.
  std::vector<simdjson::dom::element> records;
};

// The answer split at the records' path as `take_records` splits the answer
// built as a JSON value: the answer with null at the path (null as a whole
// for an empty path), and the records there (none for none or null, the
// items of a list, else the value itself).
struct SplitAnswer {
  nlohmann::ordered_json response;
  std::vector<simdjson::dom::element> records;
};
SplitAnswer split_records(simdjson::dom::element root, std::string_view path);

}  // namespace tarvo_ingest::run
