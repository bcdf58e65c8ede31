#include "engine/model_tables/policy.hpp"

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"

namespace tarvo_engine::model_tables {

namespace {

constexpr const char* kEvery15 = "A schedule runs at most every 15 minutes.";
constexpr const char* kTimeNeedsDays = "A time of day needs a frequency in days.";

}  // namespace

const decode::Enum<PolicyKind>& decode_shape(decode::Tag<PolicyKind>) {
  static const decode::Enum<PolicyKind> shape("PolicyKind", {
                                                                {"upstream_all", PolicyKind::UpstreamAll},
                                                                {"upstream_any", PolicyKind::UpstreamAny},
                                                                {"manual", PolicyKind::Manual},
                                                                {"schedule", PolicyKind::Schedule},
                                                            });
  return shape;
}

const decode::Enum<Unit>& decode_shape(decode::Tag<Unit>) {
  static const decode::Enum<Unit> shape("Unit", {
                                                    {"minutes", Unit::Minutes},
                                                    {"hours", Unit::Hours},
                                                    {"days", Unit::Days},
                                                });
  return shape;
}

const decode::Enum<Overlap>& decode_shape(decode::Tag<Overlap>) {
  static const decode::Enum<Overlap> shape("Overlap", {
                                                          {"skip", Overlap::Skip},
                                                          {"buffer_one", Overlap::BufferOne},
                                                          {"buffer_all", Overlap::BufferAll},
                                                          {"cancel_other", Overlap::CancelOther},
                                                          {"allow_all", Overlap::AllowAll},
                                                      });
  return shape;
}

const decode::Struct<Interval>& decode_shape(decode::Tag<Interval>) {
  static const auto shape =
      decode::Struct<Interval>("Interval").required("value", &Interval::value).required("unit", &Interval::unit);
  return shape;
}

const decode::Struct<Schedule>& decode_shape(decode::Tag<Schedule>) {
  static const auto shape = decode::Struct<Schedule>("Schedule")
                                .required("interval", &Schedule::interval)
                                .defaulted("overlap", &Schedule::overlap)
                                .optional("at", &Schedule::at);
  return shape;
}

const decode::Struct<RunPolicy>& decode_shape(decode::Tag<RunPolicy>) {
  static const auto shape =
      decode::Struct<RunPolicy>("RunPolicy").required("kind", &RunPolicy::kind).optional("spec", &RunPolicy::spec);
  return shape;
}

std::string_view name(PolicyKind kind) { return decode_shape(decode::Tag<PolicyKind>{}).name_of(kind); }
std::string_view name(Overlap overlap) { return decode_shape(decode::Tag<Overlap>{}).name_of(overlap); }
std::string_view name(Unit unit) { return decode_shape(decode::Tag<Unit>{}).name_of(unit); }

RunPolicy default_policy() { return RunPolicy{PolicyKind::UpstreamAny, std::nullopt}; }

std::optional<std::chrono::minutes> time_of_day(std::string_view text) {
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  int hours = (text[0] - '0') * 10 + (text[1] - '0');
  int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return std::chrono::minutes(hours * 60 + minutes);
}

std::optional<std::string> RunPolicy::check() const {
  if (kind != PolicyKind::Schedule) {
    if (!spec) return std::nullopt;
    return "Only a scheduled model has a frequency.";
  }
  if (!spec) return "A scheduled model needs a frequency.";
  const auto& every = spec->interval;
  if (every.value == 0) return kEvery15;
  switch (every.unit) {
    case Unit::Minutes:
      if (every.value < 15) return kEvery15;
      if (spec->at) return kTimeNeedsDays;
      return std::nullopt;
    case Unit::Hours:
      if (spec->at) return kTimeNeedsDays;
      return std::nullopt;
    case Unit::Days:
      if (spec->at && !time_of_day(*spec->at)) return "The time of day is HH:MM.";
      return std::nullopt;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const RunPolicy& policy) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = std::string(name(policy.kind));
  if (policy.spec) {
    nlohmann::ordered_json spec = nlohmann::ordered_json::object();
    spec["interval"] = {{"value", policy.spec->interval.value},
                        {"unit", std::string(name(policy.spec->interval.unit))}};
    spec["overlap"] = std::string(name(policy.spec->overlap));
    if (policy.spec->at) spec["at"] = *policy.spec->at;
    out["spec"] = std::move(spec);
  }
  return out;
}

std::expected<RunPolicy, std::string> read_policy_text(std::string_view text) {
  auto read = decode::from_json<RunPolicy>(text);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

std::expected<RunPolicy, std::string> read_policy(const nlohmann::ordered_json& document) {
  return read_policy_text(document.dump());
}

}  // namespace tarvo_engine::model_tables
