#include "ingest/records/grouping.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
using tarvo_ingest::group::Assembly;
using tarvo_ingest::manifest::GroupSpec;

namespace {

GroupSpec spec() {
  return GroupSpec{.parent = "__parentId",
                   .kind = "__typename",
                   .children = {{"Variant", "variants"}, {"Image", "media"}, {"Video", "media"}}};
}

// Feeds every line (size 10 each) and gives the finished records.
std::vector<Json> assemble(Assembly& a, const std::vector<Json>& lines) {
  std::vector<Json> out;
  for (auto& l : lines) {
    auto r = a.add(l, 10);
    EXPECT_TRUE(r) << r.error().message;
    if (r && *r) out.push_back((*r)->first);
  }
  if (auto last = a.finish()) out.push_back(last->first);
  return out;
}

}  // namespace

TEST(Grouping, NestsChildrenAsConnections) {
  Assembly a(spec());
  auto out = assemble(a, {
                             Json::parse(R"({"id":"1","title":"Shirt"})"),
                             Json::parse(R"({"id":"v1","__parentId":"1","__typename":"Variant","sku":"a"})"),
                             Json::parse(R"({"id":"i1","__parentId":"1","__typename":"Image"})"),
                             Json::parse(R"({"id":"v2","__parentId":"1","__typename":"Variant"})"),
                             Json::parse(R"({"id":"i2","__parentId":"v1","__typename":"Video"})"),
                             Json::parse(R"({"id":"2","__parentId":null})"),
                         });
  ASSERT_EQ(out.size(), 2u);
  // The parent member is removed; the last member takes its place.
  EXPECT_EQ(out[0].dump(), Json::parse(R"({"id":"1","title":"Shirt",
    "variants":{"edges":[{"node":{"id":"v1","sku":"a","__typename":"Variant",
                                  "media":{"edges":[{"node":{"id":"i2","__typename":"Video"}}]}}},
                         {"node":{"id":"v2","__typename":"Variant"}}]},
    "media":{"edges":[{"node":{"id":"i1","__typename":"Image"}}]}})")
                               .dump());
  EXPECT_EQ(out[1].dump(), R"({"id":"2"})");
}

TEST(Grouping, SizesAreSummedPerRecord) {
  Assembly a(spec());
  EXPECT_FALSE(a.finish());
  ASSERT_FALSE(*a.add(Json::parse(R"({"id":1})"), 5));
  ASSERT_FALSE(*a.add(Json::parse(R"({"__parentId":1,"__typename":"Image"})"), 7));
  auto first = a.add(Json::parse(R"({"id":2})"), 3);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->second, 12u);
  auto last = a.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second, 3u);
  EXPECT_FALSE(a.finish());
}

TEST(Grouping, IdsMatchAsText) {
  Assembly a(spec());
  auto out = assemble(a, {
                             Json::parse(R"({"id":"7"})"),
                             Json::parse(R"({"__parentId":7,"__typename":"Image","id":8})"),
                             Json::parse(R"({"__parentId":"8","__typename":"Image"})"),
                         });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["media"]["edges"][0]["node"]["media"]["edges"].size(), 1u);
}

TEST(Grouping, ExistingFieldsAreKeptOrReplaced) {
  struct Case {
    const char* record;
    const char* media;
  } cases[] = {
      {R"({"id":1,"media":{"edges":[{"node":"X"}]}})", R"({"edges":[{"node":"X"},{"node":{"__typename":"Image"}}]})"},
      {R"({"id":1,"media":null})", R"({"edges":[{"node":{"__typename":"Image"}}]})"},
      {R"({"id":1,"media":[1,2]})", R"({"edges":[{"node":{"__typename":"Image"}}]})"},
      {R"({"id":1,"media":{"edges":5}})", R"({"edges":[{"node":{"__typename":"Image"}}]})"},
  };
  for (auto& c : cases) {
    Assembly a(spec());
    auto out = assemble(a, {Json::parse(c.record), Json::parse(R"({"__parentId":1,"__typename":"Image"})")});
    ASSERT_EQ(out.size(), 1u) << c.record;
    EXPECT_EQ(out[0]["media"].dump(), Json::parse(c.media).dump()) << c.record;
  }
}

TEST(Grouping, Failures) {
  struct Case {
    const char* name;
    std::vector<const char*> before;
    const char* line;
    const char* message;
  } cases[] = {
      {"child first",
       {},
       R"({"__parentId":"1","__typename":"Image"})",
       "The provider's file is not as expected: a child line names 1 before any record line."},
      {"not grouped",
       {R"({"id":"1"})", R"({"id":"2"})"},
       R"({"__parentId":"1","__typename":"Image"})",
       "The provider's file is not as expected: a child line names 1, which is not in its record (are the lines "
       "grouped?)."},
      {"record without id",
       {R"({"id":"1"})", "5"},
       R"({"__parentId":"1","__typename":"Image"})",
       "The provider's file is not as expected: a child line names 1, which is not in its record (are the lines "
       "grouped?)."},
      {"unknown kind",
       {R"({"id":"1"})"},
       R"({"__parentId":"1","__typename":"Order"})",
       "The provider's file is not as expected: a child line of kind \"Order\" has no place in its parent "
       "(async_job.group.children)."},
      {"missing kind",
       {R"({"id":"1"})"},
       R"({"__parentId":"1"})",
       "The provider's file is not as expected: a child line of kind \"\" has no place in its parent "
       "(async_job.group.children)."},
      {"kind not a string",
       {R"({"id":"1"})"},
       R"({"__parentId":"1","__typename":3})",
       "The provider's file is not as expected: a child line of kind \"\" has no place in its parent "
       "(async_job.group.children)."},
      {"repeated child id is accepted",
       {R"({"id":"1"})", R"({"__parentId":"1","__typename":"Image","id":"x"})"},
       R"({"__parentId":"1","__typename":"Image","id":"x"})",
       nullptr},
  };
  for (auto& c : cases) {
    Assembly a(spec());
    for (auto* l : c.before) ASSERT_TRUE(a.add(Json::parse(l), 1)) << c.name;
    auto r = a.add(Json::parse(c.line), 1);
    if (!c.message) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, tarvo_ingest::error::ErrorKind::Data);
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(Grouping, FailureKeepsTheRecord) {
  Assembly a(spec());
  ASSERT_TRUE(a.add(Json::parse(R"({"id":"1"})"), 4));
  ASSERT_FALSE(a.add(Json::parse(R"({"__parentId":"1","__typename":"Order"})"), 9));
  ASSERT_TRUE(a.add(Json::parse(R"({"__parentId":"1","__typename":"Image"})"), 2));
  auto last = a.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second, 6u);
  EXPECT_EQ(last->first["media"]["edges"].size(), 1u);
}

TEST(Grouping, FieldNamedLikeTheConnectionParts) {
  // A field called "node" must not confuse the paths kept for each id.
  Assembly a(GroupSpec{.parent = "p", .kind = "k", .children = {{"A", "node"}}});
  ASSERT_TRUE(a.add(Json::parse(R"({"id":"1"})"), 1));
  ASSERT_TRUE(a.add(Json::parse(R"({"p":"1","k":"A","id":"c"})"), 1));
  ASSERT_TRUE(a.add(Json::parse(R"({"p":"c","k":"A","id":"d"})"), 1));
  auto last = a.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first["node"]["edges"][0]["node"]["node"]["edges"][0]["node"]["id"], "d");
}
