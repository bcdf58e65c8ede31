// Fuzz target: the YAML reader with the limits every YAML file is read under.
#include "fuzz/target.hpp"

#include <string_view>

#include "yaml/reader.hpp"

namespace {

// Walks the tree as its users do, so every node is reached once.
std::size_t walk(const yaml::Node& n) {
  std::size_t count = 1 + n.text.size() % 2;
  for (const auto& item : n.items) count += walk(item);
  for (const auto& e : n.entries) count += walk(e.key) + walk(e.value);
  return count;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  auto doc = yaml::read(input);
  if (doc) {
    volatile std::size_t nodes = walk(*doc);
    (void)nodes;
  } else {
    volatile std::size_t length = doc.error().message().size();
    (void)length;
  }
}
