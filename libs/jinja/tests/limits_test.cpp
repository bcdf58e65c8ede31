// What one render may spend: fuel, sizes and depth. These are this
// engine's own rules (Jinja2 has none), so the expected results are ours.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include "jinja/environment.hpp"

namespace {

using jinja::Value;

std::string render(const jinja::Environment& env, const char* source) {
  auto t = env.compile(source);
  if (!t) return "ERROR " + t.error().text();
  auto r = t->render(Value());
  return r ? *r : "ERROR " + r.error().text();
}

TEST(JinjaFuel, DefaultBudgetStopsRunawayLoops) {
  jinja::Environment env;
  EXPECT_EQ(env.limits().fuel, 200000u);
  EXPECT_EQ(render(env, "{% for i in range(1000000) %}{{ i }}{% endfor %}"),
            "ERROR engine ran out of fuel (in <string>:1)");
  EXPECT_EQ(render(env,
                   "{% for i in range(100) %}{% for j in range(100) %}{% for k in range(100) %}"
                   "{% endfor %}{% endfor %}{% endfor %}"),
            "ERROR engine ran out of fuel (in <string>:1)");
  // A template of ordinary size stays far inside the budget.
  EXPECT_EQ(render(env, "{% for i in range(1000) %}{% endfor %}done"), "done");
}

TEST(JinjaFuel, CountsNodesStatementsAndIterations) {
  // "{{ 1 }}" is one statement and one expression; "a" one statement; a
  // loop over two items: the statement, its iterable (the call and its
  // argument; the called name is looked up, not evaluated), two
  // iterations, and the body's text twice.
  struct Case {
    const char* source;
    std::uint64_t cost;
  } cases[] = {
      {"{{ 1 }}", 2},
      {"a", 1},
      {"{{ 1 + 2 }}", 4},
      {"{% for i in range(2) %}x{% endfor %}", 1 + 2 + 2 + 2},
  };
  for (const auto& c : cases) {
    jinja::Environment exact;
    jinja::Limits l;
    l.fuel = c.cost;
    exact.set_limits(l);
    EXPECT_EQ(render(exact, c.source).rfind("ERROR", 0), std::string::npos) << c.source;
    jinja::Environment short_by_one;
    l.fuel = c.cost - 1;
    short_by_one.set_limits(l);
    EXPECT_EQ(render(short_by_one, c.source), "ERROR engine ran out of fuel (in <string>:1)") << c.source;
  }
}

TEST(JinjaFuel, FiltersPayForWhatTheyWalk) {
  jinja::Environment env;
  jinja::Limits l;
  l.fuel = 1000;
  env.set_limits(l);
  // 20,000 items cost 1,250 units in `sum` alone: beyond a budget of 1,000.
  EXPECT_EQ(render(env, "{{ range(20000) | sum }}"), "ERROR engine ran out of fuel (in <string>:1)");
  EXPECT_EQ(render(env, "{{ range(100) | sum }}"), "4950");
}

TEST(JinjaFuel, ComparingAndSearchingPayForTheBytesTheyRead) {
  // Two separate 1 MiB texts, one differing in its last byte, and a needle
  // of 1,001 bytes that almost matches everywhere: each comparison reads
  // 1 MiB (1,024 units) and each search or text method scans it (4,096
  // units), beyond a budget of 1,000. Once free, such comparisons and
  // searches let templates of a few dozen bytes run for minutes.
  jinja::Map m;
  m.set("a", std::string(1 << 20, 'a'));
  m.set("b", std::string(1 << 20, 'a'));
  m.set("c", std::string((1 << 20) - 1, 'a') + "b");
  m.set("n", std::string(1000, 'a') + "b");
  const Value ctx = Value::map(std::move(m));
  jinja::Environment env;
  jinja::Limits l;
  l.fuel = 1000;
  env.set_limits(l);
  auto run = [&](const std::string& source) {
    auto t = env.compile(source);
    if (!t) return "ERROR " + t.error().text();
    auto r = t->render(ctx);
    return r ? *r : "ERROR " + r.error().text();
  };
  const char* costly[] = {
      "{{ a == b }}",
      "{{ a != c }}",
      "{{ a < c }}",
      "{{ [a] == [b] }}",
      "{{ {'k': a} == {'k': b} }}",
      "{{ b in [a] }}",
      "{{ [a].count(b) }}",
      "{{ n in a }}",
      "{{ a.find(n) }}",
      "{{ a.rfind(n) }}",
      "{{ a.count(n) }}",
      "{{ a.split(n) | length }}",
      "{{ a.replace(n, '') | length }}",
      "{{ a | length }}",
      "{{ a[0] }}",
      "{{ a is lower }}",
      "{{ [a, c] | sort | length }}",
  };
  for (const char* body : costly) EXPECT_EQ(run(body), "ERROR engine ran out of fuel (in <string>:1)") << body;
  // A text shared is one value: comparing it with itself reads nothing, and
  // short texts stay cheap.
  EXPECT_EQ(run("{{ a == a }}|{{ [a] == [a] }}|{{ 'ab' == 'ab' }}|{{ 'b' in 'abc' }}"), "True|True|True|True");
}

TEST(JinjaSizes, DefaultCapsRefuseHugeValuesBeforeBuildingThem) {
  jinja::Environment env;
  struct Case {
    const char* source;
    const char* error;
  } cases[] = {
      {"{{ 'a' * 10**9 }}", "ERROR value too large: a text may hold at most 16777216 bytes (in <string>:1)"},
      {"{{ range(10**9) | length }}", "ERROR value too large: a list may hold at most 1000000 items (in <string>:1)"},
      {"{{ [1, 2] * 10**7 }}", "ERROR value too large: a list may hold at most 1000000 items (in <string>:1)"},
      {"{{ 'ab' | center(10**9) }}", "ERROR value too large: a text may hold at most 16777216 bytes (in <string>:1)"},
      {"{{ '%999999999d' % 1 }}", "ERROR value too large: format width too large (in <string>:1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(env, c.source), c.error) << c.source;
}

TEST(JinjaSizes, HugeCountsOfNothingAndHugeFillsEndAtOnce) {
  // Found by fuzzing: repeating an empty list or text a huge number of
  // times ran a loop that long, and a batch filled up to a huge size filled
  // until memory ran out.
  jinja::Environment env;
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"{{ [1, 2] * 10 * 0 * 202429496729640 }}", "[]"},
      {"{{ ('' * 4000000000000000) | length }}|{{ (() * 10**15) | length }}", "0|0"},
      {"{{ range(7) | batch(39226854775807, 'x') | list }}",
       "ERROR value too large: a list may hold at most 1000000 items (in <string>:1)"},
      {"{{ range(7) | batch(39226854775807) | list }}", "[[0, 1, 2, 3, 4, 5, 6]]"},
      {"{{ 'abc def' | truncate(9223372036854775807, leeway=9223372036854775807) }}", "abc def"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(env, c.source), c.result) << c.source;
}

TEST(JinjaSizes, CapsApplyToOutputAndToEverythingBuilt) {
  jinja::Environment env;
  jinja::Limits l;
  l.max_string_bytes = 1000;
  l.max_built_bytes = 5000;
  l.max_items = 50;
  env.set_limits(l);
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"{% for i in range(20) %}{{ 'x' * 60 }}{% endfor %}",
       "ERROR value too large: a text may hold at most 1000 bytes (in <string>:1)"},
      {"{% for i in range(20) %}{% set s = 'y' * 900 %}{% endfor %}ok",
       "ERROR value too large: a render may build at most 5000 bytes (in <string>:1)"},
      {"{{ ('ab' * 600) | length }}", "ERROR value too large: a text may hold at most 1000 bytes (in <string>:1)"},
      {"{{ range(51) | list | length }}", "ERROR value too large: a list may hold at most 50 items (in <string>:1)"},
      {"{% set x %}{% for i in range(30) %}{{ 'z' * 40 }}{% endfor %}{% endset %}",
       "ERROR value too large: a text may hold at most 1000 bytes (in <string>:1)"},
      {"{{ ('q' * 500) ~ ('q' * 501) }}", "ERROR value too large: a text may hold at most 1000 bytes (in <string>:1)"},
      {"{{ range(50) | length }}", "50"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(env, c.source), c.result) << c.source;
}

TEST(JinjaSizes, SharedPartsCountEachTimeTheyAreReached) {
  // Doubling a list through a namespace builds a value whose walk (to
  // print or compare it) grows exponentially although its memory does not.
  jinja::Environment env;
  EXPECT_EQ(render(env,
                   "{% set ns = namespace(a=[1]) %}{% for i in range(40) %}{% set ns.a = [ns.a, ns.a] %}"
                   "{% endfor %}{{ ns.a }}"),
            "ERROR value too large: a list or map may reach at most 16000000 values (in <string>:1)");
  EXPECT_EQ(render(env, "{% set ns = namespace(a=[]) %}{% for i in range(300) %}{% set ns.a = [ns.a] %}{% endfor %}"),
            "ERROR value too large: lists and maps may nest at most 256 deep (in <string>:1)");
}

TEST(JinjaSizes, NamespacesThatHoldThemselvesPrintAndRender) {
  // Nested namespaces print closed, so a cycle prints in finite time.
  jinja::Environment env;
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}|{{ ns.me.me.me is defined }}",
       "<Namespace {'me': <Namespace ...>}>|True"},
      {"{% set a = namespace() %}{% set b = namespace(x=a) %}{% set a.y = [{'k': b}] %}{{ a }}",
       "<Namespace {'y': [{'k': <Namespace ...>}]}>"},
      {"{% set ns = namespace() %}{% for i in [1] %}{% set ns.l = loop %}{% endfor %}{% set ns.self = ns %}ok", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(env, c.source), c.result) << c.source;
}

TEST(JinjaDepth, LongChainsAreFreedWithoutDeepRecursion) {
  // 20,000 namespaces, each holding the previous one, freed on a thread
  // with a small stack.
  std::string result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  auto run = [](void* arg) -> void* {
    jinja::Environment env;
    *static_cast<std::string*>(arg) =
        render(env,
               "{% set ns = namespace(n=none) %}{% for i in range(20000) %}{% set ns.n = namespace(n=ns.n) %}"
               "{% endfor %}ok");
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, &result), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result, "ok");
}

std::string repeated(std::string_view head, std::string_view part, std::size_t n, std::string_view tail) {
  std::string s(head);
  for (std::size_t i = 0; i < n; ++i) s += part;
  s += tail;
  return s;
}

TEST(JinjaDepth, LongOperatorChainsAreRefusedAtCompileTime) {
  // Each of these builds a tree one level deeper per term without the
  // parser recursing; at these lengths walking the tree overflowed the stack.
  jinja::Environment env;
  const std::string chains[] = {
      repeated("{{ 1", " + 1", 14600, " }}"),
      repeated("{{ a", "|e", 14500, " }}"),
      repeated("{{ a", ".b", 14500, " }}"),
      repeated("{{ a", " or a", 20000, " }}"),
      repeated("{{ a", " and a", 20000, " }}"),
      repeated("{{ 2", " * 2", 20000, " }}"),
      repeated("{{ 2", " ** 2", 20000, " }}"),
      repeated("{{ f", "()", 20000, " }}"),
      repeated("{{ a", "[0]", 20000, " }}"),
      repeated("{{ a", " if a", 20000, " }}"),
      repeated("{% set x = a", " - 1", 20000, " %}"),
      repeated("{% for ", "(", 20000, "x") + repeated("", ")", 20000, " in y %}{% endfor %}"),
      repeated("{% set ", "(", 20000, "x") + repeated("", ")", 20000, " = y %}"),
  };
  for (const auto& source : chains) {
    EXPECT_EQ(render(env, source.c_str()), "ERROR syntax error: expression nested too deeply (in <string>:1)")
        << source.substr(0, 20);
    if (!source.starts_with("{{")) continue;
    auto e = env.compile_expression(source.substr(3, source.size() - 6));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().text(), "syntax error: expression nested too deeply (in <expression>:1)");
  }
  // Chains of ordinary length read, render and list their names.
  EXPECT_EQ(render(env, repeated("{{ 1", " + 1", 150, " }}").c_str()), "151");
  EXPECT_EQ(render(env, repeated("{{ 'x'", "|e", 150, " }}").c_str()), "x");
  auto t = env.compile(repeated("{{ a", ".b", 150, " }}"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->undeclared_names(), std::vector<std::string>{"a"});
}

TEST(JinjaDepth, LongElifChainsRenderAndAreFreedFlat) {
  // 75,000 elifs: executed, walked for names and destroyed without
  // recursing once per branch.
  jinja::Environment env;
  std::string source = repeated("{% if a == 0 %}zero", "{% elif a == 1 %}one", 75000, "{% else %}other{% endif %}");
  {
    auto t = env.compile(source);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->undeclared_names(), std::vector<std::string>{"a"});
    jinja::Map ctx;
    ctx.set("a", 1);
    EXPECT_EQ(*t->render(Value::map(ctx)), "one");
  }
  std::string last = "{% if n == 0 %}{% elif n == 1 %}{% elif n == 2 %}{{ missing.x }}{% else %}no{% endif %}";
  jinja::Map two;
  two.set("n", 2);
  auto t = env.compile(last);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->render(Value::map(two))->size(), 0u);
  jinja::Map three;
  three.set("n", 3);
  EXPECT_EQ(*t->render(Value::map(three)), "no");
  // Each branch tried costs fuel, as the nested form did.
  jinja::Limits l;
  l.fuel = 40;
  jinja::Environment tight;
  tight.set_limits(l);
  EXPECT_EQ(render(tight, repeated("{% if false %}", "{% elif false %}", 100, "{% endif %}").c_str()),
            "ERROR engine ran out of fuel (in <string>:1)");
}

TEST(JinjaDepth, ValuesFreedAtExitLeaveFreedMemoryAlone) {
  // The probe frees a static value with nested lists after the main
  // thread's thread-local objects are gone; it exits with 3 when that
  // wrote into freed memory.
  ::setenv("JINJA_EXIT_PROBE", JINJA_EXIT_PROBE, 1);
  int status = std::system("\"$JINJA_EXIT_PROBE\"");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(JinjaDepth, MacrosRecursingFromDeepInsideATreeAreBounded) {
  // Each of the 100 macro calls the recursion limit allows starts ~190
  // levels down an expression or a nest of statements: together deeper
  // than the stack.
  jinja::Environment env;
  const std::string sources[] = {
      repeated("{% macro f(n) %}{{ f(n + 1)", "|e", 190, " }}{% endmacro %}{{ f(0) }}"),
      repeated("{% macro f(n) %}", "{% if true %}", 150, "{{ f(n + 1) }}") +
          repeated("", "{% endif %}", 150, "{% endmacro %}{{ f(0) }}"),
  };
  for (const auto& source : sources)
    EXPECT_EQ(render(env, source.c_str()),
              "ERROR invalid operation: templates and macros nested too deeply while rendering (in <string>:1)")
        << source.substr(0, 40);
  // Shallow trees still reach the macro recursion limit first.
  EXPECT_EQ(render(env, repeated("{% macro f(n) %}{{ f(n + 1)", "|e", 5, " }}{% endmacro %}{{ f(0) }}").c_str()),
            "ERROR invalid operation: recursion limit of 100 exceeded (in <string>:1)");
}

TEST(JinjaDepth, RecursionAndNestingAreBounded) {
  jinja::Environment env;
  EXPECT_EQ(render(env, "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"),
            "ERROR invalid operation: recursion limit of 100 exceeded (in <string>:1)");
  std::string deep = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  EXPECT_EQ(render(env, deep.c_str()), "ERROR syntax error: expression nested too deeply (in <string>:1)");
  std::string fine = "{{ " + std::string(50, '(') + "1" + std::string(50, ')') + " }}";
  EXPECT_EQ(render(env, fine.c_str()), "1");
}

}  // namespace
