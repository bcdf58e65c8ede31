// Fuzz target: a phone number as identity and the destinations read it. The
// first two bytes are the default region, the rest the number, read with a
// country code written (`phone::international`) and in that region
// (`phone::e164`). A result is "+" and digits (at most 20: a country code
// and the longest national number the metadata knows, which in places is
// longer than E.164's 15), and reads back as itself both ways.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "phone/phone.hpp"

namespace {

void check(const std::optional<std::string>& e164) {
  if (!e164) return;
  if (e164->size() < 2 || e164->size() > 21 || e164->front() != '+') std::abort();
  if (e164->find_first_not_of("0123456789", 1) != std::string::npos) std::abort();
  if (phone::international(*e164) != e164 || phone::e164(*e164, "") != e164) std::abort();
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  check(phone::international(input));
  if (input.size() < 2) return;
  const auto region = input.substr(0, 2);
  if (auto code = phone::region(region); code && *code != std::string(region) && phone::region(*code) != code)
    std::abort();
  check(phone::e164(input.substr(2), region));
}
