// Internal: the render state and the operations the evaluator and the
// standard filters share. Inside a render, failures are thrown as
// jinja::Error (a failed render cannot go on) and caught where the render
// started, which hands them back as std::expected.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jinja/args.hpp"
#include "jinja/environment.hpp"
#include "jinja/syntax.hpp"
#include "jinja/value.hpp"

namespace jinja::detail {

struct State;

using BuiltinFilter = Value (*)(State&, const Value&, const Args&);
using BuiltinTest = bool (*)(State&, const Value&, const Args&);
using BuiltinFunction = Value (*)(State&, const Args&);

struct FilterEntry {
  std::string name;
  BuiltinFilter builtin = nullptr;
  Filter custom;
};
struct TestEntry {
  std::string name;
  BuiltinTest builtin = nullptr;
  Test custom;
};

struct Registry {
  std::unordered_map<std::string, FilterEntry> filters;
  std::unordered_map<std::string, TestEntry> tests;
  Map globals;
  Limits limits;
};

void register_filters(Registry& r);
void register_tests(Registry& r);
void register_globals(Registry& r);

// Engine objects: macros, loops, namespaces, functions, cyclers.
struct ObjectBase : Heap {
  virtual std::string_view type_name() const = 0;
  virtual Value attr(std::string_view name) const;
  virtual bool callable() const { return false; }
  virtual Value call(State& st, const Args& args) const;
  // A method call `obj.name(args)`; false when the object has no such method.
  virtual bool call_method(State& st, std::string_view name, const Args& args, Value& result) const;
  // Stops soon after `out` grows past `limit`.
  virtual void repr(std::string& out, std::size_t limit) const;
};

// A mutable attribute bag (`namespace()`), the one value a template may
// change after creating it.
struct NamespaceObject : ObjectBase {
  mutable Map map;
  std::string_view type_name() const override { return "Namespace"; }
  Value attr(std::string_view name) const override;
  void repr(std::string& out, std::size_t limit) const override;
};

struct Binding {
  std::string_view name;
  Value value;
};

struct State {
  State(const Program& p, const Value& c);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const Program& prog;
  const Value& ctx;
  const Limits& limits;
  std::vector<Binding> vars;
  struct Frame {
    std::size_t start;
    bool barrier;  // a macro's frame: names outside it resolve from the root frame
  };
  std::vector<Frame> frames;
  std::string* out = nullptr;
  // Writes the values of output statements when set (Template::render).
  const Finalize* finalize = nullptr;
  std::uint64_t fuel;
  std::size_t built = 0;
  std::size_t depth = 0;
  // Statements and expressions being evaluated inside one another, across
  // macro calls: each is a frame of the evaluator on the stack.
  std::size_t nesting = 0;
  std::uint32_t line = 0;
  Value placeholder;              // the body text of a filter block
  std::vector<Value> namespaces;  // every namespace the render created
  // An expression's value may be a namespace the caller keeps; expressions
  // cannot assign, so they cannot build cycles either.
  bool keep_namespaces = false;

  void tick() {
    if (fuel == 0) throw Error(ErrorKind::OutOfFuel);
    --fuel;
  }
  void spend(std::uint64_t units) {
    if (units >= fuel) {
      fuel = 0;
      throw Error(ErrorKind::OutOfFuel);
    }
    fuel -= units;
  }
  // Fuel for walking n items / n bytes in a standard filter.
  void spend_items(std::uint64_t n) { spend(n / 16); }
  void spend_bytes(std::size_t n) { spend(n / 1024); }
  // Fuel for a filter, test or method that may decode a whole text: the
  // decoding is dearer than a compare or a search, so one unit per 256 bytes.
  void spend_text(std::size_t n) { spend(n / 256); }

  // Size checks for what a render builds.
  void check_string(std::size_t bytes) const;
  void check_items(std::size_t items) const;
  void charge(std::size_t bytes);
  Value make_string(std::string s);
  Value make_list(std::vector<Value> items, bool tuple = false);
  Value make_map(Map m);
  void check_shape(const Value& v) const;
  void write(std::string_view s);

  // Scopes.
  Value lookup(std::string_view name, bool& found) const;
  void push_frame(bool barrier = false) { frames.push_back(Frame{vars.size(), barrier}); }
  void pop_frame() {
    vars.resize(frames.back().start);
    frames.pop_back();
  }
  void set(std::string_view name, Value v);
  std::vector<Binding> visible() const;
};

[[noreturn]] void fail(ErrorKind kind, std::string detail = {});

// Evaluation.
Value eval(State& st, const Expr& e);
void exec(State& st, const Body& body);
Value call_value(State& st, const Value& callee, const Args& args, std::string_view what);

// Operations with Python's meaning.
Value binary(State& st, BinOp op, const Value& a, const Value& b);
bool compare(State& st, CmpOp op, const Value& a, const Value& b);
// Python's `in`, paying fuel for what it scans.
bool contains(State& st, const Value& container, const Value& item);
// Ordering for sort/min/max: -1, 0, 1, paying fuel for what it compares;
// fails on values that do not order.
int order(State& st, const Value& a, const Value& b);
Value get_attr(State& st, const Value& v, std::string_view name);
Value get_item(State& st, const Value& v, const Value& key);
// The items a for loop or a filter walks: list items, map keys, the
// characters of a text; undefined walks nothing.
std::vector<Value> iterate(State& st, const Value& v);
// The text of a value as printed, and its repr, within the size caps.
std::string text_of(State& st, const Value& v);
std::string repr_of(State& st, const Value& v);
// Python equality, paying fuel for what it compares: one unit per 16
// values reached and one per KiB of text compared.
bool equals(State& st, const Value& a, const Value& b);

Value apply_filter(State& st, const FilterEntry& f, const Value& v, const Args& args);
bool apply_test(State& st, const TestEntry& t, const Value& v, const Args& args);
const FilterEntry& find_filter(State& st, std::string_view name);
const TestEntry& find_test(State& st, std::string_view name);

// Methods of texts, lists and maps (`x.split(',')`); false when unknown.
bool call_builtin_method(State& st, const Value& self, std::string_view name, const Args& args, Value& result);
bool has_builtin_method(const Value& self, std::string_view name);

// Python's "%" formatting of a text with one value or a tuple or map.
std::string percent_format(State& st, std::string_view fmt, const Value& args);
// Python's str.format.
std::string brace_format(State& st, std::string_view fmt, const Args& args);

}  // namespace jinja::detail
