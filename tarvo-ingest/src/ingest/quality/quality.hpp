// ingest/quality/quality.hpp: the data-quality check language: the eight
// kinds, their settings, validation, a connector table's default checks and
// the evaluation of a check against the warehouse.
//
//   auto kind = quality::parse_kind("row_count");                  // or none
//   if (auto bad = quality::validate(*kind, settings)) refuse(*bad);  // "row_count needs at least one of: ..."
//   auto r = quality::evaluate(conn, {"raw", "shop_orders"}, std::nullopt, *kind, settings, {}, now);
//   r.status;   // passed, skipped, warning, failed or error; never an exception
//
// Evaluation reads only aggregates. `evaluate_all` runs many checks and
// counts the checks that read aggregates of the same table in one scan, with
// the results each would have alone. Threads: evaluation runs on the
// connection it is given, one statement at a time, on the caller's thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/http/quality_policy.hpp"
#include "ingest/quality/kinds.hpp"
#include "ingest/quality/threshold.hpp"

namespace duck {
class Connection;
}
namespace tarvo_ingest::manifest {
struct QualitySpec;
}

namespace tarvo_ingest::quality {

enum class Kind : std::uint8_t {
  Freshness,
  RowCount,
  EmptyString,
  Schema,
  NullRate,
  NullKeyword,
  CustomSql,
  DeltaRowCount,
};
// Exactly one of the eight names, byte for byte.
std::optional<Kind> parse_kind(std::string_view name);
std::string_view kind_name(Kind kind);

// A default check of a connector table.
struct CheckSpec {
  std::string name;
  Kind kind = Kind::RowCount;
  nlohmann::ordered_json settings;
};

// The settings' first problem, or none when a check of the kind may be
// stored with them. Reads nothing from the warehouse.
std::optional<std::string> validate(Kind kind, const nlohmann::ordered_json& settings);

// The checks a connector table's `quality` section declares; `stem` names them.
std::vector<CheckSpec> defaults(std::string_view stem, std::string_view stream, const manifest::QualitySpec& spec);

enum class CheckStatus : std::uint8_t { Passed, Skipped, Warning, Failed, Error };
std::string_view status_name(CheckStatus status);
std::optional<CheckStatus> parse_status(std::string_view name);

struct CheckResult {
  CheckStatus status = CheckStatus::Error;
  std::optional<std::string> message;
  nlohmann::ordered_json expected;  // null when nothing applies
  nlohmann::ordered_json actual;    // null when nothing was measured
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();

  // {"expected", "actual", "message", "metadata"}, as results are stored.
  nlohmann::ordered_json stored() const;
};

// What the caller knows of the check's stream.
struct CheckContext {
  std::optional<std::chrono::system_clock::time_point> last_success;
  bool stream_off = false;
};

// A time limit on the statements of one check (or one shared scan). `end`
// answers the sentence of the error result when the limit stopped them.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual void begin() = 0;
  virtual std::optional<std::string> end() = 0;
};

// The message of a check whose statement ran out of memory: an error
// result, never a failure of the data.
inline constexpr std::string_view kOutOfMemory = "The check ran out of memory and was stopped.";

// One check's evaluation; never fails, every problem is a result.
CheckResult evaluate(duck::Connection& conn, const Target& target, const std::optional<Target>& reference, Kind kind,
                     const nlohmann::ordered_json& settings, const CheckContext& context,
                     std::chrono::system_clock::time_point now, Watch* watch = nullptr);

struct CheckInput {
  Target target;
  std::optional<Target> reference;
  Kind kind = Kind::RowCount;
  nlohmann::ordered_json settings;
  CheckContext context;
};
// The results in the order of the inputs, each as `evaluate` would give it.
std::vector<CheckResult> evaluate_all(duck::Connection& conn, const std::vector<CheckInput>& checks,
                                      std::chrono::system_clock::time_point now, Watch* watch = nullptr);

// Records the policy in the metadata and reports a failure under "warn" as
// a warning; an unreadable policy leaves the result as it is.
void apply_policy(CheckResult& result, const nlohmann::ordered_json& settings);

// The problem of a `where` condition of a row_count or delta_row_count
// check (`label` names the kind): it must be one condition on the target's
// own rows, read by DuckDB's parser, with no subquery, or it is refused.
std::optional<std::string> where_problem(duck::Connection& conn, const Target& target, std::string_view where,
                                         std::string_view label);

// A time read from the texts warehouses write for times and dates; UTC
// where the text names no offset.
std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text);
// A type name normalised as warehouses compare types (INT64, STRING, ...).
std::string bigquery_type(std::string_view type);

}  // namespace tarvo_ingest::quality
