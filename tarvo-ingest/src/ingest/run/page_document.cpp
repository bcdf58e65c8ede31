#include "ingest/run/page_document.hpp"

#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"

namespace tarvo_ingest::run {

namespace {

using Json = nlohmann::ordered_json;
using simdjson::dom::element;
using simdjson::dom::element_type;

std::string_view segment_at(std::string_view path, std::size_t& from, bool& last) {
  const auto dot = path.find('.', from);
  last = dot == std::string_view::npos;
  auto segment = path.substr(from, last ? std::string_view::npos : dot - from);
  from = last ? path.size() : dot + 1;
  return segment;
}

// The value the built answer holds at the path, found as `take_at` finds
// it: by an object's key (its last entry when the key repeats, the one whose
// value a built object keeps) or a list's index; none when the path leaves
// the answer.
std::optional<element> element_at(element at, std::string_view path) {
  std::size_t from = 0;
  bool last = false;
  while (!last) {
    const std::string_view segment = segment_at(path, from, last);
    if (at.type() == element_type::OBJECT) {
      std::optional<element> found;
      simdjson::dom::object fields = at.get_object().value_unsafe();
      for (auto field : fields) {
        if (field.key == segment) found = field.value;
      }
      if (!found) return std::nullopt;
      at = *found;
    } else if (at.type() == element_type::ARRAY) {
      auto index = http::index_text(segment);
      simdjson::dom::array items = at.get_array().value_unsafe();
      if (!index || *index >= items.size()) return std::nullopt;
      at = items.at(static_cast<std::size_t>(*index)).value_unsafe();
    } else {
      return std::nullopt;
    }
  }
  return at;
}

// Builds `e` with null at the rest of the path: every entry the path names
// is left out of the copy (a repeated key's later entries too, so the built
// object keeps the null the taken value leaves).
void build_without(element e, std::string_view path, std::size_t from, Json& out) {
  std::size_t next = from;
  bool last = false;
  const std::string_view segment = segment_at(path, next, last);
  if (e.type() == element_type::OBJECT) {
    out = Json::object();
    auto& entries = out.get_ref<Json::object_t&>();
    simdjson::dom::object fields = e.get_object().value_unsafe();
    entries.reserve(fields.size());
    for (auto field : fields) {
      Json& value = entries.emplace(std::string(field.key), Json()).first->second;
      if (field.key != segment) {
        build_json(field.value, value);
      } else if (last) {
        value = nullptr;
      } else {
        build_without(field.value, path, next, value);
      }
    }
    return;
  }
  if (e.type() == element_type::ARRAY) {
    auto index = http::index_text(segment);
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    simdjson::dom::array list = e.get_array().value_unsafe();
    items.reserve(list.size());
    std::size_t i = 0;
    for (auto child : list) {
      Json& value = items.emplace_back();
      if (!index || i != *index) {
        build_json(child, value);
      } else if (last) {
        value = nullptr;
      } else {
        build_without(child, path, next, value);
      }
      ++i;
    }
    return;
  }
  build_json(e, out);
}

}  // namespace

SplitAnswer split_records(element root, std::string_view path) {
  SplitAnswer out;
  if (path.empty()) {
    out.response = nullptr;
  } else {
    build_without(root, path, 0, out.response);
  }
  std::optional<element> at = path.empty() ? std::optional<element>(root) : element_at(root, path);
  if (!at || at->type() == element_type::NULL_VALUE) return out;
  if (at->type() == element_type::ARRAY) {
    simdjson::dom::array items = at->get_array().value_unsafe();
    out.records.reserve(items.size());
    for (auto item : items) out.records.push_back(item);
    return out;
  }
  out.records.push_back(*at);
  return out;
}

}  // namespace tarvo_ingest::run
