// engine/google_ads_publish/checks.hpp: whether the publish endpoint's answer
// holds exactly what was sent: the validation answer (every change echoed,
// every name of this customer's shape, one operation of the implied form per
// change, current values still the ones the change was made against) and the
// read-back after a publish or reconcile.
//
//   auto verified = verify(types, customer_id, changes, std::move(answer));  // none: 502
//   if (answer.state == State::Confirmed && !confirm(types, answer, batch, reconcile)) ...  // "unknown"
//
// None of them says why a check failed; the callers have one sentence each.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/google_ads_publish/batch.hpp"

namespace tarvo_engine::google_ads_publish {

struct VerifiedAnswer {
  std::vector<VerifiedChange> changes;
  std::string proof;
  Json operations;
  std::optional<std::string> currency;
};

std::optional<VerifiedAnswer> verify(const google_ads_types::TypeList& types, std::string_view customer_id,
                                     const std::vector<Change>& changes, Response answer);

// customers/{customer}/{mutate}/ followed by "~"-joined digit pieces.
bool resource_name_fits(const google_ads_types::TypeList& types, std::string_view customer_id,
                        std::string_view resource, std::string_view name);
// Both values shaped for the field, normalised, then compared kind-aware.
bool same_field_value(std::string_view resource, std::string_view path, const Json& a, const Json& b);
bool operation_matches(const Change& change, const Json& object);
std::optional<std::string> parent_key(std::string_view resource);
std::string lower_camel(std::string_view name);
bool same_change(const Change& a, const Change& b);

using IdentityKey = std::map<std::string, std::optional<Json>>;
IdentityKey identity_key(std::string_view resource, const std::vector<IdentityValue>& identity);
bool same_identity_key(const IdentityKey& a, const IdentityKey& b);

// Checks the read-back against the batch; only when every change is
// confirmed are the new names and read-back values written into it.
bool confirm(const google_ads_types::TypeList& types, const Response& answer, ChangeBatch& batch, bool identity_only);

}  // namespace tarvo_engine::google_ads_publish
