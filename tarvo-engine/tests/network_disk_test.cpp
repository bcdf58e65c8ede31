#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/disk/disk.hpp"
#include "engine/network/network.hpp"

namespace tarvo_engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(Network, ARouteOnEitherFamilyIsEnough) {
  struct Case {
    const char* what;
    bool (*connects)(network::Family);
    bool route;
  } cases[] = {
      {"both", [](network::Family) { return true; }, true},
      {"IPv4 only", [](network::Family f) { return f == network::Family::V4; }, true},
      {"IPv6 only (IPv4 unreachable)", [](network::Family f) { return f == network::Family::V6; }, true},
      {"neither", [](network::Family) { return false; }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(network::has_route(c.connects), c.route) << c.what;
}

TEST(Network, IPv6IsAskedOnlyWhenIPv4HasNoRoute) {
  static int v6_asked;
  v6_asked = 0;
  auto counting = [](network::Family f) {
    if (f == network::Family::V6) ++v6_asked;
    return f == network::Family::V4;
  };
  EXPECT_TRUE(network::has_route(counting));
  EXPECT_EQ(v6_asked, 0);
}

TEST(Network, TheSystemRouteTestAnswers) {
  // Whatever this machine's routes are, the test answers without sending.
  bool route = network::has_route();
  EXPECT_EQ(network::online(), route);
}

TEST(Network, NoteReportsEachChangeOnceAndKeepsTheFirstOfflineTime) {
  Clock::time_point t1 = Clock::time_point(1'800'000'000s);
  network::note(true, t1);  // start online whatever earlier tests left
  ASSERT_FALSE(network::offline_since());

  struct Step {
    bool online;
    Clock::time_point now;
    bool changed;
    std::optional<Clock::time_point> since;
  } steps[] = {
      {false, t1, true, t1},
      {false, t1 + 30s, false, t1},
      {true, t1 + 60s, true, std::nullopt},
      {true, t1 + 90s, false, std::nullopt},
      {false, t1 + 120s, true, t1 + 120s},
      {true, t1 + 150s, true, std::nullopt},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(network::note(s.online, s.now), s.changed);
    EXPECT_EQ(network::offline_since(), s.since);
  }
}

TEST(Disk, AmountTextUsesThousandsWithTwoOneOrNoDecimals) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {1000, "1.00 KB"},
      {12'345, "12.3 KB"},
      {999'999, "1000 KB"},  // 999.999 KB is below 1000, so the unit stays
      {1'000'000, "1.00 MB"},
      {12'300'000, "12.3 MB"},
      {640'000'000, "640 MB"},
      {1'500'000'000, "1.50 GB"},
      {2'147'483'647, "2.15 GB"},
      {5'000'000'000'000, "5.00 TB"},
      {12'345'000'000'000'000, "12345 TB"},  // TB is the largest unit
  };
  for (const auto& c : cases) EXPECT_EQ(disk::amount_text(c.bytes), c.text) << c.bytes;
}

TEST(Disk, LowSpaceLineBelowTwoToTheThirtyFirst) {
  EXPECT_EQ(disk::low_space_line_for(2'147'483'647),
            "This Mac has 2.15 GB of disk space free. qel needs room to import and build its tables; when the disk "
            "is full, syncs fail. Free up space on this Mac.");
  EXPECT_EQ(disk::low_space_line_for(999),
            "This Mac has 999 bytes of disk space free. qel needs room to import and build its tables; when the "
            "disk is full, syncs fail. Free up space on this Mac.");
  EXPECT_FALSE(disk::low_space_line_for(2'147'483'648));
  EXPECT_FALSE(disk::low_space_line_for(UINT64_MAX));
}

TEST(Disk, FreeBytesOfAnExistingFolderAndNoneForPathsThatCannotBeAsked) {
  auto here = std::filesystem::temp_directory_path();
  EXPECT_TRUE(disk::free_bytes(here));

  auto missing = here / "tarvo-no-such-folder-4c1e" / "deeper";
  EXPECT_FALSE(disk::free_bytes(missing));
  EXPECT_FALSE(disk::low_space_line(missing));

  std::filesystem::path with_nul(std::string("/tmp\0/x", 7));
  EXPECT_FALSE(disk::free_bytes(with_nul));
  EXPECT_FALSE(disk::low_space_line(with_nul));
}

TEST(Disk, LowSpaceLineOfAFolderAgreesWithItsFreeCount) {
  auto here = std::filesystem::temp_directory_path();
  auto free = disk::free_bytes(here);
  ASSERT_TRUE(free);
  // The count may move between the two calls; only the presence is stable
  // far from the line.
  if (*free > (std::uint64_t{1} << 32)) {
    EXPECT_FALSE(disk::low_space_line(here));
  }
}

}  // namespace
}  // namespace tarvo_engine
