#include "contracts/event_envelope.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "decode/decoder.hpp"

namespace tarvo_contracts::event {

namespace {

nlohmann::ordered_json producer_json(const ProducerRef& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = p.kind;
  out["id"] = p.id;
  if (p.run_id) out["run_id"] = *p.run_id;
  if (p.step_id) out["step_id"] = *p.step_id;
  return out;
}

// A free payload as serde_json keeps one: of a repeated key the last value
// wins, at the place of the first.
nlohmann::ordered_json payload(const decode::Node& n) {
  switch (n.kind) {
    case decode::Kind::Bool:
      return n.boolean;
    case decode::Kind::Integer:
      return n.negative ? nlohmann::ordered_json(n.signed_value()) : nlohmann::ordered_json(n.unsigned_value());
    case decode::Kind::Float:
      return n.number();
    case decode::Kind::String:
      return std::string(n.text());
    case decode::Kind::Sequence: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : n.items()) out.push_back(payload(item));
      return out;
    }
    case decode::Kind::Mapping: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& e : n.entries()) out[e.key] = payload(e.value);
      return out;
    }
    default:
      return nullptr;
  }
}

bool read_time(decode::Context& c, const decode::Node& n, timestamp::UtcTime& target) {
  if (n.kind != decode::Kind::String) {
    return c.invalid_type(n, "a formatted date and time string or a unix timestamp");
  }
  auto parsed = timestamp::parse_rfc3339(n.text());
  if (!parsed) return c.fail_after(n, std::string(timestamp::message(parsed.error())));
  target = parsed->utc;
  return true;
}

}  // namespace

const decode::Struct<ProducerRef>& decode_shape(decode::Tag<ProducerRef>) {
  static const auto shape = decode::Struct<ProducerRef>("ProducerRef")
                                .required("kind", &ProducerRef::kind)
                                .required("id", &ProducerRef::id)
                                .optional("run_id", &ProducerRef::run_id)
                                .optional("step_id", &ProducerRef::step_id);
  return shape;
}

const decode::Struct<EventEnvelope>& decode_shape(decode::Tag<EventEnvelope>) {
  static const auto shape = decode::Struct<EventEnvelope>("EventEnvelope")
                                .required("id", &EventEnvelope::id)
                                .required("event_type", &EventEnvelope::event_type)
                                .required("workspace_id", &EventEnvelope::workspace_id)
                                .required("producer", &EventEnvelope::producer)
                                .custom("occurred_at", decode::Presence::Required,
                                        [](decode::Context& c, const decode::Node& n, EventEnvelope& out) {
                                          return read_time(c, n, out.occurred_at);
                                        })
                                .required("idempotency_key", &EventEnvelope::idempotency_key)
                                .optional("subject", &EventEnvelope::subject)
                                .required("correlation_id", &EventEnvelope::correlation_id)
                                .defaulted("hop_count", &EventEnvelope::hop_count)
                                .optional("changes", &EventEnvelope::changes)
                                .custom("data", decode::Presence::Defaulted,
                                        [](decode::Context& c, const decode::Node& n, EventEnvelope& out) {
                                          if (!n.intact()) return c.broken(n);
                                          out.data = JsonValue(payload(n));
                                          return true;
                                        });
  return shape;
}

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
  auto envelope = decode::from_json<EventEnvelope>(text);
  if (!envelope) return std::unexpected(json_error(envelope.error()));
  return std::move(*envelope);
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

std::string data_version(timestamp::UtcTime at) {
  static std::atomic<std::uint64_t> last{0};
  auto since = at.time_since_epoch().count();
  std::uint64_t wanted = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  std::uint64_t prev = last.load();
  std::uint64_t next = 0;
  do {
    next = std::max(wanted, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return fmt::format("v{:020}", next);
}

}  // namespace tarvo_contracts::event
