// builtin_provider.hpp: the provider a built-in connector's kit folder plays,
// served on its own, for tests of what its answers hold.
//
//   builtin::Provider kit("openai_ads");
//   auto got = kit.get("/v1/campaigns?limit=2", {"Authorization: Bearer " + kit.key()});
//   got.json()["has_more"];
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"
#include "kit_http.hpp"
#include "rt/runtime.hpp"
#include "testkit/records/records.hpp"
#include "testkit/rules/rules.hpp"
#include "testkit/serve/server.hpp"
#include "testkit/sheet/sheet.hpp"

namespace builtin {

// The kit server over fixtures/builtin/<name>/, its records timed at a
// fixed instant, with one issued provider key.
class Provider : public kit_http::Kit {
 public:
  explicit Provider(const std::string& name) {
    const auto dir = fixtures(name);
    auto sheet = tarvo_testkit::sheet::Sheet::load(dir / "provider.yaml");
    auto rules = tarvo_testkit::rules::RulesFile::load(dir / "rules.yaml");
    auto records =
        tarvo_testkit::records::Records::load(dir, std::nullopt, tarvo_testkit::records::Instant{1772699400, 0});
    if (!sheet || !rules || !records) {
      ADD_FAILURE() << name << ": " << (!sheet ? sheet.error().chain() : "") << (!rules ? rules.error().chain() : "")
                    << (!records ? records.error().chain() : "");
      return;
    }
    serve(std::move(*sheet), std::move(*rules), std::move(*records), {});
  }

  kit_http::Got get(const std::string& target, const std::vector<std::string>& headers) const {
    return send(target, headers);
  }
};

}  // namespace builtin
