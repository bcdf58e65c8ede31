/*
 * Carries the two attribution documents between JSON and C++ structs and holds the rules their
 * values must keep. The decoder shapes settle structure alone: which keys are there and what type
 * each value has. The read functions run those shapes and nothing more, so a caller has to run
 * check itself before it relies on a value. A stored JSON value is turned into text and parsed
 * again, which lets both kinds of input share one decoder. The write functions give back objects
 * that the same shapes can read.
 */
#include "engine/attribution/definitions.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "text/json_string.hpp"
#include "text/trim.hpp"
#include "text/unicode_case.hpp"

namespace tarvo_engine::attribution::definitions {

using decode::Context;
using decode::Node;
using decode::Presence;
using decode::Struct;
using decode::Unknown;
using Json = nlohmann::ordered_json;

// The shapes live in this namespace so that the decoder finds them beside
// their types.
const Struct<Conversion>& decode_shape(decode::Tag<Conversion>) {
  // Built on the first call and shared from then on; C++ runs this initialisation once even when
  // several threads arrive together. The order of the calls is part of the format, because the
  // array form matches values to members by position: a new member in the middle would shift all
  // the later ones.
  static const auto s = Struct<Conversion>("Conversion", Unknown::Refuse)
                            .required("definition_id", &Conversion::definition_id)
                            .required("source_id", &Conversion::source_id)
                            .required("event_name", &Conversion::event_name)
                            .required("value_source", &Conversion::value_source)
                            .required("value_property", &Conversion::value_property)
                            .required("occurrence_scope", &Conversion::occurrence_scope);
  return s;
}

namespace {

// An optional key that may be left out (also past the end of the array
// form) and reads null as absent.
template <class T, class M>
auto null_as_absent(std::optional<M> T::*member) {
  return [member](Context& c, const Node& n, T& out) {
    // A null clears the member, so a document with "direct_policy": null and one without the key
    // give the same struct.
    if (decode::is_null(c, n)) {
      (out.*member).reset();
      return true;
    }
    // emplace puts an empty value into the optional and decoding fills it. When decoding fails the
    // optional stays set, but read then returns the error and drops the whole struct.
    return decode::decode_value(c, n, (out.*member).emplace());
  };
}

}  // namespace

// The two optional keys are not tied to each other here. A document with both, or with neither,
// still decodes, and ModelDefinition::check refuses it afterwards.
const Struct<ModelDefinition>& decode_shape(decode::Tag<ModelDefinition>) {
  static const auto s =
      Struct<ModelDefinition>("ModelDefinition", Unknown::Refuse)
          .required("conversions", &ModelDefinition::conversions)
          .required("allocation_method", &ModelDefinition::allocation_method)
          .required("lookback_days", &ModelDefinition::lookback_days)
          .custom("direct_policy", Presence::Defaulted, null_as_absent(&ModelDefinition::direct_policy))
          .custom("channel_treatment", Presence::Defaulted, null_as_absent(&ModelDefinition::channel_treatment))
          .required("eligible_evidence_types", &ModelDefinition::eligible_evidence_types)
          .required("reporting_timezone", &ModelDefinition::reporting_timezone)
          .required("time_decay_half_life_days", &ModelDefinition::time_decay_half_life_days)
          .required("reported_credit_share", &ModelDefinition::reported_credit_share);
  return s;
}

const Struct<SourceEvent>& decode_shape(decode::Tag<SourceEvent>) {
  static const auto s = Struct<SourceEvent>("SourceEvent", Unknown::Refuse)
                            .required("source_id", &SourceEvent::source_id)
                            .required("event_name", &SourceEvent::event_name);
  return s;
}

const Struct<EvidenceFields>& decode_shape(decode::Tag<EvidenceFields>) {
  static const auto s = Struct<EvidenceFields>("EvidenceFields", Unknown::Refuse)
                            .required("source_id", &EvidenceFields::source_id)
                            .required("property_paths", &EvidenceFields::property_paths);
  return s;
}

const Struct<EvidenceType>& decode_shape(decode::Tag<EvidenceType>) {
  static const auto s = Struct<EvidenceType>("EvidenceType", Unknown::Refuse)
                            .required("source_id", &EvidenceType::source_id)
                            .required("event_name", &EvidenceType::event_name)
                            .required("evidence_type", &EvidenceType::evidence_type);
  return s;
}

const Struct<ModelBinding>& decode_shape(decode::Tag<ModelBinding>) {
  static const auto s = Struct<ModelBinding>("ModelBinding", Unknown::Refuse)
                            .required("source_id", &ModelBinding::source_id)
                            .required("model_id", &ModelBinding::model_id);
  return s;
}

// Only event_model_bindings may be left out, so a settings document without that key still reads.
// write puts the key in even when the list is empty, so a document that has been read and written
// again holds all six.
const Struct<SettingsDefinition>& decode_shape(decode::Tag<SettingsDefinition>) {
  static const auto s = Struct<SettingsDefinition>("SettingsDefinition", Unknown::Refuse)
                            .required("participating_source_ids", &SettingsDefinition::participating_source_ids)
                            .required("enabled", &SettingsDefinition::enabled)
                            .required("excluded_touchpoint_events", &SettingsDefinition::excluded_touchpoint_events)
                            .required("enabled_evidence_fields", &SettingsDefinition::enabled_evidence_fields)
                            .required("event_evidence_types", &SettingsDefinition::event_evidence_types)
                            .defaulted("event_model_bindings", &SettingsDefinition::event_model_bindings);
  return s;
}

namespace {

template <class T>
std::expected<T, std::string> read(const Node& value) {
  // The document is a value already taken whole: its errors carry no
  // position, only the reader's message.
  Context c(decode::Dialect::Buffered);
  // Value-initialised, so a member whose key may be left out starts from its own default.
  T out{};
  if (!decode::decode_value(c, value, out)) return std::unexpected(c.error().message);
  return out;
}

template <class T>
std::expected<T, std::string> read_stored(const Json& value) {
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character. The
  // default handler would throw from dump, past the std::expected that callers look at.
  auto node = decode::read_json(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!node) return std::unexpected(node.error().message);
  return read<T>(*node);
}

std::string required(std::string_view label) { return fmt::format("{} is required", label); }

// The comparison is exact, case included. The message lists the allowed values in array order:
// "sum" checked against kValueSources as "Value from" gives "Value from must be one of
// event_property, customer_property, event_count".
std::expected<void, std::string> one_of(std::string_view value, std::span<const std::string_view> allowed,
                                        std::string_view label) {
  if (std::ranges::find(allowed, value) != allowed.end()) return {};
  return std::unexpected(fmt::format("{} must be one of {}", label, fmt::join(allowed, ", ")));
}

// A key is 1 to 64 bytes, starts with an ASCII letter and goes on with ASCII letters, digits, "-"
// or "_". So "paid-search_2" passes, while "2paid" and "__other__" do not. The ranges are spelled
// out so that the C locale has no say in what a letter is.
bool is_channel_key(std::string_view key) {
  auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The empty test must stay first: front() on an empty view is undefined behaviour, and substr(1)
  // below would throw.
  if (key.empty() || key.size() > 64 || !ascii_letter(key.front())) return false;
  return std::ranges::all_of(key.substr(1),
                             [&](char c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

// Stops at the first key seen twice; an empty list counts as unique. Key must give something that
// converts to std::string, since the set keeps its own copies.
template <class Range, class Key>
bool all_unique(const Range& items, Key key) {
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    if (!seen.insert(key(item)).second) return false;
  }
  return true;
}

// The length in bytes of the UTF-8 character that starts at `at`.
std::size_t char_length(std::string_view s, std::size_t at) {
  // Through unsigned char, because a plain char may be signed and a byte from 0x80 up would then
  // compare as negative and pass for ASCII.
  auto b = static_cast<unsigned char>(s[at]);
  // The lead byte's high bits give the length: 0xE2 shifted right by 4 is 0xE, so 3 bytes. A
  // continuation or invalid byte counts as 1. The min below cuts a sequence that the text breaks
  // off, so the result can always be skipped without leaving the view. `at` must be inside the
  // text.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return std::min(n, s.size() - at);
}

// Finds "self" followed by "report", either directly or with exactly one character between.
// "selfreport", "self-report" and "self report" match; two spaces between do not. Expects text
// already in lower case.
bool has_self_report(std::string_view lower) {
  // The search goes on from the next byte after a miss, so in "myself self-report" the first
  // "self" fails and the second is still found.
  for (auto at = lower.find("self"); at != std::string_view::npos; at = lower.find("self", at + 1)) {
    auto rest = lower.substr(at + 4);
    if (rest.starts_with("report")) return true;
    // Skips one whole character, not one byte: an en dash takes three bytes, and skipping one
    // would leave its tail in front of "report".
    if (!rest.empty() && rest.substr(char_length(rest, 0)).starts_with("report")) return true;
  }
  return false;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

}  // namespace

bool is_blank(std::string_view text) { return text::trim_unicode(text).empty(); }

// Walks the five runs with `at` as the cursor: it reaches 8, 13, 18 and 23, where a dash is
// expected, and ends at 36. Digits may be in either case, and the text is not normalised.
bool is_uuid(std::string_view text) {
  static constexpr std::size_t kRuns[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    // Tested before the substr, which would otherwise return a shorter run that passes the digit
    // loop.
    if (text.size() < at + kRuns[i]) return false;
    for (char c : text.substr(at, kRuns[i])) {
      // isxdigit is defined only for values of unsigned char and EOF, so a negative char must be
      // cast first.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    at += kRuns[i];
    if (i < 4) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
  }
  // Refuses anything after the last run, such as a 37th character.
  return at == text.size();
}

// Leaves definition_id out, so two conversions with different ids but the same mapping give the
// same key. A counted event may give ["<source>","Order Paid","event_count","","all"].
std::string Conversion::semantic_key() const {
  std::string key = "[";
  bool first = true;
  for (const std::string* part : {&source_id, &event_name, &value_source, &value_property, &occurrence_scope}) {
    if (!first) key += ',';
    first = false;
    key += '"';
    // Escaping keeps the five parts apart: a quote or comma inside an event name cannot pass for
    // the end of its part and make two different conversions equal.
    text::append_json_escaped(key, *part);
    key += '"';
  }
  key += ']';
  return key;
}

// Goes through each conversion in full, then the model's own fields, then the rules that span
// several values. The uniqueness tests come late, so they compare values that have already passed
// their own rules.
std::expected<void, std::string> ModelDefinition::check() const {
  if (conversions.empty()) return std::unexpected("Add at least one conversion");
  for (const auto& c : conversions) {
    if (is_blank(c.definition_id)) return std::unexpected(required("A conversion definition ID"));
    if (!is_uuid(c.source_id)) return std::unexpected("Select an available source event");
    if (is_blank(c.event_name)) return std::unexpected(required("A conversion event"));
    if (auto ok = one_of(c.value_source, kValueSources, "Value from"); !ok) return ok;
    if (auto ok = one_of(c.occurrence_scope, kOccurrenceScopes, "Conversions"); !ok) return ok;
    // event_count takes its value from the number of events, so it must have no property; the
    // other two sources must name one.
    bool counted = c.value_source == "event_count";
    if (counted && !is_blank(c.value_property)) return std::unexpected("Event counts must not have a value property");
    if (!counted && is_blank(c.value_property)) return std::unexpected("Choose a conversion value property");
    // Both go into the statements as texts; a value property is a path of
    // names, a nested one written parent.child.
    for (const std::string* text : {&c.definition_id, &c.event_name, &c.value_property}) {
      if (text->find('\0') != std::string::npos) return std::unexpected("A conversion cannot hold a NUL character");
    }
    if (!counted) {
      std::string_view path = c.value_property;
      // Walks the path one name at a time, and an empty name is a dot, or the end, found right at
      // `at`. In "a..b" the first dot is at 1, `at` becomes 2 and the next dot is at 2: refused.
      // "order." ends at 6 with `at` at 6: refused. "order.total" runs from 6 to 11 and passes.
      for (std::size_t at = 0;;) {
        const auto dot = path.find('.', at);
        if ((dot == std::string_view::npos ? path.size() : dot) == at)
          return std::unexpected(
              fmt::format("The value property {} needs a name between each pair of dots and at "
                          "either end",
                          c.value_property));
        if (dot == std::string_view::npos) break;
        at = dot + 1;
      }
    }
  }
  if (auto ok = one_of(allocation_method, kAllocationMethods, "Attribution method"); !ok) return ok;
  if (lookback_days < 1 || lookback_days > 365) {
    return std::unexpected("Lookback window must be between 1 and 365 days");
  }
  if (direct_policy) {
    if (auto ok = one_of(*direct_policy, kDirectPolicies, "Direct policy"); !ok) return ok;
  }
  // Equal means both set or both missing, and each is refused: a model states its policy in
  // exactly one of the two forms. An empty channel_treatment counts as set.
  if (direct_policy.has_value() == channel_treatment.has_value()) {
    return std::unexpected("Set how each channel is treated");
  }
  if (channel_treatment) {
    for (const auto& [key, treatment] : *channel_treatment) {
      // The catch-all key starts with an underscore, which is_channel_key refuses, so it has to be
      // let through by name.
      if (key != kOtherChannel && !is_channel_key(key))
        return std::unexpected(fmt::format("{} is not a channel key", key));
      if (auto ok = one_of(treatment, kChannelTreatments, "Channel credit"); !ok) return ok;
    }
  }
  if (eligible_evidence_types.empty()) return std::unexpected("Choose at least one evidence type");
  for (const auto& t : eligible_evidence_types) {
    if (auto ok = one_of(t, kEvidenceTypes, "Evidence type"); !ok) return ok;
  }
  if (is_blank(reporting_timezone)) return std::unexpected(required("A reporting time zone"));
  // Written as the negation of the valid range so that NaN is refused too: every comparison with
  // NaN is false. The test "x <= 0 || x > 365" would let it pass.
  if (!(time_decay_half_life_days > 0 && time_decay_half_life_days <= 365)) {
    return std::unexpected("Decay half-life must be more than 0 and at most 365 days");
  }
  // The share is a fraction with both ends allowed, so 0.25 stands for the 25% that the message
  // speaks of. NaN is refused as above.
  if (!(reported_credit_share >= 0 && reported_credit_share <= 1)) {
    return std::unexpected("Self-reported credit share must be between 0 and 100%");
  }
  if (!all_unique(conversions, [](const Conversion& c) { return c.definition_id; })) {
    return std::unexpected("Conversion definition IDs must be unique");
  }
  // Catches what the id test cannot: the same conversion entered twice under two ids.
  if (!all_unique(conversions, [](const Conversion& c) { return c.semantic_key(); })) {
    return std::unexpected("Conversions must be unique by source, event, value mapping, and occurrence scope");
  }
  if (!all_unique(eligible_evidence_types, [](const std::string& t) { return t; })) {
    return std::unexpected("Eligible evidence types must be unique");
  }
  bool self_reported = std::ranges::find(eligible_evidence_types, "self_report") != eligible_evidence_types.end();
  // Works one way only: self_report may be among the evidence types while the share is 0.
  if (reported_credit_share > 0 && !self_reported) {
    return std::unexpected("Self-reported credit requires self-reported evidence");
  }
  if (allocation_method == "participation" && reported_credit_share != 0) {
    return std::unexpected("Participation does not use a reported credit split");
  }
  return {};
}

// Checks all the ids first, then the names in each list, then duplicates, and last whether each
// entry belongs to a participating source. The later steps rely on the earlier ones.
std::expected<void, std::string> SettingsDefinition::check() const {
  // Pointers rather than copies; they hold because nothing in this const method changes the lists.
  std::vector<const std::string*> ids;
  for (const auto& id : participating_source_ids) ids.push_back(&id);
  for (const auto& e : excluded_touchpoint_events) ids.push_back(&e.source_id);
  for (const auto& f : enabled_evidence_fields) ids.push_back(&f.source_id);
  for (const auto& t : event_evidence_types) ids.push_back(&t.source_id);
  for (const auto& b : event_model_bindings) {
    ids.push_back(&b.source_id);
    ids.push_back(&b.model_id);
  }
  for (const auto* id : ids) {
    if (!is_uuid(*id)) return std::unexpected(fmt::format("{} is not a source id", *id));
  }
  // The event names go into the attribution statements as texts, which a
  // NUL would cut short: saved, it failed every answer after.
  const auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  for (const auto& e : excluded_touchpoint_events) {
    if (is_blank(e.event_name)) return std::unexpected(required("An excluded event"));
    if (holds_nul(e.event_name)) return std::unexpected("An excluded event cannot hold a NUL character");
  }
  for (const auto& f : enabled_evidence_fields) {
    for (const auto& path : f.property_paths) {
      if (is_blank(path)) return std::unexpected(required("A campaign evidence field"));
    }
  }
  for (const auto& t : event_evidence_types) {
    if (is_blank(t.event_name)) return std::unexpected(required("An interaction type's event"));
    if (holds_nul(t.event_name)) return std::unexpected("An interaction type's event cannot hold a NUL character");
    if (auto ok = one_of(t.evidence_type, kEvidenceTypes, "Interaction type"); !ok) return ok;
  }
  // The ids have passed is_uuid by now, so each is 36 characters without a colon. The first colon
  // after them is therefore the separator, and an event name with colons of its own cannot make
  // two pairs look alike.
  auto pair = [](const auto& r) { return fmt::format("{}:{}", r.source_id, r.event_name); };
  auto source = [](const auto& r) { return r.source_id; };
  auto unique = [](std::string_view list) { return std::unexpected(fmt::format("{} must be unique", list)); };
  if (!all_unique(participating_source_ids, [](const std::string& id) { return id; })) {
    return unique("participating_source_ids");
  }
  if (!all_unique(excluded_touchpoint_events, pair)) return unique("excluded_touchpoint_events");
  if (!all_unique(enabled_evidence_fields, source)) return unique("enabled_evidence_fields");
  if (!all_unique(event_evidence_types, pair)) return unique("event_evidence_types");
  // Bindings are one to one: a source has at most one model, and a model serves at most one
  // source.
  if (!all_unique(event_model_bindings, source) ||
      !all_unique(event_model_bindings, [](const ModelBinding& b) { return b.model_id; })) {
    return unique("event_model_bindings");
  }
  // Empty when no source takes part, in which case a single entry in any of the four lists below
  // is refused.
  std::unordered_set<std::string> taking_part(participating_source_ids.begin(), participating_source_ids.end());
  auto outside = [&](const auto& list) {
    return std::ranges::any_of(list, [&](const auto& r) { return !taking_part.contains(r.source_id); });
  };
  if (outside(excluded_touchpoint_events) || outside(enabled_evidence_fields) || outside(event_evidence_types) ||
      outside(event_model_bindings)) {
    return std::unexpected("Evidence settings and Event models must reference participating sources");
  }
  return {};
}

std::expected<ModelDefinition, std::string> read_model(const Node& value) { return read<ModelDefinition>(value); }
std::expected<SettingsDefinition, std::string> read_settings(const Node& value) {
  return read<SettingsDefinition>(value);
}
std::expected<ModelDefinition, std::string> read_model(const Json& value) {
  return read_stored<ModelDefinition>(value);
}
std::expected<SettingsDefinition, std::string> read_settings(const Json& value) {
  return read_stored<SettingsDefinition>(value);
}

// ordered_json keeps keys in the order they are inserted, so the order of these assignments is the
// order in the stored document.
Json write(const ModelDefinition& d) {
  Json conversions = Json::array();
  for (const auto& c : d.conversions) {
    conversions.push_back(Json{{"definition_id", c.definition_id},
                               {"source_id", c.source_id},
                               {"event_name", c.event_name},
                               {"value_source", c.value_source},
                               {"value_property", c.value_property},
                               {"occurrence_scope", c.occurrence_scope}});
  }
  Json out = Json::object();
  out["conversions"] = std::move(conversions);
  out["allocation_method"] = d.allocation_method;
  out["lookback_days"] = d.lookback_days;
  if (d.direct_policy) out["direct_policy"] = *d.direct_policy;
  // An empty map is still written, as {}, and only an absent one is left out. Dropping the empty
  // map would make the document read back with neither form set, which check refuses.
  if (d.channel_treatment) {
    Json treatment = Json::object();
    // std::map iterates in key order, so equal treatments are written the same way each time.
    for (const auto& [key, value] : *d.channel_treatment) treatment[key] = value;
    out["channel_treatment"] = std::move(treatment);
  }
  out["eligible_evidence_types"] = d.eligible_evidence_types;
  out["reporting_timezone"] = d.reporting_timezone;
  // Stored as floating point, so that 7 reads back as 7.0 wherever it goes.
  out["time_decay_half_life_days"] = static_cast<double>(d.time_decay_half_life_days);
  out["reported_credit_share"] = static_cast<double>(d.reported_credit_share);
  return out;
}

Json write(const SettingsDefinition& d) {
  Json out = Json::object();
  out["participating_source_ids"] = d.participating_source_ids;
  out["enabled"] = d.enabled;
  Json excluded = Json::array();
  for (const auto& e : d.excluded_touchpoint_events) {
    excluded.push_back(Json{{"source_id", e.source_id}, {"event_name", e.event_name}});
  }
  out["excluded_touchpoint_events"] = std::move(excluded);
  Json fields = Json::array();
  for (const auto& f : d.enabled_evidence_fields) {
    fields.push_back(Json{{"source_id", f.source_id}, {"property_paths", f.property_paths}});
  }
  out["enabled_evidence_fields"] = std::move(fields);
  Json types = Json::array();
  for (const auto& t : d.event_evidence_types) {
    types.push_back(Json{{"source_id", t.source_id}, {"event_name", t.event_name}, {"evidence_type", t.evidence_type}});
  }
  out["event_evidence_types"] = std::move(types);
  Json bindings = Json::array();
  for (const auto& b : d.event_model_bindings) {
    bindings.push_back(Json{{"source_id", b.source_id}, {"model_id", b.model_id}});
  }
  out["event_model_bindings"] = std::move(bindings);
  return out;
}

// The first match wins, and the words may stand anywhere in the name. "Survey Link Clicked" is
// self_report because that test runs before the click test; "Email Opened" is non_click; "Pricing
// Page" matches nothing and is a visit. The results are string literals, so the view outlives the
// local lower-case copy.
std::string_view inferred_evidence_type(std::string_view event_name) {
  std::string lower = text::unicode_lower(event_name);
  if (contains_any(lower, {"survey", "questionnaire"}) || has_self_report(lower)) return "self_report";
  if (contains_any(lower, {"click", "tap"})) return "click";
  if (contains_any(lower, {"open", "send", "sent", "viewed video", "impression", "delivered"})) return "non_click";
  return "visit";
}

}  // namespace tarvo_engine::attribution::definitions
