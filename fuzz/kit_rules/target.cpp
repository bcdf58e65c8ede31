// Fuzz target: a connector test kit's rules file (`rules.yaml`).
#include "fuzz/target.hpp"

#include <string_view>

#include "testkit/rules/rules.hpp"

void fuzz::run_one(std::string_view input) {
  auto rules = tarvo_testkit::rules::RulesFile::read(input);
  volatile std::size_t size = rules ? 1 : rules.error().size();
  (void)size;
}
