/*
 * Condenses failed jobs into a few groups for an AI model to read. recent_failures takes the error
 * lines of each job, has split_error lift an unreachable host out of them, and merges lines that
 * agree in remaining text, separator and job status. Each group gathers its hosts, sources and
 * counts, and is then written as one JSON object with a sentence from failure_summary. The jobs
 * must come newest first, because a group takes its newest job from the first one seen and its
 * oldest time from the last. grouped_error stands apart and words the stream errors of a single
 * job.
 */
#include "engine/mcp/workspace/failures.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/item_rows.hpp"
#include "engine/mcp/item_steps.hpp"
#include "engine/mcp/shaping.hpp"
#include "engine/mcp/workspace/currency.hpp"

namespace tarvo_engine::mcp::workspace {

namespace {

using Json = nlohmann::ordered_json;
using tools::json_equal;
using tools::member;

constexpr std::string_view kUnreached = "Could not reach ";
// Applied after all jobs are grouped, so the counts of the groups that are reported still cover
// the whole job list.
constexpr std::size_t kReported = 5;

// One error line of a job; `stream` is empty when the line is the job's own error.
struct Item {
  std::optional<std::string> stream;
  std::string line;
};

// What one job contributes: one item per stream with an error text, else
// one for the job's own error text, else nothing.
std::vector<Item> failure_items(const Json& job) {
  std::vector<Item> items;
  const Json& streams = member(member(job, "metrics"), "streams");
  if (streams.is_object()) {
    for (const auto& [name, value] : streams.items()) {
      const Json& error = member(value, "error");
      if (error.is_string()) items.push_back({name, tools::first_line(error.get_ref<const std::string&>())});
    }
  }
  const Json& error = member(job, "error");
  if (items.empty() && error.is_string())
    items.push_back({std::nullopt, tools::first_line(error.get_ref<const std::string&>())});
  return items;
}

// What one source adds to a group: how many of its jobs are in it, and the distinct streams that
// failed with this error over all those jobs.
struct GroupSource {
  Json source_key;
  std::size_t source_job_count = 0;
  std::vector<std::string> failed_stream_names;
};

// Jobs that failed the same way. error_text, error_separator and group_status together are the key
// and do not change after creation. unreached_hosts stays empty exactly when the lines named no
// host, since a line with a host always has a separator and so never shares a group with one
// without.
struct Group {
  std::string error_text;
  std::string error_separator;
  std::vector<std::string> unreached_hosts;
  Json group_status;
  Json newest_job;
  Json oldest_at;
  std::size_t job_count = 0;
  std::vector<GroupSource> group_sources;
};

// The "name" of the first summary whose "id" equals the key, else null.
const Json& summary_name(const std::vector<Json>& summaries, const Json& id) {
  // Static because a reference is returned, which must stay valid after the call.
  static const Json null;
  for (const auto& s : summaries) {
    if (json_equal(member(s, "id"), id)) return member(s, "name");
  }
  return null;
}

std::string time_text(const Json& t) { return t.is_string() ? t.get<std::string>() : "an unknown time"; }

Json group_object(const Group& g, const std::vector<Json>& summaries) {
  Json streams = Json::array();
  // These are all failing streams of the newest job, including any whose error belongs to another
  // group; the streams of this error alone are listed per source below.
  const Json& per_stream = member(member(g.newest_job, "metrics"), "streams");
  if (per_stream.is_object()) {
    for (const auto& [name, value] : per_stream.items()) {
      if (member(value, "error").is_string()) streams.push_back(name);
    }
  }
  Json sources = Json::array();
  std::vector<std::string> names;
  for (const auto& s : g.group_sources) {
    const Json& name = summary_name(summaries, s.source_key);
    // A source without a summary name appears under its key in the sentence, while the "name"
    // field of its object stays null.
    names.push_back(name.is_string()           ? name.get<std::string>()
                    : s.source_key.is_string() ? s.source_key.get<std::string>()
                                               : std::string());
    // At most three stream names are listed per source: with five failed streams, three are shown,
    // failed_stream_count is 5 and more_streams is 2.
    std::size_t shown = std::min<std::size_t>(3, s.failed_stream_names.size());
    sources.push_back({{"id", s.source_key},
                       {"name", name},
                       {"count", s.source_job_count},
                       {"failed_stream_count", s.failed_stream_names.size()},
                       {"streams", std::vector<std::string>(s.failed_stream_names.begin(),
                                                            s.failed_stream_names.begin() + static_cast<long>(shown))},
                       {"more_streams", s.failed_stream_names.size() - shown}});
  }
  // Puts the line back together with every host of the group, for example "Could not reach
  // a.example, b.example. Try again later". The separator is stored so that the wording comes out
  // as it was.
  std::string message =
      g.unreached_hosts.empty()
          ? g.error_text
          : fmt::format("Could not reach {}{}{}", fmt::join(g.unreached_hosts, ", "), g.error_separator, g.error_text);
  Json last = tools::job_time(g.newest_job);
  return Json{{"kind", "job"},
              {"id", member(g.newest_job, "id")},
              {"name", tools::job_type(g.newest_job)},
              {"status", g.group_status},
              {"error", std::move(message)},
              {"failed_at", last},
              {"source_id", member(g.newest_job, "sourceId")},
              {"source_name", summary_name(summaries, member(g.newest_job, "sourceId"))},
              {"failed_streams", std::move(streams)},
              {"count", g.job_count},
              {"first_at", g.oldest_at},
              {"last_at", last},
              {"source_count", g.group_sources.size()},
              {"summary", failure_summary(g.group_status, g.job_count, names, g.oldest_at, last)},
              {"sources", std::move(sources)}};
}

}  // namespace

// "Could not reach a.example. Try again" gives the host "a.example", the separator ". " and the
// text "Try again". A line in another form comes back whole as the text, with no host.
SplitError split_error(const std::string& line) {
  if (line.size() < kUnreached.size() || !line.starts_with(kUnreached)) return {std::nullopt, "", line};
  std::string_view rest = std::string_view(line).substr(kUnreached.size());
  auto dot = rest.find(". ");
  auto colon = rest.find(": ");
  // npos is the largest value of its type, so the smaller of the two is the separator that comes
  // first, or npos when there is neither. The blank after the dot or colon is part of the search,
  // which keeps the dots inside a host name and the colon before a port from ending it.
  auto at = std::min(dot, colon);
  if (at != std::string_view::npos) {
    return {std::string(rest.substr(0, at)), std::string(rest.substr(at, 2)), std::string(rest.substr(at + 2))};
  }
  // A line that ends right after the host has only its full stop as separator and an empty text.
  if (rest.size() >= 2 && rest.ends_with('.')) return {std::string(rest.substr(0, rest.size() - 1)), ".", ""};
  return {std::nullopt, "", line};
}

std::vector<Json> recent_failures(const std::vector<std::reference_wrapper<const Json>>& jobs,
                                  const std::vector<Json>& summaries) {
  std::vector<Group> groups;
  // Several streams of one job can fail alike; this list makes the job count once per group
  // however many items it brings.
  std::vector<std::size_t> joined;  // the groups the current job has joined
  for (const Json& job : jobs) {
    joined.clear();
    const Json& status = member(job, "status");
    const Json& source = member(job, "sourceId");
    for (auto& item : failure_items(job)) {
      auto split = split_error(item.line);
      std::size_t at = 0;
      while (at < groups.size() &&
             !(groups[at].error_text == split.text && groups[at].error_separator == split.separator &&
               json_equal(groups[at].group_status, status))) {
        ++at;
      }
      if (at == groups.size()) {
        // The job that opens a group is kept as its newest, which holds because the jobs come
        // newest first.
        groups.push_back(
            {.error_text = split.text, .error_separator = split.separator, .group_status = status, .newest_job = job});
      }
      // Taken only after the possible push_back, which may move the groups and would leave an
      // earlier reference dangling.
      Group& g = groups[at];
      if (split.host &&
          std::find(g.unreached_hosts.begin(), g.unreached_hosts.end(), *split.host) == g.unreached_hosts.end()) {
        g.unreached_hosts.push_back(*split.host);
      }
      bool first = std::find(joined.begin(), joined.end(), at) == joined.end();
      if (first) joined.push_back(at);
      // A job without a source still counts in job_count, but adds no entry to the group's
      // sources.
      if (!source.is_null()) {
        auto s = std::find_if(g.group_sources.begin(), g.group_sources.end(),
                              [&](const GroupSource& gs) { return json_equal(gs.source_key, source); });
        if (s == g.group_sources.end())
          s = g.group_sources.insert(g.group_sources.end(), GroupSource{.source_key = source});
        // A job has one source, so its first item in the group is also its first for that source.
        // A job with three streams failing alike adds 1 here and three stream names below.
        if (first) ++s->source_job_count;
        if (item.stream && std::find(s->failed_stream_names.begin(), s->failed_stream_names.end(), *item.stream) ==
                               s->failed_stream_names.end()) {
          s->failed_stream_names.push_back(*item.stream);
        }
      }
      if (first) {
        ++g.job_count;
        // Overwritten by each further job of the group, so the last and therefore oldest one
        // remains.
        g.oldest_at = tools::job_time(job);
      }
    }
  }
  std::vector<Json> out;
  for (std::size_t i = 0; i < groups.size() && i < kReported; ++i) out.push_back(group_object(groups[i], summaries));
  return out;
}

// Three failed jobs of two sources read "3 jobs failed across 2 sources (A, B) from ... to ...",
// followed by the note on which fields describe only the newest job.
std::string failure_summary(const Json& status, std::size_t jobs, const std::vector<std::string>& sources,
                            const Json& first, const Json& last) {
  bool warning = status.is_string() && status.get_ref<const std::string&>() == "warning";
  std::string count = jobs == 1 ? (warning ? "1 job ended with warnings" : "1 job failed")
                                : fmt::format("{} jobs {}", jobs, warning ? "ended with warnings" : "failed");
  std::string names = fmt::format(
      "{}",
      fmt::join(sources.begin(), sources.begin() + static_cast<long>(std::min<std::size_t>(5, sources.size())), ", "));
  // Five names are written out; with seven sources the list ends in " and 2 more".
  if (sources.size() > 5) names += fmt::format(" and {} more", sources.size() - 5);
  std::string where = sources.empty()       ? std::string()
                      : sources.size() == 1 ? fmt::format(" for {}", names)
                                            : fmt::format(" across {} sources ({})", sources.size(), names);
  // A single moment is given for one job, and also for several jobs whose first and last times are
  // equal.
  std::string when = jobs != 1 && !json_equal(first, last)
                         ? fmt::format(" from {} to {}", time_text(first), time_text(last))
                         : fmt::format(" at {}", time_text(last));
  std::string tail = sources.size() >= 2 ? " source_id, source_name and failed_streams are the newest job's only." : "";
  return fmt::format("{}{}{}.{}", count, where, when, tail);
}

// Groups by the full error text, without split_error, so two hosts give two groups. The result
// reads like "Orders, Products: Rate limited. Customers: No access.", in the order in which each
// error first appears. Nothing is returned when no stream has an error text.
std::optional<std::string> grouped_error(const Json& job, const std::vector<Json>& streams) {
  const Json& per_stream = member(member(job, "metrics"), "streams");
  if (!per_stream.is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [key, value] : per_stream.items()) {
    const Json& error = member(value, "error");
    if (!error.is_string()) continue;
    const auto& text = error.get_ref<const std::string&>();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == text; });
    if (it == groups.end()) it = groups.insert(groups.end(), {text, {}});
    it->second.push_back(stream_display_name(streams, key));
  }
  if (groups.empty()) return std::nullopt;
  std::string line;
  for (const auto& [error, names] : groups) {
    if (!line.empty()) line += ' ';
    line += fmt::format("{}: {}", fmt::join(names, ", "), error);
  }
  return line;
}

}  // namespace tarvo_engine::mcp::workspace
