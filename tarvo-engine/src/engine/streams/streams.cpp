#include "engine/streams/streams.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "text/trim.hpp"

namespace tarvo_engine::streams {

namespace {

using tarvo_ingest::manifest::StreamSpec;

constexpr std::uint32_t kMaxRereadDays = 90;
constexpr std::uint32_t kMaxEveryHours = 168;
constexpr std::uint32_t kMaxReconcileDays = 90;
constexpr std::chrono::seconds kDay{86'400};
constexpr std::chrono::seconds kWeek{604'800};

bool offers(const std::vector<SyncMode>& modes, SyncMode mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// The modes a stream can be read with. A manifest that lists no modes is
// refused by the manifest check; should one get here all the same, the
// stream offers what it would offer without a `sync` section, so that it
// always has a mode.
std::vector<SyncMode> offered_modes(const StreamSpec& manifest) {
  auto modes = manifest.modes();
  if (modes.empty()) modes.push_back(manifest.incremental ? SyncMode::Incremental : SyncMode::FullRefresh);
  return modes;
}

std::optional<std::uint32_t> window_size(const StreamSpec& manifest) {
  if (!manifest.incremental || !manifest.incremental->window) return std::nullopt;
  return manifest.incremental->window->backfill_step_days;
}

// An incremental stream with a cursor field and no `window` section is read
// in one window from its cursor up to now, the cursor handed to the request
// as it is: that read never starts days before it, for a re-read or a
// reconcile alike.
bool reads_from_cursor_as_is(const StreamSpec& manifest) {
  const auto& inc = manifest.incremental;
  return inc && !inc->window && inc->cursor_field && !::text::trim_unicode(*inc->cursor_field).empty();
}

errs::Error refusal(std::string sentence) { return errs::Error(std::move(sentence)); }

// Reads `count` digits at `at`; false when they are not all digits.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// An RFC 3339 date-time ("2026-12-17T01:23:45Z", "…45.5+02:00"); none when
// the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t first = at;
    long long scale = 100'000'000;
    long long nanos = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
    fraction = nanoseconds(nanos);
  }
  if (at >= text.size()) return std::nullopt;
  minutes offset{0};
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh = 0, om = 0;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = minutes(oh * 60 + om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return time_point_cast<system_clock::duration>(local - offset + fraction);
}

bool reconcile_due(const StreamSettings& s, std::chrono::system_clock::time_point now) {
  if (s.mode != SyncMode::Incremental || s.reconcile_every == Reconcile::Off) return false;
  if (!s.last_reconciled_at) return true;
  auto last = parse_rfc3339(*s.last_reconciled_at);
  if (!last) return true;
  // A stamp after now was made while the clock ran ahead: counted from it,
  // the reconciliation would wait until the clock came that far again.
  if (*last > now) return true;
  auto every = s.reconcile_every == Reconcile::Daily ? kDay : kWeek;
  return now - *last >= every;
}

}  // namespace

std::string_view reconcile_text(Reconcile every) {
  switch (every) {
    case Reconcile::Daily:
      return "daily";
    case Reconcile::Weekly:
      return "weekly";
    case Reconcile::Off:
      break;
  }
  return "off";
}

std::optional<Reconcile> parse_reconcile(std::string_view text) {
  if (text == "off") return Reconcile::Off;
  if (text == "daily") return Reconcile::Daily;
  if (text == "weekly") return Reconcile::Weekly;
  return std::nullopt;
}

std::string_view mode_label(SyncMode mode) {
  return mode == SyncMode::FullRefresh ? "full refresh" : "incremental sync";
}

StreamSettings settings(std::string_view name, const StreamSpec& manifest, const control::StreamStateRow* row) {
  StreamSettings s;
  s.name = std::string(name);
  s.display_name = manifest.display_name;
  s.modes = offered_modes(manifest);

  s.mode = s.modes.front();
  if (row && row->mode) {
    auto stored = tarvo_ingest::manifest::parse_sync_mode(*row->mode);
    if (stored && offers(s.modes, *stored)) s.mode = *stored;
  }

  s.enabled = row && row->enabled ? *row->enabled : manifest.default_enabled;
  s.rereads = !reads_from_cursor_as_is(manifest);
  if (s.rereads) s.reread_days = row && row->reread_days ? *row->reread_days : manifest.reread_days();

  if (auto window = window_size(manifest)) {
    s.windowed = true;
    s.import_window_default = *window;
    bool stored_fits =
        row && row->import_window_days && *row->import_window_days >= 1 && *row->import_window_days <= *window;
    s.import_window_days = stored_fits ? *row->import_window_days : *window;
  }

  if (row && row->every_hours) {
    if (*row->every_hours != 0) s.every_hours = *row->every_hours;
  } else if (manifest.sync) {
    s.every_hours = manifest.sync->every_hours;
  }

  auto every = row && row->reconcile_every ? parse_reconcile(*row->reconcile_every) : std::nullopt;
  if (every && *every != Reconcile::Off && s.rereads) {
    s.reconcile_every = *every;
    s.reconcile_days = row->reconcile_days ? *row->reconcile_days : 1;
  }

  if (row) {
    s.watermark = row->watermark;
    s.last_reconciled_at = row->last_reconciled_at;
    s.last_run_at = row->last_run_at;
  }
  return s;
}

std::expected<StreamSettings, errs::Error> apply(const StreamSettings& current, const StreamChange& change) {
  StreamSettings s = current;
  if (change.enabled) s.enabled = *change.enabled;

  if (change.mode) {
    if (!offers(s.modes, *change.mode)) {
      return std::unexpected(
          refusal(fmt::format("{} can't be read with {}.", s.display_name, mode_label(*change.mode))));
    }
    s.mode = *change.mode;
  }

  if (change.reread_days) {
    if (*change.reread_days > 0 && !s.rereads) {
      return std::unexpected(
          refusal(fmt::format("{} is not read in windows, so it has no days to re-read.", s.display_name)));
    }
    if (*change.reread_days > kMaxRereadDays) {
      return std::unexpected(refusal(fmt::format("Re-read at most {} days.", kMaxRereadDays)));
    }
    s.reread_days = *change.reread_days;
  }

  if (change.import_window_days) {
    if (!s.windowed) {
      return std::unexpected(
          refusal(fmt::format("{} is not read in windows, so it has no import window.", s.display_name)));
    }
    if (*change.import_window_days < 1 || *change.import_window_days > s.import_window_default) {
      return std::unexpected(
          refusal(fmt::format("Import between 1 and {} days per request.", s.import_window_default)));
    }
    s.import_window_days = *change.import_window_days;
  }

  if (change.every_hours) {
    if (*change.every_hours > kMaxEveryHours) {
      return std::unexpected(refusal("A stream syncs at least once a week (168 hours)."));
    }
    s.every_hours = *change.every_hours == 0 ? std::nullopt : change.every_hours;
  }

  if (change.reconcile) {
    if (change.reconcile->every == Reconcile::Off) {
      s.reconcile_every = Reconcile::Off;
      s.reconcile_days = 0;
    } else {
      if (!offers(s.modes, SyncMode::Incremental)) {
        return std::unexpected(
            refusal(fmt::format("{} is read in full, so it has nothing to reconcile.", s.display_name)));
      }
      if (!s.rereads) {
        return std::unexpected(
            refusal(fmt::format("{} is not read in windows, so it has no days to reconcile.", s.display_name)));
      }
      if (change.reconcile->days < 1 || change.reconcile->days > kMaxReconcileDays) {
        return std::unexpected(refusal(fmt::format("Reconcile between 1 and {} days.", kMaxReconcileDays)));
      }
      s.reconcile_every = change.reconcile->every;
      s.reconcile_days = change.reconcile->days;
    }
  }
  return s;
}

control::StreamStateRow stored(const control::StreamStateRow* row, const StreamChange& change) {
  control::StreamStateRow out;
  if (row) {
    out = *row;
  } else {
    out.stream = change.stream;
  }
  if (change.enabled) out.enabled = *change.enabled;
  if (change.mode) out.mode = std::string(tarvo_ingest::manifest::sync_mode_text(*change.mode));
  if (change.reread_days) out.reread_days = *change.reread_days;
  if (change.every_hours) out.every_hours = *change.every_hours;
  if (change.import_window_days) out.import_window_days = *change.import_window_days;
  if (change.reconcile) {
    out.reconcile_every = std::string(reconcile_text(change.reconcile->every));
    out.reconcile_days = change.reconcile->days;
  }
  return out;
}

RunPlan plan(const std::vector<StreamSettings>& streams, std::chrono::system_clock::time_point now) {
  RunPlan p;
  for (const auto& s : streams) {
    if (!s.enabled) continue;
    tarvo_ingest::run::StreamRun run;
    run.mode = s.mode;
    run.reread_days = s.reread_days;
    run.import_window_days = s.windowed ? s.import_window_days : std::nullopt;
    if (reconcile_due(s, now)) run.reconcile_days = s.reconcile_days;
    p.streams.push_back(s.name);
    p.runs.insert_or_assign(s.name, run);
  }
  return p;
}

}  // namespace tarvo_engine::streams
