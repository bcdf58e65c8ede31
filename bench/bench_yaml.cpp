// Cost of reading a large connector manifest into its document tree.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "yaml/reader.hpp"

namespace {

// A manifest of `streams` streams shaped like the big built-in connectors:
// shared defaults and presets, merge keys, comments, a dozen columns per
// stream, and an anchor per stream reused once (the reading limits allow ten
// aliases per anchor, so a file cannot lean on one anchor hundreds of times).
std::string manifest(int streams) {
  std::string s =
      "# Generated manifest for the reading benchmark.\n"
      "name: bench\n"
      "version: 3\n"
      "http:\n"
      "  base_url: \"https://api.example.com/v2\"\n"
      "  timeout_seconds: 120\n"
      "  headers: {Accept: application/json, X-Client: tarvo}\n"
      "common_columns: &common\n"
      "  - {name: id, type: string}\n"
      "  - {name: created_at, type: timestamp}\n"
      "  - {name: updated_at, type: timestamp}\n"
      "paging: &paging\n"
      "  type: cursor\n"
      "  cursor_path: meta.next\n"
      "  param: starting_after\n"
      "stream_defaults:\n"
      "  request:\n"
      "    method: GET\n"
      "    params: {limit: 100}\n"
      "  paginator: *paging\n"
      "stream_presets:\n"
      "  incremental_by_updated:\n"
      "    incremental: {cursor_field: updated_at, lookback_days: 3}\n"
      "  wide_page:\n"
      "    request: {params: {limit: 1000}}\n"
      "streams:\n";
  for (int i = 0; i < streams; ++i) {
    s += fmt::format(
        "  stream_{0}:\n"
        "    extends: [incremental_by_updated{1}]\n"
        "    request:\n"
        "      url: \"/objects/{0}\"  # list endpoint\n"
        "      params: {{expand: 'items,owner', include_deleted: false}}\n"
        "    records_path: data\n"
        "    output:\n"
        "      table: objects_{0}\n"
        "      unique_keys: [id]\n"
        "      columns: &columns_{0}\n"
        "        - <<: {{name: amount, type: number}}\n"
        "          precision: 2\n"
        "        - {{name: currency, type: string}}\n"
        "        - {{name: status, type: string}}\n"
        "        - {{name: customer_id, type: string}}\n"
        "        - {{name: quantity, type: integer}}\n"
        "        - {{name: ratio, type: number}}\n"
        "        - {{name: live, type: boolean}}\n"
        "        - {{name: notes, type: string}}\n"
        "        - {{name: region, type: string}}\n"
        "    check_columns: *columns_{0}\n",
        i, i % 3 == 0 ? ", wide_page" : "");
  }
  return s;
}

void BM_ReadManifest(benchmark::State& state) {
  const std::string text = manifest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = yaml::read(text);
    if (!doc) state.SkipWithError(doc.error().message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifest)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
