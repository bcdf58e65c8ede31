/*
 * Pins the JSON form of event envelopes in both directions and the builder that makes new ones.
 * The tests start from sample() and its exact text kMinimal, change one or a few fields, then
 * compare the written text, the envelope read back or the error message. Texts are compared byte
 * for byte, so key order, number form and omitted keys are part of what is checked. Reading is
 * looser than writing: keys may come in another order, nulls and unknown keys are accepted, and a
 * record may be an array.
 */
#include "contracts/event_envelope.hpp"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace std::chrono;
using tarvo_contracts::JsonValue;
using tarvo_contracts::event::brain_event_envelope;
using tarvo_contracts::event::EventEnvelope;
using tarvo_contracts::event::ProducerRef;
using tarvo_contracts::event::read_envelope;
using tarvo_contracts::event::to_json_text;
using tarvo_contracts::event::to_json_value;
using tarvo_contracts::resource::ChangeSummary;
using json = nlohmann::ordered_json;

namespace {

// Sets the fields that have no usable default and leaves subject, changes, hop_count and data
// alone, so it also shows what an untouched envelope holds. It must stay equal to kMinimal:
// several tests read one and expect the other.
EventEnvelope sample() {
  EventEnvelope e;
  e.id = "evt_1";
  e.event_type = "dataset.published";
  e.workspace_id = "ws";
  e.producer = ProducerRef{.kind = "ingest", .id = "src-1"};
  e.occurred_at = sys_days{2026y / March / 1} + 10h + 15min + 30s;
  e.idempotency_key = "source:src-1:job:j1";
  e.correlation_id = "cor_1";
  return e;
}

// The text the writer must give for sample(), without blanks and in declaration order. An absent
// subject or changes has no key at all, while a zero hop_count and null data are still written.
// Other tests parse it and edit the copy to get inputs that differ in one place.
constexpr const char* kMinimal =
    R"({"id":"evt_1","event_type":"dataset.published","workspace_id":"ws","producer":{"kind":"ingest","id":"src-1"},)"
    R"("occurred_at":"2026-03-01T10:15:30Z","idempotency_key":"source:src-1:job:j1","correlation_id":"cor_1",)"
    R"("hop_count":0,"data":null})";

}  // namespace

// Of the eleven fields, only subject and changes are dropped when absent, which leaves nine.
TEST(EventEnvelope, WritesNineKeysWhenSubjectAndChangesAreAbsent) {
  auto text = to_json_text(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kMinimal);
  EXPECT_EQ(to_json_value(sample()).size(), 9u);
}

TEST(EventEnvelope, WritesEveryFieldInDeclarationOrder) {
  auto e = sample();
  e.producer.run_id = "j1";
  e.producer.step_id = "s1";
  // A quarter second needs three fraction digits, so the expected text ends in "30.250Z" where
  // sample() has "30Z".
  e.occurred_at += 250ms;
  e.subject = "source:src-1";
  e.hop_count = 3;
  // Two of the four members are set, yet the expected text has all four: inside a summary, zeros
  // are written out.
  e.changes = ChangeSummary{.rows_inserted = 5, .schema_changed = true};
  // "version" comes before "a" on purpose: ordered_json keeps insertion order, and a sorting map
  // would swap them and fail the comparison.
  e.data = json{{"version", "j1"}, {"a", 1}};
  EXPECT_EQ(to_json_text(e).value(),
            R"({"id":"evt_1","event_type":"dataset.published","workspace_id":"ws",)"
            R"("producer":{"kind":"ingest","id":"src-1","run_id":"j1","step_id":"s1"},)"
            R"("occurred_at":"2026-03-01T10:15:30.250Z","idempotency_key":"source:src-1:job:j1",)"
            R"("subject":"source:src-1","correlation_id":"cor_1","hop_count":3,)"
            R"("changes":{"rows_inserted":5,"rows_updated":0,"rows_deleted":0,"schema_changed":true},)"
            R"("data":{"version":"j1","a":1}})");
}

TEST(EventEnvelope, RoundTripsThroughText) {
  auto e = sample();
  e.producer.run_id = "j1";
  // The extra microsecond forces six fraction digits (.250001), so a reader that stopped at
  // milliseconds would not give back an equal envelope.
  e.occurred_at += 250ms + 1us;
  e.subject = "source:src-1";
  // The largest u32. With the largest u64 on the next line it shows that counts pass through the
  // text without going through a signed integer or a double, which could not hold
  // 18446744073709551615 exactly.
  e.hop_count = 4294967295u;
  e.changes = ChangeSummary{.rows_inserted = 18446744073709551615ull, .rows_deleted = 2};
  e.data = json{{"z", json::array({1.5, nullptr, "x"})}, {"a", json::object()}};
  auto back = read_envelope(to_json_text(e).value());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(read_envelope(kMinimal).value(), sample());
}

// The same envelope as sample(), written differently: blanks around it, keys in reverse order,
// explicit nulls for optional fields, and 12:15:30 at +02:00, which is 10:15:30 UTC.
TEST(EventEnvelope, ReadsNullsAndMissingDefaultsAsAbsent) {
  auto r = read_envelope(
      R"(  {"data":null,"subject":null,"changes":null,"correlation_id":"cor_1","idempotency_key":"source:src-1:job:j1",)"
      R"("occurred_at":"2026-03-01T12:15:30+02:00","producer":{"id":"src-1","kind":"ingest","run_id":null,"step_id":null},)"
      R"("workspace_id":"ws","event_type":"dataset.published","id":"evt_1"}  )");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, sample());
  // Writing what was read gives the standard form again: the nulls for subject, changes, run_id
  // and step_id vanish and the time is written with Z.
  EXPECT_EQ(to_json_text(*r).value(), kMinimal);

  // Next, the keys are missing altogether instead of null. hop_count and data are written every
  // time but are not required when reading; they fall back to 0 and null.
  auto bare = json::parse(kMinimal);
  bare.erase("hop_count");
  bare.erase("data");
  auto without = read_envelope(bare.dump());
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(without->hop_count, 0u);
  EXPECT_TRUE(without->data.get().is_null());
}

// Unknown keys are put into the envelope, the producer and the change summary, since each record
// is read by its own field list and has to skip them itself. The value under "max_hops" is nested,
// so a whole subtree must be passed over.
TEST(EventEnvelope, SkipsUnknownKeysAtEveryLevel) {
  auto doc = json::parse(kMinimal);
  doc["max_hops"] = json{{"anything", json::array({1, 2})}};
  doc["producer"]["extra"] = 5;
  doc["changes"] = json{{"rows_inserted", 1}, {"note", "x"}};
  auto r = read_envelope(doc.dump());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->changes, (ChangeSummary{.rows_inserted = 1}));
}

// An empty object is not the same as null: changes is then present and holds a summary of zeros,
// while null or a missing key leaves it absent.
TEST(EventEnvelope, ReadsAnEmptyChangeSummaryAsNoChanges) {
  auto doc = json::parse(kMinimal);
  doc["changes"] = json::object();
  auto r = read_envelope(doc.dump());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->changes);
  EXPECT_EQ(*r->changes, ChangeSummary{});
  EXPECT_TRUE(r->changes->is_empty());
}

// In an array the position names the field, in declaration order: the null after the idempotency
// key is subject, 2 is hop_count and [3] is a summary with only rows_inserted. The eleventh
// element, data, is left off the end and takes its default. Reordering the declared fields would
// therefore change what such texts mean.
TEST(EventEnvelope, ReadsTheArrayFormOfEachRecord) {
  auto r = read_envelope(R"(["evt_1","dataset.published","ws",["ingest","src-1",null,null],"2026-03-01T10:15:30Z",)"
                         R"("source:src-1:job:j1",null,"cor_1",2,[3]])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->hop_count, 2u);
  EXPECT_EQ(r->changes, (ChangeSummary{.rows_inserted = 3}));
  EXPECT_TRUE(r->data.get().is_null());
}

TEST(EventEnvelope, RefusesEnvelopesThatDoNotRead) {
  // Parses kMinimal anew for each case, so that one case's edit does not leak into the next.
  auto with = [](auto edit) {
    auto doc = json::parse(kMinimal);
    edit(doc);
    return doc.dump();
  };
  struct Case {
    std::string text;
    std::string error;  // the message, without its place
  } cases[] = {
      {with([](json& d) {
         // With two required fields gone, the error names the one declared first.
         d.erase("id");
         d.erase("correlation_id");
       }),
       "missing field `id`"},
      {with([](json& d) { d.erase("correlation_id"); }), "missing field `correlation_id`"},
      {with([](json& d) { d["producer"].erase("kind"); }), "missing field `kind`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {with([](json& d) { d["producer"] = "ingest"; }), "invalid type: string \"ingest\", expected struct ProducerRef"},
      {with([](json& d) { d["changes"] = 5; }), "invalid type: integer `5`, expected struct ChangeSummary"},
      {with([](json& d) {
         d["changes"] = json{{"rows_deleted", -1}};
       }),
       "invalid value: integer `-1`, expected u64"},
      {with([](json& d) {
         d["changes"] = json{{"rows_deleted", 1.5}};
       }),
       "invalid type: floating point `1.5`, expected u64"},
      {with([](json& d) { d["hop_count"] = 4294967296ull; }), "invalid value: integer `4294967296`, expected u32"},
      {with([](json& d) { d["occurred_at"] = "2026-03-01"; }), "premature end of input"},
      {"[]", "invalid length 0, expected struct EventEnvelope with 11 elements"},
      {R"(["evt_1","t","ws",["ingest"]])", "invalid length 1, expected struct ProducerRef with 4 elements"},
      {"42", "invalid type: integer `42`, expected struct EventEnvelope"},
      {std::string(kMinimal) + " x", "trailing characters"},
      {"not json", "expected ident"},
  };
  for (const auto& c : cases) {
    auto r = read_envelope(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
    EXPECT_EQ(r.error().text().find(" at line 1 column "), c.error.size()) << r.error().text();
  }
}

TEST(EventEnvelope, WriterRefusesTextsThatAreNotUtf8) {
  auto e = sample();
  // The byte 0xFF occurs nowhere in valid UTF-8. The writer must answer with an empty result that
  // the caller can test.
  e.subject = "bad \xff";
  EXPECT_FALSE(to_json_text(e));
}

TEST(EventEnvelope, BuilderGivesFreshIdsAndDefaults) {
  auto now = sys_days{2026y / March / 1} + 10h;
  ProducerRef producer{.kind = "ingest", .id = "src-1", .run_id = "j1"};
  // The two calls differ only in their data, so any difference between the ids comes from the
  // builder and not from its arguments.
  auto a =
      brain_event_envelope("dataset.published", "ws", producer, "source:src-1:job:j1", now, json{{"version", "j1"}});
  auto b = brain_event_envelope("dataset.published", "ws", producer, "source:src-1:job:j1", now, JsonValue());
  for (const auto* e : {&a, &b}) {
    // A four-character prefix plus a hyphenated UUID of 36 characters.
    ASSERT_EQ(e->id.size(), 40u);
    ASSERT_EQ(e->correlation_id.size(), 40u);
    EXPECT_EQ(e->id.substr(0, 4), "evt_");
    EXPECT_EQ(e->correlation_id.substr(0, 4), "cor_");
    // Skips the prefix, then the 8 and 4 digit groups with their hyphens (8 + 1 + 4 + 1 = 14),
    // which lands on the version digit.
    EXPECT_EQ(e->id[4 + 14], '4') << "a version 4 UUID";
    EXPECT_EQ(e->id.find_first_not_of("0123456789abcdef-", 4), std::string::npos) << e->id;
    EXPECT_FALSE(e->subject);
    EXPECT_FALSE(e->changes);
    EXPECT_EQ(e->hop_count, 0u);
    EXPECT_EQ(e->producer, producer);
    EXPECT_EQ(e->occurred_at, now);
  }
  // The prefixes are cut off first; otherwise an id and a correlation id sharing one UUID would
  // still count as different.
  std::set<std::string> uuids{a.id.substr(4), a.correlation_id.substr(4), b.id.substr(4), b.correlation_id.substr(4)};
  EXPECT_EQ(uuids.size(), 4u);
  EXPECT_EQ(a.data.get()["version"], "j1");
}
