#include "engine/control/sources_list.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "text/json_string.hpp"
#include "text/utf8.hpp"

namespace tarvo_engine::control::sources {

namespace {

// Ids the reads of many sources can name in a JSON array; a source with
// another id reads its own facts.
bool listable(std::string_view id) { return id.find('\0') == std::string_view::npos && text::valid_utf8(id); }

}  // namespace

std::expected<std::vector<SourceListFacts>, errs::Error> list_facts(
    ControlDb& db, const std::vector<Source>& list, std::chrono::system_clock::time_point now,
    const std::string& no_data_since, const std::function<bool(const Source&)>& reads_no_data,
    std::int64_t recent_limit) {
  return db.read([&](sqlite::Connection& c) -> std::expected<std::vector<SourceListFacts>, errs::Error> {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    std::vector<SourceListFacts> out(list.size());
    // The sources that read their streams and syncs, and those of them that
    // read their no-data figures, by position in the list.
    std::vector<std::size_t> reading;
    std::vector<std::string_view> ids;
    std::vector<std::size_t> quiet;
    std::vector<std::string_view> quiet_ids;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Source& s = list[i];
      out[i].now = now;
      if (s.state != "active" || s.auth_failed_at || !listable(s.id)) continue;
      reading.push_back(i);
      ids.push_back(s.id);
      if (reads_no_data(s)) {
        quiet.push_back(i);
        quiet_ids.push_back(s.id);
      }
    }
    // Each read that fails leaves its facts unread: the sources read their own.
    if (auto states = stream_states_of(c, ids)) {
      for (std::size_t k = 0; k < reading.size(); ++k) out[reading[k]].states = std::move((*states)[k]);
    }
    if (auto recent = recent_source_sync_jobs_of(c, ids, recent_limit)) {
      for (std::size_t k = 0; k < reading.size(); ++k) out[reading[k]].recent_jobs = std::move((*recent)[k]);
    }
    if (auto snaps = source_no_data_snapshots_of(c, quiet_ids, no_data_since)) {
      for (std::size_t k = 0; k < quiet.size(); ++k) {
        out[quiet[k]].no_data = (*snaps)[k];
        out[quiet[k]].no_data_since = no_data_since;
      }
    }
    // Nothing was written: the end of the transaction only lets go of the
    // read, and its failure changes none of what was read.
    (void)tx->commit();
    return out;
  });
}

namespace {

// A JSON string as the value's compact text writes it: the escapes of
// text::append_json_escaped for valid UTF-8; other text goes through the
// JSON library's own replacement.
void put(std::string& out, std::string_view text) {
  if (!text::valid_utf8(text)) {
    out += nlohmann::ordered_json(std::string(text))
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  out += '"';
  text::append_json_escaped(out, text);
  out += '"';
}

template <class Int>
void put_int(std::string& out, Int value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void put_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    put(out, *text);
  } else {
    out += "null";
  }
}

// `"name":` after a comma; the names here need no escapes.
std::string& key(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
  return out;
}

void put_warning(std::string& out, const SourceWarning& w) {
  out += "{\"kind\":";
  put(out, w.kind);
  put(key(out, "summary"), w.summary);
  if (w.stream) put(key(out, "stream"), *w.stream);
  if (w.stream_display_name) put(key(out, "streamDisplayName"), *w.stream_display_name);
  if (w.consecutive_failures) put_int(key(out, "consecutiveFailures"), *w.consecutive_failures);
  if (w.last_error) put(key(out, "lastError"), *w.last_error);
  if (w.last_sync_at) put(key(out, "lastSyncAt"), *w.last_sync_at);
  if (w.schedule_minutes) put_int(key(out, "scheduleMinutes"), *w.schedule_minutes);
  out += '}';
}

}  // namespace

// The members in the order of Source::to_json.
void append_source_head(std::string& out, const Source& s) {
  out += "{\"id\":";
  put(out, s.id);
  put(key(out, "name"), s.name);
  put(key(out, "connector"), s.connector);
  put(key(out, "state"), s.state);
  key(out, "config") += s.config;
  put(key(out, "createdAt"), s.created_at);
  put(key(out, "updatedAt"), s.updated_at);
  put_or_null(key(out, "lastJobId"), s.last_job_id);
  put_or_null(key(out, "lastJobStatus"), s.last_job_status);
  put_or_null(key(out, "lastJobError"), s.last_job_error);
  put_or_null(key(out, "lastSyncedAt"), s.last_synced_at);
  if (s.schedule_minutes) {
    put_int(key(out, "scheduleMinutes"), *s.schedule_minutes);
  } else {
    key(out, "scheduleMinutes") += "null";
  }
  put_or_null(key(out, "authFailedAt"), s.auth_failed_at);
  put_or_null(key(out, "lastJobCreatedAt"), s.last_job_created_at);
  put_or_null(key(out, "nextSyncAt"), s.next_sync_at);
  key(out, "access") += '[';
  for (std::size_t i = 0; i < s.access.size(); ++i) {
    if (i > 0) out += ',';
    put(out, s.access[i]);
  }
  out += ']';
  if (s.model_problem) {
    key(out, "modelProblem") += "{\"message\":";
    put(out, s.model_problem->message);
    put(key(out, "at"), s.model_problem->at);
    out += '}';
  } else {
    key(out, "modelProblem") += "null";
  }
  key(out, "noDataAlertsEnabled") += s.no_data_alerts_enabled ? "true" : "false";
}

void append_warning(std::string& out, const SourceWarning& w) { put_warning(out, w); }

namespace {

void put_source(std::string& out, const Source& s) {
  append_source_head(out, s);
  if (!s.warnings.empty()) {
    key(out, "warnings") += '[';
    for (std::size_t i = 0; i < s.warnings.size(); ++i) {
      if (i > 0) out += ',';
      put_warning(out, s.warnings[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

std::string list_json(const std::vector<Source>& list) {
  std::string out;
  // About the size of a source with a short config and no warnings.
  out.reserve(64 + list.size() * 512);
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    put_source(out, list[i]);
  }
  out += ']';
  return out;
}

}  // namespace tarvo_engine::control::sources
