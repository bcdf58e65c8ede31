// Fuzz target: a service-account key text through ServiceAccountKey::parse,
// and an assertion signed with every key that parses.
#include "fuzz/target.hpp"

#include <string_view>

#include "ingest/bigquery/service_account_key.hpp"

void fuzz::run_one(std::string_view input) {
  auto key = tarvo_ingest::bigquery::ServiceAccountKey::parse(input);
  if (!key) return;
  auto jwt = key->assertion("scope", "https://oauth2.googleapis.com/token", 1'700'000'000);
  volatile std::size_t size = jwt ? jwt->size() : 0;
  (void)size;
}
