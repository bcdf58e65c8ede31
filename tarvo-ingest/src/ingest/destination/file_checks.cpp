#include "ingest/destination/file_checks.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/destination/row_template.hpp"
#include "ingest/http/hosts.hpp"
#include "ingest/template/templates.hpp"

namespace tarvo_ingest::destination {
namespace {

using manifest::Method;
using manifest::RequestSpec;
using Problems = std::vector<std::string>;
using Json = nlohmann::ordered_json;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_field(const ObjectSpec& o, std::string_view name) {
  return std::any_of(o.fields.begin(), o.fields.end(), [&](const auto& f) { return f.first == name; });
}

// The request's template texts in the order they are checked: the url, then
// each parameter's texts in file order, with the key that names them.
template <class F>
void each_text(const RequestSpec& r, const F& text) {
  text("url", r.url);
  for (const auto& [key, value] : r.params) {
    if (const auto* one = std::get_if<std::string>(&value.value))
      text(key, *one);
    else
      for (const auto& t : std::get<std::vector<std::string>>(value.value)) text(key, t);
  }
}

// Where a row template stands and what its walk found.
struct RowWalk {
  const ObjectSpec& object;
  std::set<std::string> sent;  // field names the row sends
  bool position = false;
  bool lookup = false;
};

class Checker {
 public:
  Checker(const FileFacts& facts, const template_::Templates& templates, Problems& out)
      : facts_(facts), templates_(templates), out_(out) {}

  void action(std::string_view name, const actions::ActionSpec& a) {
    auto place = fmt::format("actions.{}.request", name);
    check_host(place, a.request.url);
    if (a.request.budget && !contains(facts_.budgets, *a.request.budget))
      add("{}.budget: no limit budget named {}", place, *a.request.budget);
    action_request(a, place);
  }

  void object(std::string_view name, const ObjectSpec& o) {
    auto at = [&](std::string_view rest) { return fmt::format("objects.{}.{}", name, rest); };
    if (o.modes.empty()) add("{}: name at least one mode", at("modes"));
    if (o.batch.rows == 0) add("{}: at least 1", at("batch.rows"));
    if (o.batch.parallel == 0u) add("{}: at least 1", at("batch.parallel"));
    for (const auto& entry : o.require_one_of)
      if (!is_field(o, entry)) add("{}: no field {}", at("require_one_of"), entry);
    if (o.require_one_of.size() == 1) add("{}: name two fields or more (one is `required`)", at("require_one_of"));
    if (o.key && !is_field(o, *o.key)) add("{}: no field {}", at("key"), *o.key);
    bool hash_diff = std::find(o.modes.begin(), o.modes.end(), Mode::HashDiff) != o.modes.end();
    if (hash_diff && !o.key && !o.row_is_key) add("{}: hash_diff needs a key field or row_is_key", at("modes"));
    if (o.row_is_key && o.key) add("{}: not with key", at("row_is_key"));
    if (o.target) target(o, *o.target, at);
    if (o.operation) {
      const auto& choices = o.operation->choices;
      auto removing =
          std::find_if(choices.begin(), choices.end(), [](const auto& c) { return c.second.remove_missing; });
      if (removing != choices.end()) {
        if (!o.remove) add("{}: remove_missing needs the object's remove", at("operation"));
        if (!hash_diff) add("{}: remove_missing needs hash_diff", at("operation"));
      }
      for (const auto& [choice, spec] : choices) {
        if (!spec.finish) continue;
        auto place = at(fmt::format("operation.choices.{}.finish", choice));
        if (spec.finish->method != Method::Post) add("{}.method: a finish request is a POST", place);
        request(*spec.finish, place, o.target.has_value());
        if (spec.finish->json) json(*spec.finish->json, place + ".json");
      }
    }
    if (o.remove) batch_request(o.remove->request, at("remove.request"), o.target.has_value());
    for (const auto& [field, spec] : o.fields)
      if (spec.format && spec.kind != FieldKind::Time) add("{}: format is for time fields", at("fields." + field));
    if (o.operation && o.operation->choices.empty()) {
      add("{}: name at least one choice", at("operation.choices"));
      return;
    }
    if (!o.operation) {
      shape(name, o, "", *o.shape(std::nullopt), true);
      return;
    }
    for (const auto& [choice, spec] : o.operation->choices)
      shape(name, o, fmt::format("operation.choices.{}.", choice), *o.shape(choice), !spec.body.has_value());
  }

 private:
  template <class... A>
  void add(fmt::format_string<A...> f, A&&... args) {
    out_.push_back(fmt::format(f, std::forward<A>(args)...));
  }

  // The names a text reads, or its compile error added at `place`.
  std::optional<std::set<std::string>> names(std::string_view place, std::string_view text) {
    auto read = templates_.names(text);
    if (!read) {
      add("{}: {}", place, read.error().text());
      return std::nullopt;
    }
    return std::move(*read);
  }

  // A literal host after "https://" or "http://" must be one `hosts` allows.
  void check_host(std::string_view place, std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://"))
      rest = url.substr(8);
    else if (url.starts_with("http://"))
      rest = url.substr(7);
    else
      return;
    auto host = rest.substr(0, rest.find_first_of(":/?"));
    if (host.empty() || host.find("{{") != std::string_view::npos) return;
    if (!files::host_allowed(host, facts_.hosts)) add("{}.url: {} is not in hosts", place, host);
  }

  void request(const RequestSpec& r, std::string_view place, bool has_target) {
    static const std::set<std::string> base = {"now", "vars", "config", "session", "settings"};
    auto text = [&](std::string_view key, std::string_view t) {
      auto read = names(place, t);
      if (!read) return;
      for (const auto& n : *read)
        if (!base.contains(n) && !(has_target && n == "target")) add("{}.{}: unknown name `{}`", place, key, n);
    };
    each_text(r, text);
    check_host(place, r.url);
  }

  // An action's request is rendered with the job's context, the action's
  // inputs and the caller's idempotency key; headers alone read the
  // secrets. A name outside these, or an input the action does not
  // declare, would render as nothing.
  void action_request(const actions::ActionSpec& a, const std::string& place) {
    static const std::set<std::string> allowed = {"now", "vars", "config", "source", "inputs", "idempotency_key"};
    static const std::set<std::string> with_secrets = [] {
      auto names = allowed;
      names.insert("secrets");
      return names;
    }();
    auto text = [&](const std::string& at, std::string_view t, const std::set<std::string>& names) {
      auto compiled = templates_.environment().compile(t);
      if (!compiled) {
        add("{}: {}", at, compiled.error().text());
        return;
      }
      for (const auto& n : compiled->undeclared_names())
        if (!names.contains(n)) add("{}: unknown name `{}`", at, n);
      // The map's own methods (inputs.get("a"), inputs.items()) read it
      // whole, as `{{ inputs }}` does.
      static const std::set<std::string, std::less<>> methods = {"get", "items", "keys", "values"};
      for (const auto& [n, key] : compiled->undeclared_attributes())
        if (n == "inputs" && !methods.contains(key) &&
            std::none_of(a.inputs.begin(), a.inputs.end(), [&](const auto& i) { return i.first == key; }))
          add("{}: no input {}", at, key);
    };
    const auto& r = a.request;
    text(place + ".url", r.url, allowed);
    for (const auto& [key, value] : r.params) {
      const auto at = fmt::format("{}.params.{}", place, key);
      if (const auto* one = std::get_if<std::string>(&value.value))
        text(at, *one, allowed);
      else
        for (const auto& t : std::get<std::vector<std::string>>(value.value)) text(at, t, allowed);
    }
    for (const auto& [key, value] : r.headers) text(fmt::format("{}.headers.{}", place, key), value, with_secrets);
    for (const auto& [key, value] : r.form) text(fmt::format("{}.form.{}", place, key), value, allowed);
    if (!r.json) return;
    auto walk = [&](auto& self, const Json& v, const std::string& at) -> void {
      if (v.is_string()) {
        text(at, v.get_ref<const std::string&>(), allowed);
      } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i) self(self, v[i], fmt::format("{}.{}", at, i));
      } else if (v.is_object()) {
        for (const auto& [key, member] : v.items()) self(self, member, fmt::format("{}.{}", at, key));
      }
    };
    walk(walk, *r.json, place + ".json");
  }

  // A request whose body is built from a body spec.
  void batch_request(const RequestSpec& r, std::string_view place, bool has_target) {
    if (r.json || !r.form.empty()) add("{}: the body is `body`, not json or form", place);
    if (r.method == Method::Get) add("{}.method: a batch is sent with POST or DELETE", place);
    request(r, place, has_target);
  }

  // The names a template of a request body may read, in `with`, in a
  // request's `json` and in a row alike. A row's own values reach it through
  // its field nodes only: a row template reading `row` or `fields` would
  // render as nothing in every row.
  void body_text(const std::string& text, const std::string& place) {
    static const std::set<std::string> allowed = {"now", "vars", "config", "target", "session", "settings"};
    auto read = names(place, text);
    if (read)
      for (const auto& n : *read)
        if (!allowed.contains(n)) add("{}: unknown name `{}`", place, n);
  }

  void json(const Json& value, const std::string& place) {
    if (value.is_string()) {
      body_text(value.get_ref<const std::string&>(), place);
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) json(value[i], fmt::format("{}.{}", place, i));
    } else if (value.is_object()) {
      for (const auto& [key, member] : value.items()) json(member, fmt::format("{}.{}", place, key));
    }
  }

  void walk(const Json& node, const std::string& place, RowWalk& w) {
    switch (node_kind(node)) {
      case NodeKind::Field: {
        const auto& name = node["field"].get_ref<const std::string&>();
        if (is_field(w.object, name))
          w.sent.insert(name);
        else
          add("{}: no field {}", place, name);
        break;
      }
      case NodeKind::Position:
        w.position = true;
        break;
      case NodeKind::Lookup:
        w.lookup = true;
        break;
      case NodeKind::Fields:
        if (node.contains("fields"))
          for (const auto& entry : node["fields"]) {
            if (!entry.is_string()) continue;
            const auto& name = entry.get_ref<const std::string&>();
            if (is_field(w.object, name))
              w.sent.insert(name);
            else
              add("{}.fields: no field {}", place, name);
          }
        if (node.value("properties", false) && !w.object.properties)
          add("{}: properties: true needs the object's properties", place);
        break;
      case NodeKind::Map:
        for (const auto& [key, member] : node.items()) walk(member, fmt::format("{}.{}", place, key), w);
        break;
      case NodeKind::AllOf:
        for (const auto& [key, member] : node["all_of"].items())
          walk(member, fmt::format("{}.all_of.{}", place, key), w);
        break;
      case NodeKind::Array:
        for (std::size_t i = 0; i < node.size(); ++i) walk(node[i], fmt::format("{}.{}", place, i), w);
        break;
      case NodeKind::Template:
        body_text(node.get_ref<const std::string&>(), place);
        break;
      case NodeKind::Literal:
        break;
    }
  }

  void walk_row(const JsonValue& row, const std::string& place, RowWalk& w) {
    if (row) walk(*row, place, w);
  }

  template <class At>
  void target(const ObjectSpec& o, const TargetSpec& t, const At& at) {
    if (!contains(facts_.option_lists, t.options)) add("{}: no setup.options list {}", at("target.options"), t.options);
    if (t.create.request.method != Method::Post)
      add("{}: a list is made with POST", at("target.create.request.method"));
    request(t.create.request, at("target.create.request"), true);
    if (t.create.request.json) json(*t.create.request.json, at("target.create.request.json"));
    if (t.status) {
      if (t.status->request.method != Method::Get)
        add("{}: a status is read with GET", at("target.status.request.method"));
      request(t.status->request, at("target.status.request"), true);
      static const std::set<std::string> allowed = {"response", "target", "config"};
      for (auto [key, text] :
           {std::pair{"match_rate", &t.status->match_rate}, std::pair{"size_min", &t.status->size_min},
            std::pair{"size_max", &t.status->size_max}}) {
        if (!*text) continue;
        auto place = at(fmt::format("target.status.{}", key));
        auto read = names(place, **text);
        if (read && std::any_of(read->begin(), read->end(), [](const auto& n) { return !allowed.contains(n); }))
          add("{}: reads only response, target and config", place);
      }
    }
    if (t.create.id.empty()) add("{}: empty", at("target.create.id"));
    (void)o;
  }

  void shape(std::string_view name, const ObjectSpec& o, std::string_view prefix, const ObjectShape& s, bool own_body) {
    auto at = [&](std::string_view rest) { return fmt::format("objects.{}.{}{}", name, prefix, rest); };
    bool has_target = o.target.has_value();
    batch_request(s.request, at("request"), has_target);
    if (s.body.single && (o.batch.rows != 1 || s.body.rows_at))
      add("{}: one row a request needs batch.rows 1 and no rows_at", at("body.single"));
    bool with_given = s.body.with && !s.body.with->empty();
    if (with_given && !s.body.rows_at) add("{}: needs rows_at", at("body.with"));
    if (s.body.with) json(*s.body.with, at("body.with"));
    if (s.response.receipt) receipt(*s.response.receipt, at("response.receipt"));

    RowWalk row{.object = o};
    if (!s.body.columns) {
      walk_row(s.body.row, at("body.row"), row);
    } else {
      if (s.body.row) add("{}: not with columns", at("body.row"));
      if (!s.body.rows_at) add("{}: columns need rows_at", at("body"));
      for (const auto& [field, column] : s.body.columns->names) {
        if (is_field(o, field))
          row.sent.insert(field);
        else
          add("{}: no field {}", at("body.columns.names"), field);
      }
    }
    if (own_body) {
      for (const auto& [field, spec] : o.fields) {
        bool found = s.lookup && s.lookup->found.field == field;
        if (!row.sent.contains(field) && !found) add("{}: field {} is never sent", at("body.row"), field);
      }
    }
    if (s.lookup)
      lookup(
          o, *s.lookup, row, [&](std::string_view rest) { return at(fmt::format("lookup.{}", rest)); }, at);
    if (!s.lookup && row.lookup) add("{}: {{lookup: true}} needs a lookup", at("body.row"));
    if (const auto& r = s.response.rejected) {
      if (r->path.empty()) add("{}: empty", at("response.rejected.path"));
      const bool both = r->index && r->matching;
      const bool neither = !r->index && !r->matching && !r->where;
      if (both || neither || (r->matching && r->matching->row.empty()))
        add("{}: give index, matching with row paths, or where", at("response.rejected"));
      if (r->where && r->where->path.empty()) add("{}: empty", at("response.rejected.where.path"));
    }
  }

  template <class AtLookup, class At>
  void lookup(const ObjectSpec& o, const LookupSpec& l, const RowWalk& row, const AtLookup& in, const At& at) {
    if (!row.lookup) add("{}: a lookup needs {{lookup: true}} in the row", at("body.row"));
    batch_request(l.request, in("request"), o.target.has_value());
    if (!l.body.rows_at || l.body.single) add("{}: a lookup sends rows under rows_at", in("body"));
    if (!is_field(o, l.found.field)) add("{}: no field {}", in("found.field"), l.found.field);
    RowWalk own{.object = o};
    walk_row(l.body.row, in("body.row"), own);
    if (own.position || own.lookup) add("{}: a lookup row has no lookup or position", in("body.row"));
    if (l.missing.has_value() == l.create.has_value()) add("{}: give missing or create", at("lookup"));
    if (l.create) {
      batch_request(l.create->request, in("create.request"), o.target.has_value());
      RowWalk created{.object = o};
      walk_row(l.create->body.row, in("create.body.row"), created);
      if (created.lookup) add("{}: a created row has no ID to look up", in("create.body.row"));
    }
  }

  void receipt(const ReceiptSpec& r, const std::string& place) {
    if (r.polls == 0) add("{}.polls: at least 1", place);
    if (r.request.method != Method::Get) add("{}.request.method: a status is read with GET", place);
    static const std::set<std::string> allowed = {"now", "vars", "config", "receipt"};
    each_text(r.request, [&](std::string_view, std::string_view t) {
      auto read = names(fmt::format("{}.request", place), t);
      if (read)
        for (const auto& n : *read)
          if (!allowed.contains(n)) add("{}.request: unknown name `{}`", place, n);
    });
  }

  const FileFacts& facts_;
  const template_::Templates& templates_;
  Problems& out_;
};

}  // namespace

std::vector<std::string> check_objects_part(const ObjectsPart& parts, const FileFacts& facts,
                                            const template_::Templates& templates) {
  Problems out;
  Checker check(facts, templates, out);
  for (const auto& [name, action] : parts.actions) check.action(name, action);
  for (const auto& [name, object] : parts.objects) check.object(name, object);
  return out;
}

}  // namespace tarvo_ingest::destination
