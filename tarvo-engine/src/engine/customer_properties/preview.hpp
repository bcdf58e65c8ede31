// engine/customer_properties/preview.hpp: a page of the Customers table for
// the data catalogue, newest first, with a free-text search over e-mail,
// name, phone and Tarvo ID.
//
//   auto reader = state.workspace().reader();
//   auto page = customer_records_preview(*reader, "a@x", /*limit=*/50, /*offset=*/0);
//
// Read-only; an empty page (total 0) before the Customers view exists.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::customer_properties {

inline constexpr std::uint64_t kMostPreviewRows = 200;

struct PreviewColumn {
  std::string name;
  std::string data_type;  // a display type

  bool operator==(const PreviewColumn&) const = default;
};

struct CustomerRecordsPage {
  std::int64_t total = 0;  // rows matching the search
  std::vector<PreviewColumn> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// `limit` is held to 1 to 200; a blank search matches every row. The search,
// trimmed and lower-cased, is a LIKE pattern: its % and _ are wildcards.
std::expected<CustomerRecordsPage, errs::Error> customer_records_preview(duck::Connection& reader,
                                                                         const std::optional<std::string>& search,
                                                                         std::uint64_t limit, std::uint64_t offset);

}  // namespace tarvo_engine::customer_properties
