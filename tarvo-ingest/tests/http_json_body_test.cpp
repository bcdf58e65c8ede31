#include <gtest/gtest.h>

#include "connector_fixture.hpp"
#include "ingest/http/json_body.hpp"
#include "ingest/memory/memory.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;

http::Reply reply_of(std::vector<std::string> pieces) {
  http::Reply r;
  r.answer.status = 200;
  for (auto& p : pieces) {
    r.answer.body.size += p.size();
    r.answer.body.pieces.push_back(std::move(p));
  }
  return r;
}

struct BodyFixture {
  test_support::ConnectorFixture f{"hosts: [api.example.test]\n", std::nullopt};
  BodyFixture() { f.client.memory = memory::JobMemory::create(rt::executor(f.runtime), 1ull << 20); }
  std::expected<run::JsonBody, error::IngestError> read(std::vector<std::string> pieces) {
    return test_support::run(f.runtime, run::read_json_body(reply_of(std::move(pieces)), f.client));
  }
};

TEST(HttpJsonBody, ReadsOneDocumentWithTrailingWhiteSpaceOnly) {
  BodyFixture b;
  struct Case {
    std::vector<std::string> pieces;
    const char* error;  // "" when it reads
  } cases[] = {
      {{R"({"a":[1,)", R"(2]})"}, ""},
      {{"[1]  \n\t"}, ""},
      {{}, "Shop sent a response that is not JSON."},
      {{"{} {}"}, "Shop sent a response that is not JSON."},
      {{"<html>"}, "Shop sent a response that is not JSON."},
  };
  for (const auto& c : cases) {
    auto r = b.read(c.pieces);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().kind, error::ErrorKind::Data);
    }
  }
  auto r = b.read({R"({"b":1,"a":{"z":null,"y":[true,2.5,-3]}})"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->document.to_json().dump(), R"({"b":1,"a":{"z":null,"y":[true,2.5,-3]}})");
  EXPECT_EQ(b.f.client.memory->used(), 0u + r->reservation->permits() * 1024ull);
}

TEST(HttpJsonBody, ChargesEightBytesPerBodyByteAndGivesItBackOnFailure) {
  BodyFixture b;
  std::string piece(100 * 1024 - 2, ' ');
  {
    auto ok = b.read({"[", piece, "]"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->length, 100u * 1024u);
    EXPECT_EQ(ok->reservation->permits(), 800u);
    EXPECT_EQ(b.f.counters.bytes.load(), 100u * 1024u);
  }
  auto before = b.f.client.memory->used();
  auto big = b.read({"[", std::string(100 * 1024, ' '), std::string(100 * 1024, ' '), "]"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, error::ErrorKind::Capacity);
  EXPECT_EQ(big.error().message, "The data needs 2 MB, more than this job's memory budget of 1 MB.");
  EXPECT_EQ(b.f.client.memory->used(), before);
}

TEST(HttpJsonBody, ACancelledJobStopsReadingAndGivesTheMemoryBack) {
  BodyFixture b;
  b.f.cancel->store(true);
  auto r = b.read({"[1]"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Canceled.");
  EXPECT_EQ(b.f.client.memory->used(), 0u);
}

// A body read where it is reads as its copy would, whatever lies in its
// buffer past its end, and is given back as it was.
TEST(HttpJsonDocuments, ABodyReadInPlaceReadsAsItsCopyAndStaysAsItWas) {
  for (std::string body : {"[1,2]", "[1", R"({"a":"b"} )", "", "{} {}"}) {
    for (std::size_t room : {0, 200}) {
      SCOPED_TRACE(body + " room " + std::to_string(room));
      std::string text = body;
      text.reserve(body.size() + room);
      text.append(text.capacity() - text.size(), ']');
      text.resize(body.size());
      auto in_place = run::JsonDocument::parse_in_place(text);
      auto copied = run::JsonDocument::parse(body);
      EXPECT_EQ(text, body);
      ASSERT_EQ(in_place.has_value(), copied.has_value());
      if (copied) {
        EXPECT_EQ(in_place->to_json().dump(), copied->to_json().dump());
      }
    }
  }
}

}  // namespace

// A database's wide numeric column comes as a bare whole number of any
// length: it reads, as a double, where 64 bits cannot hold it. Numbers that
// fit, numbers in texts and numbers that are wrong stay as they were.
TEST(HttpJsonDocuments, WholeNumbersWiderThan64BitsReadAsDoubles) {
  struct Case {
    const char* body;
    const char* json;  // "" when it does not read
  } cases[] = {
      {R"({"units":123456789012345678901234567890})", R"({"units":1.2345678901234568e+29})"},
      {R"([18446744073709551615,18446744073709551616])", R"([18446744073709551615,1.8446744073709552e+19])"},
      {R"([-9223372036854775808,-9223372036854775809])", R"([-9223372036854775808,-9.223372036854776e+18])"},
      {R"({"id":"123456789012345678901234567890","n":[1e2,000000000000000000000001.5]})", ""},
      {R"({"k\"99999999999999999999":99999999999999999999.5,"w":99999999999999999999})",
       R"({"k\"99999999999999999999":1e+20,"w":1e+20})"},
      {R"([1e400])", ""},
      {R"([99999999999999999999)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto doc = run::JsonDocument::parse(c.body);
    auto value = run::parse_json_text(c.body);
    std::string text = c.body;
    auto in_place = run::JsonDocument::parse_in_place(text);
    EXPECT_EQ(text, c.body);
    if (*c.json == '\0') {
      EXPECT_FALSE(doc);
      EXPECT_FALSE(value);
      EXPECT_FALSE(in_place);
      continue;
    }
    ASSERT_TRUE(doc);
    ASSERT_TRUE(value);
    ASSERT_TRUE(in_place);
    EXPECT_EQ(doc->to_json().dump(), c.json);
    EXPECT_EQ(value->dump(), c.json);
    EXPECT_EQ(in_place->to_json().dump(), c.json);
  }
}

TEST(HttpJsonDocuments, DocumentsReadOneAfterAnotherKeepTheirOwnValues) {
  // A document freed by one body is taken again by a later one; those still
  // held never share it.
  std::vector<run::JsonDocument> held;
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 0) held.clear();
    auto doc = run::JsonDocument::parse(R"({"n":)" + std::to_string(i) + R"(,"s":")" + std::string(i, 'x') + R"("})");
    ASSERT_TRUE(doc) << i;
    held.push_back(std::move(*doc));
    for (std::size_t k = 0; k < held.size(); ++k) {
      int n = i - static_cast<int>(held.size() - 1 - k);
      EXPECT_EQ(held[k].to_json().dump(), R"({"n":)" + std::to_string(n) + R"(,"s":")" + std::string(n, 'x') + R"("})");
    }
  }
  auto big = run::JsonDocument::parse("[" + std::string(200 * 1024, ' ') + "7]");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->to_json().dump(), "[7]");
  EXPECT_FALSE(run::JsonDocument::parse("[1"));
  auto after = run::JsonDocument::parse("[2]");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->to_json().dump(), "[2]");
}
