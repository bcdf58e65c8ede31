#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_file_fixture.hpp"
#include "ingest/destination/actions.hpp"
#include "ingest/destination/descriptions.hpp"
#include "ingest/template/templates.hpp"

namespace {

using namespace tarvo_ingest::destination;
using destination_test::read_object;

const char* const kChoices =
    "    lookup: {request: {method: POST, url: /find}, body: {rows_at: q, row: {field: email}},\n"
    "             found: {path: r, field: email, answer: email, id: id}, missing: gone}\n"
    "    operation:\n"
    "      label: Mode\n"
    "      choices:\n"
    "        update: {label: Update, request: {method: POST, url: /update}}\n"
    "        upsert: {label: Upsert, remove_missing: true, finish: {method: POST, url: /done}, lookup:\n"
    "                 {request: {method: POST, url: /other}, body: {rows_at: q}, found: {path: r, field: email,\n"
    "                  answer: email, id: id}, missing: gone}}\n";

}  // namespace

TEST(DestinationShape, ChoicesReplaceTheObjectsParts) {
  ObjectSpec o = read_object(kChoices);
  auto first = o.shape(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request.url, "/update");
  EXPECT_EQ(first->lookup->request.url, "/find");
  EXPECT_FALSE(first->finish);
  EXPECT_FALSE(first->remove_missing);
  auto upsert = o.shape("upsert");
  ASSERT_TRUE(upsert);
  EXPECT_EQ(upsert->request.url, "/track");
  EXPECT_EQ(upsert->lookup->request.url, "/other");
  EXPECT_EQ(upsert->finish->url, "/done");
  EXPECT_TRUE(upsert->remove_missing);
  EXPECT_FALSE(o.shape("nope"));
}

TEST(DestinationShape, ObjectWithoutChoicesTakesNoName) {
  ObjectSpec o = read_object("");
  ASSERT_TRUE(o.shape(std::nullopt));
  EXPECT_EQ(o.shape(std::nullopt)->request.url, "/track");
  EXPECT_FALSE(o.shape("any"));
}

TEST(DestinationDescriptions, PlainObjectLeavesOutWhatItLacks) {
  auto json = to_json(read_object("").info("o"));
  EXPECT_EQ(json.dump(),
            R"({"name":"o","label":"Users","description":"","modes":["full_refresh"],"resend":"safe","key":null,)"
            R"("fields":[{"name":"email","label":"Email","description":"","required":false,"kind":"string",)"
            R"("generated":false,"hashed":false,"phone":false,"suggest":[]}]})");
}

TEST(DestinationDescriptions, FullObjectNamesEveryPart) {
  ObjectSpec o = read_object(std::string(kChoices) +
                             "    row_is_key: true\n"
                             "    properties: {label: Props}\n"
                             "    settings: [{key: s, label: S, kind: choice, options: [{value: a, label: A}]},\n"
                             "               {key: t, label: T, default: x}]\n");
  o.fields[0].second.transforms = {Transform::PhoneE164, Transform::Digits, Transform::Sha256};
  auto json = to_json(o.info("o"));
  EXPECT_EQ(json["rowIsKey"], true);
  EXPECT_EQ(json["fields"][0]["hashed"], true);
  EXPECT_EQ(json["fields"][0]["phone"], true);
  EXPECT_EQ(json["properties"].dump(), R"({"label":"Props","description":""})");
  EXPECT_EQ(json["operation"]["choices"][1].dump(), R"({"name":"upsert","label":"Upsert","description":""})");
  EXPECT_FALSE(json.contains("target"));
  EXPECT_EQ(json["settings"].dump(),
            R"([{"key":"s","label":"S","description":"","kind":"choice","required":false,)"
            R"("options":[{"value":"a","label":"A"}]},)"
            R"({"key":"t","label":"T","description":"","kind":"text","required":false,"default":"x"}])");
}
