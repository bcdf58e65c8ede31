// Fuzz target: what outside services and connector authors hand the logo and
// catalog readers: a brand-logo answer through `pick_brandfetch_logo_url`, a
// connector host through `root_domain_from_host`, image bytes through
// `sniffed_type` and a catalog type list through `type_summary`.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/api/workspace_connector_routes.hpp"
#include "engine/catalog/catalog.hpp"

namespace wc = tarvo_engine::api::workspace_connector_routes;

void fuzz::run_one(std::string_view input) {
  auto brand = nlohmann::ordered_json::parse(input, nullptr, false);
  if (!brand.is_discarded()) {
    // Only a secure address is ever picked.
    if (auto src = wc::pick_brandfetch_logo_url(brand); src && !src->starts_with("https://")) std::abort();
  }
  if (auto domain = wc::root_domain_from_host(input)) {
    if (domain->empty() || domain->find('.') == std::string::npos) std::abort();
    for (char c : *domain) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) std::abort();
    }
  }
  if (auto type = wc::sniffed_type(input)) {
    if (!type->starts_with("image/")) std::abort();
  }
  if (auto type = tarvo_engine::catalog::type_summary(input)) {
    static constexpr std::string_view kTypes[] = {"string", "number", "boolean", "object", "array", "mixed"};
    bool known = false;
    for (auto t : kTypes) known = known || *type == t;
    if (!known) std::abort();
  }
}
