#include "engine/api/sync_bodies.hpp"

#include "yaml/reader.hpp"

namespace tarvo_engine::control::syncs {

const decode::Struct<SyncInput>& decode_shape(decode::Tag<SyncInput>) {
  static const auto shape = decode::Struct<SyncInput>("SyncInput")
                                .required("kind", &SyncInput::kind)
                                .required("id", &SyncInput::id)
                                .optional("table", &SyncInput::table);
  return shape;
}

}  // namespace tarvo_engine::control::syncs

namespace tarvo_engine::api::sync_routes {

namespace {

template <class T>
std::expected<T, std::string> parse_text(std::string_view text) {
  auto body = decode::from_json<T>(text);
  if (!body) return std::unexpected(body.error().detail());
  return std::move(*body);
}

bool same_tree(const yaml::Node& a, const yaml::Node& b) {
  if (a.kind != b.kind || a.text != b.text || a.items.size() != b.items.size() ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!same_tree(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].key.text != b.entries[i].key.text || !same_tree(a.entries[i].value, b.entries[i].value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

const decode::Struct<NewSync>& decode_shape(decode::Tag<NewSync>) {
  static const auto shape = decode::Struct<NewSync>("NewSync")
                                .required("input", &NewSync::input)
                                .required("settings", &NewSync::settings)
                                .optional("name", &NewSync::name);
  return shape;
}

const decode::Struct<SyncChange>& decode_shape(decode::Tag<SyncChange>) {
  static const auto shape = decode::Struct<SyncChange>("SyncChange")
                                .optional("input", &SyncChange::input)
                                .optional("settings", &SyncChange::settings)
                                .optional("state", &SyncChange::state)
                                .optional("name", &SyncChange::name);
  return shape;
}

const decode::Struct<PreviewRequest>& decode_shape(decode::Tag<PreviewRequest>) {
  static const auto shape = decode::Struct<PreviewRequest>("PreviewRequest")
                                .required("input", &PreviewRequest::input)
                                .required("settings", &PreviewRequest::settings)
                                .optional("syncId", &PreviewRequest::sync_id);
  return shape;
}

const decode::Struct<CustomDestinationBody>& decode_shape(decode::Tag<CustomDestinationBody>) {
  static const auto shape =
      decode::Struct<CustomDestinationBody>("CustomDestinationBody").required("yaml", &CustomDestinationBody::yaml);
  return shape;
}

std::expected<NewSync, std::string> parse_new_sync(std::string_view text) { return parse_text<NewSync>(text); }
std::expected<SyncChange, std::string> parse_sync_change(std::string_view text) { return parse_text<SyncChange>(text); }
std::expected<PreviewRequest, std::string> parse_preview(std::string_view text) {
  return parse_text<PreviewRequest>(text);
}
std::expected<CustomDestinationBody, std::string> parse_custom_destination(std::string_view text) {
  return parse_text<CustomDestinationBody>(text);
}

bool valid_custom_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() < 'a' || id.front() > 'z') return false;
  for (char ch : id) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool same_reach(std::string_view before, std::string_view after) {
  auto a = yaml::read(before);
  auto b = yaml::read(after);
  if (!a || !b) return false;
  for (std::string_view key : {"hosts", "http", "auth"}) {
    const yaml::Node* x = a->find(key);
    const yaml::Node* y = b->find(key);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x && !same_tree(*x, *y)) return false;
  }
  return true;
}

}  // namespace tarvo_engine::api::sync_routes
