// support/temp_dir.hpp: a fresh folder of the test's own under /tmp (short,
// so socket paths inside stay under 108 bytes), removed with everything in it
// when the object goes.
//
//   test::TempDir t;
//   auto ws = t.path() / "ws";
//
// Each folder has a name of its own (mkdtemp), so tests of several builds
// running at once never share one.
#pragma once
#include <filesystem>

namespace test {

class TempDir {
 public:
  // Throws when no folder can be made: a test cannot go on without it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test
