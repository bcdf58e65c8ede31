// Fuzz target: the JSON reader and the decoder, with a body type that uses
// every kind of field the decoder offers.
#include "fuzz/target.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"

namespace fuzzbody {

enum class Mode { Off, On, Auto };

const decode::Enum<Mode>& decode_shape(decode::Tag<Mode>) {
  static const decode::Enum<Mode> e("Mode", {{"off", Mode::Off}, {"on", Mode::On}, {"auto", Mode::Auto}});
  return e;
}

struct Scalar {
  std::variant<bool, std::int64_t, double, std::string> value;
};

const decode::Untagged<Scalar>& decode_shape(decode::Tag<Scalar>) {
  static const auto u =
      decode::Untagged<Scalar>("Scalar").form<bool>().form<std::int64_t>().form<double>().form<std::string>();
  return u;
}

struct Item {
  std::string name;
  bool done = false;
  std::optional<Scalar> value;
};

const decode::Struct<Item>& decode_shape(decode::Tag<Item>) {
  static const auto s = decode::Struct<Item>("Item", decode::Unknown::Refuse)
                            .required("name", &Item::name)
                            .defaulted("done", &Item::done)
                            .optional("value", &Item::value);
  return s;
}

struct Body {
  std::string title;
  bool flag = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::optional<Mode> mode;
  std::optional<std::optional<std::string>> note;  // absent, null or a text
  std::vector<Item> items;
  std::map<std::string, std::int64_t> counts;
  decode::OrderedMap<nlohmann::ordered_json> properties;
  std::optional<nlohmann::json> raw;
  std::optional<decode::Node> node;
  std::vector<Scalar> scalars;
  std::optional<std::vector<std::vector<std::uint8_t>>> grid;
  std::string custom;
};

const decode::Struct<Body>& decode_shape(decode::Tag<Body>) {
  static const auto s =
      decode::Struct<Body>("Body")
          .required("title", &Body::title)
          .defaulted("flag", &Body::flag)
          .defaulted("u8", &Body::u8)
          .defaulted("u16", &Body::u16)
          .defaulted("u32", &Body::u32)
          .defaulted("u64", &Body::u64)
          .defaulted("i8", &Body::i8)
          .defaulted("i16", &Body::i16)
          .defaulted("i32", &Body::i32)
          .defaulted("i64", &Body::i64)
          .defaulted("f32", &Body::f32)
          .defaulted("f64", &Body::f64)
          .optional("mode", &Body::mode)
          .three_state("note", &Body::note)
          .defaulted("items", &Body::items)
          .defaulted("counts", &Body::counts)
          .defaulted("properties", &Body::properties)
          .optional("raw", &Body::raw)
          .optional("node", &Body::node)
          .defaulted("scalars", &Body::scalars)
          .optional("grid", &Body::grid)
          .custom("custom", decode::Presence::Optional, [](decode::Context& c, const decode::Node& n, Body& b) {
            return decode::decode_string(c, n, b.custom);
          });
  return s;
}

}  // namespace fuzzbody

void fuzz::run_one(std::string_view input) {
  auto body = decode::from_json<fuzzbody::Body>(input);
  volatile std::size_t length = body ? body->title.size() : body.error().detail().size();
  // The tree on its own, and its JSON form written back and read again.
  auto doc = decode::read_json(input);
  if (doc) {
    decode::Context c(decode::Dialect::Json);
    nlohmann::ordered_json j;
    if (decode::decode_json(c, *doc, j)) {
      auto again = decode::read_json(decode::write_json(j));
      if (!again) __builtin_trap();  // what the writer writes, the reader reads
    }
  }
  (void)length;
}
