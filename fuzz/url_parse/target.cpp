// Fuzz target: the one reading of a URL that every host check uses.
#include "fuzz/target.hpp"

#include <string_view>

#include "url/url.hpp"

void fuzz::run_one(std::string_view input) {
  auto u = url::parse(input);
  volatile std::size_t size = u ? u->host.size() + u->text.size() : 1;
  (void)size;
}
