#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ingest/manifest/checks/frame.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/template/templates.hpp"

namespace {

using namespace tarvo_ingest::manifest;
using Lines = std::vector<std::string>;

constexpr const char* kValid =
    "connector: shop\nversion: 1\ndisplay_name: Shop\n"
    "hosts: [api.example.test]\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields: [{key: api_key, label: Key, kind: secret, sensitive: true, section: main}]\n"
    "auth: {type: api_key, in: header, name: X-Key, value: '{{ secrets.api_key }}'}\n"
    "http: {base_url: 'https://api.example.test'}\n"
    "check: {request: {url: /me}}\n"
    "streams:\n"
    "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders},"
    " output: {schema: shop/orders}}\n";

Manifest read(std::string_view text) {
  auto m = Manifest::parse(text);
  EXPECT_TRUE(m) << m.error().text();
  return m ? std::move(*m) : Manifest{};
}

}  // namespace

TEST(ManifestCheckFrame, SoundManifestIsSuccess) {
  tarvo_ingest::template_::Templates templates;
  auto ok = checks::check_inferring(read(kValid), templates, {"shop/orders"});
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
}

TEST(ManifestCheckFrame, EveryFaultInPhaseOrder) {
  // One fault per phase, written bottom-up in the manifest, so the order of
  // the lines is the frame's and not the text's.
  const std::string text =
      "connector: shop\nversion: 1\ndisplay_name: Shop\n"
      "setup:\n"
      "  sections: [{key: main, title: Main}]\n"
      "  account_details: [{key: nope, label: N, section: main}]\n"
      "  options: {accounts: {request: {url: /a}, value: v, label: l}}\n"
      "  currency: usd\n"
      "  fields: [{key: t, label: T, kind: text, section: gone}]\n"
      "limits: {budgets: {api: {key: k, rules: []}}}\n"
      "vars: {v: '{{ nope }}'}\n"
      "check: {request: {url: /me}}\n"
      "streams:\n"
      "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders},"
      " output: {schema: shop/orders}}\n";
  tarvo_ingest::template_::Templates templates;
  auto ok = checks::check_inferring(read(text), templates, {"shop/orders"});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().problems,
            (Lines{
                "vars.v: unknown name `nope`",
                "setup.fields.t: section gone is not declared",
                "setup.currency: usd is not a three-letter ISO 4217 code, such as USD",
                "limits.budgets.api.rules: at least one rule",
                "setup.options.accounts: options are read once signed in, so only with auth oauth2",
                "setup.options.accounts: no field reads it (options_from)",
                "setup.account_details.0.key: nope is not a value a choice or the sign-in keeps",
                "hosts: at least one host",
            }));
  // The Invalid's text is one problem per line.
  const auto shown = ok.error().text();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 7);
}

TEST(ManifestCheckFrame, VerificationPathByCount) {
  Manifest m;
  m.verification.resize(1);
  EXPECT_EQ(checks::verification_path(m, 0), "verification");
  m.verification.resize(3);
  EXPECT_EQ(checks::verification_path(m, 0), "verification[0]");
  EXPECT_EQ(checks::verification_path(m, 2), "verification[2]");
}
