/*
 * Pins the SQL that grouping rules become, both as exact text and by running it on small tables in
 * a test warehouse. The steps build on one another: a property name becomes an expression, a rule
 * a predicate over it, a condition limits that to the right kind of row, the channels become one
 * CASE, and the view adds that CASE to the events as a label column. The GroupingMode decides how
 * a property is reached: as an ad row's own column, from an event's columns and JSON, or through a
 * __gp_ column prepared in an inner query. Tests over events must call make_events before
 * add_event on their own connection. Several of them run both the view and the plain expression
 * and expect the same labels.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decode/json_reader.hpp"
#include "model/grouping/sql.hpp"
#include "model/grouping/view.hpp"
#include "support/warehouse.hpp"

namespace grouping = tarvo_model::grouping;
using grouping::GroupingMode;

namespace {

// Malformed JSON fails the test here and yields a null node, so a mistyped case is reported at its
// source and the test can still go on.
decode::Node json(const std::string& text) {
  auto n = decode::read_json(text);
  EXPECT_TRUE(n) << text;
  return n ? std::move(*n) : decode::Node::null();
}

// The value is JSON text, so a string needs its own quotes inside the C++ literal and the default
// "null" is a JSON null. The id is fixed at k, which the website domain test relies on when it
// expects the id k:website-domains.
grouping::Condition condition(std::string property, std::string type, const std::string& value = "null") {
  grouping::Condition c;
  c.id = "k";
  c.property = std::move(property);
  c.condition_type = std::move(type);
  c.value = json(value);
  return c;
}

// Builds the SQL expected for a JSON lookup: the key at the top first, then the same key under
// properties. Objects, arrays and JSON nulls count as absent at either level, so the nested key
// gets its turn after them. The name is inserted as it stands, so a caller passes it already
// escaped for the path and for the SQL string: it's is given as it''s.
std::string json_value(const std::string& name) {
  auto read = [](const std::string& path) {
    return "CASE WHEN json_type(json_extract(properties, '" + path +
           "')) IN ('OBJECT', 'ARRAY', 'NULL') THEN NULL ELSE json_extract_string(json_extract(properties, '" + path +
           "'), '$') END";
  };
  return "COALESCE(" + read("$.\"" + name + "\"") + ", " + read("$.properties.\"" + name + "\"") + ")";
}

// The canonical event columns the grouping SQL reads, one row an event.
void make_events(duck::Connection& conn) {
  // The schema statement can be repeated but the table statement cannot, so this is called once
  // per connection. The fields of marketing are a closed list, which is why a name outside it,
  // such as utm_adgroup, can come from the JSON alone.
  model_test::run(conn, "CREATE SCHEMA IF NOT EXISTS models");
  model_test::run(conn,
                  "CREATE TABLE models.events (n INTEGER, event_name VARCHAR, session_id VARCHAR, properties JSON, "
                  "marketing STRUCT(utm_source VARCHAR, utm_medium VARCHAR, utm_campaign VARCHAR, utm_content VARCHAR, "
                  "utm_term VARCHAR, utm_id VARCHAR, utm_source_platform VARCHAR, utm_campaign_id VARCHAR, "
                  "utm_creative_format VARCHAR, utm_marketing_tactic VARCHAR, click_id VARCHAR, click_id_type VARCHAR, "
                  "referrer_url VARCHAR, referring_domain VARCHAR), "
                  "page STRUCT(url VARCHAR, domain VARCHAR, path VARCHAR, title VARCHAR))");
}

// The defaults describe a page view with no marketing data and an empty JSON object, the row that
// the default grouping labels Direct.
struct Event {
  std::string properties = "{}";
  std::map<std::string, std::string> marketing;
  std::string event_name = "page_view";
};

// Each field of the struct is written, with NULL for those the event does not give. The loop walks
// the fixed list and not the event's map, so a key of the map that is not in the list adds nothing
// to the row. The session and the page are the same for each event.
void add_event(duck::Connection& conn, int n, const Event& e) {
  const char* fields[] = {
      "utm_source", "utm_medium",          "utm_campaign",    "utm_content",         "utm_term",
      "utm_id",     "utm_source_platform", "utm_campaign_id", "utm_creative_format", "utm_marketing_tactic",
      "click_id",   "click_id_type",       "referrer_url",    "referring_domain"};
  std::string m = "{";
  for (const char* f : fields) {
    // The text starts as a single brace, so a length above 1 means a field has already been
    // written and a comma is due.
    if (m.size() > 1) m += ", ";
    auto it = e.marketing.find(f);
    m += "'" + std::string(f) + "': " + (it == e.marketing.end() ? "NULL" : grouping::quote_literal(it->second));
  }
  m += "}";
  model_test::run(conn, "INSERT INTO models.events VALUES (" + std::to_string(n) + ", " +
                            grouping::quote_literal(e.event_name) + ", 's1', " + grouping::quote_literal(e.properties) +
                            ", " + m + ", {'url': 'https://shop.example/p', 'domain': 'shop.example', 'path': '/p', " +
                            "'title': 'P'})");
}

// The n of the rows where `predicate` holds, in order, as "1,3".
std::string rows_where(duck::Connection& conn, const std::string& table, const std::string& predicate) {
  // An aggregate over no rows is NULL, and COALESCE turns that into the empty text, so a predicate
  // that matches nothing gives "" and can be compared like the rest. The ORDER BY inside the
  // aggregate keeps the result stable.
  auto v = model_test::cell(conn, "SELECT COALESCE(string_agg(CAST(n AS VARCHAR), ',' ORDER BY n), '') FROM " + table +
                                      " WHERE " + predicate);
  return v.value_or("<null>");
}

}  // namespace

// A mapped column is cast to text and tried first, with the JSON as the fallback when it is NULL;
// event_name alone is used bare. Case counts for names such as referrer, so Referrer goes to the
// JSON, but a utm_ name finds its field in any case and keeps its own spelling in the SQL. A click
// id counts only when the row's type matches, otherwise the CASE gives NULL and the JSON is asked
// for gclid.
TEST(GroupingPropertySql, MapsColumnsAndFallsBackToTheJson) {
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"event_name", "event_name"},
      {"utm_campaign", "COALESCE(CAST(marketing.\"utm_campaign\" AS VARCHAR), " + json_value("utm_campaign") + ")"},
      {"utm_", json_value("utm_")},
      {"plan", json_value("plan")},
      {"referrer", "COALESCE(CAST(marketing.referrer_url AS VARCHAR), " + json_value("referrer") + ")"},
      {"referring_domain",
       "COALESCE(CAST(marketing.referring_domain AS VARCHAR), " + json_value("referring_domain") + ")"},
      {"current_url", "COALESCE(CAST(page.url AS VARCHAR), " + json_value("current_url") + ")"},
      {"current_domain", "COALESCE(CAST(page.domain AS VARCHAR), " + json_value("current_domain") + ")"},
      {"current_page_title", "COALESCE(CAST(page.title AS VARCHAR), " + json_value("current_page_title") + ")"},
      {"session_id", "COALESCE(CAST(session_id AS VARCHAR), " + json_value("session_id") + ")"},
      {"gclid", "COALESCE(CAST(CASE WHEN marketing.click_id_type = 'gclid' THEN marketing.click_id END AS VARCHAR), " +
                    json_value("gclid") + ")"},
      {"Referrer", json_value("Referrer")},
      // A utm_ name that is no field of `marketing` is read from the JSON alone,
      // a quote in it staying inside its path key.
      {"utm_a\"b", json_value("utm_a\\\"b")},
      {"utm_adgroup", json_value("utm_adgroup")},
      {"utm_Term", "COALESCE(CAST(marketing.\"utm_Term\" AS VARCHAR), " + json_value("utm_Term") + ")"},
      {"it's", json_value("it''s")},
  };
  for (const auto& c : cases) EXPECT_EQ(grouping::property_sql(c.name), c.sql) << c.name;
}

// One row serves all the cases. The key plain exists at both levels and the top one wins, while
// nested is found only under properties. The row's click id is of type fbclid, so asking for
// fbclid gives F1 and asking for gclid falls through to the JSON.
TEST(GroupingPropertySql, ReadsExactlyTheNamedKeyWhateverItHolds) {
  auto conn = model_test::warehouse();
  make_events(conn);
  add_event(conn, 1,
            {.properties = R"({"a'b": "quote", "x') OR ('1": "injection", "ends\\": "backslash", "say \"hi\"": "dq",)"
                           R"( "plain": "top", "properties": {"nested": "inner", "plain": "shadowed"},)"
                           R"( "obj": {"k": 1}, "nul": null, "num": 5, "gclid": "from-json", "*": "star"})",
             .marketing = {{"utm_source", "google"}, {"click_id_type", "fbclid"}, {"click_id", "F1"}}});
  // The patch adds one key to the JSON already in the row and leaves the others in place. Since
  // marketing has no such field, the lookup for utm_adgroup has only the JSON to find it in.
  model_test::run(conn,
                  R"(UPDATE models.events SET properties = json_merge_patch(properties, '{"utm_adgroup": "spring"}'))");
  struct Case {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"a'b", "quote"},
      {"x') OR ('1", "injection"},
      {"*", "star"},  // the key, not the warehouse's wildcard over every key
      {"ends\\", "backslash"},
      {"say \"hi\"", "dq"},
      {"plain", "top"},
      {"nested", "inner"},
      {"obj", std::nullopt},
      {"nul", std::nullopt},
      {"num", "5"},
      {"missing", std::nullopt},
      {"utm_source", "google"},
      {"utm_Source", "google"},   // the field, whatever the case of its name
      {"utm_adgroup", "spring"},  // no field of `marketing`: the JSON's
      {"utm_campaign", std::nullopt},
      {"gclid", "from-json"},  // the row's click id is of another type
      {"fbclid", "F1"},
      {"current_domain", "shop.example"},
      {"event_name", "page_view"},
  };
  for (const auto& c : cases) {
    auto sql = grouping::property_sql(c.name);
    // A SQL NULL comes back as an empty optional, so a missing key, an object and a JSON null are
    // all expected to look the same.
    EXPECT_EQ(model_test::cell(conn, "SELECT " + sql + " FROM models.events"), c.value) << c.name << "\n" << sql;
  }
}

// On ad rows the property is a quoted column cast to text. Values become text first: 5 turns into
// '5', and an array gives its first item, so ["b+", "x"] is the pattern b+. The any-case contains
// is a regex search, so its a.b is escaped to a\.b, while the plain contains puts the value
// straight into a LIKE pattern. An empty list becomes FALSE, since IN needs at least one item.
TEST(GroupingRuleSql, WritesEachRuleType) {
  struct Case {
    const char* type;
    const char* value;
    const char* sql;
  } cases[] = {
      {"is set", "\"\"", "CAST(\"utm_source\" AS VARCHAR) IS NOT NULL AND CAST(\"utm_source\" AS VARCHAR) != ''"},
      {"is not set", "\"\"", "(CAST(\"utm_source\" AS VARCHAR) IS NULL OR CAST(\"utm_source\" AS VARCHAR) = '')"},
      {"contains", "\"it's\"", "CAST(\"utm_source\" AS VARCHAR) LIKE '%it''s%'"},
      {"begins with", "\"a\"", "CAST(\"utm_source\" AS VARCHAR) LIKE 'a%'"},
      {"ends with", "\"a\"", "CAST(\"utm_source\" AS VARCHAR) LIKE '%a'"},
      {"does not begin with", "\"a\"", "CAST(\"utm_source\" AS VARCHAR) NOT LIKE 'a%'"},
      {"does not end with", "\"a\"", "CAST(\"utm_source\" AS VARCHAR) NOT LIKE '%a'"},
      {"matches exactly", "5", "CAST(\"utm_source\" AS VARCHAR) = '5'"},
      {"matches regex", "\"a.c\"", "regexp_full_match(CAST(\"utm_source\" AS VARCHAR), 'a.c')"},
      {"does not match regex", "\"a.c\"", "NOT regexp_full_match(CAST(\"utm_source\" AS VARCHAR), 'a.c')"},
      {"partially matches regex", "[\"b+\", \"x\"]", "regexp_matches(CAST(\"utm_source\" AS VARCHAR), 'b+')"},
      {"does not partially match regex", "\"b+\"", "NOT regexp_matches(CAST(\"utm_source\" AS VARCHAR), 'b+')"},
      {"contains (any case)", "\"a.b\"", "regexp_matches(CAST(\"utm_source\" AS VARCHAR), '(?i)a\\.b')"},
      {"is in list", "\"a, b\"", "CAST(\"utm_source\" AS VARCHAR) IN ('a', 'b')"},
      {"is in list", "\"\"", "FALSE"},
  };
  for (const auto& c : cases) {
    auto sql = grouping::rule_sql(condition("utm_source", c.type, c.value), GroupingMode::AdRows);
    ASSERT_TRUE(sql) << c.type << ": " << sql.error().message();
    EXPECT_EQ(*sql, c.sql) << c.type;
  }
  // An unknown type is an error here as well, so SQL is not built from a config that skipped
  // check. The message quotes the type as a JSON string, with its inner quotes escaped, and names
  // no channel, because a rule alone does not know its own.
  auto unknown = grouping::rule_sql(condition("p", "is \"odd\""), GroupingMode::EventRows);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown rule type \"is \\\"odd\\\"\".");
  EXPECT_EQ(unknown.error().kind, grouping::GroupingErrorKind::Rule);
  // The prefix is joined to the name before quoting, and a double quote inside an identifier is
  // doubled, so a"b becomes the single column "__gp_a""b".
  EXPECT_EQ(*grouping::rule_sql(condition("a\"b", "is set"), GroupingMode::PreparedEvents),
            "CAST(\"__gp_a\"\"b\" AS VARCHAR) IS NOT NULL AND CAST(\"__gp_a\"\"b\" AS VARCHAR) != ''");
}

// Row 4 holds NULL, and in SQL a comparison with NULL is not true, nor is its negation. So row 4
// is missing even from the rules that say does not, and is found by is not set alone. Row 5, the
// empty string, counts as not set too but does satisfy the negated rules, as in 1,3,5,6,7 for does
// not begin with g.
TEST(GroupingRuleSql, EachRuleHoldsForTheRightRows) {
  auto conn = model_test::warehouse();
  model_test::run(conn,
                  "CREATE TABLE ads AS SELECT * FROM (VALUES (1, 'Google'), (2, 'google.com'), (3, 'a%b'), "
                  "(4, NULL), (5, ''), (6, 'it''s'), (7, 'axc')) AS t(n, utm_source)");
  struct Case {
    const char* type;
    const char* value;
    const char* rows;
  } cases[] = {
      {"is set", "\"\"", "1,2,3,6,7"},
      {"is not set", "\"\"", "4,5"},
      {"contains", "\"oo\"", "1,2"},
      {"contains", "\"'\"", "6"},
      {"contains", "\"%\"", "1,2,3,5,6,7"},  // the value keeps its LIKE meaning
      {"contains (any case)", "\"GOOGLE.\"", "2"},
      {"begins with", "\"g\"", "2"},
      {"does not begin with", "\"g\"", "1,3,5,6,7"},
      {"ends with", "\"com\"", "2"},
      {"does not end with", "\"com\"", "1,3,5,6,7"},
      {"matches exactly", "\"Google\"", "1"},
      {"matches exactly", "[\"axc\", \"Google\"]", "7"},
      {"matches regex", "\"a.c\"", "7"},
      {"does not match regex", "\"a.c\"", "1,2,3,5,6"},
      // Every alternative must match the whole value, not only the first its
      // start and the last its end.
      {"matches regex", "\"Goo|a.c\"", "7"},
      {"matches regex", "\"G.*|.*com\"", "1,2"},
      {"does not match regex", "\"Goo|a.c\"", "1,2,3,5,6"},
      {"partially matches regex", "\"o{2}\"", "1,2"},
      {"does not partially match regex", "\"o{2}\"", "3,5,6,7"},
      {"is in list", "[\"Google\", \" \", \"axc \"]", "1,7"},
      {"is in list", "\"Google, ,axc \"", "1,7"},
      {"is in list", "\"[\\\"Google\\\", \\\"axc \\\"]\"", "1"},
      {"is in list", "\"\"", ""},
      {"is in list", "[]", ""},
  };
  for (const auto& c : cases) {
    auto sql = grouping::rule_sql(condition("utm_source", c.type, c.value), GroupingMode::AdRows);
    ASSERT_TRUE(sql) << c.type;
    EXPECT_EQ(rows_where(conn, "ads", *sql), c.rows) << c.type << " " << c.value << "\n" << *sql;
  }
}

// The three ways to write a list differ in how they clean it. A JSON array and a comma text have
// their items trimmed and blank ones dropped, so both "a, ,b " and ["a", " ", "b "] give a and b.
// A JSON array held inside a string keeps its items untouched, the blank one included, which is
// why "axc " in that form matches no row in the test above.
TEST(GroupingRuleSql, ReadsListsTokensAndJsonArrays) {
  struct Case {
    const char* value;
    std::vector<std::string> items;
  } cases[] = {
      {R"(["a", " ", "b "])", {"a", "b"}},
      {R"("a, ,b ")", {"a", "b"}},
      {R"("[\"a\", \" \"]")", {"a", " "}},
      {R"("")", {}},
      {R"(null)", {}},
      {R"(" {{ paid }} ")", {"cpc", "ppc", "paidsearch", "cpm", "display", "social_paid"}},
      {R"("{{search}}")",
       {"google.com", "bing.com", "duckduckgo.com", "yahoo.com", "yandex.com", "baidu.com", "ecosia.org", "brave.com"}},
      {R"([1, true, ["x"]])", {"1", "true", "x"}},
      {R"(5)", {"5"}},
  };
  // A token is recognised after trimming, both outside and inside its braces, so " {{ paid }} "
  // expands to the paid list. Other kinds are turned into text item by item: 1 and true become
  // words, and a nested ["x"] gives its first item.
  for (const auto& c : cases) {
    auto items = grouping::list_items(json(c.value));
    ASSERT_TRUE(items) << c.value << ": " << items.error().message();
    EXPECT_EQ(*items, c.items) << c.value;
  }
  EXPECT_EQ(grouping::list_items(json(R"("{{social}}")"))->size(), 16u);
  struct Bad {
    const char* value;
    const char* message;
  } bad[] = {
      {R"("{{Paid}}")", "Unknown value token: {{Paid}}"},
      {R"("{{ }}")", "Unknown value token: {{}}"},
      {R"("[1,")", "EOF while parsing a value at line 1 column 3"},
      {R"("[1] x")", "trailing characters at line 1 column 5"},
  };
  // Token names are compared in exact case, so {{Paid}} is unknown, and the message shows the
  // trimmed name. Text that opens with a bracket is held to being JSON, and a parse error is
  // passed on with its position: in "[1] x" the stray x is character 5. It is not retried as a
  // comma list.
  for (const auto& b : bad) {
    auto items = grouping::list_items(json(b.value));
    ASSERT_FALSE(items) << b.value;
    EXPECT_EQ(items.error().message(), b.message) << b.value;
  }
  // "{{}}" is too short to be a token and reads as a comma list of itself.
  EXPECT_EQ(*grouping::list_items(json(R"("{{}")")), std::vector<std::string>{"{{}"});
}

// An array stands for its first item and an empty one for no text, the same as null. An object is
// written as compact JSON with its keys in the order they came, so b stays before a.
TEST(GroupingValueText, ReadsEachJsonKind) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {{R"("a b")", "a b"},
               {"null", ""},
               {"[]", ""},
               {R"(["x", "y"])", "x"},
               {"5", "5"},
               {"true", "true"},
               {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
               {"1.5", "1.5"}};
  for (const auto& c : cases) EXPECT_EQ(grouping::value_text(json(c.value)), c.text) << c.value;
  // Each character with a meaning in a pattern gets one backslash, and the backslash itself is
  // doubled. The closing b shows that letters stay as they are: \b comes out as \\b, a literal
  // backslash and a b, and not as a word boundary.
  EXPECT_EQ(grouping::regex_escape("a.*+?^${}()|[]\\b"), "a\\.\\*\\+\\?\\^\\$\\{\\}\\(\\)\\|\\[\\]\\\\b");
}

// A condition that cannot apply to a kind of row becomes FALSE and not an error, so one config can
// serve ad rows and event rows alike. On ad rows a plain utm_source condition is kept, but gclid,
// a user property or a condition tied to an event name is FALSE. The event name is tested with AND
// next to the rule, inside parentheses that keep the pair together when it is joined with others
// by OR.
TEST(GroupingConditionSql, KeepsConditionsToTheirRows) {
  const std::vector<std::string> none;
  const std::vector<std::string> site = {"shop.example"};
  auto with = [](grouping::Condition c, const char* source, std::optional<std::string> event = std::nullopt) {
    c.property_source = source;
    c.event_name = std::move(event);
    return c;
  };
  struct Case {
    grouping::Condition condition;
    GroupingMode mode;
    std::string sql;
  } cases[] = {
      {with(condition("utm_source", "is set"), "ads"), GroupingMode::EventRows, "FALSE"},
      {with(condition("utm_source", "is set"), "ads"), GroupingMode::PreparedEvents, "FALSE"},
      {with(condition("gclid", "is set"), "event"), GroupingMode::AdRows, "FALSE"},
      {with(condition("utm_source", "is set"), "user"), GroupingMode::AdRows, "FALSE"},
      {with(condition("utm_source", "is set"), "event", "purchase"), GroupingMode::AdRows, "FALSE"},
      {with(condition("utm_source", "matches exactly", "\"x\""), "ads"), GroupingMode::AdRows,
       "CAST(\"utm_source\" AS VARCHAR) = 'x'"},
      {with(condition("plan", "matches exactly", "\"it's\""), "event", "o'rder"), GroupingMode::PreparedEvents,
       "(event_name = 'o''rder' AND CAST(\"__gp_plan\" AS VARCHAR) = 'it''s')"},
  };
  for (const auto& c : cases) {
    auto sql = grouping::condition_sql(c.condition, c.mode, none, false);
    ASSERT_TRUE(sql);
    EXPECT_EQ(*sql, c.sql) << c.condition.property;
  }
  // Ad rows never see the website domains.
  EXPECT_EQ(*grouping::condition_sql(condition("utm_source", "contains", "\"a\""), GroupingMode::AdRows, site, false),
            "CAST(\"utm_source\" AS VARCHAR) LIKE '%a%'");
}

// Each alternative is a list of conditions that must hold together, and one alternative is enough.
// For contains, the same alternative gains a condition that shuts out the own site; for is not
// set, a second alternative lets the own site in. Conditions on user or ad properties are left
// alone, and so is does not begin with on the direct channel.
TEST(GroupingWebsiteDomains, OwnSiteCountsAsNoReferrer) {
  const std::vector<std::string> site = {"shop.example", "my-shop.co"};
  const std::string pattern = grouping::website_domains_pattern(site);
  // The pattern reads from the left: an optional scheme or a bare //, any number of subdomains
  // each ending in a dot, one of the domains with its dots escaped, an optional final dot, an
  // optional port, and then a slash, question mark, hash or the end.
  EXPECT_EQ(pattern,
            "(?i)^(?:https?://|//)?(?:[a-z0-9-]+\\.)*(?:shop\\.example|my-shop\\.co)\\.?(?::[0-9]+)?(?:[/?#]|$)");
  struct Alt {
    const char* type;
    const char* source;
    bool direct;
    std::vector<std::vector<std::string>> shape;  // rule types per alternative
  } alts[] = {
      {"contains", "event", false, {{"contains", "does not partially match regex"}}},
      {"is not set", "event", false, {{"is not set"}, {"partially matches regex"}}},
      {"is not set", "event", true, {{"is not set"}, {"partially matches regex"}}},
      {"does not begin with", "event", true, {{"does not begin with"}}},
      {"contains", "user", false, {{"contains"}}},
      {"contains", "ads", false, {{"contains"}}},
  };
  for (const auto& a : alts) {
    auto c = condition("referring_domain", a.type, "\".\"");
    c.property_source = a.source;
    auto got = grouping::website_domain_alternatives(c, site, a.direct);
    std::vector<std::vector<std::string>> shape;
    for (const auto& alt : got) {
      shape.emplace_back();
      for (const auto& each : alt) shape.back().push_back(each.condition_type);
    }
    EXPECT_EQ(shape, a.shape) << a.type << " " << a.source;
    // The added condition sits either first in a second alternative or second in the only one.
    // Shapes without an addition are skipped here, as there is nothing more to compare.
    if (got.size() == 2 || got[0].size() == 2) {
      const auto& w = got.size() == 2 ? got[1][0] : got[0][1];
      EXPECT_EQ(w.id, "k:website-domains");
      EXPECT_EQ(w.value.text(), pattern);
    }
  }
  // Only referrer properties are expanded, and only with domains.
  EXPECT_EQ(grouping::website_domain_alternatives(condition("utm_source", "contains"), site, false).size(), 1u);
  // The outer size counts alternatives and [0].size() the conditions in the first one. So 2 means
  // the own-site exclusion was added, and the 1 below that an empty domain list adds nothing.
  EXPECT_EQ(grouping::website_domain_alternatives(condition("$referrer", "contains"), site, false)[0].size(), 2u);
  EXPECT_EQ(grouping::website_domain_alternatives(condition("referrer", "contains"), {}, false)[0].size(), 1u);

  auto conn = model_test::warehouse();
  model_test::run(conn,
                  "CREATE TABLE r AS SELECT * FROM (VALUES (1, 'https://www.Shop.Example/cart'), (2, 'shop.example'), "
                  "(3, '//shop.example.:8080?x'), (4, 'shop.example.org'), (5, 'notshop.example'), "
                  "(6, 'https://MY-SHOP.co#top'), (7, 'other.test')) AS t(n, v)");
  EXPECT_EQ(rows_where(conn, "r", "regexp_matches(v, " + grouping::quote_literal(pattern) + ")"), "1,2,3,6");
}

// A given id decides alone: zz matches no channel, and the channel named Direct is not used in its
// place. Without an id the name is compared trimmed and in any case, and it must be the only one,
// since two candidates give no direct channel at all.
TEST(GroupingDirectChannel, ByIdOrByOneChannelNamedDirect) {
  auto config = [](std::vector<std::pair<std::string, std::string>> channels, std::optional<std::string> id) {
    grouping::GroupingConfig g;
    for (auto& [cid, name] : channels) g.channels.push_back({.id = cid, .name = name});
    g.direct_channel_id = std::move(id);
    return g;
  };
  struct Case {
    grouping::GroupingConfig config;
    std::optional<std::string> direct;
  } cases[] = {
      {config({{"a", "Paid"}, {"b", " DIRECT "}}, std::nullopt), "b"},
      {config({{"a", "direct"}, {"b", "Direct"}}, std::nullopt), std::nullopt},
      {config({{"a", "Paid"}}, std::nullopt), std::nullopt},
      {config({{"a", "Paid"}, {"b", "Direct"}}, "a"), "a"},
      {config({{"a", "Paid"}, {"b", "Direct"}}, "zz"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* d = grouping::direct_channel(c.config);
    EXPECT_EQ(d ? std::optional<std::string>(d->id) : std::nullopt, c.direct);
  }
}

// The groups of a channel are joined by the channel's operator and the conditions of a group by
// the group's, with parentheses only where there is more than one. On ad rows gclid turns into
// FALSE inside its group, leaving utm_source to decide. A channel with no groups gets WHEN FALSE,
// so it keeps its place but matches nothing. The order matters because a CASE takes the first
// branch that holds.
TEST(GroupingCaseExpression, WritesTheChannelsInOrder) {
  auto config = grouping::read(
      R"({"channels":[{"id":"a","name":"Paid's","conditionGroups":[{"id":"g1","conditions":[{"id":"k1","property":"utm_medium","conditionType":"is in list","value":"cpc"}]},)"
      R"({"id":"g2","operator":"OR","conditions":[{"id":"k2","property":"utm_source","conditionType":"is set"},{"id":"k3","property":"gclid","conditionType":"is set"}]}]},)"
      R"({"id":"b","name":"Empty"}],"unmatchedChannel":{"enabled":true,"label":"Other"}})");
  ASSERT_TRUE(config);
  auto sql = grouping::case_expression(*config, GroupingMode::AdRows);
  ASSERT_TRUE(sql);
  EXPECT_EQ(
      *sql,
      "CASE\n     WHEN (CAST(\"utm_medium\" AS VARCHAR) IN ('cpc') OR (CAST(\"utm_source\" AS VARCHAR) IS NOT NULL "
      "AND CAST(\"utm_source\" AS VARCHAR) != '' OR FALSE)) THEN 'Paid''s'\n     WHEN FALSE THEN 'Empty'\n     "
      "ELSE 'Other'\n   END");
  // With no channels there is no CASE to write, only the fallback value. The NULL is cast so that
  // the label column stays text, and a catch-all that is present but disabled counts as none.
  grouping::GroupingConfig empty;
  EXPECT_EQ(*grouping::case_expression(empty, GroupingMode::EventRows), "CAST(NULL AS VARCHAR)");
  empty.unmatched_channel = grouping::Unmatched{.enabled = false, .label = "Other"};
  EXPECT_EQ(*grouping::case_expression(empty, GroupingMode::EventRows), "CAST(NULL AS VARCHAR)");
  empty.unmatched_channel->enabled = true;
  EXPECT_EQ(*grouping::case_expression(empty, GroupingMode::EventRows), "'Other'");

  // The fault sits in the second channel while the first is sound, yet the result is an error and
  // not a shorter CASE: a channel that cannot be written is not left out in silence.
  auto bad = *config;
  bad.channels[1].condition_groups.push_back({.id = "g", .conditions = {condition("p", "is in list", "\"{{nope}}\"")}});
  auto err = grouping::case_expression(bad, GroupingMode::EventRows);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Unknown value token: {{nope}}");
}

// event_name is already a plain column, so nothing is prepared, the source stays the bare table
// name and the view needs no inner query. Without a catch-all the ELSE is a typed NULL, so events
// that match no channel get no label.
TEST(GroupingView, PlainFormWhenOnlyEventNamesAreRead) {
  auto config = grouping::read(
      R"({"dimension":"kind","channels":[{"id":"a","name":"Buy","conditionGroups":[{"id":"g","conditions":[{"id":"k","property":"event_name","conditionType":"matches exactly","value":"purchase"}]}]}]})");
  ASSERT_TRUE(config);
  EXPECT_TRUE(grouping::prepared_columns(*config).empty());
  EXPECT_EQ(grouping::prepared_source(*config, "t"), "t");
  EXPECT_EQ(*grouping::view_select(*config),
            "SELECT *, (CASE\n     WHEN CAST(event_name AS VARCHAR) = 'purchase' THEN 'Buy'\n     ELSE CAST(NULL AS "
            "VARCHAR)\n   END) AS \"kind\" FROM models.events");
}

// Five conditions lead to two prepared properties, in order of first use: utm_source appears twice
// but is kept once, the ads condition is FALSE on events, and event_name is read directly. Each
// property brings two paths, the top-level key and then the one under properties.
TEST(GroupingView, PreparesEachPathAndPropertyOnce) {
  auto config = grouping::read(
      R"({"channels":[{"id":"a","name":"A","conditionGroups":[{"id":"g","conditions":[)"
      R"({"id":"k1","property":"utm_source","conditionType":"is set"},{"id":"k2","property":"referring_domain","conditionType":"is set"},)"
      R"({"id":"k3","property":"utm_source","conditionType":"contains","value":"x"},{"id":"k4","property":"v_ad_platform","propertySource":"ads","conditionType":"is set"},)"
      R"({"id":"k5","property":"event_name","conditionType":"is set"}]}]}]})");
  ASSERT_TRUE(config);
  EXPECT_EQ(grouping::prepared_properties(*config), (std::vector<std::string>{"utm_source", "referring_domain"}));
  EXPECT_EQ(grouping::prepared_paths(*config),
            (std::vector<std::string>{"$.\"utm_source\"", "$.properties.\"utm_source\"", "$.\"referring_domain\"",
                                      "$.properties.\"referring_domain\""}));
  EXPECT_EQ(grouping::prepared_names(*config),
            (std::vector<std::string>{"\"__gp_utm_source\"", "\"__gp_referring_domain\""}));
  auto columns = grouping::prepared_columns(*config);
  ASSERT_EQ(columns.size(), 2u);
  // Lists in the warehouse count from 1 and each property takes two entries, so the second
  // property reads 3 and 4. The order of prepared_paths and these indexes must therefore change
  // together.
  EXPECT_EQ(columns[1],
            "CAST(COALESCE(CAST(marketing.referring_domain AS VARCHAR), COALESCE(CASE WHEN json_type(__gp_json[3]) IN "
            "('OBJECT', 'ARRAY', 'NULL') THEN NULL ELSE json_extract_string(__gp_json[3], '$') END, CASE WHEN "
            "json_type(__gp_json[4]) IN ('OBJECT', 'ARRAY', 'NULL') THEN NULL ELSE json_extract_string(__gp_json[4], "
            "'$') END)) AS VARCHAR) AS \"__gp_referring_domain\"");
  // One json_extract call with a list of paths returns a list of values in the same order, which
  // the prepared columns then pick from by index. The events' own columns pass through by way of
  // the star.
  EXPECT_EQ(grouping::prepared_source(*config, "t"),
            "(SELECT *, json_extract(properties, ['$.\"utm_source\"', '$.properties.\"utm_source\"', "
            "'$.\"referring_domain\"', '$.properties.\"referring_domain\"']) AS __gp_json FROM t)");
  auto select = grouping::view_select_from(*config, "t");
  ASSERT_TRUE(select);
  // The helper columns exist only for the CASE. EXCLUDE takes them out of the star again, so
  // whoever reads the view does not see them.
  EXPECT_TRUE(
      select->starts_with("SELECT * EXCLUDE (\"__gp_utm_source\", \"__gp_referring_domain\", __gp_json), (CASE"))
      << *select;
  EXPECT_TRUE(select->ends_with(") AS \"channel\" FROM (SELECT *, " + columns[0] + ", " + columns[1] + " FROM " +
                                grouping::prepared_source(*config, "t") + ")"))
      << *select;

  auto bad = *config;
  bad.channels[0].condition_groups[0].conditions[0].condition_type = "nope";
  // The fault comes from a single rule, and its message reaches the caller of view_select
  // unchanged.
  auto err = grouping::view_select(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Unknown rule type \"nope\".");
}

// Runs the default config over one event for each kind of input. Row 4 has its values only under
// properties. Row 11 has an empty referring domain, which counts as not set and so as Direct. In
// row 13 utm_source is an object and reads as absent, so the cpc medium alone leads to Other Paid
// Ads. Row 12 matches no channel and takes the catch-all.
TEST(GroupingView, DefaultChannelGroupingLabelsEvents) {
  auto conn = model_test::warehouse();
  make_events(conn);
  const Event events[] = {
      {.marketing = {{"utm_source", "google"}, {"utm_medium", "cpc"}}},                       // 1
      {.marketing = {{"click_id_type", "gclid"}, {"click_id", "abc"}}},                       // 2
      {.properties = R"({"gclid": "x"})"},                                                    // 3
      {.properties = R"({"properties": {"utm_source": "fb", "utm_medium": "paidsearch"}})"},  // 4
      {.marketing = {{"utm_medium", "weekly-Newsletter"}}},                                   // 5
      {.marketing = {{"utm_source", "chatgpt.com"}}},                                         // 6
      {.marketing = {{"referring_domain", "www.google.com"}}},                                // 7
      {.marketing = {{"referring_domain", "news.example.org"}}},                              // 8
      {},                                                                                     // 9
      {.marketing = {{"utm_medium", "sms"}}},                                                 // 10
      {.marketing = {{"referring_domain", ""}}},                                              // 11
      {.marketing = {{"utm_medium", "bar"}, {"referring_domain", "localhost"}}},              // 12
      {.properties = R"({"utm_source": {"a": 1}, "utm_medium": "cpc"})"},                     // 13
      {.properties = R"({"referring_domain": "lnkd.in"})"},                                   // 14
      {.marketing = {{"referring_domain", "shop.example"}}},                                  // 15
  };
  // Rows are numbered from 1 in the order of the list, which ties them to the comments beside the
  // events and to the order of the joined labels.
  int n = 0;
  for (const auto& e : events) add_event(conn, ++n, e);
  auto config = grouping::default_channel_grouping();
  auto labels = [&](const grouping::GroupingConfig& g) {
    auto select = grouping::view_select(g);
    EXPECT_TRUE(select);
    // string_agg skips NULLs, so an event without a label would shorten the list without a mark.
    // The default config has an enabled catch-all, so each row has a label here.
    auto v = model_test::cell(conn, "SELECT string_agg(channel, '|' ORDER BY n) FROM (" + *select + ")");
    return v.value_or("<null>");
  };
  EXPECT_EQ(labels(config),
            "Google Ads|Google Ads|Google Ads|Facebook Ads|Email|AI Assistants|Organic Search|Referral|Direct|SMS|"
            "Direct|Other|Other Paid Ads|Organic Social (LinkedIn)|Referral");
  // With the workspace's own site, a visit it referred is direct.
  config.website_domains = {"shop.example"};
  // Only row 15 changes, from Referral to Direct, since its referring domain is the site itself.
  // Row 8, referred from elsewhere, stays Referral.
  EXPECT_EQ(labels(config),
            "Google Ads|Google Ads|Google Ads|Facebook Ads|Email|AI Assistants|Organic Search|Referral|Direct|SMS|"
            "Direct|Other|Other Paid Ads|Organic Social (LinkedIn)|Direct");
  // The view keeps the table's columns and adds only the label.
  auto select = grouping::view_select(config);
  auto cols = model_test::cell(conn, "SELECT string_agg(column_name, ',') FROM (DESCRIBE " + *select + ")");
  EXPECT_EQ(cols, "n,event_name,session_id,properties,marketing,page,channel");
  // The same rules over the rows directly, without the prepared columns.
  auto direct = grouping::case_expression(config, GroupingMode::EventRows);
  ASSERT_TRUE(direct);
  // The config still carries its website domains at this point, so the comparison covers the
  // own-site handling in both forms.
  EXPECT_EQ(model_test::cell(conn, "SELECT string_agg(" + *direct + ", '|' ORDER BY n) FROM models.events"),
            labels(config));
}

// Row 1 satisfies all three channels and gets the first, one. In row 2 the key a'b holds another
// value, so the second channel decides, and its key is found only under properties.
TEST(GroupingView, NamesWithQuotesReadTheirOwnKey) {
  auto conn = model_test::warehouse();
  make_events(conn);
  add_event(conn, 1, {.properties = R"({"a'b": "one", "x') OR ('1": "two", "ends\\": "three"})"});
  add_event(conn, 2, {.properties = R"({"a'b": "zzz", "properties": {"x') OR ('1": "two"}})"});
  grouping::GroupingConfig config;
  config.dimension = "label";
  const char* names[] = {"a'b", "x') OR ('1", "ends\\"};
  const char* values[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    grouping::Channel ch{.id = std::to_string(i), .name = values[i]};
    // The value has to arrive as JSON, so the word is wrapped in quotes before condition() parses
    // it.
    auto c = condition(names[i], "matches exactly", std::string("\"") + values[i] + "\"");
    ch.condition_groups.push_back({.id = "g", .conditions = {c}});
    config.channels.push_back(ch);
  }
  auto select = grouping::view_select(config);
  ASSERT_TRUE(select);
  EXPECT_EQ(model_test::cell(conn, "SELECT string_agg(label, '|' ORDER BY n) FROM (" + *select + ")"), "one|two");
  auto direct = grouping::case_expression(config, GroupingMode::EventRows);
  EXPECT_EQ(model_test::cell(conn, "SELECT string_agg(" + *direct + ", '|' ORDER BY n) FROM models.events"), "one|two");
}

// A property named * is that one key, at the top of the properties or under
// their key properties, in the view as in the plain expression: the
// warehouse reads $."*" as its wildcard over every member.
TEST(GroupingView, APropertyNamedStarReadsThatKey) {
  auto conn = model_test::warehouse();
  make_events(conn);
  add_event(conn, 1, {.properties = R"({"*": "gold", "b": "x"})"});
  add_event(conn, 2, {.properties = R"({"b": "x", "properties": {"*": "gold", "c": "y"}})"});
  // Row 3 has gold under b alone, which a wildcard read would wrongly pick up. Row 4 has the star
  // key at both levels: the top one, x, is what counts even though it does not match, so the
  // nested gold is not reached and the row ends as Other.
  add_event(conn, 3, {.properties = R"({"b": "gold"})"});
  add_event(conn, 4, {.properties = R"({"*": "x", "properties": {"*": "gold"}})"});
  grouping::GroupingConfig config;
  config.dimension = "label";
  grouping::Channel ch{.id = "1", .name = "Gold"};
  ch.condition_groups.push_back({.id = "g", .conditions = {condition("*", "matches exactly", "\"gold\"")}});
  config.channels.push_back(ch);
  config.unmatched_channel = grouping::Unmatched{.enabled = true, .label = "Other"};
  auto select = grouping::view_select(config);
  ASSERT_TRUE(select);
  EXPECT_EQ(model_test::cell(conn, "SELECT string_agg(label, '|' ORDER BY n) FROM (" + *select + ")"),
            "Gold|Gold|Other|Other")
      << *select;
  auto direct = grouping::case_expression(config, GroupingMode::EventRows);
  ASSERT_TRUE(direct);
  EXPECT_EQ(model_test::cell(conn, "SELECT string_agg(" + *direct + ", '|' ORDER BY n) FROM models.events"),
            "Gold|Gold|Other|Other");
}

// Property names are told apart by case, column names are not: each property
// still gets a prepared column of its own.
TEST(GroupingView, NamesThatDifferInCaseReadTheirOwnKey) {
  // Each of the first five events carries one spelling of the key and must get the label of that
  // spelling. The two names with carets have to stay apart from each other as well as from the
  // three forms of plan.
  auto conn = model_test::warehouse();
  make_events(conn);
  add_event(conn, 1, {.properties = R"({"plan": "x"})"});
  add_event(conn, 2, {.properties = R"({"Plan": "x"})"});
  add_event(conn, 3, {.properties = R"({"PLAN": "x"})"});
  add_event(conn, 4, {.properties = R"({"pl^an": "x"})"});
  add_event(conn, 5, {.properties = R"({"pl^^an": "x"})"});
  add_event(conn, 6, {.properties = R"({"plan": "y"})"});
  grouping::GroupingConfig config;
  config.dimension = "label";
  const char* names[] = {"plan", "Plan", "PLAN", "pl^an", "pl^^an"};
  for (const char* name : names) {
    grouping::Channel ch{.id = name, .name = name};
    ch.condition_groups.push_back({.id = "g", .conditions = {condition(name, "matches exactly", "\"x\"")}});
    config.channels.push_back(ch);
  }
  // Lower-casing the prepared names and counting the distinct ones follows the warehouse, where
  // two columns that differ only in case are the same column. Five properties go in, so five names
  // must be left.
  std::set<std::string> folded;
  for (auto column : grouping::prepared_names(config)) {
    // The column is a copy, so it can be changed in place. The lambda takes an unsigned char
    // because tolower is undefined for negative values, which a plain char can hold.
    std::transform(column.begin(), column.end(), column.begin(), [](unsigned char c) { return std::tolower(c); });
    folded.insert(column);
  }
  EXPECT_EQ(folded.size(), std::size(names));
  auto select = grouping::view_select(config);
  ASSERT_TRUE(select);
  // Row 6 matches no channel and there is no catch-all, so its label is NULL. Without the coalesce
  // string_agg would leave it out, and the list would not show that a row went unlabelled.
  EXPECT_EQ(model_test::cell(conn, "SELECT string_agg(coalesce(label, '-'), '|' ORDER BY n) FROM (" + *select + ")"),
            "plan|Plan|PLAN|pl^an|pl^^an|-");
}

// A property named like the prepared list of JSON values (json, in any
// case, or with a caret) reads its own key, beside a property read from the
// list and one read from a column, where the view could not be made.
TEST(GroupingView, APropertyNamedLikeThePreparedListReadsItsOwnKey) {
  // The prepared list is itself a column named __gp_json, the very name that the prefix alone
  // would give to a property called json. Row 6 holds jsonb, which no channel asks for, so it must
  // stay without a label.
  auto conn = model_test::warehouse();
  make_events(conn);
  add_event(conn, 1, {.properties = R"({"json": "x"})"});
  add_event(conn, 2, {.properties = R"({"JSON": "x"})"});
  add_event(conn, 3, {.properties = R"({"json^": "x"})"});
  add_event(conn, 4, {.properties = R"({"plan": "x"})"});
  add_event(conn, 5, {.marketing = {{"utm_source", "x"}}});
  add_event(conn, 6, {.properties = R"({"jsonb": "x"})"});
  grouping::GroupingConfig config;
  config.dimension = "label";
  for (const char* name : {"json", "JSON", "json^", "plan", "utm_source"}) {
    grouping::Channel ch{.id = name, .name = name};
    ch.condition_groups.push_back({.id = "g", .conditions = {condition(name, "matches exactly", "\"x\"")}});
    config.channels.push_back(ch);
  }
  auto select = grouping::view_select(config);
  ASSERT_TRUE(select);
  EXPECT_EQ(model_test::cell(conn, "SELECT string_agg(coalesce(label, '-'), '|' ORDER BY n) FROM (" + *select + ")"),
            "json|JSON|json^|plan|utm_source|-");
  // The view's columns are the events' own and the label.
  EXPECT_EQ(model_test::cell(conn, "SELECT string_agg(column_name, ',') FROM (DESCRIBE " + *select + ")"),
            "n,event_name,session_id,properties,marketing,page,label");
}

// The warehouse refuses a whole statement over a pattern it cannot read; a
// regex rule over one is refused with the reason, and one it reads is kept.
TEST(GroupingRuleSql, PatternsTheWarehouseCannotReadAreRefused) {
  // A parenthesis inside a character class is a plain character, so a[(]b is kept. In [](] the
  // first closing bracket is also literal, and the class holds ] and (. The same text (a is
  // refused as a regex but allowed for both contains rules, where it is not read as a pattern.
  auto conn = model_test::warehouse();
  make_events(conn);
  add_event(conn, 1, {.properties = R"({"plan": "a(b"})"});
  struct Case {
    const char* type;
    const char* pattern;
    std::string refusal;  // empty: the rule is kept
  } cases[] = {
      {"matches regex", "(a", "Not a valid pattern \"(a\": a \u201c(\u201d is never closed."},
      {"does not match regex", "a)", "Not a valid pattern \"a)\": a \u201c)\u201d closes nothing."},
      {"partially matches regex", "a{2000}",
       "Not a valid pattern \"a{2000}\": \u201c{2000}\u201d repeats more than 1000 times or counts down."},
      {"does not partially match regex", "*",
       "Not a valid pattern \"*\": \u201c*\u201d has nothing before it to repeat."},
      {"matches regex", "a[(]b", ""},
      {"partially matches regex", "[](]", ""},
      // Not a pattern: the value is escaped, or a LIKE text.
      {"contains (any case)", "(a", ""},
      {"contains", "(a", ""},
  };
  for (const auto& c : cases) {
    auto rule =
        grouping::rule_sql(condition("plan", c.type, "\"" + std::string(c.pattern) + "\""), GroupingMode::EventRows);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(rule) << c.type << " " << c.pattern;
      EXPECT_EQ(rule.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(rule) << rule.error().message();
    // A kept rule is also run, because text that builds without an error could still be turned
    // down by the warehouse. Only its acceptance matters here; the count is not compared.
    auto r = conn.query("SELECT count(*) FROM models.events WHERE " + *rule);
    EXPECT_TRUE(r) << c.type << " " << c.pattern << ": " << (r ? "" : r.error().chain());
  }
}
