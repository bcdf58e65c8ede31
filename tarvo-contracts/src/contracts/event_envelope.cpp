#include "contracts/event_envelope.hpp"

#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"

namespace tarvo_contracts::event {

using json_reader::JsonError;
using json_reader::Node;
using Presence = json_reader::RecordReader::Presence;

namespace {

nlohmann::ordered_json producer_json(const ProducerRef& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = p.kind;
  out["id"] = p.id;
  if (p.run_id) out["run_id"] = *p.run_id;
  if (p.step_id) out["step_id"] = *p.step_id;
  return out;
}

// A field reader that stores a plain text.
json_reader::RecordReader::ReadFn text_into(std::string& target) {
  return [&target](const Node& n) -> std::optional<JsonError> {
    auto v = json_reader::read_string(n);
    if (!v) return v.error();
    target = std::move(*v);
    return std::nullopt;
  };
}

json_reader::RecordReader::ReadFn optional_text_into(std::optional<std::string>& target) {
  return [&target](const Node& n) -> std::optional<JsonError> {
    auto v = json_reader::read_optional_string(n);
    if (!v) return v.error();
    target = std::move(*v);
    return std::nullopt;
  };
}

std::expected<ProducerRef, JsonError> read_producer(const Node& node) {
  ProducerRef out;
  json_reader::RecordReader reader("ProducerRef");
  reader.field("kind", Presence::Required, text_into(out.kind))
      .field("id", Presence::Required, text_into(out.id))
      .field("run_id", Presence::Optional, optional_text_into(out.run_id))
      .field("step_id", Presence::Optional, optional_text_into(out.step_id));
  if (auto err = reader.finish(node)) return std::unexpected(*err);
  return out;
}

std::optional<JsonError> read_time(const Node& node, timestamp::UtcTime& target) {
  if (node.kind != Node::Kind::String) {
    return json_reader::invalid_type(node, "a formatted date and time string or a unix timestamp");
  }
  auto parsed = timestamp::parse_rfc3339(node.string);
  if (!parsed) return JsonError{parsed.error(), node.end};
  target = parsed->utc;
  return std::nullopt;
}

std::expected<EventEnvelope, JsonError> read_envelope_node(const Node& node) {
  EventEnvelope out;
  json_reader::RecordReader reader("EventEnvelope");
  reader.field("id", Presence::Required, text_into(out.id))
      .field("event_type", Presence::Required, text_into(out.event_type))
      .field("workspace_id", Presence::Required, text_into(out.workspace_id))
      .field("producer", Presence::Required,
             [&out](const Node& n) -> std::optional<JsonError> {
               auto p = read_producer(n);
               if (!p) return p.error();
               out.producer = std::move(*p);
               return std::nullopt;
             })
      .field("occurred_at", Presence::Required, [&out](const Node& n) { return read_time(n, out.occurred_at); })
      .field("idempotency_key", Presence::Required, text_into(out.idempotency_key))
      .field("subject", Presence::Optional, optional_text_into(out.subject))
      .field("correlation_id", Presence::Required, text_into(out.correlation_id))
      .field("hop_count", Presence::Defaulted,
             [&out](const Node& n) -> std::optional<JsonError> {
               auto v = json_reader::read_u32(n);
               if (!v) return v.error();
               out.hop_count = *v;
               return std::nullopt;
             })
      .field("changes", Presence::Optional,
             [&out](const Node& n) -> std::optional<JsonError> {
               if (n.kind == Node::Kind::Null) {
                 out.changes.reset();
                 return std::nullopt;
               }
               auto c = resource::read_change_summary(n);
               if (!c) return c.error();
               out.changes = *c;
               return std::nullopt;
             })
      .field("data", Presence::Defaulted, [&out](const Node& n) -> std::optional<JsonError> {
        out.data = JsonValue(json_reader::to_json(n));
        return std::nullopt;
      });
  if (auto err = reader.finish(node)) return std::unexpected(*err);
  return out;
}

}  // namespace

nlohmann::ordered_json to_json_value(const EventEnvelope& e) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = e.id;
  out["event_type"] = e.event_type;
  out["workspace_id"] = e.workspace_id;
  out["producer"] = producer_json(e.producer);
  out["occurred_at"] = timestamp::format(e.occurred_at, timestamp::Suffix::Z);
  out["idempotency_key"] = e.idempotency_key;
  if (e.subject) out["subject"] = *e.subject;
  out["correlation_id"] = e.correlation_id;
  out["hop_count"] = e.hop_count;
  if (e.changes) out["changes"] = resource::to_json_value(*e.changes);
  out["data"] = e.data.get();
  return out;
}

std::expected<std::string, std::string> to_json_text(const EventEnvelope& envelope) {
  try {
    return to_json_value(envelope).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<EventEnvelope, JsonError> read_envelope(std::string_view text) {
  auto node = json_reader::parse(text);
  if (!node) return std::unexpected(node.error());
  return read_envelope_node(*node);
}

EventEnvelope brain_event_envelope(std::string_view event_type, std::string workspace_id, ProducerRef producer,
                                   std::string idempotency_key, timestamp::UtcTime occurred_at, JsonValue data) {
  EventEnvelope out;
  out.id = "evt_" + ids::new_uuid();
  out.event_type = std::string(event_type);
  out.workspace_id = std::move(workspace_id);
  out.producer = std::move(producer);
  out.occurred_at = occurred_at;
  out.idempotency_key = std::move(idempotency_key);
  out.correlation_id = "cor_" + ids::new_uuid();
  out.data = std::move(data);
  return out;
}

}  // namespace tarvo_contracts::event
