// ingest/records/grouping.hpp: children of a report job's flat export put back into
// their parent records.
//
//   group::Assembly a(spec);  // {parent: __parentId, kind: __typename, children: {ProductVariant: variants}}
//   a.add(product_line, 120);   // nothing yet
//   a.add(variant_line, 80);    // attached under product.variants.edges[0].node
//   a.add(next_product, 110);   // the first product, total size 200
//   a.finish();                 // the last product, total size 110
//
// Children are nested in the connection shape of the provider's ordinary
// answers ({"edges": [{"node": child}]}), so one column program reads both.
// Only the record being assembled is held; an id index maps each id of that
// record to the path of its object, so attaching a child walks one path
// instead of searching the record. One task at a time uses an assembly.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/manifest/sections/records.hpp"

namespace tarvo_ingest::group {

// A finished record and the summed sizes of the lines it was made from.
using Finished = std::pair<nlohmann::ordered_json, std::uint64_t>;

class Assembly {
 public:
  explicit Assembly(manifest::GroupSpec spec);
  ~Assembly();
  Assembly(Assembly&&) noexcept;
  Assembly& operator=(Assembly&&) noexcept;

  // Feeds one line of the file, in file order. A line that starts a new
  // record hands back the previous one. A failure leaves the assembly as it
  // was before the call.
  std::expected<std::optional<Finished>, error::IngestError> add(nlohmann::ordered_json line, std::uint64_t size);

  // The record in progress, if any; the assembly is then empty and may take
  // more lines.
  std::optional<Finished> finish();

 private:
  using Step = std::variant<std::string, std::size_t>;
  using Path = std::vector<Step>;

  manifest::GroupSpec spec_;
  std::unordered_map<std::string, std::string> fields_;  // kind -> field
  std::unique_ptr<nlohmann::ordered_json> current_;
  std::unordered_map<std::string, Path> index_;
  std::uint64_t total_ = 0;
};

}  // namespace tarvo_ingest::group
