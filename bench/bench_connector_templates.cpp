// Cost of the connector template environment as a run uses it: every call
// compiles its text anew, so this is what each request pays for its path
// and for each condition it checks.
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "ingest/template/templates.hpp"

namespace {

using tarvo_ingest::template_::Templates;

jinja::Value request_context() {
  jinja::Map window;
  window.set("start", "2024-05-01T00:00:00Z");
  window.set("end", "2024-05-02T00:00:00Z");
  jinja::Map config;
  config.set("account_id", "act_1234567890");
  config.set("time_zone", "America/New_York");
  jinja::Map error;
  error.set("status", "RESOURCE_EXHAUSTED");
  jinja::Map response;
  response.set("error", jinja::Value::map(std::move(error)));
  jinja::Map ctx;
  ctx.set("window", jinja::Value::map(std::move(window)));
  ctx.set("config", jinja::Value::map(std::move(config)));
  ctx.set("response", jinja::Value::map(std::move(response)));
  return jinja::Value::map(std::move(ctx));
}

void BM_RenderRequestPath(benchmark::State& state) {
  Templates templates;
  jinja::Value ctx = request_context();
  const char* path =
      "/v1/{{ config.account_id }}/insights?since={{ window.start | date(config.time_zone or 'UTC') }}"
      "&until={{ window.end | unix_ms }}";
  for (auto _ : state) {
    auto r = tarvo_ingest::template_::render_text(templates, path, ctx);
    if (!r) {
      std::fprintf(stderr, "bench_connector_templates: %s\n", r.error().message.c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["renders_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderRequestPath);

void BM_EvaluateCondition(benchmark::State& state) {
  Templates templates;
  jinja::Value ctx = request_context();
  for (auto _ : state) {
    auto r =
        tarvo_ingest::template_::evaluate_expression(templates, "response.error.status == 'RESOURCE_EXHAUSTED'", ctx);
    if (!r) {
      std::fprintf(stderr, "bench_connector_templates: %s\n", r.error().message.c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["evaluations_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateCondition);

}  // namespace

BENCHMARK_MAIN();
