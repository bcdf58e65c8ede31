// The records of a list page as they are sent: their embedded children
// added, and expandable related objects the request did not ask for
// collapsed to their ids.
#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "testkit/records/values.hpp"
#include "testkit/serve/answer.hpp"

namespace tarvo_testkit::serve {

namespace {

using OJson = nlohmann::ordered_json;

std::string text_of(const OJson& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string member_text(const OJson& record, const std::string& name) {
  if (!record.is_object()) return {};
  auto it = record.find(name);
  return it == record.end() ? std::string() : text_of(*it);
}

}  // namespace

std::vector<OJson> embedded_children(const std::vector<OJson>& fixture, const std::string& key, std::string_view id) {
  std::vector<OJson> out;
  for (const auto& child : fixture) {
    if (member_text(child, key) == id) out.push_back(records::served(child));
  }
  return out;
}

void collapse_to_id(OJson& value, std::span<const std::string> segments) {
  OJson* cur = &value;
  while (segments.size() > 1) {
    if (!cur->is_object()) return;
    auto it = cur->find(segments.front());
    if (it == cur->end()) return;
    segments = segments.subspan(1);
    if (it->is_array()) {
      for (auto& element : *it) collapse_to_id(element, segments);
      return;
    }
    cur = &*it;
  }
  if (segments.empty() || !cur->is_object()) return;
  auto it = cur->find(segments.front());
  if (it == cur->end() || !it->is_object()) return;
  auto id = it->find("id");
  if (id == it->end()) return;
  OJson copy = *id;
  *it = std::move(copy);
}

std::vector<OJson> shape_records(const std::vector<OJson>& page, const sheet::Endpoint& endpoint,
                                 const records::Records& kit_records, const std::vector<std::string>& expand,
                                 const records::Templates& env) {
  std::vector<OJson> out;
  for (const auto& record : page) {
    OJson r = records::served(record);
    for (const auto& [name, embed] : endpoint.embeds) {
      // Embeds go into objects; a record of another kind keeps its shape.
      if (!r.is_object() && !r.is_null()) break;
      std::string id = member_text(r, "id");
      auto children = embedded_children(kit_records.get(embed.fixture), embed.key, id);
      std::size_t n = children.size();
      OJson listed = OJson::array();
      for (std::size_t i = 0; i < std::min<std::uint64_t>(embed.size, n); ++i) listed.push_back(std::move(children[i]));
      OJson context{{"records", std::move(listed)}, {"more", embed.size < n}, {"total", n}, {"parent", r}};
      // An envelope that does not evaluate leaves the member null.
      OJson value = nullptr;
      if (embed.envelope) {
        if (auto v = records::eval(env, *embed.envelope, context)) value = std::move(*v);
      }
      r[name] = std::move(value);
    }
    for (const auto& path : endpoint.expandable) {
      if (std::find(expand.begin(), expand.end(), path) != expand.end()) continue;
      std::string_view rest = path;
      if (rest.size() > 4 && rest.starts_with("data.")) rest.remove_prefix(5);
      std::vector<std::string> segments;
      for (;;) {
        auto dot = rest.find('.');
        segments.emplace_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      collapse_to_id(r, segments);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarvo_testkit::serve
