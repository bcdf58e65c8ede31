#include "errs/error.hpp"

#include <gtest/gtest.h>

namespace {

struct Busy {
  std::string folder;
};

TEST(Error, ChainAndReport) {
  struct Case {
    std::vector<std::string> links;  // outermost first
    std::string chain;
    std::string report;
  } cases[] = {
      {{"HOME is not set"}, "HOME is not set", "Error: HOME is not set\n"},
      {{"creating /x", "Permission denied"},
       "creating /x: Permission denied",
       "Error: creating /x\n\nCaused by:\n    Permission denied\n"},
      {{"a", "b", "c"}, "a: b: c", "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
  };
  for (const auto& c : cases) {
    errs::Error e(c.links.back());
    for (size_t i = c.links.size() - 1; i-- > 0;) e = std::move(e).context(c.links[i]);
    EXPECT_EQ(e.chain(), c.chain);
    EXPECT_EQ(e.report(), c.report);
  }
}

TEST(Error, FindsPayloadAnywhereInChain) {
  auto e = errs::Error::with(Busy{"/w"}, "another qel engine is already serving /w").context("opening the workspace");
  ASSERT_NE(e.find<Busy>(), nullptr);
  EXPECT_EQ(e.find<Busy>()->folder, "/w");
  EXPECT_EQ(errs::Error("plain").find<Busy>(), nullptr);
  EXPECT_EQ(e.message(), "opening the workspace");
}

TEST(Error, CausedByAppendsInnerChain) {
  errs::Error outer("serving the engine API");
  outer.caused_by(errs::Error("accept failed").context("listener"));
  EXPECT_EQ(outer.chain(), "serving the engine API: listener: accept failed");
}

}  // namespace
