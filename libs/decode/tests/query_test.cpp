/*
 * Checks the decoding of URL query strings, first into a flat node of text pairs and then into
 * typed structs. Each struct in the shapes namespace has a decode_shape overload that ties
 * parameter names to fields, and from_query uses these shapes to fill the struct or to give an
 * error. The tables pin the exact messages for missing, repeated, unknown and malformed
 * parameters.
 */
#include "decode/query.hpp"

#include <gtest/gtest.h>

namespace shapes {

struct ColumnsQuery {
  std::string source_id;
  std::string schema;
  std::string table;
};

// The Tag argument selects the overload for a type, and argument-dependent lookup can reach it
// through the type's namespace. The shape is a function-local static, built on the first call, so
// the returned reference stays valid.
const decode::Struct<ColumnsQuery>& decode_shape(decode::Tag<ColumnsQuery>) {
  static const auto s = decode::Struct<ColumnsQuery>("ColumnsQuery", decode::Unknown::Refuse)
                            .required("sourceId", &ColumnsQuery::source_id)
                            .required("schema", &ColumnsQuery::schema)
                            .required("table", &ColumnsQuery::table);
  return s;
}

enum class Status { Open, Done };

// Names match exactly, case included: "done" is accepted and "Done" is refused.
const decode::Enum<Status>& decode_shape(decode::Tag<Status>) {
  static const decode::Enum<Status> e("Status", {{"open", Status::Open}, {"done", Status::Done}});
  return e;
}

// Each field is optional, so an empty optional tells a parameter that was not given from one given
// with an empty value.
struct ListQuery {
  std::optional<std::string> search;
  std::optional<std::uint32_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<bool> refresh;
  std::optional<Status> status;
  std::optional<double> ratio;
};

// Without Unknown::Refuse, parameters that no field names are passed over.
const decode::Struct<ListQuery>& decode_shape(decode::Tag<ListQuery>) {
  static const auto s = decode::Struct<ListQuery>("ListQuery")
                            .optional("search", &ListQuery::search)
                            .optional("limit", &ListQuery::limit)
                            .optional("offset", &ListQuery::offset)
                            .optional("refresh", &ListQuery::refresh)
                            .optional("status", &ListQuery::status)
                            .optional("ratio", &ListQuery::ratio);
  return s;
}

// Parameters other than level are collected in rest.
struct StatsQuery {
  std::optional<std::string> level;
  decode::OrderedMap<std::string> rest;
};

const decode::Struct<StatsQuery>& decode_shape(decode::Tag<StatsQuery>) {
  static const auto s =
      decode::Struct<StatsQuery>("StatsQuery").optional("level", &StatsQuery::level).keep(&StatsQuery::rest);
  return s;
}

}  // namespace shapes

namespace {

using namespace shapes;

// Folds a result into one string, so that a table can list successes and error messages side by
// side.
template <class T>
std::string outcome(std::string_view q) {
  auto r = decode::from_query<T>(q);
  return r ? "ok" : r.error().message;
}

// The empty pair between "&&" gives no entry, and "c" without "=" gives an empty value. "+" is a
// blank and %21 is "!". The malformed %zz stays as written, while %ff decodes to a byte that is
// not UTF-8 and becomes U+FFFD.
TEST(Query, ReadsPairsLikeAFormDecoder) {
  auto n = decode::read_query("a=1&b=x+y%21&&c&d=%zz&e=%C3%A9&f=%ff");
  ASSERT_EQ(n.entries().size(), 6u);
  EXPECT_EQ(n.entries()[0].key, "a");
  EXPECT_EQ(n.entries()[1].value.text(), "x y!");
  EXPECT_EQ(n.entries()[2].key, "c");
  EXPECT_EQ(n.entries()[2].value.text(), "");
  EXPECT_EQ(n.entries()[3].value.text(), "%zz");
  EXPECT_EQ(n.entries()[4].value.text(), "\xC3\xA9");
  EXPECT_EQ(n.entries()[5].value.text(), "\xEF\xBF\xBD");
}

// Parameters may come in any order. With several missing, the first one in the shape's order is
// named, as the empty query shows.
TEST(Query, RefusingQuery) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"sourceId=s&schema=main&table=t", "ok"},
      {"table=t&schema=main&sourceId=s", "ok"},
      {"sourceId=s&schema=main&table=t&x=1", "unknown field `x`, expected one of `sourceId`, `schema`, `table`"},
      {"sourceId=s&schema=main", "missing field `table`"},
      {"sourceId=s&sourceId=t&schema=main&table=t", "duplicate field `sourceId`"},
      {"", "missing field `sourceId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ColumnsQuery>(c.query), c.want) << c.query;
}

// Values are parsed after URL decoding: %2B7 becomes "+7" and is a valid number, while a bare +7
// becomes " 7" and is refused. Too large, too small, empty and malformed numbers each have a
// message of their own.
TEST(Query, ValuesAreReadFromText) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"search=a+b&limit=10&offset=-3&refresh=true&status=done&ratio=0.5", "ok"},
      {"limit=ten", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"limit=-1", "invalid digit found in string"},
      {"limit=%2B7", "ok"},
      {"limit=+7", "invalid digit found in string"},  // "+" is a blank
      {"limit=-", "invalid digit found in string"},
      {"limit=99999999999", "number too large to fit in target type"},
      {"offset=-99999999999999999999", "number too small to fit in target type"},
      {"refresh=yes", "provided string was not `true` or `false`"},
      {"refresh=True", "provided string was not `true` or `false`"},
      {"status=Done", "unknown variant `Done`, expected `open` or `done`"},
      {"ratio=x", "invalid float literal"},
      {"ratio=", "cannot parse float from empty string"},
      {"ratio=1e3", "ok"},
      {"search=", "ok"},
      {"unknown=1&other", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ListQuery>(c.query), c.want) << c.query;
  auto q = decode::from_query<ListQuery>("search=a+b&limit=10&offset=-3&refresh=true&status=done");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->search, "a b");
  EXPECT_EQ(*q->limit, 10u);
  EXPECT_EQ(*q->offset, -3);
  EXPECT_TRUE(*q->refresh);
  EXPECT_EQ(*q->status, Status::Done);
}

// level goes to its own field, and the two others keep their order from the query: from, then to.
TEST(Query, KeptParametersStayInOrder) {
  auto q = decode::from_query<StatsQuery>("from=2024-01-01&level=campaign&to=2024-02-01");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->level, "campaign");
  ASSERT_EQ(q->rest.size(), 2u);
  EXPECT_EQ(q->rest[0].first, "from");
  EXPECT_EQ(q->rest[1].second, "2024-02-01");
}

}  // namespace
