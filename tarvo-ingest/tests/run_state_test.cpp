#include "ingest/run/run_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using tarvo_ingest::error::Category;
using tarvo_ingest::error::IngestError;
using tarvo_ingest::events::Drift;
using tarvo_ingest::events::ErrorInfo;
using Json = nlohmann::ordered_json;

TEST(ErrorInfo, CopiesCategoryAndMessageAndMarksRetryableCategories) {
  IngestError later{Category::RateLimit, "The provider asks to wait 3 hours. The next sync goes on from here."};
  later.later = true;
  later.status = 429;
  struct Case {
    IngestError error;
    bool retryable;
  } cases[] = {
      {later, true},
      {{Category::Server, "The provider failed."}, true},
      {{Category::Transient, "The connection dropped."}, true},
      {{Category::Data, "The provider's file is not as expected: no header."}, false},
      {{Category::Internal, "saving the cursors to /x: disk full"}, false},
      {{Category::Canceled, "The run was canceled."}, false},
  };
  for (const auto& c : cases) {
    auto info = ErrorInfo::from(c.error);
    EXPECT_EQ(info.category, c.error.kind) << c.error.message;
    EXPECT_EQ(info.message, c.error.message);
    EXPECT_EQ(info.retryable, c.retryable) << c.error.message;
  }
}

TEST(ErrorInfo, JsonKeysComeInDeclarationOrderWithoutTheErrorsOtherFields) {
  IngestError e{Category::RateLimit, "Too many requests."};
  e.status = 429;
  e.body = "slow down";
  e.detail = "orders";
  Json j = ErrorInfo::from(e);
  EXPECT_EQ(j.dump(), R"({"category":"rate_limit","retryable":true,"message":"Too many requests."})");
  Json k = ErrorInfo::from(IngestError{Category::NotFound, "No such account."});
  EXPECT_EQ(k.dump(), R"({"category":"not_found","retryable":false,"message":"No such account."})");
}

TEST(Drift, AddSumsCountsNameByNameAndLeavesTheOtherAlone) {
  Drift total{.values = {{"X", 3}, {"Y", 1}}, .fields = {{"extra", 4}}};
  const Drift chunk{.values = {{"X", 2}, {"A", 1}}, .fields = {{"extra", 1}, {"more", 7}}};
  total.add(chunk);
  EXPECT_EQ(total, (Drift{.values = {{"A", 1}, {"X", 5}, {"Y", 1}}, .fields = {{"extra", 5}, {"more", 7}}}));
  EXPECT_EQ(chunk, (Drift{.values = {{"X", 2}, {"A", 1}}, .fields = {{"extra", 1}, {"more", 7}}}));

  Drift self{.values = {{"X", 2}}, .fields = {}};
  self.add(self);
  EXPECT_EQ(self.values.at("X"), 4u);
  EXPECT_TRUE(self.fields.empty());
}

TEST(Drift, JsonLeavesOutEmptyMapsAndSortsNames) {
  struct Case {
    Drift drift;
    const char* json;
  } cases[] = {
      {{}, "{}"},
      {{.values = {}, .fields = {{"utm", 2}}}, R"({"fields":{"utm":2}})"},
      {{.values = {{"spend", 1}}, .fields = {}}, R"({"values":{"spend":1}})"},
      {{.values = {{"b", 1}, {"B", 2}, {"a", 3}}, .fields = {{"z", 18446744073709551615u}}},
       R"({"values":{"B":2,"a":3,"b":1},"fields":{"z":18446744073709551615}})"},
  };
  for (const auto& c : cases) {
    Json j = c.drift;
    EXPECT_EQ(j.dump(), c.json);
  }
}

}  // namespace
