#include "ingest/manifest/checks/model_checks.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "ingest/schema/schema_sources.hpp"

namespace tarvo_ingest::manifest::checks {
namespace {

// Marketing fields an event model may fill from its own columns although
// the event role's schema does not list them; they are read from a column
// by the attribution code, so a constant or the whole record makes no sense.
constexpr std::array<std::string_view, 22> kAttributionFields{
    "value",
    "currency",
    "source_value",
    "source_currency",
    "utm_source",
    "utm_medium",
    "utm_campaign",
    "utm_content",
    "utm_term",
    "utm_id",
    "utm_source_platform",
    "utm_campaign_id",
    "utm_creative_format",
    "utm_marketing_tactic",
    "click_id",
    "click_id_type",
    "referrer_url",
    "referring_domain",
    "page_url",
    "page_domain",
    "page_path",
    "page_title",
};

bool is_attribution_field(std::string_view name) {
  return std::find(kAttributionFields.begin(), kAttributionFields.end(), name) != kAttributionFields.end();
}

std::string_view role_schema_key(ModelRole role) {
  switch (role) {
    case ModelRole::AdData:
      return "local/roles/ad_data";
    case ModelRole::SeoData:
      return "local/roles/seo_data";
    case ModelRole::SocialData:
      return "local/roles/social_data";
    case ModelRole::Event:
      return "local/roles/event";
    case ModelRole::User:
      return "local/roles/user";
  }
  return "local/roles/event";
}

bool has_stream(const Manifest& m, const std::string& name) {
  return std::any_of(m.streams.begin(), m.streams.end(), [&](const auto& s) { return s.first == name; });
}

void customer_problems(const std::string& path, const CustomerDefaults& customer, Problems& out) {
  if (customer.key_system != DefaultSystem::Record && customer.key_system != DefaultSystem::Email) {
    out.push_back(fmt::format("{}.customer.key_system: record or email", path));
  }
  for (std::size_t j = 0; j < customer.identity.size(); ++j) {
    const auto& entry = customer.identity[j];
    if (!is_column_name(entry.column)) {
      out.push_back(fmt::format("{}.customer.identity.{}.column: {} is not a column name", path, j, entry.column));
    }
    const bool earlier =
        std::any_of(customer.identity.begin(), customer.identity.begin() + static_cast<long>(j),
                    [&](const IdentityDefault& e) { return e.column == entry.column && e.system == entry.system; });
    if (earlier) out.push_back(fmt::format("{}.customer.identity.{}: listed twice", path, j));
  }
}

void role_problems(const std::string& path, const ConnectorModelSpec& model, Problems& out) {
  // Exactly one branch applies: a fault of the role's shape makes the
  // finer checks of the mapping meaningless.
  if (model.projection && model.role != ModelRole::Event) {
    out.push_back(fmt::format("{}.projection: only an event model has one", path));
    return;
  }
  if (!model.role) {
    if (!model.fields.empty()) out.push_back(fmt::format("{}.fields: needs a role", path));
    return;
  }
  if (model.fields.empty()) {
    out.push_back(fmt::format("{}.fields: needs the role's fields", path));
    return;
  }
  const auto role = *model.role;
  auto fields = role_fields_problems(path, role, model.fields);
  out.insert(out.end(), fields.begin(), fields.end());
  if (role == ModelRole::User) {
    if (!model.customer) {
      out.push_back(fmt::format("{}.customer: a user model lists its default customer mapping", path));
    } else {
      customer_problems(path, *model.customer, out);
    }
  } else if (model.customer) {
    out.push_back(fmt::format("{}.customer: only a user model has one", path));
  }
  if (model.user_system && role != ModelRole::Event) {
    out.push_back(fmt::format("{}.user_system: only an event model has one", path));
  }
}

}  // namespace

bool is_column_name(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

Problems role_fields_problems(std::string_view path, ModelRole role, const Ordered<std::string>& fields) {
  Problems out;
  auto schema = schema::embedded(role_schema_key(role));
  if (!schema) {
    out.push_back(fmt::format("{}.role: {}", path, schema.error().chain()));
    return out;
  }
  if (role == ModelRole::User &&
      std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "user_id"; })) {
    out.push_back(fmt::format("{}.fields.user_id: a user model needs one", path));
  }
  for (const auto& [name, value] : fields) {
    const auto at = fmt::format("{}.fields.{}", path, name);
    if (role == ModelRole::Event && is_attribution_field(name)) {
      if (value == "*" || value.starts_with('=')) out.push_back(at + ": needs a column");
      continue;
    }
    const auto* column = schema->column(name);
    if (!column) {
      out.push_back(at + ": not a field of the role");
      continue;
    }
    const auto shape = FieldValue::of(value);
    switch (shape.form) {
      case FieldValue::Form::Any:
        if (column->kind.kind != schema::ColumnType::Kind::Json || column->repeated) {
          out.push_back(at + ": * fits only a JSON field");
        }
        break;
      case FieldValue::Form::Exact:
        if (shape.text.empty()) {
          out.push_back(at + ": = needs the text it gives");
        } else if (column->kind.kind != schema::ColumnType::Kind::String || column->repeated) {
          out.push_back(at + ": a constant fits only a text field");
        }
        break;
      case FieldValue::Form::Text:
        if (!is_column_name(value)) out.push_back(fmt::format("{}: {} is not a column name", at, value));
        break;
    }
  }
  return out;
}

Problems check_models(const Manifest& m) {
  Problems out;
  for (std::size_t i = 0; i < m.models.size(); ++i) {
    const auto& model = m.models[i];
    const auto path = fmt::format("models.{}", i);
    const auto earlier = m.models.begin() + static_cast<long>(i);
    auto earlier_key = [&](const std::string& key) {
      return std::any_of(m.models.begin(), earlier, [&](const ConnectorModelSpec& e) { return e.key == key; });
    };
    if (model.key.empty() || earlier_key(model.key)) out.push_back(path + ".key: needs a key of its own");
    if (model.name.empty()) out.push_back(path + ".name: needs a name");
    const auto streams = model.streams();
    const auto models = model.models();
    if (streams.empty() && models.empty()) {
      out.push_back(path + ".sql: reads no `tables.<stream>` or `models.<key>`");
    }
    for (const auto& s : streams) {
      if (!has_stream(m, s)) out.push_back(fmt::format("{}.sql: no stream named {}", path, s));
    }
    // Only earlier models: the models are built in list order, and a model
    // that read a later one (or itself) would read a table not yet there.
    for (const auto& k : models) {
      if (!earlier_key(k))
        out.push_back(fmt::format("{}.sql: models.{} is not a model listed before this one", path, k));
    }
    role_problems(path, model, out);
  }
  return out;
}

}  // namespace tarvo_ingest::manifest::checks
