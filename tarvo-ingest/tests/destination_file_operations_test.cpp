/*
 * Checks how the response, operation, target, removal and lookup parts of an object are read from
 * YAML. Responses are decoded on their own as ResponseSpec, so their error paths start at the
 * response itself; the other parts are appended to the fixture object and their paths start with
 * `objects.o`. For both, one test reads valid text and looks at values and defaults, and another
 * compares exact error texts. Reading checks shape and types only, so some values that the load
 * check refuses still read here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_file_fixture.hpp"
#include "ingest/destination/file/operations.hpp"
#include "ingest/destination/file/responses.hpp"
#include "ingest/manifest/identifiers.hpp"

namespace {

using namespace tarvo_ingest::destination;
using destination_test::object_problem;
using destination_test::read_object;
using manifest_test::decode_yaml;
using manifest_test::problem;
using tarvo_ingest::manifest::Section;
using tarvo_ingest::manifest::section_keys;

}  // namespace

// Ties each decoder table to the keys declared for its section, so that a change to one without
// the other fails here.
TEST(DestinationResponsesAndOperations, TablesFollowTheDeclaredKeys) {
  EXPECT_EQ(decode_shape(decode::Tag<ResponseSpec>{}).keys(), section_keys(Section::ResponseSpec));
  EXPECT_EQ(decode_shape(decode::Tag<OkSpec>{}).keys(), section_keys(Section::OkSpec));
  EXPECT_EQ(decode_shape(decode::Tag<RejectedSpec>{}).keys(), section_keys(Section::RejectedSpec));
  EXPECT_EQ(decode_shape(decode::Tag<MatchSpec>{}).keys(), section_keys(Section::MatchSpec));
  EXPECT_EQ(decode_shape(decode::Tag<EntryTest>{}).keys(), section_keys(Section::EntryTest));
  EXPECT_EQ(decode_shape(decode::Tag<ReceiptSpec>{}).keys(), section_keys(Section::ReceiptSpec));
  EXPECT_EQ(decode_shape(decode::Tag<OperationSpec>{}).keys(), section_keys(Section::OperationSpec));
  EXPECT_EQ(decode_shape(decode::Tag<ChoiceSpec>{}).keys(), section_keys(Section::ChoiceSpec));
  EXPECT_EQ(decode_shape(decode::Tag<TargetSpec>{}).keys(), section_keys(Section::TargetSpec));
  EXPECT_EQ(decode_shape(decode::Tag<TargetStatusSpec>{}).keys(), section_keys(Section::TargetStatusSpec));
  EXPECT_EQ(decode_shape(decode::Tag<CreateTargetSpec>{}).keys(), section_keys(Section::CreateTargetSpec));
  EXPECT_EQ(decode_shape(decode::Tag<RemoveSpec>{}).keys(), section_keys(Section::RemoveSpec));
  // The one pair whose names differ: LookupSpec is declared under DestinationLookupSpec.
  EXPECT_EQ(decode_shape(decode::Tag<LookupSpec>{}).keys(), section_keys(Section::DestinationLookupSpec));
  EXPECT_EQ(decode_shape(decode::Tag<FoundSpec>{}).keys(), section_keys(Section::FoundSpec));
  EXPECT_EQ(decode_shape(decode::Tag<CreateSpec>{}).keys(), section_keys(Section::CreateSpec));
}

TEST(DestinationResponsesAndOperations, ResponsesKeepWhatTheyAreGiven) {
  auto r = decode_yaml<ResponseSpec>(
      "{accepted: num_records_imported, rejected_statuses: [400],"
      " rejected: {path: failed_records, matching: {answer: user, row: [external_id, onesignal_id]}},"
      " ok: {path: status, equals: 1},"
      " receipt: {id: name, request: {url: \"/ops/{{ receipt.id }}\"}, status: state,"
      " pending: [PROCESSING], failures: errors, count: n, reason: why, polls: 3, wait_seconds: 5}}");
  // Ends the test on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->accepted, "num_records_imported");
  EXPECT_EQ(r->rejected_statuses, std::vector<std::uint16_t>{400});
  ASSERT_TRUE(r->rejected && r->rejected->matching);
  EXPECT_EQ(r->rejected->matching->row, (std::vector<std::string>{"external_id", "onesignal_id"}));
  EXPECT_EQ(r->rejected->index, std::nullopt);
  ASSERT_TRUE(r->ok && r->ok->equals);
  // `equals` holds a JSON value and keeps its type: the YAML `1` stays an integer and does not
  // become the text \"1\".
  EXPECT_TRUE(r->ok->equals->is_number_integer());
  ASSERT_TRUE(r->receipt);
  EXPECT_EQ(r->receipt->polls, 3u);
  EXPECT_EQ(r->receipt->wait_seconds, 5u);
  EXPECT_EQ(r->receipt->pending, std::vector<std::string>{"PROCESSING"});

  // No key of a response is required, so an empty mapping reads and leaves these four parts empty.
  auto empty = decode_yaml<ResponseSpec>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->accepted || empty->rejected || empty->ok || empty->receipt);
  // Reading keeps what only the load check refuses.
  EXPECT_TRUE(decode_yaml<ResponseSpec>("{rejected: {path: '', index: i, matching: {answer: a, row: []}}}"));

  // The refusals' test of each entry came after the list form was written:
  // a list of the five places before it still reads.
  auto where = decode_yaml<ResponseSpec>("{rejected: {path: events, where: {path: status, equals: failed}}}");
  ASSERT_TRUE(where && where->rejected && where->rejected->where) << where.error();
  EXPECT_EQ(where->rejected->where->path, "status");
  EXPECT_EQ(*where->rejected->where->equals, "failed");
  // The five values fill the places up to `code`, and `where`, the sixth, falls back to its
  // default. One value fewer is refused in the next test, as `code` may be left out by key but not
  // by position.
  auto five = decode_yaml<ResponseSpec>("{rejected: [p, i, null, m, c]}");
  ASSERT_TRUE(five && five->rejected) << five.error();
  EXPECT_FALSE(five->rejected->where);
  EXPECT_EQ(five->rejected->code, "c");
}

TEST(DestinationResponsesAndOperations, RefusesBadResponses) {
  // Seven of the nine receipt keys, without `polls` and `wait_seconds`. The cases add one or both,
  // so that the message can only concern the key left out or the bad value.
  const std::string receipt = "id: i, request: {url: /s}, status: s, pending: [P], failures: f, count: c, reason: r";
  // 70000 is above 65535, the largest u16. `[a, null]` fills `accepted` and `rejected`,
  // `rejected_statuses` at index 2 takes its default, and `ok` at 3 has none in the list form,
  // hence length 3. An error on the response itself has the path `.`, as there is no key to name.
  struct Case {
    std::string yaml;
    const char* error;
  } cases[] = {
      {"{rejected_statuses: [400, 70000]}", "rejected_statuses[1]: invalid value: integer `70000`, expected u16"},
      {"{rejected_statuses: [\"400\"]}", "rejected_statuses[0]: invalid type: string \"400\", expected u16"},
      {"[a, null]", ".: invalid length 3, expected struct ResponseSpec with 5 elements"},
      {"{ok: {path: status}}", "ok: missing field `equals`"},
      {"{ok: [status]}", "ok: invalid length 1, expected struct OkSpec with 3 elements"},
      {"{rejected: [p, i, null, m]}", "rejected: invalid length 4, expected struct RejectedSpec with 6 elements"},
      {"{rejected: {path: p, where: {path: status}}}", "rejected.where: missing field `equals`"},
      {"{rejected: {path: p, matching: {answer: a}}}", "rejected.matching: missing field `row`"},
      {"{receipt: {" + receipt + ", polls: 3}}", "receipt: missing field `wait_seconds`"},
      {"{receipt: {" + receipt + ", wait_seconds: 5}}", "receipt: missing field `polls`"},
      {"{receipt: {" + receipt + ", polls: 3, wait_seconds: 2.5}}",
       "receipt.wait_seconds: invalid type: floating point `2.5`, expected u64"},
      {"{receipt: [i, {url: /s}, s, [P], f, c, r, 3]}",
       "receipt: invalid length 8, expected struct ReceiptSpec with 9 elements"},
      {"{status: 200}",
       "status: unknown field `status`, expected one of `accepted`, `rejected`, `rejected_statuses`, "
       "`ok`, `receipt`"},
  };
  // The text is decoded as it stands, without the fixture object, so the paths have no `objects.o`
  // prefix.
  for (const auto& c : cases) EXPECT_EQ(problem<ResponseSpec>(c.yaml), c.error) << c.yaml;
}

// The choices are kept as a sequence of name and value pairs, not as a sorted map, so that their
// order in the file survives.
TEST(DestinationResponsesAndOperations, ChoicesKeepTheFileOrderAndTheirDefaults) {
  ObjectSpec o = read_object(
      "    operation:\n"
      "      label: Sync Action\n"
      "      choices:\n"
      "        replace: {label: Replace, remove_missing: true, finish: {method: POST, url: /clear}}\n"
      "        add: {label: Add only}\n"
      "        remove: {label: Remove, request: {method: DELETE, url: /members}, body: {rows_at: ids}}\n");
  ASSERT_TRUE(o.operation);
  EXPECT_EQ(o.operation->description, "");
  std::vector<std::string> names;
  for (const auto& [name, choice] : o.operation->choices) names.push_back(name);
  // Sorted names would be add, remove, replace, so this order can only come from the file. The
  // indexes used below, such as 1 for `add`, rely on it.
  EXPECT_EQ(names, (std::vector<std::string>{"replace", "add", "remove"}));
  const ChoiceSpec& add = o.operation->choices[1].second;
  EXPECT_EQ(add.description, "");
  EXPECT_FALSE(add.remove_missing);
  // `add` has nothing but a label, so its other parts must stay empty and are not filled in from
  // the object's own request and body.
  EXPECT_FALSE(add.finish || add.request || add.body || add.response || add.lookup);
  EXPECT_TRUE(o.operation->choices[0].second.remove_missing);
  ASSERT_TRUE(o.operation->choices[2].second.request);
  EXPECT_EQ(o.operation->choices[2].second.body->rows_at, "ids");
  // An empty choice list reads; the load check refuses it.
  EXPECT_TRUE(read_object("    operation: {label: Mode, choices: {}}\n").operation);
}

TEST(DestinationResponsesAndOperations, TargetsRemovalsAndLookupsRead) {
  // These keys follow the required ones in the fixture, which makes `target`, `remove` and
  // `lookup` keys of `o`. The templates are quoted because a plain YAML value cannot start with a
  // brace and still be text.
  ObjectSpec o = read_object(
      "    target:\n"
      "      label: Audience\n"
      "      options: audiences\n"
      "      status: {request: {url: \"/lists/{{ target.id }}\"}, size_min: \"{{ response.lower }}\"}\n"
      "      create: {request: {method: POST, url: /lists}, id: id}\n"
      "    remove: {request: {method: DELETE, url: /members}}\n"
      "    lookup:\n"
      "      request: {method: POST, url: /search}\n"
      "      body: {rows_at: values, row: {field: email}}\n"
      "      found: {path: results, field: email, answer: \"properties.{{ settings.p }}\", id: id}\n"
      "      missing: not found in HubSpot\n");
  ASSERT_TRUE(o.target && o.target->status);
  EXPECT_EQ(o.target->options, "audiences");
  // Templates are kept as written, braces included; reading does not evaluate them.
  EXPECT_EQ(o.target->status->size_min, "{{ response.lower }}");
  EXPECT_EQ(o.target->status->match_rate, std::nullopt);
  EXPECT_EQ(o.target->create.id, "id");
  ASSERT_TRUE(o.remove);
  // `remove` needs only its request when written by key. In the list form `[{url: /r}]` is refused
  // with length 1, as the place for `body` has to be written, if only as null.
  EXPECT_EQ(o.remove->body, std::nullopt);
  ASSERT_TRUE(o.lookup);
  // A template may be only a part of the value: the fixed text before it is kept along with it.
  EXPECT_EQ(o.lookup->found.answer, "properties.{{ settings.p }}");
  EXPECT_EQ(o.lookup->missing, "not found in HubSpot");
  EXPECT_EQ(o.lookup->create, std::nullopt);
}

// Covers both ways of leaving something out. By key, the message names the missing key; by
// position, it gives the index of the first place that cannot be filled.
TEST(DestinationResponsesAndOperations, RefusesBadOperationsTargetsAndLookups) {
  // `[Mode]` fills the label, `description` at index 1 takes its default and `choices` at 2 has
  // none, hence length 2. `[Add]` gets further, to length 4, because the three places after its
  // label have defaults. In the last case the null fills the fourth of five places, so the length
  // is 4 and only the last place is missing.
  struct Case {
    const char* extra;
    const char* error;
  } cases[] = {
      {"    operation: {label: Mode}\n", "objects.o.operation: missing field `choices`"},
      {"    operation: {label: Mode, choices: [a]}\n",
       "objects.o.operation.choices: invalid type: sequence, expected a map"},
      {"    operation: [Mode]\n",
       "objects.o.operation: invalid length 2, expected struct OperationSpec with 3 elements"},
      {"    operation: {label: M, choices: {add: [Add]}}\n",
       "objects.o.operation.choices.add: invalid length 4, expected struct ChoiceSpec with 8 elements"},
      {"    operation: {label: M, choices: {add: {label: A, remove_missing: \"yes\"}}}\n",
       "objects.o.operation.choices.add.remove_missing: invalid type: string \"yes\", expected a boolean"},
      {"    target: {label: A, options: lists}\n", "objects.o.target: missing field `create`"},
      {"    target: [A, '', lists]\n",
       "objects.o.target: invalid length 4, expected struct TargetSpec with 5 elements"},
      {"    target: {label: A, options: lists, status: {}, create: {request: {url: /l}, id: id}}\n",
       "objects.o.target.status: missing field `request`"},
      {"    remove: [{url: /r}]\n", "objects.o.remove: invalid length 1, expected struct RemoveSpec with 2 elements"},
      {"    lookup: {request: {url: /s}, body: {}, found: {path: r, field: email, answer: a}}\n",
       "objects.o.lookup.found: missing field `id`"},
      {"    lookup: {request: {url: /s}, body: {}, found: [r, email, a]}\n",
       "objects.o.lookup.found: invalid length 3, expected struct FoundSpec with 4 elements"},
      {"    lookup: {request: {url: /s}, body: {}, found: [r, e, a, i], create: {request: {url: /c}}}\n",
       "objects.o.lookup.create: missing field `body`"},
      {"    lookup: [{url: /s}, {}, [r, e, a, i], null]\n",
       "objects.o.lookup: invalid length 4, expected struct LookupSpec with 5 elements"},
  };
  // object_problem adds the text to an object that already has its required keys, so the fault in
  // `extra` is the only one to report. The error must match in full, path included.
  for (const auto& c : cases) EXPECT_EQ(object_problem(c.extra), c.error) << c.extra;
}
