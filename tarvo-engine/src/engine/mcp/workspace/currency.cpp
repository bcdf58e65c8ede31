/*
 * Works out how up to date a source is from its record and from the newest data day of each
 * stream. Days are handled as "YYYY-MM-DD" texts, so comparing two of them as texts also compares
 * them in time. The data first has to be dated: dating_column gives the SQL expression that dates
 * a stream's rows, and name_and_day turns a result row into a stream and day through data_day.
 * Such pairs have the form of DataThrough's entries, which old_data_note weighs once freshness has
 * answered "fresh". Absent or mistyped JSON fields are read as null or as an empty text instead of
 * throwing.
 */
#include "engine/mcp/workspace/currency.hpp"

#include <charconv>
#include <iterator>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/shaping.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/schema/table_schema.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::mcp::workspace {

namespace {

using Json = nlohmann::ordered_json;

// Gives a reference in every case, to a shared null when the key is absent or the value is no
// object, so calls can be nested without checks. The reference points into `object`, which must
// outlive it.
const Json& member(const Json& object, const char* key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string day_text(date::sys_days day) { return date::format("%Y-%m-%d", day); }

// The UTC day `days` before the day of `now`.
std::string days_before(Clock::time_point now, int days) {
  return day_text(date::floor<date::days>(now) - date::days(days));
}

// An empty text is no number, so callers need not test for it separately.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Callers check the text with digits first and pass at most four characters, so the value fits an
// int and the result of from_chars needs no check.
int number(std::string_view s) {
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// Whether the text is a day "YYYY-MM-DD" of the calendar.
bool is_day(std::string_view s) {
  // The length is tested first, which keeps the fixed positions read after it inside the text.
  if (s.size() != 10 || !digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' ||
      !digits(s.substr(8, 2))) {
    return false;
  }
  // Digits in the right places are not enough: "2026-02-30" passes the test above and is turned
  // down here.
  return date::year_month_day{date::year(number(s.substr(0, 4))), date::month(number(s.substr(5, 2))),
                              date::day(number(s.substr(8, 2)))}
      .ok();
}

}  // namespace

Json DataThrough::newest() const {
  const std::string* best = nullptr;
  for (const auto& [stream, day] : stream_days) {
    if (!best || day >= *best) best = &day;
  }
  return best ? Json(*best) : Json();
}

Json DataThrough::of(std::string_view stream) const {
  for (const auto& [key, day] : stream_days) {
    if (key == stream) return day;
  }
  return nullptr;
}

// Streams in lag_exempt are passed over and not counted. Of equally old days the first entry wins,
// because only a strictly smaller day replaces it.
Json DataThrough::oldest_value(const std::vector<Json>& streams) const {
  const std::pair<std::string, std::string>* oldest = nullptr;
  std::size_t compared = 0;
  for (const auto& entry : stream_days) {
    bool out = false;
    for (const auto& l : lag_exempt) out = out || l == entry.first;
    if (out) continue;
    ++compared;
    if (!oldest || entry.second < oldest->second) oldest = &entry;
  }
  // One stream alone has nothing to lag behind, so at least two must have been compared.
  if (compared < 2) return nullptr;
  return Json{{"stream", oldest->first}, {"name", stream_display_name(streams, oldest->first)}, {"at", oldest->second}};
}

// Failure is judged before age, so a source that synced an hour ago is still "failing" if its last
// job left an error.
std::string freshness(const Json& source, Clock::time_point now) {
  // A sync the user (or the engine's stop) cancelled keeps its reason as its
  // error, but says nothing of the source: its data is as its last sync left it.
  const Json& status = member(source, "lastJobStatus");
  const bool canceled = status.is_string() && status.get_ref<const std::string&>() == "canceled";
  // Cancelling excuses only the job error; a refused sign-in makes the source "failing" all the
  // same.
  if ((!canceled && !member(source, "lastJobError").is_null()) || !member(source, "authFailedAt").is_null())
    return "failing";
  auto synced = tools::time(member(source, "lastSyncedAt"));
  // The limit of 172,800 seconds is 48 hours, and a sync exactly that old still counts as fresh.
  if (synced && now - *synced <= std::chrono::seconds(172'800)) return "fresh";
  return "stale";
}

std::optional<std::string> old_data_note(std::string_view freshness, const DataThrough& through,
                                         const std::vector<Json>& streams, Clock::time_point now) {
  // newest() is null without any stream day, and reading it as a text below would throw; this
  // return rules that out.
  if (freshness != "fresh" || through.stream_days.empty()) return std::nullopt;
  std::string newest = through.newest().get<std::string>();
  std::string week_ago = days_before(now, 7);
  // Only a calendar day is judged; a cut-down text of another form is not.
  if (is_day(newest) && newest < week_ago) {
    return fmt::format("Synced recently, but the newest data is from {}: the provider has sent nothing newer.", newest);
  }
  Json oldest = through.oldest_value(streams);
  if (oldest.is_object() && is_day(oldest["at"].get<std::string>()) && oldest["at"].get<std::string>() < week_ago) {
    return fmt::format("Synced recently, but the newest {} data is from {}, while other streams have data through {}.",
                       oldest["name"].get<std::string>(), oldest["at"].get<std::string>(), newest);
  }
  return std::nullopt;
}

std::string stream_display_name(const std::vector<Json>& streams, std::string_view key) {
  for (const auto& s : streams) {
    const Json& stream = member(s, "stream");
    if (stream.is_string() && stream.get_ref<const std::string&>() == key) {
      const Json& name = member(s, "displayName");
      if (name.is_string()) return name.get<std::string>();
      // The first record with this key decides, even if its name is no text; later duplicates are
      // not looked at.
      break;
    }
  }
  return std::string(key);
}

bool loaded(const Json& job) {
  const Json& status = member(job, "status");
  return status.is_string() &&
         (status.get_ref<const std::string&>() == "completed" || status.get_ref<const std::string&>() == "warning");
}

std::vector<std::string> models_reading(const std::vector<Json>& models, std::string_view connector,
                                        std::string_view source_id) {
  // Built with an empty last argument, the name serves as the prefix by which this source's raw
  // tables are recognised.
  std::string prefix = tarvo_ingest::duckdb::raw_table_name(connector, source_id, "");
  std::vector<bool> found(models.size(), false);
  std::vector<std::string> slugs_found;
  // Repeats until a pass finds no new model, since a model may be listed before the one it reads.
  // If B reads A and stands before it, the first pass finds only A and the second finds B. A model
  // is marked at most once, so models that read each other cannot keep the loop going.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (found[i] || !member(models[i], "slug").is_string()) continue;
      const Json& inputs = member(models[i], "inputs");
      if (!inputs.is_array()) continue;
      for (const auto& input : inputs) {
        std::string schema = text_of(member(input, "schema"));
        std::string table = text_of(member(input, "table"));
        bool reads =
            (schema == "raw" && table.starts_with(prefix)) ||
            (schema == "models" && std::find(slugs_found.begin(), slugs_found.end(), table) != slugs_found.end());
        if (reads) {
          found[i] = grew = true;
          slugs_found.push_back(text_of(member(models[i], "slug")));
          break;
        }
      }
    }
  }
  std::vector<std::string> slugs;
  // Walks the model list again because slugs_found is in order of discovery, while the answer
  // keeps the list's order.
  for (std::size_t i = 0; i < models.size(); ++i) {
    const Json& slug = member(models[i], "slug");
    if (found[i] && slug.is_string()) slugs.push_back(slug.get<std::string>());
  }
  return slugs;
}

std::optional<freshness::Dating> dating_column(const freshness::StreamDefinition& stream) {
  const auto& spec = stream.second;
  auto table = tarvo_ingest::schema::embedded(spec.output.schema);
  if (!table) return std::nullopt;
  // The stream's own date column, then the column its table is partitioned
  // on, then the one a merge keeps the latest row by; the incremental cursor
  // last, for the streams that name none of the three. Only a partition or
  // latest_by column has the stream compared for lag: rows dated by their
  // own time or by their last change (disputes, a catalogue's products) may
  // be rare, and their newest day behind the other streams' without a sync
  // that lags.
  std::optional<std::string> candidates[] = {spec.output.dated_by, spec.output.partition_field, spec.output.latest_by,
                                             spec.incremental ? spec.incremental->cursor_field : std::nullopt};
  const tarvo_ingest::schema::Column* chosen = nullptr;
  bool lag_checked = false;
  // The loop goes on after a column is chosen, because a later candidate can still set
  // lag_checked. A stream with both a dated_by and a latest_by column is dated by the first and
  // compared for lag because of the second.
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (!candidates[i]) continue;
    const auto* column = table->column(*candidates[i]);
    if (!column) continue;
    if (!chosen) chosen = column;
    if (i == 1 || i == 2) lag_checked = true;
  }
  if (!chosen) return std::nullopt;
  std::string quoted = sqltext::identifier(chosen->name);
  if (chosen->kind.kind == tarvo_ingest::schema::ColumnType::Kind::String) {
    // TRY_CAST yields NULL for a text that is no date, where a plain CAST would make the whole
    // query fail.
    quoted = fmt::format("TRY_CAST({} AS DATE)", quoted);
  }
  return freshness::Dating{std::move(quoted), lag_checked};
}

std::string data_day(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS", an optional fraction, an optional offset.
  auto plain = [&](std::size_t end) {
    if (text.size() < 19 || end < 19) return false;
    std::string_view d = text.substr(0, 19);
    return digits(d.substr(0, 4)) && d[4] == '-' && digits(d.substr(5, 2)) && d[7] == '-' && digits(d.substr(8, 2)) &&
           d[10] == ' ' && digits(d.substr(11, 2)) && d[13] == ':' && digits(d.substr(14, 2)) && d[16] == ':' &&
           digits(d.substr(17, 2));
  };
  std::size_t at = 19;
  if (plain(text.size())) {
    if (at < text.size() && text[at] == '.') {
      std::size_t f = at + 1;
      while (f < text.size() && text[f] >= '0' && text[f] <= '9') ++f;
      at = f;
    }
    // Without an offset there is nothing to convert, and the date part is the day.
    if (at == text.size()) return std::string(text.substr(0, 10));
    std::string_view zone = text.substr(at);
    if (zone[0] == '+' || zone[0] == '-') {
      std::string_view rest = zone.substr(1);
      // An hour count of -1 means that no offset form matched: neither "+02", "+02:00" nor
      // "+0200". Such a text falls through to the plain cut at the end, as does one whose date is
      // not in the calendar.
      int hours = -1, minutes = 0;
      if (rest.size() == 2 && digits(rest)) {
        hours = number(rest);
      } else if (rest.size() == 5 && rest[2] == ':' && digits(rest.substr(0, 2)) && digits(rest.substr(3, 2))) {
        hours = number(rest.substr(0, 2));
        minutes = number(rest.substr(3, 2));
      } else if (rest.size() == 4 && digits(rest)) {
        hours = number(rest.substr(0, 2));
        minutes = number(rest.substr(2, 2));
      }
      if (hours >= 0) {
        date::year_month_day ymd{date::year(number(text.substr(0, 4))), date::month(number(text.substr(5, 2))),
                                 date::day(number(text.substr(8, 2)))};
        if (ymd.ok()) {
          auto local = date::sys_days(ymd) + std::chrono::hours(number(text.substr(11, 2))) +
                       std::chrono::minutes(number(text.substr(14, 2)));
          auto offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
          // A positive offset is ahead of UTC and is subtracted: "2026-03-01 01:30:00+02" is 23:30
          // UTC of the day before, so the result is "2026-02-28".
          auto utc = zone[0] == '+' ? local - offset : local + offset;
          return day_text(date::floor<date::days>(utc));
        }
      }
    }
  }
  // Cut only where a character begins, so a day is never half a letter.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) return std::string(text.substr(0, 10));
  return std::string(text);
}

// A row with a null or a number in either of its first two cells gives nothing; further cells are
// ignored.
std::optional<std::pair<std::string, std::string>> name_and_day(const Json& row) {
  if (!row.is_array() || row.size() < 2 || !row[0].is_string() || !row[1].is_string()) return std::nullopt;
  return std::pair{row[0].get<std::string>(), data_day(row[1].get_ref<const std::string&>())};
}

}  // namespace tarvo_engine::mcp::workspace
