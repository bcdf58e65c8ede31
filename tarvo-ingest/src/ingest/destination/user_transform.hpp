// ingest/destination/user_transform.hpp: the steps a sync's settings attach to
// one mapped value, and how they are read from JSON.
//
//   {"op": "trim"}                                // a destination file's own transform
//   {"op": "cast", "to": "integer"}
//   ["split", ","]                                // the list form: name, then the parameters
//   {"op": "map_values", "map": {"1": "yes"}, "default": "no"}
//
// Reading follows the JSON reader's words ("missing field `op`", "unknown
// variant `Trim`, expected one of `trim`, ..."), so a client sees the same
// message wherever the settings are read. What a step does to a value is
// normalise.hpp's. Shapes are immutable; read from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ingest/destination/file/fields.hpp"
#include "ingest/manifest/decode_fwd.hpp"

namespace tarvo_ingest::destination::normalise {

enum class CastKind : std::uint8_t { String, Number, Integer, Boolean };
enum class DateFormatKind : std::uint8_t { EpochS, EpochMs, Iso8601, Date };

struct Cast {
  CastKind to{};
};
struct DateFormat {
  DateFormatKind format{};
};
struct Split {
  std::string delimiter;
};
struct Join {
  std::string delimiter;
};
struct DefaultIfNull {
  JsonValue value;  // null included
};
struct MapValues {
  JsonValue map;            // an object, text keys to any value, in written order
  JsonValue default_value;  // none when left out or null
};

struct UserTransform {
  // The fourteen steps without parameters are the destination file's
  // transforms of the same name.
  std::variant<Transform, Cast, DateFormat, Split, Join, DefaultIfNull, MapValues> kind;
};

// The twenty names in the order the unknown-name message lists them.
const std::vector<std::string>& user_transform_names();

const decode::Enum<CastKind>& decode_shape(decode::Tag<CastKind>);
const decode::Enum<DateFormatKind>& decode_shape(decode::Tag<DateFormatKind>);
const manifest::KindShape<UserTransform>& decode_shape(decode::Tag<UserTransform>);

}  // namespace tarvo_ingest::destination::normalise
