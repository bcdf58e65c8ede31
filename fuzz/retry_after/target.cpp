// Fuzz target: a provider's Retry-After header in every form it may take (a
// number of seconds, an HTTP date in any of its three forms, anything else).
// What it asks is at most a day, and the wait taken from it at most an hour.
#include "fuzz/target.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "ingest/http/limiter.hpp"

void fuzz::run_one(std::string_view input) {
  namespace limits = tarvo_ingest::limits;
  const std::optional<std::string> header{std::string(input)};
  for (std::int64_t now : {std::int64_t{0}, std::int64_t{1'767'268'800'000}, std::int64_t{4'102'444'800'000}}) {
    if (auto asked = limits::retry_after_seconds(header, now); asked && *asked > 86'400) std::abort();
    if (limits::throttle_wait(header, 0, now) > 3'600) std::abort();
    if (limits::throttle_wait(header, 9, now) > 3'600) std::abort();
  }
}
