#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/checks/setup_checks.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/template/templates.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using Lines = std::vector<std::string>;

constexpr const char* kHead = "connector: shop\nversion: 1\ndisplay_name: Shop\n";
constexpr const char* kSections = "  sections: [{key: main, title: Main}]\n";

Manifest read(std::string_view rest) {
  auto m = Manifest::parse(fmt::format("{}{}", kHead, rest));
  EXPECT_TRUE(m) << m.error().text();
  return m ? std::move(*m) : Manifest{};
}

// A setup section with the main section and the given fields (YAML flow maps).
std::string setup(std::initializer_list<const char*> fields, std::string_view more = "") {
  std::string s = fmt::format("setup:\n{}  fields:\n", kSections);
  if (fields.size() == 0) s = fmt::format("setup:\n{}  fields: []\n", kSections);
  for (const auto* f : fields) s += fmt::format("    - {}\n", f);
  return s + std::string(more);
}

constexpr const char* kOauth =
    "auth: {type: oauth2, service: shop, account: {request: {url: /me}, values: {shop_id: '{{ response.id }}'}}}\n";

}  // namespace

TEST(ManifestSetupChecks, FieldRules) {
  struct Case {
    std::string yaml;
    Lines lines;
  } cases[] = {
      {setup({"{key: a, label: A, kind: text, section: main}"}), {}},
      {setup({"{key: a, label: A, kind: text, section: other}"}), {"setup.fields.a: section other is not declared"}},
      {"setup:\n  sections: []\n  fields: [{key: a, label: A, kind: text, section: main}]\n",
       {"setup.fields.a: section main is not declared"}},
      {setup({"{key: shop, label: A, kind: text, section: main}", "{key: shop, label: B, kind: text, section: main}"}),
       {"setup.fields.shop: declared twice"}},
      {setup({"{key: c, label: C, kind: choice, section: main}"}), {"setup.fields.c: a choice needs options"}},
      {setup({"{key: c, label: C, kind: choice, section: main, options_from: l}"}), {}},
      {setup({"{key: t, label: T, kind: text, section: main, allow_custom: true}"}),
       {"setup.fields.t.allow_custom: only for kind: choice"}},
      {setup({"{key: l, label: L, kind: list, section: main, required: false}"}),
       {"setup.fields.l: a list is run_only, and a run_only field is a list"}},
      {setup({"{key: t, label: T, kind: text, section: main, run_only: true}"}),
       {"setup.fields.t: a run_only field is never required or sensitive",
        "setup.fields.t: a list is run_only, and a run_only field is a list"}},
      {setup({"{key: l, label: L, kind: list, section: main, run_only: true, required: false}"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::check_setup_fields(read(c.yaml)), c.lines) << c.yaml;
}

TEST(ManifestSetupChecks, SignInServiceName) {
  struct Case {
    const char* service;
    bool good;
  } cases[] = {{"shop_2", true}, {"''", false}, {"Shop", false}, {"shop-x", false}, {"shöp", false}};
  for (const auto& c : cases) {
    auto m = read(fmt::format("{}auth: {{type: oauth2, service: {}}}\n", setup({}), c.service));
    auto found = checks::check_setup_fields(m);
    const auto& service = std::get<AuthSpec::Oauth2>(m.auth.kind).service;
    EXPECT_EQ(found,
              c.good ? Lines{}
                     : Lines{fmt::format(
                           "auth.service: {} is not a sign-in service name (lowercase letters, digits, _)", service)})
        << c.service;
  }
}

TEST(ManifestSetupChecks, AccessNamesTravelAsOneCommaList) {
  struct Case {
    const char* access;
    Lines lines;
  } cases[] = {
      {"{leads: {label: L, description: d}, organic_2: {label: O, description: d}}", {}},
      {"{'leads,admin': {label: Lead forms, description: d}}",
       {"auth.access.leads,admin: an access name is not empty and holds no comma"}},
      {"{'': {label: L, description: d}, ok: {label: O, description: d}, ',': {label: C, description: d}}",
       {"auth.access.: an access name is not empty and holds no comma",
        "auth.access.,: an access name is not empty and holds no comma"}},
  };
  for (const auto& c : cases) {
    auto m = read(fmt::format("{}auth: {{type: oauth2, service: shop, access: {}}}\n", setup({}), c.access));
    EXPECT_EQ(checks::check_setup_fields(m), c.lines) << c.access;
  }
}

TEST(ManifestSetupChecks, CurrencyAndNameField) {
  struct Case {
    std::string yaml;
    Lines lines;
  } cases[] = {
      {setup({}, "  currency: EUR\n"), {}},
      {setup({}, "  currency: usd\n"), {"setup.currency: usd is not a three-letter ISO 4217 code, such as USD"}},
      {setup({}, "  currency: EURO\n"), {"setup.currency: EURO is not a three-letter ISO 4217 code, such as USD"}},
      {setup({"{key: shop, label: S, kind: text, section: main}"}, "  name_field: shop\n"), {}},
      {setup({"{key: key, label: K, kind: secret, section: main, sensitive: true}"}, "  name_field: key\n"),
       {"setup.name_field: key is sensitive, so it can't name a source"}},
      {setup({}, "  name_field: shop\n"), {"setup.name_field: no setup field named shop"}},
      // A value the sign-in keeps names the source as well.
      {setup({}, "  name_field: shop_id\n") + kOauth, {}},
      {setup({}, "  name_field: other\n") + kOauth, {"setup.name_field: no setup field named other"}},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::check_currency_and_name(read(c.yaml)), c.lines) << c.yaml;
}

TEST(ManifestSetupChecks, Budgets) {
  struct Case {
    const char* yaml;
    Lines lines;
  } cases[] = {
      {"http: {budget: api}\nlimits: {budgets: {api: {key: k, rules: [{requests: 10, per: second}]}}}\n", {}},
      {"http: {budget: other}\nlimits: {budgets: {api: {key: k, rules: [{concurrent: 2}]}}}\n",
       {"http.budget: no budget named other in limits.budgets"}},
      {"limits: {budgets: {api: {key: k, rules: []}}}\n", {"limits.budgets.api.rules: at least one rule"}},
      {"limits: {budgets: {api: {key: k, rules: [{requests: 0, per: minute}, {concurrent: 1}, {concurrent: 0}]}}}\n",
       {"limits.budgets.api.rules: limits must be at least 1", "limits.budgets.api.rules: limits must be at least 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::check_budgets(read(setup({}) + c.yaml)), c.lines) << c.yaml;
}

TEST(ManifestSetupChecks, OptionsLists) {
  constexpr const char* kList =
      "  options:\n"
      "    accounts: {request: {url: /accounts}, value: '{{ record.id }}', label: '{{ record.name }}'%s}\n";
  auto list = [&](std::string_view extra) {
    std::string s = kList;
    s.replace(s.find("%s"), 2, extra);
    return s;
  };
  const char* chooser = "{key: account, label: A, kind: choice, section: main, options_from: accounts}";
  struct Case {
    std::string yaml;
    Lines lines;
  } cases[] = {
      {setup({chooser}, list("")) + kOauth, {}},
      {setup({chooser}, list("")) + "auth: {type: bearer, token: x}\n",
       {"setup.options.accounts: options are read once signed in, so only with auth oauth2"}},
      {setup({"{key: account, label: A, kind: choice, section: main, options_from: nope}"}, list("")) + kOauth,
       {"setup.fields.account.options_from: no setup.options list named nope",
        "setup.options.accounts: no field reads it (options_from)"}},
      {setup({"{key: account, label: A, kind: text, section: main, sensitive: true, options_from: accounts}"},
             list("")) +
           kOauth,
       {"setup.fields.account.options_from: only a choice without its own options reads them from a list",
        "setup.fields.account.options_from: a choice from a list can't be sensitive"}},
      {setup({chooser}, list(", when: 'record.ok and parent', rank: '{{ window }}', details: {Region: '{{ x }}'}")) +
           kOauth,
       {"setup.options.accounts.when: unknown name `parent`", "setup.options.accounts.rank: unknown name `window`",
        "setup.options.accounts.details.Region: unknown name `x`"}},
      {setup({chooser}, list(", parent: {request: {url: /p}}, rank: '{{ parent.rank }}'")) + kOauth, {}},
      {setup({chooser}, list(", values: {account: '{{ record.id }}'}")) + kOauth,
       {"setup.options.accounts.values.account: account, is a setup field; a choice's values are not"}},
      {setup({chooser}, list(", paginator: pages, parent: {request: {url: /p}, paginator: more}")) + kOauth,
       {"setup.options.accounts.paginator: no paginator named pages",
        "setup.options.accounts.parent.paginator: no paginator named more"}},
  };
  tarvo_ingest::template_::Templates templates;
  for (const auto& c : cases) EXPECT_EQ(checks::check_options(read(c.yaml), templates), c.lines) << c.yaml;
}

TEST(ManifestSetupChecks, AccountDetails) {
  struct Case {
    std::string yaml;
    Lines lines;
  } cases[] = {
      {setup({}, "  account_details: [{key: shop_id, label: Shop, section: main}]\n") + kOauth, {}},
      {setup({},
             "  account_details: [{key: region, label: R, section: main}]\n"
             "  options: {regions: {request: {url: /r}, value: v, label: l, values: {region: r}}}\n"),
       {}},
      {setup({}, "  account_details: [{key: nope, label: N, section: gone}]\n") + kOauth,
       {"setup.account_details.0.key: nope is not a value a choice or the sign-in keeps",
        "setup.account_details.0.section: section gone is not declared"}},
  };
  for (const auto& c : cases) EXPECT_EQ(checks::check_account_details(read(c.yaml)), c.lines) << c.yaml;
}
