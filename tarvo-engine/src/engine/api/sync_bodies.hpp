// engine/api/sync_bodies.hpp: the request bodies of the sync and custom
// destination routes, and the readings of outside text they make.
//
//   auto body = read_body<NewSync>(call);           // refused and answered when none
//   auto same = parse_new_sync(R"({"input": ...})"); // the same from text, for the fuzz target
//   if (!same_reach(stored_yaml, new_yaml)) refuse();
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "decode/decoder.hpp"
#include "engine/control/syncs.hpp"
#include "ingest/destination/sync.hpp"

namespace tarvo_engine::control::syncs {
const decode::Struct<SyncInput>& decode_shape(decode::Tag<SyncInput>);
}

namespace tarvo_engine::api::sync_routes {

struct NewSync {
  control::syncs::SyncInput input;
  tarvo_ingest::destination::sync::SyncSettings settings;
  std::optional<std::string> name;
};

struct SyncChange {
  std::optional<control::syncs::SyncInput> input;
  std::optional<tarvo_ingest::destination::sync::SyncSettings> settings;
  std::optional<std::string> state;
  std::optional<std::string> name;
};

struct PreviewRequest {
  control::syncs::SyncInput input;
  tarvo_ingest::destination::sync::SyncSettings settings;
  std::optional<std::string> sync_id;
};

struct CustomDestinationBody {
  std::string yaml;
};

const decode::Struct<NewSync>& decode_shape(decode::Tag<NewSync>);
const decode::Struct<SyncChange>& decode_shape(decode::Tag<SyncChange>);
const decode::Struct<PreviewRequest>& decode_shape(decode::Tag<PreviewRequest>);
const decode::Struct<CustomDestinationBody>& decode_shape(decode::Tag<CustomDestinationBody>);

// The bodies from their text alone: the JSON reader's message on failure.
std::expected<NewSync, std::string> parse_new_sync(std::string_view text);
std::expected<SyncChange, std::string> parse_sync_change(std::string_view text);
std::expected<PreviewRequest, std::string> parse_preview(std::string_view text);
std::expected<CustomDestinationBody, std::string> parse_custom_destination(std::string_view text);

// Whether `id` may name a custom destination: 1 to 64 bytes of a-z, 0-9,
// "_" and "-", starting with a letter.
bool valid_custom_id(std::string_view id);

// Whether two destination files say the same of where requests go and how
// they sign in: their `hosts`, `http` and `auth` sections, compared as
// values. A text that does not read as YAML says something else.
bool same_reach(std::string_view before, std::string_view after);

}  // namespace tarvo_engine::api::sync_routes
