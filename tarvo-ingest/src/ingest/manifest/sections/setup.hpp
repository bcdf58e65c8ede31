// ingest/manifest/sections/setup.hpp: the `setup` section, the form a user fills in
// to connect a source (or a destination), as the manifest writes it.
//
//   setup:
//     sections: [{key: auth, title: Sign-in}]
//     fields:
//       - {key: token, label: API token, kind: secret, sensitive: true, section: auth,
//          rule: {length: 32, message: The token has 32 characters}}
//     options:
//       accounts: {request: {url: /accounts}, records: {path: data}, value: "{{ record.id }}",
//                  label: "{{ record.name }}"}
//
// Only the reading is here; how the fields fit together (a section that is
// declared, a choice with options) is the manifest check's to say, and the
// entered values are checked by setup/form.hpp. The tables are immutable;
// read from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/manifest/decode_fwd.hpp"
#include "ingest/manifest/paginator.hpp"
#include "ingest/manifest/request_spec.hpp"
#include "ingest/manifest/sections/records.hpp"
#include "ingest/setup/form.hpp"

namespace tarvo_ingest::setup {

// The setup module's own records, read where the manifest holds them.
const decode::Enum<FieldKind>& decode_shape(decode::Tag<FieldKind>);
const decode::Struct<FieldOption>& decode_shape(decode::Tag<FieldOption>);
// `description` left out (or null) is the empty text.
const decode::Struct<Section>& decode_shape(decode::Tag<Section>);

}  // namespace tarvo_ingest::setup

namespace tarvo_ingest::manifest {

// An extra check of an entered text: a length check when `length` is given,
// else a digits check (whatever `digits` says).
struct RuleSpec {
  bool digits = false;
  std::optional<std::uint64_t> length;
  std::string message;
};

struct FieldSpec {
  std::string key;
  std::string label;
  setup::FieldKind kind = setup::FieldKind::Text;
  bool required = true;
  bool sensitive = false;
  std::string section;
  std::optional<std::string> placeholder;
  std::optional<std::string> help;
  // Any value as written; a text is a template. None when left out or null.
  std::shared_ptr<const nlohmann::ordered_json> default_value;
  std::vector<setup::FieldOption> options;
  std::optional<std::string> options_from;  // an entry of `setup.options`
  bool allow_custom = false;
  std::optional<RuleSpec> rule;
  bool run_only = false;  // not shown in the form
};

// A kept value shown with the setup.
struct AccountDetailSpec {
  std::string key;
  std::string label;
  std::string section;
};

// The listing an options list reads first, once per record of which its
// own request is made.
struct OptionsParentSpec {
  RequestSpec request;
  RecordsSpec records;
  std::optional<PaginatorRef> paginator;
};

// A choice list read from the provider once the user has signed in. The
// texts are templates (`when` an expression) over `record`.
struct OptionsSpec {
  std::optional<OptionsParentSpec> parent;
  RequestSpec request;
  RecordsSpec records;
  std::optional<PaginatorRef> paginator;
  std::optional<std::string> when;
  std::optional<std::string> rank;
  std::string value;
  std::string label;
  Ordered<std::string> details;  // shown name -> template
  Ordered<std::string> values;   // kept value name -> template
};

struct SetupSpec {
  std::vector<setup::Section> sections;
  std::vector<FieldSpec> fields;
  std::optional<std::string> name_field;
  std::optional<std::string> currency;
  Ordered<OptionsSpec> options;
  std::vector<AccountDetailSpec> account_details;
};

const decode::Struct<RuleSpec>& decode_shape(decode::Tag<RuleSpec>);
const decode::Struct<FieldSpec>& decode_shape(decode::Tag<FieldSpec>);
const decode::Struct<AccountDetailSpec>& decode_shape(decode::Tag<AccountDetailSpec>);
const decode::Struct<OptionsParentSpec>& decode_shape(decode::Tag<OptionsParentSpec>);
const decode::Struct<OptionsSpec>& decode_shape(decode::Tag<OptionsSpec>);
const decode::Struct<SetupSpec>& decode_shape(decode::Tag<SetupSpec>);

}  // namespace tarvo_ingest::manifest
