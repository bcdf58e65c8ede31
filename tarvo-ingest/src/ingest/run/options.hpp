// ingest/run/options.hpp: the choices of a setup field read from the provider
// (`setup.options`), once for the list or once per record of a parent list.
//
//   auto read = co_await run::read_options(job, "account_id", &events);
//   if (!read) return read.error();            // secrets hidden
//   read->choices;                             // ranked, each value once
//   read->left_out;                            // why parents' choices are missing, one per parent
//
// A parent whose own read fails does not end the read: its choices made
// before the failure stay, the failure is logged, emitted as a warning on
// the job's events (when given) and listed in `left_out`, so a shorter list
// never passes for a whole one. A cancel ends the whole read.
//
// Threads: runs on the caller's task; up to ten parents' reads are in flight
// at once on it, their results taken in parent order.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ingest/error/ingest_error.hpp"
#include "ingest/setup/form.hpp"

namespace tarvo_ingest::events {
class Events;
}
namespace tarvo_ingest::manifest {
struct OptionsSpec;
}
namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::run {

struct Job;

// The most choices one list may hold, and the parents read at once.
inline constexpr std::size_t kMaxChoices = 50'000;
inline constexpr std::size_t kParentsAtOnce = 10;

struct RankedChoice {
  double rank = 0;
  setup::Choice choice;
};

struct OptionChoices {
  std::vector<setup::Choice> choices;
  // One redacted sentence per parent whose choices are missing.
  std::vector<std::string> left_out;
};

boost::asio::awaitable<std::expected<OptionChoices, error::IngestError>> read_options(const Job& job,
                                                                                      std::string_view field_key,
                                                                                      events::Events* events = nullptr);
boost::asio::awaitable<std::expected<OptionChoices, error::IngestError>> read_option_list(
    const Job& job, std::string_view list, events::Events* events = nullptr);

// Lowest rank first, equal ranks in read order, each value once.
std::vector<setup::Choice> ranked(std::vector<RankedChoice> list);

// The choice of one record (the context holds it under "record"); none when
// `when` is false or the value is blank.
std::expected<std::optional<RankedChoice>, error::IngestError> choice_of(const template_::Templates& templates,
                                                                         const manifest::OptionsSpec& spec,
                                                                         const nlohmann::ordered_json& context);

}  // namespace tarvo_ingest::run
