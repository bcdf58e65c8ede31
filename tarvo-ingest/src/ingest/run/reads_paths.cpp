#include "ingest/run/reads_paths.hpp"

#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"

namespace tarvo_ingest::run::paths {

using Json = nlohmann::ordered_json;

namespace {

// One step of a walk: the member or item a segment names, or null.
template <class J>
J* step(J* cur, std::string_view seg) {
  if (cur->is_array()) {
    auto i = http::index_text(seg);
    if (!i || *i >= cur->size()) return nullptr;
    return &(*cur)[static_cast<std::size_t>(*i)];
  }
  if (cur->is_object()) {
    auto it = cur->find(std::string(seg));
    if (it == cur->end()) return nullptr;
    return &*it;
  }
  return nullptr;
}

template <class J>
J* walk(J* cur, std::string_view path) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t dot = path.find('.', pos);
    cur = step(cur, path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (!cur || dot == std::string_view::npos) return cur;
    pos = dot + 1;
  }
}

}  // namespace

std::optional<Json> take_at(Json& value, std::string_view path) {
  Json* found = path.empty() ? &value : walk(&value, path);
  if (!found) return std::nullopt;
  Json out = std::move(*found);
  *found = nullptr;
  return out;
}

std::vector<Json> take_records(Json& value, std::string_view path) {
  auto taken = take_at(value, path);
  std::vector<Json> out;
  if (!taken || taken->is_null()) return out;
  if (taken->is_array()) {
    out.reserve(taken->size());
    for (auto& item : *taken) out.push_back(std::move(item));
    return out;
  }
  out.push_back(std::move(*taken));
  return out;
}

}  // namespace tarvo_ingest::run::paths
