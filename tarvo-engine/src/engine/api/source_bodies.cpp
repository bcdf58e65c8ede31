#include "engine/api/source_bodies.hpp"

#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "engine/api/handler.hpp"
#include "engine/api/json_bodies.hpp"
#include "engine/scheduler/schedules.hpp"
#include "ingest/manifest/sections/incremental.hpp"

namespace tarvo_engine::api {
namespace {

using Json = nlohmann::ordered_json;

struct ReconcileBody {
  std::string every;
  std::uint32_t days = 0;
};

struct StreamChangeBody {
  std::string stream;
  std::optional<bool> enabled;
  std::optional<tarvo_ingest::manifest::SyncMode> mode;
  std::optional<std::uint32_t> reread_days;
  std::optional<ReconcileBody> reconcile;
  std::optional<std::uint32_t> every_hours;
  std::optional<std::uint32_t> import_window_days;
};

struct StreamsChangeBody {
  std::vector<StreamChangeBody> streams;
};

struct ValuesBody {
  decode::OrderedMap<Json> values;
};

Json object_of(const decode::OrderedMap<Json>& members) {
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

}  // namespace

const decode::Struct<NewSource>& decode_shape(decode::Tag<NewSource>) {
  static const auto shape = decode::Struct<NewSource>("NewSource")
                                .required("connector", &NewSource::connector)
                                .optional("name", &NewSource::name)
                                .optional("streams", &NewSource::streams)
                                .custom("values", decode::Presence::Optional,
                                        [](decode::Context& c, const decode::Node& n, NewSource& out) {
                                          decode::OrderedMap<Json> members;
                                          if (!decode::Codec<decode::OrderedMap<Json>>::decode(c, n, members)) {
                                            return false;
                                          }
                                          out.values = object_of(members);
                                          return true;
                                        })
                                .custom("schedule", decode::Presence::Optional,
                                        [](decode::Context& c, const decode::Node& n, NewSource& out) {
                                          // null is a schedule left out.
                                          if (decode::is_null(c, n)) return true;
                                          return decode::Codec<Json>::decode(c, n, out.schedule.emplace());
                                        })
                                .optional("signIn", &NewSource::sign_in);
  return shape;
}

const decode::Struct<SourceChangeBody>& decode_shape(decode::Tag<SourceChangeBody>) {
  static const auto shape = decode::Struct<SourceChangeBody>("SourceChange")
                                .optional("name", &SourceChangeBody::name)
                                .optional("state", &SourceChangeBody::state)
                                .custom("schedule", decode::Presence::Optional,
                                        [](decode::Context& c, const decode::Node& n, SourceChangeBody& out) {
                                          // null is a schedule left out.
                                          if (decode::is_null(c, n)) return true;
                                          return decode::Codec<Json>::decode(c, n, out.schedule.emplace());
                                        })
                                .optional("noDataAlertsEnabled", &SourceChangeBody::no_data_alerts_enabled);
  return shape;
}

namespace {

const decode::Struct<ValuesBody>& decode_shape(decode::Tag<ValuesBody>) {
  static const auto shape =
      decode::Struct<ValuesBody>("ValuesChange", decode::Unknown::Refuse).required("values", &ValuesBody::values);
  return shape;
}

}  // namespace

namespace {

const decode::Struct<ReconcileBody>& decode_shape(decode::Tag<ReconcileBody>) {
  static const auto shape = decode::Struct<ReconcileBody>("Reconciliation")
                                .required("every", &ReconcileBody::every)
                                .required("days", &ReconcileBody::days);
  return shape;
}

}  // namespace

namespace {

const decode::Struct<StreamChangeBody>& decode_shape(decode::Tag<StreamChangeBody>) {
  static const auto shape = decode::Struct<StreamChangeBody>("StreamChange", decode::Unknown::Refuse)
                                .required("stream", &StreamChangeBody::stream)
                                .optional("enabled", &StreamChangeBody::enabled)
                                .optional("mode", &StreamChangeBody::mode)
                                .optional("rereadDays", &StreamChangeBody::reread_days)
                                .optional("reconcile", &StreamChangeBody::reconcile)
                                .optional("everyHours", &StreamChangeBody::every_hours)
                                .optional("importWindowDays", &StreamChangeBody::import_window_days);
  return shape;
}

}  // namespace

namespace {

const decode::Struct<StreamsChangeBody>& decode_shape(decode::Tag<StreamsChangeBody>) {
  static const auto shape = decode::Struct<StreamsChangeBody>("StreamsChange", decode::Unknown::Refuse)
                                .required("streams", &StreamsChangeBody::streams);
  return shape;
}

}  // namespace

const decode::Struct<SyncRequest>& decode_shape(decode::Tag<SyncRequest>) {
  static const auto shape = decode::Struct<SyncRequest>("SyncRequest").optional("streams", &SyncRequest::streams);
  return shape;
}

const decode::Struct<Resync>& decode_shape(decode::Tag<Resync>) {
  static const auto shape = decode::Struct<Resync>("Resync", decode::Unknown::Refuse).required("from", &Resync::from);
  return shape;
}

std::expected<NewSource, rt::http::Response> read_new_source(EngineState& state, const rt::http::Request& request) {
  return read_json_body<NewSource>(state, request);
}

std::expected<SourceChangeBody, rt::http::Response> read_source_change(EngineState& state,
                                                                       const rt::http::Request& request) {
  return read_json_body<SourceChangeBody>(state, request);
}

std::expected<ValuesChange, rt::http::Response> read_values_change(EngineState& state,
                                                                   const rt::http::Request& request) {
  auto body = read_json_body<ValuesBody>(state, request);
  if (!body) return std::unexpected(std::move(body.error()));
  return ValuesChange{object_of(body->values)};
}

namespace {

// The stream changes in the form streams::apply takes, or the text that
// refuses an unknown reconciliation.
std::expected<StreamsChange, std::string> changes_of(StreamsChangeBody* body) {
  StreamsChange out;
  for (auto& s : body->streams) {
    streams::StreamChange change{.stream = std::move(s.stream),
                                 .enabled = s.enabled,
                                 .mode = s.mode,
                                 .reread_days = s.reread_days,
                                 .every_hours = s.every_hours,
                                 .import_window_days = s.import_window_days};
    if (s.reconcile) {
      auto every = streams::parse_reconcile(s.reconcile->every);
      if (!every) {
        return std::unexpected(
            fmt::format("streams: unknown variant `{}`, expected one of `off`, `daily`, `weekly`", s.reconcile->every));
      }
      change.reconcile = streams::ReconcileChange{*every, s.reconcile->days};
    }
    out.streams.push_back(std::move(change));
  }
  return out;
}

template <class T>
std::expected<T, std::string> parse_text(std::string_view text) {
  auto body = decode::from_json<T>(text);
  if (!body) return std::unexpected(body.error().detail());
  return std::move(*body);
}

}  // namespace

std::expected<StreamsChange, rt::http::Response> read_streams_change(EngineState& state,
                                                                     const rt::http::Request& request) {
  auto body = read_json_body<StreamsChangeBody>(state, request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto changes = changes_of(&*body);
  if (!changes) return std::unexpected(refuse_json_shape(changes.error()));
  return std::move(*changes);
}

std::expected<NewSource, std::string> parse_new_source(std::string_view text) { return parse_text<NewSource>(text); }

std::expected<SourceChangeBody, std::string> parse_source_change(std::string_view text) {
  return parse_text<SourceChangeBody>(text);
}

std::expected<ValuesChange, std::string> parse_values_change(std::string_view text) {
  auto body = parse_text<ValuesBody>(text);
  if (!body) return std::unexpected(std::move(body.error()));
  return ValuesChange{object_of(body->values)};
}

std::expected<StreamsChange, std::string> parse_streams_change(std::string_view text) {
  auto body = parse_text<StreamsChangeBody>(text);
  if (!body) return std::unexpected(std::move(body.error()));
  return changes_of(&*body);
}

std::expected<Resync, std::string> parse_resync(std::string_view text) { return parse_text<Resync>(text); }

const decode::Struct<QueryJob>& decode_shape(decode::Tag<QueryJob>) {
  static const auto shape =
      decode::Struct<QueryJob>("QueryJob").required("id", &QueryJob::id).optional("location", &QueryJob::location);
  return shape;
}

const decode::Struct<SourceQuery>& decode_shape(decode::Tag<SourceQuery>) {
  static const auto shape = decode::Struct<SourceQuery>("SourceQuery", decode::Unknown::Refuse)
                                .required("sql", &SourceQuery::sql)
                                .optional("offset", &SourceQuery::offset)
                                .optional("job", &SourceQuery::job)
                                // The list of the values may leave it off, after the job.
                                .custom("allowLarge", decode::Presence::Defaulted,
                                        [](decode::Context& c, const decode::Node& n, SourceQuery& out) {
                                          if (decode::is_null(c, n)) return true;
                                          return decode::Codec<bool>::decode(c, n, out.allow_large.emplace());
                                        });
  return shape;
}

std::expected<SourceQuery, std::string> parse_source_query(std::string_view text) {
  return parse_text<SourceQuery>(text);
}

std::expected<SourceQuery, rt::http::Response> read_source_query(EngineState& state, const rt::http::Request& request) {
  return read_json_body<SourceQuery>(state, request);
}

std::expected<Resync, rt::http::Response> read_resync(EngineState& state, const rt::http::Request& request) {
  return read_json_body<Resync>(state, request);
}

std::expected<SyncRequest, std::string> read_sync_request(std::string_view body) {
  bool blank = body.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
  if (blank) return SyncRequest{};
  auto decoded = decode::from_json<SyncRequest>(body);
  if (!decoded) return std::unexpected(decoded.error().detail());
  return std::move(*decoded);
}

std::optional<std::string> source_name_refusal(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "A source's name cannot hold a NUL byte.";
  return std::nullopt;
}

std::expected<std::optional<std::int64_t>, std::string> parse_schedule(const Json& value) {
  // The scheduler's own reading, so that a number with a fraction (60.0) is
  // out of range as the scheduler has it, not a value of another kind.
  return scheduler::parse_schedule(nlohmann::json(value));
}

Json stream_json(const streams::StreamSettings& s) {
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  auto mode = [](tarvo_ingest::manifest::SyncMode m) {
    return m == tarvo_ingest::manifest::SyncMode::Incremental ? "incremental" : "full_refresh";
  };
  Json modes = Json::array();
  for (auto m : s.modes) modes.push_back(mode(m));
  Json out;
  out["stream"] = s.name;
  out["displayName"] = s.display_name;
  out["enabled"] = s.enabled;
  out["mode"] = mode(s.mode);
  out["modes"] = std::move(modes);
  out["rereadDays"] = s.reread_days;
  out["reconcile"] = Json{{"every", streams::reconcile_text(s.reconcile_every)}, {"days", s.reconcile_days}};
  out["importWindowDays"] = opt(s.import_window_days);
  out["importWindowDefault"] = s.windowed ? Json(s.import_window_default) : Json(nullptr);
  out["importedThrough"] = opt(s.watermark);
  out["lastReconciledAt"] = opt(s.last_reconciled_at);
  out["everyHours"] = opt(s.every_hours);
  out["lastRunAt"] = opt(s.last_run_at);
  out["nextSyncAt"] = opt(s.next_sync_at);
  return out;
}

}  // namespace tarvo_engine::api
