// The registry's documents: identities, canonical JSON and revisions, the JSON
// forms with their key orders and omissions, the expansion into the current
// document and the check every build ends with.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/semantic/contract.hpp"
#include "engine/semantic/joins.hpp"

namespace {

namespace c = tarvo_engine::semantic::contract;
namespace j = tarvo_engine::semantic::joins;
using Json = nlohmann::ordered_json;

// Collects the member names in iteration order. Json is ordered_json, which iterates in insertion
// order, so comparing this list checks the order in which a serializer wrote its keys. With plain
// nlohmann::json the names would come back sorted and the order checks would prove nothing.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Builds the expected identity for a name that is neither opaque nor a UUID: the first 32 of the
// 64 hex digits of SHA-256 over a fixed prefix and the whole name. It calls the contract's own
// sha256_hex, so a wrong digest would show on both sides of a comparison; the literal identities
// in the table below do not depend on it.
std::string hashed(std::string_view name) {
  return c::sha256_hex(std::string("tarvo:semantic-registry:v2:") + std::string(name)).substr(0, 32);
}

// Three outcomes are covered. 32 lowercase hex digits are kept as they are, a UUID loses its
// hyphens and becomes lowercase, and anything else is hashed. One leading "metric:", "computed:"
// or "audience:" is dropped before the first two forms are tried, but the hash takes the name with
// its prefix.
TEST(RegistryIdentity, NamesBecomeOpaqueIdentities) {
  struct Case {
    std::string name;
    std::string identity;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      // Uppercase digits are not opaque, and without hyphens not a UUID.
      {"0123456789ABCDEF0123456789ABCDEF", hashed("0123456789ABCDEF0123456789ABCDEF")},
      {"metric:5F0C2A4B-1D2E-4F60-8A9B-0C1D2E3F4A5B", "5f0c2a4b1d2e4f608a9b0c1d2e3f4a5b"},
      {"5F0C2A4B-1D2E-4F60-8A9B-0C1D2E3F4A5B", "5f0c2a4b1d2e4f608a9b0c1d2e3f4a5b"},
      {"computed:0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"audience:0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      // Hashed with its prefix, not the rest alone.
      {"metric:revenue", hashed("metric:revenue")},
      // Only the first prefix goes; "metric:" and a UUID is no UUID.
      {"audience:metric:5f0c2a4b-1d2e-4f60-8a9b-0c1d2e3f4a5b",
       hashed("audience:metric:5f0c2a4b-1d2e-4f60-8a9b-0c1d2e3f4a5b")},
      // Parts of the wrong lengths, or a letter outside hexadecimal.
      {"5f0c2a4-1d2e-4f60-8a9b-0c1d2e3f4a5bc", hashed("5f0c2a4-1d2e-4f60-8a9b-0c1d2e3f4a5bc")},
      {"5f0c2a4b-1d2e-4f60-8a9b-0c1d2e3f4a5g", hashed("5f0c2a4b-1d2e-4f60-8a9b-0c1d2e3f4a5g")},
      {"5f0c2a4b-1d2e-4f60-8a9b-0c1d2e3f4a5b-", hashed("5f0c2a4b-1d2e-4f60-8a9b-0c1d2e3f4a5b-")},
      {"ads", "a4e006d3ab7e39049c3b8a4545b1b49c"},
      {"users", "2d8189d9b92c57fe05c7ae546d0fb2f2"},
      {"attribution", "9216d2d8c69f4a28d13e01be824e3e1d"},
      {"", "b1f1ce0517214c871c3bc7b38aa9be44"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c::registry_identity(k.name), k.identity) << k.name;
    // Whichever route a name takes, the result must pass the identity predicate, including the
    // hashed names and the empty one.
    EXPECT_TRUE(c::is_opaque_identity(c::registry_identity(k.name))) << k.name;
  }
}

// Pins sha256_hex to a published value. Many expectations here are computed with that same
// function and could not notice a wrong digest by themselves.
TEST(RegistryIdentity, Sha256OfNothingIsTheKnownDigest) {
  EXPECT_EQ(c::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Byte order puts uppercase first: "B" is 0x42 and "a" is 0x61, so B, a, b. Sorting also reaches
// objects inside arrays, where z, y becomes y, z, while the array elements keep their places
// because their order carries meaning.
TEST(CanonicalJson, KeysInByteOrderAtEveryDepthArraysInTheirOrder) {
  Json v = Json::parse(R"({"b": 1, "a": [{"z": 1, "y": 2}, 3], "B": {"d": null, "c": true}})");
  Json canonical = c::canonicalize_json(v);
  EXPECT_EQ(keys(canonical), (std::vector<std::string>{"B", "a", "b"}));
  // The unsorted v is passed here, not the canonical copy, so canonical_text has to sort by
  // itself. It also writes no whitespace.
  EXPECT_EQ(c::canonical_text(v), R"({"B":{"c":true,"d":null},"a":[{"y":2,"z":1},3],"b":1})");
  // A shorter key that is a prefix of a longer one comes first.
  EXPECT_EQ(c::canonical_text(Json::parse(R"({"ab": 1, "a": 2})")), R"({"a":2,"ab":1})");
}

TEST(CanonicalJson, TextEscapesOnlyWhatItMust) {
  Json v = Json::object();
  // The length counts bytes, not characters: 11 up to and including \x1f, then a space, two bytes
  // for é, a space and three for €, which makes 18. A smaller count would cut the euro sign into
  // invalid UTF-8. The space after \x1f also ends the hex escape.
  v["s"] = std::string("a/\"\\\b\f\n\r\t\x01\x1f é €", 18);
  v["f"] = 0.1;
  v["g"] = 1e21;
  v["i"] = -7;
  EXPECT_EQ(c::canonical_text(v),
            "{\"f\":0.1,\"g\":1e+21,\"i\":-7,\"s\":\"a/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f é €\"}");
}

// Two documents that differ only in the key order of one source's JSON must get the same revision,
// which holds because the digest is taken over canonical text.
TEST(CanonicalJson, InsertionOrderDoesNotChangeTheRevision) {
  c::RegistryV3Document a;
  c::RegistryV3Document b;
  a.workspace.timezone = b.workspace.timezone = "UTC";
  Json one = Json::parse(R"({"id": "s1", "name": "Shop"})");
  Json two = Json::parse(R"({"name": "Shop", "id": "s1"})");
  a.sources["s1"] = one;
  b.sources["s1"] = two;
  c::stamp_revision(a);
  c::stamp_revision(b);
  EXPECT_EQ(a.revision, b.revision);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(a.revision.size(), 64u);
  // The digest is that of the document with an empty revision.
  c::RegistryV3Document blank = a;
  blank.revision.clear();
  // A digest cannot cover itself, so the revision is cleared before hashing. The key is still
  // serialized, with an empty value. Whoever recomputes a stored revision has to clear the field
  // first in the same way, or the digests will differ.
  EXPECT_EQ(a.revision, c::sha256_hex(c::canonical_text(blank.serialize())));
}

// Fifteen keys are written even when nothing is filled in, so a reader can rely on their presence.
// Only shared_event_properties and attribution come and go, depending on whether their optionals
// are set.
TEST(RegistryDocument, EmptyDocumentHasFifteenKeysInOrder) {
  c::RegistryV3Document doc;
  doc.workspace_id = "w1";
  doc.workspace.timezone = "UTC";
  Json v = doc.serialize();
  EXPECT_EQ(keys(v), (std::vector<std::string>{"schema_version", "workspace_id", "revision", "workspace", "sources",
                                               "order", "tables", "events", "users", "groups", "ads", "entities",
                                               "computed_properties", "integrations", "problems"}));
  // A shared entity with neither id, header nor bindings is written as an empty object, not as
  // null.
  EXPECT_EQ(v["users"], Json::object());
  EXPECT_EQ(v["problems"].dump(), R"({"unavailable":[],"events":{}})");
  EXPECT_EQ(v["workspace"].dump(), R"({"timezone":"UTC"})");
  // An empty set of shared properties is still written when present.
  doc.shared_event_properties.emplace();
  // emplace makes the optional present with default contents. Presence alone decides whether the
  // key is written, so the count goes from 15 to 17, and the unset default model appears as null
  // where it might have been dropped.
  doc.attribution.emplace();
  v = doc.serialize();
  EXPECT_EQ(v.size(), 17u);
  EXPECT_EQ(v["shared_event_properties"], Json::object());
  EXPECT_EQ(v["attribution"].dump(), R"({"default_model_id":null,"model_versions":[]})");
}

TEST(RegistryDocument, MapsComeOutInByteOrder) {
  c::RegistryV3Document doc;
  for (auto key : {"b", "a", "B"}) {
    // The keys go in as b, a, B, an order that is neither sorted nor reversed, so output in
    // insertion order would fail the checks below.
    doc.tables[key] = {};
    doc.entities[key] = Json::object();
    doc.problems.events[key] = {"x"};
  }
  Json v = doc.serialize();
  // Typed records (tables) and raw JSON values (entities) must follow the same key order, and so
  // must the nested map of event problems checked next.
  for (auto member : {"tables", "entities"}) EXPECT_EQ(keys(v[member]), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(keys(v["problems"]["events"]), (std::vector<std::string>{"B", "a", "b"}));
}

// Null and absent are different answers here. A table field without a type writes "type":null,
// whereas a property drops each unset key and may end up as {}. Changing one form to the other
// changes the serialized text and with it the revision.
TEST(RegistryDocument, RecordsWriteTheirOptionalAndNullKeys) {
  c::RegistryV3TableField field;
  EXPECT_EQ(c::to_json(field).dump(), R"({"type":null})");
  c::RegistryV3Property property;
  EXPECT_EQ(c::to_json(property).dump(), "{}");
  property.column = "amount";
  EXPECT_EQ(c::to_json(property).dump(), R"({"column":"amount"})");
  c::RegistryV3Table table;
  // columns is written even when empty; owner, canonical and type are left out until they are set.
  // Once set, type follows columns, as the full form below shows.
  EXPECT_EQ(c::to_json(table).dump(), R"({"columns":[]})");
  table.owner = "tarvo";
  table.canonical = true;
  table.type = "VIEW";
  table.columns = {{"id", "VARCHAR"}};
  EXPECT_EQ(c::to_json(table).dump(),
            R"({"owner":"tarvo","canonical":true,"columns":[{"name":"id","type":"VARCHAR"}],"type":"VIEW"})");
  // Position 0 is a real value and must be written, not treated as unset.
  c::RegistryV3Owned owned{"s1", 0, Json::object()};
  EXPECT_EQ(c::to_json(owned).dump(), R"({"owner":"s1","at":0,"entry":{}})");
  // label and status are unset and therefore omitted, while identity and properties are written
  // although they are empty.
  c::RegistryV3Event event{
      .name = "purchase", .owner = "s1", .mapping = "canonical:s1", .table = "models.events", .input_type = "source"};
  EXPECT_EQ(keys(c::to_json(event)),
            (std::vector<std::string>{"name", "owner", "mapping", "table", "input_type", "identity", "properties"}));
}

// Here an empty computed_properties map leaves its key out, unlike RegistryV3Document, which
// writes {}. When present, the key sits between entities and unavailable_events. The revision is
// hashed from this serialization, so writing an empty object would change the revision of
// documents that have no computed properties.
TEST(CurrentDocument, ComputedPropertiesOnlyWhenThereAreSome) {
  c::CurrentRegistryDocument doc;
  EXPECT_EQ(keys(doc.serialize()),
            (std::vector<std::string>{"schema_version", "revision", "workspace_id", "context", "sources", "tables",
                                      "entities", "unavailable_events", "unavailable"}));
  doc.computed_properties["p"] = Json::object();
  EXPECT_EQ(keys(doc.serialize()),
            (std::vector<std::string>{"schema_version", "revision", "workspace_id", "context", "sources", "tables",
                                      "entities", "computed_properties", "unavailable_events", "unavailable"}));
}

// The smallest event the expansion tests start from: label, status, identity and properties stay
// unset, so what appears for them after expansion is a default. A document holding it needs a
// "models.events" table to pass validation.
c::RegistryV3Event bare_event() {
  return {
      .name = "purchase", .owner = "s1", .mapping = "canonical:s1", .table = "models.events", .input_type = "source"};
}

TEST(Expansion, EventDefaultsAndNulls) {
  auto e = bare_event();
  e.identity.push_back(Json::parse(R"({"field": "user_id", "column": "user_id"})"));
  // The event's owner comes out as source_id and its mapping as mapping_id, and the timezone
  // argument lands in the time block. An unset status becomes "active" and an unset label gives no
  // key, but the column settings without a value are written as explicit nulls. Identity entries
  // pass through unchanged.
  Json out = c::expand_event("0123456789abcdef0123456789abcdef", e, "Europe/Paris");
  EXPECT_EQ(out.dump(),
            R"({"id":"0123456789abcdef0123456789abcdef","kind":"event","name":"purchase","status":"active",)"
            R"("time":{"property":"timestamp","reporting_date_property":null,"timezone":"Europe/Paris"},)"
            R"("mapping":{"table":"models.events","input_type":"source","source_id":"s1","mapping_id":"canonical:s1",)"
            R"("event_column":null,"source_id_column":null,"property_container":null,"row_id_property":"insert_id",)"
            R"("identity":[{"field":"user_id","column":"user_id"}]},"properties":{}})");
}

TEST(Expansion, PropertyShowsTheFirstOfItsPlacesOnly) {
  auto e = bare_event();
  e.label = "Purchase";
  e.status = "hidden";
  // Both a column and a computed reference are set. The column wins, so "c1" does not appear in
  // the output. hidden and reporting_type are not carried over either, and the property's status
  // is still "active".
  e.properties["b"] = {.column = "amount", .computed = "c1", .type = "number", .hidden = true, .reporting_type = "x"};
  // With no place to read from, this property gets no mapping key at all, not an empty mapping.
  e.properties["a"] = {.label = "Bare", .quality_subject_id = "event:purchase/prop:a"};
  Json out = c::expand_event("0123456789abcdef0123456789abcdef", e, "UTC");
  EXPECT_EQ(out["status"], "hidden");
  EXPECT_EQ(out["label"], "Purchase");
  EXPECT_EQ(out["properties"].dump(),
            R"({"a":{"label":"Bare","status":"active","quality_subject_id":"event:purchase/prop:a"},)"
            R"("b":{"mapping":{"column":"amount"},"type":"number","status":"active"}})");
}

// The second argument of expand_shared_entity names the key under mapping that receives the
// entries. Any value the header already has there, such as "old", is replaced, and the other
// mapping members stay.
TEST(Expansion, SharedEntitiesListTheirBindingsByPosition) {
  c::RegistryV3SharedEntity e;
  e.id = c::registry_identity("ads");
  e.header = Json::parse(R"({"kind": "ads", "mapping": {"table": "models.ads", "bindings": "old"}, "name": "Ads"})");
  // Positions are 3, 1, 2, 1, so the expected list is one, one', two, three. The two entries at
  // position 1 keep their given order, which means the sort has to be stable.
  e.bindings = std::vector<c::RegistryV3Owned>{{"a", 3, "three"}, {"b", 1, "one"}, {"c", 2, "two"}, {"d", 1, "one'"}};
  auto out = c::expand_shared_entity(e, "bindings");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->dump(),
            R"({"kind":"ads","mapping":{"table":"models.ads","bindings":["one","one'","two","three"]},"name":"Ads",)"
            R"("id":"a4e006d3ab7e39049c3b8a4545b1b49c"})");
  // No bindings: an empty list; a mapping that is no object is replaced.
  e.bindings.reset();
  // The entity's own id overrides the header's "x" and keeps that key's place at the front. In the
  // case above the header had no id, so the key was appended at the end.
  e.header = Json::parse(R"({"id": "x", "kind": "ads", "mapping": 5})");
  EXPECT_EQ(c::expand_shared_entity(e, "sources")->dump(),
            R"({"id":"a4e006d3ab7e39049c3b8a4545b1b49c","kind":"ads","mapping":{"sources":[]}})");
  // A header that is not an object yields no entity, and neither does a missing id. The header is
  // made an object again before the id is reset, so the last check can fail for one reason only.
  e.header = Json::array();
  EXPECT_FALSE(c::expand_shared_entity(e, "sources"));
  e.header = Json::object();
  e.id.reset();
  EXPECT_FALSE(c::expand_shared_entity(e, "sources"));
}

TEST(Expansion, OrderDecidesTheEntityListThenEventsAdsGroupsUsersOthers) {
  c::RegistryV3Document doc;
  doc.workspace.timezone = "UTC";
  // Both events point at this table. Without the entry the final validate_v2 would report
  // "Registry table is missing: models.events".
  doc.tables["models.events"] = {};
  std::string e1(32, '1');
  std::string e2(32, '2');
  doc.events[e1] = bare_event();
  doc.events[e2] = bare_event();
  doc.ads = {c::registry_identity("ads"), Json::parse(R"({"kind":"ads"})"), std::nullopt};
  doc.users = {c::registry_identity("users"), Json::parse(R"({"kind":"user"})"), std::nullopt};
  doc.groups["g"] = {std::string(32, '3'), Json::parse(R"({"kind":"group"})"), std::nullopt};
  doc.entities[std::string(32, '4')] = Json::parse(R"({"id":")" + std::string(32, '4') + R"(","kind":"metric"})");
  // The order names users and then e2, so these two lead the list and are not repeated later. The
  // rest follow by group: e1 from the events, then ads, the group "g" and the entity with 4s.
  // Without an order, users would come after the group.
  doc.order = {c::registry_identity("users"), e2};
  auto flat = c::expand_v3(doc);
  std::vector<std::string> ids;
  for (const auto& e : flat.entities) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{c::registry_identity("users"), e2, e1, c::registry_identity("ads"),
                                           std::string(32, '3'), std::string(32, '4')}));
  // Index 2 is e1, the first entity placed by the default sequence.
  EXPECT_EQ(flat.entities[2]["mapping"].value("table", ""), "models.events");
  // The same document expands to the same current document, revision included.
  EXPECT_EQ(c::expand_v3(doc).serialize(), flat.serialize());
  EXPECT_TRUE(c::validate_v2(flat));
}

TEST(Expansion, KeepsTablesColumnsAndProblems) {
  c::RegistryV3Document doc;
  doc.workspace.timezone = "Asia/Tokyo";
  // The currency is set to show that it does not reach the current document, whose context holds
  // the timezone alone.
  doc.workspace.currency = "JPY";
  // Only the columns survive expansion; owner and type are dropped.
  doc.tables["raw.t"] = {.owner = "s1", .canonical = std::nullopt, .columns = {{"id", "BIGINT"}}, .type = "TABLE"};
  doc.problems.unavailable.push_back({"computed:p", "Computed property needs attention."});
  auto flat = c::expand_v3(doc);
  Json v = flat.serialize();
  EXPECT_EQ(v["context"].dump(), R"({"timezone":"Asia/Tokyo"})");
  EXPECT_EQ(v["tables"].dump(), R"({"raw.t":{"columns":[{"name":"id","type":"BIGINT"}]}})");
  EXPECT_EQ(v["unavailable"].dump(), R"([{"subject":"computed:p","reason":"Computed property needs attention."}])");
  EXPECT_EQ(v["schema_version"], 2);
  c::CurrentRegistryDocument blank = flat;
  blank.revision.clear();
  // The expanded document carries a revision of its own, computed over its own serialization by
  // the same blank-then-hash rule as the registry document.
  EXPECT_EQ(flat.revision, c::sha256_hex(c::canonical_text(blank.serialize())));
}

// validate_v2 returns the first failure, so several cases break two rules to fix the order.
// Version 3 with revision "bad" reports the version, a bad revision is reported before a missing
// id, a repeated id before its missing kind, and "$user" before its missing table.
TEST(Validation, RulesInOrderWithTheirSentences) {
  // Revisions may use uppercase hex digits, entity ids may not; the table has a case for each.
  const std::string good_revision(64, 'a');
  auto entity = [](std::string id, std::string kind) {
    Json e = Json::object();
    e["id"] = std::move(id);
    e["kind"] = std::move(kind);
    return e;
  };
  // Without a table the mapping is left out entirely, and an event with no mapping table skips the
  // table lookup.
  auto event = [&](std::string id, std::string name, std::optional<std::string> table) {
    Json e = entity(std::move(id), "event");
    e["name"] = std::move(name);
    if (table) e["mapping"] = Json::object({{"table", *table}});
    return e;
  };
  std::string a(32, 'a');
  // The fixed identities depend on kind, and the kind "user" is tied to the plural
  // registry_identity("users"). An entity of kind "users" therefore goes unchecked, and one built
  // from registry_identity("user") is rejected. Reserved names are matched case-sensitively, so
  // "$All" passes.
  struct Case {
    const char* what;
    std::uint8_t version;
    std::string revision;
    std::vector<Json> entities;
    std::vector<std::string> computed;
    std::string error;  // empty: passes
  } cases[] = {
      {"empty", 2, good_revision, {}, {}, ""},
      {"version", 3, "bad", {}, {}, "Expected v2 semantic registry document, got 3"},
      {"uppercase revision", 2, std::string(64, 'A'), {}, {}, ""},
      {"short revision",
       2,
       std::string(63, 'a'),
       {},
       {},
       "Registry revision must be a 64-character SHA-256 hex string."},
      {"revision with g",
       2,
       std::string(63, 'a') + "g",
       {},
       {},
       "Registry revision must be a 64-character SHA-256 hex string."},
      {"revision before ids",
       2,
       "x",
       {Json::object()},
       {},
       "Registry revision must be a 64-character SHA-256 hex string."},
      {"no id", 2, good_revision, {Json::object({{"kind", "metric"}})}, {}, "Registry entity missing id."},
      {"not an object", 2, good_revision, {Json(3)}, {}, "Registry entity missing id."},
      {"uppercase id",
       2,
       good_revision,
       {entity(std::string(32, 'A'), "metric")},
       {},
       "Registry entity id \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\" is not a valid 32-hex opaque identity."},
      {"repeat before kind",
       2,
       good_revision,
       {entity(a, "metric"), Json::object({{"id", a}})},
       {},
       "Registry repeats an entity identity: " + a},
      {"kind a number",
       2,
       good_revision,
       {Json::object({{"id", a}, {"kind", 1}})},
       {},
       "Registry entity " + a + " missing kind."},
      {"ads",
       2,
       good_revision,
       {entity(a, "ads")},
       {},
       "Ads entity identity does not match registry_identity(\"ads\")."},
      {"user as user",
       2,
       good_revision,
       {entity(c::registry_identity("user"), "user")},
       {},
       "Users entity identity does not match registry_identity(\"users\")."},
      {"kind users unchecked", 2, good_revision, {entity(a, "users")}, {}, ""},
      {"attribution",
       2,
       good_revision,
       {entity(a, "attribution")},
       {},
       "Attribution entity identity does not match registry_identity(\"attribution\")."},
      {"fixed identities",
       2,
       good_revision,
       {entity(c::registry_identity("ads"), "ads"), entity(c::registry_identity("users"), "user"),
        entity(c::registry_identity("attribution"), "attribution")},
       {},
       ""},
      {"$user",
       2,
       good_revision,
       {event(a, "$user", "models.events")},
       {},
       "$user is a reserved property namespace, not an Event."},
      {"$All passes", 2, good_revision, {event(a, "$All", std::nullopt)}, {}, ""},
      {"missing table",
       2,
       good_revision,
       {event(a, "purchase", "models.events")},
       {},
       "Registry table is missing: models.events"},
      {"known table", 2, good_revision, {event(a, "purchase", "raw.t")}, {}, ""},
      {"collide",
       2,
       good_revision,
       {entity(a, "metric"), entity(std::string(32, 'b'), "metric")},
       {std::string(32, 'b'), a},
       "Computed definition and entity identities collide: " + a},
  };
  for (const auto& k : cases) {
    c::CurrentRegistryDocument doc;
    doc.schema_version = k.version;
    doc.revision = k.revision;
    doc.entities = k.entities;
    // Each case gets this one table, so an event on "raw.t" passes and one on "models.events"
    // fails.
    doc.tables["raw.t"] = {};
    // In the collision case both keys collide with an entity. The message names a, although b is
    // inserted first.
    for (const auto& key : k.computed) doc.computed_properties[key] = Json::object();
    auto r = c::validate_v2(doc);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << k.what << ": " << (r ? "" : r.error());
    } else {
      // A fatal assertion, because the next line reads error(), which is valid only when there is
      // one.
      ASSERT_FALSE(r) << k.what;
      EXPECT_EQ(r.error(), k.error) << k.what;
    }
  }
}

// validate_expansion judges the registry document directly, while validate_v2 judges what
// expand_v3 makes of it. Both must give the same verdict with the same sentence, so a rule or an
// ordering changed in one has to be changed in the other.
TEST(Validation, TheBuildsCheckGivesTheVerdictOfTheExpandedDocument) {
  auto id = [](char c) { return std::string(32, c); };
  auto entity = [](std::string eid, Json kind) {
    Json e = Json::object();
    e["id"] = std::move(eid);
    e["kind"] = std::move(kind);
    return e;
  };
  auto with_event = [](c::RegistryV3Document& d, std::string eid, std::string name, std::string table) {
    c::RegistryV3Event e{
        .name = std::move(name), .owner = "s", .mapping = "m", .table = std::move(table), .input_type = "source"};
    // The map key is the event's identity; the record itself has no id field.
    d.events[eid] = e;
  };
  struct Case {
    const char* what;
    std::function<void(c::RegistryV3Document&)> fill;
    std::string error;
  } cases[] = {
      {"empty", [](auto&) {}, ""},
      {"an event's table is missing", [&](auto& d) { with_event(d, id('1'), "purchase", "models.events"); },
       "Registry table is missing: models.events"},
      {"reserved name before the table", [&](auto& d) { with_event(d, id('1'), "$all", "nowhere"); },
       "$all is a reserved property namespace, not an Event."},
      {"a metric repeats an event's id",
       [&](auto& d) {
         // The table exists so that the event passes and the repeated id is the first failure
         // left.
         d.tables["t"] = {};
         with_event(d, id('1'), "a", "t");
         // For plain entities the id inside the JSON counts, not the map key: "x" would not
         // collide with anything.
         d.entities["x"] = entity(id('1'), "metric");
       },
       "Registry repeats an entity identity: " + id('1')},
      {"order decides which one is the repeat",
       [&](auto& d) {
         with_event(d, id('1'), "a", "nowhere");
         d.entities["x"] = Json::object({{"id", id('5')}, {"kind", 5}});
         // Events normally come before other entities, so the missing table "nowhere" would be
         // reported first. Naming the entity in the order moves it ahead of the event, and its
         // numeric kind becomes the first failure. The order matches the id in the JSON, not the
         // key "x".
         d.order = {id('5')};
       },
       "Registry entity " + id('5') + " missing kind."},
      {"an entity without id",
       [&](auto& d) {
         d.entities["x"] = Json::object({{"kind", "metric"}});
       },
       "Registry entity missing id."},
      {"a group of the users' kind",
       [&](auto& d) {
         // The fixed-identity rule follows the kind, not the member that holds the entity, so a
         // group of kind "user" is held to the users' identity.
         d.groups["g"] = {id('2'), Json::parse(R"({"kind":"user"})"), std::nullopt};
       },
       "Users entity identity does not match registry_identity(\"users\")."},
      {"a group without header is left out",
       [&](auto& d) {
         // The array header makes expand_shared_entity return nothing, so the group adds no entity
         // and there is nothing to reject.
         d.groups["g"] = {id('2'), Json::array(), std::nullopt};
       },
       ""},
      {"a shared entity's kind is a number",
       [&](auto& d) {
         d.ads = {c::registry_identity("ads"), Json::parse(R"({"kind":1})"), std::nullopt};
       },
       "Registry entity " + c::registry_identity("ads") + " missing kind."},
      {"a group as an event with a header table",
       [&](auto& d) {
         // A group whose header says "event" is checked like an event, including the table in its
         // header's mapping.
         d.groups["g"] = {id('3'), Json::parse(R"({"kind":"event","mapping":{"table":"gone"}})"), std::nullopt};
       },
       "Registry table is missing: gone"},
      {"a group as an event whose mapping is no object",
       [&](auto& d) {
         // A mapping that is a string has no table to look up, so the check passes instead of
         // failing on the type.
         d.groups["g"] = {id('3'), Json::parse(R"({"kind":"event","mapping":"gone"})"), std::nullopt};
       },
       ""},
      {"an uppercase id", [&](auto& d) { d.entities["x"] = entity(std::string(32, 'F'), "metric"); },
       "Registry entity id \"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\" is not a valid 32-hex opaque identity."},
      {"a computed key collides",
       [&](auto& d) {
         d.entities["x"] = entity(id('4'), "metric");
         d.computed_properties[id('4')] = Json::object();
       },
       "Computed definition and entity identities collide: " + id('4')},
  };
  for (const auto& k : cases) {
    c::RegistryV3Document doc;
    doc.workspace.timezone = "UTC";
    k.fill(doc);
    auto direct = c::validate_expansion(doc);
    auto expanded = c::validate_v2(c::expand_v3(doc));
    // Agreement is settled first and fatally, so the sentences are compared only after both paths
    // are known to have passed or failed together.
    ASSERT_EQ(direct.has_value(), expanded.has_value()) << k.what;
    if (k.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not read on a
      // passing result.
      EXPECT_TRUE(direct) << k.what << ": " << direct.error();
    } else {
      EXPECT_EQ(direct.error(), k.error) << k.what;
      EXPECT_EQ(expanded.error(), k.error) << k.what;
    }
  }
}

TEST(JoinContracts, ConstructorsAndTheirJson) {
  // The last argument ends up only in toColumn; the field names on both sides stay "vuid". The
  // JSON uses camelCase keys for snake_case members such as semantic_key_pairs.
  EXPECT_EQ(j::to_json(j::user_feature_join_contract("m1", "models.ltv", "tarvo_id")).dump(),
            R"({"id":"semantic_mapping:user-feature:m1","fromRelation":"users","toRelation":"models.ltv",)"
            R"("semanticKeyPairs":[{"fromField":"vuid","toField":"vuid","toColumn":"tarvo_id","fromKeyShape":"scalar",)"
            R"("normalization":"exact"}],"fromGrain":"user","toGrain":"user","cardinality":"one_to_one",)"
            R"("fanoutPolicy":"reject","temporalCondition":null,"status":"active",)"
            R"("provenance":{"kind":"semantic_mapping","mappingId":"m1"}})");
  auto graph = j::to_json(j::identity_graph_join_contract());
  // A built-in contract has no mapping behind it, and mappingId is then written as null, not
  // omitted.
  EXPECT_EQ(graph["provenance"].dump(), R"({"kind":"system","mappingId":null})");
  EXPECT_EQ(graph["cardinality"], "many_to_one");
  EXPECT_EQ(graph["fanoutPolicy"], "deduplicate_right");
  EXPECT_EQ(graph["fromGrain"], "event");
  EXPECT_EQ(graph["toGrain"], "identity");
  // "v_ad_name" gets six key pairs. A name without its own set, such as "v_other" below, falls
  // back to two but still appears in the contract's id.
  EXPECT_EQ(j::events_to_ads_join_contract("v_ad_name").semantic_key_pairs.size(), 6u);
  auto other = j::events_to_ads_join_contract("v_other");
  ASSERT_EQ(other.semantic_key_pairs.size(), 2u);
  EXPECT_EQ(other.id, "system:events-to-ads:v_other");
  EXPECT_EQ(other.semantic_key_pairs[1].to_column, "utm_source");
  EXPECT_EQ(j::to_json(j::ads_to_attribution_join_contract())["semanticKeyPairs"].dump(),
            R"([{"fromField":"v_date","toField":"reporting_day","toColumn":"reporting_day","fromKeyShape":"scalar",)"
            R"("normalization":"date"},{"fromField":"channel","toField":"channel","toColumn":"channel",)"
            R"("fromKeyShape":"scalar","normalization":"none"}])");
  j::SemanticJoinContract empty;
  // A default-constructed Json is null, so a contract without key pairs needs an explicit array to
  // be written as [].
  EXPECT_EQ(j::to_json(empty)["semanticKeyPairs"], Json::array());
}

TEST(JoinContracts, DedupeKeepsTheFirstAndOrdersById) {
  auto first = j::events_to_ads_join_contract("v_ad_platform");
  auto second = first;
  // The copy keeps its id but loses its key pairs, so the two duplicates can be told apart and the
  // later equality check shows which one was kept.
  second.semantic_key_pairs.clear();
  // Five contracts go in and four come out. They are passed out of id order, so the sorted result
  // cannot come from input order.
  auto kept = j::dedupe_contracts({j::events_to_customers_vuid_join_contract(), first, second,
                                   j::ads_to_attribution_join_contract(),
                                   j::user_feature_join_contract("m1", "models.ltv", "k")});
  std::vector<std::string> ids;
  // Inside this loop c is a contract and hides the namespace alias of the same name.
  for (const auto& c : kept) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"semantic_mapping:user-feature:m1", "system:ads-to-attribution",
                                           "system:events-to-ads:v_ad_platform", "system:events-to-customers-vuid"}));
  EXPECT_EQ(kept[2], first);
  EXPECT_TRUE(j::dedupe_contracts({}).empty());
}

}  // namespace
