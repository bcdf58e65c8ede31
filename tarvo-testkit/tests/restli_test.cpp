// The kit's reading of Rest.li 2.0 query values, as LinkedIn takes them.
#include "testkit/restli/restli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tarvo_testkit;
using OJson = nlohmann::ordered_json;

TEST(Restli, RecordsListsAndTexts) {
  EXPECT_EQ(restli::parse("(start:(year:2024,month:5,day:1),end:(year:2024,month:5,day:31))"),
            OJson::parse(R"({"start": {"year": "2024", "month": "5", "day": "1"},
                             "end": {"year": "2024", "month": "5", "day": "31"}})"));
  // Colons stay inside a text, as URNs hold them.
  EXPECT_EQ(restli::parse("List(urn:li:sponsoredAccount:1,urn:li:sponsoredAccount:2)"),
            OJson::parse(R"(["urn:li:sponsoredAccount:1", "urn:li:sponsoredAccount:2"])"));
  EXPECT_EQ(restli::parse("(sponsoredAccount:urn:li:sponsoredAccount:7)"),
            OJson::parse(R"({"sponsoredAccount": "urn:li:sponsoredAccount:7"})"));
  EXPECT_EQ(restli::parse("(status:(values:List()))"), OJson::parse(R"({"status": {"values": []}})"));
  EXPECT_EQ(restli::parse("ACTIVE"), OJson("ACTIVE"));
}

TEST(Restli, RefusesWhatIsNoValue) {
  for (std::string text : {"(start:1", "(start:1))", "List(a,b", "(:1)", "(a(b:1)", "a)b", "(a:1,)"}) {
    EXPECT_FALSE(restli::parse(text)) << text;
  }
  EXPECT_FALSE(restli::parse(std::string(40, '(') + "a:1" + std::string(40, ')')));
}

TEST(Restli, DateRecordsReadAsTheirDay) {
  EXPECT_EQ(restli::day_text(*restli::parse("(year:2024,month:5,day:1)")), "2024-05-01");
  EXPECT_EQ(restli::day_text(*restli::parse("(year:2024,month:13,day:1)")), std::nullopt);
  EXPECT_EQ(restli::day_text(*restli::parse("(year:2024,month:5)")), std::nullopt);
  EXPECT_EQ(restli::day_text(OJson("2024-05-01")), std::nullopt);
}

}  // namespace
