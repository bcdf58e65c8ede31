/*
 * Builds the fake's tables from the sheet and its records, and makes and reads page tokens.
 * tables_of() yields a plain table as it stands and splits a sharded one by the value in each
 * record, summing the JSON text sizes as the table's bytes. page_token() and token_offset() are a
 * pair and must agree on the form scope|offset under base64.
 */
#include "testkit/bigquery/jobs.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "text/base64.hpp"

namespace tarvo_testkit::bigquery {

std::vector<Table> tables_of(const sheet::BigQuerySpec& spec, const sheet::BigQueryDataset& dataset,
                             const records::Records& records) {
  std::vector<Table> out;
  for (const auto& [name, t] : dataset.tables) {
    const Json* fields = nullptr;
    for (const auto& [schema, value] : spec.schemas) {
      if (schema == t.schema && value) fields = value.get();
    }
    auto rows = records.get(t.fixture);
    // The replace handler keeps dump() from throwing on text that is not valid UTF-8.
    auto size = [](const Json& r) {
      return static_cast<std::int64_t>(r.dump(-1, ' ', false, Json::error_handler_t::replace).size());
    };
    if (!t.shard) {
      Table table{name, &t, fields, std::move(rows), 0};
      for (const auto& r : table.rows) table.bytes += size(r);
      out.push_back(std::move(table));
      continue;
    }
    const auto star = name.find('*');
    for (auto& r : rows) {
      auto it = r.is_object() ? r.find(*t.shard) : r.end();
      if (it == r.end() || it->is_null()) continue;
      // For a table named events_* a shard value of 20240102 gives the id events_20240102.
      std::string value = it->is_string() ? it->get<std::string>() : it->dump();
      std::string id = name.substr(0, star) + value + name.substr(star + 1);
      auto table = std::find_if(out.begin(), out.end(), [&](const Table& x) { return x.id == id; });
      if (table == out.end()) {
        out.push_back(Table{id, &t, fields, {}, 0});
        // push_back may move the elements, so the iterator is taken anew.
        table = out.end() - 1;
      }
      // The size is taken first, since the next line moves the record away.
      table->bytes += size(r);
      table->rows.push_back(std::move(r));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Table& a, const Table& b) { return a.id < b.id; });
  return out;
}

std::string page_token(std::string_view scope, std::uint64_t offset) {
  return text::base64(fmt::format("{}|{}", scope, offset));
}

std::optional<std::uint64_t> token_offset(std::string_view token, std::string_view scope) {
  auto text = text::from_base64(token);
  if (!text) return std::nullopt;
  // The last bar is the separator, because a scope may hold bars but an offset cannot.
  auto bar = text->rfind('|');
  if (bar == std::string::npos || std::string_view(*text).substr(0, bar) != scope) return std::nullopt;
  std::uint64_t n = 0;
  const char* begin = text->data() + bar + 1;
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || at != end || begin == end) return std::nullopt;
  return n;
}

}  // namespace tarvo_testkit::bigquery
