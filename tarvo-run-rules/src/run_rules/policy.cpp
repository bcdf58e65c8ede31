#include "run_rules/policy.hpp"

#include <fmt/format.h>

namespace tarvo_run_rules::policy {

using tarvo_contracts::json_reader::JsonError;
using tarvo_contracts::json_reader::Node;
using tarvo_contracts::json_reader::RecordReader;
using Presence = RecordReader::Presence;
namespace jr = tarvo_contracts::json_reader;

namespace {

std::expected<TriggerMode, JsonError> mode_named(std::string_view name, const Node& at) {
  if (name == "coalesce") return TriggerMode::Coalesce;
  if (name == "per_event") return TriggerMode::PerEvent;
  return std::unexpected(
      JsonError{fmt::format("unknown variant `{}`, expected `coalesce` or `per_event`", name), at.end});
}

std::expected<TriggerMode, JsonError> read_trigger_mode(const Node& node) {
  if (node.kind == Node::Kind::String) return mode_named(node.string, node);
  if (node.kind == Node::Kind::Object) {
    if (node.members.size() != 1) return std::unexpected(jr::invalid_value(node, "map with a single key"));
    const auto& only = node.members.front();
    auto mode = mode_named(only.key, node);
    if (!mode) return mode;
    if (only.value.kind != Node::Kind::Null) return std::unexpected(jr::invalid_type(only.value, "unit variant"));
    return mode;
  }
  return std::unexpected(jr::invalid_type(node, "enum TriggerMode"));
}

template <typename T, typename ReadFn>
RecordReader::ReadFn into(T& target, ReadFn read) {
  return [&target, read](const Node& n) -> std::optional<JsonError> {
    auto v = read(n);
    if (!v) return v.error();
    target = std::move(*v);
    return std::nullopt;
  };
}

}  // namespace

std::expected<RunPolicy, JsonError> read_run_policy(std::string_view text) {
  auto node = jr::parse(text);
  if (!node) return std::unexpected(node.error());
  RunPolicy out;
  RecordReader reader("RunPolicy");
  reader.field("trigger_mode", Presence::Defaulted, into(out.trigger_mode, read_trigger_mode))
      .field("min_interval_secs", Presence::Defaulted, into(out.min_interval_secs, jr::read_u64))
      .field("max_concurrency", Presence::Defaulted, into(out.max_concurrency, jr::read_u64))
      .field("silent_timeout_secs", Presence::Defaulted, into(out.silent_timeout_secs, jr::read_u64))
      .field("backoff_secs", Presence::Defaulted, into(out.backoff_secs, jr::read_u64_list))
      .field("max_revisions", Presence::Defaulted, into(out.max_revisions, jr::read_u32))
      .field("max_hops", Presence::Defaulted, into(out.max_hops, jr::read_u32))
      .field("approval_reminders_hours", Presence::Defaulted, into(out.approval_reminders_hours, jr::read_u64_list))
      .field("wait_timeout_secs", Presence::Defaulted, into(out.wait_timeout_secs, jr::read_u64))
      .field("auto_stop_on_failure", Presence::Defaulted, into(out.auto_stop_on_failure, jr::read_bool));
  if (auto err = reader.finish(*node)) return std::unexpected(*err);
  return out;
}

}  // namespace tarvo_run_rules::policy
