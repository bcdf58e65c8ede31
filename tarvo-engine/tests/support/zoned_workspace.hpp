// support/zoned_workspace.hpp: a built workspace run with the process's time
// zone unset (TZ restored after the test), whose workspace zone is the test's
// parameter: a zone name, or empty for no setting, so that days are counted
// in the machine's zone.
//
//   class MyTest : public test::ZonedWorkspace { … };
//   INSTANTIATE_TEST_SUITE_P(Zones, MyTest, ::testing::Values("America/New_York", ""));
#pragma once
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "built_workspace.hpp"

namespace test {

class ZonedWorkspace : public BuiltWorkspace, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::unsetenv("TZ");
    BuiltWorkspace::SetUp();
    std::map<std::string, std::string> settings;
    if (!GetParam().empty()) settings["time_zone"] = GetParam();
    open(settings);
  }
  void TearDown() override {
    BuiltWorkspace::TearDown();
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_tz_;
};

}  // namespace test
