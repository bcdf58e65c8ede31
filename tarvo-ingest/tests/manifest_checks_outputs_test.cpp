#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/checks/output_checks.hpp"
#include "ingest/manifest/checks/stream_checks.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/schema/schema_sources.hpp"
#include "ingest/schema/table_schema.hpp"
#include "ingest/template/templates.hpp"

namespace {

using namespace tarvo_ingest::manifest;
namespace ts = tarvo_ingest::schema;
using Lines = std::vector<std::string>;

constexpr const char* kHead =
    "connector: shop\nversion: 1\ndisplay_name: Shop\nhosts: [api.shop.test]\n"
    "stream_defaults: {fetch_method: cursor_rest}\nsetup: {sections: [], fields: []}\n"
    "streams:\n"
    "  orders: {display_name: O, request: {url: /o}, output: {schema: shop/orders, unique_keys: [id]}}\n";

// The tables the streams write; `items` covers every column kind the rules
// look at.
ts::SchemaTexts schemas() {
  return {
      {"shop/orders", R"([{"name": "id", "type": "STRING"}])"},
      {"shop/items", R"([
        {"name": "id", "type": "STRING"},
        {"name": "amount", "type": "INTEGER"},
        {"name": "created", "type": "TIMESTAMP"},
        {"name": "day", "type": "DATE"},
        {"name": "label", "type": "STRING"},
        {"name": "tags", "type": "STRING", "mode": "REPEATED"},
        {"name": "address", "type": "RECORD", "fields": [
          {"name": "city", "type": "STRING"},
          {"name": "geo", "type": "RECORD", "fields": [{"name": "lat", "type": "FLOAT"}]}]},
        {"name": "line_items", "type": "RECORD", "mode": "REPEATED", "fields": [
          {"name": "sku", "type": "STRING"}]}
      ])"},
  };
}

// The stream `items` with the given keys (its `output` among them) after the
// manifest's sound head; `more` adds further streams.
Lines check(std::string_view items, std::string_view more = "", const std::vector<std::string>& inferring = {}) {
  auto m =
      Manifest::parse(fmt::format("{}  items: {{display_name: I, request: {{url: /i}}, {}}}\n{}", kHead, items, more));
  EXPECT_TRUE(m) << m.error().text();
  if (!m) return {"(does not read)"};
  ts::ScopedInlineSchemas tables(schemas());
  tarvo_ingest::template_::Templates templates;
  return checks::check_streams(*m, templates, checks::stream_check_hooks(inferring));
}

struct Case {
  const char* items;
  Lines expected;
  const char* more = "";
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(check(c.items, c.more), c.expected) << c.items << c.more;
}

constexpr const char* kOut = "output: {schema: shop/items, unique_keys: [id]}";

}  // namespace

TEST(ManifestOutputChecks, SoundStreamsHaveNoProblems) {
  EXPECT_EQ(check(kOut), Lines{});
  EXPECT_EQ(check(fmt::format(
                "transform: {{columns: {{id: {{from: id}}, address: {{from: addr, columns: {{city: {{from: c}}, "
                "geo: {{from: g, columns: {{lat: {{from: lat}}}}}}}}}}, line_items: {{from: lines, items: "
                "{{sku: {{from: sku}}}}}}}}}}, "
                "output: {{schema: shop/items, load: partition_replace, partition_field: day, dated_by: label, "
                "quality: {{freshness_column: created, required_columns: [id], key_columns: [amount]}}}}")),
            Lines{});
}

TEST(ManifestOutputChecks, TransformColumnsAgainstTheSchema) {
  run({
      // Problems of the column programs themselves come first, as they come.
      {"transform: {columns: {id: {from: id, as: unix_ms}}}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.transform.columns.id: as: unix_time, unix_ms and wall_clock need a format"}},
      {"transform: {columns: {total: {from: t}}}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.transform.columns.total: not a column of shop/items"}},
      {"transform: {columns: {label: {from: l, columns: {x: {from: x}}}}}, "
       "output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.transform.columns.label: label is not a RECORD"}},
      {"transform: {columns: {tags: {from: l, items: {x: {from: x}}}}}, "
       "output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.transform.columns.tags: tags is not a RECORD"}},
      // The wrong form is named, and its programs are still held against
      // the record's fields.
      {"transform: {columns: {address: {from: a, items: {city: {from: c}, zip: {from: z}}}}}, "
       "output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.transform.columns.address.items: address is not repeated; give columns",
        "streams.items.transform.columns.address.items.zip: not a field of address"}},
      {"transform: {columns: {line_items: {from: l, columns: {sku: {from: s}}}}}, "
       "output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.transform.columns.line_items.columns: line_items is repeated; give items"}},
      {"transform: {columns: {address: {from: a, columns: {geo: {from: g, columns: {lon: {from: x}}}}}}}, "
       "output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.transform.columns.address.columns.geo.columns.lon: not a field of geo"}},
      {"transform: {columns: {address: {from: a, columns: {city: {from: c, columns: {x: {from: x}}}}}}}, "
       "output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.transform.columns.address.columns.city: city is not a RECORD"}},
      // The latest_by column orders the merge and need not be in the table.
      {"transform: {columns: {seen: {from: s}}}, output: {schema: shop/items, unique_keys: [id], latest_by: seen}", {}},
  });
}

TEST(ManifestOutputChecks, OutputAgainstTheSchema) {
  run({
      {"output: {schema: shop/items}", {"streams.items.output.unique_keys: at least one key for load: merge"}},
      {"output: {schema: shop/items, load: append}", {}},
      {"output: {schema: shop/items, load: partition_replace}",
       {"streams.items.output.partition_field: needed for load: partition_replace"}},
      {"output: {schema: shop/items, load: partition_replace, partition_field: when}",
       {"streams.items.output.partition_field: when is not a column of shop/items"}},
      {"output: {schema: shop/items, load: partition_replace, partition_field: label}",
       {"streams.items.output.partition_field: label is not a DATE or TIMESTAMP column"}},
      {"output: {schema: shop/items, load: partition_replace, partition_field: created}", {}},
      {"output: {schema: shop/items, load: append, partition_field: day}",
       {"streams.items.output.partition_field: only for load: partition_replace"}},
      {"incremental: {start: x}, output: {schema: shop/items, load: full_replace}",
       {"streams.items.output.load: full_replace is for streams without incremental windows"}},
      {"output: {schema: shop/items, load: full_replace}", {}},
      {"output: {schema: shop/items, unique_keys: [id], dated_by: when}",
       {"streams.items.output.dated_by: when is not a column of shop/items"}},
      {"output: {schema: shop/items, unique_keys: [id], dated_by: amount}",
       {"streams.items.output.dated_by: amount is not a DATE, TIMESTAMP or STRING column"}},
      {"output: {schema: shop/items, unique_keys: [id], dated_by: day}", {}},
      {"output: {schema: shop/items, unique_keys: [id], quality: {}}",
       {"streams.items.output.quality.freshness_column: needed for freshness: column"}},
      {"output: {schema: shop/items, unique_keys: [id], quality: {freshness: stream, max_age_hours: 0}}",
       {"streams.items.output.quality.max_age_hours: must be at least 1"}},
      {"output: {schema: shop/items, unique_keys: [id], quality: {freshness_column: a, required_columns: [id, b], "
       "key_columns: [c]}}",
       {"streams.items.output.quality.freshness_column: a is not a column of shop/items",
        "streams.items.output.quality.required_columns: b is not a column of shop/items",
        "streams.items.output.quality.key_columns: c is not a column of shop/items"}},
      {"output: {schema: shop/items, unique_keys: [id, sku]}",
       {"streams.items.output.unique_keys: sku is not a column of shop/items"}},
      {"output: {schema: shop/items, unique_keys: [id], keep_when_null: [label, gone]}",
       {"streams.items.output.keep_when_null: gone is not a column of shop/items"}},
  });
}

TEST(ManifestOutputChecks, LatestByKeepWhenNullAndSuffix) {
  run({
      {"output: {schema: shop/items, unique_keys: [id], latest_by: seen}",
       {"streams.items.output.latest_by: no transform column named seen"}},
      {"transform: {columns: {id: {from: id}}}, output: {schema: shop/items, unique_keys: [id], latest_by: seen}",
       {"streams.items.output.latest_by: no transform column named seen"}},
      {"transform: {columns: {seen: {from: s}}}, output: {schema: shop/items, load: append, latest_by: seen}",
       {"streams.items.output.latest_by: only for load: merge"}},
      // Once per entry.
      {"output: {schema: shop/items, load: append, keep_when_null: [label, day]}",
       {"streams.items.output.keep_when_null: only for load: merge",
        "streams.items.output.keep_when_null: only for load: merge"}},
      {"output: {schema: shop/items, unique_keys: [id], keep_when_null: [id]}",
       {"streams.items.output.keep_when_null: id is a unique key"}},
      // The stream's name stands in for a missing suffix.
      {"output: {schema: shop/items, unique_keys: [id], table_suffix: orders}",
       {"streams.items.output.table_suffix: used by two streams"}},
      {kOut,
       {"streams.more.output.table_suffix: used by two streams"},
       "  more: {display_name: M, request: {url: /m}, output: {schema: shop/orders, unique_keys: [id], "
       "table_suffix: items}}\n"},
      {"output: {schema: shop/items, unique_keys: [id], table_suffix: lines}", {}},
      // The warehouse reads a table's name in any letter case.
      {"output: {schema: shop/items, unique_keys: [id], table_suffix: Orders}",
       {"streams.items.output.table_suffix: used by two streams"}},
  });
}

// The cursor is read from the rows the stream writes: a field their first
// segment does not name never moves it, and every sync would read again
// from the start.
TEST(ManifestOutputChecks, TheCursorFieldIsAKeyOfTheRows) {
  run({
      {"incremental: {start: x, cursor_field: updated_zz}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.incremental.cursor_field: updated_zz is not a column of shop/items"}},
      {"incremental: {start: x, cursor_field: created}, output: {schema: shop/items, unique_keys: [id]}", {}},
      {"incremental: {start: x, cursor_field: ' created '}, output: {schema: shop/items, unique_keys: [id]}", {}},
      // A later segment is a field or an index inside the column.
      {"incremental: {start: x, cursor_field: address.city}, output: {schema: shop/items, unique_keys: [id]}", {}},
      {"incremental: {start: x, cursor_field: tags.0}, output: {schema: shop/items, unique_keys: [id]}", {}},
      {"incremental: {start: x, cursor_field: addr.city}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.incremental.cursor_field: addr is not a column of shop/items"}},
      // An empty segment reads nothing.
      {"incremental: {start: x, cursor_field: '.created'}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.incremental.cursor_field: .created has an empty name between its dots or at an end"}},
      {"incremental: {start: x, cursor_field: created.}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.incremental.cursor_field: created. has an empty name between its dots or at an end"}},
      {"incremental: {start: x, cursor_field: address..city}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.incremental.cursor_field: address..city has an empty name between its dots or at an end"}},
      // A transform's row holds its columns only: a renamed field is read
      // by its column's name.
      {"transform: {columns: {id: {from: id}, created: {from: updated}}}, incremental: {start: x, cursor_field: "
       "created}, output: {schema: shop/items, unique_keys: [id]}",
       {}},
      {"transform: {columns: {id: {from: id}, created: {from: updated}}}, incremental: {start: x, cursor_field: "
       "updated}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.incremental.cursor_field: updated is not a column of shop/items"}},
      {"transform: {columns: {id: {from: id}}}, incremental: {start: x, cursor_field: created}, "
       "output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.incremental.cursor_field: no transform column named created"}},
      // The latest_by column is in the row, though never written.
      {"transform: {columns: {id: {from: id}, seen: {from: s}}}, incremental: {start: x, cursor_field: seen}, "
       "output: {schema: shop/items, unique_keys: [id], latest_by: seen}",
       {}},
      // A row that starts from the record holds its keys but the excluded.
      {"transform: {record: true, columns: {id: {from: id}}}, incremental: {start: x, cursor_field: created}, "
       "output: {schema: shop/items, unique_keys: [id]}",
       {}},
      {"transform: {record: true, columns: {id: {from: id}}}, incremental: {start: x, cursor_field: updated_zz}, "
       "output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.incremental.cursor_field: updated_zz is not a column of shop/items"}},
      {"transform: {record: true, exclude: [created], columns: {id: {from: id}}}, incremental: {start: x, "
       "cursor_field: created}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.incremental.cursor_field: no transform column named created"}},
  });
  // Columns that are not known yet are not held against it.
  EXPECT_EQ(check("incremental: {start: x, cursor_field: updated_zz}, output: {schema: shop/gone}", "", {"shop/gone"}),
            Lines{});
}

TEST(ManifestOutputChecks, UnreadableSchema) {
  auto missing = ts::embedded("shop/gone");
  ASSERT_FALSE(missing);
  const std::string reason = missing.error().chain();
  // Reported once; the rules that need columns are passed over, the others
  // still run.
  EXPECT_EQ(
      check("transform: {columns: {total: {from: t}}}, "
            "output: {schema: shop/gone, load: append, partition_field: x, keep_when_null: [y], latest_by: z}"),
      (Lines{"streams.items.output.schema: " + reason, "streams.items.output.latest_by: no transform column named z",
             "streams.items.output.latest_by: only for load: merge",
             "streams.items.output.keep_when_null: only for load: merge"}));
  // A schema that will be inferred from sample rows is not refused.
  EXPECT_EQ(check("transform: {columns: {total: {from: t}}}, output: {schema: shop/gone}", "", {"shop/gone"}), Lines{});
  EXPECT_EQ(check("output: {schema: shop/gone}", "", {"shop/other"}), Lines{"streams.items.output.schema: " + reason});
}

TEST(ManifestOutputChecks, EachFromColumnUsesTheSchemaLookup) {
  run({
      {"each: {from: {stream: orders, column: id}}, output: {schema: shop/items, unique_keys: [id]}", {}},
      {"each: {from: {stream: orders, column: sku}}, output: {schema: shop/items, unique_keys: [id]}",
       {"streams.items.each.from.column: sku is not a column of shop/orders"}},
  });
  // A stream whose schema is unreadable is reported at its own output only.
  EXPECT_EQ(check("each: {from: {stream: more, column: sku}}, output: {schema: shop/items, unique_keys: [id]}",
                  "  more: {display_name: M, request: {url: /m}, output: {schema: shop/gone, load: append}}\n",
                  {"shop/gone"}),
            Lines{});
}

TEST(ManifestOutputChecks, FreshHooksForgetEarlierSuffixes) {
  auto m = Manifest::parse(fmt::format("{}  items: {{display_name: I, request: {{url: /i}}, {}}}\n", kHead, kOut));
  ASSERT_TRUE(m) << m.error().text();
  ts::ScopedInlineSchemas tables(schemas());
  tarvo_ingest::template_::Templates templates;
  EXPECT_EQ(checks::check_streams(*m, templates, checks::stream_check_hooks({})), Lines{});
  EXPECT_EQ(checks::check_streams(*m, templates, checks::stream_check_hooks({})), Lines{});
}
