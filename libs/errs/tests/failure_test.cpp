#include "errs/failure.hpp"

#include <gtest/gtest.h>

namespace {

enum class SampleKind { Empty, Storage };
using SampleError = errs::Failure<SampleKind>;

TEST(Failure, KeepsTheKindAndTheChain) {
  SampleError plain = errs::failure(SampleKind::Empty, std::string("Name cannot be empty."));
  SampleError wrapped = errs::failure(SampleKind::Storage, errs::Error("disk I/O error").context("saving the report"));
  struct Case {
    const SampleError& e;
    SampleKind kind;
    const char* message;
    const char* chain;
  } cases[] = {
      {plain, SampleKind::Empty, "Name cannot be empty.", "Name cannot be empty."},
      {wrapped, SampleKind::Storage, "saving the report", "saving the report: disk I/O error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.kind, c.kind);
    EXPECT_EQ(message(c.e), c.message);  // found next to the type
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.error.chain(), c.chain);
  }
}

}  // namespace
