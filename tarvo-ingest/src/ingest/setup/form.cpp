/*
 * Checks what a person entered in a connector's setup form, and describes connectors and their
 * forms as JSON. split_setup goes through the declared fields in order, takes the entered value or
 * else the default, judges it by kind and then by rule, and files it under the plain or the secret
 * values. It stops at the first error, and entered keys that no field declares reach neither
 * result. The to_json functions leave out most optional parts that are unset instead of writing
 * null. default_source_name works on the raw values by itself and does no checking.
 */
#include "ingest/setup/form.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/template/time.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::setup {

namespace {

using error::ErrorKind;
using error::IngestError;
using nlohmann::ordered_json;

// A person's entry loses the white space around it that typing or pasting
// brings, Unicode's too: a key copied from a web page ends in a no-break
// space, and an input method types a space as U+3000.
std::string_view trimmed(const ordered_json& v) { return text::trim_unicode(v.get_ref<const std::string&>()); }

// Only text can be blank; false, 0 and an empty list count as entered. The type test must come
// first, because trimmed reads the value as a string and get_ref throws on any other type.
bool blank(const ordered_json& v) { return v.is_string() && trimmed(v).empty(); }

// A value that leaves its field unset. A choice of white space alone is a
// choice to judge, not one left out: a tab typed as the delimiter is refused
// as no choice, never read as the default comma.
bool left_out(const Field& field, const ordered_json& v) {
  if (field.kind == FieldKind::Choice && v.is_string()) return v.get_ref<const std::string&>().empty();
  return blank(v);
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. For "é",
// stored as C3 A9, the first byte masks to C0 and counts while the second masks to 80 and does
// not, so the result is 1 where size() gives 2.
std::size_t scalar_values(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Completes the sentence "{} must be {}." in split_setup, which answers for a JSON field with a
// message of its own before it would ask here.
std::string_view wording(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
    case FieldKind::Secret:
      return "text";
    case FieldKind::Choice:
      return "one of the choices";
    case FieldKind::Date:
      return "a date (YYYY-MM-DD)";
    case FieldKind::Toggle:
      return "on or off";
    case FieldKind::Timezone:
      return "a time zone name, such as America/Los_Angeles";
    case FieldKind::List:
      return "a list of names";
    case FieldKind::Json:
      break;
  }
  return "valid JSON";
}

// Judges the value without changing it. Date, time zone and JSON texts are judged trimmed, which
// is also the form split_setup stores.
bool accepted(const Field& field, const ordered_json& v) {
  switch (field.kind) {
    case FieldKind::Text:
    case FieldKind::Secret:
      return v.is_string();
    case FieldKind::Choice: {
      if (!v.is_string()) return false;
      const auto& text = v.get_ref<const std::string&>();
      // With custom values allowed the options are mere suggestions and are not compared. The
      // blank test is needed here because left_out lets a choice of white space through.
      if (field.allow_custom) return !text::trim_unicode(text).empty();
      for (const auto& option : field.options) {
        // Compared as entered, case and white space included: " csv" does not match the option
        // "csv".
        if (option.value == text) return true;
      }
      return false;
    }
    case FieldKind::Date:
      return v.is_string() && template_::parse_calendar_date(trimmed(v)).has_value();
    case FieldKind::Toggle:
      return v.is_boolean();
    case FieldKind::Timezone:
      return v.is_string() && template_::find_zone(trimmed(v)) != nullptr;
    case FieldKind::Json:
      // Takes a JSON value that came as an object or array, or a text that holds valid JSON. The
      // text is checked but not converted, so split_setup stores it as text.
      if (v.is_object() || v.is_array()) return true;
      return v.is_string() && ordered_json::accept(trimmed(v));
    case FieldKind::List:
      // An empty list passes, and since it also counts as entered it satisfies a required field.
      // One blank or non-text element refuses the whole list.
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string() || blank(e)) return false;
      }
      return true;
  }
  return false;
}

IngestError config(std::string message) { return {ErrorKind::Config, std::move(message)}; }

std::string_view kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return "text";
    case FieldKind::Secret:
      return "secret";
    case FieldKind::Choice:
      return "choice";
    case FieldKind::Date:
      return "date";
    case FieldKind::Toggle:
      return "toggle";
    case FieldKind::Timezone:
      return "timezone";
    case FieldKind::Json:
      return "json";
    case FieldKind::List:
      return "list";
  }
  return "text";
}

ordered_json section_json(const Section& section) {
  ordered_json out = ordered_json::object();
  out["key"] = section.key;
  out["title"] = section.title;
  if (!section.description.empty()) out["description"] = section.description;
  return out;
}

ordered_json stream_json(const StreamInfo& stream) {
  ordered_json out = ordered_json::object();
  out["name"] = stream.name;
  out["displayName"] = stream.display_name;
  out["description"] = stream.description;
  out["tableSuffix"] = stream.table_suffix;
  out["uniqueKeys"] = stream.unique_keys;
  if (stream.requires_access) out["requiresAccess"] = *stream.requires_access;
  out["default"] = stream.default_enabled;
  return out;
}

// Null entries are skipped, so the array can be shorter than the list it is made from.
ordered_json records_json(const std::vector<std::shared_ptr<const ordered_json>>& records) {
  ordered_json out = ordered_json::array();
  for (const auto& record : records) {
    if (record) out.push_back(*record);
  }
  return out;
}

}  // namespace

ordered_json to_json(const Field& field) {
  ordered_json out = ordered_json::object();
  out["key"] = field.key;
  out["label"] = field.label;
  out["kind"] = kind_name(field.kind);
  out["required"] = field.required;
  out["sensitive"] = field.sensitive;
  out["section"] = field.section;
  if (field.placeholder) out["placeholder"] = *field.placeholder;
  if (field.help) out["help"] = *field.help;
  if (field.default_value) out["default"] = *field.default_value;
  if (!field.options.empty()) {
    ordered_json options = ordered_json::array();
    // The braces make an object: nlohmann's json reads a list of pairs that each start with a
    // string as keys and values.
    for (const auto& option : field.options) options.push_back({{"value", option.value}, {"label", option.label}});
    out["options"] = std::move(options);
  }
  if (field.options_from) out["optionsFrom"] = *field.options_from;
  if (field.allow_custom) out["allowCustom"] = true;
  return out;
}

// ordered_json keeps insertion order, so the order of these statements is the order of keys in the
// output. The sections, fields and streams are written even when empty; the parts after them
// appear only when they are set.
ordered_json to_json(const ConnectorInfo& info) {
  ordered_json out = ordered_json::object();
  out["id"] = info.id;
  out["name"] = info.display_name;
  out["description"] = info.description;
  out["role"] = info.role;
  if (info.category) out["category"] = *info.category;
  ordered_json sections = ordered_json::array();
  for (const auto& section : info.sections) sections.push_back(section_json(section));
  out["sections"] = std::move(sections);
  ordered_json fields = ordered_json::array();
  for (const auto& field : info.fields) fields.push_back(to_json(field));
  out["fields"] = std::move(fields);
  ordered_json streams = ordered_json::array();
  for (const auto& stream : info.streams) streams.push_back(stream_json(stream));
  out["streams"] = std::move(streams);
  if (info.name_field) out["nameField"] = *info.name_field;
  if (info.currency) out["currency"] = *info.currency;
  if (info.sign_in) out["signIn"] = *info.sign_in;
  if (info.verification) out["verification"] = *info.verification;
  if (!info.account_details.empty()) {
    ordered_json details = ordered_json::array();
    for (const auto& d : info.account_details) {
      details.push_back({{"key", d.key}, {"label", d.label}, {"section", d.section}});
    }
    out["accountDetails"] = std::move(details);
  }
  if (!info.access.empty()) {
    ordered_json access = ordered_json::object();
    for (const auto& [name, a] : info.access) {
      access[name] = ordered_json{{"label", a.label}, {"description", a.description}};
    }
    out["access"] = std::move(access);
  }
  if (info.in_place) out["inPlace"] = *info.in_place;
  if (info.draft) out["draft"] = true;
  if (!info.objects.empty()) out["objects"] = records_json(info.objects);
  if (!info.actions.empty()) out["actions"] = records_json(info.actions);
  return out;
}

std::string ConnectorInfo::default_source_name(const ordered_json& values) const {
  // The qualifier is needed: inside the class the bare name finds this member, which hides the
  // free function.
  return setup::default_source_name(display_name, name_field, values);
}

// The message is the whole error text a person sees when the rule refuses the entry; split_setup
// puts no field label before it.
Rule Rule::digits(std::string message) { return {Digits{}, std::move(message)}; }
Rule Rule::length(std::size_t characters, std::string message) { return {Length{characters}, std::move(message)}; }
Rule Rule::check(std::function<bool(std::string_view)> test, std::string message) {
  return {Check{std::move(test)}, std::move(message)};
}

bool Rule::accepts(std::string_view text) const {
  if (std::holds_alternative<Digits>(kind)) {
    // Without this test the loop below would find nothing wrong with an empty text and accept it.
    if (text.empty()) return false;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  if (const auto* length = std::get_if<Length>(&kind)) return scalar_values(text) == length->characters;
  // std::get throws when the variant holds something else, so a new kind of rule needs its own
  // branch above this line.
  const auto& test = std::get<Check>(kind).test;
  // An empty function refuses the text; calling it would throw std::bad_function_call.
  return test && test(text);
}

Field Field::make(std::string key, std::string label, FieldKind kind, std::string section) {
  Field f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.kind = kind;
  // A secret's value is kept with the source's secrets: it is sensitive
  // wherever fields are judged.
  f.sensitive = kind == FieldKind::Secret;
  f.section = std::move(section);
  return f;
}

// The first object of the pair holds the plain values and the second the secret ones. An optional
// field with neither an entry nor a default appears in neither.
std::expected<std::pair<ordered_json, ordered_json>, IngestError> split_setup(std::span<const Field> fields,
                                                                              const ordered_json& values) {
  ordered_json plain = ordered_json::object();
  ordered_json secret = ordered_json::object();
  for (const Field& field : fields) {
    // Points into the values or at the field's default; nothing is copied until the value has
    // passed the kind check.
    const ordered_json* entered = nullptr;
    if (values.is_object()) {
      auto it = values.find(field.key);
      // A missing key, a null and a left-out value are treated alike, so for each of them the
      // default steps in. When the values are no object, that holds for every field.
      if (it != values.end() && !it->is_null() && !left_out(field, *it)) entered = &*it;
    }
    // A default takes the same path as an entry, through the kind check, the trimming and the
    // rule. It also satisfies a required field.
    if (entered == nullptr && field.default_value) entered = field.default_value.get();
    if (entered == nullptr) {
      if (field.required) return std::unexpected(config(fmt::format("{} is required.", field.label)));
      continue;
    }
    if (!accepted(field, *entered)) {
      if (field.kind == FieldKind::Json) return std::unexpected(config("Invalid JSON format."));
      return std::unexpected(config(fmt::format("{} must be {}.", field.label, wording(field.kind))));
    }
    ordered_json stored = *entered;
    // Only a value that is itself text is trimmed and put to the rule; lists, with their elements,
    // objects and booleans are stored as entered.
    if (entered->is_string()) {
      std::string text(trimmed(*entered));
      if (field.rule && !field.rule->accepts(text)) {
        const std::string& m = field.rule->message;
        return std::unexpected(config(m.ends_with('.') ? m : m + "."));
      }
      stored = std::move(text);
    }
    // A secret field is kept as a secret even when the manifest forgot to
    // mark it sensitive.
    (field.sensitive || field.kind == FieldKind::Secret ? secret : plain)[field.key] = std::move(stored);
  }
  return std::pair{std::move(plain), std::move(secret)};
}

// Joins the display name and the value of the name field: "Files" with " north " gives "Files
// north". Without a name field, without its value or with a blank one, the display name stands
// alone.
std::string default_source_name(std::string_view display_name, const std::optional<std::string>& name_field,
                                const ordered_json& values) {
  if (!name_field || !values.is_object()) return std::string(display_name);
  auto it = values.find(*name_field);
  if (it == values.end()) return std::string(display_name);
  // dump would put quotes around a text, so it is used just for other types, where the number 42
  // gives 42.
  std::string text = it->is_string() ? std::string(trimmed(*it)) : it->dump();
  if (text.empty()) return std::string(display_name);
  return fmt::format("{} {}", display_name, text);
}

}  // namespace tarvo_ingest::setup
