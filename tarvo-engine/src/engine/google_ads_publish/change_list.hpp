// engine/google_ads_publish/change_list.hpp: the ordered list of changes a
// Google Ads publish sends, the user's selections it is built from, and the
// builder that turns the selections and the mirror into the list.
//
//   auto selections = read_selections(body);                 // decode::Error with the element's path
//   auto changes = build_changes(types, objects, *selections); // or a Refusal (status + sentence)
//   if (!changes) return ApiError(refusal_status(changes.error()), refusal_message(changes.error()));
//   Json body = to_json(changes->front());                    // {"key","op","resource",...,"fields"}
//
// The builder is pure: it reads the copies it is handed and writes nothing.
// JSON values are compared kind-aware (5 is not 5.0) and objects without
// regard to member order (`same_json`).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_types/type_list.hpp"

namespace tarvo_engine::google_ads_publish {

using Json = nlohmann::ordered_json;
using Object = control::google_ads::MirroredObject;

enum class Op : std::uint8_t { Remove, Create, Update };

struct IdentityValue {
  std::string path;
  Json value;
};

struct ChangeField {
  std::string path;
  Json before;
  Json after;
};

struct Change {
  std::string key;
  Op op = Op::Update;
  std::string resource;
  std::optional<std::string> resource_name;
  std::optional<std::string> parent;
  std::optional<std::string> owner;
  std::optional<std::string> replaces;
  std::optional<std::vector<IdentityValue>> identity;
  std::vector<ChangeField> fields;
};

struct Expected {
  Json google;
  Json local;
};

struct Selection {
  std::string resource_name;
  std::string path;
  Expected expected;
};

// Structural JSON equality: same kind; integers equal integers by value,
// floats floats (an integer never equals a float); arrays in order; objects
// with the same members whatever their order.
bool same_json(const Json& a, const Json& b);

std::string_view op_name(Op op);

// The writers: keys in declaration order; a change leaves out absent
// optional keys ("identity": [] when present but empty).
Json to_json(const IdentityValue& v);
Json to_json(const ChangeField& f);
Json to_json(const Change& c);
Json to_json(const Expected& e);
Json to_json(const Selection& s);
// The members of a change written into `out`, in order.
void write_change(Json& out, const Change& c);

const decode::Enum<Op>& decode_shape(decode::Tag<Op>);
const decode::Struct<IdentityValue>& decode_shape(decode::Tag<IdentityValue>);
const decode::Struct<ChangeField>& decode_shape(decode::Tag<ChangeField>);
const decode::Struct<Expected>& decode_shape(decode::Tag<Expected>);
const decode::Struct<Selection>& decode_shape(decode::Tag<Selection>);

// The validate route's body: a JSON array of selections.
std::expected<std::vector<Selection>, decode::Error> read_selections(std::string_view text);

enum class Refusal : std::uint8_t {
  NothingSelected,
  SelectedTwice,
  ChangedSince,
  NotPublishable,
  OutsideSearch,
  GoneFromGoogle,
};

unsigned refusal_status(Refusal r);
std::string_view refusal_message(Refusal r);

template <class T>
using Built = std::expected<T, Refusal>;

// The ordered list of changes, never empty, or the first refusal met.
Built<std::vector<Change>> build_changes(const google_ads_types::TypeList& types, std::span<const Object> objects,
                                         std::span<const Selection> selections);

// The creation field paths of a resource kind, in their fixed order (empty
// for a kind that cannot be created).
std::span<const std::string_view> creation_fields(std::string_view resource);

// (op, rank, name): the sort key of the list.
std::tuple<Op, int, std::string> resource_rank(const Change& c);

}  // namespace tarvo_engine::google_ads_publish
