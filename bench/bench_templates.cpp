// Cost of rendering a compiled request template and evaluating a compiled
// condition, the two things a connector run does per request.
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "jinja/environment.hpp"

namespace {

// Each map is filled before it is moved into its parent, so the order runs from error to response
// to ctx. The values make both halves of the benchmarked condition true, so the right-hand side of
// its `and` has to be evaluated too.
jinja::Value request_context() {
  jinja::Map response;
  response.set("status", 429);
  jinja::Map error;
  error.set("status", "RESOURCE_EXHAUSTED");
  response.set("error", jinja::Value::map(std::move(error)));
  jinja::Map ctx;
  ctx.set("id", 12345);
  ctx.set("since", "2024-05-01T00:00:00Z");
  ctx.set("response", jinja::Value::map(std::move(response)));
  return jinja::Value::map(std::move(ctx));
}

// Unwraps a result or ends the process with the error text, so a template that fails to compile
// cannot leave a benchmark timing nothing.
template <typename T>
T must(std::expected<T, jinja::Error> r) {
  if (!r) {
    std::fprintf(stderr, "bench_templates: %s\n", r.error().text().c_str());
    std::abort();
  }
  return std::move(*r);
}

// Compilation happens once, before the loop, so the figure covers rendering alone. The context
// defines `since`, so the default('x') filter runs but its fallback is not taken.
void BM_RenderRequestPath(benchmark::State& state) {
  jinja::Environment env;
  auto t = must(env.compile("/v1/items/{{ id | string | urlencode }}?since={{ since | default('x') }}"));
  jinja::Value ctx = request_context();
  for (auto _ : state) {
    auto out = t.render(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderRequestPath);

void BM_EvaluateCondition(benchmark::State& state) {
  jinja::Environment env;
  auto e = must(env.compile_expression("response.status == 429 and response.error.status == 'RESOURCE_EXHAUSTED'"));
  jinja::Value ctx = request_context();
  for (auto _ : state) {
    // Checking and unwrapping the result are part of the timed work here, along with the
    // truthiness test.
    bool hit = must(e.evaluate(ctx)).truthy();
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateCondition);

// The environment is reused and only compile() is repeated; each compiled template is destroyed at
// the end of its iteration, so that cost is counted as well.
void BM_CompileRequestPath(benchmark::State& state) {
  jinja::Environment env;
  for (auto _ : state) {
    auto t = env.compile("/v1/items/{{ id | string | urlencode }}?since={{ since | default('x') }}");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileRequestPath);

}  // namespace

BENCHMARK_MAIN();
