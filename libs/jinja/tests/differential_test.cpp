// Differential tests: each template is rendered by this engine and by
// Python's Jinja2 (with ChainableUndefined), and the texts must match
// exactly. Jinja2's outputs are computed at test time by tests/oracle.py;
// the tests are skipped where python3 with jinja2 is not available.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "jinja/environment.hpp"

namespace {

using ordered = nlohmann::ordered_json;

// The context most cases render with.
const char* kContext = R"({
  "name": "World", "n": 5, "f": 2.5, "neg": -7, "t": true, "fl": false, "nothing": null,
  "s": "Hello, World", "e": "", "items": [3, 1, 2], "words": ["banana", "Apple", "cherry"],
  "empty": [], "big": 12345678901234, "unicode": "héllo wörld",
  "user": {"name": "ada", "age": 36, "tags": ["x", "y"], "address": {"city": "Paris"}},
  "users": [{"name": "ada", "age": 36, "active": true, "team": "b"},
            {"name": "bob", "age": 17, "active": false, "team": "a"},
            {"name": "Cy", "age": 52, "active": true, "team": "b"}],
  "d": {"b": 2, "a": 1, "C": 3}, "html": "<a href='x'>&</a>",
  "multi": "line one\nline two\n\nline four",
  "response": {"status": 429, "error": {"status": "RESOURCE_EXHAUSTED"}},
  "nested": [[1, 2], [3, 4]], "pairs": [["a", 1], ["b", 2]], "mixed": [1, "two", 3.0, null, true],
  "num_strs": ["10", "9", "100"], "floats": [1.5, 2.25, -0.5], "ws": "  padded  "
})";

// One template, expression or name query to compare. Most cases give only the source, which leaves
// context null and so selects kContext.
struct Case {
  const char* source;
  const char* context = nullptr;  // JSON; the shared context when null
};

// The import is tried once per process and the answer kept in the static. std::system returns 0
// only if the shell ran and python3 imported jinja2, so a missing interpreter and a missing module
// both count as unavailable.
bool oracle_available() {
  static const bool ok = std::system("python3 -c 'import jinja2' >/dev/null 2>&1") == 0;
  return ok;
}

// Runs the oracle over all cases at once (one Python process) and returns
// its results in order.
std::vector<ordered> run_oracle(const std::string& mode, const std::vector<Case>& cases) {
  // Each request carries its own mode, source and parsed context, so the script needs nothing but
  // this one array. A context that is not valid JSON throws from parse here, before Python is
  // started.
  ordered input = ordered::array();
  for (const auto& c : cases) {
    input.push_back(
        {{"mode", mode}, {"source", c.source}, {"context", ordered::parse(c.context ? c.context : kContext)}});
  }
  // Unique per test and process: CTest runs the cases in parallel.
  std::string stem = testing::TempDir() + "jinja_oracle_" +
                     testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(::getpid());
  // The stem is built from the running test's name and the process id, so this helper can be
  // called only from inside a test, where current_test_info is set. Two calls within the same test
  // would use the same two paths one after the other.
  std::string in_path = stem + ".in.json";
  std::string out_path = stem + ".out.json";
  {
    // The enclosing braces matter: the stream is closed at their end, which flushes the file
    // before Python opens it.
    std::ofstream f(in_path);
    f << input.dump();
  }
  // The paths reach the shell through the environment, so any folder name stays one word.
  ::setenv("JINJA_ORACLE_SCRIPT", JINJA_ORACLE_SCRIPT, 1);
  ::setenv("JINJA_ORACLE_IN", in_path.c_str(), 1);
  ::setenv("JINJA_ORACLE_OUT", out_path.c_str(), 1);
  // The shell redirects the script's standard output into the result file. A non-zero exit gives
  // an empty vector, which compare_all reports as a size mismatch instead of comparing against
  // partial results.
  if (std::system("python3 \"$JINJA_ORACLE_SCRIPT\" \"$JINJA_ORACLE_IN\" > \"$JINJA_ORACLE_OUT\"") != 0) return {};
  std::ifstream f(out_path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  // The last argument turns exceptions off, so output that is not JSON gives a discarded value. It
  // is treated like a failed run: the caller sees an empty vector.
  auto results = ordered::parse(ss.str(), nullptr, false);
  if (results.is_discarded() || !results.is_array()) return {};
  return std::vector<ordered>(results.begin(), results.end());
}

// Runs every case through the oracle first, then through this engine, and compares them pairwise
// by position. The mode picks what is compared: rendered text for "template", the repr of the
// result for "expression", and a comma-joined list of names for any other mode.
void compare_all(const std::string& mode, const std::vector<Case>& cases) {
  // GTEST_SKIP returns from this function, so no case is run without an oracle. Since it returns
  // only from here, a test should do nothing after its compare_all call that depends on the
  // comparison.
  if (!oracle_available()) GTEST_SKIP() << "python3 with jinja2 is not available";
  auto expected = run_oracle(mode, cases);
  // This has to stop the function on failure, because the loop below indexes expected with
  // positions taken from cases. It also catches the empty vector that run_oracle returns on any
  // failure.
  ASSERT_EQ(expected.size(), cases.size()) << "the oracle failed";
  // One environment serves all cases of a test, so a case must not rely on a fresh one.
  jinja::Environment env;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Parsed as ordered JSON so that maps keep the key order of the source text. Printing {{ d }}
    // shows that order, b before a, and would differ from Python if the keys were sorted.
    jinja::Value ctx = jinja::Value::from_json(ordered::parse(c.context ? c.context : kContext));
    const ordered& want = expected[i];
    std::expected<std::string, jinja::Error> got;
    // A compile error and a render error both end up in got. The comparison below does not tell
    // them apart, so a template may fail at a different stage than in Jinja2 and still pass.
    if (mode == "template") {
      auto t = env.compile(c.source);
      got = t ? t->render(ctx) : std::unexpected(t.error());
    } else if (mode == "expression") {
      // Results are compared as repr, so that types show: the text ada! is compared as 'ada!' with
      // its quotes, and 3.0 differs from 3. An undefined result becomes the empty text here,
      // although its repr in this engine is the word Undefined.
      auto e = env.compile_expression(c.source);
      auto v = e ? e->evaluate(ctx) : std::unexpected(e.error());
      if (v)
        got = v->is_undefined() ? std::string() : v->repr();
      else
        got = std::unexpected(v.error());
    } else {
      // The names are joined in the order undeclared_names gives them, so that order has to match
      // the oracle's as well. The comma is added only once something has been joined: a, b and d
      // become "a", then "a,b", then "a,b,d". No names at all give the empty text.
      auto t = env.compile(c.source);
      if (t) {
        std::string joined;
        for (const auto& n : t->undeclared_names()) joined += (joined.empty() ? "" : ",") + n;
        got = joined;
      } else {
        got = std::unexpected(t.error());
      }
    }
    // The oracle decides what is expected. Where Jinja2 succeeded, the ASSERT has to come before
    // *got is read, and it ends the whole test on failure. A mere difference in text uses EXPECT,
    // so the remaining cases still run.
    if (want["ok"].get<bool>()) {
      ASSERT_TRUE(got.has_value()) << "source: " << c.source << "\nour error: " << got.error().text();
      EXPECT_EQ(*got, want["out"].get<std::string>()) << "source: " << c.source;
    } else {
      // Where Jinja2 failed, this engine must fail too, but the messages are not compared. The
      // streamed *got is evaluated only when the check fails, which is exactly when got holds a
      // value.
      EXPECT_FALSE(got.has_value()) << "source: " << c.source
                                    << "\njinja2 failed with: " << want["error"].get<std::string>()
                                    << "\nwe gave: " << *got;
    }
  }
}

// Literals and the way values print. Floats follow Python's shortest form and its switch to
// exponents: 1e15 prints as 1000000000000000.0 but 1e16 as 1e+16, and 0.0001 stays as it is while
// 0.00001 becomes 1e-05. Division always gives a float, so 10/2 prints 5.0, and 0.1 + 0.2 prints
// 0.30000000000000004.
TEST(JinjaDifferential, LiteralsAndPrinting) {
  // Mind the two levels of escapes: \\n in these strings reaches the template as a backslash and
  // an n, for the engine's own lexer to decode, while \n is a real line break in the source.
  // Inside lists, texts print as repr: it's is put in double quotes, and a text with both kinds of
  // quote goes back to single quotes with a backslash.
  compare_all(
      "template",
      {
          {"plain text"},
          {"{{ 1 }}|{{ -3 }}|{{ 1_000 }}|{{ 0x1F }}|{{ 0o17 }}|{{ 0b101 }}"},
          {"{{ 1.0 }}|{{ 2.5 }}|{{ 1e20 }}|{{ 1e16 }}|{{ 1e15 }}|{{ 0.0001 }}|{{ 0.00001 }}|{{ 1.5e-7 }}"},
          {"{{ 0.1 + 0.2 }}|{{ 1/3 }}|{{ 10/2 }}|{{ -0.0 }}|{{ 123456789.125 }}"},
          {"{{ true }}{{ True }}{{ false }}{{ False }}{{ none }}{{ None }}"},
          {"{{ 'single' }}{{ \"double\" }}{{ 'it\\'s' }}{{ \"a\\\"b\" }}"},
          {"{{ 'tab\\there' }}|{{ 'nl\\nx' }}|{{ '\\x41\\u00e9\\U0001F600' }}|{{ 'back\\\\slash' }}|{{ '\\q' }}"},
          {"{{ 'con' 'cat' }}"},
          {"{{ [1, 'a', none, true, 1.5] }}"},
          {"{{ (1,) }}{{ (1, 2) }}{{ () }}{{ [] }}{{ {} }}"},
          {"{{ {'a': 1, 'b': [1, {'c': 'd'}]} }}"},
          {"{{ ['it\\'s', 'say \"hi\"', 'both \\' \"'] }}"},
          {"{{ ['a\\nb', '\\x01', 'tab\\t'] }}"},
          {"{{ 1, 2 }}"},
          {"{{ nested }}|{{ pairs }}|{{ mixed }}"},
          {"{{ d }}"},
          {"{{ user }}"},
          {"{{ big }}|{{ floats }}"},
          {"{{ unicode }}"},
          {"{{ [unicode] }}"},
      });
}

// Operators with Python's number rules. Floor division rounds down and the remainder takes the
// sign of the divisor: -7 // 2 is -4, -7 % 3 is 2 and 7 % -3 is -2, where plain C++ gives -3, -1
// and 1. Jinja2 differs from Python in chained powers, which it groups from the left, so 2 ** 3 **
// 2 is 8 ** 2 = 64 and not 512.
TEST(JinjaDifferential, Arithmetic) {
  // An error ends the whole render, so a template that should fail is best kept in a case of its
  // own; joined to others by | it would hide their results. The ~ operator binds tighter than +
  // but looser than *: 2 * 3 ~ 4 gives 64 as text, whereas 1 + 2 ~ 3 adds 1 to the text 23 and
  // therefore fails.
  compare_all(
      "template",
      {
          {"{{ 1 + 2 }}|{{ 7 - 10 }}|{{ 3 * 4 }}|{{ 7 / 2 }}|{{ 7 // 2 }}|{{ 7 % 3 }}|{{ 2 ** 10 }}"},
          {"{{ -7 // 2 }}|{{ -7 % 3 }}|{{ 7 % -3 }}|{{ 7.5 % 2 }}|{{ -7.5 // 2 }}|{{ 2 ** -1 }}|{{ 2.0 ** 3 }}"},
          {"{{ 1 + 2.5 }}|{{ true + 1 }}|{{ 3 * 1.5 }}|{{ 10 / 4 }}|{{ 9 // 2.0 }}"},
          {"{{ 'ab' * 3 }}|{{ 3 * 'x' }}|{{ [1, 2] * 2 }}|{{ 'a' + 'b' }}|{{ [1] + [2, 3] }}|{{ 'x' * 0 }}|{{ 'x' * -1 "
           "}}"},
          {"{{ 2 ** 3 ** 2 }}|{{ -2 ** 2 }}|{{ (-2) ** 2 }}|{{ 1 + 2 * 3 }}|{{ (1 + 2) * 3 }}"},
          {"{{ n + f }}|{{ n * neg }}|{{ neg // 2 }}|{{ neg % 4 }}|{{ -n }}|{{ +n }}"},
          {"{{ 1 ~ 2 ~ 'x' }}|{{ name ~ '!' }}|{{ nothing ~ '' }}|{{ missing ~ 'x' }}|{{ 1.5 ~ true }}"},
          {"{{ 1 + 2 ~ 3 }}|{{ 2 * 3 ~ 4 }}"},
          {"{{ 1 + 'a' }}"},
          {"{{ 1 / 0 }}"},
          {"{{ 5 // 0 }}"},
          {"{{ 5 % 0 }}"},
          {"{{ 'a' - 'b' }}"},
          {"{{ missing + 1 }}"},
          {"{{ -'a' }}"},
          {"{{ '%s and %s' % ('a', 'b') }}|{{ '%d%%' % 50 }}|{{ '%5.2f|%-4d|%04d' % (3.14159, 7, 42) }}"},
          {"{{ '%(x)s-%(y)r' % {'x': 1, 'y': 'z'} }}|{{ '%x %X %o %e' % (255, 255, 8, 12345.678) }}"},
          {"{{ '%s' % [1, 2] }}|{{ '%r' % 'q' }}|{{ '%g|%g' % (0.0001, 1e20) }}|{{ '%+d|% d' % (5, 5) }}"},
      });
}

// Comparisons chain as in Python: 1 < 3 < 2 means 1 < 3 and 3 < 2, so it is false, although
// comparing the first result with 2 would make it true. A tuple never equals a list, so (1,) ==
// [1] is false, while true == 1 holds.
TEST(JinjaDifferential, ComparisonsAndLogic) {
  // The words and and or return one of their operands, not a boolean: 0 and 2 gives 0, and '' or
  // [] gives []. An if expression without else yields undefined and prints nothing. Ordering a
  // number against a text has to fail, and so does testing membership in a number, or a number's
  // membership in a text.
  compare_all(
      "template",
      {
          {"{{ 1 == 1.0 }}|{{ 1 != 2 }}|{{ 2 < 3 }}|{{ 3 <= 3 }}|{{ 4 > 5 }}|{{ 5 >= 5 }}|{{ true == 1 }}"},
          {"{{ 'a' < 'b' }}|{{ 'B' < 'a' }}|{{ [1, 2] < [1, 3] }}|{{ [1] == [1] }}|{{ (1,) == [1] }}"},
          {"{{ 1 < 2 < 3 }}|{{ 1 < 3 < 2 }}|{{ 1 == 1 == 1 }}"},
          {"{{ 'a' in 'cat' }}|{{ 2 in items }}|{{ 9 not in items }}|{{ 'a' in d }}|{{ 'z' in d }}|{{ 'x' in missing "
           "}}"},
          {"{{ 1 and 2 }}|{{ 0 and 2 }}|{{ 0 or 'x' }}|{{ '' or [] }}|{{ not 0 }}|{{ not 'a' }}|{{ none or 'default' "
           "}}"},
          {"{{ not 1 == 2 }}|{{ not (1 and 0) }}|{{ 1 if t else 2 }}|{{ 1 if fl else 2 }}|{{ 'x' if fl }}|"},
          {"{{ 'a' if n > 3 else 'b' if n > 1 else 'c' }}"},
          {"{{ 1 < 'a' }}"},
          {"{{ 1 in 5 }}"},
          {"{{ 1 in 'abc' }}"},
          {"{{ missing < 1 }}"},
          {"{{ nothing == none }}|{{ missing == missing }}|{{ missing == none }}|{{ d == {'b': 2, 'a': 1, 'C': 3} }}"},
      });
}

// An undefined value can be followed further without an error: missing['k'].x.y is still undefined
// and prints as nothing, and so does users[7] with its index past the end. Calling an undefined
// value is an error nevertheless, as is calling a text. Adding to an undefined value fails too,
// which the arithmetic cases cover.
TEST(JinjaDifferential, UndefinedAndAttributes) {
  // The default filter replaces only undefined values unless its second argument is true: nothing
  // | default('n') prints None, with true it prints n. Slices clamp instead of failing: for items
  // = [3, 1, 2], items[5:] is [] and items[-10:2] is [3, 1]. Texts are indexed by character and
  // not by byte, so unicode[1:4] is éll.
  compare_all(
      "template",
      {
          {"[{{ missing }}][{{ missing.attr }}][{{ missing['k'].x.y }}][{{ user.nope.deeper }}]"},
          {"{{ user.name }}|{{ user['age'] }}|{{ user.address.city }}|{{ user.tags[1] }}|{{ user.tags.0 }}"},
          {"{{ users[0].name }}|{{ users[-1]['name'] }}|{{ users[7] }}|{{ nested[1][0] }}|{{ d['a'] }}"},
          {"{{ response.error.status == 'RESOURCE_EXHAUSTED' }}|{{ response.nothing.status == 'x' }}"},
          {"{{ missing is defined }}|{{ missing is undefined }}|{{ user.name is defined }}|{{ user.x.y is defined }}"},
          {"{% if missing %}yes{% else %}no{% endif %}|{% for x in missing %}{{ x }}{% else %}none{% endfor %}"},
          {"{{ missing | default('fallback') }}|{{ missing.x | d('chained') }}|{{ '' | default('empty', true) }}|{{ '' "
           "| default('kept') }}"},
          {"{{ nothing | default('n') }}|{{ nothing | default('n', true) }}|{{ 0 | d('zero', boolean=true) }}"},
          {"{{ missing | length }}|{{ missing | list }}|{{ missing | upper }}|{{ missing | string }}|{{ missing | "
           "join(',') }}"},
          {"{{ missing | int }}|{{ missing | float }}|{{ missing | first }}|{{ missing | trim }}|{{ missing | lower "
           "}}"},
          {"{{ 's'[0] }}|{{ 'hello'[1:3] }}|{{ 'hello'[::-1] }}|{{ 'hello'[-2:] }}|{{ items[1:] }}|{{ items[::2] }}"},
          {"{{ items[:-1] }}|{{ items[5:] }}|{{ items[-10:2] }}|{{ unicode[1:4] }}|{{ unicode[0] }}|{{ (1, 2, 3)[1:] "
           "}}"},
          {"{{ missing() }}"},
          {"{{ user.name() }}"},
      });
}

// Loops, assignments, macros and blocks. A loop filter runs before the loop variables are counted,
// so range(10) if i is odd gives index 1 to 5 for 1, 3, 5, 7, 9, and loop.last is true at 9. A set
// inside a for body does not reach the outside, so x stays 1 after its loop; a namespace attribute
// does, and ns.total ends at 3+1+2 = 6.
TEST(JinjaDifferential, Statements) {
  // A macro returns text, so fact converts its recursive result with int before multiplying; the
  // filter binds tighter than *, which makes 5 * fact(4) | int equal to 5 * 24 = 120. The
  // recursive loop calls itself through loop(item.c) and raises loop.depth, giving a(1)b(2). The
  // cases at the end of the list are malformed or name unknown filters and tests, and both engines
  // must reject them.
  compare_all(
      "template",
      {
          {"{% if n > 3 %}big{% elif n > 1 %}mid{% else %}small{% endif %}"},
          {"{% if 0 %}a{% elif '' %}b{% elif [] %}c{% else %}d{% endif %}"},
          {"{% for i in items %}{{ loop.index }}:{{ i }}{% if not loop.last %},{% endif %}{% endfor %}"},
          {"{% for i in items %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.length "
           "}} {% endfor %}"},
          {"{% for i in items %}{{ loop.cycle('odd', 'even') }} {% endfor %}"},
          {"{% for i in items %}{{ loop.previtem }}-{{ loop.nextitem }};{% endfor %}"},
          {"{% for x in [1, 1, 2, 3, 3] %}{% if loop.changed(x) %}{{ x }}{% endif %}{% endfor %}"},
          {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}"},
          {"{% for k in d %}{{ k }}{% endfor %}|{% for c in 'abc' %}{{ c }}.{% endfor %}"},
          {"{% for a, b in pairs %}{{ a }}{{ b }}{% endfor %}|{% for (a, b) in nested %}{{ a + b }}{% endfor %}"},
          {"{% for i in range(10) if i is odd %}{{ i }}{{ loop.index }}{% if loop.last %}!{% endif %} {% endfor %}"},
          {"{% for i in empty %}x{% else %}empty{% endfor %}"},
          {"{% for row in nested %}{% for c in row %}{{ loop.index }}{{ c }}{% endfor %}/{{ loop.index }} {% endfor "
           "%}"},
          {"{% set x = 1 %}{% for i in items %}{% set x = i %}{% endfor %}{{ x }}"},
          {"{% for i in [1,2] %}{{ x }}{% set x = i %}{{ x }}{% endfor %}|{{ x }}", R"({"x": 0})"},
          {"{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set c = [3, 4] %}{% set p, q = c %}{{ p + q }}"},
          {"{% set ns = namespace(total=0, seen=[]) %}{% for i in items %}{% set ns.total = ns.total + i %}{% endfor "
           "%}{{ ns.total }}"},
          {"{% set x %}inner {{ name }}{% endset %}[{{ x }}]{% set y | upper %}shout{% endset %}{{ y }}"},
          {"{% filter upper %}hello {{ name }}{% endfilter %}|{% filter replace('a', 'o') | title %}banana split{% "
           "endfilter %}"},
          {"{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]"},
          {"{% raw %}{{ not rendered }}{% endraw %}"},
          {"{% macro greet(who, punct='!') %}Hi {{ who }}{{ punct }}{% endmacro %}{{ greet('Ada') }} {{ greet('Bob', "
           "'?') }} {{ greet(punct='.', who='Cy') }}"},
          {"{% macro m(a, b) %}[{{ a }}|{{ b }}]{% endmacro %}{{ m(1) }}"},
          {"{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, x=3) }}"},
          {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}"},
          {"{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}bold {{ name "
           "}}{% endcall %}"},
          {"{% macro each(xs) %}{% for x in xs %}{{ caller(x) }}{% endfor %}{% endmacro %}{% call(v) each(items) %}<{{ "
           "v }}>{% endcall %}"},
          {"{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1) | int }}{% endif %}{% endmacro %}{{ "
           "fact(5) }}"},
          {"{% set top = 'T' %}{% macro m() %}{{ top }}{% endmacro %}{{ m() }}"},
          {"{% for item in [{'n': 'a', 'c': [{'n': 'b', 'c': []}]}] recursive %}{{ item.n }}({{ loop.depth }}){{ "
           "loop(item.c) }}{% endfor %}"},
          {"{% set c = cycler('x', 'y') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }}"},
          {"{% set j = joiner('|') %}{% for i in items %}{{ j() }}{{ i }}{% endfor %}"},
          {"{# a comment #}text{# another\nmultiline #}"},
          {"{{ 'x' }}{% if true %}{% endif %}"},
          {"{% for %}"},
          {"{% if x %}"},
          {"{% endif %}"},
          {"{{ }}"},
          {"{{ 1 + }}"},
          {"{% unknown %}"},
          {"{{ x | nosuchfilter }}"},
          {"{{ x is nosuchtest }}"},
          {"{{ 'unterminated }}"},
          {"{# open"},
      });
}

// Line breaks and trimming under default settings. A single line break at the end of the source is
// dropped, so "line\n" gives "line" and "line\n\n" gives "line\n". The line endings \r\n and a
// lone \r both become \n. A line break after a block tag is kept, so the plain <ul> loop prints
// blank lines.
TEST(JinjaDifferential, Whitespace) {
  // A minus sign inside a delimiter strips all whitespace on its side, line breaks included: "a
  // {{- 'b' -}}  c" gives abc. It works for comments and raw blocks as well, where the text
  // between the raw tags is trimmed too but not rendered, so that case gives a{{ x }}b.
  compare_all("template", {
                              {"a  {{- 'b' -}}  c"},
                              {"a\n  {%- if true -%}\n  b\n  {%- endif -%}\n  c"},
                              {"<ul>\n{% for i in items %}\n  <li>{{ i }}</li>\n{% endfor %}\n</ul>"},
                              {"<ul>\n{%- for i in items %}\n  <li>{{ i }}</li>\n{%- endfor %}\n</ul>\n"},
                              {"line\n"},
                              {"line\n\n"},
                              {"a\r\nb\rc"},
                              {"x {#- c -#} y"},
                              {"{%+ if true %}a{% endif +%} b"},
                              {"a {%- raw -%}  {{ x }}  {%- endraw -%} b"},
                              {"{{ 'a' }}\n{{ 'b' }}\n"},
                              {"{{- name -}}"},
                              {"{%- set x = 1 -%}\n\n{{ x }}"},
                          });
}

// Built-in filters with ordinary arguments. Rounding goes by the exact binary value and sends ties
// to the even digit: 2.5 gives 2.0, 3.5 gives 4.0, and 2.675 to two places gives 2.67. Sorting
// ignores case unless told otherwise, so dictsort puts C last by default but first with
// case_sensitive. Centring 'abc' in 6 puts one space before it and two after.
TEST(JinjaDifferential, Filters) {
  // truncate leaves a text alone if it exceeds the length by no more than the leeway of 5, so the
  // 10 letters under truncate(5) stay whole. Otherwise the ending counts towards the length:
  // truncate(12) keeps "The quick", drops the possibly broken last word and gives "The...". A
  // length of 1 is refused because the ending is longer. batch(3) fills rows one by one, [0,1,2],
  // [3,4,5], [6], while slice(3) makes three columns, [0,1,2], [3,4], [5,6].
  compare_all(
      "template",
      {
          {"{{ -5 | abs }}|{{ -2.5 | abs }}|{{ -n | abs }}|{{ 'hello world' | capitalize }}|{{ 'HELLO' | capitalize "
           "}}"},
          {"[{{ 'ab' | center(6) }}][{{ 'abc' | center(6) }}][{{ 'x' | center }}]"},
          {"{{ words | first }}|{{ words | last }}|{{ 'abc' | first }}|{{ empty | first }}|{{ d | first }}"},
          {"{{ words | join(', ') }}|{{ items | join }}|{{ users | join('/', attribute='name') }}|{{ mixed | join('-') "
           "}}"},
          {"{{ words | length }}|{{ 'héllo' | length }}|{{ d | count }}|{{ words | lower }}|{{ 'MiXeD' | lower }}|{{ "
           "'MiXeD' | upper }}"},
          {"{{ 'hello big world' | title }}|{{ \"they're bill's (friends)\" | title }}|{{ 'a-b c_d' | title }}"},
          {"{{ users | map(attribute='name') | list }}|{{ words | map('upper') | join(',') }}|{{ items | map('string') "
           "| list }}"},
          {"{{ users | map(attribute='missing', default='?') | list }}|{{ words | map('replace', 'a', '4') | list }}"},
          {"{{ users | map(attribute='address.city') | list }}|{{ nested | map(attribute='0') | list }}"},
          {"{{ items | select('odd') | list }}|{{ items | reject('odd') | list }}|{{ mixed | select | list }}|{{ "
           "range(10) | select('divisibleby', 3) | list }}"},
          {"{{ users | selectattr('active') | map(attribute='name') | join(',') }}|{{ users | rejectattr('active') | "
           "map(attribute='name') | join }}"},
          {"{{ users | selectattr('age', 'gt', 20) | map(attribute='name') | list }}|{{ users | selectattr('name', "
           "'equalto', 'bob') | list | length }}"},
          {"{{ users | selectattr('team', 'in', ['a']) | map(attribute='name') | list }}"},
          {"{{ items | sort }}|{{ items | sort(reverse=true) }}|{{ words | sort }}|{{ words | "
           "sort(case_sensitive=true) }}"},
          {"{{ users | sort(attribute='age') | map(attribute='name') | list }}|{{ users | sort(attribute='team,name') "
           "| map(attribute='name') | list }}"},
          {"{{ users | sort(attribute='name') | map(attribute='name') | list }}|{{ num_strs | sort }}|{{ floats | sort "
           "}}"},
          {"{{ [3, 1, 3, 2, 1] | unique | list }}|{{ ['a', 'A', 'b'] | unique | list }}|{{ ['a', 'A'] | "
           "unique(case_sensitive=true) | list }}"},
          {"{{ users | unique(attribute='team') | map(attribute='name') | list }}"},
          {"{{ items | sum }}|{{ floats | sum }}|{{ users | sum(attribute='age') }}|{{ items | sum(start=10) }}|{{ "
           "empty | sum }}"},
          {"{{ 2.5 | round }}|{{ 3.5 | round }}|{{ 2.675 | round(2) }}|{{ 3 | round }}|{{ 3.14159 | round(3) }}|{{ "
           "-2.5 | round }}"},
          {"{{ 2.1 | round(method='ceil') }}|{{ 2.9 | round(0, 'floor') }}|{{ 1234.5678 | round(-2) }}|{{ 0.5 | round "
           "}}|{{ 1.5 | round }}"},
          {"{{ '3.7' | float }}|{{ 'x' | float }}|{{ 'x' | float(1.5) }}|{{ 3 | float }}|{{ '1e3' | float }}|{{ ' 2 ' "
           "| float }}|{{ 'inf' | float }}"},
          {"{{ '42' | int }}|{{ '3.9' | int }}|{{ 3.9 | int }}|{{ -3.9 | int }}|{{ 'x' | int }}|{{ 'x' | int(-1) }}|{{ "
           "'0x1A' | int(0, 16) }}|{{ 'ff' | int(base=16) }}"},
          {"{{ true | int }}|{{ ' 12 ' | int }}|{{ '1_000' | int }}|{{ '1e3' | int }}|{{ nothing | int }}|{{ '101' | "
           "int(base=2) }}"},
          {"{{ 5 | string }}|{{ 2.0 | string }}|{{ nothing | string }}|{{ items | string }}|{{ true | string }}"},
          {"{{ 'abc' | list }}|{{ d | list }}|{{ (1, 2) | list }}|{{ items | list }}"},
          {"{{ d | dictsort }}|{{ d | dictsort(true) }}|{{ d | dictsort(by='value') }}|{{ d | dictsort(reverse=true) "
           "}}"},
          {"{% for k, v in d | dictsort %}{{ k }}{{ v }}{% endfor %}|{{ d | items | list }}|{{ missing | items | list "
           "}}"},
          {"{{ 'hello world' | replace('o', '0') }}|{{ 'aaa' | replace('a', 'b', 2) }}|{{ 'abc' | replace('', '-') "
           "}}|{{ 5 | replace('5', 'five') }}"},
          {"{{ 'a,b,,c' | split(',') }}|{{ '  a b  c ' | split }}|{{ 'a-b-c' | split('-', 1) }}"},
          {"{{ ws | trim }}|{{ 'xxhixx' | trim('x') }}|[{{ '  ' | trim }}]"},
          {"{{ 'The quick brown fox jumps' | truncate(12) }}|{{ 'The quick brown fox' | truncate(12, true) }}|{{ "
           "'short' | truncate(10) }}"},
          {"{{ 'The quick brown fox jumps over' | truncate(15, end='~') }}|{{ 'abcdefghijklmnop' | truncate(8, "
           "leeway=0) }}|{{ 'abcdefghij' | truncate(5) }}"},
          {"{{ 'a b/c?d=é&f' | urlencode }}|{{ {'q': 'a b', 'x': 1} | urlencode }}|{{ 42 | urlencode }}|{{ pairs | "
           "urlencode }}"},
          {"{{ 'a/b c' | urlencode }}|{{ '~._-' | urlencode }}|{{ missing | urlencode }}"},
          {"{{ user | tojson }}|{{ 'a<b>&\\'c' | tojson }}|{{ [1, 2.5, none, true] | tojson }}|{{ 'é' | tojson }}|{{ d "
           "| tojson }}"},
          {"{{ user | tojson(indent=2) }}|{{ empty | tojson(2) }}|{{ {} | tojson }}|{{ (1, 2) | tojson }}"},
          {"{{ items | min }}|{{ items | max }}|{{ words | min }}|{{ words | max }}|{{ users | max(attribute='age') "
           "}}|{{ empty | max }}"},
          {"{{ words | max(case_sensitive=true) }}|{{ users | min(attribute='name') }}"},
          {"{{ items | reverse | list }}|{{ 'abc' | reverse }}|{{ unicode | reverse }}"},
          {"{{ range(7) | batch(3) | list }}|{{ range(7) | batch(3, 'x') | list }}|{{ range(7) | slice(3) | list }}|{{ "
           "range(7) | slice(3, 0) | list }}"},
          {"{{ 'one two  three' | wordcount }}|{{ 'it\\'s a-b c_d' | wordcount }}|{{ '' | wordcount }}"},
          {"{{ multi | indent }}|{{ multi | indent(2, true) }}|{{ multi | indent('> ', blank=true) }}|{{ 'x\\n' | "
           "indent(first=true) }}"},
          {"{{ '%s-%s' | format('a', 'b') }}|{{ '%(k)s' | format(k='v') }}|{{ '%.1f' | format(2.25) }}|{{ '%5s|' | "
           "format('ab') }}"},
          {"{{ html | escape }}|{{ html | e }}|{{ html | safe }}|{{ 5 | e }}"},
          {"{{ 1000 | filesizeformat }}|{{ 1 | filesizeformat }}|{{ 1500000 | filesizeformat }}|{{ 1024 | "
           "filesizeformat(true) }}|{{ 999 | filesizeformat }}"},
          {"{{ user | attr('name') }}|{{ user | attr('nope') }}|{{ users | map(attribute='age') | map('string') | "
           "join('+') }}"},
          {"{{ n | pprint }}|{{ 'x' | pprint }}|{{ items | pprint }}"},
          {"{{ items | join(',') | length }}|{{ name | upper | lower | capitalize }}|{{ words | sort | first | upper "
           "}}"},
          {"{{ 'a' | center(5) | replace(' ', '.') }}|{{ items | map('abs') | sum }}"},
          {"{{ 'x' | truncate(1) }}"},
          {"{{ d | join(',', 5, 6) }}"},
          {"{{ 1 | length }}"},
          {"{{ 'a' | round }}"},
          {"{{ d | dictsort(by='nope') }}"},
          {"{{ 'a' | replace }}"},
      });
}

// The tests used after is. Some look at the type or identity rather than equality: 1 is true gives
// False although 1 == true holds, and 1 is boolean is False while true is number is True. A text
// without any letters, such as 123, is neither lower nor upper.
TEST(JinjaDifferential, Tests) {
  // An argument may follow a test with or without parentheses, so divisibleby(3) and divisibleby 3
  // have to parse alike. Negation may stand in either place: n is not odd and not n is odd are
  // both False for n = 5.
  compare_all(
      "template",
      {
          {"{{ n is odd }}{{ n is even }}{{ 6 is divisibleby(3) }}{{ 7 is divisibleby 3 }}{{ n is number }}{{ f is "
           "float }}{{ n is integer }}{{ f is integer }}"},
          {"{{ name is string }}{{ n is string }}{{ items is sequence }}{{ d is mapping }}{{ items is mapping }}{{ "
           "name is iterable }}{{ n is iterable }}"},
          {"{{ nothing is none }}{{ n is none }}{{ t is true }}{{ 1 is true }}{{ fl is false }}{{ t is boolean }}{{ 1 "
           "is boolean }}"},
          {"{{ 'abc' is lower }}{{ 'ABC' is upper }}{{ 'Abc' is lower }}{{ '123' is lower }}"},
          {"{{ n is eq 5 }}{{ n is ne 5 }}{{ n is lt 6 }}{{ n is le 5 }}{{ n is gt 5 }}{{ n is ge 5 }}{{ n is equalto "
           "5 }}{{ n is greaterthan 1 }}{{ n is lessthan 1 }}"},
          {"{{ n is == 5 }}{{ n is != 5 }}{{ n is > 4 }}{{ 2 is in items }}{{ 'x' is in 'xyz' }}{{ 5 is in items }}"},
          {"{{ 'upper' is filter }}{{ 'nope' is filter }}{{ 'odd' is test }}{{ range is callable }}{{ n is callable "
           "}}"},
          {"{{ n is not odd }}{{ not n is odd }}{{ missing is not defined }}{{ nothing is sameas none }}{{ t is sameas "
           "true }}"},
          {"{{ html is escaped }}{{ 3.0 is number }}{{ true is number }}"},
          {"{% if users[0].age is gt 30 and users[1] is defined %}ok{% endif %}"},
      });
}

// Global functions and Python's text, list and dict methods. A method may differ from the filter
// of the same name: "they're".title() gives They'Re, because the method starts a new word after
// any non-letter, whereas the title filter gives They're. Likewise ''.split(',') is [''] but
// ''.split() is [].
TEST(JinjaDifferential, GlobalsAndMethods) {
  // A split limit counts from the side where the method starts: 'a,b,c' with limit 1 gives ['a',
  // 'b,c'] from split and ['a,b', 'c'] from rsplit. zfill pads after the sign, so '-7'.zfill(4) is
  // -007. range excludes its end and may count down: range(10, 0, -3) is [10, 7, 4, 1], and
  // range(3, 1) is empty.
  compare_all(
      "template",
      {
          {"{{ range(5) | list }}|{{ range(2, 5) | list }}|{{ range(10, 0, -3) | list }}|{{ range(0) | list }}|{{ "
           "range(3, 1) | list }}"},
          {"{{ dict(a=1, b='x') }}|{{ dict() }}|{% set ns = namespace(a=1) %}{% set ns.b = 2 %}{{ ns.a + ns.b }}"},
          {"{{ s.lower() }}|{{ s.upper() }}|{{ ws.strip() }}|[{{ ws.lstrip() }}]|[{{ ws.rstrip() }}]|{{ "
           "'xxaxx'.strip('x') }}"},
          {"{{ s.startswith('Hell') }}|{{ s.endswith('x') }}|{{ s.startswith(('a', 'H')) }}|{{ s.replace('l', 'L') "
           "}}|{{ s.replace('l', 'L', 1) }}"},
          {"{{ 'a,b,c'.split(',') }}|{{ ' a  b '.split() }}|{{ 'a,b,c'.split(',', 1) }}|{{ 'a,b,c'.rsplit(',', 1) "
           "}}|{{ ''.split(',') }}|{{ ''.split() }}"},
          {"{{ ', '.join(words) }}|{{ '-'.join('abc') }}|{{ s.title() }}|{{ \"they're\".title() }}|{{ "
           "'hELLO'.capitalize() }}"},
          {"{{ '{} and {}'.format('a', 'b') }}|{{ '{1}{0}'.format('a', 'b') }}|{{ '{x}!'.format(x=5) }}|{{ "
           "'{:>5}|{:<4}|{:^6}'.format('r', 'l', 'c') }}"},
          {"{{ '{:.2f}|{:,}|{:05d}|{:x}|{!r}'.format(3.14159, 1234567, 42, 255, 'q') }}|{{ '{0.name}'.format(user) "
           "}}|{{ '{{}}'.format() }}"},
          {"{{ '{:+.1e}|{:%}|{:g}|{}'.format(12345.678, 0.25, 0.0001, 1.0) }}|{{ '{:*^9}'.format('mid') }}"},
          {"{{ s.count('l') }}|{{ s.find('World') }}|{{ s.find('zz') }}|{{ '42'.isdigit() }}|{{ 'ab'.isalpha() }}|{{ "
           "'a1'.isalnum() }}|{{ '  '.isspace() }}"},
          {"{{ 'abc'.islower() }}|{{ 'ABC'.isupper() }}|{{ '7'.zfill(3) }}|{{ '-7'.zfill(4) }}|{{ 'ab'.center(7, '*') "
           "}}|{{ 'ab'.ljust(4, '.') }}|{{ 'ab'.rjust(4) }}"},
          {"{{ d.keys() | list }}|{{ d.values() | list }}|{{ d.items() | list }}|{{ d.get('a') }}|{{ d.get('z') }}|{{ "
           "d.get('z', 0) }}"},
          {"{{ items.count(1) }}|{{ items.index(2) }}|{{ 'a b'.partition(' ') }}|{{ 'x.tar.gz'.rpartition('.') }}"},
          {"{{ 'line1\\nline2\\r\\nline3'.splitlines() }}|{{ 'pre_x'.removeprefix('pre_') }}|{{ 'HeLLo'.swapcase() }}"},
          {"{{ 'a'.nosuchmethod() }}"},
          {"{{ range() }}"},
      });
}

// Longer chains of attributes and filters over small JSON contexts of their own. They depend on
// missing keys being harmless: an absent config.page_size is undefined, so or 100 yields 100. In
// the rejectattr case, the record without a deleted key counts as not deleted and is kept, which
// gives ["a", "c"].
TEST(JinjaDifferential, ManifestStyle) {
  // These cases pass a second string, which replaces the shared context entirely; names such as
  // user or items are undefined in them. Filters bind tighter than comparison, so
  // headers['x-rate-limit'] | default('0') | int > 10 first turns the text 42 into a number and
  // then gives True. Batching five items by 2 and joining twice gives "1+2 3+4 5".
  compare_all(
      "template",
      {
          {"/v1/items/{{ id | string | urlencode }}?since={{ since | default('x') }}", R"({"id": 42})"},
          {"/v1/items/{{ id | string | urlencode }}?since={{ since | default('x') }}",
           R"({"id": "a b/c", "since": "2024-05-01"})"},
          {"{{ config.base_url }}/orders", R"({"config": {"base_url": "https://api.shop.test"}})"},
          {"{{ (config.page_size or 100) | int }}", R"({"config": {}})"},
          {"{{ config.page_size | default(50) | int }}", R"({"config": {"page_size": "25"}})"},
          {"{{ [config.limit | int, 10] | min }}|{{ [3, config.limit | int] | max }}", R"({"config": {"limit": "7"}})"},
          {"{{ response.records | map(attribute='id') | join(',') }}",
           R"({"response": {"records": [{"id": 1}, {"id": 2}, {"id": 3}]}})"},
          {"{{ response.records | selectattr('status', 'eq', 'open') | list | length }}",
           R"({"response": {"records": [{"status": "open"}, {"status": "closed"}, {"status": "open"}]}})"},
          {"{{ response.records | rejectattr('deleted') | map(attribute='name') | map('lower') | list | tojson }}",
           R"({"response": {"records": [{"name": "A", "deleted": false}, {"name": "B", "deleted": true}, {"name": "C"}]}})"},
          {"{{ headers['x-rate-limit'] | default('0') | int > 10 }}", R"({"headers": {"x-rate-limit": "42"}})"},
          {"{{ headers['retry-after'] | int }}", R"({"headers": {"retry-after": "30"}})"},
          {"{{ vars.fields | join(',') }}&{{ vars.extra | tojson }}",
           R"({"vars": {"fields": ["a", "b"], "extra": {"k": [1, 2]}}})"},
          {"{% set until_raw = window.end | replace('T', ' ') %}{{ until_raw[:10] }}",
           R"({"window": {"end": "2024-05-01T00:00:00Z"}})"},
          {"{{ cursor.value if cursor else config.start }}", R"({"config": {"start": "2024-01-01"}})"},
          {"{{ cursor.value if cursor else config.start }}",
           R"({"cursor": {"value": "abc"}, "config": {"start": "2024-01-01"}})"},
          {"{{ page.number * page.size }}|{{ page.token | default('', true) }}",
           R"({"page": {"number": 3, "size": 50, "token": null}})"},
          {"{{ record.email | lower | trim }}", R"({"record": {"email": "  Ada@Example.COM "}})"},
          {"{{ (response.body.entries | first).id }}",
           R"({"response": {"body": {"entries": [{"id": "x1"}, {"id": "x2"}]}}})"},
          {"{{ response.body.next | string | length > 0 }}", R"({"response": {"body": {"next": "abc"}}})"},
          {"{{ 'Bearer ' ~ secrets.token }}", R"({"secrets": {"token": "t0k"}})"},
          {"{{ response.data | selectattr('attributes.kind', 'equalto', 'a') | map(attribute='id') | list }}",
           R"({"response": {"data": [{"id": 1, "attributes": {"kind": "a"}}, {"id": 2, "attributes": {"kind": "b"}}]}})"},
          {"{{ partition.key }}-{{ parent.id }}", R"({"partition": {"key": "eu"}, "parent": {"id": 9}})"},
          {"{{ {'from': window.start, 'to': window.end} | tojson }}", R"({"window": {"start": "a", "end": "b"}})"},
          {"{{ now[:4] | int - 1 }}", R"({"now": "2024-05-01T00:00:00Z"})"},
          {"{{ response.items_list | batch(2) | map('join', '+') | join(' ') }}",
           R"({"response": {"items_list": [1, 2, 3, 4, 5]}})"},
      });
}

// Scope rules where blocks nest. An if block shares the scope around it, so x becomes 6, while for
// and with blocks keep their assignments to themselves. groupby sorts by the grouping value, so
// team a comes before b although the first user is in b. Each group can be read as .grouper and
// .list or unpacked as a pair, which is what the mark set by make_group is for.
TEST(JinjaDifferential, MoreStatementsAndScopes) {
  // A macro's default may use an earlier parameter, so m(1) with b=a prints 11, but a parameter
  // without a default after one that has it is an error. The else branch of a loop also runs when
  // its filter rejects every item. A loop object stored in a namespace still answers after the
  // loop has ended: for [3, 1, 2] its index is 3, previtem is 1 and last is True.
  compare_all(
      "template",
      {
          {"{% set x = 5 %}{% if true %}{% set x = 6 %}{% endif %}{{ x }}"},
          {"{% set items = [1, 2] %}{% for i in items %}{{ i }}{% endfor %}{{ items }}"},
          {"{% for i in items %}{% for j in items %}{{ loop.index }}{% endfor %}{{ loop.index }}|{% endfor %}"},
          {"{% for i in items %}{% set ns_like = i %}{% endfor %}[{{ ns_like }}]"},
          {"{% set ns = namespace(found=false) %}{% for u in users %}{% if u.age > 50 %}{% set ns.found = true %}{% "
           "endif %}{% endfor %}{{ ns.found }}"},
          {"{% set ns = namespace() %}{% set ns.items = [] %}{{ ns.items }}{% set ns.count = 3 %}{{ ns.count * 2 }}"},
          {"{% for x in users|groupby('team') %}{{ x.grouper }}:{{ x.list|map(attribute='name')|join(',') }};{% endfor "
           "%}"},
          {"{% for team, members in users|groupby('team') %}{{ team }}={{ members|length }} {% endfor %}"},
          {"{{ users | groupby('active') | map(attribute='grouper') | list }}"},
          {"{% macro m(x) -%}\n  [{{ x }}]\n{%- endmacro %}{{ m(1) }}{{ m(2) }}"},
          {"{% macro outer() %}{% macro inner() %}in{% endmacro %}<{{ inner() }}>{% endmacro %}{{ outer() }}"},
          {"{% macro m(a, b=a) %}{{ a }}{{ b }}{% endmacro %}{{ m(1) }}"},
          {"{% macro m(a=1, b) %}{% endmacro %}"},
          {"{% macro m() %}{{ caller() }}{% endmacro %}{% call m() %}{% for i in items %}{{ i }}{% endfor %}{% endcall "
           "%}"},
          {"{% set outer = 'O' %}{% macro m() %}{{ caller() }}{% endmacro %}{% for i in [1] %}{% call m() %}{{ outer "
           "}}{{ i }}{% endcall %}{% endfor %}"},
          {"{% with %}{% set inner = 1 %}{{ inner }}{% endwith %}[{{ inner }}]"},
          {"{% for i in items %}{{ i }}{% else %}never{% endfor %}"},
          {"{% for i in items if i > 5 %}{{ i }}{% else %}filtered out{% endfor %}"},
          {"{% for k, v in {'a': 1, 'b': 2}.items() %}{{ loop.index }}{{ k }}{{ v }}{% endfor %}"},
          {"{% for x in 'ab' %}{% for y in 'cd' %}{{ x }}{{ y }} {% endfor %}{% endfor %}"},
          {"{% set a = [1, 2, 3] %}{{ a[0] + a[-1] }}{{ a | length }}{{ a.count(2) }}"},
          {"{% set d2 = {'k': {'n': [10, 20]}} %}{{ d2.k.n[1] }}{{ d2['k']['n'][0] }}"},
          {"{% set s = 'x' %}{% set s = s ~ 'y' %}{% set s = s ~ 'z' %}{{ s }}"},
          {"{{ [1, 2, 3] | map('string') | map('int') | sum }}"},
          {"{% if 'a' in ['a', 'b'] and not ('c' in ['a']) %}ok{% endif %}"},
          {"{% if n is divisibleby 5 %}five{% endif %}{% if n is not divisibleby 2 %}odd{% endif %}"},
          {"{{ items | first if items else 'none' }}|{{ empty | first if empty else 'none' }}"},
          {"{% raw -%}  {% keep %}  {%- endraw %}"},
          {"{%- for i in items -%}\n  {{ i }}\n{%- endfor -%}"},
          {"{% for i in items %}{{ loop.index }}{% if loop.first %}F{% endif %}{% if loop.last %}L{% endif %}{% endfor "
           "%}"},
          {"{{ range(3) | map('string') | join('') ~ range(2) | map('string') | join('') }}"},
          {"{% set x = 1 %}{% macro show() %}{{ x }}{% endmacro %}{% set x = 2 %}{{ show() }}"},
          {"{{ users | map(attribute='name') | map('upper') | select('ne', 'BOB') | join('&') }}"},
          {"{% filter indent(2) %}a\nb{% endfilter %}"},
          {"{% set ns = namespace() %}{% for i in items %}{% set ns.l = loop %}{% endfor %}{{ ns.l.index }}{{ "
           "ns.l.previtem }}{{ ns.l.last }}"},
          {"{% set ns = namespace() %}{% for i in range(9) if i > 4 %}{% set ns.l = loop %}{% endfor %}{{ ns.l.length "
           "}}{{ ns.l.previtem }}"},
          {"{% set ns = namespace(a=1) %}{{ ns }}|{{ namespace(b=[1, 'x']) }}"},
          {"{% set t | trim | upper %}  spaced  {% endset %}[{{ t }}]"},
      });
}

// Edge cases of filters and methods. Searches with overlapping patterns must find the same match
// as Python: in 'xaabaabaabx', split takes 'aabaab' from the left and gives ['x', 'aabx'], while
// rsplit takes it from the right and gives ['xaab', 'x']. Counting does not overlap, so ten
// letters a contain 'aaaaa' twice. Upper case may change the length: ß becomes SS.
TEST(JinjaDifferential, MoreFiltersAndEdges) {
  compare_all(
      "template",
      {
          {"{{ 'ß' | upper }}|{{ 'ÉCOLE' | lower }}|{{ 'éa' | capitalize }}|{{ 'élan vital' | title }}"},
          {"{{ 'a' < 'é' }}|{{ ['é', 'e', 'z'] | sort }}|{{ 'naïve' | length }}|{{ 'naïve' | reverse }}|{{ 'naïve'[2] "
           "}}"},
          {"{{ 'naïve café' | truncate(9, true) }}|{{ 'naïve café au lait' | truncate(12) }}"},
          {"{{ [3, 'a'] | sort }}"},
          {"{{ 'abcabcabcab'.find('abcab') }}|{{ 'abcabcabcab'.rfind('abcab') }}|{{ 'aaaaaaaaaa'.count('aaaaa') }}"},
          {"{{ 'xaabaabaabx'.split('aabaab') }}|{{ 'xaabaabaabx'.rsplit('aabaab') }}|{{ 'aaaaaaa'.rsplit('aaaaa', 1) "
           "}}"},
          {"{{ 'aabaabaab'.replace('aabaa', '-') }}|{{ 'one two three two'.partition(' two ') }}"},
          {"{{ 'one two three two'.rpartition(' two') }}|{{ 'ab' in 'xxabababyy' }}|{{ 'ababab' in 'xxabababyy' }}"},
          {"{{ 'wörld héllo'.find('héllo') }}|{{ 'héllo wörld héllo'.rfind('wörld') }}|{{ 'abcde'.find('abcdef') }}"},
          {"{{ items[1, :] }}"},
          {"{{ s[:, 2] }}"},
          {"{{ items[1:2,] }}|{{ items[1,] }}|{{ d[:] }}"},
          {"{{ [[2, 'b'], [1, 'a'], [2, 'a']] | sort }}|{{ [(2, 1), (1, 2)] | sort }}"},
          {"{{ [true, false, 0, 1] | unique | list }}|{{ [1, 1.0, '1'] | unique | list }}"},
          {"{{ items | map('int') | list }}|{{ num_strs | map('int') | max }}|{{ num_strs | max }}"},
          {"{{ [] | join(',') }}|{{ [none, 1] | join(',') }}|{{ [[1, 2], [3]] | join('|') }}"},
          {"{{ [] | sum }}|{{ [1.5, 2] | sum }}|{{ [[1], [2]] | sum(start=[]) }}"},
          {"{{ 10 | round(-1) }}|{{ 15 | round(-1) }}|{{ 25 | round(-1) }}|{{ 1.25 | round(1) }}|{{ 1.35 | round(1) "
           "}}|{{ 2.5 | round(0) }}"},
          {"{{ -1.5 | round }}|{{ 1e300 | round(2) }}|{{ 0.1 | round(20) }}|{{ 123.456 | round(-1) }}"},
          {"{{ '1.5e2' | int }}|{{ '-12' | int }}|{{ '+7' | int }}|{{ '0b11' | int(base=2) }}|{{ '0o17' | int(0, 8) "
           "}}|{{ 'z' | int(base=36) }}"},
          {"{{ '  ' | int }}|{{ '1 2' | int }}|{{ '1__0' | int }}|{{ '_1' | int }}|{{ 'nan' | float }}|{{ '-inf' | "
           "float }}|{{ '.5' | float }}|{{ '5.' | float }}"},
          {"{{ 0.1 * 3 }}|{{ 1e-7 * 1 }}|{{ 2 ** 0.5 }}|{{ 10 ** 15 * 1.0 }}|{{ 10 ** 16 * 1.0 }}|{{ 1 / 7 }}"},
          {"{{ 'abc' | center(2) }}|{{ 'ab' | center(5) }}|{{ 'abc' | center(8) }}|{{ '' | center(3) }}"},
          {"{{ 'x,y;z' | split(';') }}|{{ 'a  b' | split(' ') }}|{{ 'abc' | split('abc') }}"},
          {"{{ '%-6s|%6s|%.2s' % ('ab', 'cd', 'efgh') }}|{{ '%c%c' % (65, 'b') }}|{{ '%5.1f%%' % 99.44 }}|{{ '%i' % "
           "3.9 }}"},
          {"{{ '%s' % none }}|{{ '%s %s' % ('a',) }}"},
          {"{{ '%s' % (1, 2) }}"},
          {"{{ '%d' % 'x' }}"},
          {"{{ '{:>8.3f}|{:<6}|{:=+6d}|{:b}|{:o}|{:#x}'.format(3.14159, 'ab', 42, 5, 8, 255) }}"},
          {"{{ '{:,.2f}|{:_}|{:.0f}|{:.3}|{:e}'.format(1234567.891, 1000000, 2.5, 3.14159, 0.000123) }}"},
          {"{{ '{0}{1}{0}'.format('a', 'b') }}|{{ '{k[0]}'.format(k=[7]) }}|{{ '{!s:>4}'.format(1) }}"},
          {"{{ users | tojson }}"},
          {"{{ 'line\\nbreak\\t\"q\"' | tojson }}|{{ 1e20 | tojson }}|{{ -0.0 | tojson }}|{{ '😀' | tojson }}"},
          {"{{ {'b': {'d': 1, 'c': [1, {}]}, 'a': []} | tojson(indent=4) }}"},
          {"{{ 'a&b=c d' | urlencode }}|{{ {'a b': 'c&d', 'e': none} | urlencode }}|{{ 'ü' | urlencode }}|{{ true | "
           "urlencode }}"},
          {"{{ 'Hello  World\\tTabs' | wordcount }}|{{ 'x' * 3 | wordcount }}|{{ 'ünïcode wörds' | wordcount }}"},
          {"{{ 'a\\nb\\n' | indent(2) }}|{{ '' | indent }}|{{ 'a\\n\\nb' | indent(2, blank=true) }}|{{ 'x' | "
           "indent(width='--', first=true) }}"},
          {"{{ '%s=%s' | format('k', 'v') }}|{{ 'no args' | format }}|{{ '%(a)s' | format(a=1) }}"},
          {"{{ 12345678 | filesizeformat }}|{{ 10**12 | filesizeformat(true) }}|{{ 2.5 | filesizeformat }}|{{ '2000' | "
           "filesizeformat }}"},
          {"{{ users | map(attribute='name') | unique | list | length }}|{{ users | selectattr('missing') | list }}|{{ "
           "users | rejectattr('missing') | list | length }}"},
          {"{{ users | selectattr('age', 'odd') | map(attribute='name') | list }}|{{ users | selectattr('name', 'in', "
           "'ada bob') | list | length }}"},
          {"{{ items | select('gt', 1) | list }}|{{ items | reject('eq', 2) | list }}|{{ words | select('lower') | "
           "list }}|{{ mixed | reject('none') | list }}"},
          {"{{ items | select('nosuchtest') | list }}"},
          {"{{ items | map('nosuchfilter') | list }}"},
          {"{{ range(11) | slice(4) | list }}|{{ range(5) | batch(2) | map('sum') | list }}|{{ [] | batch(3) | list "
           "}}"},
          {"{{ d | dictsort(false, 'value', true) }}|{{ {'b': 'B', 'a': 'c', 'c': 'a'} | dictsort(by='value') }}"},
          {"{{ 'x' | default }}|{{ missing | default }}|[{{ missing | d }}]|{{ false | default('f', true) }}"},
          {"{{ words | sort(attribute='0') }}|{{ users | sort(attribute='team', reverse=true) | map(attribute='name') "
           "| list }}"},
          {"{{ users | min(attribute='age') }}|{{ users | max(attribute='name') | attr('name') }}"},
          {"{{ users[0] | dictsort | first }}|{{ user.tags | last }}|{{ d | last }}"},
          {"{{ 'aXbXc' | replace('X', '') | upper | list }}|{{ 'a.b.c' | replace('.', '/', 1) }}"},
          {"{{ ['b', 'a'] | sort | join }}{{ ('b', 'a') | sort }}{{ 'cba' | sort | join }}"},
          {"{{ 5 | string | length }}|{{ [1, [2, 3]] | length }}|{{ 'ab' | list | length }}"},
          {"{{ '  x  ' | trim | length }}|{{ '\\t\\nx\\n' | trim }}|{{ 'abcba' | trim('ab') }}"},
          {"{{ 'long text here' | truncate(9) }}|{{ 'long text here' | truncate(9, leeway=10) }}|{{ "
           "'abcdefghijklmnopqrstuvwxyz' | truncate(10, true, '>') }}"},
          {"{{ n | abs }}|{{ neg | abs }}|{{ f | abs }}|{{ true | abs }}|{{ -0.0 | abs }}"},
          {"{{ n | float }}|{{ '3' | float + 1 }}|{{ f | int }}|{{ 'x' | int + 1 }}"},
          {"{{ user.address | items | list }}|{{ user | list }}|{{ user.tags | map('upper') | list }}"},
          {"{{ html | e | length }}|{{ '\"quoted\" & \\'single\\'' | escape }}"},
          {"{{ 'Title Case' is upper }}|{{ 'ABC1' is upper }}|{{ ['x'] is iterable }}|{{ none is iterable }}"},
      });
}

// Sources here are bare expressions without delimiters, evaluated to a value instead of being
// rendered. The whole source has to be used up, so "a b" fails because of the second name, and "1
// +" fails for want of an operand.
TEST(JinjaDifferential, Expressions) {
  // The repr comparison shows what rendering would hide: the text result of user.name ~ '!'
  // appears with quotes, and 1.5 * 2 has to be 3.0 and not 3. Both missing and missing.x are
  // undefined, so they succeed with an empty text and are not errors.
  compare_all("expression", {
                                {"1 + 2"},
                                {"response.status == 429"},
                                {"response.error.status == 'RESOURCE_EXHAUSTED'"},
                                {"response.missing.status == 'x'"},
                                {"user.name ~ '!'"},
                                {"items | sum"},
                                {"[1, 'a', none]"},
                                {"d"},
                                {"n > 3 and user.age < 40"},
                                {"missing"},
                                {"missing.x"},
                                {"'a' if t else 'b'"},
                                {"users | selectattr('active') | map(attribute='name') | list"},
                                {"1.5 * 2"},
                                {"(1, 'x')"},
                                {"not response.error"},
                                {"name is defined and name | length > 3"},
                                {"1 +"},
                                {"a b"},
                            });
}

// Lists the names a template needs from its context, without rendering it. Only the root of an
// access counts, so b.c needs b, and x.y(z, k=w) needs x, z and w but neither the attribute y nor
// the keyword k. Both branches of a condition count: the expression with a to e needs all five.
TEST(JinjaDifferential, UndeclaredNames) {
  // Names bound by the template are left out only where the binding is visible. In the loop case i
  // is used again after endfor, where the loop variable is gone, so i is needed along with items
  // and other. In the with case, a is bound but b and c are needed. Global functions such as range
  // are not reported, so that case gives an empty text, as does plain text.
  compare_all("names", {
                           {"{{ config.site_url | host }}"},
                           {"{{ a }}{{ b.c }}{{ d['e'] }}"},
                           {"{% set x = 1 %}{{ x }}{{ y }}"},
                           {"{{ x }}{% set x = 1 %}"},
                           {"{% for i in items %}{{ i }}{{ loop.index }}{{ other }}{% endfor %}{{ i }}"},
                           {"{% macro m(a) %}{{ a }}{{ z }}{% endmacro %}{{ m(q) }}"},
                           {"{{ range(3) }}{{ namespace() }}{{ dict() }}"},
                           {"{% with a = b %}{{ a }}{{ c }}{% endwith %}"},
                           {"{% set ns = namespace() %}{% set ns.x = y %}"},
                           {"{% filter upper %}{{ f }}{% endfilter %}"},
                           {"{% call m(arg) %}{{ inner }}{% endcall %}"},
                           {"{% set s %}{{ blockvar }}{% endset %}{{ s }}"},
                           {"{{ (a or b) | default(c) if d else e }}"},
                           {"{{ x.y(z, k=w) }}"},
                           {"text only"},
                       });
}

}  // namespace
