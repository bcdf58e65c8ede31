#include <gtest/gtest.h>

#include "decode/decoder.hpp"
#include "ingest/manifest/auth.hpp"
#include "ingest/manifest/identifiers.hpp"
#include "ingest/manifest/paginator.hpp"
#include "ingest/manifest/request_spec.hpp"
#include "ingest/manifest/untagged.hpp"

using namespace tarvo_ingest::manifest;

TEST(Identifiers, EverySectionAndEnumerationHasItsTable) {
  struct S {
    Section s;
    const char* name;
    std::size_t keys;
  } sections[] = {
      {Section::Manifest, "Manifest", 22},
      {Section::StreamSpec, "StreamSpec", 23},
      {Section::LookupSpec, "LookupSpec", 13},
      {Section::AsyncJobSpec, "AsyncJobSpec", 14},
      {Section::FieldSpec, "FieldSpec", 14},
      {Section::SetupSection, "Section", 3},
      {Section::VerificationSpec, "VerificationSpec", 16},
      {Section::IdentityDefault, "IdentityDefault", 2},
      {Section::RequestSpec, "RequestSpec", 8},
      {Section::LimitRate, "Rate", 2},
      {Section::ColumnSpec, "ColumnSpec", 31},
      {Section::FieldListSpec, "FieldListSpec", 4},
      {Section::ObjectSpec, "ObjectSpec", 20},
      {Section::DestinationLookupSpec, "LookupSpec", 5},
      {Section::FoundSpec, "FoundSpec", 4},
      {Section::ObjectsPart, "ObjectsPart", 2},
      {Section::ActionInputSpec, "ActionInputSpec", 6},
  };
  for (const auto& c : sections) {
    EXPECT_EQ(section_name(c.s), c.name);
    EXPECT_EQ(section_keys(c.s).size(), c.keys) << c.name;
  }
  struct E {
    Enumeration e;
    const char* name;
    std::size_t names;
  } enums[] = {
      {Enumeration::CatalogCategory, "CatalogCategory", 10},
      {Enumeration::Category, "Category", 16},
      {Enumeration::DefaultSystem, "DefaultSystem", 4},
      {Enumeration::AuthKind, "AuthSpec", 10},
      {Enumeration::KeyLocation, "KeyLocation", 2},
      {Enumeration::RunValue, "RunValue", 4},
      {Enumeration::Convert, "Convert", 3},
      {Enumeration::SettingKind, "SettingKind", 4},
      {Enumeration::Transform, "Transform", 16},
      {Enumeration::ActionInputKind, "ActionInputKind", 6},
  };
  for (const auto& c : enums) {
    EXPECT_EQ(enumeration_name(c.e), c.name);
    EXPECT_EQ(enumeration_names(c.e).size(), c.names) << c.name;
  }
}

TEST(Identifiers, RecognisesExactlyAndListsInDeclaredOrder) {
  struct Case {
    Section s;
    const char* key;
    const char* error;
  } cases[] = {
      {Section::Manifest, "stream",
       "unknown field `stream`, expected one of `connector`, `version`, `display_name`, `description`, "
       "`category`, `hosts`, `setup`, `vars`, `auth`, `http`, `limits`, `errors`, `check`, `paginators`, "
       "`stream_defaults`, `stream_presets`, `streams`, `verification`, `models`, `in_place`, `database`, "
       "`dynamic_tables`"},
      {Section::LimitsSpec, "budget", "unknown field `budget`, expected `budgets` or `slow_down`"},
      {Section::TextSpec, "format", "unknown field `format`, expected `times`"},
      {Section::KeysSpec, "keep", "unknown field `keep`, expected `strip_prefix` or `drop`"},
      {Section::ObjectSpec, "Label",
       "unknown field `Label`, expected one of `label`, `description`, `modes`, `resend`, `fields`, "
       "`properties`, `key`, `row_is_key`, `target`, `remove`, `require_one_of`, `batch`, `request`, `body`, "
       "`response`, `operation`, `lookup`, `settings`, `fields_from`, `session`"},
      {Section::ResponseSpec, "accept",
       "unknown field `accept`, expected one of `accepted`, `rejected`, `rejected_statuses`, `ok`, `receipt`"},
  };
  for (const auto& c : cases) {
    auto r = identify_key(c.s, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(identify_key(Section::HttpSpec, "budget"), 4u);
  EXPECT_EQ(identify_key(Section::ColumnSpec, "null_unless_is"), 30u);

  struct VCase {
    Enumeration e;
    const char* name;
    const char* error;
  } variants[] = {
      {Enumeration::FieldKind, "password",
       "unknown variant `password`, expected one of `text`, `secret`, `choice`, `date`, `toggle`, `timezone`, "
       "`json`, `list`"},
      {Enumeration::Load, "replace",
       "unknown variant `replace`, expected one of `merge`, `append`, `partition_replace`, `full_replace`"},
      {Enumeration::ColumnTimeFormat, "iso", "unknown variant `iso`, expected `python_iso` or `rfc3339`"},
      {Enumeration::DestinationTimeFormat, "epoch_ns",
       "unknown variant `epoch_ns`, expected one of `epoch_ms`, `epoch_s`, `epoch_us`, `iso`"},
      {Enumeration::Otherwise, "hash", "unknown variant `hash`, expected `row_hash`"},
      {Enumeration::Transform, "Lower",
       "unknown variant `Lower`, expected one of `trim`, `lower`, `sha256`, `uuid`, `domain`, `email_canonical`, "
       "`phone_e164`, `upper`, `digits`, `name`, `letters`, `gender`, `year`, `consent`, `email`, `postal`"},
      {Enumeration::ActionSafety, "safe",
       "unknown variant `safe`, expected one of `read_only`, `draft`, `mutating`, `destructive`"},
      {Enumeration::Mode, "replace",
       "unknown variant `replace`, expected one of `full_refresh`, `incremental`, `hash_diff`"},
      {Enumeration::InPlace, "snowflake", "unknown variant `snowflake`, expected `bigquery`"},
      {Enumeration::Database, "postgres", "unknown variant `postgres`, expected `mongodb` or `csv`"},
  };
  for (const auto& c : variants) {
    auto r = identify_variant(c.e, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(identify_variant(Enumeration::ActionInputKind, "choice"), 5u);
  EXPECT_EQ(identify_variant(Enumeration::Mode, "hash_diff"), 2u);
}

// The kinds' and the request's field tables declare their keys in the
// declared order, so their messages and list forms follow it.
TEST(Identifiers, TablesOfTheKindsFollowTheDeclaredLists) {
  EXPECT_EQ(decode_shape(decode::Tag<RequestSpec>{}).keys(), section_keys(Section::RequestSpec));
  EXPECT_EQ(decode_shape(decode::Tag<AccessSpec>{}).keys(), section_keys(Section::AccessSpec));
  EXPECT_EQ(decode_shape(decode::Tag<AccountSpec>{}).keys(), section_keys(Section::AccountSpec));
  EXPECT_EQ(decode_shape(decode::Tag<ExchangeSpec>{}).keys(), section_keys(Section::ExchangeSpec));
  EXPECT_EQ(decode_shape(decode::Tag<Method>{}).variants(), enumeration_names(Enumeration::Method));
  EXPECT_EQ(decode_shape(decode::Tag<Per>{}).variants(), enumeration_names(Enumeration::Per));
  EXPECT_EQ(decode_shape(decode::Tag<PageLocation>{}).variants(), enumeration_names(Enumeration::PageLocation));
  EXPECT_EQ(decode_shape(decode::Tag<KeyLocation>{}).variants(), enumeration_names(Enumeration::KeyLocation));
  EXPECT_EQ(decode_shape(decode::Tag<ClientAuth>{}).variants(), enumeration_names(Enumeration::ClientAuth));
  EXPECT_EQ(decode_shape(decode::Tag<TokenField>{}).variants(), enumeration_names(Enumeration::TokenField));
  EXPECT_EQ(decode_shape(decode::Tag<LoginBodyFormat>{}).variants(), enumeration_names(Enumeration::LoginBodyFormat));
  AuthSpec a;
  for (std::size_t i = 0; i < enumeration_names(Enumeration::AuthKind).size(); ++i) {
    EXPECT_EQ(identify_variant(Enumeration::AuthKind, enumeration_names(Enumeration::AuthKind)[i]), i);
  }
  EXPECT_EQ(a.type_name(), "none");
}
