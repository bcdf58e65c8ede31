// Fuzz target: a downloaded exchange-rates file through the reader a refresh
// uses, plain or gzip-packed as the server sends it.
#include "fuzz/target.hpp"

#include <string_view>

#include "engine/rates/rates.hpp"

void fuzz::run_one(std::string_view input) {
  auto rates = tarvo_engine::rates::parse(input);
  volatile std::size_t seen = rates ? rates->size() : rates.error().chain().size();
  (void)seen;
}
