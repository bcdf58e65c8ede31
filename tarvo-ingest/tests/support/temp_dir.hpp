// support/temp_dir.hpp: a fresh folder of the test's own under /tmp (short,
// so socket paths inside stay under 108 bytes), removed with everything in it
// when the object goes. The engine's tests use it too.
//
//   test::TempDir dir;
//   write(dir / "state.json", "{}");
//
// Each folder has a name of its own (mkdtemp), so tests of several builds
// running at once never share one.
#pragma once
#include <filesystem>
#include <string_view>

namespace test {

class TempDir {
 public:
  // Throws when no folder can be made: a test cannot go on without it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace test
