/*
 * Turns the JSON bodies of token answers and refusals into typed values. Each specialisation hands
 * `read` a table of members, and `read` checks the body against it and returns the values in the
 * table's order, whatever the order in the body. The specialisations then pick them by index, so a
 * table and the indices below it must change together. An unreadable answer gives nullopt, while
 * an unreadable refusal gives one with empty texts.
 */
#include "ingest/oauth/answers.hpp"

#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"

namespace tarvo_ingest::oauth {

namespace {

using Json = nlohmann::ordered_json;

enum class Type { Text, Integer, Object, Instant };
// In an object only a Required member must be there. In an array, where position stands for the
// name, only EmptyByDefault and OptionalMayTrail may be left off the end. Null counts as absent
// for the two optional kinds and fails for the others.
enum class Presence { Required, Optional, EmptyByDefault, OptionalMayTrail };

struct Member {
  const char* name;
  Type type;
  Presence presence;
};

// A member's value once read: absent, or the JSON value of the right type.
using Values = std::vector<std::optional<Json>>;

bool fits(const Json& v, Type type) {
  switch (type) {
    case Type::Text:
      return v.is_string();
    case Type::Integer:
      // The parser stores integers without a minus sign as unsigned, so this branch takes the
      // negative ones.
      if (v.is_number_integer() && !v.is_number_unsigned()) return true;
      // Bounds the value so that maybe_integer can cast it: 9223372036854775807 fits, one more
      // does not. A number written 3600.0 is a float and fails.
      return v.is_number_unsigned() &&
             v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    case Type::Object:
      return v.is_object();
    case Type::Instant:
      return v.is_string() && parse_rfc3339(v.get_ref<const std::string&>()).has_value();
  }
  return false;
}

// One member's value, or false when the body cannot be read.
bool take(const Json& v, const Member& m, std::optional<Json>& out) {
  if (v.is_null() && (m.presence == Presence::Optional || m.presence == Presence::OptionalMayTrail)) {
    out.reset();
    return true;
  }
  if (!fits(v, m.type)) return false;
  out = v;
  return true;
}

// Members of an object that the table does not name are ignored, but an array longer than the
// table fails.
std::optional<Values> read(std::string_view body, std::initializer_list<Member> members) {
  // Names of the type's members seen at the top level of the object, so a
  // repeated one is caught (the parsed value keeps only one of them).
  std::vector<std::string> seen;
  bool repeated = false;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is the top-level object's own keys, so the same name inside a nested object does not
    // count as a repeat.
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      for (const auto& m : members) {
        if (name == m.name) {
          for (const auto& s : seen) repeated |= s == name;
          seen.push_back(name);
        }
      }
    }
    // Returning true keeps the element; the callback only watches and filters nothing.
    return true;
  };
  // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
  Json doc = Json::parse(body.begin(), body.end(), watch, false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  Values values(members.size());
  if (doc.is_object()) {
    std::size_t i = 0;
    for (const auto& m : members) {
      auto it = doc.find(m.name);
      if (it != doc.end() && !take(*it, m, values[i])) return std::nullopt;
      if (it == doc.end() && m.presence == Presence::Required) return std::nullopt;
      ++i;
    }
    return values;
  }
  if (doc.is_array()) {
    if (doc.size() > members.size()) return std::nullopt;
    std::size_t i = 0;
    for (const auto& m : members) {
      if (i < doc.size()) {
        // With the sign-in table, ["a","r",3600] fails because token_secret is Optional and has no
        // place in the array; ["a","r",3600,null] is read.
        if (!take(doc[i], m, values[i])) return std::nullopt;
      } else if (m.presence != Presence::EmptyByDefault && m.presence != Presence::OptionalMayTrail) {
        return std::nullopt;
      }
      ++i;
    }
    return values;
  }
  // A bare string, number, boolean or null at the top level is no answer.
  return std::nullopt;
}

// Makes an absent EmptyByDefault member an empty string; maybe_text keeps absence apart from an
// empty text.
std::string text(const std::optional<Json>& v) { return v ? v->get<std::string>() : std::string(); }
std::optional<std::string> maybe_text(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  return v->get<std::string>();
}
std::optional<std::int64_t> maybe_integer(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  return v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>()) : v->get<std::int64_t>();
}

}  // namespace

template <>
std::optional<RefreshTokenAnswer> read_answer<RefreshTokenAnswer>(std::string_view body) {
  auto v = read(body, {{"access_token", Type::Text, Presence::Optional},
                       {"id_token", Type::Text, Presence::Optional},
                       {"refresh_token", Type::Text, Presence::Optional},
                       {"expires_in", Type::Integer, Presence::Optional}});
  if (!v) return std::nullopt;
  // With every member optional, an empty object is a readable answer whose fields are all none.
  return RefreshTokenAnswer{maybe_text((*v)[0]), maybe_text((*v)[1]), maybe_text((*v)[2]), maybe_integer((*v)[3])};
}

template <>
std::optional<ClientTokenAnswer> read_answer<ClientTokenAnswer>(std::string_view body) {
  auto v =
      read(body, {{"access_token", Type::Text, Presence::Required}, {"expires_in", Type::Integer, Presence::Required}});
  if (!v) return std::nullopt;
  // Dereferencing is sound because `read` succeeds only when each Required member has a value.
  return ClientTokenAnswer{text((*v)[0]), *maybe_integer((*v)[1])};
}

template <>
std::optional<SignInTokenAnswer> read_answer<SignInTokenAnswer>(std::string_view body) {
  auto v = read(body, {{"access_token", Type::Text, Presence::Required},
                       {"refresh_token", Type::Text, Presence::EmptyByDefault},
                       {"expires_in", Type::Integer, Presence::Optional},
                       {"token_secret", Type::Text, Presence::Optional}});
  if (!v) return std::nullopt;
  return SignInTokenAnswer{text((*v)[0]), text((*v)[1]), maybe_integer((*v)[2]), maybe_text((*v)[3])};
}

template <>
std::optional<SignAnswer> read_answer<SignAnswer>(std::string_view body) {
  auto v = read(body, {{"authorization", Type::Text, Presence::Required}});
  if (!v) return std::nullopt;
  return SignAnswer{text((*v)[0])};
}

template <>
std::optional<ControlPlaneAnswer> read_answer<ControlPlaneAnswer>(std::string_view body) {
  // The credentials object is copied and written again, both once a level:
  // an answer nested past any token answer's depth is unreadable.
  if (decode::nests_deeper_than(body, decode::kOutsideNesting)) return std::nullopt;
  auto v = read(body, {{"credentials", Type::Object, Presence::Required},
                       {"expires_at", Type::Instant, Presence::OptionalMayTrail}});
  if (!v) return std::nullopt;
  // Written back as compact JSON text with the members in the order they came.
  ControlPlaneAnswer out{(*v)[0]->dump(), std::nullopt};
  // `fits` only tested that the text parses and kept the string, so it is parsed again here for
  // its value.
  if ((*v)[1]) out.expires_at = parse_rfc3339((*v)[1]->get_ref<const std::string&>());
  return out;
}

template <>
RefreshTokenRefusal read_refusal<RefreshTokenRefusal>(std::string_view body) {
  auto v = read(body, {{"error", Type::Text, Presence::EmptyByDefault},
                       {"error_description", Type::Text, Presence::EmptyByDefault}});
  // The caller cannot tell an unreadable body from an object with neither member: both give empty
  // texts.
  if (!v) return {};
  return {text((*v)[0]), text((*v)[1])};
}

template <>
ClientTokenRefusal read_refusal<ClientTokenRefusal>(std::string_view body) {
  // Both refusals have the same two members, so one table serves them.
  auto r = read_refusal<RefreshTokenRefusal>(body);
  return {std::move(r.error), std::move(r.error_description)};
}

template <>
SignInTokenRefusal read_refusal<SignInTokenRefusal>(std::string_view body) {
  // The second text comes from "message" here; an "error_description" in the body is ignored.
  auto v =
      read(body, {{"error", Type::Text, Presence::EmptyByDefault}, {"message", Type::Text, Presence::EmptyByDefault}});
  if (!v) return {};
  return {text((*v)[0]), text((*v)[1])};
}

}  // namespace tarvo_ingest::oauth
