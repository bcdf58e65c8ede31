#include "ingest/destination/sync.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "ingest/destination/file/reading.hpp"
#include "ingest/destination/normalise.hpp"
#include "ingest/destination/sync_names.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::destination::sync {
namespace {

using decode::Context;
using decode::Kind;
using decode::Node;
using decode::Presence;

// A map of entries in written order where a name given twice keeps its
// first place and takes the later value, as request bodies are read.
template <class V, class Read>
bool read_entries(Context& c, const Node& n, Ordered<V>& out, const Read& read) {
  if (!decode::expect_mapping(c, n)) return false;
  out.clear();
  for (std::size_t i = 0; i < n.entries().size(); ++i) {
    if (!decode::enter_entry(c, n, i)) return false;
    V v{};
    bool ok = read(c, n.entries()[i].value, v);
    decode::leave_entry(c, n, i, ok);
    if (!ok) return false;
    const auto& key = n.entries()[i].key;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
    if (it != out.end())
      it->second = std::move(v);
    else
      out.emplace_back(key, std::move(v));
  }
  return true;
}

bool read_null_policy_content(Context& c, NullPolicyKind kind, const Node* content, NullPolicy& out) {
  out.kind = kind;
  if (kind == NullPolicyKind::Default) {
    if (content == nullptr) return c.fail("missing field `value`");
    return decode::decode_string(c, *content, out.value);
  }
  if (content == nullptr || decode::is_null(c, *content)) return true;
  return c.invalid_type(
      *content, kind == NullPolicyKind::Skip ? "unit variant NullPolicy::Skip" : "unit variant NullPolicy::SendNull");
}

// The keyed form names its kind as a sync mode is named: the name, or a map
// of that one name to null.
bool read_keyed_null_policy_kind(Context& c, const Node& n, NullPolicyKind& kind) {
  static const auto kinds = decode::Enum<NullPolicyKind>(
      "NullPolicy",
      {{"skip", NullPolicyKind::Skip}, {"send_null", NullPolicyKind::SendNull}, {"default", NullPolicyKind::Default}});
  return kinds.decode(c, n, kind);
}

bool read_null_policy_kind(Context& c, const Node& n, NullPolicyKind& kind) {
  if (n.kind != Kind::String) return c.invalid_type(n, "variant identifier");
  auto read = visit_null_policy_kind(n.text());
  if (!read) return c.fail(read.error().message);
  kind = *read;
  return true;
}

bool decode_null_policy(Context& c, const Node& n, NullPolicy& out) {
  const std::string_view name = decoding_name(SyncRecord::NullPolicy);
  if (n.kind == Kind::Sequence) {
    const auto& items = n.items();
    if (items.size() < 2) return c.fail(fmt::format("invalid length {}, expected {}", items.size(), name));
    NullPolicyKind kind{};
    if (!read_null_policy_kind(c, items[0], kind) || !read_null_policy_content(c, kind, &items[1], out)) return false;
    if (items.size() > 2) {
      if (c.dialect() == decode::Dialect::Json)
        return c.record(decode::Category::Syntax, "trailing characters", std::nullopt);
      return c.fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()));
    }
    return true;
  }
  if (n.kind != Kind::Mapping) return c.invalid_type(n, name);
  // The keys are read in the order they stand, so the first fault met is the
  // one told; a value ahead of its kind waits until the kind is known.
  std::optional<NullPolicyKind> kind;
  const Node* content = nullptr;
  bool content_read = false;
  for (const auto& e : n.entries()) {
    if (e.key == "kind") {
      if (kind) return c.fail("duplicate field `kind`");
      NullPolicyKind read{};
      if (!read_keyed_null_policy_kind(c, e.value, read)) return false;
      kind = read;
      if (content != nullptr) {
        if (!read_null_policy_content(c, *kind, content, out)) return false;
        content_read = true;
      }
    } else if (e.key == "value") {
      if (content != nullptr) return c.fail("duplicate field `value`");
      content = &e.value;
      if (kind) {
        if (!read_null_policy_content(c, *kind, content, out)) return false;
        content_read = true;
      }
    }
  }
  if (!kind) return c.fail("missing field `kind`");
  if (content_read) return true;
  return read_null_policy_content(c, *kind, nullptr, out);
}

template <class T>
bool read_value(Context& c, const Node& n, T& out) {
  return decode::decode_value(c, n, out);
}

bool has_column(const std::vector<Column>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; });
}

const ObjectField* field_of(const ObjectSpec& o, std::string_view name) {
  for (const auto& [field, spec] : o.fields)
    if (field == name) return &spec;
  return nullptr;
}

bool mapped(const SyncSettings& s, std::string_view name) {
  return std::any_of(s.mapping.begin(), s.mapping.end(), [&](const auto& m) { return m.first == name; });
}

bool blank(std::string_view text) { return text::trim_unicode(text).empty(); }

// Unicode scalar values, the bytes that do not continue a character.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
}

}  // namespace

std::string_view mode_label(Mode mode) {
  switch (mode) {
    case Mode::FullRefresh:
      return "Full refresh";
    case Mode::Incremental:
      return "Incremental";
    case Mode::HashDiff:
      return "Changed rows";
  }
  return "";
}

const manifest::KindShape<NullPolicy>& decode_shape(decode::Tag<NullPolicy>) {
  static constexpr manifest::KindShape<NullPolicy> shape(decode_null_policy);
  return shape;
}

const decode::Struct<MappedValue>& decode_shape(decode::Tag<MappedValue>) {
  static const auto s = decode::Struct<MappedValue>("MappedValue", decode::Unknown::Refuse)
                            .optional("column", &MappedValue::column)
                            .optional("value", &MappedValue::value)
                            .optional("nullPolicy", &MappedValue::null_policy)
                            .defaulted("transforms", &MappedValue::transforms)
                            .short_array_form();
  return s;
}

const decode::Struct<SyncTarget>& decode_shape(decode::Tag<SyncTarget>) {
  static const auto s = decode::Struct<SyncTarget>("SyncTarget", decode::Unknown::Refuse)
                            .optional("id", &SyncTarget::id)
                            .optional("name", &SyncTarget::name)
                            .short_array_form();
  return s;
}

const decode::Struct<SyncSettings>& decode_shape(decode::Tag<SyncSettings>) {
  static const auto s = decode::Struct<SyncSettings>("SyncSettings", decode::Unknown::Refuse)
                            .required("object", &SyncSettings::object)
                            .required("mode", &SyncSettings::mode)
                            .custom("mapping", Presence::Defaulted,
                                    [](Context& c, const Node& n, SyncSettings& out) {
                                      return read_entries(c, n, out.mapping, read_value<MappedValue>);
                                    })
                            .defaulted("properties", &SyncSettings::properties)
                            .optional("cursor", &SyncSettings::cursor)
                            .optional("key", &SyncSettings::key)
                            .defaulted("sendNulls", &SyncSettings::send_nulls)
                            .optional("operation", &SyncSettings::operation)
                            .optional("phoneCountry", &SyncSettings::phone_country)
                            .optional("target", &SyncSettings::target)
                            .custom("settings", Presence::Defaulted,
                                    [](Context& c, const Node& n, SyncSettings& out) {
                                      return read_entries(c, n, out.settings, reading::any_value);
                                    })
                            .optional("maxRemovalPercent", &SyncSettings::max_removal_percent)
                            .short_array_form();
  return s;
}

std::expected<SyncSettings, std::string> read_settings(const nlohmann::ordered_json& value) {
  // A value holds each key once; read again from its text, it is read with
  // the words of a value rather than of a text (no positions, and a list
  // form too long for its record says so).
  auto doc = decode::read_json_document(value.dump());
  auto read = decode::from_node<SyncSettings>(doc.root, decode::Dialect::Buffered);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<SyncSettings, decode::Error> read_settings_text(std::string_view text) {
  return decode::from_json<SyncSettings>(text);
}

std::string one_of_labels(const ObjectSpec& object) {
  std::vector<std::string_view> labels;
  for (const auto& name : object.require_one_of)
    if (const auto* f = field_of(object, name)) labels.push_back(f->label);
  if (labels.empty()) return {};
  if (labels.size() == 1) return std::string(labels[0]);
  std::string out;
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
  return fmt::format("{} or {}", out, labels.back());
}

namespace {

std::string no_column(std::string_view label, std::string_view column) {
  return fmt::format("{}: the input has no column {}.", label, column);
}

std::string no_field(const ObjectSpec& o, std::string_view name) {
  return fmt::format("{} has no field {}.", o.label, name);
}

std::string_view field_label(const ObjectSpec& o, const std::string& name) {
  const ObjectField* f = field_of(o, name);
  return f != nullptr ? std::string_view(f->label) : std::string_view(name);
}

}  // namespace

std::vector<std::string> SyncSettings::missing_columns(const ObjectSpec& o, const std::vector<Column>& columns) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : mapping)
    if (value.column && !value.value && !has_column(columns, *value.column))
      out.push_back(no_column(field_label(o, name), *value.column));
  for (const auto& p : properties)
    if (!has_column(columns, p)) out.push_back(no_column("Properties", p));
  if (cursor && !has_column(columns, *cursor)) out.push_back(no_column("Cursor", *cursor));
  return out;
}

std::vector<std::string> SyncSettings::unknown_fields(const ObjectSpec& o) const {
  std::vector<std::string> out;
  if (o.properties) return out;
  for (const auto& [name, value] : mapping)
    if (field_of(o, name) == nullptr) out.push_back(no_field(o, name));
  return out;
}

std::optional<std::vector<std::string>> SyncSettings::check(const ObjectSpec& o,
                                                            const std::vector<Column>& columns) const {
  std::vector<std::string> out;
  auto add = [&](std::string text) { out.push_back(std::move(text)); };
  const std::string& label = o.label;

  if (std::find(o.modes.begin(), o.modes.end(), mode) == o.modes.end())
    add(fmt::format("{} can't be sent with {}.", label, mode_label(mode)));

  for (const auto& [name, value] : mapping) {
    const ObjectField* f = field_of(o, name);
    if (f == nullptr && !o.properties) {
      add(no_field(o, name));
      continue;
    }
    // A name or fixed value goes into the row selection's SQL, which
    // cannot carry a NUL byte: every run would fail on it.
    if (f == nullptr && sqltext::has_nul(name)) {
      add("Properties: a name holds a NUL byte, which SQL text cannot carry.");
      continue;
    }
    if (value.column.has_value() == value.value.has_value())
      add(fmt::format("{}: map a column or a value.", field_label(o, name)));
    else if (value.column && !has_column(columns, *value.column))
      add(no_column(field_label(o, name), *value.column));
    else if (value.value && sqltext::has_nul(*value.value))
      add(fmt::format("{}: the value holds a NUL byte, which SQL text cannot carry.", field_label(o, name)));
  }

  auto exempt = [](const ObjectField& f) { return f.otherwise == Otherwise::RowHash; };
  for (const auto& [name, f] : o.fields)
    if (f.required && !exempt(f) && !mapped(*this, name)) add(fmt::format("{} is required: map it.", f.label));

  // The fields a row carries, the mapped ones and those made from the row's
  // hash, are the members of one struct in the row selection too: two whose
  // names differ only in ASCII letter case stopped every run with a binder
  // error. A file may hold such a pair; a sync that carries one of them runs.
  std::vector<std::string_view> carried;
  for (const auto& [name, f] : o.fields) {
    if (f.otherwise != Otherwise::RowHash && !mapped(*this, name)) continue;
    auto same =
        std::find_if(carried.begin(), carried.end(), [&](std::string_view c) { return text::iequals(c, name); });
    if (same != carried.end()) {
      add(fmt::format("Fields {} and {} differ only in letter case, and a row can carry only one of them.", *same,
                      name));
      continue;
    }
    carried.push_back(name);
  }

  if (!o.require_one_of.empty() &&
      std::none_of(o.require_one_of.begin(), o.require_one_of.end(), [&](const auto& n) { return mapped(*this, n); }))
    add(fmt::format("Map {}.", one_of_labels(o)));

  if (operation) {
    if (!o.operation) {
      add(fmt::format("{} has no choice of how rows are written.", label));
    } else if (std::none_of(o.operation->choices.begin(), o.operation->choices.end(),
                            [&](const auto& c) { return c.first == *operation; })) {
      add(fmt::format("{}: {} is not a choice.", o.operation->label, *operation));
    }
  }

  if (!o.target && target) add(fmt::format("{} has no list to pick.", label));
  if (o.target && !target) add(fmt::format("Choose the {}.", o.target->label));
  if (o.target && target) {
    bool filled = (target->id && !blank(*target->id)) || (target->name && !blank(*target->name));
    if (!filled) add(fmt::format("{}: pick one or give the new one a name.", o.target->label));
    if (target->name && characters(*target->name) > 255)
      add(fmt::format("{} name: 255 characters at most.", o.target->label));
  }

  if (o.operation && !o.operation->choices.empty()) {
    const auto& choices = o.operation->choices;
    auto chosen =
        operation ? std::find_if(choices.begin(), choices.end(), [&](const auto& c) { return c.first == *operation; })
                  : choices.begin();
    if (chosen != choices.end() && chosen->second.remove_missing && mode != Mode::HashDiff)
      add(fmt::format("{} needs Changed rows.", chosen->second.label));
  }

  if (phone_country && !normalise::country_id(*phone_country))
    add(fmt::format("Default phone country: {} is not a country code, such as GB or US.", *phone_country));

  if (!properties.empty() && !o.properties) add(fmt::format("{} takes no extra properties.", label));
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const auto& p = properties[i];
    if (!has_column(columns, p)) add(no_column("Properties", p));
    if (std::find(properties.begin(), properties.begin() + static_cast<std::ptrdiff_t>(i), p) !=
        properties.begin() + static_cast<std::ptrdiff_t>(i))
      add(fmt::format("Properties: {} is listed twice.", p));
  }
  // The extra properties are the members of one struct in the row
  // selection, whose names DuckDB tells apart only beyond ASCII letter case:
  // a mapped Plan beside a listed plan stopped every run with a binder error.
  if (o.properties) {
    std::vector<std::string_view> sent(properties.begin(), properties.end());
    for (const auto& [name, value] : mapping) {
      if (field_of(o, name) != nullptr || std::find(properties.begin(), properties.end(), name) != properties.end())
        continue;
      auto same = std::find_if(sent.begin(), sent.end(), [&](std::string_view s) { return text::iequals(s, name); });
      if (same != sent.end()) {
        add(fmt::format("Properties: {} and {} differ only in letter case; rename one.", *same, name));
        continue;
      }
      sent.push_back(name);
    }
  }

  if (max_removal_percent && *max_removal_percent > 100) add("Max removal percent must be between 0 and 100.");

  if (cursor && !has_column(columns, *cursor)) add(no_column("Cursor", *cursor));

  for (const auto& [key, value] : settings) {
    bool known = std::any_of(o.settings.begin(), o.settings.end(), [&](const auto& s) { return s.key == key; });
    if (!known) add(fmt::format("{} has no setting {}.", label, key));
  }
  for (const auto& spec : o.settings) {
    auto given = std::find_if(settings.begin(), settings.end(), [&](const auto& s) { return s.first == spec.key; });
    const nlohmann::ordered_json* v = given != settings.end() ? given->second.get() : spec.default_value.get();
    bool missing = v == nullptr || v->is_null() || (v->is_string() && blank(v->get_ref<const std::string&>()));
    if (missing && spec.required) {
      add(fmt::format("{} is required.", spec.label));
      continue;
    }
    if (v == nullptr || v->is_null() || spec.kind != SettingKind::Choice || spec.options.empty()) continue;
    bool ok = v->is_string() && std::any_of(spec.options.begin(), spec.options.end(), [&](const auto& opt) {
                return opt.value == v->get_ref<const std::string&>();
              });
    if (!ok) add(fmt::format("{}: invalid choice.", spec.label));
  }

  if (mode == Mode::Incremental && !cursor)
    add("Incremental needs a cursor column, such as extracted_at or updated_at.");
  if (mode == Mode::HashDiff) {
    const std::optional<std::string>& k = key ? key : o.key;
    if (!k) {
      if (!o.row_is_key) add("Changed rows needs a key field.");
    } else if (const ObjectField* f = field_of(o, *k); f == nullptr) {
      add(fmt::format("{} has no field {}.", label, *k));
    } else if (!mapped(*this, *k) && !exempt(*f)) {
      add(fmt::format("Changed rows needs {} mapped, as each row's key.", f->label));
    }
  }

  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tarvo_ingest::destination::sync
