// golden.hpp: an answer held against its golden file in the source tree.
//
//   test::expect_golden(src, "tarvo-engine/tests/unified_golden", "channel", got);
//
// `src` is the source tree (TARVO_SOURCE_DIR); the file is `<name>.json` in
// `folder` under it, written as the answer instead when TARVO_UPDATE_GOLDEN
// is set.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace test {

inline void expect_golden(const char* src, std::string_view folder, std::string_view name,
                          const nlohmann::ordered_json& got) {
  const auto path = std::filesystem::path(src) / folder / (std::string(name) + ".json");
  if (std::getenv("TARVO_UPDATE_GOLDEN")) {
    std::ofstream(path) << got.dump(2) << "\n";
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  EXPECT_EQ(got, nlohmann::ordered_json::parse(in)) << name << ":\n" << got.dump(2);
}

}  // namespace test
