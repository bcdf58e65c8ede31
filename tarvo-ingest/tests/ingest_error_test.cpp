#include "ingest/error/ingest_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "errs/error.hpp"

namespace {

using tarvo_ingest::error::Category;
using tarvo_ingest::error::IngestError;
using tarvo_ingest::error::kErrorKindCount;

TEST(IngestErrorCategory, NamesAndRetryableSetFollowTheDeclarationOrder) {
  struct Case {
    const char* name;
    bool retryable;
  } cases[] = {
      {"auth", false},       {"credential", false}, {"permission", false}, {"config", false},
      {"validation", false}, {"not_found", false},  {"data", false},       {"schema", false},
      {"rate_limit", true},  {"server", true},      {"timeout", true},     {"transient", true},
      {"capacity", false},   {"internal", false},   {"canceled", false},   {"empty", false},
  };
  ASSERT_EQ(std::size(cases), kErrorKindCount);
  for (std::size_t i = 0; i < kErrorKindCount; ++i) {
    auto category = static_cast<Category>(i);
    EXPECT_EQ(tarvo_ingest::error::kind_text(category), cases[i].name) << i;
    EXPECT_EQ((IngestError{category, "x"}.retryable()), cases[i].retryable) << cases[i].name;
  }
}

TEST(IngestError, NewErrorHasOnlyItsCategoryAndMessage) {
  IngestError e{Category::NotFound, "The campaign does not exist."};
  EXPECT_EQ(e.category(), Category::NotFound);
  EXPECT_EQ(e.message, "The campaign does not exist.");
  EXPECT_EQ(e.status, std::nullopt);
  EXPECT_FALSE(e.later);
  EXPECT_EQ(e.body, std::nullopt);
  EXPECT_EQ(e.detail, std::nullopt);
}

TEST(IngestError, DisplaysTheMessageAlone) {
  IngestError e{Category::RateLimit, "The provider asks to wait 2 hours. The next sync goes on from here."};
  e.status = 429;
  e.later = true;
  e.body = R"({"error":"slow down"})";
  e.detail = "orders: rate limited";
  EXPECT_EQ(fmt::format("{}", e), "The provider asks to wait 2 hours. The next sync goes on from here.");
  EXPECT_EQ(fmt::format("[{:>6}]", IngestError{Category::Data, "bad"}), "[   bad]");
}

TEST(IngestError, EngineErrorsBecomeInternalWithTheirCausesInTheMessage) {
  struct Case {
    errs::Error error;
    const char* message;
  } cases[] = {
      {errs::Error("disk full"), "disk full"},
      {errs::Error("disk full").context("writing the rows"), "writing the rows: disk full"},
      {errs::Error("no space").context("flushing").context("loading orders"), "loading orders: flushing: no space"},
  };
  for (const auto& c : cases) {
    auto e = IngestError::from(c.error);
    EXPECT_EQ(e.category(), Category::Internal) << c.message;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.status, std::nullopt);
    EXPECT_FALSE(e.later);
    EXPECT_EQ(e.body, std::nullopt);
    EXPECT_EQ(e.detail, std::nullopt);
  }
}

}  // namespace
