// A connector whose setup lists the tables to read runs one stream per
// listed table, made from its template stream.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/table_streams.hpp"
#include "ingest/manifest/manifest.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;

std::shared_ptr<const manifest::Manifest> lister() {
  return std::make_shared<const manifest::Manifest>(
      test_support::manifest("display_name: Shop\ndynamic_tables: tables\n"
                             "setup:\n"
                             "  sections: [{key: main, title: Main}]\n"
                             "  fields: [{key: tables, label: Tables, kind: text, section: main, required: true}]\n"
                             "streams:\n"
                             "  schemas: {display_name: Schemas, fetch_method: snapshot, request: {url: /schemas}, "
                             "output: {schema: x/schemas}}\n"
                             "  table:\n"
                             "    display_name: Table rows\n"
                             "    fetch_method: snapshot\n"
                             "    each: {config: tables}\n"
                             "    request: {url: '/rest/{{ partition }}'}\n"
                             "    output: {schema: x/row, table_suffix: rows, load: full_replace}\n"));
}

std::vector<std::string> names(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [name, spec] : m.streams) out.push_back(name);
  return out;
}

TEST(TableStreams, EachListedTableIsAStreamOfItsName) {
  struct Case {
    Json tables;
    std::vector<std::string> streams;
  } cases[] = {
      {"customers, orders ,customers", {"schemas", "customers", "orders"}},
      {Json::array({"Orders_2024", "_private"}), {"schemas", "Orders_2024", "_private"}},
  };
  for (const auto& c : cases) {
    auto m = catalog::with_table_streams(lister(), Json{{"tables", c.tables}});
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(names(**m), c.streams) << c.tables.dump();
    const auto& table = (*m)->streams[1].second;
    // The copy reads its one table as the template read each listed one.
    EXPECT_EQ(table.each->values->dump(), Json::array({c.streams[1]}).dump());
    EXPECT_EQ(table.display_name, c.streams[1]);
    EXPECT_EQ(table.request.url, "/rest/{{ partition }}");
    EXPECT_EQ(table.output.schema, "x/row");
    EXPECT_EQ(table.output.load, manifest::Load::FullReplace);
    EXPECT_EQ(table.output.table_suffix, std::nullopt);
  }
  // Without listed tables the manifest is used as it is.
  auto plain = std::make_shared<const manifest::Manifest>(test_support::manifest(
      "display_name: Shop\nstreams: {items: {display_name: Items, fetch_method: snapshot, request: {url: /items}, "
      "output: {schema: x/items}}}\n"));
  auto same = catalog::with_table_streams(plain, Json{{"tables", "a"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, plain);
}

// A name becomes a stream, a warehouse table and a path segment: only
// plain table names pass, each with the sentence the user reads.
TEST(TableStreams, RefusesWhatIsNoTableName) {
  const std::string rule =
      ": a table name is letters, digits and underscores, starting with a letter or an underscore.";
  struct Case {
    const char* tables;
    std::string error;
  } cases[] = {
      {"orders, rpc/wipe_everything", "Shop can't read a table named rpc/wipe_everything" + rule},
      {"public.orders", "Shop can't read a table named public.orders" + rule},
      {"2024_orders", "Shop can't read a table named 2024_orders" + rule},
      {"order items", "Shop can't read a table named order items" + rule},
      {"../x", "Shop can't read a table named ../x" + rule},
      {"schemas", "Shop can't read a table named schemas: it has a stream of that name."},
      {"Schemas", "Shop can't read a table named Schemas: it has a stream of that name."},
      // Two tables of the provider that differ by case alone would land in
      // one warehouse table.
      {"Orders, items, orders",
       "Shop can't read both Orders and orders: their tables would be one, since table names here don't differ by "
       "case alone."},
      {" , ", "Tables lists no table to read."},
  };
  for (const auto& c : cases) {
    auto m = catalog::with_table_streams(lister(), Json{{"tables", c.tables}});
    ASSERT_FALSE(m) << c.tables;
    EXPECT_EQ(m.error().message, c.error);
    EXPECT_EQ(m.error().kind, error::ErrorKind::Config);
  }
  auto longest = catalog::listed_tables(*lister(), Json{{"tables", std::string(63, 'a')}});
  ASSERT_TRUE(longest);
  EXPECT_FALSE(catalog::listed_tables(*lister(), Json{{"tables", std::string(64, 'a')}}));
}

// Names are checked when a source is set up, not first at its sync.
TEST(TableStreams, SupabaseSetupRefusesWhatIsNoTableName) {
  // Loaded from its text: the process's own connector list is left unbuilt
  // for the drafts test.
  std::optional<catalog::Connector> supabase;
  for (const auto& b : catalog::builtin_connectors()) {
    if (b.name == "supabase") supabase = catalog::Connector::load_inferring(b.text, {}).value();
  }
  ASSERT_TRUE(supabase);
  Json values{{"project_ref", "abcdefghijklmnop"}, {"api_key", "k"}, {"tables", "orders, rpc/wipe_everything"}};
  auto refused = supabase->prepare(values);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Supabase can't read a table named rpc/wipe_everything: a table name is letters, digits and underscores, "
            "starting with a letter or an underscore.");
  values["tables"] = "orders, customers";
  auto ok = supabase->prepare(values);
  ASSERT_TRUE(ok) << ok.error().message;
}

}  // namespace
