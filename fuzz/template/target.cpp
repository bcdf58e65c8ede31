// Fuzz target: the template engine under its default limits. The input is
// compiled as a template (names listed, then rendered with a small context)
// and as a bare expression (names listed, then evaluated).
#include "fuzz/target.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jinja/environment.hpp"

namespace {

const jinja::Value& context() {
  static const jinja::Value ctx = jinja::Value::from_json(nlohmann::ordered_json::parse(R"({
    "name": "World", "n": 5, "f": 2.5, "neg": -7, "t": true, "nothing": null, "s": "Hello, World",
    "items": [3, 1, 2], "words": ["banana", "Apple", "cherry"], "empty": [],
    "user": {"name": "ada", "age": 36, "tags": ["x", "y"], "address": {"city": "Paris"}},
    "users": [{"name": "ada", "age": 36, "active": true}, {"name": "bob", "age": 17, "active": false}],
    "d": {"b": 2, "a": 1}, "response": {"status": 429, "error": {"status": "RESOURCE_EXHAUSTED"}},
    "now": "2026-01-02T03:04:05Z", "unicode": "héllo wörld", "x": [1, 2, 3]
  })"));
  return ctx;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  static const jinja::Environment env;
  if (auto t = env.compile(input)) {
    volatile std::size_t names = t->undeclared_names().size();
    auto out = t->render(context());
    volatile std::size_t length = out ? out->size() : out.error().text().size();
    (void)names;
    (void)length;
  }
  if (auto e = env.compile_expression(input)) {
    volatile std::size_t names = e->undeclared_names().size();
    auto v = e->evaluate(context());
    volatile bool truth = v && v->truthy();
    (void)names;
    (void)truth;
  }
}
