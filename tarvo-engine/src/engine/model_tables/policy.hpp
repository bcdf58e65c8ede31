// engine/model_tables/policy.hpp: what starts the runs of a stored model,
// kept as a JSON document in the `trigger` column of its row.
//
//   auto p = model_tables::read_policy(row.trigger);           // nothing when it does not read
//   if (auto problem = p->check()) refuse(*problem);          // "A schedule runs at most every 15 minutes."
//   control::set_model_run_policy(db, id, model_tables::to_json(*p));
//
// Reading follows the document's strict rules: `kind` is required, a key
// given twice is refused, unknown keys are ignored, a record may also be a
// list of its fields in order. Pure values, safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace decode {
template <class T>
struct Tag;
template <class T>
class Struct;
template <class E>
class Enum;
}  // namespace decode

namespace tarvo_engine::model_tables {

enum class PolicyKind { UpstreamAll, UpstreamAny, Manual, Schedule };
enum class Unit { Minutes, Hours, Days };
enum class Overlap { Skip, BufferOne, BufferAll, CancelOther, AllowAll };

struct Interval {
  std::uint32_t value = 0;
  Unit unit = Unit::Minutes;
  bool operator==(const Interval&) const = default;
};

struct Schedule {
  Interval interval;
  Overlap overlap = Overlap::Skip;
  std::optional<std::string> at;  // "HH:MM" in the workspace's time zone
  bool operator==(const Schedule&) const = default;
};

struct RunPolicy {
  PolicyKind kind = PolicyKind::UpstreamAny;
  std::optional<Schedule> spec;

  // Nothing when the policy may be stored, else its first problem as a
  // sentence ("A scheduled model needs a frequency.").
  std::optional<std::string> check() const;
  bool operator==(const RunPolicy&) const = default;
};

// "upstream_all", "skip", "minutes", ...
std::string_view name(PolicyKind kind);
std::string_view name(Overlap overlap);
std::string_view name(Unit unit);

// The policy a new stored model gets: data it reads changed, no schedule.
RunPolicy default_policy();

// The document: `kind`, then `spec` only when there is a schedule, whose
// `at` is written only when set.
nlohmann::ordered_json to_json(const RunPolicy& policy);
// The document read back; the reader's message when it does not read
// ("missing field `kind`").
std::expected<RunPolicy, std::string> read_policy(const nlohmann::ordered_json& document);
std::expected<RunPolicy, std::string> read_policy_text(std::string_view text);

// The minutes after midnight of an "HH:MM" text (00:00 to 23:59, nothing
// else), or nothing.
std::optional<std::chrono::minutes> time_of_day(std::string_view text);

// The shapes of the request bodies that carry a policy.
const decode::Struct<RunPolicy>& decode_shape(decode::Tag<RunPolicy>);
const decode::Struct<Schedule>& decode_shape(decode::Tag<Schedule>);
const decode::Struct<Interval>& decode_shape(decode::Tag<Interval>);
const decode::Enum<PolicyKind>& decode_shape(decode::Tag<PolicyKind>);
const decode::Enum<Unit>& decode_shape(decode::Tag<Unit>);
const decode::Enum<Overlap>& decode_shape(decode::Tag<Overlap>);

}  // namespace tarvo_engine::model_tables
