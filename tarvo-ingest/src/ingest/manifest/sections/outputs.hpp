// ingest/manifest/sections/outputs.hpp: where a stream's rows land, the default
// quality checks of its table, and the models a connector ships.
//
//   output: {schema: stripe/source/charges, unique_keys: [id], dated_by: created,
//            quality: {freshness_column: created, max_age_hours: 48}}
//   models:
//     - {key: customers, name: "{{ source.name }} customers", sql: "SELECT * FROM tables.customers",
//        role: user, fields: {user_id: id, email: email}, customer: {key_system: record}}
//
// Only the reading is here: whether the columns exist in the table's schema,
// whether a merge has keys, whether a model reads streams that exist, is the
// manifest check's to say. The tables are immutable; read from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/request_spec.hpp"

namespace tarvo_ingest::manifest {

// How a sync's rows are written into the stream's table.
enum class Load : std::uint8_t { Merge, Append, PartitionReplace, FullReplace };
// How the freshness check judges a table.
enum class FreshnessMode : std::uint8_t { Column, Stream, None };
// The shared table of the workspace that a model feeds.
enum class ModelRole : std::uint8_t { AdData, SeoData, SocialData, Event, User };
// How an event model takes marketing fields from its events' properties.
enum class EventProjection : std::uint8_t { Mixpanel };
// What identifies a customer in a column.
enum class DefaultSystem : std::uint8_t { Record, Device, Email, Phone };

const decode::Enum<Load>& decode_shape(decode::Tag<Load>);
const decode::Enum<FreshnessMode>& decode_shape(decode::Tag<FreshnessMode>);
const decode::Enum<ModelRole>& decode_shape(decode::Tag<ModelRole>);
const decode::Enum<EventProjection>& decode_shape(decode::Tag<EventProjection>);
const decode::Enum<DefaultSystem>& decode_shape(decode::Tag<DefaultSystem>);

struct QualitySpec {
  std::optional<std::string> freshness_column;
  FreshnessMode freshness = FreshnessMode::Column;
  std::uint32_t max_age_hours = 168;
  std::vector<std::string> required_columns;
  std::vector<std::string> key_columns;
  bool not_empty = true;
};

// The record stands in the namespace `sections` with the other section
// records.
namespace sections {

struct OutputSpec {
  // The last part of the table's name; without it, the stream's name.
  std::optional<std::string> table_suffix;
  std::string schema;
  Load load = Load::Merge;
  std::vector<std::string> unique_keys;
  std::optional<std::string> partition_field;
  // Orders rows of one key in a merge: the greatest value wins.
  std::optional<std::string> latest_by;
  // Columns whose stored value a merge keeps when the new row has none.
  std::vector<std::string> keep_when_null;
  std::optional<std::string> dated_by;
  // None: the table gets no default quality checks.
  std::optional<QualitySpec> quality;
};

const decode::Struct<OutputSpec>& decode_shape(decode::Tag<OutputSpec>);

}  // namespace sections

struct IdentityDefault {
  std::string column;
  DefaultSystem system = DefaultSystem::Record;
};

// A user model's default customer mapping, copied by a source at setup.
struct CustomerDefaults {
  DefaultSystem key_system = DefaultSystem::Record;
  std::vector<IdentityDefault> identity;
};

struct ConnectorModelSpec {
  std::string key;
  std::string name;  // a template; may read `source.name`
  std::string description;
  std::string sql;  // a template reading `tables.<stream>` and `models.<key>`
  std::optional<ModelRole> role;
  Ordered<std::string> fields;  // role field -> what fills it
  std::optional<EventProjection> projection;
  std::optional<CustomerDefaults> customer;
  std::optional<DefaultSystem> user_system;

  // The names after "tables." in `sql`: the stream tables it reads, each
  // once, in the order first met.
  std::vector<std::string> streams() const;
  // The names after "models." in `sql`: the earlier models it reads.
  std::vector<std::string> models() const;
};

const decode::Struct<QualitySpec>& decode_shape(decode::Tag<QualitySpec>);
const decode::Struct<IdentityDefault>& decode_shape(decode::Tag<IdentityDefault>);
const decode::Struct<CustomerDefaults>& decode_shape(decode::Tag<CustomerDefaults>);
const decode::Struct<ConnectorModelSpec>& decode_shape(decode::Tag<ConnectorModelSpec>);

}  // namespace tarvo_ingest::manifest
