#include "ingest/manifest/checks/setup_checks.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "ingest/error/ingest_error.hpp"
#include "ingest/template/templates.hpp"

namespace tarvo_ingest::manifest::checks {
namespace {

bool section_declared(const Manifest& m, const std::string& key) {
  return std::any_of(m.setup.sections.begin(), m.setup.sections.end(),
                     [&](const setup::Section& s) { return s.key == key; });
}

const FieldSpec* field_named(const Manifest& m, const std::string& key) {
  auto it =
      std::find_if(m.setup.fields.begin(), m.setup.fields.end(), [&](const FieldSpec& f) { return f.key == key; });
  return it == m.setup.fields.end() ? nullptr : &*it;
}

const AccountSpec* account(const Manifest& m) {
  const auto* oauth = std::get_if<AuthSpec::Oauth2>(&m.auth.kind);
  return oauth && oauth->account ? &*oauth->account : nullptr;
}

bool has_entry(const Ordered<std::string>& entries, const std::string& name) {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
}

bool paginator_defined(const Manifest& m, const std::optional<PaginatorRef>& ref) {
  const auto* name = ref ? ref->name() : nullptr;
  return !name ||
         std::any_of(m.paginators.begin(), m.paginators.end(), [&](const auto& p) { return p.first == *name; });
}

}  // namespace

Problems check_error_rules(const Manifest& m) {
  Problems out;
  for (std::size_t i = 0; i < m.errors.rules.size(); ++i) {
    const auto& r = m.errors.rules[i];
    if (r.status.empty() && !r.when) out.push_back(fmt::format("errors.rules.{}: needs status or when", i));
    // Waiting is how a rate limit is honoured; any other failure retried
    // after a wait would only hide itself.
    if (r.wait_seconds && r.category != error::ErrorKind::RateLimit) {
      out.push_back(fmt::format("errors.rules.{}.wait_seconds: only for category rate_limit", i));
    }
  }
  for (std::size_t i = 0; i < m.limits.slow_down.size(); ++i) {
    if (m.limits.slow_down[i].wait_seconds == 0) {
      out.push_back(fmt::format("limits.slow_down.{}.wait_seconds: must be at least 1", i));
    }
  }
  return out;
}

Problems check_setup_fields(const Manifest& m) {
  Problems out;
  const auto& fields = m.setup.fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (!section_declared(m, f.section)) {
      out.push_back(fmt::format("setup.fields.{}: section {} is not declared", f.key, f.section));
    }
    if (std::any_of(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const FieldSpec& e) { return e.key == f.key; })) {
      out.push_back(fmt::format("setup.fields.{}: declared twice", f.key));
    }
    if (f.kind == setup::FieldKind::Choice && f.options.empty() && !f.options_from) {
      out.push_back(fmt::format("setup.fields.{}: a choice needs options", f.key));
    }
    if (f.allow_custom && f.kind != setup::FieldKind::Choice) {
      out.push_back(fmt::format("setup.fields.{}.allow_custom: only for kind: choice", f.key));
    }
    if (f.run_only && (f.required || f.sensitive)) {
      out.push_back(fmt::format("setup.fields.{}: a run_only field is never required or sensitive", f.key));
    }
    if (f.run_only != (f.kind == setup::FieldKind::List)) {
      out.push_back(fmt::format("setup.fields.{}: a list is run_only, and a run_only field is a list", f.key));
    }
  }
  if (const auto* oauth = std::get_if<AuthSpec::Oauth2>(&m.auth.kind)) {
    // The service name becomes part of the sign-in's address and its stored key.
    const auto& s = oauth->service;
    const bool good = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!good) {
      out.push_back(fmt::format("auth.service: {} is not a sign-in service name (lowercase letters, digits, _)", s));
    }
    // The sign-in asks for the accesses as one list joined by commas, so a
    // name with a comma would ask for other accesses than the one shown, and
    // an empty one for a nameless one.
    for (const auto& [name, _] : oauth->access) {
      if (name.empty() || name.find(',') != std::string::npos)
        out.push_back(fmt::format("auth.access.{}: an access name is not empty and holds no comma", name));
    }
  }
  return out;
}

Problems check_currency_and_name(const Manifest& m) {
  Problems out;
  if (const auto& c = m.setup.currency) {
    const bool good =
        c->size() == 3 && std::all_of(c->begin(), c->end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
    if (!good) out.push_back(fmt::format("setup.currency: {} is not a three-letter ISO 4217 code, such as USD", *c));
  }
  if (const auto& name = m.setup.name_field) {
    if (const auto* f = field_named(m, *name)) {
      // A source's name is shown in lists and logs, so it must never hold a secret.
      if (f->sensitive)
        out.push_back(fmt::format("setup.name_field: {} is sensitive, so it can't name a source", *name));
    } else if (const auto* acc = account(m); !acc || !has_entry(acc->values, *name)) {
      out.push_back(fmt::format("setup.name_field: no setup field named {}", *name));
    }
  }
  return out;
}

Problems check_budgets(const Manifest& m) {
  Problems out;
  const auto& budgets = m.limits.budgets;
  if (const auto& b = m.http.budget;
      b && std::none_of(budgets.begin(), budgets.end(), [&](const auto& e) { return e.first == *b; })) {
    out.push_back(fmt::format("http.budget: no budget named {} in limits.budgets", *b));
  }
  for (const auto& [name, budget] : budgets) {
    if (budget.rules.empty()) out.push_back(fmt::format("limits.budgets.{}.rules: at least one rule", name));
    for (const auto& rule : budget.rules) {
      const bool zero = std::visit(
          [](const auto& r) {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, LimitRule::Rate>) {
              return r.requests == 0;
            } else {
              return r.concurrent == 0;
            }
          },
          rule.rule);
      if (zero) out.push_back(fmt::format("limits.budgets.{}.rules: limits must be at least 1", name));
    }
  }
  return out;
}

Problems check_options(const Manifest& m, const template_::Templates& templates) {
  Problems out;
  const auto& lists = m.setup.options;
  for (const auto& f : m.setup.fields) {
    if (!f.options_from) continue;
    const auto path = fmt::format("setup.fields.{}.options_from", f.key);
    if (std::none_of(lists.begin(), lists.end(), [&](const auto& l) { return l.first == *f.options_from; })) {
      out.push_back(fmt::format("{}: no setup.options list named {}", path, *f.options_from));
    }
    if (f.kind != setup::FieldKind::Choice || !f.options.empty()) {
      out.push_back(fmt::format("{}: only a choice without its own options reads them from a list", path));
    }
    if (f.sensitive) out.push_back(fmt::format("{}: a choice from a list can't be sensitive", path));
  }
  const bool oauth2 = std::holds_alternative<AuthSpec::Oauth2>(m.auth.kind);
  for (const auto& [name, list] : lists) {
    const auto path = fmt::format("setup.options.{}", name);
    // The lists are read with the user's sign-in, which only oauth2 has
    // before the setup is saved.
    if (!oauth2) out.push_back(fmt::format("{}: options are read once signed in, so only with auth oauth2", path));
    if (std::none_of(m.setup.fields.begin(), m.setup.fields.end(),
                     [&](const FieldSpec& f) { return f.options_from == name; })) {
      out.push_back(fmt::format("{}: no field reads it (options_from)", path));
    }
    std::set<std::string> allowed{"config", "vars", "source", "now", "record"};
    if (list.parent) allowed.insert("parent");
    auto names = [&](const std::string& p, const std::string& text, bool expression) {
      check_expression_names(templates, p, text, allowed, expression, out);
    };
    names(path + ".value", list.value, false);
    names(path + ".label", list.label, false);
    if (list.when) names(path + ".when", *list.when, true);
    if (list.rank) names(path + ".rank", *list.rank, false);
    for (const auto& [key, text] : list.details) names(fmt::format("{}.details.{}", path, key), text, false);
    for (const auto& [key, text] : list.values) names(fmt::format("{}.values.{}", path, key), text, false);
    for (const auto& [key, text] : list.values) {
      if (field_named(m, key))
        out.push_back(fmt::format("{}.values.{}: {}, is a setup field; a choice's values are not", path, key, key));
    }
    if (!paginator_defined(m, list.paginator)) {
      out.push_back(fmt::format("{}.{}: no paginator named {}", path, "paginator", *list.paginator->name()));
    }
    if (list.parent && !paginator_defined(m, list.parent->paginator)) {
      out.push_back(
          fmt::format("{}.{}: no paginator named {}", path, "parent.paginator", *list.parent->paginator->name()));
    }
  }
  return out;
}

Problems check_account_details(const Manifest& m) {
  Problems out;
  const auto* acc = account(m);
  for (std::size_t i = 0; i < m.setup.account_details.size(); ++i) {
    const auto& d = m.setup.account_details[i];
    const auto path = fmt::format("setup.account_details.{}", i);
    const bool kept = std::any_of(m.setup.options.begin(), m.setup.options.end(),
                                  [&](const auto& l) { return has_entry(l.second.values, d.key); }) ||
                      (acc && has_entry(acc->values, d.key));
    if (!kept) out.push_back(fmt::format("{}.key: {} is not a value a choice or the sign-in keeps", path, d.key));
    if (!section_declared(m, d.section))
      out.push_back(fmt::format("{}.section: section {} is not declared", path, d.section));
  }
  return out;
}

}  // namespace tarvo_ingest::manifest::checks
