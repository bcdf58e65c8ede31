// Cost of reading a connector manifest whole: the YAML text, the composition
// of every stream from its defaults and presets, and the typed decoding.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ingest/manifest/manifest.hpp"

namespace {

// A manifest of `streams` streams shaped like the big built-in connectors:
// shared defaults and presets, a paginator, a setup form, and per stream a
// request, records, an output with quality checks and a transform.
std::string manifest(int streams) {
  std::string s =
      "connector: bench\n"
      "version: 3\n"
      "display_name: Bench\n"
      "category: payment\n"
      "hosts: [api.example.com]\n"
      "setup:\n"
      "  sections: [{key: auth, title: Sign-in}, {key: data, title: Data}]\n"
      "  fields:\n"
      "    - {key: token, label: API token, kind: secret, sensitive: true, section: auth}\n"
      "    - {key: start, label: Import data from, kind: date, section: data, "
      "default: '{{ now | add_days(-30) | date }}'}\n"
      "auth: {type: bearer, token: '{{ secrets.token }}'}\n"
      "http:\n"
      "  base_url: \"https://api.example.com/v2\"\n"
      "  timeout_seconds: 120\n"
      "  headers: {Accept: application/json, X-Client: tarvo}\n"
      "paginators:\n"
      "  pages: {type: next_url, from: meta.next}\n"
      "stream_defaults:\n"
      "  fetch_method: cursor_rest\n"
      "  request:\n"
      "    method: GET\n"
      "    params: {limit: '100'}\n"
      "  paginator: pages\n"
      "  output:\n"
      "    quality: {freshness_column: updated_at, max_age_hours: 48, key_columns: [id]}\n"
      "stream_presets:\n"
      "  incremental_by_updated:\n"
      "    incremental: {cursor_field: updated_at, lookback_days: 3}\n"
      "  wide_page:\n"
      "    request: {params: {limit: '1000'}}\n"
      "streams:\n";
  for (int i = 0; i < streams; ++i) {
    s += fmt::format(
        "  stream_{0}:\n"
        "    display_name: Stream {0}\n"
        "    extends: [incremental_by_updated{1}]\n"
        "    request:\n"
        "      url: \"/objects/{0}\"  # list endpoint\n"
        "      params: {{expand: 'items,owner', include_deleted: 'false'}}\n"
        "    records: {{path: data}}\n"
        "    transform:\n"
        "      columns: {{id: {{from: id}}, amount: {{from: amount}}, updated_at: {{from: updated}}}}\n"
        "    output:\n"
        "      schema: local/bench/objects\n"
        "      table_suffix: objects_{0}\n"
        "      unique_keys: [id]\n"
        "      dated_by: updated_at\n",
        i, i % 3 == 0 ? ", wide_page" : "");
  }
  return s;
}

void BM_ParseManifest(benchmark::State& state) {
  const std::string text = manifest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = tarvo_ingest::manifest::Manifest::parse(text);
    if (!m) {
      state.SkipWithError(m.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());  // documents per second
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseManifest)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// One very long line: `hosts: [a,a,…]` of the given size in KiB. Reading
// must stay linear in the length of a line.
void BM_ParseLongLine(benchmark::State& state) {
  std::string text = "connector: bench\nversion: 1\ndisplay_name: Bench\nhosts: [a";
  while (text.size() < static_cast<std::size_t>(state.range(0)) * 1024) text += ",a";
  text += "]\n";
  for (auto _ : state) {
    auto m = tarvo_ingest::manifest::Manifest::parse(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLongLine)->Arg(25)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
