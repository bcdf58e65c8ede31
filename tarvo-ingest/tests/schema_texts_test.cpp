// The small texts built on identifier quoting: warehouse schema statements,
// threshold terms and the decoding names of destination sync records.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ingest/destination/sync_names.hpp"
#include "ingest/duckdb/schema_statement.hpp"
#include "ingest/quality/threshold_text.hpp"
#include "ingest/schema/quote.hpp"

namespace {
using tarvo_ingest::duckdb::Place;
}

// The name is wrapped in double quotes and each inner one is doubled, so a lone quote becomes
// four. Spaces, dots and an empty name pass through unchanged.
TEST(Quote, DoublesInnerQuotesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"id", R"("id")"}, {"", R"("")"}, {R"(a"b)", R"("a""b")"}, {"My Col.x", R"("My Col.x")"}, {R"(")", R"("""")"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo_ingest::schema::quote(c.in), c.out);
}

// A place without a name falls back to the schema raw with no database part. Named parts are
// quoted one by one, so the dot in My DB.v2 stays inside the name and only the dot between the
// parts separates. Empty parts are still written out.
TEST(CreateSchemaSql, DefaultAndNamedPlaces) {
  struct Case {
    Place place;
    const char* sql;
  } cases[] = {
      {Place{}, R"(CREATE SCHEMA IF NOT EXISTS "raw";)"},
      {Place{.named = Place::Named{"lake", "raw"}}, R"(CREATE SCHEMA IF NOT EXISTS "lake"."raw";)"},
      {Place{.named = Place::Named{"My DB.v2", "We\"ird"}}, R"(CREATE SCHEMA IF NOT EXISTS "My DB.v2"."We""ird";)"},
      {Place{.named = Place::Named{"", ""}}, R"(CREATE SCHEMA IF NOT EXISTS ""."";)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo_ingest::duckdb::create_schema_sql(c.place), c.sql);
}

TEST(DescribeTerm, PrintsBounds) {
  using tarvo_ingest::quality::threshold::describe_term;
  const double inf = std::numeric_limits<double>::infinity();
  // Bounds are printed without an exponent, however large or small: 1e21 gets all its zeros and
  // 1e-7 becomes 0.0000001. Whole numbers carry no decimal point, negative zero loses its sign,
  // and 0.1 stays 0.1 without the digits of its binary value.
  struct Case {
    const char* op;
    double bound;
    const char* text;
  } cases[] = {
      {">=", 100.0, ">= 100"},
      {"<", 0.5, "< 0.5"},
      {"<=", -3.0, "<= -3"},
      {"==", -0.0, "== 0"},
      {">", 0.1, "> 0.1"},
      {">", 999999999999999.0, "> 999999999999999"},
      {">", 1e15, "> 1000000000000000"},
      {">", -1e15, "> -1000000000000000"},
      {">", 1e21, "> 1000000000000000000000"},
      {">", 1e-7, "> 0.0000001"},
      {">", 123.456, "> 123.456"},
      {">", std::nan(""), "> NaN"},
      {">", inf, "> inf"},
      {">", -inf, "> -inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_term({c.op, c.bound}), c.text) << c.text;
  // A term without a bound gives no text at all, not a bare operator.
  EXPECT_EQ(describe_term({">=", std::nullopt}), std::nullopt);
}

TEST(SyncNames, NamesOfRecordsInDecodingErrors) {
  using namespace tarvo_ingest::destination::sync;
  // The prefix depends on the shape of the record: plain structs, the one tagged enum, and the
  // transforms, which are named as variants of UserTransform. The texts end up in error messages,
  // so they are compared in full.
  struct Case {
    SyncRecord record;
    const char* name;
  } cases[] = {
      {SyncRecord::SyncSettings, "struct SyncSettings"},
      {SyncRecord::SyncTarget, "struct SyncTarget"},
      {SyncRecord::MappedValue, "struct MappedValue"},
      {SyncRecord::NullPolicy, "adjacently tagged enum NullPolicy"},
      {SyncRecord::Cast, "struct variant UserTransform::Cast"},
      {SyncRecord::DateFormat, "struct variant UserTransform::DateFormat"},
      {SyncRecord::Split, "struct variant UserTransform::Split"},
      {SyncRecord::Join, "struct variant UserTransform::Join"},
      {SyncRecord::DefaultIfNull, "struct variant UserTransform::DefaultIfNull"},
      {SyncRecord::MapValues, "struct variant UserTransform::MapValues"},
      {SyncRecord::Drift, "struct Drift"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoding_name(c.record), c.name);
}
