#include "ingest/catalog/connector.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "ingest/catalog/table_streams.hpp"
#include "ingest/manifest/checks/frame.hpp"
#include "ingest/manifest/identifiers.hpp"
#include "ingest/template/templates.hpp"
#include "ingest/template/time.hpp"

namespace tarvo_ingest::catalog {

namespace {

setup::Rule make_rule(const manifest::RuleSpec& spec) {
  if (spec.length) return setup::Rule::length(static_cast<std::size_t>(*spec.length), spec.message);
  return setup::Rule::digits(spec.message);
}

// SHA-256 as the default provider gives it, looked up once: EVP_sha256()
// would look it up again on every digest. Never freed, as it lives as long
// as the process; null when the lookup failed, and then EVP_sha256() serves.
const EVP_MD* sha256_method() {
  static const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256_method(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int k = 0; k < length; ++k) {
    out.push_back(kHex[digest[k] >> 4]);
    out.push_back(kHex[digest[k] & 0x0f]);
  }
  return out;
}

std::expected<Connector, manifest::Invalid> Connector::load_inferring(std::string_view text,
                                                                      const std::vector<std::string>& inferred) {
  auto parsed = manifest::Manifest::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  {
    const template_::Templates templates;
    auto checked = manifest::checks::check_inferring(*parsed, templates, inferred);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  return Connector{std::move(*parsed), sha256_hex(text), false};
}

nlohmann::ordered_json filled_default(const nlohmann::ordered_json& value) {
  if (!value.is_string()) return value;
  const template_::Templates templates;
  const nlohmann::json context = {
      {"now", template_::format_rfc3339(template_::Instant::from(std::chrono::system_clock::now()))}};
  auto rendered = template_::render_text(templates, value.get_ref<const std::string&>(), context);
  return rendered ? nlohmann::ordered_json(std::move(*rendered)) : value;
}

std::vector<setup::Field> Connector::fields() const {
  std::vector<setup::Field> out;
  out.reserve(manifest.setup.fields.size());
  for (const auto& spec : manifest.setup.fields) {
    auto field = setup::Field::make(spec.key, spec.label, spec.kind, spec.section);
    field.required = spec.required;
    field.sensitive = spec.sensitive;
    field.placeholder = spec.placeholder;
    field.help = spec.help;
    field.options = spec.options;
    field.options_from = spec.options_from;
    field.allow_custom = spec.allow_custom;
    field.run_only = spec.run_only;
    if (spec.rule) field.rule = make_rule(*spec.rule);
    field.default_value = spec.default_value;
    // A default such as a date computed from `now` is filled in; one that
    // does not render is still a sensible value to show as written.
    if (spec.default_value && spec.default_value->is_string())
      field.default_value = std::make_shared<const nlohmann::ordered_json>(filled_default(*spec.default_value));
    out.push_back(std::move(field));
  }
  return out;
}

std::vector<StreamEntry> Connector::streams() const {
  std::vector<StreamEntry> out;
  out.reserve(manifest.streams.size());
  for (const auto& [name, stream] : manifest.streams) {
    StreamEntry e;
    e.name = name;
    e.display_name = stream.display_name;
    e.description = stream.description;
    e.table_suffix = stream.output.table_suffix.value_or(name);
    e.schema = stream.output.schema;
    e.unique_keys = stream.output.unique_keys;
    e.partition_field = stream.output.partition_field;
    e.requires_access = stream.requires_access;
    e.default_enabled = stream.default_enabled;
    e.load = stream.output.load;
    out.push_back(std::move(e));
  }
  return out;
}

setup::ConnectorInfo Connector::info() const {
  setup::ConnectorInfo out;
  out.id = manifest.connector;
  out.display_name = manifest.display_name;
  out.description = manifest.description;
  out.role = "source";
  if (manifest.category) {
    out.category = manifest::enumeration_names(manifest::Enumeration::CatalogCategory)
                       .at(static_cast<std::size_t>(*manifest.category));
  }
  out.sections = manifest.setup.sections;
  for (auto& field : fields()) {
    // A run-only value is asked for when a run starts, not in the form.
    if (!field.run_only) out.fields.push_back(std::move(field));
  }
  for (auto& stream : streams()) {
    out.streams.push_back({std::move(stream.name), std::move(stream.display_name), std::move(stream.description),
                           std::move(stream.table_suffix), std::move(stream.unique_keys),
                           std::move(stream.requires_access), stream.default_enabled});
  }
  out.name_field = manifest.setup.name_field;
  out.currency = manifest.setup.currency;
  if (const auto* oauth2 = std::get_if<manifest::AuthSpec::Oauth2>(&manifest.auth.kind)) {
    out.sign_in = oauth2->service;
    for (const auto& [name, access] : oauth2->access) out.access.push_back({name, {access.label, access.description}});
  }
  if (!manifest.verification.empty()) {
    std::string labels;
    for (std::size_t k = 0; k < manifest.verification.size(); ++k) {
      if (k > 0) labels += "; ";
      labels += manifest.verification[k].label;
    }
    out.verification = std::move(labels);
  }
  for (const auto& d : manifest.setup.account_details) out.account_details.push_back({d.key, d.label, d.section});
  if (manifest.in_place) {
    out.in_place =
        manifest::enumeration_names(manifest::Enumeration::InPlace).at(static_cast<std::size_t>(*manifest.in_place));
  }
  out.draft = draft;
  return out;
}

std::expected<SplitSetup, error::IngestError> Connector::prepare(const nlohmann::ordered_json& values) const {
  return prepare_chosen(values, {});
}

std::expected<SplitSetup, error::IngestError> Connector::prepare_chosen(const nlohmann::ordered_json& values,
                                                                        const ChosenLists& chosen) const {
  auto form = fields();
  for (auto& field : form) {
    if (!field.options_from) continue;
    field.options.clear();
    if (auto it = chosen.find(field.key); it != chosen.end()) {
      for (const auto& choice : it->second) field.options.push_back({choice.value, choice.label});
    }
  }
  auto split = setup::split_setup(form, values);
  if (!split) return split;
  // Listed tables become streams of their own, so their names are checked
  // when they are entered, not first at a sync.
  if (auto tables = listed_tables(manifest, split->first); !tables) return std::unexpected(std::move(tables.error()));
  if (chosen.empty()) return split;
  auto& config = split->first;
  for (const auto& field : form) {
    if (!field.options_from) continue;
    auto list = chosen.find(field.key);
    if (list == chosen.end() || !config.is_object()) continue;
    auto value = config.find(field.key);
    if (value == config.end() || !value->is_string()) continue;
    const auto& entered = value->get_ref<const std::string&>();
    for (const auto& choice : list->second) {
      if (choice.value != entered) continue;
      if (choice.details && choice.details->is_object()) {
        // operator[] on an ordered object replaces a key in place and
        // appends a new one, which is the order the settings keep.
        for (const auto& [key, detail] : choice.details->items()) config[key] = detail;
      }
      break;
    }
  }
  return split;
}

}  // namespace tarvo_ingest::catalog
