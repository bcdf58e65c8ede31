#include "engine/source_health/health.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources_list.hpp"
#include "engine/control/stream_state.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/oauth/tokens.hpp"

namespace tarvo_engine::source_health {
namespace {

using json = nlohmann::ordered_json;
using control::sources::SourceWarning;
using Clock = std::chrono::system_clock;

constexpr std::chrono::seconds kNoDataWindow{259'200};  // three days

std::optional<Clock::time_point> read_time(const std::string& text) {
  auto at = tarvo_ingest::oauth::parse_rfc3339(text);
  if (!at) return std::nullopt;
  return std::chrono::time_point_cast<Clock::duration>(*at);
}

// The smallest interval of the selected streams, by the rules of the source's schedule.
std::optional<std::int64_t> interval(const control::sources::Source& source,
                                     const std::vector<const streams::StreamSettings*>& selected) {
  if (selected.empty()) return source.schedule_minutes;
  std::optional<std::int64_t> best;
  for (const auto* s : selected) {
    std::optional<std::int64_t> m;
    if (s->every_hours) {
      m = std::int64_t{*s->every_hours} * 60;
    } else {
      m = source.schedule_minutes;
    }
    if (m && (!best || *m < *best)) best = m;
  }
  return best;
}

// The stream's entry among a job's per-stream stats or metrics, under its
// name or else its table name.
const json* entry_of(const json& doc, const std::string& name, const std::optional<std::string>& other) {
  if (doc.is_object()) {
    if (auto it = doc.find(name); it != doc.end()) return &*it;
    if (other) {
      if (auto it = doc.find(*other); it != doc.end()) return &*it;
    }
    return nullptr;
  }
  if (doc.is_array()) {
    for (const auto* key : {&name, other ? &*other : nullptr}) {
      if (!key) continue;
      for (const auto& item : doc) {
        if (!item.is_object()) continue;
        for (const char* field : {"stream", "name"}) {
          if (auto it = item.find(field); it != item.end() && it->is_string() && it->get<std::string>() == *key) {
            return &item;
          }
        }
      }
    }
  }
  return nullptr;
}

std::optional<std::string> error_of(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("error");
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    if (auto m = it->find("message"); m != it->end() && m->is_string()) return m->get<std::string>();
  }
  return it->dump();
}

// Streams that failed five syncs in a row or more, one of them a warning;
// false when the syncs could not be read.
bool stream_warnings(control::ControlDb& db, const control::sources::Source& source,
                     const std::vector<const streams::StreamSettings*>& selected,
                     const connectors::Connector* connector, const control::sources::SourceListFacts* facts,
                     std::vector<SourceWarning>& out) {
  if (selected.empty()) return true;
  std::expected<std::vector<control::sources::SourceSyncJob>, errs::Error> read;
  const auto* jobs = facts && facts->recent_jobs ? &*facts->recent_jobs : nullptr;
  if (!jobs) {
    read = control::sources::recent_source_sync_jobs(db, source.id, kRecentSyncs);
    jobs = &read;
  }
  if (!*jobs) return false;
  const auto& recent = **jobs;
  struct Docs {
    json stats;
    json metrics;
  };
  std::vector<Docs> docs;
  docs.reserve(recent.size());
  for (const auto& j : recent) {
    json metrics = j.metrics ? json::parse(*j.metrics, nullptr, false) : json();
    json per_stream = metrics.is_object() && metrics.contains("streams") ? metrics["streams"] : json();
    docs.push_back({json::parse(j.stats, nullptr, false), std::move(per_stream)});
  }
  for (const auto* s : selected) {
    std::optional<std::string> other;
    if (connector) {
      for (const auto& [name, spec] : connector->manifest().streams) {
        if (name != s->name) continue;
        if (spec.output.table_suffix && *spec.output.table_suffix != s->name) other = *spec.output.table_suffix;
      }
    }
    std::uint32_t failures = 0;
    bool warned = false;
    std::optional<std::string> kept;
    for (std::size_t i = 0; i < recent.size(); ++i) {
      const auto& job = recent[i];
      const json* stat = entry_of(docs[i].stats, s->name, other);
      const json* metric = entry_of(docs[i].metrics, s->name, other);
      if (stat || metric) {
        // A sync keeps a stream's rows in its stats and the stream's failure
        // in its stream metrics; a failure kept in the stats counts too.
        auto error = stat ? error_of(*stat) : std::nullopt;
        if (!error && metric) error = error_of(*metric);
        if (!error) break;
        ++failures;
        if (job.status == "warning") warned = true;
        if (!kept) kept = std::move(error);
        continue;
      }
      bool no_stats = !docs[i].stats.is_object() || docs[i].stats.empty();
      if (job.status == "completed" && !job.error && no_stats) break;
    }
    if (failures > 4 && warned) {
      out.push_back(SourceWarning{
          .kind = "stream_failing",
          .summary = fmt::format("{} has failed {} syncs in a row.", s->display_name, failures),
          .stream = s->name,
          .stream_display_name = s->display_name,
          .consecutive_failures = failures,
          .last_error = kept ? std::optional<std::string>(first_line(*kept)) : std::nullopt,
      });
    }
  }
  return true;
}

}  // namespace

std::string no_data_since(Clock::time_point now) { return control::timestamp(now - kNoDataWindow); }

bool may_warn_of_no_data(const control::sources::Source& source, Clock::time_point now) {
  if (source.state != "active" || source.auth_failed_at || !source.no_data_alerts_enabled) return false;
  if (source.connector == "shopify" || source.connector.starts_with("shopify_")) return false;
  auto created = read_time(source.created_at);
  return created && now >= *created + kNoDataWindow;
}

std::string schedule_text(std::int64_t m) {
  if (m % 1440 == 0) return m == 1440 ? "daily" : fmt::format("every {} days", m / 1440);
  if (m % 60 == 0) return m == 60 ? "hourly" : fmt::format("every {} hours", m / 60);
  return fmt::format("every {} minutes", m);
}

std::string first_line(std::string_view text) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Counted in characters, not bytes, so a cut never splits one.
  std::size_t chars = 0;
  std::size_t cut = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == 157) cut = i;
    ++chars;
  }
  if (chars <= 160) return std::string(line);
  return fmt::format("{}…", line.substr(0, cut));
}

std::vector<SourceWarning> evaluate(control::ControlDb& db, const control::sources::Source& source,
                                    const std::vector<streams::StreamSettings>& streams, Clock::time_point now) {
  if (source.state != "active" || source.auth_failed_at) return {};
  auto connector = connectors::Connector::resolve(db, source.connector);
  return evaluate(db, source, streams, now, connector ? &*connector : nullptr);
}

Standing standing(control::ControlDb& db, const control::sources::Source& source,
                  const std::vector<streams::StreamSettings>& streams, const connectors::Connector* connector,
                  const std::set<std::string, std::less<>>* broken, const control::sources::SourceListFacts* facts) {
  Standing out;
  if (source.state != "active" || source.auth_failed_at) return out;
  if (connector && connector->reads_in_place()) return out;
  out.warns = true;

  std::vector<const streams::StreamSettings*> selected;
  for (const auto& s : streams) {
    if (s.enabled) selected.push_back(&s);
  }
  auto m = interval(source, selected);
  // A CSV source whose file the user has yet to upload and sync once has no
  // scheduled sync to be late with.
  const bool waits = !source.last_synced_at && connectors::waits_for_upload(source.connector, source.config_object());
  if (!waits && m && *m > 0 && *m < std::numeric_limits<std::int32_t>::max()) {
    out.interval = m;
    out.since = read_time(source.last_job_created_at ? *source.last_job_created_at : source.created_at);
  }
  if (!stream_warnings(db, source, selected, connector, facts, out.lasting)) out.whole = false;
  if (broken && !broken->contains(source.id)) return out;
  if (auto mappings = control::semantic_mappings_for_source(db, source.id)) {
    for (auto& w : mapping_warnings(std::move(*mappings))) out.lasting.push_back(std::move(w));
  } else {
    out.whole = false;
  }
  return out;
}

std::vector<SourceWarning> timed_warnings(control::ControlDb& db, const control::sources::Source& source,
                                          const Standing& standing, Clock::time_point now,
                                          const control::sources::SourceListFacts* facts) {
  std::vector<SourceWarning> out;
  if (!standing.warns || !standing.interval) return out;
  const std::int64_t m = *standing.interval;
  if (standing.since && *standing.since + std::chrono::minutes(2 * m + 60) < now) {
    out.push_back(SourceWarning{.kind = "syncs_overdue",
                                .summary = fmt::format("Syncs are overdue (scheduled {}).", schedule_text(m)),
                                .last_sync_at = source.last_synced_at,
                                .schedule_minutes = m});
  }
  if (may_warn_of_no_data(source, now)) {
    auto since = no_data_since(now);
    std::expected<control::sources::NoDataSnapshot, errs::Error> snap;
    if (facts && facts->no_data && facts->no_data_since == since) {
      snap = *facts->no_data;
    } else {
      snap = control::sources::source_no_data_snapshot(db, source.id, since);
    }
    if (snap && snap->synced_jobs > 0 && !snap->wrote_rows) {
      out.push_back(SourceWarning{
          .kind = "no_new_data", .summary = "No new data in the last 3 days.", .last_sync_at = source.last_synced_at});
    }
  }
  return out;
}

std::vector<SourceWarning> evaluate(control::ControlDb& db, const control::sources::Source& source,
                                    const std::vector<streams::StreamSettings>& streams, Clock::time_point now,
                                    const connectors::Connector* connector,
                                    const std::set<std::string, std::less<>>* broken,
                                    const control::sources::SourceListFacts* facts) {
  auto kept = standing(db, source, streams, connector, broken, facts);
  auto out = timed_warnings(db, source, kept, now, facts);
  for (auto& w : kept.lasting) out.push_back(std::move(w));
  return out;
}

std::vector<SourceWarning> mapping_warnings(std::vector<control::SemanticMapping> mappings) {
  std::vector<SourceWarning> out;
  for (auto& m : mappings) {
    if (!m.is_active || !m.drift_error) continue;
    auto shown = m.name ? *m.name : fmt::format("{} ({})", m.table_name, m.data_type);
    out.push_back(SourceWarning{.kind = "mapping_broken",
                                .summary = fmt::format("Semantic mapping \"{}\" is broken.", shown),
                                .stream = std::move(m.id),
                                .stream_display_name = std::move(shown),
                                .last_error = std::move(m.drift_error),
                                .last_sync_at = std::move(m.drift_at)});
  }
  return out;
}

}  // namespace tarvo_engine::source_health
