#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/destination/actions.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/template/templates.hpp"
#include "support/manifest_decoding.hpp"

namespace {

using namespace tarvo_ingest::destination::actions;
using Json = nlohmann::ordered_json;

ActionSpec action(std::string_view yaml) {
  auto read = manifest_test::decode_yaml<ActionSpec>(yaml);
  EXPECT_TRUE(read) << read.error();
  return read ? *read : ActionSpec{};
}

const char* const kTrigger =
    "label: Trigger\n"
    "request: {method: POST, url: /send}\n"
    "inputs:\n"
    "  campaign: {label: Campaign, required: true}\n"
    "  kind: {label: Kind, kind: choice, options: [{value: crm, label: CRM}], description: Which list.}\n"
    "  note: {label: Note}\n"
    "  dedupe: {label: Dedupe, default: ''}\n";

}  // namespace

TEST(DestinationActions, ToolSchemaListsInputsInOrder) {
  auto schema = action(kTrigger).tool_schema("braze", "trigger");
  EXPECT_EQ(schema.dump(),
            R"({"name":"braze.trigger","description":"Trigger","safety":"mutating","requiresApproval":true,)"
            R"("parameters":{"type":"object","properties":{"campaign":{"type":"string","title":"Campaign"},)"
            R"("kind":{"type":"string","title":"Kind","description":"Which list.","enum":["crm"]},)"
            R"("note":{"type":"string","title":"Note"},"dedupe":{"type":"string","title":"Dedupe","default":""}},)"
            R"("required":["campaign"],"additionalProperties":false}})");
}

TEST(DestinationActions, ActionWithoutInputsHasNoInputsMember) {
  auto info = to_json(action("label: Ping\nsafety: read_only\nrequest: {url: /ping}\n").info("d", "ping"));
  EXPECT_FALSE(info.contains("inputs"));
  EXPECT_EQ(info["requiresApproval"], false);
  EXPECT_EQ(info["toolSchema"]["parameters"]["required"], Json::array());
}

TEST(DestinationActions, InputsAreCheckedAndResolvedInDeclarationOrder) {
  struct Case {
    std::string given;
    std::string answer;  // the resolved JSON, or the error message
  };
  const std::vector<Case> cases = {
      {R"({"note":"n","campaign":"c"})", R"({"campaign":"c","note":"n","dedupe":""})"},
      {R"({"campaign":"c","extra":1})", "Action Trigger has no input `extra`."},
      {R"({"campaign":"  "})", "Action Trigger: `Campaign` is required."},
      {R"({"campaign":0})", "Action Trigger: `Campaign` must be a string."},
      {R"({"campaign":"c","kind":"crm "})", "Action Trigger: invalid choice for `Kind`."},
      {R"({"campaign":"c","kind":null})", R"({"campaign":"c","kind":null,"dedupe":""})"},
  };
  auto a = action(kTrigger);
  for (const auto& c : cases) {
    auto r = validate_and_resolve_inputs(a, Json::parse(c.given));
    EXPECT_EQ(r ? r->dump() : r.error().message, c.answer) << c.given;
    if (!r) {
      EXPECT_EQ(r.error().kind, tarvo_ingest::error::ErrorKind::Validation);
    }
  }
}

TEST(DestinationActions, AGivenValueMustBeOfItsInputsKind) {
  // The templates send a value as given, so a list or an object given for a
  // text would reach the outside tool as such.
  const auto a = action(
      "label: Event\n"
      "request: {method: POST, url: /events}\n"
      "inputs:\n"
      "  name: {label: Name, required: true}\n"
      "  value: {label: Value, kind: number}\n"
      "  count: {label: Count, kind: integer, default: 1}\n"
      "  live: {label: Live, kind: boolean}\n"
      "  extra: {label: Extra, kind: json}\n"
      "  tier: {label: Tier, kind: choice}\n");
  struct Case {
    std::string given;
    std::string answer;  // the resolved JSON, or the error message
  };
  const std::vector<Case> cases = {
      {R"({"name":{"a":1}})", "Action Event: `Name` must be a string."},
      {R"({"name":["x@y.z","w@v.u"]})", "Action Event: `Name` must be a string."},
      {R"({"name":true})", "Action Event: `Name` must be a string."},
      {R"({"name":"n","value":"12.5"})", "Action Event: `Value` must be a number."},
      {R"({"name":"n","value":[1]})", "Action Event: `Value` must be a number."},
      {R"({"name":"n","count":2.5})", "Action Event: `Count` must be a whole number."},
      {R"({"name":"n","count":"3"})", "Action Event: `Count` must be a whole number."},
      {R"({"name":"n","count":true})", "Action Event: `Count` must be a whole number."},
      {R"({"name":"n","live":"true"})", "Action Event: `Live` must be true or false."},
      {R"({"name":"n","live":1})", "Action Event: `Live` must be true or false."},
      {R"({"name":"n","value":12.5,"count":-3,"live":false})", R"({"name":"n","value":12.5,"count":-3,"live":false})"},
      {R"({"name":"n","value":7,"count":8900.0})", R"({"name":"n","value":7,"count":8900.0})"},
      // A null for an input that is not required stays null; json and a
      // choice without options take any value.
      {R"({"name":"n","value":null,"live":null})", R"({"name":"n","value":null,"count":1,"live":null})"},
      {R"({"name":"n","extra":[1,{"b":2}],"tier":3})", R"({"name":"n","count":1,"extra":[1,{"b":2}],"tier":3})"},
  };
  for (const auto& c : cases) {
    auto r = validate_and_resolve_inputs(a, Json::parse(c.given));
    EXPECT_EQ(r ? r->dump() : r.error().message, c.answer) << c.given;
    if (!r) {
      EXPECT_EQ(r.error().kind, tarvo_ingest::error::ErrorKind::Validation);
    }
  }
}

TEST(DestinationActions, PreviewRendersAsTheSendDoes) {
  // The dry run used to write every template as text ("8900") while the
  // send writes the number a lone expression gives.
  tarvo_ingest::template_::Templates templates;
  const auto& openai = *tarvo_ingest::destination::find_bundled("openai_ads");
  const auto& validate = openai.actions[0].second;
  auto inputs = validate_and_resolve_inputs(validate, Json::object());
  ASSERT_TRUE(inputs) << inputs.error().message;
  auto out =
      render_json_preview(*validate.request.json, templates,
                          Json{{"inputs", *inputs}, {"config", {{"pixel_id", "px"}}}, {"now", "2026-03-07T12:30:00Z"}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["events"][0].dump(),
            R"({"id":"test_event_1","type":"order_created","timestamp_ms":1772886600000,"action_source":"web",)"
            R"("data":{"type":"contents","amount":8900,"currency":"USD"}})");
  auto body = Json::parse(R"({"n":5,"t":"{{ inputs.n }}","{{k}}":["{{ inputs.s }}",true]})");
  auto plain = render_json_preview(body, templates, Json{{"inputs", {{"n", 5}, {"s", "x"}}}});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->dump(), R"({"n":5,"t":5,"{{k}}":["x",true]})");
  auto bad = render_json_preview(Json("{{ nope("), templates, Json::object());
  ASSERT_FALSE(bad);
}
