#include "ingest/records/grouping.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/json_writer.hpp"

namespace tarvo_ingest::group {

namespace {

using Json = nlohmann::ordered_json;

error::IngestError file_error(std::string_view detail) {
  return {error::ErrorKind::Data, fmt::format("The provider's file is not as expected: {}.", detail)};
}

// The number 123 and the text "123" name the same id: exports write ids
// either way, and children must find their parents whichever form they use.
std::optional<std::string> id_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return decode::write_json(v);
}

std::optional<std::string> member_id(const Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return id_text(*it);
}

// Removes `key`, moving the last member into its place, and gives the
// removed value. Exports are matched field for field against the ordinary
// answers, whose readers see members in this order.
std::optional<Json> swap_remove(Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  Json removed = std::move(*it);
  auto last = std::prev(object.end());
  if (it == last) {
    object.erase(key);
    return removed;
  }
  Json rebuilt = Json::object();
  for (auto m = object.begin(); m != last; ++m) {
    if (m == it)
      rebuilt[last.key()] = std::move(last.value());
    else
      rebuilt[m.key()] = std::move(m.value());
  }
  object = std::move(rebuilt);
  return removed;
}

}  // namespace

Assembly::Assembly(manifest::GroupSpec spec) : spec_(std::move(spec)) {
  for (const auto& [kind, field] : spec_.children) fields_.emplace(kind, field);
}
Assembly::~Assembly() = default;
Assembly::Assembly(Assembly&&) noexcept = default;
Assembly& Assembly::operator=(Assembly&&) noexcept = default;

std::expected<std::optional<Finished>, error::IngestError> Assembly::add(Json line, std::uint64_t size) {
  std::optional<std::string> parent;
  if (line.is_object()) {
    if (auto removed = swap_remove(line, spec_.parent)) parent = id_text(*removed);
  }

  if (!parent) {
    std::optional<Finished> done = finish();
    if (line.is_object()) {
      if (auto id = member_id(line, spec_.id)) index_.emplace(std::move(*id), Path{});
    }
    current_ = std::make_unique<Json>(std::move(line));
    total_ = size;
    return done;
  }

  if (!current_)
    return std::unexpected(file_error(fmt::format("a child line names {} before any record line", *parent)));
  auto found = index_.find(*parent);
  if (found == index_.end())
    return std::unexpected(
        file_error(fmt::format("a child line names {}, which is not in its record (are the lines grouped?)", *parent)));

  std::string kind;
  if (auto k = line.find(spec_.kind); k != line.end() && k->is_string()) kind = k->get<std::string>();
  auto field = fields_.find(kind);
  if (field == fields_.end())
    return std::unexpected(file_error(
        fmt::format("a child line of kind \"{}\" has no place in its parent (async_job.group.children)", kind)));

  Json* at = current_.get();
  for (const Step& step : found->second) {
    Json* next = nullptr;
    if (const auto* name = std::get_if<std::string>(&step)) {
      if (at->is_object()) {
        auto it = at->find(*name);
        if (it != at->end()) next = &*it;
      }
    } else {
      auto pos = std::get<std::size_t>(step);
      if (at->is_array() && pos < at->size()) next = &(*at)[pos];
    }
    if (!next) return std::unexpected(file_error(fmt::format("{} is not an object", *parent)));
    at = next;
  }
  if (!at->is_object()) return std::unexpected(file_error(fmt::format("{} is not an object", *parent)));

  Json& holder = (*at)[field->second];
  if (!holder.is_object() || !holder.contains("edges") || !holder["edges"].is_array())
    holder = Json{{"edges", Json::array()}};
  Json& edges = holder["edges"];

  std::optional<std::string> own_id = member_id(line, spec_.id);
  edges.push_back(Json{{"node", std::move(line)}});
  if (own_id) {
    Path path = found->second;
    path.emplace_back(field->second);
    path.emplace_back(std::string("edges"));
    path.emplace_back(edges.size() - 1);
    path.emplace_back(std::string("node"));
    index_.insert_or_assign(std::move(*own_id), std::move(path));
  }
  total_ += size;
  return std::nullopt;
}

std::optional<Finished> Assembly::finish() {
  index_.clear();
  std::uint64_t total = total_;
  total_ = 0;
  if (!current_) return std::nullopt;
  Finished done{std::move(*current_), total};
  current_.reset();
  return done;
}

}  // namespace tarvo_ingest::group
