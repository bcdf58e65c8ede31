// The slowest render found among hostile templates under the default limits.
// Each template is small (under 200 bytes) and tries to make one render as
// slow as it can within the fuel and size caps: huge texts compared,
// searched, scanned, sorted and walked again and again. The figure line is
// "slowest render under the default limits: <ms> ms", in CPU time of the
// rendering thread (wall time beside it, which other work on the machine
// inflates); a render must never take a second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <time.h>

#include "jinja/environment.hpp"

namespace {

// Texts of 16 MiB (the largest a render may make): `a` and `b` equal but
// separate, `c` differing in its last byte, `n` a needle of 16,001 bytes
// that almost matches everywhere in `a`.
constexpr const char* kSetup =
    "{% set a = 'a' * 16777216 %}{% set b = 'a' * 16777215 ~ 'a' %}{% set c = 'a' * 16777215 ~ 'b' %}"
    "{% set n = 'a' * 16000 ~ 'b' %}";

struct Case {
  const char* name;
  std::string body;
};

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"equal texts", "{% for i in range(40000) %}{% if a == b %}{% endif %}{% endfor %}"},
      {"unequal texts", "{% for i in range(40000) %}{% if a != c %}{% endif %}{% endfor %}"},
      {"ordered texts", "{% for i in range(40000) %}{% if a < c %}{% endif %}{% endfor %}"},
      {"find", "{% for i in range(100) %}{{ a.find(n) }}{% endfor %}"},
      {"rfind", "{% for i in range(100) %}{{ a.rfind(n) }}{% endfor %}"},
      {"in", "{% for i in range(100) %}{{ n in a }}{% endfor %}"},
      {"count", "{{ a.count(n) }}"},
      {"split", "{{ a.split(n) | length }}"},
      {"rsplit", "{{ a.rsplit(n) | length }}"},
      {"replace", "{{ a.replace(n, 'x') | length }}"},
      {"partition", "{% for i in range(100) %}{{ a.partition(n)[1] }}{% endfor %}"},
      {"short needle", "{% for i in range(100) %}{{ a.count('aab') }}{% endfor %}"},
      {"lists of texts", "{% set l = [a] * 1000 %}{% set m = [b] * 1000 %}{{ l == m }}"},
      {"text in list", "{{ b in [a] * 100000 }}"},
      {"list count", "{{ ([a] * 100000).count(b) }}"},
      {"sorted texts", "{{ ([a, c, b] * 3000) | sort | length }}"},
      {"case-folded sort", "{{ ([a, c] * 3000) | sort(case_sensitive=false) | length }}"},
      {"unique", "{{ ([a, b] * 5000) | unique | list | length }}"},
      {"unique folded", "{{ ([a, b] * 5000) | unique(case_sensitive=false) | list | length }}"},
      {"max", "{{ ([a, c] * 50000) | max | length }}"},
      {"groupby", "{{ ([{'k': a}, {'k': b}] * 5000) | groupby('k') | length }}"},
      {"changed", "{% for i in range(60000) %}{{ loop.changed(a if i % 2 else b) }}{% endfor %}"},
      {"length", "{% for i in range(60000) %}{{ a | length }}{% endfor %}"},
      {"subscript", "{% for i in range(60000) %}{{ a[5] }}{% endfor %}"},
      {"first", "{% for i in range(1000) %}{{ a | first }}{% endfor %}"},
      {"wordcount", "{% for i in range(1000) %}{{ a | wordcount }}{% endfor %}"},
      {"isdigit", "{% for i in range(1000) %}{{ a.isdigit() }}{% endfor %}"},
      {"startswith", "{% for i in range(60000) %}{{ a.startswith(b) }}{% endfor %}"},
      {"int", "{% for i in range(1000) %}{{ a | int }}{% endfor %}"},
      {"format", "{% for i in range(1000) %}{{ a | format }}{% endfor %}"},
      {"is lower", "{% for i in range(1000) %}{{ a is lower }}{% endfor %}"},
      {"tojson", "{% for i in range(100) %}{{ (a | tojson) | length }}{% endfor %}"},
      {"reverse", "{% for i in range(100) %}{{ (a | reverse) | length }}{% endfor %}"},
      {"slice", "{% for i in range(1000) %}{{ a[::2] | length }}{% endfor %}"},
      {"list walk",
       "{% set l = range(1000000) | list %}{% for i in range(5000) %}{{ l | length }}{{ l[0] }}{% endfor %}"},
      {"join", "{% set l = [''] * 1000000 %}{% for i in range(5000) %}{{ l | join }}{% endfor %}"},
      {"string join", "{% set l = [''] * 1000000 %}{% for i in range(5000) %}{{ ''.join(l) }}{% endfor %}"},
      {"list in list", "{% set l = range(1000000) | list %}{% for i in range(5000) %}{{ -1 in l }}{% endfor %}"},
      {"list equality",
       "{% set l = range(1000000) | list %}{% set m = range(1000000) | list %}"
       "{% for i in range(5000) %}{{ l == m }}{% endfor %}"},
      {"nested lists", "{% set l = [[[a]]] * 100000 %}{% set m = [[[b]]] * 100000 %}{{ l == m }}"},
      {"map keys", "{% set d = {a: 1} %}{% for i in range(60000) %}{{ b in d }}{% endfor %}"},
      {"dictsort", "{% set d = {a: 1, b: 2, c: 3} %}{% for i in range(1000) %}{{ d | dictsort | length }}{% endfor %}"},
  };
  return out;
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  jinja::Environment env;
  double slowest = 0;
  std::string slowest_name;
  for (const auto& c : cases()) {
    std::string source = std::string(kSetup) + c.body;
    auto t = env.compile(source);
    if (!t) {
      std::printf("%-18s does not compile: %s\n", c.name, t.error().text().c_str());
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    double cpu0 = cpu_ms();
    auto r = t->render(jinja::Value());
    double ms = cpu_ms() - cpu0;
    double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string outcome = r ? "rendered" : r.error().text();
    std::printf("%-18s %7.1f ms (wall %7.1f ms)  %s\n", c.name, ms, wall, outcome.substr(0, 60).c_str());
    if (ms > slowest) {
      slowest = ms;
      slowest_name = c.name;
    }
  }
  std::printf("slowest render under the default limits: %.0f ms (%s)\n", slowest, slowest_name.c_str());
  return slowest < 1000 ? 0 : 1;
}
