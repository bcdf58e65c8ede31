#include "run_rules/policy.hpp"

#include <fmt/format.h>

#include "decode/decoder.hpp"

namespace tarvo_run_rules::policy {

namespace {

bool mode_named(decode::Context& c, std::string_view name, const decode::Node& at, TriggerMode& out) {
  if (name == "coalesce") {
    out = TriggerMode::Coalesce;
    return true;
  }
  if (name == "per_event") {
    out = TriggerMode::PerEvent;
    return true;
  }
  return c.fail_after(at, fmt::format("unknown variant `{}`, expected `coalesce` or `per_event`", name));
}

bool read_trigger_mode(decode::Context& c, const decode::Node& node, RunPolicy& policy) {
  if (!node.intact()) return c.broken(node);
  if (node.kind == decode::Kind::String) return mode_named(c, node.text(), node, policy.trigger_mode);
  if (node.kind == decode::Kind::Mapping) {
    if (node.entries().size() != 1) return c.invalid_value(node, "map with a single key");
    const auto& only = node.entries().front();
    if (!mode_named(c, only.key, node, policy.trigger_mode)) return false;
    if (only.value.kind != decode::Kind::Null) return c.invalid_type(only.value, "unit variant");
    return true;
  }
  return c.invalid_type(node, "enum TriggerMode");
}

}  // namespace

const decode::Struct<RunPolicy>& decode_shape(decode::Tag<RunPolicy>) {
  static const auto shape = decode::Struct<RunPolicy>("RunPolicy")
                                .custom("trigger_mode", decode::Presence::Defaulted, read_trigger_mode)
                                .defaulted("min_interval_secs", &RunPolicy::min_interval_secs)
                                .defaulted("max_concurrency", &RunPolicy::max_concurrency)
                                .defaulted("silent_timeout_secs", &RunPolicy::silent_timeout_secs)
                                .defaulted("backoff_secs", &RunPolicy::backoff_secs)
                                .defaulted("max_revisions", &RunPolicy::max_revisions)
                                .defaulted("max_hops", &RunPolicy::max_hops)
                                .defaulted("approval_reminders_hours", &RunPolicy::approval_reminders_hours)
                                .defaulted("wait_timeout_secs", &RunPolicy::wait_timeout_secs)
                                .defaulted("auto_stop_on_failure", &RunPolicy::auto_stop_on_failure);
  return shape;
}

std::expected<RunPolicy, tarvo_contracts::JsonError> read_run_policy(std::string_view text) {
  auto policy = decode::from_json<RunPolicy>(text);
  if (!policy) return std::unexpected(tarvo_contracts::json_error(policy.error()));
  return std::move(*policy);
}

}  // namespace tarvo_run_rules::policy
