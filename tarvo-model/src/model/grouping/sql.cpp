// model/grouping/sql.cpp: property expressions, rule predicates and the CASE.
#include "model/grouping/sql.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "decode/json_reader.hpp"
#include "model/formula/formula.hpp"
#include "model/grouping/property.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"
#include "text/regex.hpp"
#include "text/trim.hpp"

namespace tarvo_model::grouping {

std::string quote_literal(std::string_view s) { return sqltext::literal(s); }

std::string quote_identifier(std::string_view s) { return sqltext::identifier(s); }

std::string top_path(std::string_view name) { return sqltext::json_key_path(name); }
// The shared path is $."key"; the nested one puts `properties.` after its `$.`.
std::string nested_path(std::string_view name) {
  return name == "*" ? "/properties/*" : "$.properties." + sqltext::json_member_path(name).substr(2);
}

std::string scalar_json_sql(std::string_view value) {
  return fmt::format(
      "CASE WHEN json_type({0}) IN ('OBJECT', 'ARRAY', 'NULL') THEN NULL ELSE json_extract_string({0}, '$') END",
      value);
}

namespace {

// The campaign fields of the events' `marketing`. Another name that begins
// with utm_ (utm_adgroup) is a property of the JSON alone: read as a field it
// stopped every statement that named it, since `marketing` has no such field.
// The warehouse reads a field's name whatever its case, so utm_Source is the
// field utm_source.
bool marketing_field(std::string_view name) {
  constexpr std::array<std::string_view, 10> kFields = {
      "utm_source", "utm_medium",          "utm_campaign",    "utm_content",         "utm_term",
      "utm_id",     "utm_source_platform", "utm_campaign_id", "utm_creative_format", "utm_marketing_tactic"};
  return std::any_of(kFields.begin(), kFields.end(), [&](std::string_view f) { return text::iequals(f, name); });
}

}  // namespace

std::string property_sql_over(std::string_view name, std::string_view json_value) {
  if (name == "event_name") return "event_name";
  std::string column;
  if (name.starts_with("utm_") && marketing_field(name)) {
    column = "marketing." + quote_identifier(name);
  } else if (name == "referrer") {
    column = "marketing.referrer_url";
  } else if (name == "referring_domain") {
    column = "marketing.referring_domain";
  } else if (name == "current_url") {
    column = "page.url";
  } else if (name == "current_domain") {
    column = "page.domain";
  } else if (name == "current_page_title") {
    column = "page.title";
  } else if (name == "session_id") {
    column = "session_id";
  } else {
    constexpr std::array<std::string_view, 7> kClickIds = {"gclid",  "fbclid",  "ttclid",   "wbraid",
                                                           "gbraid", "msclkid", "li_fat_id"};
    if (std::find(kClickIds.begin(), kClickIds.end(), name) != kClickIds.end())
      column = fmt::format("CASE WHEN marketing.click_id_type = {} THEN marketing.click_id END", quote_literal(name));
  }
  if (column.empty()) return std::string(json_value);
  return fmt::format("COALESCE(CAST({} AS VARCHAR), {})", column, json_value);
}

std::string property_sql(std::string_view name) {
  auto read = [](const std::string& path) {
    return scalar_json_sql(fmt::format("json_extract(properties, {})", quote_literal(path)));
  };
  return property_sql_over(name, fmt::format("COALESCE({}, {})", read(top_path(name)), read(nested_path(name))));
}

std::string regex_escape(std::string_view s) {
  constexpr std::string_view kSpecial = ".*+?^${}()|[]\\";
  std::string out;
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string website_domains_pattern(const std::vector<std::string>& domains) {
  std::string alternatives;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i) alternatives += '|';
    alternatives += regex_escape(domains[i]);
  }
  return fmt::format("(?i)^(?:https?://|//)?(?:[a-z0-9-]+\\.)*(?:{})\\.?(?::[0-9]+)?(?:[/?#]|$)", alternatives);
}

std::string value_text(const decode::Node& value) {
  switch (value.kind) {
    case decode::Kind::String:
      return std::string(value.text());
    case decode::Kind::Null:
      return "";
    case decode::Kind::Sequence:
      return value.items().empty() ? "" : value_text(value.items()[0]);
    default:
      return json_text(value);
  }
}

std::string prepared_column_name(std::string_view name) {
  if (name == "event_name") return "event_name";
  // The warehouse reads column names whatever their case, and properties
  // are told apart by it: Plan and plan made two columns of one name, and the
  // view over them could not be made. A capital is written as a caret and its
  // small letter, and a caret as two, so each property has a name of its own.
  std::string column = "__gp_";
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      column += '^';
      column += static_cast<char>(c - 'A' + 'a');
    } else if (c == '^') {
      column += "^^";
    } else {
      column += c;
    }
  }
  // The prepared rows hold the list of JSON values as __gp_json: the
  // property json takes a caret after its name (a caret is never left alone
  // otherwise), where its column and the list were one name and the view
  // could not leave both out.
  if (column == "__gp_json") column += '^';
  return quote_identifier(column);
}

namespace {

std::unexpected<GroupingError> rule_error(std::string message) {
  return std::unexpected(errs::failure(GroupingErrorKind::Rule, std::move(message)));
}

const std::vector<std::string>& builtin_list(std::string_view word) {
  static const std::vector<std::string> paid = {"cpc", "ppc", "paidsearch", "cpm", "display", "social_paid"};
  static const std::vector<std::string> search = {"google.com", "bing.com",  "duckduckgo.com", "yahoo.com",
                                                  "yandex.com", "baidu.com", "ecosia.org",     "brave.com"};
  static const std::vector<std::string> social = {
      "facebook.com",  "m.facebook.com", "l.facebook.com", "lm.facebook.com", "instagram.com", "l.instagram.com",
      "twitter.com",   "t.co",           "x.com",          "linkedin.com",    "lnkd.in",       "reddit.com",
      "pinterest.com", "tiktok.com",     "youtube.com",    "snapchat.com"};
  static const std::vector<std::string> none;
  if (word == "paid") return paid;
  if (word == "search") return search;
  if (word == "social") return social;
  return none;
}

std::string reference(std::string_view property, GroupingMode mode) {
  switch (mode) {
    case GroupingMode::EventRows:
      return property_sql(property);
    case GroupingMode::AdRows:
      return quote_identifier(property);
    case GroupingMode::PreparedEvents:
      break;
  }
  return prepared_column_name(property);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// No parts: FALSE; one: itself; several: joined by the operator, in parentheses.
std::string combined(const std::vector<std::string>& parts, std::string_view op) {
  if (parts.empty()) return "FALSE";
  if (parts.size() == 1) return parts[0];
  return "(" + joined(parts, fmt::format(" {} ", op)) + ")";
}

}  // namespace

std::expected<std::vector<std::string>, GroupingError> list_items(const decode::Node& value) {
  std::vector<std::string> items;
  if (value.kind == decode::Kind::Sequence) {
    for (const auto& item : value.items()) {
      std::string t = value_text(item);
      auto trimmed = text::trim_unicode(t);
      if (!trimmed.empty()) items.emplace_back(trimmed);
    }
    return items;
  }
  std::string whole = value_text(value);
  std::string_view t = text::trim_unicode(whole);
  if (t.size() > 3 && t.starts_with("{{") && t.ends_with("}}")) {
    std::string_view word = text::trim_unicode(t.substr(2, t.size() - 4));
    const auto& list = builtin_list(word);
    if (list.empty()) return rule_error(fmt::format("Unknown value token: {{{{{}}}}}", word));
    return list;
  }
  if (t.starts_with("[")) {
    auto doc = decode::read_json(t);
    if (!doc) return rule_error(doc.error().located_message());
    for (const auto& item : doc->items()) items.push_back(value_text(item));
    return items;
  }
  std::size_t start = 0;
  while (start <= t.size()) {
    auto comma = t.find(',', start);
    auto piece =
        text::trim_unicode(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::expected<std::string, GroupingError> rule_sql(const Condition& condition, GroupingMode mode) {
  const std::string& type = condition.condition_type;
  std::string x = fmt::format("CAST({} AS VARCHAR)", reference(condition.property, mode));
  std::string v = value_text(condition.value);
  auto like = [&](std::string_view op, std::string pattern) {
    return fmt::format("{} {} {}", x, op, quote_literal(pattern));
  };
  if (type == "is set") return fmt::format("{0} IS NOT NULL AND {0} != ''", x);
  if (type == "is not set") return fmt::format("({0} IS NULL OR {0} = '')", x);
  if (type == "contains") return like("LIKE", "%" + v + "%");
  if (type == "begins with") return like("LIKE", v + "%");
  if (type == "ends with") return like("LIKE", "%" + v);
  if (type == "does not begin with") return like("NOT LIKE", v + "%");
  if (type == "does not end with") return like("NOT LIKE", "%" + v);
  if (type == "matches exactly") return like("=", v);
  // The whole value must match. Anchoring the text as "^" + V + "$" would
  // bind the anchors to the first and last alternatives only ("^a|b$" holds
  // for "ax" and "xb"), and wrapping it in a group would make a pattern with
  // an unbalanced parenthesis read as another one.
  // The warehouse refuses a whole statement over a pattern it cannot read,
  // in words of its own: such a rule is refused here with the reason.
  if (type.ends_with("match regex") || type.ends_with("matches regex")) {
    if (auto fault = text::regex_fault(v))
      return rule_error(
          fmt::format("Not a valid pattern {}: {}", quoted_name(v), formula::pattern_fault_reason(*fault)));
  }
  if (type == "matches regex") return fmt::format("regexp_full_match({}, {})", x, quote_literal(v));
  if (type == "does not match regex") return fmt::format("NOT regexp_full_match({}, {})", x, quote_literal(v));
  if (type == "partially matches regex") return fmt::format("regexp_matches({}, {})", x, quote_literal(v));
  if (type == "does not partially match regex") return fmt::format("NOT regexp_matches({}, {})", x, quote_literal(v));
  if (type == "contains (any case)")
    return fmt::format("regexp_matches({}, {})", x, quote_literal("(?i)" + regex_escape(v)));
  if (type == "is in list") {
    auto items = list_items(condition.value);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) return std::string("FALSE");
    std::vector<std::string> literals;
    for (const auto& i : *items) literals.push_back(quote_literal(i));
    return fmt::format("{} IN ({})", x, joined(literals, ", "));
  }
  return rule_error(fmt::format("Unknown rule type {}.", quoted_name(type)));
}

std::vector<std::vector<Condition>> website_domain_alternatives(const Condition& condition,
                                                                const std::vector<std::string>& domains,
                                                                bool is_direct) {
  constexpr std::array<std::string_view, 5> kReferrers = {"referrer", "$referrer", "referrer_url", "referring_domain",
                                                          "$referring_domain"};
  bool applies = !domains.empty() && condition.property_source != "ads" && condition.property_source != "user" &&
                 std::find(kReferrers.begin(), kReferrers.end(), condition.property) != kReferrers.end();
  if (!applies) return {{condition}};
  Condition own = condition;
  own.id = condition.id + ":website-domains";
  own.value = decode::Node::string(website_domains_pattern(domains));
  if (is_direct) {
    if (condition.condition_type.starts_with("does not")) return {{condition}};
    own.condition_type = "partially matches regex";
    return {{condition}, {own}};
  }
  if (condition.condition_type == "is not set") {
    own.condition_type = "partially matches regex";
    return {{condition}, {own}};
  }
  own.condition_type = "does not partially match regex";
  return {{condition, own}};
}

std::expected<std::string, GroupingError> condition_sql(const Condition& condition, GroupingMode mode,
                                                        const std::vector<std::string>& domains, bool is_direct) {
  static const std::vector<std::string> kNoDomains;
  const std::vector<std::string>* own_domains = &domains;
  if (mode == GroupingMode::AdRows) {
    constexpr std::array<std::string_view, 6> kAdColumns = {"utm_source",  "utm_medium", "utm_campaign",
                                                            "utm_content", "utm_term",   "v_ad_platform"};
    if (condition.event_name || condition.property_source == "user") return std::string("FALSE");
    if (std::find(kAdColumns.begin(), kAdColumns.end(), condition.property) == kAdColumns.end())
      return std::string("FALSE");
    own_domains = &kNoDomains;
  } else if (condition.property_source == "ads") {
    return std::string("FALSE");
  }
  auto alternatives = website_domain_alternatives(condition, *own_domains, is_direct);
  std::string predicate;
  if (alternatives.size() == 1 && alternatives[0].size() == 1) {
    auto one = rule_sql(alternatives[0][0], mode);
    if (!one) return one;
    predicate = std::move(*one);
  } else {
    std::vector<std::string> ors;
    for (const auto& alt : alternatives) {
      std::vector<std::string> ands;
      for (const auto& c : alt) {
        auto p = rule_sql(c, mode);
        if (!p) return p;
        ands.push_back(std::move(*p));
      }
      ors.push_back("(" + joined(ands, " AND ") + ")");
    }
    predicate = "(" + joined(ors, " OR ") + ")";
  }
  if (condition.event_name)
    return fmt::format("(event_name = {} AND {})", quote_literal(*condition.event_name), predicate);
  return predicate;
}

const Channel* direct_channel(const GroupingConfig& config) {
  if (config.direct_channel_id) {
    for (const auto& ch : config.channels)
      if (ch.id == *config.direct_channel_id) return &ch;
    return nullptr;
  }
  const Channel* found = nullptr;
  for (const auto& ch : config.channels) {
    std::string name(text::trim_unicode(ch.name));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (name != "direct") continue;
    if (found) return nullptr;
    found = &ch;
  }
  return found;
}

std::expected<std::string, GroupingError> case_expression(const GroupingConfig& config, GroupingMode mode) {
  const Channel* direct = direct_channel(config);
  std::vector<std::string> whens;
  for (const auto& ch : config.channels) {
    std::vector<std::string> groups;
    for (const auto& grp : ch.condition_groups) {
      std::vector<std::string> conditions;
      for (const auto& c : grp.conditions) {
        auto sql = condition_sql(c, mode, config.website_domains, &ch == direct);
        if (!sql) return sql;
        conditions.push_back(std::move(*sql));
      }
      groups.push_back(combined(conditions, grp.op));
    }
    whens.push_back(fmt::format("WHEN {} THEN {}", combined(groups, ch.group_operator), quote_literal(ch.name)));
  }
  std::string otherwise = config.unmatched_channel && config.unmatched_channel->enabled
                              ? quote_literal(config.unmatched_channel->label)
                              : std::string("CAST(NULL AS VARCHAR)");
  if (whens.empty()) return otherwise;
  return fmt::format("CASE\n     {}\n     ELSE {}\n   END", joined(whens, "\n     "), otherwise);
}

}  // namespace tarvo_model::grouping
