#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_rows_fixture.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/destination/mapped_select.hpp"
#include "ingest/destination/normalise.hpp"
#include "ingest/destination/prepare.hpp"
#include "ingest/destination/preview.hpp"
#include "ingest/destination/sender.hpp"
#include "ingest/template/templates.hpp"
#include "sqltext/quote.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace tarvo_ingest::destination::deliver;
using namespace destination_test;

const ObjectSpec& object_of(std::string_view destination, std::size_t i) {
  return find_bundled(destination)->objects[i].second;
}

rows::PendingRow pending(std::string_view payload) {
  return {.n = 1, .key = "k", .hash = "h", .payload = std::make_shared<const Json>(Json::parse(payload))};
}

// The rendered row, or the reason it is refused.
std::string rendered(const ObjectSpec& o, std::string_view settings_json, std::string_view payload,
                     std::optional<std::string_view> choice = std::nullopt) {
  static const tarvo_ingest::template_::Templates templates;
  auto s = settings(settings_json);
  auto r = ready(o, *o.shape(choice ? choice : s.operation), s, templates, Json::object(), pending(payload));
  if (auto* why = std::get_if<std::string>(&r)) return *why;
  auto& row = std::get<ReadyRow>(r);
  EXPECT_EQ(row.size, row.value->dump().size());
  return row.value->dump();
}

}  // namespace

TEST(Prepare, RequiredAndOneOfFields) {
  const auto& contacts = object_of("hubspot", 0);
  EXPECT_EQ(rendered(contacts, R"({"object":"contacts","mode":"hash_diff"})", R"({"f":{"email":null},"p":null})"),
            "missing Email");
  const auto& profiles = object_of("klaviyo", 0);
  EXPECT_EQ(rendered(profiles, R"({"object":"profiles","mode":"hash_diff"})",
                     R"({"f":{"email":null,"first_name":"A"},"p":null})"),
            "missing Email, Phone Number or External ID");
  // A null filled by the default policy is no longer missing.
  EXPECT_EQ(
      rendered(contacts,
               R"({"object":"contacts","mode":"hash_diff","operation":"upsert","mapping":{"email":{"column":"e",
                         "nullPolicy":{"kind":"default","value":"none@x.com"}}}})",
               R"({"f":{"email":null},"p":null})"),
      R"({"id":"none@x.com","idProperty":"email","objectWriteTraceId":"\u0000tarvo:position","properties":{"email":"none@x.com"}})");
}

TEST(Prepare, NullsFieldGroupsAndProperties) {
  const auto& contacts = object_of("hubspot", 0);
  const char* payload = R"({"f":{"email":"a@x.com","firstname":null},"p":{"email":"other","plan":"pro","gone":null}})";
  EXPECT_EQ(
      rendered(contacts, R"({"object":"contacts","mode":"hash_diff","operation":"upsert"})", payload),
      R"({"id":"a@x.com","idProperty":"email","objectWriteTraceId":"\u0000tarvo:position","properties":{"email":"a@x.com","plan":"pro"}})");
  // With nulls sent, the empty text of null_as stands for them.
  EXPECT_EQ(
      rendered(contacts, R"({"object":"contacts","mode":"hash_diff","operation":"upsert","sendNulls":true})", payload),
      R"({"id":"a@x.com","idProperty":"email","objectWriteTraceId":"\u0000tarvo:position","properties":{"email":"a@x.com","firstname":"","lastname":"","phone":"","plan":"pro","gone":""}})");
  // A skip policy drops the member even when nulls are sent.
  EXPECT_EQ(
      rendered(contacts,
               R"({"object":"contacts","mode":"hash_diff","operation":"upsert","sendNulls":true,
                         "mapping":{"firstname":{"column":"f","nullPolicy":{"kind":"skip"}}}})",
               R"({"f":{"email":"a@x.com","firstname":null},"p":null})"),
      R"({"id":"a@x.com","idProperty":"email","objectWriteTraceId":"\u0000tarvo:position","properties":{"email":"a@x.com","lastname":"","phone":""}})");
}

TEST(Prepare, AllOfGroupsVanishWhole) {
  const auto& audience = object_of("google_ads", 0);
  EXPECT_EQ(
      rendered(
          audience, R"({"object":"audience_members","mode":"full_refresh"})",
          R"({"f":{"email":"e1","phone":null,"first_name":"f","last_name":null,"consent":"CONSENT_GRANTED"},"p":null})"),
      R"({"userData":{"userIdentifiers":[{"emailAddress":"e1"}]},"consent":{"adUserData":"CONSENT_GRANTED","adPersonalization":"CONSENT_GRANTED"}})");
}

// A group whose list is left without elements is not whole, and vanishes as
// a group with a missing member does; a list that keeps an element keeps it.
TEST(Prepare, AGroupWhoseListIsLeftEmptyVanishes) {
  const auto& conversions = object_of("google_ads", 1);
  struct Case {
    const char* settings;
    const char* payload;
    const char* row;
  } cases[] = {
      {R"({"object":"conversions","mode":"incremental"})",
       R"({"f":{"transaction_id":"t1","event_time":"2026-03-06T10:00:00Z","gclid":"g1","email":null,"phone":null},"p":null})",
       R"({"transactionId":"t1","eventTimestamp":"2026-03-06T10:00:00Z","adIdentifiers":{"gclid":"g1"},"consent":{}})"},
      {R"({"object":"conversions","mode":"incremental"})",
       R"({"f":{"transaction_id":"t2","event_time":"2026-03-06T10:00:00Z","gclid":null,"email":null,"phone":"p1"},"p":null})",
       R"({"transactionId":"t2","eventTimestamp":"2026-03-06T10:00:00Z","adIdentifiers":{},"userData":{"userIdentifiers":[{"phoneNumber":"p1"}]},"consent":{}})"},
      {R"({"object":"conversions","mode":"incremental","sendNulls":true})",
       R"({"f":{"transaction_id":"t3","event_time":"2026-03-06T10:00:00Z","gclid":"g3"},"p":null})",
       R"({"transactionId":"t3","eventTimestamp":"2026-03-06T10:00:00Z","adIdentifiers":{"gclid":"g3"},"conversionValue":null,"currency":null,"userData":null,"consent":{"adUserData":null,"adPersonalization":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(conversions, c.settings, c.payload), c.row) << c.payload;
}

TEST(Prepare, UserTransformsRunOnTheMappedValue) {
  const auto& users = object_of("braze", 0);
  EXPECT_EQ(rendered(users,
                     R"({"object":"users","mode":"hash_diff","mapping":{"country":{"column":"c",
                         "transforms":[{"op":"map_values","map":{"UK":"GB"}}]}}})",
                     R"({"f":{"external_id":"1","country":"UK"},"p":null})"),
            R"({"external_id":"1","country":"GB"})");
}

TEST(Prepare, WhatTheSyncsOwnStepsOrDefaultMakeIsNormalisedAsTheFieldIs) {
  // The selection hashed the mapped value already; a default or a sync's own
  // step that fills the field afterwards went out in the clear.
  const auto& conversions = object_of("meta_ads", 1);
  const std::string hashed_default = normalise::apply_transform("unknown.person@example.com", Transform::Sha256, "");
  const std::string hashed_phone = normalise::apply_transform("16505550000", Transform::Sha256, "");
  const std::string settings = R"({"object":"conversions","mode":"incremental","phoneCountry":"US","mapping":{
      "em":{"column":"e","nullPolicy":{"kind":"default","value":" Unknown.Person@Example.com"}},
      "ph":{"column":"p","nullPolicy":{"kind":"default","value":"+1 (650) 555-0000"}}}})";
  const std::string row = rendered(conversions, settings, R"({"f":{"em":null,"ph":null,"event_name":"Purchase",
      "event_time":1700000000,"event_id":"x","action_source":"website"},"p":null})");
  EXPECT_NE(row.find(hashed_default), std::string::npos) << row;
  EXPECT_NE(row.find(hashed_phone), std::string::npos) << row;
  EXPECT_EQ(row.find("Unknown"), std::string::npos) << row;
  EXPECT_EQ(row.find("650"), std::string::npos) << row;
  // A value already hashed by the selection is kept as it is.
  const std::string kept =
      rendered(conversions, settings,
               fmt::format(R"({{"f":{{"em":"{}","ph":null,"event_name":"Purchase","event_time":1700000000,
          "event_id":"x","action_source":"website"}},"p":null}})",
                           hashed_default));
  EXPECT_NE(kept.find(hashed_default), std::string::npos) << kept;

  const auto& tiktok = object_of("tiktok_ads", 0);
  const std::string fallback = normalise::apply_transform("fallback@example.com", Transform::Sha256, "");
  const std::string tiktok_row =
      rendered(tiktok,
               R"({"object":"conversions","mode":"incremental","mapping":{"email":{"column":"e",
          "transforms":[{"op":"default_if_null","value":"Fallback@Example.com"}]}}})",
               R"({"f":{"email":null,"event":"Purchase","event_time":1700000000,"event_id":"x"},"p":null})");
  EXPECT_NE(tiktok_row.find(fallback), std::string::npos) << tiktok_row;
  EXPECT_EQ(tiktok_row.find("Fallback"), std::string::npos) << tiktok_row;

  // A default of a time or a number field goes out as the field's kind: Meta
  // takes event_time in seconds and value as a number.
  const std::string timed = rendered(conversions, R"({"object":"conversions","mode":"incremental","mapping":{
      "event_time":{"column":"t","nullPolicy":{"kind":"default","value":"2027-01-01T12:00:00Z"}},
      "value":{"column":"v","nullPolicy":{"kind":"default","value":"9.5"}}}})",
                                     R"({"f":{"em":"a@x","event_name":"Purchase","event_time":null,"value":null,
      "event_id":"x","action_source":"website"},"p":null})");
  EXPECT_NE(timed.find(R"("event_time":1798804800)"), std::string::npos) << timed;
  EXPECT_NE(timed.find(R"("value":9.5)"), std::string::npos) << timed;
}

TEST(Prepare, ADefaultIsNormalisedAsTheSameTextInAColumnIs) {
  // The selection lowers a column's text with DuckDB's lower(), a code point
  // at a time; the default went through a full Unicode lowering ("İ" as "i"
  // and a combining dot, a final "Σ" as "ς") or an ASCII one ("É" kept), and
  // its hash matched no one the column's hash of the same text matched.
  struct Case {
    const char* destination;
    std::size_t object;
    const char* field;
    const char* text;
    const char* others;  // the payload's other fields
  };
  // Meta takes an event with one of its identifiers: the browser id here.
  const char* kMeta = R"("event_name":"Purchase","event_time":1,"event_id":"x","fbp":"fb.1.2.3")";
  const Case cases[] = {
      {"meta_ads", 1, "em", "İLKER@ÖRNEK.COM.TR", kMeta},
      {"meta_ads", 1, "fn", "ΟΔΥΣΣΕΑΣ", kMeta},
      {"meta_ads", 1, "ct", "İZMİR", kMeta},
      {"meta_ads", 1, "external_id", " İD-7 ", kMeta},
      {"google_ads", 0, "email", " JOSÉ.M+x@ÉXAMPLE.COM ", ""},
      {"google_ads", 0, "email", "J.Oİ+1@GMAİL.COM", ""},
      {"hubspot", 0, "email", "İLKER@X.COM", ""},
  };
  auto conn = memory_warehouse();
  static const tarvo_ingest::template_::Templates templates;
  for (const auto& c : cases) {
    const auto& [object_name, o] = find_bundled(c.destination)->objects[c.object];
    std::string sql = sqltext::literal(c.text);
    for (const auto& [name, f] : o.fields)
      if (name == c.field)
        for (Transform t : f.transforms) sql = rows::transform_sql(t, sql, "");
    auto in_column = scalar(conn, "SELECT " + sql);
    ASSERT_TRUE(in_column) << c.field << " " << c.text;
    auto s = settings(fmt::format(R"({{"object":"{}","mode":"hash_diff","mapping":{{"{}":{{"column":"c",
        "nullPolicy":{{"kind":"default","value":{}}}}}}}}})",
                                  object_name, c.field, Json(c.text).dump()));
    std::string others = c.others;
    auto r = ready(
        o, *o.shape(s.operation), s, templates, Json::object(),
        pending(fmt::format(R"({{"f":{{"{}":null{}{}}},"p":null}})", c.field, others.empty() ? "" : ",", others)));
    ASSERT_TRUE(std::holds_alternative<ReadyRow>(r))
        << c.destination << " " << c.field << ": " << std::get<std::string>(r);
    EXPECT_EQ((*std::get<ReadyRow>(r).payload)["f"][c.field], Json(*in_column)) << c.destination << " " << c.text;
  }
}

TEST(Prepare, TemplateErrorSkipsTheRow) {
  auto o = read_object("");
  o.body.row = std::make_shared<const Json>(Json{{"x", "{{ nope( }}"}});
  auto why = rendered(o, R"({"object":"o","mode":"full_refresh"})", R"({"f":{},"p":null})");
  EXPECT_TRUE(why.starts_with("could not build the row: template `{{ nope( }}`: ")) << why;
}

TEST(Prepare, RequestBodiesPlaceRowsAndColumns) {
  const auto& audience = object_of("meta_ads", 0);
  auto s = settings(
      R"({"object":"audience_members","mode":"hash_diff","mapping":{"phone":{"column":"p"},"email":{"column":"e"}}})");
  auto mapped = mapped_fields(audience, s);
  EXPECT_EQ(mapped, (std::vector<std::string>{"email", "phone"}));
  static const tarvo_ingest::template_::Templates templates;
  auto r = ready(audience, *audience.shape(std::nullopt), s, templates, Json::object(),
                 pending(R"({"f":{"email":"h1","phone":null},"p":null})"));
  const auto& row = std::get<ReadyRow>(r);
  EXPECT_EQ(row.value->dump(), R"(["h1",""])");
  auto body = request_body(audience.body, Json::object(), {*row.value}, mapped);
  EXPECT_EQ(body.dump(), R"({"payload":{"schema":["EMAIL","PHONE"],"data":[["h1",""]]}})");
  const std::vector<ReadyRow> two = {row, row};
  EXPECT_EQ(request_body_from(audience.body, Json::object(), two, mapped),
            request_body(audience.body, Json::object(), {*row.value, *row.value}, mapped));

  BodySpec plain{.rows_at = "events"};
  std::vector<Json> three = {Json{{"p", POSITION_MARK}}, Json{{"p", POSITION_MARK}}, Json{{"p", POSITION_MARK}}};
  EXPECT_EQ(request_body(plain, Json::object(), three, {}).dump(), R"({"events":[{"p":"0"},{"p":"1"},{"p":"2"}]})");
  BodySpec single{.single = true};
  EXPECT_EQ(request_body(single, Json::object(), {}, {}), nullptr);
  EXPECT_EQ(request_body(BodySpec{}, Json::object(), {Json(1)}, {}).dump(), "[1]");
}

TEST(Prepare, KeptRowTextsMakeTheBodiesOfTheRowValues) {
  static const tarvo_ingest::template_::Templates templates;
  // A rendered row keeps its text unless it holds a mark to replace.
  const auto& profiles = object_of("klaviyo", 0);
  auto s = settings(R"({"object":"profiles","mode":"hash_diff"})");
  auto r = ready(profiles, *profiles.shape(std::nullopt), s, templates, Json::object(),
                 pending(R"({"f":{"email":"a@b.c","first_name":"A\u00e9"},"p":{"tier":"gold"}})"));
  const auto& kept = std::get<ReadyRow>(r);
  ASSERT_TRUE(kept.text);
  EXPECT_EQ(*kept.text, kept.value->dump());
  const auto& contacts = object_of("hubspot", 0);
  auto marked = ready(contacts, *contacts.shape(std::nullopt), settings(R"({"object":"contacts","mode":"hash_diff"})"),
                      templates, Json::object(), pending(R"({"f":{"email":"a@b.c"},"p":null})"));
  EXPECT_FALSE(std::get<ReadyRow>(marked).text);

  auto row_of = [](Json value) {
    ReadyRow row;
    std::string text = compact(value);
    if (text.find("\\u0000tarvo:") == std::string::npos) row.text = std::make_shared<const std::string>(text);
    row.value = std::make_shared<const Json>(std::move(value));
    return row;
  };
  const auto& audience = object_of("meta_ads", 0);
  auto audience_mapped = mapped_fields(audience, settings(R"({"object":"audience_members","mode":"hash_diff",
      "mapping":{"phone":{"column":"p"},"email":{"column":"e"}}})"));
  const Json klaviyo_base = Json::parse(R"({"data":{"type":"profile-bulk-import-job","attributes":{"x":1}}})");
  struct Case {
    BodySpec body;
    Json base;
    std::vector<Json> rows;
    std::vector<std::string> mapped;
    bool spliced;
  };
  const std::string bad_utf8 = "caf\xc3";
  const std::vector<Case> cases = {
      {audience.body, Json::object(), {Json::array({"h1", ""}), Json::array({"h2", "p2"})}, audience_mapped, true},
      {BodySpec{.rows_at = "data.attributes.profiles.data"},
       klaviyo_base,
       {Json{{"email", "a"}}, Json{{"email", bad_utf8}}},
       {},
       true},
      {BodySpec{.rows_at = "events"}, Json::object(), {}, {}, true},
      {BodySpec{.single = true}, Json::object(), {Json{{"a", 1}}}, {}, true},
      {BodySpec{.single = true}, Json::object(), {}, {}, true},
      {BodySpec{}, Json::object(), {Json(1), Json("two"), Json(nullptr)}, {}, true},
      // The base holds the stand-in's own text, or a row its mark: the
      // JSON path writes those bodies.
      {BodySpec{.rows_at = "rows"}, Json{{"note", std::string("\0tarvo:rows", 11)}}, {Json(1)}, {}, false},
      {BodySpec{.rows_at = "rows"}, Json::object(), {Json(1), Json{{"p", POSITION_MARK}}}, {}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::vector<ReadyRow> rows;
    for (const auto& v : c.rows) rows.push_back(row_of(v));
    auto text = request_text_from(c.body, c.base, rows, c.mapped);
    ASSERT_EQ(text.has_value(), c.spliced) << i;
    if (text) {
      EXPECT_EQ(*text, compact(request_body_from(c.body, c.base, rows, c.mapped))) << i;
    }
  }
}

TEST(Prepare, RowsKeptForSendingHoldTheRenderedRowOnce) {
  static const tarvo_ingest::template_::Templates templates;
  const auto& profiles = object_of("klaviyo", 0);
  const auto& contacts = object_of("hubspot", 0);
  auto made = [&](const ObjectSpec& o, std::string_view settings_json, std::string_view payload) {
    return std::get<ReadyRow>(
        ready(o, *o.shape(std::nullopt), settings(settings_json), templates, Json::object(), pending(payload)));
  };
  const ReadyRow plain =
      made(profiles, R"({"object":"profiles","mode":"hash_diff"})",
           R"({"f":{"email":"a@b.c","first_name":"A\u00e9","phone_number":"+15551234567"},"p":{"n":1.5}})");
  // A row with its position mark still in it has no text to stand for it.
  const ReadyRow marked =
      made(contacts, R"({"object":"contacts","mode":"hash_diff"})", R"({"f":{"email":"a@b.c"},"p":null})");
  ASSERT_TRUE(plain.text);
  ASSERT_FALSE(marked.text);
  struct Case {
    const ReadyRow* row;
    bool needs_value;
    bool needs_payload;
    bool holds_value;
    bool holds_payload;
  };
  const std::vector<Case> cases = {
      {&plain, false, false, false, false}, {&plain, true, false, true, false},   {&plain, false, true, false, true},
      {&plain, true, true, true, true},     {&marked, false, false, true, false}, {&marked, false, true, true, true},
  };
  const Json base = Json::parse(R"({"data":{"type":"profile-bulk-import-job"}})");
  const BodySpec body{.rows_at = "data.attributes.profiles.data"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const ReadyRow kept = kept_for_sending(*c.row, c.needs_value, c.needs_payload);
    EXPECT_EQ(static_cast<bool>(kept.value), c.holds_value) << i;
    EXPECT_EQ(static_cast<bool>(kept.payload), c.holds_payload) << i;
    // What the run sends, records and reads of the row is as it was.
    EXPECT_EQ(std::tie(kept.n, kept.key, kept.hash, kept.left_out, kept.size),
              std::tie(c.row->n, c.row->key, c.row->hash, c.row->left_out, c.row->size))
        << i;
    EXPECT_EQ(static_cast<bool>(kept.text), static_cast<bool>(c.row->text)) << i;
    EXPECT_TRUE(json_equal(rendered_value(kept), *c.row->value)) << i;
    const std::vector<ReadyRow> sent = {kept, *c.row};
    const std::vector<ReadyRow> whole = {*c.row, *c.row};
    EXPECT_EQ(compact(request_body_from(body, base, sent, {})), compact(request_body_from(body, base, whole, {}))) << i;
    EXPECT_EQ(request_text_from(body, base, sent, {}), request_text_from(body, base, whole, {})) << i;
    if (c.needs_payload) EXPECT_EQ(accepted_row(kept).payload, accepted_row(*c.row).payload) << i;
    EXPECT_EQ(accepted_row(kept, false).payload, "") << i;
  }
}

TEST(Prepare, PutAtMakesAndReplacesWhatStandsInTheWay) {
  struct Case {
    std::string base, path, result;
  };
  const std::vector<Case> cases = {
      {R"({"data":{"type":"x"}})", "data.attributes.profiles.data",
       R"({"data":{"type":"x","attributes":{"profiles":{"data":7}}}})"},
      {R"({"filterGroups":[{"filters":[{"propertyName":"domain"}]}]})", "filterGroups.0.filters.0.values",
       R"({"filterGroups":[{"filters":[{"propertyName":"domain","values":7}]}]})"},
      {"{}", "a.2", R"({"a":[null,null,7]})"},
      {R"({"list":[1]})", "list.x", R"({"list":{"x":7}})"},
      {R"({"a":{}})", "a.0", R"({"a":{"0":7}})"},
      {R"({"a":5})", "a.b", R"({"a":{"b":7}})"},
      {"{}", "a.+1.-1", R"({"a":[{},{"-1":7}]})"},
  };
  for (const auto& c : cases) {
    Json doc = Json::parse(c.base);
    put_at(doc, c.path, 7);
    EXPECT_EQ(doc.dump(), c.result) << c.path;
  }
}

TEST(Prepare, MarksFilledAndRemoved) {
  Json v = {{"id", LOOKUP_MARK}, {"list", {POSITION_MARK, 1}}, {LOOKUP_MARK, "key"}};
  EXPECT_EQ(filled(v, LOOKUP_MARK, "42").dump(),
            R"({"id":"42","list":["\u0000tarvo:position",1],"\u0000tarvo:lookup":"key"})");
  EXPECT_EQ(without_marks(v).dump(), R"({"list":["\u0000tarvo:position",1],"\u0000tarvo:lookup":"key"})");
}

TEST(Prepare, ObjectSettingsAndLeftOutCounts) {
  const auto& by_property = object_of("hubspot", 1);
  auto s = settings(
      R"({"object":"contacts_by_property","mode":"hash_diff","settings":{"extra":1,"id_property":"user_id"}})");
  EXPECT_EQ(resolved_object_settings(by_property, s).dump(), R"({"id_property":"user_id","extra":1})");
  Counts counts;
  ReadyRow row{.left_out = {"phone_number"}};
  count_left_out(object_of("klaviyo", 0), row, counts);
  count_left_out(object_of("klaviyo", 0), row, counts);
  row.left_out = {"nope"};
  count_left_out(object_of("klaviyo", 0), row, counts);
  EXPECT_EQ(counts, (Counts{{"Phone Number: not a valid phone number", 2}, {"nope: not a valid phone number", 1}}));
  EXPECT_EQ(
      accepted_row(ReadyRow{.key = "k",
                            .hash = "h",
                            .payload = std::make_shared<const Json>(Json::parse(R"({"f":{"b":1,"a":2},"p":null})"))})
          .payload,
      R"({"f":{"b":1,"a":2},"p":null})");
  // A record that keeps no payload is not given one.
  EXPECT_EQ(accepted_row(ReadyRow{.key = "k", .payload = std::make_shared<const Json>(Json::object())}, false).payload,
            "");
}

TEST(Preview, SampleOfTenWithSkippedRowsAndTheLookupNamed) {
  auto conn = memory_warehouse();
  exec(conn, "CREATE TABLE c (email VARCHAR, first VARCHAR)");
  exec(conn,
       "INSERT INTO c SELECT CASE WHEN i = 3 THEN NULL ELSE 'p' || lpad(CAST(i AS VARCHAR), 2, '0') || '@x.com' END, "
       "'F' FROM range(1, 13) t(i)");
  const auto& hubspot = *find_bundled("hubspot");
  auto s = settings(
      R"({"object":"contacts","mode":"full_refresh","mapping":{"email":{"column":"email"},"firstname":{"column":"first"}}})");
  auto p = preview(conn, hubspot, "draft", {"main", "c"}, s, Json{{"config", Json::object()}}, 10);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->counts.pending, 12u);
  ASSERT_EQ(p->bodies.size(), 10u);
  EXPECT_EQ(p->bodies[0]->dump(),
            R"x({"id":"(found by lookup)","objectWriteTraceId":"0","properties":{"firstname":"F"}})x");
  EXPECT_EQ((*p->bodies[2])["objectWriteTraceId"], "2");
  EXPECT_EQ(p->skipped, (Counts{{"missing Email", 1}}));
  auto json = to_json(*p);
  EXPECT_EQ(json.begin().key(), "input");
  EXPECT_TRUE(json.contains("leftOut"));

  auto none = preview(conn, hubspot, "draft", {"main", "c"}, settings(R"({"object":"deals","mode":"full_refresh"})"),
                      Json::object(), 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No object deals.");
  auto bad_choice =
      preview(conn, hubspot, "draft", {"main", "c"},
              settings(R"({"object":"contacts","mode":"full_refresh","operation":"merge"})"), Json::object(), 10);
  ASSERT_FALSE(bad_choice);
  EXPECT_EQ(bad_choice.error().message, "Contacts has no such choice.");
}

TEST(Preview, ColumnRowsReadAsObjectsAndLeftOutPhones) {
  auto conn = memory_warehouse();
  exec(conn, "CREATE TABLE a (email VARCHAR, phone VARCHAR)");
  exec(conn, "INSERT INTO a VALUES ('a@x.com', 'not a phone')");
  const auto& meta = *find_bundled("meta_ads");
  auto s = settings(
      R"({"object":"audience_members","mode":"hash_diff","target":{"id":"1"},"mapping":{"email":{"column":"email"},"phone":{"column":"phone"}}})");
  auto p = preview(conn, meta, "draft", {"main", "a"}, s, Json::object(), 10);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->bodies.size(), 1u);
  Json expected = {{"EMAIL", normalise::apply_transform("a@x.com", Transform::Sha256, "")}, {"PHONE", ""}};
  EXPECT_EQ(*p->bodies[0], expected);
  EXPECT_EQ(p->left_out, (Counts{{"Phone: not a valid phone number", 1}}));
}
