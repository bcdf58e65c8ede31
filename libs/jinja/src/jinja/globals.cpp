// The standard global functions: range, dict, namespace, cycler, joiner.
#include <fmt/format.h>

#include "jinja/runtime.hpp"

namespace jinja::detail {
namespace {

struct BuiltinFunctionObject : ObjectBase {
  BuiltinFunctionObject(std::string n, BuiltinFunction f) : name(std::move(n)), fn(f) {}
  std::string name;
  BuiltinFunction fn;
  std::string_view type_name() const override { return "builtin_function_or_method"; }
  bool callable() const override { return true; }
  Value call(State& st, const Args& args) const override { return fn(st, args); }
  void repr(std::string& out, std::size_t) const override { out += fmt::format("<built-in function {}>", name); }
};

struct CustomFunctionObject : ObjectBase {
  CustomFunctionObject(std::string n, Function f) : name(std::move(n)), fn(std::move(f)) {}
  std::string name;
  Function fn;
  std::string_view type_name() const override { return "function"; }
  bool callable() const override { return true; }
  Value call(State&, const Args& args) const override {
    auto r = fn(args);
    if (!r) throw r.error();
    return std::move(*r);
  }
  void repr(std::string& out, std::size_t) const override { out += fmt::format("<function {}>", name); }
};

std::int64_t int_arg(const Value& v) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  fail(ErrorKind::InvalidOperation, fmt::format("'{}' object cannot be interpreted as an integer", v.type_name()));
}

Value g_range(State& st, const Args& a) {
  if (!a.keywords().empty()) fail(ErrorKind::InvalidOperation, "range() takes no keyword arguments");
  auto p = a.positional();
  if (p.empty()) fail(ErrorKind::MissingArgument, "range expected at least 1 argument, got 0");
  if (p.size() > 3)
    fail(ErrorKind::TooManyArguments, fmt::format("range expected at most 3 arguments, got {}", p.size()));
  std::int64_t start = 0, stop, step = 1;
  if (p.size() == 1) {
    stop = int_arg(p[0]);
  } else {
    start = int_arg(p[0]);
    stop = int_arg(p[1]);
    if (p.size() == 3) step = int_arg(p[2]);
  }
  if (step == 0) fail(ErrorKind::InvalidOperation, "range() arg 3 must not be zero");
  __int128 span = static_cast<__int128>(stop) - start;
  __int128 count = 0;
  if (step > 0 && span > 0) count = (span + step - 1) / step;
  if (step < 0 && span < 0) count = (-span + (-static_cast<__int128>(step)) - 1) / (-static_cast<__int128>(step));
  if (count > static_cast<__int128>(st.limits.max_items)) st.check_items(st.limits.max_items + 1);
  st.spend_items(static_cast<std::size_t>(count));
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(count));
  for (__int128 i = 0; i < count; ++i) out.emplace_back(static_cast<std::int64_t>(start + i * step));
  return st.make_list(std::move(out));
}

Value g_dict(State& st, const Args& a) {
  Map m;
  auto p = a.positional();
  if (p.size() > 1) fail(ErrorKind::TooManyArguments, "dict expected at most 1 argument");
  if (p.size() == 1) {
    if (p[0].is_map()) {
      m = p[0].as_map();
    } else {
      for (const auto& pair : iterate(st, p[0])) {
        if (!pair.is_list() || pair.as_list().size() != 2)
          fail(ErrorKind::InvalidOperation, "dict needs a mapping or pairs of key and value");
        if (!pair.as_list()[0].is_string()) fail(ErrorKind::InvalidOperation, "map keys must be texts");
        m.set(std::string(pair.as_list()[0].as_string()), pair.as_list()[1]);
      }
    }
  }
  for (const auto& kw : a.keywords()) m.set(std::string(kw.name), kw.value);
  return st.make_map(std::move(m));
}

Value g_namespace(State& st, const Args& a) {
  auto* ns = new NamespaceObject();
  Value v = Value::object(ns);
  auto p = a.positional();
  if (p.size() > 1) fail(ErrorKind::TooManyArguments, "namespace expected at most 1 argument");
  if (p.size() == 1) {
    if (!p[0].is_map()) fail(ErrorKind::InvalidOperation, "namespace takes a mapping");
    ns->map = p[0].as_map();
  }
  for (const auto& kw : a.keywords()) ns->map.set(std::string(kw.name), kw.value);
  st.check_items(ns->map.size());
  st.namespaces.push_back(v);
  return v;
}

struct CyclerObject : ObjectBase {
  std::vector<Value> items;
  mutable std::size_t pos = 0;
  std::string_view type_name() const override { return "Cycler"; }
  Value attr(std::string_view n) const override {
    if (n == "current") return items[pos];
    return Value();
  }
  bool call_method(State&, std::string_view n, const Args& a, Value& r) const override {
    if (n == "next") {
      r = items[pos];
      pos = (pos + 1) % items.size();
      return true;
    }
    if (n == "reset") {
      pos = 0;
      r = Value::none();
      return true;
    }
    return false;
  }
};

Value g_cycler(State&, const Args& a) {
  if (a.positional().empty()) fail(ErrorKind::MissingArgument, "at least one item has to be provided");
  auto* c = new CyclerObject();
  c->items.assign(a.positional().begin(), a.positional().end());
  return Value::object(c);
}

struct JoinerObject : ObjectBase {
  std::string sep;
  mutable bool used = false;
  std::string_view type_name() const override { return "Joiner"; }
  bool callable() const override { return true; }
  Value call(State&, const Args&) const override {
    if (!used) {
      used = true;
      return Value("");
    }
    return Value(sep);
  }
};

Value g_joiner(State&, const Args& a) {
  auto r = a.check({"sep"}, 0);
  if (!r) throw r.error();
  auto* j = new JoinerObject();
  const Value* s = a.get(0, "sep");
  j->sep = s ? s->to_string() : ", ";
  return Value::object(j);
}

}  // namespace

void register_globals(Registry& r) {
  auto add = [&](std::string name, BuiltinFunction f) {
    r.globals.set(name, Value::object(new BuiltinFunctionObject(name, f)));
  };
  add("range", g_range);
  add("dict", g_dict);
  add("namespace", g_namespace);
  add("cycler", g_cycler);
  add("joiner", g_joiner);
}

}  // namespace jinja::detail

namespace jinja {
Value function_value(std::string name, Function fn) {
  return Value::object(new detail::CustomFunctionObject(std::move(name), std::move(fn)));
}
}  // namespace jinja
