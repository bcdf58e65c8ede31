// Fuzz target: a connector test kit's provider sheet (`provider.yaml`).
#include "fuzz/target.hpp"

#include <string_view>

#include "testkit/sheet/sheet.hpp"

void fuzz::run_one(std::string_view input) {
  auto sheet = tarvo_testkit::sheet::Sheet::read(input);
  volatile std::size_t size = sheet ? sheet->hosts.size() : sheet.error().size();
  (void)size;
}
