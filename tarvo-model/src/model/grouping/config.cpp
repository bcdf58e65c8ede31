// model/grouping/config.cpp: reading, writing and checking a grouping.
#include "model/grouping/config.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "decode/json_writer.hpp"
#include "decode/number_text.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_model::grouping {

std::string default_dimension() { return "channel"; }
std::string default_source() { return "events"; }
std::string or_text() { return "OR"; }
std::string and_text() { return "AND"; }
std::string event_text() { return "event"; }

namespace {

// An optional key that null also leaves absent, and that an array form may
// leave out.
template <class T>
decode::Struct<T>& nullable(decode::Struct<T>& s, std::string key, std::optional<std::string> T::*member) {
  return s.custom(std::move(key), decode::Presence::Defaulted,
                  [member](decode::Context& c, const decode::Node& n, T& out) {
                    if (decode::is_null(c, n)) {
                      (out.*member).reset();
                      return true;
                    }
                    return decode::decode_string(c, n, (out.*member).emplace());
                  });
}

}  // namespace

const decode::Struct<Condition>& decode_shape(decode::Tag<Condition>) {
  static const auto shape = [] {
    decode::Struct<Condition> s("Condition");
    s.required("id", &Condition::id).required("property", &Condition::property);
    s.defaulted("propertySource", &Condition::property_source);
    nullable(s, "eventName", &Condition::event_name);
    s.required("conditionType", &Condition::condition_type);
    s.custom("value", decode::Presence::Defaulted, [](decode::Context& c, const decode::Node& n, Condition& out) {
      return decode::decode_node(c, n, out.value);
    });
    return s;
  }();
  return shape;
}

const decode::Struct<ConditionGroup>& decode_shape(decode::Tag<ConditionGroup>) {
  static const auto shape = decode::Struct<ConditionGroup>("ConditionGroup")
                                .required("id", &ConditionGroup::id)
                                .defaulted("operator", &ConditionGroup::op)
                                .defaulted("conditions", &ConditionGroup::conditions);
  return shape;
}

const decode::Struct<Channel>& decode_shape(decode::Tag<Channel>) {
  static const auto shape = [] {
    decode::Struct<Channel> s("Channel");
    s.required("id", &Channel::id).required("name", &Channel::name);
    nullable(s, "description", &Channel::description);
    s.defaulted("groupOperator", &Channel::group_operator).defaulted("conditionGroups", &Channel::condition_groups);
    return s;
  }();
  return shape;
}

const decode::Struct<Unmatched>& decode_shape(decode::Tag<Unmatched>) {
  static const auto shape = [] {
    decode::Struct<Unmatched> s("Unmatched");
    s.required("enabled", &Unmatched::enabled).required("label", &Unmatched::label);
    nullable(s, "description", &Unmatched::description);
    return s;
  }();
  return shape;
}

const decode::Struct<GroupingConfig>& decode_shape(decode::Tag<GroupingConfig>) {
  static const auto shape = [] {
    decode::Struct<GroupingConfig> s("GroupingConfig");
    s.defaulted("dimension", &GroupingConfig::dimension)
        .defaulted("propertySource", &GroupingConfig::property_source)
        .required("channels", &GroupingConfig::channels);
    s.custom("unmatchedChannel", decode::Presence::Defaulted,
             [](decode::Context& c, const decode::Node& n, GroupingConfig& out) {
               if (decode::is_null(c, n)) {
                 out.unmatched_channel.reset();
                 return true;
               }
               return decode::decode_value(c, n, out.unmatched_channel.emplace());
             });
    nullable(s, "directChannelId", &GroupingConfig::direct_channel_id);
    s.defaulted("websiteDomains", &GroupingConfig::website_domains);
    return s;
  }();
  return shape;
}

std::expected<GroupingConfig, decode::Error> read(const decode::Node& value) {
  return decode::from_node<GroupingConfig>(value, decode::Dialect::Json);
}

std::expected<GroupingConfig, decode::Error> read(std::string_view json) {
  return decode::from_json<GroupingConfig>(json);
}

namespace {

// Writes JSON compactly or with one space of indentation a level.
class Out {
 public:
  explicit Out(bool pretty) : pretty_(pretty) {}

  void open(char c) {
    out_ += c;
    ++level_;
    first_ = true;
  }
  void close(char c) {
    --level_;
    if (!first_) line();
    out_ += c;
    first_ = false;
  }
  void key(std::string_view k) {
    item();
    decode::append_json_string(out_, k);
    out_ += pretty_ ? ": " : ":";
    keyed_ = true;
  }
  void string(std::string_view s) {
    item();
    decode::append_json_string(out_, s);
  }
  void raw(std::string_view s) {
    item();
    out_ += s;
  }
  void begin_object() {
    item();
    open('{');
  }
  void begin_array() {
    item();
    open('[');
  }
  void end_object() { close('}'); }
  void end_array() { close(']'); }

  void node(const decode::Node& n) {
    switch (n.kind) {
      case decode::Kind::Null:
        raw("null");
        break;
      case decode::Kind::Bool:
        raw(n.boolean ? "true" : "false");
        break;
      case decode::Kind::Integer:
        raw(n.negative ? fmt::format("{}", n.signed_value()) : fmt::format("{}", n.unsigned_value()));
        break;
      case decode::Kind::Float:
        raw(decode::f64_text(n.number()));
        break;
      case decode::Kind::String:
        string(n.text());
        break;
      case decode::Kind::Sequence:
        begin_array();
        for (const auto& i : n.items()) node(i);
        end_array();
        break;
      case decode::Kind::Mapping:
        begin_object();
        for (const auto& e : n.entries()) {
          key(e.key);
          node(e.value);
        }
        end_object();
        break;
      case decode::Kind::Broken:
        raw("null");
        break;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // Before a value: its separator and line, unless it follows its key.
  void item() {
    if (keyed_) {
      keyed_ = false;
      return;
    }
    if (level_ == 0) return;
    if (!first_) out_ += ',';
    first_ = false;
    line();
  }
  void line() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level_), ' ');
  }

  bool pretty_;
  std::string out_;
  int level_ = 0;
  bool first_ = true;
  bool keyed_ = false;
};

void put_optional(Out& o, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  o.key(key);
  o.string(*v);
}

void put(Out& o, std::string_view key, std::string_view v) {
  o.key(key);
  o.string(v);
}

void write_config(Out& o, const GroupingConfig& g) {
  o.begin_object();
  put(o, "dimension", g.dimension);
  put(o, "propertySource", g.property_source);
  o.key("channels");
  o.begin_array();
  for (const auto& ch : g.channels) {
    o.begin_object();
    put(o, "id", ch.id);
    put(o, "name", ch.name);
    put_optional(o, "description", ch.description);
    put(o, "groupOperator", ch.group_operator);
    o.key("conditionGroups");
    o.begin_array();
    for (const auto& grp : ch.condition_groups) {
      o.begin_object();
      put(o, "id", grp.id);
      put(o, "operator", grp.op);
      o.key("conditions");
      o.begin_array();
      for (const auto& c : grp.conditions) {
        o.begin_object();
        put(o, "id", c.id);
        put(o, "property", c.property);
        put(o, "propertySource", c.property_source);
        put_optional(o, "eventName", c.event_name);
        put(o, "conditionType", c.condition_type);
        o.key("value");
        o.node(c.value);
        o.end_object();
      }
      o.end_array();
      o.end_object();
    }
    o.end_array();
    o.end_object();
  }
  o.end_array();
  if (g.unmatched_channel) {
    o.key("unmatchedChannel");
    o.begin_object();
    o.key("enabled");
    o.raw(g.unmatched_channel->enabled ? "true" : "false");
    put(o, "label", g.unmatched_channel->label);
    put_optional(o, "description", g.unmatched_channel->description);
    o.end_object();
  }
  put_optional(o, "directChannelId", g.direct_channel_id);
  if (!g.website_domains.empty()) {
    o.key("websiteDomains");
    o.begin_array();
    for (const auto& d : g.website_domains) o.string(d);
    o.end_array();
  }
  o.end_object();
}

}  // namespace

std::string write(const GroupingConfig& config) {
  Out o(false);
  write_config(o, config);
  return o.take();
}

std::string write_pretty(const GroupingConfig& config) {
  Out o(true);
  write_config(o, config);
  return o.take();
}

std::string json_text(const decode::Node& value) {
  Out o(false);
  o.node(value);
  return o.take();
}

std::string quoted_name(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f)
          out += fmt::format("\\u{{{:x}}}", u);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A non-empty name starting with a letter or underscore, then letters, digits,
// underscores and whatever `more` allows.
bool is_name(std::string_view s, std::string_view more) {
  if (s.empty() || !(ascii_letter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) {
    return ascii_letter(c) || ascii_digit(c) || c == '_' || more.find(c) != std::string_view::npos;
  });
}

constexpr std::array<std::string_view, 14> kRuleTypes = {"is set",
                                                         "is not set",
                                                         "contains",
                                                         "contains (any case)",
                                                         "begins with",
                                                         "does not begin with",
                                                         "ends with",
                                                         "does not end with",
                                                         "matches exactly",
                                                         "matches regex",
                                                         "does not match regex",
                                                         "partially matches regex",
                                                         "does not partially match regex",
                                                         "is in list"};

std::unexpected<GroupingError> refuse(std::string message) {
  return std::unexpected(errs::failure(GroupingErrorKind::Check, std::move(message)));
}

}  // namespace

const std::vector<std::string>& event_columns() {
  // As events::view_sql selects them.
  static const std::vector<std::string> columns = {"event_name",  "timestamp",       "user_id",         "group_id",
                                                   "insert_id",   "idempotency_key", "properties",      "source_id",
                                                   "source_name", "event_key",       "identifiers",     "value",
                                                   "currency",    "source_value",    "source_currency", "marketing",
                                                   "page",        "context",         "session_id",      "vuid"};
  return columns;
}

std::expected<void, GroupingError> GroupingConfig::check() const {
  if (!is_name(dimension, "")) return refuse("The property name must be letters, digits and underscores.");
  if (property_source != "events") return refuse("qel classifies events only.");
  // Beside a column of the events of that name the view's column would be
  // renamed, and its readers would read the events' own.
  // DuckDB matches names whatever their case.
  const auto& taken = event_columns();
  if (std::find(taken.begin(), taken.end(), text::ascii_lower(dimension)) != taken.end())
    return refuse(fmt::format("Events already has a column {}; choose another property name.", dimension));
  for (const auto& ch : channels) {
    if (text::trim_unicode(ch.name).empty()) return refuse("Every group needs a name.");
    if (ch.group_operator != "AND" && ch.group_operator != "OR")
      return refuse(fmt::format("{}: condition sets combine with AND or OR.", ch.name));
    for (const auto& grp : ch.condition_groups) {
      if (grp.op != "AND" && grp.op != "OR")
        return refuse(fmt::format("{}: conditions combine with AND or OR.", ch.name));
      for (const auto& c : grp.conditions) {
        if (std::find(kRuleTypes.begin(), kRuleTypes.end(), c.condition_type) == kRuleTypes.end())
          return refuse(fmt::format("{}: unknown rule type {}.", ch.name, quoted_name(c.condition_type)));
        if (!is_name(c.property, ".$"))
          return refuse(fmt::format("{}: {} is not a property name.", ch.name, quoted_name(c.property)));
      }
    }
  }
  if (unmatched_channel && unmatched_channel->enabled && text::trim_unicode(unmatched_channel->label).empty())
    return refuse("The catch-all group needs a name.");
  return {};
}

}  // namespace tarvo_model::grouping
