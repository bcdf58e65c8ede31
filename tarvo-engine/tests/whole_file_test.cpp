// A file replaced whole: a write the disk refuses leaves the file as it was,
// and no half-written file beside it. The custom destinations' file was
// written in place, so a full disk left it empty and its destinations with
// no connector.
#include "engine/api/whole_file.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/disk/full.hpp"
#include "support/file_size_cap.hpp"
#include "support/refused_writes.hpp"
#include "support/temp_dir.hpp"

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t entries(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(WholeFile, ReplacesTheFileOrLeavesItAsItWas) {
  test::TempDir dir;
  const auto target = dir / "destination.yaml";
  ASSERT_TRUE(tarvo_engine::api::write_whole(target, "name: first\n"));
  EXPECT_EQ(read(target), "name: first\n");
  ASSERT_TRUE(tarvo_engine::api::write_whole(target, "name: second\n"));
  EXPECT_EQ(read(target), "name: second\n");
  EXPECT_EQ(entries(dir.path()), 1u);

  const std::string large(1 << 20, 'x');
  {
    test::FileSizeCap cap(4096);
    auto refused = tarvo_engine::api::write_whole(target, large);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().chain().find("writing"), std::string::npos) << refused.error().chain();
  }
  EXPECT_EQ(read(target), "name: second\n");
  EXPECT_EQ(entries(dir.path()), 1u) << "nothing half-written is left beside it";
}

// A new file is made under its own name, however long a name may be, and
// only where nothing stands; a write the disk refuses (a full disk, whose
// error is told apart) leaves no part of it, and a name already taken is left
// as it was.
TEST(WholeFile, ANewFileIsWrittenWholeOrNotAtAll) {
  test::TempDir dir;
  const auto longest = dir / std::string(255, 'n');
  ASSERT_TRUE(tarvo_engine::api::write_new(longest, "a,b\n"));
  EXPECT_EQ(read(longest), "a,b\n");

  const auto taken = dir / "taken.csv";
  std::ofstream(taken) << "kept";
  EXPECT_FALSE(tarvo_engine::api::write_new(taken, "other"));
  EXPECT_EQ(read(taken), "kept");

  {
    test::RefusedWrites full(ENOSPC);
    auto refused = tarvo_engine::api::write_new(dir / "full.csv", "a,b\n");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(tarvo_engine::disk::is_full(refused.error())) << refused.error().chain();
    auto replaced = tarvo_engine::api::write_whole(taken, "other");
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(tarvo_engine::disk::is_full(replaced.error())) << replaced.error().chain();
  }
  EXPECT_EQ(read(taken), "kept");
  EXPECT_EQ(entries(dir.path()), 2u) << "nothing half-written is left";
}

}  // namespace
