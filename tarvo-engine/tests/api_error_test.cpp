// The API error's statuses, bodies, logging and out-of-memory mark.
#include "engine/api/api_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/studio/deadline.hpp"
#include "ingest/error/ingest_error.hpp"
#include "rt/http_server.hpp"
#include "slog/slog.hpp"

namespace {

using tarvo_engine::api::ApiError;

TEST(ApiError, BodiesPutDetailsFirstAndErrorLast) {
  struct Case {
    ApiError error;
    unsigned status;
    const char* body;
  } cases[] = {
      {ApiError::large_query(123'456'789'012), 409,
       R"({"code":"large_query","bytes":123456789012,"error":"This query would process 123.5 GB in BigQuery, more than 50 GB. Confirm to run it."})"},
      {ApiError::large_query(49'999'999), 409,
       R"({"code":"large_query","bytes":49999999,"error":"This query would process 0.0 GB in BigQuery, more than 50 GB. Confirm to run it."})"},
      {ApiError::large_query(50'000'000'000), 409,
       R"({"code":"large_query","bytes":50000000000,"error":"This query would process 50.0 GB in BigQuery, more than 50 GB. Confirm to run it."})"},
      {ApiError::unknown_endpoint(), 404, R"({"error":"unknown endpoint"})"},
      {ApiError(404, "No source with this id."), 404, R"({"error":"No source with this id."})"},
      // A details object that holds `error` keeps its place.
      {ApiError(400, "Choose a stream.", nlohmann::ordered_json{{"error", "x"}, {"code", "c"}}), 400,
       R"({"error":"Choose a stream.","code":"c"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status(), c.status);
    auto r = c.error.into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(tarvo_engine::api::has_out_of_memory_mark(r));
  }
}

TEST(ApiError, NeedsAccessFallsBackToTheAccessName) {
  std::string label = "Ad Accounts";
  auto known = ApiError::needs_access("Google Ads", "Campaigns", "ads", &label);
  EXPECT_EQ(
      known.body(),
      R"({"code":"needs_access","access":"ads","label":"Ad Accounts","error":"Campaigns needs ad accounts. Sign in to Google Ads again to allow it."})");
  auto unknown = ApiError::needs_access("Shop", "Orders", "Read_Orders", nullptr);
  EXPECT_EQ(unknown.status(), 409);
  EXPECT_EQ(
      unknown.body(),
      R"({"code":"needs_access","access":"Read_Orders","label":"Read_Orders","error":"Orders needs read_orders. Sign in to Shop again to allow it."})");
}

TEST(ApiError, InternalFindsOutOfMemoryAnywhereInTheChain) {
  slog::Capture cap;
  auto chained =
      errs::Error::with(duck::DuckFault{duck::ErrorKind::OutOfMemory}, "Out of Memory Error: could not allocate block")
          .context("running the model");
  auto e = ApiError::internal(chained);
  EXPECT_EQ(e.status(), 503);
  auto r = e.into_response();
  EXPECT_EQ(r.body,
            R"({"code":"out_of_memory","error":"qel did not have enough memory for this. Try again in a moment."})");
  EXPECT_TRUE(tarvo_engine::api::has_out_of_memory_mark(r));
  EXPECT_EQ(cap.messages(), std::vector<std::string>{
                                "request failed: running the model: Out of Memory Error: could not allocate block"});

  cap.clear();
  auto plain = ApiError::internal(errs::Error("disk I/O error").context("reading jobs"));
  EXPECT_EQ(plain.status(), 500);
  EXPECT_EQ(plain.body(), R"({"error":"reading jobs: disk I/O error"})");
  EXPECT_FALSE(tarvo_engine::api::has_out_of_memory_mark(plain.into_response()));
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, slog::Level::Error);
  EXPECT_EQ(cap.records()[0].message, "request failed: reading jobs: disk I/O error");

  // Only the warehouse's classification counts, not words in a message.
  auto quoted = ApiError::internal(errs::Error("no table named \"Out of Memory Error\"").context("reading"));
  EXPECT_EQ(quoted.status(), 500);
}

TEST(ApiError, AStudioTimeOutInsideAnotherErrorAnswers408) {
  auto inner = errs::Error::with(tarvo_engine::studio::StudioError::Interrupted, "INTERRUPT Error: interrupted");
  auto e = ApiError::internal(inner.context("previewing the table"));
  EXPECT_EQ(e.status(), 408);
  EXPECT_EQ(e.body(), R"({"error":"The query took longer than 30 seconds and was stopped."})");
}

TEST(ApiError, OnlyAStringCodeOutOfMemoryMarksTheAnswer) {
  auto by_route = ApiError(503, "busy", nlohmann::ordered_json{{"code", "out_of_memory"}}).into_response();
  EXPECT_TRUE(tarvo_engine::api::has_out_of_memory_mark(by_route));
  auto other_type = ApiError(503, "busy", nlohmann::ordered_json{{"code", 5}}).into_response();
  EXPECT_FALSE(tarvo_engine::api::has_out_of_memory_mark(other_type));
  tarvo_engine::api::strip_out_of_memory_mark(by_route);
  EXPECT_FALSE(tarvo_engine::api::has_out_of_memory_mark(by_route));
  EXPECT_EQ(by_route.headers.size(), 1u);  // the content type only
}

TEST(ApiError, ConnectorLayerCategoriesChooseTheStatus) {
  using tarvo_ingest::error::ErrorKind;
  struct Case {
    ErrorKind kind;
    unsigned status;
  } cases[] = {
      {ErrorKind::Auth, 422},      {ErrorKind::Credential, 422}, {ErrorKind::Permission, 422},
      {ErrorKind::Config, 400},    {ErrorKind::Validation, 400}, {ErrorKind::NotFound, 400},
      {ErrorKind::RateLimit, 502}, {ErrorKind::Server, 502},     {ErrorKind::Timeout, 502},
      {ErrorKind::Transient, 502}, {ErrorKind::Data, 500},       {ErrorKind::Schema, 500},
      {ErrorKind::Capacity, 500},  {ErrorKind::Internal, 500},   {ErrorKind::Canceled, 500},
  };
  for (const auto& c : cases) {
    auto e = ApiError::from_ingest({c.kind, "It broke."});
    EXPECT_EQ(e.status(), c.status) << tarvo_ingest::error::kind_text(c.kind);
    EXPECT_EQ(e.message(), c.status == 500 ? "The engine failed: It broke." : "It broke.");
  }
}

// A provider's refusal that a connector's rules name capacity, or another
// category of the engine's, answers as the provider's (502 in the rule's
// words), as the connector error made from it does; the engine's own
// failures, which carry no status, stay 500.
TEST(ApiError, AProvidersRefusalInAnEngineCategoryIsTheProviders) {
  using tarvo_ingest::error::ErrorKind;
  for (auto kind : {ErrorKind::Capacity, ErrorKind::Data, ErrorKind::Internal}) {
    tarvo_ingest::error::IngestError refused{kind, "The daily limit is used up."};
    refused.status = 429;
    auto e = ApiError::from_ingest(refused);
    EXPECT_EQ(e.status(), 502) << tarvo_ingest::error::kind_text(kind);
    EXPECT_EQ(e.message(), "The daily limit is used up.");
    EXPECT_EQ(e.status(), tarvo_engine::connectors::ConnectorError::from(refused).status());
  }
  auto memory = ApiError::from_ingest({ErrorKind::Capacity, "The data needs 2 MB."});
  EXPECT_EQ(memory.status(), 500);
  EXPECT_EQ(memory.message(), "The engine failed: The data needs 2 MB.");
}

}  // namespace
