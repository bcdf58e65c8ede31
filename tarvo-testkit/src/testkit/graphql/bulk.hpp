// testkit/graphql/bulk.hpp: bulk operations of a GraphQL provider and the
// JSON lines of their result files.
//
//   std::vector<nlohmann::ordered_json> out;
//   bulk_lines(order, std::nullopt, std::nullopt, {{"lineItems", "LineItem"}}, out);
//   // the order without lineItems, then one line per line item with
//   // "__parentId" (the order's id) and "__typename" "LineItem"
//
// A child connection (a member holding an object with an "edges" array,
// named in the map) is taken out of its record and each of its nodes
// becomes a line of its own, depth first. Pure apart from appending.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_testkit::graphql {

// One started bulk query; its number is its place in the kit's list + 1.
struct BulkJob {
  std::string root;
  std::string status;  // "CREATED", "RUNNING", "COMPLETED" or "CANCELED"
  std::string lines;   // the result file: JSON lines joined with "\n"
  std::vector<std::string> served;
  std::uint64_t object_count = 0;
  std::uint32_t polls = 0;

  bool finished() const { return status == "COMPLETED" || status == "CANCELED"; }
};

// The "gid://shopify/BulkOperation/{}" id of a job number, and back.
std::string bulk_id(std::uint64_t number);
std::optional<std::uint64_t> bulk_number(std::string_view id);

void bulk_lines(const nlohmann::ordered_json& value, const std::optional<std::string>& parent_id,
                const std::optional<std::string>& type_name,
                const std::vector<std::pair<std::string, std::string>>& children,
                std::vector<nlohmann::ordered_json>& out);

}  // namespace tarvo_testkit::graphql
