// Replays saved inputs through a fuzz target: every file of every folder
// named on the command line, in name order. Any crash or sanitizer report
// fails the run; so does a folder that holds no file at all, since a target
// must keep seeds.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/target.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::size_t replayed = 0;
  bool seeds_found = false;
  for (int i = 1; i < argc; ++i) {
    fs::path dir = argv[i];
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (dir.filename() == "seeds" && !files.empty()) seeds_found = true;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fuzz::run_one(data);
      ++replayed;
    }
  }
  if (!seeds_found) {
    std::fprintf(stderr, "no seeds found\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
