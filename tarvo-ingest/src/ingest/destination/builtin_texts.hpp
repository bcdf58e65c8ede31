// ingest/destination/builtin_texts.hpp: the built-in destination files, compiled
// into the program from the `builtin/<name>/destination.yaml` texts beside
// this header (cmake/EmbedDestinations.cmake), in name order.
#pragma once
#include <span>
#include <string_view>

namespace tarvo_ingest::destination {

struct BuiltinText {
  std::string_view name;
  std::string_view text;
};

std::span<const BuiltinText> builtin_destination_texts();

}  // namespace tarvo_ingest::destination
