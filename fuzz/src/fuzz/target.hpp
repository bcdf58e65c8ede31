// fuzz/target.hpp: the entry point every fuzz target defines.
//
//   void fuzz::run_one(std::string_view input) {
//     auto doc = yaml::read(input);   // any result is fine; crashing is not
//     (void)doc;
//   }
//
// A target feeds one input to one reader of untrusted input. Bad input must
// come back as an error; a crash, a sanitizer report, a hang or a blown
// memory budget is a finding. The same function runs under the mutation
// driver (fuzz/src/fuzz/driver.cpp, `make fuzz`) and under the replay program
// that `make test` runs over the target's seeds and saved regressions.
#pragma once
#include <string_view>

namespace fuzz {

void run_one(std::string_view input);

}  // namespace fuzz
